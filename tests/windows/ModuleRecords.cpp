// Loads the filter module as a client does, without a graph (LoadLibrary or
// dlopen, then DllGetClassObject and the class factory), loads a movie and
// prints what the filter tells about it: the three IMovieStreamInfo records as
// hex bytes, and the pins with every media type they offer, first the decoded
// pins and then the compressed pins that CreateCompressedPins puts in their
// place. The same source builds for Windows (run under Wine) and for Linux, so
// that the two outputs can be compared line by line.
//
//   ModuleRecords MODULE FILE
//
// Exit status 0 when the module loaded and created a filter, 1 otherwise; the
// filter's own failures are printed as HRESULTs.
#include <cstdio>
#include <cstring>
#include <string>

#include "dshow/DShow.h"
#include "filter/MovieStreamInfo.h"
#include "platform/HexText.h"
#include "platform/Uuids.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

constexpr CLSID kFilterClsid = GuidFromText("B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2");

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

std::string GuidText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Hex(const void* data, size_t size) {
  const std::string text = HexText(data, size);
  return text.empty() ? "-" : text;
}

// UTF-8 (ASCII is enough for the test files) to the module's wide strings.
std::basic_string<WCHAR> Widen(const char* text) {
#ifdef _WIN32
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  return wide;
#else
  std::basic_string<WCHAR> wide;
  for (const char* p = text; *p; ++p) wide += static_cast<WCHAR>(static_cast<unsigned char>(*p));
  return wide;
#endif
}

std::string Narrow(const WCHAR* text) {
  std::string narrow;
  for (; text && *text; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
  return narrow;
}

void PrintMediaType(const AM_MEDIA_TYPE* mt) {
  std::printf("  type %s %s %s fixed=%d temporal=%d samplesize=%lu format=%s\n",
              GuidText(mt->majortype).c_str(), GuidText(mt->subtype).c_str(),
              GuidText(mt->formattype).c_str(), mt->bFixedSizeSamples ? 1 : 0,
              mt->bTemporalCompression ? 1 : 0, static_cast<unsigned long>(mt->lSampleSize),
              Hex(mt->pbFormat, mt->pbFormat ? mt->cbFormat : 0).c_str());
}

void FreeMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  CoTaskMemFree(mt);
}

void PrintPins(IBaseFilter* filter, const char* title) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) {
    std::printf("%s: no pin enumerator\n", title);
    return;
  }
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    std::printf("%s pin \"%s\" direction=%d\n", title, Narrow(info.achName).c_str(),
                static_cast<int>(info.dir));
    IEnumMediaTypes* types = nullptr;
    if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types) {
      AM_MEDIA_TYPE* mt = nullptr;
      while (types->Next(1, &mt, nullptr) == S_OK) {
        PrintMediaType(mt);
        FreeMediaType(mt);
        mt = nullptr;
      }
      types->Release();
    }
    pin->Release();
  }
  pins->Release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ModuleRecords MODULE FILE\n");
    return 2;
  }
#ifdef _WIN32
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HMODULE module = LoadLibraryA(argv[1]);
  auto getClassObject =
      module ? reinterpret_cast<GetClassObjectFunction>(
                   reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")))
             : nullptr;
#else
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto getClassObject =
      module ? reinterpret_cast<GetClassObjectFunction>(dlsym(module, "DllGetClassObject")) : nullptr;
#endif
  if (!getClassObject) {
    std::fprintf(stderr, "ModuleRecords: cannot load %s\n", argv[1]);
    return 1;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(kFilterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  IBaseFilter* filter = nullptr;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    factory->Release();
  }
  if (FAILED(hr) || !filter) {
    std::fprintf(stderr, "ModuleRecords: no filter: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }

  IFileSourceFilter* source = nullptr;
  IMovieStreamInfo* info = nullptr;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  filter->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
  if (!source || !info) {
    std::fprintf(stderr, "ModuleRecords: the filter lacks IFileSourceFilter or IMovieStreamInfo\n");
    return 1;
  }
  const auto path = Widen(argv[2]);
  hr = source->Load(path.c_str(), nullptr);
  std::printf("load 0x%08lX\n", static_cast<unsigned long>(hr));

  MovieInfo movie{};
  VideoStreamInfo video{};
  AudioStreamInfo audio{};
  hr = info->GetMovieInfo(&movie);
  std::printf("movie 0x%08lX %s\n", static_cast<unsigned long>(hr), Hex(&movie, sizeof movie).c_str());
  hr = info->GetVideoStreamInfo(&video);
  std::printf("video 0x%08lX %s\n", static_cast<unsigned long>(hr), Hex(&video, sizeof video).c_str());
  hr = info->GetAudioStreamInfo(&audio);
  std::printf("audio 0x%08lX %s\n", static_cast<unsigned long>(hr), Hex(&audio, sizeof audio).c_str());

  PrintPins(filter, "decoded");
  hr = info->CreateCompressedPins(TRUE, TRUE);
  std::printf("compressed 0x%08lX\n", static_cast<unsigned long>(hr));
  PrintPins(filter, "compressed");

  info->Release();
  source->Release();
  const ULONG left = filter->Release();
  std::printf("released %lu\n", static_cast<unsigned long>(left));
  std::fflush(stdout);
  return 0;
}
