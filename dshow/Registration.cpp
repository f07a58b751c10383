#include "dshow/Registration.h"

#include <new>
#include <string>

#include "dshow/ClassFactory.h"
#include "platform/GuidText.h"
#include "platform/RegistrationStore.h"

#ifdef _WIN32
#include <objbase.h>
#else
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/WidePath.h"
#endif

namespace {

using WString = std::basic_string<WCHAR>;

WString Widen(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

std::string BracedGuid(REFGUID guid) { return "{" + GuidToString(guid) + "}"; }

WString ClassKey(REFCLSID clsid) { return WString(WIDE("CLSID\\")) + Widen(BracedGuid(clsid)); }

// A key opened for writing, closed on every path out.
class CKey {
 public:
  CKey() = default;
  ~CKey() {
    if (m_hKey) RegCloseKey(m_hKey);
  }
  CKey(const CKey&) = delete;
  CKey& operator=(const CKey&) = delete;

  LONG Create(HKEY parent, const WString& subKey) {
    return RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                           nullptr, &m_hKey, nullptr);
  }
  LONG SetString(LPCWSTR name, LPCWSTR text) {
    const WString value = text ? text : WIDE("");
    return RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  }
  HKEY Get() const { return m_hKey; }

 private:
  HKEY m_hKey = nullptr;
};

#ifdef _WIN32
// The filter mapper keeps the records of registered filters.
HRESULT RegisterWithFilterMapper(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
  const HRESULT hrInit = CoInitialize(nullptr);
  IFilterMapper2* pMapper = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, reinterpret_cast<void**>(&pMapper));
  if (SUCCEEDED(hr)) {
    if (bRegister) {
      REGFILTER2 rf2{};
      rf2.dwVersion = 1;
      rf2.dwMerit = pSetup->dwMerit;
      rf2.cPins = pSetup->nPins;
      rf2.rgPins = pSetup->lpPin;
      hr = pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr,
                                   &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
    } else {
      hr = pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *pSetup->clsID);
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) hr = S_OK;
    }
    pMapper->Release();
  }
  if (SUCCEEDED(hrInit)) CoUninitialize();
  return hr;
}
#else
std::string Narrow(const WCHAR* text) { return text ? Utf16ToUtf8(text) : std::string(); }

std::string Index(UINT n) {
  char text[16];
  std::snprintf(text, sizeof text, "%03u", n);
  return text;
}

std::string InstanceKey(REFCLSID clsid) {
  return Narrow(FILTER_INSTANCE_ROOT) + "\\" + BracedGuid(clsid);
}

// The record of one filter, written as one change of the store.
LONG WriteFilterRecord(CRegistrationStore& store, const AMOVIESETUP_FILTER* pSetup) {
  using S = CRegistrationStore;
  const std::string key = InstanceKey(*pSetup->clsID);
  store.DeleteTree(key);
  bool ok = store.CreateKey(key) &&
            store.SetValue(key, S::StringValue("FriendlyName", Narrow(pSetup->strName))) &&
            store.SetValue(key, S::StringValue("CLSID", BracedGuid(*pSetup->clsID))) &&
            store.SetValue(key, S::DwordValue("Merit", pSetup->dwMerit));
  for (UINT p = 0; ok && p < pSetup->nPins; ++p) {
    const AMOVIESETUP_PIN& pin = pSetup->lpPin[p];
    const std::string pinKey = key + "\\Pins\\" + Index(p);
    ok = store.CreateKey(pinKey) &&
         store.SetValue(pinKey, S::StringValue("Name", Narrow(pin.strName))) &&
         store.SetValue(pinKey, S::DwordValue("Rendered", pin.bRendered ? 1 : 0)) &&
         store.SetValue(pinKey, S::DwordValue("Output", pin.bOutput ? 1 : 0)) &&
         store.SetValue(pinKey, S::DwordValue("ZeroInstances", pin.bZero ? 1 : 0)) &&
         store.SetValue(pinKey, S::DwordValue("ManyInstances", pin.bMany ? 1 : 0)) &&
         store.SetValue(pinKey,
                        S::StringValue("ConnectsToFilter",
                                       BracedGuid(pin.clsConnectsToFilter ? *pin.clsConnectsToFilter
                                                                          : CLSID_NULL))) &&
         store.SetValue(pinKey, S::StringValue("ConnectsToPin", Narrow(pin.strConnectsToPin)));
    if (ok && pin.nMediaTypes && !pin.lpMediaType) return ERROR_INVALID_PARAMETER;
    for (UINT t = 0; ok && t < pin.nMediaTypes; ++t) {
      const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
      const std::string typeKey = pinKey + "\\Types\\" + Index(t);
      ok =
          store.CreateKey(typeKey) &&
          store.SetValue(
              typeKey, S::StringValue("MajorType", BracedGuid(type.clsMajorType ? *type.clsMajorType
                                                                                : GUID_NULL))) &&
          store.SetValue(
              typeKey, S::StringValue("MinorType", BracedGuid(type.clsMinorType ? *type.clsMinorType
                                                                                : GUID_NULL)));
    }
  }
  // A record the store cannot hold (past its bounds) is not written at all.
  return ok ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

HRESULT RegisterWithFilterMapper(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
  const std::string path = CRegistrationStore::GetDefaultPath();
  const LONG result =
      CRegistrationStore::Update(path, [&](CRegistrationStore& store, bool* modified) -> LONG {
        if (!bRegister) {
          *modified = store.DeleteTree(InstanceKey(*pSetup->clsID));
          return ERROR_SUCCESS;
        }
        const LONG written = WriteFilterRecord(store, pSetup);
        *modified = written == ERROR_SUCCESS;
        return written;
      });
  return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
}

LONG Win32ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// An address inside the module that holds the base classes.
const char g_moduleAnchor = 0;
#endif

}  // namespace

