// Plays a movie through the system's filter graph manager with the filter
// module registered as a COM server (Windows, or Wine's quartz): the filter is
// created by its class identifier, loads the file, and each of its output pins
// is connected to a Sample Grabber and that to a Null Renderer. The graph runs
// without a clock (as fast as the pins deliver) until EC_COMPLETE, is stopped,
// seeks through the graph's IMediaSeeking, runs again, is stopped, rewinds and
// runs a third time.
//
//   WineGraph play FILE MODE OUTDIR     MODE: compressed, decoded or bare
//   WineGraph source FILE               AddSourceFilter: which filter the graph picks
//   WineGraph render FILE               RenderFile, then run the graph it built
//   WineGraph decoders                  which codecs Media Foundation has a decoder transform for
//
// bare is compressed in a process without Media Foundation (hidden from it by
// a DLL override): the check that the process cannot load mfplat.dll, a Load
// that succeeds with no decoded pins, the stream information from the
// parser, then the compressed pins as in compressed mode.
//
// decoders prints "decoder CODEC yes|no" for h264, hevc, aac and mp3: whether
// MFTEnumEx (mfplat.dll, loaded at run time) finds a synchronous decoder
// transform for it, as the module's toolbox looks for one, that takes a
// stream of it.
//
// Every check prints one line "ok NAME" or "FAIL NAME: why"; other lines
// describe what happened. play writes, per output pin and run, OUTDIR/NAME.runN.csv
// (NAME "video" or "audio"), one line per delivered sample:
//   compressed pins  delivered,start,stop,size,sync,preroll,md5 (the Linux tool's
//                    hash command's columns, but for the sample's number in its
//                    track, which a sink does not see: delivered counts from 0)
//   decoded video    index,start,stop,md5 of the picture's blue, green, red rows
//                    without padding (as the Linux tool's frames command)
//   decoded audio    index,start,stop,size,md5
// and for the first two runs of the decoded pins the data itself,
// OUTDIR/video.runN.bgr (the pictures, rows unpadded) and OUTDIR/audio.runN.pcm. Exit status: the number
// of failed checks (at most 100).
#include <windows.h>

#include <dshow.h>
#include <qedit.h>
// Media Foundation's GUIDs defined here (the program links no Media Foundation library).
#include <initguid.h>
#include <mfapi.h>
#include <mftransform.h>
#include <mferror.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/Md5.h"
#include "filter/MovieStreamInfo.h"

namespace {

constexpr CLSID kFilterClsid = {0xB671297A, 0x924B, 0x4CAD, {0x8B, 0xF9, 0xB5, 0xEF, 0xE9, 0xBE, 0xEF, 0xC2}};
// qedit's filters (their class identifiers are not in the SDK's libraries).
constexpr CLSID kSampleGrabberClsid = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID kNullRendererClsid = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

constexpr long kWaitMilliseconds = 60000;

int g_failures = 0;

void Check(bool ok, const char* name, const std::string& why = std::string()) {
  if (ok) {
    std::printf("ok %s\n", name);
  } else {
    std::printf("FAIL %s%s%s\n", name, why.empty() ? "" : ": ", why.c_str());
    ++g_failures;
  }
  std::fflush(stdout);
}

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

bool CheckHr(HRESULT hr, const char* name) {
  Check(SUCCEEDED(hr), name, "hr " + HrText(hr));
  return SUCCEEDED(hr);
}

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  return wide;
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

void ClearMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  if (mt.pUnk) mt.pUnk->Release();
  mt.pbFormat = nullptr;
  mt.pUnk = nullptr;
  mt.cbFormat = 0;
}

// One delivered sample, as recorded on the streaming thread.
struct Delivered {
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool timed = false;
  long size = 0;
  bool sync = false;
  bool preroll = false;
  std::string md5;
};

