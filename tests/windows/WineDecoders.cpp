// The compressed sound pin connected to a decoder that the system itself
// provides (under Wine: its quartz and winegstreamer filters, its ACM
// codecs behind the ACM Wrapper), found by the filter graph's intelligent
// connect: the pin is connected to a Sample Grabber that takes only PCM, so
// the graph must insert a decoder between them. The graph then runs without
// a clock to EC_COMPLETE.
//
//   WineDecoders play FILE   connects, runs and checks as above
//   WineDecoders list        the registered filters that take compressed sound
//                            and give PCM (name, merit, class identifier)
//
// Every check prints one line "ok NAME" or "FAIL NAME: why"; "decoder NAME
// {CLSID}" names the filter the graph inserted. Exit status: the number of
// failed checks (at most 100).
#include <windows.h>

#include <dshow.h>
#include <qedit.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "filter/MovieStreamInfo.h"

namespace {

constexpr CLSID kFilterClsid = {0xB671297A, 0x924B, 0x4CAD, {0x8B, 0xF9, 0xB5, 0xEF, 0xE9, 0xBE, 0xEF, 0xC2}};
constexpr CLSID kSampleGrabberClsid = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID kNullRendererClsid = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr long kWaitMilliseconds = 60000;

int g_failures = 0;

void Check(bool ok, const std::string& name, const std::string& why = std::string()) {
  if (ok) {
    std::printf("ok %s\n", name.c_str());
  } else {
    std::printf("FAIL %s%s%s\n", name.c_str(), why.empty() ? "" : ": ", why.c_str());
    ++g_failures;
  }
  std::fflush(stdout);
}

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

bool CheckHr(HRESULT hr, const std::string& name) {
  Check(SUCCEEDED(hr), name, "hr " + HrText(hr));
  return SUCCEEDED(hr);
}

std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; text && *text; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
  return narrow;
}

std::string GuidText(REFGUID g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

template <class T>
void SafeRelease(T** p) {
  if (*p) (*p)->Release();
  *p = nullptr;
}

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION direction, const wchar_t* name = nullptr) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return nullptr;
  IPin* pin = nullptr;
  IPin* found = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_INFO info{};
    pin->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    if (info.dir == direction && (!name || lstrcmpW(info.achName, name) == 0))
      found = pin;
    else
      pin->Release();
  }
  pins->Release();
  return found;
}

// Counts what reaches the grabber: the decoder's PCM.
class CCounter : public ISampleGrabberCB {
 public:
  virtual ~CCounter() = default;
  std::atomic<long> samples{0};
  std::atomic<long long> bytes{0};
  std::atomic<long long> lastStop{0};

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    ++samples;
    bytes += sample->GetActualDataLength();
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop)) && stop > lastStop) lastStop = stop;
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
};

// The graph's filters other than the movie filter, the grabber and the renderer: the decoders it inserted.
int PrintInsertedFilters(IGraphBuilder* graph, IBaseFilter* movie, IBaseFilter* grabber, IBaseFilter* renderer) {
  int inserted = 0;
  IEnumFilters* filters = nullptr;
  if (FAILED(graph->EnumFilters(&filters)) || !filters) return 0;
  IBaseFilter* f = nullptr;
  while (filters->Next(1, &f, nullptr) == S_OK) {
    if (f != movie && f != grabber && f != renderer) {
      FILTER_INFO info{};
      f->QueryFilterInfo(&info);
      if (info.pGraph) info.pGraph->Release();
      CLSID clsid{};
      f->GetClassID(&clsid);
      std::printf("decoder \"%s\" {%s}\n", Narrow(info.achName).c_str(), GuidText(clsid).c_str());
      ++inserted;
    }
    f->Release();
  }
  filters->Release();
  return inserted;
}

