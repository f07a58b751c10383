// Media Foundation's entry points, found at run time (see
// MediaFoundationLibrary.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationLibrary.h"

#include <mfapi.h>

#include <cstring>
#include <string>

namespace mf_toolbox {
namespace {

using StartupFunction = HRESULT(WINAPI*)(ULONG, DWORD);
using ShutdownFunction = HRESULT(WINAPI*)();
using CreateAttributesFunction = HRESULT(WINAPI*)(IMFAttributes**, UINT32);
using CreateMediaTypeFunction = HRESULT(WINAPI*)(IMFMediaType**);
using CreateSourceReaderFunction = HRESULT(WINAPI*)(LPCWSTR, IMFAttributes*, IMFSourceReader**);
using EnumTransformsFunction = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*,
                                                const MFT_REGISTER_TYPE_INFO*, IMFActivate***, UINT32*);
using CreateSampleFunction = HRESULT(WINAPI*)(IMFSample**);
using CreateMemoryBufferFunction = HRESULT(WINAPI*)(DWORD, IMFMediaBuffer**);

// The result of one search of both DLLs, shared by all the wrappers below. The flags, not the
// pointers, say what may be called: complete covers the first five entry points and transforms the
// last three. A search that stops halfway through the last three leaves some of them set while
// transforms stays false.
struct Library {
  StartupFunction startup = nullptr;
  ShutdownFunction shutdown = nullptr;
  CreateAttributesFunction createAttributes = nullptr;
  CreateMediaTypeFunction createMediaType = nullptr;
  CreateSourceReaderFunction createSourceReader = nullptr;
  bool complete = false;
  // The decoder transforms' calls, all of mfplat.dll (Windows 7 on).
  EnumTransformsFunction enumTransforms = nullptr;
  CreateSampleFunction createSample = nullptr;
  CreateMemoryBufferFunction createMemoryBuffer = nullptr;
  bool transforms = false;
};

// A DLL of the system folder by its full path, so that no copy in the
// application's or the current folder is taken for it. (Under WOW64 the
// system folder of a 32-bit process is redirected to its own.)
HMODULE LoadSystemLibrary(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // On success the length excludes the terminating zero. A buffer that is too small yields the
  // size needed instead, so a length of MAX_PATH or more means the folder was not written.
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::wstring path(folder, length);
  path += L'\\';
  path += name;
  return LoadLibraryW(path.c_str());
}

// GetProcAddress's FARPROC as the entry point's own type.
template <class Function>
bool Find(HMODULE library, const char* name, Function* function) {
  // A null library counts as not found, so a DLL that failed to load can be passed in without a
  // check of its own.
  const FARPROC address = library ? GetProcAddress(library, name) : nullptr;
  if (!address) return false;
  static_assert(sizeof(address) == sizeof(*function), "a function pointer is a function pointer");
  // Copying the bits avoids a cast between unrelated function pointer types. On failure the target
  // keeps its old value.
  std::memcpy(function, &address, sizeof(*function));
  return true;
}

Library LoadLibraries() {
  Library library;
  const HMODULE platform = LoadSystemLibrary(L"mfplat.dll");
  // Not tried without mfplat.dll, since the search fails anyway.
  const HMODULE readWrite = platform ? LoadSystemLibrary(L"mfreadwrite.dll") : nullptr;
  // The chain stops at the first name missing, so one absent entry point is enough to make the
  // whole search fail.
  library.complete = Find(platform, "MFStartup", &library.startup) &&
                     Find(platform, "MFShutdown", &library.shutdown) &&
                     Find(platform, "MFCreateAttributes", &library.createAttributes) &&
                     Find(platform, "MFCreateMediaType", &library.createMediaType) &&
                     Find(readWrite, "MFCreateSourceReaderFromURL", &library.createSourceReader);
  if (!library.complete) {
    // Half a Media Foundation is none: nothing stays loaded.
    if (readWrite) FreeLibrary(readWrite);
    if (platform) FreeLibrary(platform);
    // A fresh, empty table, because the local one may already hold addresses inside the DLLs just
    // freed.
    return Library{};
  }
  // Searched only after complete is settled: a miss here leaves the DLLs loaded and the source
  // reader path usable.
  library.transforms = Find(platform, "MFTEnumEx", &library.enumTransforms) &&
                       Find(platform, "MFCreateSample", &library.createSample) &&
                       Find(platform, "MFCreateMemoryBuffer", &library.createMemoryBuffer);
  return library;
}

// Loaded on first use (never from DllMain), once per process.
const Library& Loaded() {
  // The language runs this initialiser once, and threads arriving meanwhile wait for it. A failed
  // search is kept too, so a DLL that appears later is not noticed until the process restarts.
  static const Library library = LoadLibraries();
  return library;
}

const HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);

}  // namespace

bool Available() { return Loaded().complete; }

HRESULT Startup() {
  // Media Foundation counts its startups: each successful one needs a matching Shutdown.
  const Library& library = Loaded();
  return library.complete ? library.startup(MF_VERSION, MFSTARTUP_FULL) : kMissing;
}

HRESULT Shutdown() {
  const Library& library = Loaded();
  return library.complete ? library.shutdown() : kMissing;
}

HRESULT CreateAttributes(IMFAttributes** attributes, UINT32 size) {
  const Library& library = Loaded();
  // A null result pointer is reported before a missing DLL, here and in the wrappers below.
  // Otherwise the result is cleared first, so that a caller who gets kMissing finds null and not
  // an old pointer.
  if (!attributes) return E_POINTER;
  *attributes = nullptr;
  return library.complete ? library.createAttributes(attributes, size) : kMissing;
}

HRESULT CreateMediaType(IMFMediaType** type) {
  const Library& library = Loaded();
  if (!type) return E_POINTER;
  *type = nullptr;
  return library.complete ? library.createMediaType(type) : kMissing;
}

HRESULT CreateSourceReaderFromURL(LPCWSTR url, IMFAttributes* attributes, IMFSourceReader** reader) {
  const Library& library = Loaded();
  if (!reader) return E_POINTER;
  *reader = nullptr;
  return library.complete ? library.createSourceReader(url, attributes, reader) : kMissing;
}

bool TransformsAvailable() { return Loaded().complete && Loaded().transforms; }

HRESULT EnumTransforms(REFGUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                       const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) {
  const Library& library = Loaded();
  if (!activates || !count) return E_POINTER;
  *activates = nullptr;
  *count = 0;
  // transforms is true only if these pointers were found. On success the caller releases each
  // activation object and then frees the array with CoTaskMemFree.
  return TransformsAvailable() ? library.enumTransforms(category, flags, input, output, activates, count) : kMissing;
}

HRESULT CreateSample(IMFSample** sample) {
  const Library& library = Loaded();
  if (!sample) return E_POINTER;
  *sample = nullptr;
  return TransformsAvailable() ? library.createSample(sample) : kMissing;
}

HRESULT CreateMemoryBuffer(DWORD length, IMFMediaBuffer** buffer) {
  const Library& library = Loaded();
  if (!buffer) return E_POINTER;
  *buffer = nullptr;
  return TransformsAvailable() ? library.createMemoryBuffer(length, buffer) : kMissing;
}

}  // namespace mf_toolbox

#endif  // _WIN32