// The Sample Grabber's callback for one pin: records each sample and, when
// asked, keeps the bytes (rows unpadded for pictures).
class CRecorder : public ISampleGrabberCB {
 public:
  virtual ~CRecorder() = default;
  std::string name;     // "video" or "audio"
  bool picture = false;  // decoded video: rows of width * 3 bytes out of stride bytes
  long width = 0, height = 0, stride = 0;
  bool keepData = false;
  std::mutex lock;
  std::vector<Delivered> samples;
  std::vector<unsigned char> data;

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
    Delivered d;
    d.timed = SUCCEEDED(sample->GetTime(&d.start, &d.stop));
    d.size = sample->GetActualDataLength();
    d.sync = sample->IsSyncPoint() == S_OK;
    d.preroll = sample->IsPreroll() == S_OK;
    BYTE* bytes = nullptr;
    sample->GetPointer(&bytes);
    std::vector<unsigned char> plain;
    if (bytes && d.size > 0) {
      if (picture && stride >= width * 3 && long{d.size} >= stride * height) {
        plain.reserve(static_cast<size_t>(width) * 3 * height);
        for (long row = 0; row < height; ++row)
          plain.insert(plain.end(), bytes + row * stride, bytes + row * stride + width * 3);
      } else {
        plain.assign(bytes, bytes + d.size);
      }
    }
    d.md5 = Md5Hex(plain.data(), plain.size());
    std::lock_guard<std::mutex> hold(lock);
    if (keepData) data.insert(data.end(), plain.begin(), plain.end());
    samples.push_back(std::move(d));
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

  void WriteCsv(const std::string& path, bool compressed) {
    std::lock_guard<std::mutex> hold(lock);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    std::fprintf(out, compressed ? "delivered,start,stop,size,sync,preroll,md5\n"
                      : picture  ? "index,start,stop,md5\n"
                                 : "index,start,stop,size,md5\n");
    for (size_t i = 0; i < samples.size(); ++i) {
      const Delivered& d = samples[i];
      if (compressed) {
        std::fprintf(out, "%zu,%lld,%lld,%ld,%d,%d,%s\n", i, d.start, d.stop, d.size, d.sync ? 1 : 0,
                     d.preroll ? 1 : 0, d.md5.c_str());
      } else if (picture) {
        std::fprintf(out, "%zu,%lld,%lld,%s\n", i, d.start, d.stop, d.md5.c_str());
      } else {
        std::fprintf(out, "%zu,%lld,%lld,%ld,%s\n", i, d.start, d.stop, d.size, d.md5.c_str());
      }
    }
    std::fclose(out);
  }

  void WriteData(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return;
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
  }

  void Reset() {
    std::lock_guard<std::mutex> hold(lock);
    samples.clear();
    data.clear();
  }
};

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION wanted) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return nullptr;
  IPin* pin = nullptr;
  IPin* found = nullptr;
  while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted) {
      found = pin;
    } else {
      pin->Release();
    }
  }
  pins->Release();
  return found;
}

std::vector<IPin*> OutputPins(IBaseFilter* filter) {
  std::vector<IPin*> result;
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins)) || !pins) return result;
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT) {
      result.push_back(pin);
    } else {
      pin->Release();
    }
  }
  pins->Release();
  return result;
}

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "?";
  if (info.pFilter) info.pFilter->Release();
  return Narrow(info.achName);
}

// Waits for EC_COMPLETE in the graph's event queue.
HRESULT WaitForCompleteEvent(IMediaEvent* events, long* code) {
  const DWORD until = GetTickCount() + kWaitMilliseconds;
  for (;;) {
    const long left = static_cast<long>(until - GetTickCount());
    if (left <= 0) return E_ABORT;
    LONG_PTR first = 0, second = 0;
    const HRESULT hr = events->GetEvent(code, &first, &second, left);
    if (FAILED(hr)) return hr;
    events->FreeEventParams(*code, first, second);
    if (*code == EC_COMPLETE || *code == EC_ERRORABORT || *code == EC_USERABORT) return S_OK;
  }
}