int Play(const char* file) {
  IGraphBuilder* graph = nullptr;
  if (!CheckHr(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph)),
               "CoCreateInstance(CLSID_FilterGraph)"))
    return 1;
  IMediaFilter* mediaFilter = nullptr;
  graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mediaFilter));
  if (mediaFilter) {
    CheckHr(mediaFilter->SetSyncSource(nullptr), "SetSyncSource(NULL)");
    mediaFilter->Release();
  }
  IBaseFilter* movie = nullptr;
  if (!CheckHr(CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&movie)),
               "CoCreateInstance(filter CLSID)"))
    return 1;
  graph->AddFilter(movie, L"Halvane QT Source Filter");
  IFileSourceFilter* source = nullptr;
  movie->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  if (!source) return 1;
  const int n = MultiByteToWideChar(CP_UTF8, 0, file, -1, nullptr, 0);
  std::wstring path(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, file, -1, path.data(), n);
  const HRESULT loaded = source->Load(path.c_str(), nullptr);
  source->Release();
  if (!CheckHr(loaded, "Load")) return 1;
  IMovieStreamInfo* info = nullptr;
  movie->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
  if (!info || !CheckHr(info->CreateCompressedPins(FALSE, TRUE), "CreateCompressedPins (sound)")) return 1;
  info->Release();
  IPin* pin = FindPin(movie, PINDIR_OUTPUT, L"Audio Output");
  Check(pin != nullptr, "the compressed sound pin");
  if (!pin) return 1;

  IBaseFilter* grabber = nullptr;
  IBaseFilter* renderer = nullptr;
  if (!CheckHr(CoCreateInstance(kSampleGrabberClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&grabber)),
               "CoCreateInstance(CLSID_SampleGrabber)") ||
      !CheckHr(CoCreateInstance(kNullRendererClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&renderer)),
               "CoCreateInstance(CLSID_NullRenderer)"))
    return 1;
  graph->AddFilter(grabber, L"Grabber");
  graph->AddFilter(renderer, L"Null Renderer");
  CCounter counter;
  ISampleGrabber* sg = nullptr;
  grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
  if (!sg) return 1;
  AM_MEDIA_TYPE pcm{};
  pcm.majortype = MEDIATYPE_Audio;
  pcm.subtype = MEDIASUBTYPE_PCM;
  sg->SetMediaType(&pcm);
  sg->SetBufferSamples(FALSE);
  sg->SetCallback(&counter, 0);
  sg->Release();

  // The stored stream's type, as the pin offers it first.
  AM_MEDIA_TYPE* offered = nullptr;
  IEnumMediaTypes* types = nullptr;
  if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types) {
    if (types->Next(1, &offered, nullptr) == S_OK && offered) {
      std::printf("offered %s %s\n", GuidText(offered->subtype).c_str(), GuidText(offered->formattype).c_str());
      if (offered->pbFormat) CoTaskMemFree(offered->pbFormat);
      CoTaskMemFree(offered);
    }
    types->Release();
  }
  Check(offered != nullptr, "the pin offers a type");

  IPin* grabIn = FindPin(grabber, PINDIR_INPUT);
  IPin* grabOut = FindPin(grabber, PINDIR_OUTPUT);
  IPin* nullIn = FindPin(renderer, PINDIR_INPUT);
  if (!grabIn || !grabOut || !nullIn) return 1;
  // Intelligent connect: the grabber takes PCM only, so the graph inserts a decoder.
  const HRESULT connected = graph->Connect(pin, grabIn);
  CheckHr(connected, "IGraphBuilder::Connect finds a decoder");
  if (FAILED(connected)) return 1;
  CheckHr(graph->ConnectDirect(grabOut, nullIn, nullptr), "ConnectDirect grabber to renderer");
  const int inserted = PrintInsertedFilters(graph, movie, grabber, renderer);
  Check(inserted >= 1, "a decoder filter between the pin and the grabber", std::to_string(inserted) + " inserted");
  AM_MEDIA_TYPE mt{};
  if (SUCCEEDED(pin->ConnectionMediaType(&mt))) {
    std::printf("connected %s %s format %lu bytes\n", GuidText(mt.subtype).c_str(), GuidText(mt.formattype).c_str(),
                static_cast<unsigned long>(mt.cbFormat));
    if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
    if (mt.pUnk) mt.pUnk->Release();
  }

  // The PCM the decoder gives: its byte rate measures how much sound arrived.
  unsigned long bytesPerSecond = 0;
  AM_MEDIA_TYPE decoded{};
  if (SUCCEEDED(grabIn->ConnectionMediaType(&decoded))) {
    if (decoded.formattype == FORMAT_WaveFormatEx && decoded.cbFormat >= 16) {
      const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(decoded.pbFormat);
      bytesPerSecond = wave->nAvgBytesPerSec;
      std::printf("decoded to tag %u, %u channels, %lu Hz, %u bits\n", wave->wFormatTag, wave->nChannels,
                  static_cast<unsigned long>(wave->nSamplesPerSec), wave->wBitsPerSample);
    }
    if (decoded.pbFormat) CoTaskMemFree(decoded.pbFormat);
    if (decoded.pUnk) decoded.pUnk->Release();
  }
  Check(bytesPerSecond > 0, "the decoder gives PCM");

  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  IMediaSeeking* seeking = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  if (!control || !events || !seeking) return 1;
  LONGLONG duration = 0;
  seeking->GetDuration(&duration);
  CheckHr(control->Run(), "Run");
  long code = 0;
  const HRESULT waited = events->WaitForCompletion(kWaitMilliseconds, &code);
  Check(SUCCEEDED(waited) && code == EC_COMPLETE, "EC_COMPLETE", "hr " + HrText(waited) + " event " + std::to_string(code));
  control->Stop();
  // Decoders stamp their output as they like (Wine's MPEG Layer-3 Decoder
  // far from the input's times): the sound that arrived is measured in bytes.
  const double seconds = bytesPerSecond ? static_cast<double>(counter.bytes) / bytesPerSecond : 0;
  std::printf("decoded %ld samples, %lld bytes: %.3f s of the movie's %.3f s (last stop %lld)\n",
              counter.samples.load(), counter.bytes.load(), seconds, static_cast<double>(duration) / 1e7,
              counter.lastStop.load());
  Check(counter.bytes > 0, "the decoder delivered sound");
  // Decoded to the end: within 0.1 s short of the movie's duration (and at most
  // 0.2 s over it: MP3 frames hold their encoder's delay and padding).
  const double movieSeconds = static_cast<double>(duration) / 1e7;
  Check(duration > 0 && seconds >= movieSeconds - 0.1 && seconds <= movieSeconds + 0.2, "the sound reaches the end",
        std::to_string(seconds) + " s of " + std::to_string(movieSeconds) + " s");

  SafeRelease(&seeking);
  SafeRelease(&events);
  SafeRelease(&control);
  SafeRelease(&nullIn);
  SafeRelease(&grabOut);
  SafeRelease(&grabIn);
  SafeRelease(&pin);
  SafeRelease(&renderer);
  SafeRelease(&grabber);
  SafeRelease(&movie);
  SafeRelease(&graph);
  return 0;
}

