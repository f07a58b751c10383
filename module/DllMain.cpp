// The module's entry points. Creation, unloading and registration are the base
// classes' (dshow/ClassFactory.h, dshow/Registration.h) over g_Templates; on
// Linux the loader's constructor and destructor of the module stand in for the
// process attach and detach that Windows sends to DllMain.
#include "dshow/ClassFactory.h"

#ifdef _WIN32
#include <cwctype>
#include <string>

#include "filter/MovieSourceFilter.h"
#include "platform/GuidText.h"
#endif

#ifdef _WIN32
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" MODULE_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason,
                                             LPVOID lpReserved) {
  return DllEntryPoint(hInstance, dwReason, lpReserved);
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
  return AMovieDllRegisterServer2(TRUE);
}

extern "C" MODULE_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return AMovieDllRegisterServer2(FALSE);
}

#ifdef _WIN32
// DllInstall, the opt-in that regsvr32 passes its /i argument to:
//
//   regsvr32 /i:associate MERLOX.ax      registers the filter, then associates
//   regsvr32 /u /i:associate MERLOX.ax   removes the association, then the filter
//
// "associate" makes the filter the source that IGraphBuilder::AddSourceFilter
// (and so RenderFile) picks for MP4, MOV and 3GP files, by the bytes at their
// start rather than by their extension. The graph reads the file's first bytes
// and compares them with the patterns registered under
//
//   HKEY_CLASSES_ROOT\Media Type\{e436eb83-524f-11ce-9f53-0020af0ba770}\{subtype}
//     "Source Filter" = "{clsid of the source filter}"
//     "0", "1", ...   = "offset,length,mask,value" (hex bytes; an empty mask is
//                       all ones; more quadruples in one value must all match,
//                       the numbered values are alternatives)
//
// The major type is MEDIATYPE_Stream; the subtype key is this filter's own
// class identifier, so that the entry is the filter's alone (the system's own
// entries, such as the QuickTime one of the async file reader, are left as
// they are). Key names are compared in order, and a class identifier that
// begins with "b" comes before the system's "e436eb.." keys. The patterns
// look at the type of the file's first atom, the four bytes at offset 4:
// 'ftyp' (MP4, 3GP, and QuickTime files that declare a brand), and for
// QuickTime files without one 'moov', 'mdat', 'wide' and 'free'.
//
// An empty command line does nothing more than regsvr32's own registration;
// any other command than "associate" (case is ignored) is E_INVALIDARG.
namespace {

constexpr const wchar_t* kStreamTypeKey = L"Media Type\\{e436eb83-524f-11ce-9f53-0020af0ba770}";

// The first atom's type at offset 4, as "offset,length,mask,value".
constexpr const wchar_t* kBytePatterns[] = {
    L"4,4,,66747970",  // ftyp
    L"4,4,,6d6f6f76",  // moov
    L"4,4,,6d646174",  // mdat
    L"4,4,,77696465",  // wide
    L"4,4,,66726565",  // free
};

std::wstring BracedClsid() {
  const std::string text = "{" + GuidToString(CLSID_MovieSourceFilter) + "}";
  return std::wstring(text.begin(), text.end());
}

std::wstring AssociationKey() { return std::wstring(kStreamTypeKey) + L"\\" + BracedClsid(); }

LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

HRESULT Associate() {
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, AssociationKey().c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
  result = SetString(key, L"Source Filter", BracedClsid());
  for (size_t i = 0; result == ERROR_SUCCESS && i < sizeof kBytePatterns / sizeof kBytePatterns[0];
       ++i) {
    result = SetString(key, std::to_wstring(i).c_str(), kBytePatterns[i]);
  }
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
}

HRESULT Dissociate() {
  LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, AssociationKey().c_str());
  if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
}

bool IsCommand(LPCWSTR commandLine, const wchar_t* command) {
  size_t i = 0;
  for (; command[i] != 0; ++i) {
    if (commandLine[i] == 0 || std::towlower(commandLine[i]) != command[i]) return false;
  }
  return commandLine[i] == 0;
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
  try {
    if (pszCmdLine == nullptr || pszCmdLine[0] == 0) return S_OK;
    if (!IsCommand(pszCmdLine, L"associate")) return E_INVALIDARG;
    return bInstall ? Associate() : Dissociate();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
#endif

#ifndef _WIN32
namespace {

// An address inside this module: its instance handle, which dladdr maps to the
// module's file.
const char g_moduleInstance = 0;

HINSTANCE ModuleInstance() {
  return reinterpret_cast<HINSTANCE>(const_cast<char*>(&g_moduleInstance));
}

__attribute__((constructor)) void ModuleLoaded() {
  DllMain(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleUnloaded() {
  DllMain(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
#endif