// Runs the graph to EC_COMPLETE. True when it completed. The first run waits
// with IMediaEvent::WaitForCompletion; later ones read the event queue, since
// Wine's graph (8.0) answers WaitForCompletion at once after a Stop and a new
// Run, with the completion of the run before.
bool RunToCompletion(IMediaControl* control, IMediaEvent* events, const char* name, bool waitForCompletion) {
  // Events left from an earlier run (each renderer's completion among them)
  // are not this run's.
  long code = 0;
  LONG_PTR first = 0, second = 0;
  while (events->GetEvent(&code, &first, &second, 0) == S_OK) {
    std::printf("%s: earlier event %ld\n", name, code);
    events->FreeEventParams(code, first, second);
  }
  HRESULT hr = control->Run();
  if (!CheckHr(hr, (std::string(name) + " Run").c_str())) return false;
  // The state change completes first: until then the graph may still report
  // the completion of the run before.
  OAFilterState state = State_Stopped;
  hr = control->GetState(kWaitMilliseconds, &state);
  Check(hr == S_OK && state == State_Running, (std::string(name) + " running").c_str(),
        "hr " + HrText(hr) + " state " + std::to_string(state));
  code = 0;
  hr = waitForCompletion ? events->WaitForCompletion(kWaitMilliseconds, &code) : WaitForCompleteEvent(events, &code);
  const bool complete = hr == S_OK && code == EC_COMPLETE;
  Check(complete, (std::string(name) + " EC_COMPLETE").c_str(), "hr " + HrText(hr) + " event " + std::to_string(code));
  return complete;
}

// Prints the graph's filters; true when the movie filter is among them.
bool ListFilters(IGraphBuilder* graph) {
  bool ours = false;
  IEnumFilters* filters = nullptr;
  if (FAILED(graph->EnumFilters(&filters)) || !filters) return false;
  IBaseFilter* f = nullptr;
  while (filters->Next(1, &f, nullptr) == S_OK) {
    FILTER_INFO info{};
    f->QueryFilterInfo(&info);
    if (info.pGraph) info.pGraph->Release();
    CLSID clsid{};
    f->GetClassID(&clsid);
    std::printf("filter \"%s\" {%s}\n", Narrow(info.achName).c_str(), GuidText(clsid).c_str());
    if (clsid == kFilterClsid) ours = true;
    f->Release();
  }
  filters->Release();
  return ours;
}

struct Graph {
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  IMediaSeeking* seeking = nullptr;

  HRESULT Create() {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&graph));
    if (FAILED(hr)) return hr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    return control && events && seeking ? S_OK : E_NOINTERFACE;
  }
  // No reference clock: the renderers render each sample as it arrives.
  HRESULT WithoutClock() {
    IMediaFilter* mediaFilter = nullptr;
    HRESULT hr = graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mediaFilter));
    if (SUCCEEDED(hr)) {
      hr = mediaFilter->SetSyncSource(nullptr);
      mediaFilter->Release();
    }
    return hr;
  }
  void Release() {
    SafeRelease(&seeking);
    SafeRelease(&events);
    SafeRelease(&control);
    SafeRelease(&graph);
  }
};

void SetUpRecorder(CRecorder* recorder, IPin* pin, bool decoded) {
  AM_MEDIA_TYPE mt{};
  if (FAILED(pin->ConnectionMediaType(&mt))) return;
  std::printf("connected \"%s\" %s %s %s format %lu bytes\n", recorder->name.c_str(), GuidText(mt.majortype).c_str(),
              GuidText(mt.subtype).c_str(), GuidText(mt.formattype).c_str(), static_cast<unsigned long>(mt.cbFormat));
  if (decoded && mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    recorder->picture = true;
    recorder->width = vih->bmiHeader.biWidth;
    recorder->height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    recorder->stride = ((recorder->width * 3) + 3) & ~3L;
    std::printf("picture %ldx%ld bit count %d height %ld\n", recorder->width, recorder->height,
                vih->bmiHeader.biBitCount, static_cast<long>(vih->bmiHeader.biHeight));
  }
  if (decoded && mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) - 2) {
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    std::printf("wave tag %u channels %u rate %lu bits %u\n", wfx->wFormatTag, wfx->nChannels,
                static_cast<unsigned long>(wfx->nSamplesPerSec), wfx->wBitsPerSample);
  }
  ClearMediaType(mt);
}