// The registered filters that take sound of any subtype and give PCM.
int List() {
  IFilterMapper2* mapper = nullptr;
  if (!CheckHr(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&mapper)),
               "CoCreateInstance(CLSID_FilterMapper2)"))
    return 1;
  const GUID in[2] = {MEDIATYPE_Audio, GUID_NULL};
  const GUID out[2] = {MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
  IEnumMoniker* found = nullptr;
  const HRESULT hr = mapper->EnumMatchingFilters(&found, 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE, 1, in, nullptr,
                                                 nullptr, FALSE, TRUE, 1, out, nullptr, nullptr);
  CheckHr(hr, "EnumMatchingFilters");
  IMoniker* moniker = nullptr;
  while (found && found->Next(1, &moniker, nullptr) == S_OK) {
    IPropertyBag* bag = nullptr;
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
      VARIANT name, clsid, data;
      VariantInit(&name);
      VariantInit(&clsid);
      VariantInit(&data);
      bag->Read(L"FriendlyName", &name, nullptr);
      bag->Read(L"CLSID", &clsid, nullptr);
      std::printf("filter \"%s\" %s\n", name.vt == VT_BSTR ? Narrow(name.bstrVal).c_str() : "?",
                  clsid.vt == VT_BSTR ? Narrow(clsid.bstrVal).c_str() : "?");
      VariantClear(&name);
      VariantClear(&clsid);
      VariantClear(&data);
      bag->Release();
    }
    moniker->Release();
  }
  SafeRelease(&found);
  mapper->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int result = 1;
  if (argc == 3 && std::string(argv[1]) == "play") {
    result = Play(argv[2]);
  } else if (argc == 2 && std::string(argv[1]) == "list") {
    result = List();
  } else {
    std::fprintf(stderr, "usage: WineDecoders play FILE | list\n");
    CoUninitialize();
    return 2;
  }
  std::printf("failures %d\n", g_failures);
  CoUninitialize();
  return g_failures > 100 ? 100 : g_failures + (result != 0 && g_failures == 0 ? 1 : 0);
}