HRESULT AMovieGetModuleFileName(HINSTANCE hInstance, WCHAR* buffer, DWORD cchBuffer) {
  CheckPointer(buffer, E_POINTER);
  if (cchBuffer == 0) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  buffer[0] = 0;
#ifdef _WIN32
  if (!hInstance) hInstance = g_hInst;
  const DWORD length = GetModuleFileNameW(hInstance, buffer, cchBuffer);
  if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
  if (length >= cchBuffer) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  return S_OK;
#else
  try {
    const void* address = hInstance ? static_cast<const void*>(hInstance) : &g_moduleAnchor;
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
      return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // The loader names the main program by its argv[0], which need not lead to
    // it: the kernel's link does.
    std::string name = info.dli_fname;
    Dl_info program{};
    const auto* programHeaders = reinterpret_cast<const void*>(getauxval(AT_PHDR));
    if (name.empty() || (programHeaders && dladdr(programHeaders, &program) != 0 &&
                         program.dli_fbase == info.dli_fbase))
      name = "/proc/self/exe";
    char* full = realpath(name.c_str(), nullptr);
    if (!full) return HRESULT_FROM_WIN32(static_cast<unsigned long>(Win32ErrorFromErrno(errno)));
    const std::u16string wide = Utf8ToUtf16(full);
    std::free(full);
    if (wide.size() >= cchBuffer) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
#endif
}

STDAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                 LPCWSTR szThreadingModel, LPCWSTR szServerType) {
  try {
    CheckPointer(szFileName, E_POINTER);
    CKey classKey;
    LONG result = classKey.Create(HKEY_CLASSES_ROOT, ClassKey(clsServer));
    if (result == ERROR_SUCCESS) result = classKey.SetString(nullptr, szDescription);
    CKey serverKey;
    if (result == ERROR_SUCCESS)
      result =
          serverKey.Create(classKey.Get(), szServerType ? szServerType : WIDE("InprocServer32"));
    if (result == ERROR_SUCCESS) result = serverKey.SetString(nullptr, szFileName);
    if (result == ERROR_SUCCESS && szThreadingModel)
      result = serverKey.SetString(WIDE("ThreadingModel"), szThreadingModel);
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDAPI AMovieSetupUnregisterServer(CLSID clsServer) {
  try {
    LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(clsServer).c_str());
    if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    return HRESULT_FROM_WIN32(static_cast<unsigned long>(result));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT AMovieRegisterFilterSetup(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
  CheckPointer(pSetup, E_POINTER);
  CheckPointer(pSetup->clsID, E_POINTER);
  if (pSetup->nPins && !pSetup->lpPin) return E_POINTER;
  try {
    return RegisterWithFilterMapper(pSetup, bRegister);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
  const int count = g_cTemplates > 0 ? g_cTemplates : 0;
  if (bRegister) {
    WCHAR path[4096];
    HRESULT hr = AMovieGetModuleFileName(g_hInst, path, sizeof path / sizeof path[0]);
    if (FAILED(hr)) return hr;
    for (int i = 0; i < count; ++i) {
      const CFactoryTemplate& t = g_Templates[i];
      CheckPointer(t.m_ClsID, E_POINTER);
      hr = AMovieSetupRegisterServer(*t.m_ClsID, t.m_Name, path, WIDE("Both"),
                                     WIDE("InprocServer32"));
      if (FAILED(hr)) return hr;
    }
    for (int i = 0; i < count; ++i) {
      if (!g_Templates[i].m_pAMovieSetup_Filter) continue;
      hr = AMovieRegisterFilterSetup(g_Templates[i].m_pAMovieSetup_Filter, TRUE);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT first = S_OK;
  for (int i = 0; i < count; ++i) {
    if (!g_Templates[i].m_pAMovieSetup_Filter) continue;
    const HRESULT hr = AMovieRegisterFilterSetup(g_Templates[i].m_pAMovieSetup_Filter, FALSE);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  for (int i = 0; i < count; ++i) {
    const HRESULT hr =
        g_Templates[i].m_ClsID ? AMovieSetupUnregisterServer(*g_Templates[i].m_ClsID) : E_POINTER;
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}