// Without Media Foundation: the process cannot load it (the test's own
// premise), and the filter does not load it either.
bool MediaFoundationLoadable() {
  HMODULE platform = LoadLibraryW(L"mfplat.dll");
  if (!platform) return false;
  FreeLibrary(platform);
  return true;
}

// A Load without the decoding layer: no pins, the parser's stream information.
void CheckLoadWithoutDecoding(IBaseFilter* filter) {
  const std::vector<IPin*> pins = OutputPins(filter);
  Check(pins.empty(), "no decoded pins without Media Foundation", std::to_string(pins.size()) + " pins");
  for (IPin* pin : pins) pin->Release();
  IMovieStreamInfo* info = nullptr;
  filter->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
  if (!info) return;
  MovieInfo movie{};
  CheckHr(info->GetMovieInfo(&movie), "GetMovieInfo without Media Foundation");
  VideoStreamInfo video{};
  const HRESULT hr = info->GetVideoStreamInfo(&video);
  Check(hr == E_MOVIE_NO_TRACK || (hr == S_OK && video.pictureWidth > 0), "GetVideoStreamInfo without Media Foundation",
        "hr " + HrText(hr));
  info->Release();
  Check(GetModuleHandleW(L"mfplat.dll") == nullptr, "mfplat.dll not loaded by the filter");
}

int Play(const char* file, bool compressed, bool bare, const std::string& outDir) {
  if (bare) Check(!MediaFoundationLoadable(), "Media Foundation is hidden from this process");
  Graph g;
  if (!CheckHr(g.Create(), "CoCreateInstance(CLSID_FilterGraph)")) return 1;
  CheckHr(g.WithoutClock(), "SetSyncSource(NULL)");

  IBaseFilter* filter = nullptr;
  HRESULT hr = CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&filter));
  if (!CheckHr(hr, "CoCreateInstance(filter CLSID)")) return 1;
  CheckHr(g.graph->AddFilter(filter, L"Halvane QT Source Filter"), "AddFilter");
  IFileSourceFilter* source = nullptr;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  Check(source != nullptr, "IFileSourceFilter");
  if (!source) return 1;
  const std::wstring path = Widen(file);
  hr = source->Load(path.c_str(), nullptr);
  source->Release();
  if (!CheckHr(hr, "Load")) return 1;
  if (bare) CheckLoadWithoutDecoding(filter);
  if (compressed) {
    IMovieStreamInfo* info = nullptr;
    filter->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
    Check(info != nullptr, "IMovieStreamInfo");
    if (info) {
      CheckHr(info->CreateCompressedPins(TRUE, TRUE), "CreateCompressedPins");
      info->Release();
    }
  }

  std::vector<IPin*> pins = OutputPins(filter);
  std::printf("output pins %zu\n", pins.size());
  Check(!pins.empty(), "output pins");
  std::vector<CRecorder*> recorders;
  std::vector<IBaseFilter*> added;
  for (IPin* pin : pins) {
    const std::string pinName = PinName(pin);
    auto* recorder = new CRecorder();
    recorder->name = pinName == "Video Output" ? "video" : pinName == "Audio Output" ? "audio" : "other";
    recorder->keepData = !compressed;
    IBaseFilter* grabber = nullptr;
    IBaseFilter* renderer = nullptr;
    hr = CoCreateInstance(kSampleGrabberClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&grabber));
    if (!CheckHr(hr, "CoCreateInstance(CLSID_SampleGrabber)")) continue;
    hr = CoCreateInstance(kNullRendererClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&renderer));
    if (!CheckHr(hr, "CoCreateInstance(CLSID_NullRenderer)")) continue;
    added.push_back(grabber);
    added.push_back(renderer);
    g.graph->AddFilter(grabber, Widen(("Grabber " + recorder->name).c_str()).c_str());
    g.graph->AddFilter(renderer, Widen(("Null " + recorder->name).c_str()).c_str());
    ISampleGrabber* sg = nullptr;
    grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
    if (sg) {
      sg->SetBufferSamples(FALSE);
      sg->SetOneShot(FALSE);
      sg->SetCallback(recorder, 0);
      sg->Release();
    }
    IPin* grabIn = FindPin(grabber, PINDIR_INPUT);
    IPin* grabOut = FindPin(grabber, PINDIR_OUTPUT);
    IPin* nullIn = FindPin(renderer, PINDIR_INPUT);
    const std::string what = "ConnectDirect " + recorder->name;
    hr = grabIn ? g.graph->ConnectDirect(pin, grabIn, nullptr) : E_NOINTERFACE;
    CheckHr(hr, (what + " -> Sample Grabber").c_str());
    if (SUCCEEDED(hr)) {
      SetUpRecorder(recorder, pin, !compressed);
      hr = grabOut && nullIn ? g.graph->ConnectDirect(grabOut, nullIn, nullptr) : E_NOINTERFACE;
      CheckHr(hr, (what + " Sample Grabber -> Null Renderer").c_str());
      recorders.push_back(recorder);
    } else {
      delete recorder;
    }
    SafeRelease(&grabIn);
    SafeRelease(&grabOut);
    SafeRelease(&nullIn);
  }

  LONGLONG duration = 0;
  g.seeking->GetDuration(&duration);
  std::printf("duration %lld\n", duration);
  const bool run1 = RunToCompletion(g.control, g.events, "run 1", true);
  for (CRecorder* r : recorders) {
    std::printf("run 1 %s samples %zu\n", r->name.c_str(), r->samples.size());
    Check(!r->samples.empty(), ("run 1 " + r->name + " delivered").c_str());
    r->WriteCsv(outDir + "/" + r->name + ".run1.csv", compressed);
    if (!compressed) r->WriteData(outDir + "/" + r->name + ".run1" + (r->picture ? ".bgr" : ".pcm"));
  }
  std::vector<size_t> firstCounts;
  std::vector<REFERENCE_TIME> firstStarts;  // of run 1's first sample: after 0 for a track an empty edit delays
  for (CRecorder* r : recorders) {
    firstCounts.push_back(r->samples.size());
    firstStarts.push_back(r->samples.empty() || !r->samples.front().timed ? 0 : r->samples.front().start);
  }
  CheckHr(g.control->Stop(), "Stop after run 1");

  // Seek to one second and run again: fewer samples (as many for a track
  // that starts late, at or after it), the first at or before it.
  for (CRecorder* r : recorders) r->Reset();
  LONGLONG start = 10000000;
  hr = g.seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  CheckHr(hr, "IMediaSeeking::SetPositions(1 s)");
  LONGLONG current = -1;
  g.seeking->GetCurrentPosition(&current);
  std::printf("position after seek %lld\n", current);
  if (run1 && RunToCompletion(g.control, g.events, "run 2 (after the seek)", false)) {
    for (size_t i = 0; i < recorders.size(); ++i) {
      CRecorder* r = recorders[i];
      std::printf("run 2 %s samples %zu (run 1: %zu)\n", r->name.c_str(), r->samples.size(), firstCounts[i]);
      // Fewer samples; as many for a track that starts late, whose first
      // group (or all of it) lies at or after the seek when run 1 began inside it.
      Check(!r->samples.empty() &&
                (r->samples.size() < firstCounts[i] || (r->samples.size() == firstCounts[i] && firstStarts[i] > 0)),
            ("run 2 " + r->name + " starts later").c_str());
      r->WriteCsv(outDir + "/" + r->name + ".run2.csv", compressed);
      if (!compressed) r->WriteData(outDir + "/" + r->name + ".run2" + (r->picture ? ".bgr" : ".pcm"));
    }
  }
  CheckHr(g.control->Stop(), "Stop after run 2");

  // Back to the start: the third run delivers what the first did.
  for (CRecorder* r : recorders) r->Reset();
  start = 0;
  hr = g.seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  CheckHr(hr, "IMediaSeeking::SetPositions(0)");
  if (run1 && RunToCompletion(g.control, g.events, "run 3 (from the start)", false)) {
    for (size_t i = 0; i < recorders.size(); ++i) {
      CRecorder* r = recorders[i];
      std::printf("run 3 %s samples %zu\n", r->name.c_str(), r->samples.size());
      Check(r->samples.size() == firstCounts[i], ("run 3 " + r->name + " as run 1").c_str());
      r->WriteCsv(outDir + "/" + r->name + ".run3.csv", compressed);
    }
  }
  CheckHr(g.control->Stop(), "Stop after run 3");

  for (IPin* pin : pins) pin->Release();
  for (IBaseFilter* f : added) f->Release();
  g.Release();
  const ULONG left = filter->Release();
  Check(left == 0, "filter released to a zero reference count", std::to_string(left) + " left");
  for (CRecorder* r : recorders) delete r;

  HMODULE module = GetModuleHandleW(L"MERLOX.ax");
  if (module) {
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    Check(canUnload && canUnload() == S_OK, "DllCanUnloadNow");
  }
  return 0;
}

// AddSourceFilter: the filter the graph manager chooses for the file.
int Source(const char* file) {
  Graph g;
  if (!CheckHr(g.Create(), "CoCreateInstance(CLSID_FilterGraph)")) return 1;
  IBaseFilter* source = nullptr;
  const std::wstring path = Widen(file);
  HRESULT hr = g.graph->AddSourceFilter(path.c_str(), L"Source", &source);
  if (CheckHr(hr, "AddSourceFilter")) {
    CLSID clsid{};
    source->GetClassID(&clsid);
    std::printf("source {%s}\n", GuidText(clsid).c_str());
    Check(clsid == kFilterClsid, "AddSourceFilter picked the filter", "{" + GuidText(clsid) + "}");
    source->Release();
  }
  g.Release();
  return 0;
}

// RenderFile: the graph the manager builds from the file, then one run.
int Render(const char* file) {
  Graph g;
  if (!CheckHr(g.Create(), "CoCreateInstance(CLSID_FilterGraph)")) return 1;
  const std::wstring path = Widen(file);
  HRESULT hr = g.graph->RenderFile(path.c_str(), nullptr);
  // S_OK, or VFW_S_PARTIAL_RENDER when a stream found no renderer (no sound
  // device, say).
  std::printf("RenderFile %s%s\n", HrText(hr).c_str(), hr == VFW_S_PARTIAL_RENDER ? " (partial render)" : "");
  const bool ours = ListFilters(g.graph);
  if (CheckHr(hr, "RenderFile")) {
    Check(ours, "RenderFile used the filter as the source");
    g.WithoutClock();
    RunToCompletion(g.control, g.events, "rendered graph", true);
    g.control->Stop();
  }
  g.Release();
  return 0;
}

// Whether Media Foundation has a synchronous decoder transform for each codec
// that takes a stream of it: the first one found is activated and given an
// input type as the module's toolbox gives one (H.264 and HEVC at 176x144,
// stereo AAC at 48 kHz with its AudioSpecificConfig, MP3 at 44.1 kHz) and
// its first output type. A decoder registered but unable to start (Wine's
// without the GStreamer elements it needs) counts as none.
void Decoders() {
  using EnumFunction = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
                                        IMFActivate***, UINT32*);
  using StartupFunction = HRESULT(WINAPI*)(ULONG, DWORD);
  using CreateTypeFunction = HRESULT(WINAPI*)(IMFMediaType**);
  const HMODULE platform = LoadLibraryW(L"mfplat.dll");
  EnumFunction enumerate = nullptr;
  StartupFunction startup = nullptr;
  CreateTypeFunction createType = nullptr;
  if (platform) {
    const FARPROC e = GetProcAddress(platform, "MFTEnumEx"), s = GetProcAddress(platform, "MFStartup"),
                  t = GetProcAddress(platform, "MFCreateMediaType");
    std::memcpy(&enumerate, &e, sizeof e);
    std::memcpy(&startup, &s, sizeof s);
    std::memcpy(&createType, &t, sizeof t);
  }
  if (startup) startup(MF_VERSION, MFSTARTUP_FULL);
  struct Codec {
    const char* name;
    GUID major, subtype;
  };
  const Codec codecs[] = {{"h264", MFMediaType_Video, MFVideoFormat_H264},
                          {"hevc", MFMediaType_Video, MFVideoFormat_HEVC},
                          {"aac", MFMediaType_Audio, MFAudioFormat_AAC},
                          {"mp3", MFMediaType_Audio, MFAudioFormat_MP3}};
  for (const Codec& codec : codecs) {
    UINT32 count = 0;
    IMFActivate** activates = nullptr;
    if (enumerate && createType) {
      const MFT_REGISTER_TYPE_INFO input{codec.major, codec.subtype};
      const GUID category = codec.major == MFMediaType_Video ? MFT_CATEGORY_VIDEO_DECODER : MFT_CATEGORY_AUDIO_DECODER;
      if (FAILED(enumerate(category, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER,
                           &input, nullptr, &activates, &count))) {
        count = 0;
      }
    }
    HRESULT hr = count > 0 ? S_OK : MF_E_NOT_FOUND;
    IMFTransform* transform = nullptr;
    if (SUCCEEDED(hr)) hr = activates[0]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform));
    IMFMediaType* type = nullptr;
    if (SUCCEEDED(hr)) hr = createType(&type);
    if (SUCCEEDED(hr)) {
      type->SetGUID(MF_MT_MAJOR_TYPE, codec.major);
      type->SetGUID(MF_MT_SUBTYPE, codec.subtype);
      if (codec.major == MFMediaType_Video) {
        type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{176} << 32) | 144);
      } else if (codec.subtype == MFAudioFormat_AAC) {
        const UINT8 user[14] = {0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90};  // LC, 48 kHz, stereo
        type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
        type->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
        type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
        type->SetBlob(MF_MT_USER_DATA, user, sizeof user);
      } else {
        type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
        type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 44100);
      }
      hr = transform->SetInputType(0, type, 0);
      type->Release();
      type = nullptr;
    }
    if (SUCCEEDED(hr)) hr = transform->GetOutputAvailableType(0, 0, &type);
    if (SUCCEEDED(hr)) {
      hr = transform->SetOutputType(0, type, 0);
      type->Release();
    }
    if (transform) transform->Release();
    for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
    CoTaskMemFree(activates);
    if (count > 0 && FAILED(hr)) {
      std::printf("decoder %s registered, but it takes no stream: hr 0x%08lX\n", codec.name,
                  static_cast<unsigned long>(hr));
    }
    std::printf("decoder %s %s\n", codec.name, SUCCEEDED(hr) ? "yes" : "no");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "decoders" && argc == 2) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Decoders();
    CoUninitialize();
    return 0;
  }
  if (!((command == "play" && argc == 5) || ((command == "source" || command == "render") && argc == 3))) {
    std::fprintf(stderr,
                 "usage: WineGraph play FILE compressed|decoded|bare OUTDIR\n"
                 "       WineGraph source FILE\n"
                 "       WineGraph render FILE\n"
                 "       WineGraph decoders\n");
    return 100;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (command == "play") {
    const bool bare = std::strcmp(argv[3], "bare") == 0;
    Play(argv[2], bare || std::strcmp(argv[3], "compressed") == 0, bare, argv[4]);
  } else if (command == "source") {
    Source(argv[2]);
  } else {
    Render(argv[2]);
  }
  CoUninitialize();
  std::printf("failures %d\n", g_failures);
  return g_failures > 100 ? 100 : g_failures;
}
