// Prints what a player asks the source filter beside streaming: every stream
// of IAMStreamSelect (flags, locale, group, name and media type), every
// property of IAMMediaContent, and the chapter markers of IAMExtendedSeeking
// (count, times, names, the current marker before and after a seek to 1.5 s);
// then enables the first audio stream that is not enabled and prints the
// streams, the audio record of IMovieStreamInfo and the pins again. The same
// source builds for Windows and for Linux, so that the two outputs can be
// compared line by line:
//
//   Windows (under Wine): the filter is created by its class identifier (the
//     module registered), added to the system's filter graph, loaded, its
//     compressed pins made and each connected to a Null Renderer; the
//     interfaces are asked of the filter as the graph enumerates it, the seek
//     goes through the graph's IMediaSeeking, and after the switch the graph
//     runs to EC_COMPLETE.
//   Linux: the module is loaded with dlopen and the filter made by its class
//     factory; the seek goes to the video pin's IMediaSeeking.
//
//   PlayerInterfaces MODULE FILE
//
// Then, on Windows only, where the file has two sound tracks and the load
// gives a decoded "Audio Output" pin: a second filter in a graph of its own
// keeps its decoded pins, switches the sound track while stopped and runs to
// EC_COMPLETE, then switches back while running and runs to EC_COMPLETE
// again; the audio record follows each switch.
//
// Lines that only the Windows side prints are checks, "ok NAME" or "FAIL NAME:
// why", and the last line "failures N"; the rest is the comparison. Exit
// status 0 when the filter was made and loaded the file, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/PlayerInterfaces.h"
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
#ifdef _WIN32
// qedit's Null Renderer (its class identifier is not in the SDK's libraries).
constexpr CLSID kNullRendererClsid = GuidFromText("C1F400A4-3F08-11D3-9F0B-006008039E37");
#endif

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

int g_failures = 0;

[[maybe_unused]] void Check(bool ok, const std::string& name, HRESULT hr) {
  if (ok) {
    std::printf("ok %s\n", name.c_str());
  } else {
    std::printf("FAIL %s: hr 0x%08lX\n", name.c_str(), static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    ++g_failures;
  }
}

std::string Hr(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return text;
}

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

// UTF-16 code units quoted, printable ASCII as itself and the rest as \uXXXX,
// so that both sides print the same bytes whatever their consoles do.
std::string Quoted(const WCHAR* text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string Quoted(const WCHAR* text) {
  size_t length = 0;
  while (text && text[length]) ++length;
  return Quoted(text, length);
}

std::string Bstr(HRESULT hr, BSTR value) {
  std::string out = Hr(hr);
  if (value) out += " " + Quoted(value, SysStringLen(value));
  SysFreeString(value);
  return out;
}

// The file name as the module's wide string (ASCII is enough for the test files).
std::basic_string<WCHAR> Widen(const char* text) {
  std::basic_string<WCHAR> wide;
  for (const char* p = text; *p; ++p) wide += static_cast<WCHAR>(static_cast<unsigned char>(*p));
  return wide;
}

void FreeMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  CoTaskMemFree(mt);
}

template <typename Interface>
Interface* Query(IUnknown* object, REFIID iid) {
  void* found = nullptr;
  if (!object || FAILED(object->QueryInterface(iid, &found))) return nullptr;
  return static_cast<Interface*>(found);
}

std::vector<IPin*> Pins(IBaseFilter* filter) {
  std::vector<IPin*> pins;
  IEnumPins* all = nullptr;
  if (FAILED(filter->EnumPins(&all)) || !all) return pins;
  IPin* pin = nullptr;
  while (all->Next(1, &pin, nullptr) == S_OK) pins.push_back(pin);
  all->Release();
  return pins;
}

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  pin->QueryPinInfo(&info);
  if (info.pFilter) info.pFilter->Release();
  return Quoted(info.achName);
}

void ReleaseAll(std::vector<IPin*>* pins) {
  for (IPin* pin : *pins) pin->Release();
  pins->clear();
}

void PrintPins(IBaseFilter* filter) {
  std::vector<IPin*> pins = Pins(filter);
  for (IPin* pin : pins) std::printf("pin %s\n", PinName(pin).c_str());
  ReleaseAll(&pins);
}

void PrintStreams(IAMStreamSelect* select) {
  DWORD count = 0;
  const HRESULT hr = select->Count(&count);
  std::printf("streams %s %lu\n", Hr(hr).c_str(), static_cast<unsigned long>(count));
  // One past the last: S_FALSE and nothing handed out.
  for (LONG i = 0; i <= static_cast<LONG>(count); ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    DWORD flags = 0, group = 0;
    LCID lcid = 0;
    WCHAR* name = nullptr;
    IUnknown* object = nullptr;
    IUnknown* unk = nullptr;
    const HRESULT info = select->Info(i, &mt, &flags, &lcid, &group, &name, &object, &unk);
    std::printf("stream %ld %s", static_cast<long>(i), Hr(info).c_str());
    if (info == S_OK) {
      std::printf(" flags %lu lcid 0x%04lX group %lu name %s object %d unk %d", static_cast<unsigned long>(flags),
                  static_cast<unsigned long>(lcid), static_cast<unsigned long>(group), Quoted(name).c_str(),
                  object ? 1 : 0, unk ? 1 : 0);
      if (mt)
        std::printf(" type %s %s %s format %s", GuidText(mt->majortype).c_str(), GuidText(mt->subtype).c_str(),
                    GuidText(mt->formattype).c_str(), Hex(mt->pbFormat, mt->pbFormat ? mt->cbFormat : 0).c_str());
    }
    std::printf("\n");
    FreeMediaType(mt);
    if (name) CoTaskMemFree(name);
    if (object) object->Release();
    if (unk) unk->Release();
  }
}

void PrintContent(IAMMediaContent* content) {
  using Getter = HRESULT (STDMETHODCALLTYPE IAMMediaContent::*)(BSTR*);
  static const struct {
    const char* name;
    Getter get;
  } kProperties[] = {
      {"AuthorName", &IAMMediaContent::get_AuthorName},
      {"Title", &IAMMediaContent::get_Title},
      {"Rating", &IAMMediaContent::get_Rating},
      {"Description", &IAMMediaContent::get_Description},
      {"Copyright", &IAMMediaContent::get_Copyright},
      {"BaseURL", &IAMMediaContent::get_BaseURL},
      {"LogoURL", &IAMMediaContent::get_LogoURL},
      {"LogoIconURL", &IAMMediaContent::get_LogoIconURL},
      {"WatermarkURL", &IAMMediaContent::get_WatermarkURL},
      {"MoreInfoURL", &IAMMediaContent::get_MoreInfoURL},
      {"MoreInfoBannerImage", &IAMMediaContent::get_MoreInfoBannerImage},
      {"MoreInfoBannerURL", &IAMMediaContent::get_MoreInfoBannerURL},
      {"MoreInfoText", &IAMMediaContent::get_MoreInfoText},
  };
  for (const auto& property : kProperties) {
    BSTR value = nullptr;
    const HRESULT hr = (content->*property.get)(&value);
    std::printf("content %s %s\n", property.name, Bstr(hr, value).c_str());
  }
  UINT typeInfos = 7;
  const HRESULT hr = content->GetTypeInfoCount(&typeInfos);
  std::printf("content type information %s %u\n", Hr(hr).c_str(), typeInfos);
}

void PrintCurrentMarker(IAMExtendedSeeking* seeking, const char* when) {
  LONG current = -1;
  const HRESULT hr = seeking->get_CurrentMarker(&current);
  std::printf("current marker %s %s %ld\n", when, Hr(hr).c_str(), static_cast<long>(current));
}

void PrintMarkers(IAMExtendedSeeking* seeking) {
  LONG capabilities = 0, count = 0;
  HRESULT hr = seeking->get_ExSeekCapabilities(&capabilities);
  std::printf("seeking capabilities %s 0x%lX\n", Hr(hr).c_str(), static_cast<unsigned long>(capabilities));
  hr = seeking->get_MarkerCount(&count);
  std::printf("markers %s %ld\n", Hr(hr).c_str(), static_cast<long>(count));
  // Markers are numbered from 1: 0 and one past the last are refused.
  for (LONG i = 0; i <= count + 1; ++i) {
    double time = -1;
    BSTR name = nullptr;
    const HRESULT timed = seeking->GetMarkerTime(i, &time);
    const HRESULT named = seeking->GetMarkerName(i, &name);
    std::printf("marker %ld time %s %.7f name %s\n", static_cast<long>(i), Hr(timed).c_str(), SUCCEEDED(timed) ? time : -1.0,
                Bstr(named, name).c_str());
  }
  double speed = 0;
  hr = seeking->get_PlaybackSpeed(&speed);
  std::printf("playback speed %s %g\n", Hr(hr).c_str(), speed);
}

// The first audio stream that is not enabled; -1 when there is none.
LONG OtherAudioStream(IAMStreamSelect* select) {
  DWORD count = 0;
  if (FAILED(select->Count(&count))) return -1;
  for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
    DWORD flags = 0, group = 0;
    if (select->Info(i, nullptr, &flags, nullptr, &group, nullptr, nullptr, nullptr) == S_OK && group == 1 &&
        !(flags & AMSTREAMSELECTINFO_ENABLED))
      return i;
  }
  return -1;
}

#ifdef _WIN32
// The filter graph and the Null Renderers behind the pins.
struct Graph {
  IGraphBuilder* graph = nullptr;
  std::vector<IBaseFilter*> renderers;

  ~Graph() {
    for (IBaseFilter* renderer : renderers) renderer->Release();
    if (graph) graph->Release();
  }

  // The filter that the graph lists under that name, as a player finds it.
  IBaseFilter* Find(const WCHAR* name) {
    IBaseFilter* found = nullptr;
    return SUCCEEDED(graph->FindFilterByName(name, &found)) ? found : nullptr;
  }

  void ConnectPins(IBaseFilter* filter) {
    std::vector<IPin*> pins = Pins(filter);
    for (IPin* pin : pins) {
      IBaseFilter* renderer = nullptr;
      HRESULT hr = CoCreateInstance(kNullRendererClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&renderer));
      if (SUCCEEDED(hr)) {
        renderers.push_back(renderer);
        hr = graph->AddFilter(renderer, nullptr);
      }
      std::vector<IPin*> inputs = SUCCEEDED(hr) ? Pins(renderer) : std::vector<IPin*>();
      hr = inputs.empty() ? E_FAIL : graph->ConnectDirect(pin, inputs[0], nullptr);
      Check(SUCCEEDED(hr), "pin " + PinName(pin) + " connected to a Null Renderer", hr);
      ReleaseAll(&inputs);
    }
    ReleaseAll(&pins);
  }

  void SeekTo(REFERENCE_TIME time) {
    IMediaSeeking* seeking = Query<IMediaSeeking>(graph, IID_IMediaSeeking);
    const HRESULT hr = seeking ? seeking->SetPositions(&time, AM_SEEKING_AbsolutePositioning, nullptr,
                                                       AM_SEEKING_NoPositioning)
                               : E_NOINTERFACE;
    Check(SUCCEEDED(hr), "the graph's IMediaSeeking::SetPositions", hr);
    if (seeking) seeking->Release();
  }

  // Runs without a clock, as fast as the pins deliver, until EC_COMPLETE;
  // whileRunning (when given) is called once the graph runs.
  void RunToEnd(const char* name = "the graph runs to EC_COMPLETE after the switch",
                void (*whileRunning)(void*) = nullptr, void* context = nullptr) {
    IMediaFilter* media = Query<IMediaFilter>(graph, IID_IMediaFilter);
    if (media) {
      media->SetSyncSource(nullptr);
      media->Release();
    }
    IMediaControl* control = Query<IMediaControl>(graph, IID_IMediaControl);
    IMediaEvent* events = Query<IMediaEvent>(graph, IID_IMediaEvent);
    HRESULT hr = control && events ? control->Run() : E_NOINTERFACE;
    if (SUCCEEDED(hr) && whileRunning) whileRunning(context);
    long code = 0;
    if (SUCCEEDED(hr)) hr = events->WaitForCompletion(60000, &code);
    Check(SUCCEEDED(hr) && code == EC_COMPLETE, name, hr);
    if (control) {
      control->Stop();
      control->Release();
    }
    if (events) events->Release();
  }
};

// The filter's audio record's track identifier (0 without one).
DWORD AudioTrackId(IBaseFilter* filter) {
  IMovieStreamInfo* info = Query<IMovieStreamInfo>(filter, IID_IMovieStreamInfo);
  AudioStreamInfo audio{};
  const bool got = info && SUCCEEDED(info->GetAudioStreamInfo(&audio));
  if (info) info->Release();
  return got ? audio.trackId : 0;
}

struct DecodedSwitch {
  IAMStreamSelect* select;
  LONG stream;
  HRESULT result;
};

void EnableWhileRunning(void* context) {
  auto* decodedSwitch = static_cast<DecodedSwitch*>(context);
  Sleep(50);  // in the middle of the sound
  decodedSwitch->result = decodedSwitch->select->Enable(decodedSwitch->stream, AMSTREAMSELECTENABLE_ENABLE);
}

// A second filter with its decoded pins: a switch of sound track while
// stopped and one while running. Nothing is checked (and nothing printed)
// where the load gives no decoded audio pin or the file one sound track.
void SwitchDecodedSound(const WCHAR* path) {
  Graph graph;
  IBaseFilter* made = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph.graph));
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&made));
  if (SUCCEEDED(hr)) hr = graph.graph->AddFilter(made, L"Halvane decoded");
  IFileSourceFilter* source = Query<IFileSourceFilter>(made, IID_IFileSourceFilter);
  if (SUCCEEDED(hr) && source) hr = source->Load(path, nullptr);
  if (source) source->Release();
  IAMStreamSelect* select = SUCCEEDED(hr) ? Query<IAMStreamSelect>(made, kIidStreamSelect) : nullptr;
  bool decodedAudio = false;
  std::vector<IPin*> pins = SUCCEEDED(hr) ? Pins(made) : std::vector<IPin*>();
  for (IPin* pin : pins) decodedAudio = decodedAudio || PinName(pin) == "\"Audio Output\"";
  ReleaseAll(&pins);
  const LONG other = select ? OtherAudioStream(select) : -1;
  if (decodedAudio && other >= 0) {
    graph.ConnectPins(made);
    const DWORD before = AudioTrackId(made);
    hr = select->Enable(other, AMSTREAMSELECTENABLE_ENABLE);
    Check(hr == S_OK, "decoded pins: the other sound track enabled while stopped", hr);
    const DWORD after = AudioTrackId(made);
    Check(after != 0 && after != before, "decoded pins: the audio record follows the switch", E_FAIL);
    graph.RunToEnd("decoded pins: the graph runs to EC_COMPLETE after a switch while stopped");
    // Back to the first track in the middle of the run.
    IAMStreamSelect* again = select;
    DWORD flags = 0, group = 0;
    LONG first = -1;
    DWORD count = 0;
    select->Count(&count);
    for (LONG i = 0; i < static_cast<LONG>(count) && first < 0; ++i)
      if (select->Info(i, nullptr, &flags, nullptr, &group, nullptr, nullptr, nullptr) == S_OK && group == 1 &&
          i != other)
        first = i;
    DecodedSwitch back{again, first, E_FAIL};
    graph.SeekTo(0);
    graph.RunToEnd("decoded pins: the graph runs to EC_COMPLETE after a switch while running", EnableWhileRunning,
                   &back);
    Check(back.result == S_OK, "decoded pins: the first sound track enabled while running", back.result);
    Check(AudioTrackId(made) == before, "decoded pins: the audio record follows the switch back", E_FAIL);
  }
  if (select) select->Release();
  if (made) made->Release();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: PlayerInterfaces MODULE FILE\n");
    return 2;
  }
  IBaseFilter* made = nullptr;
#ifdef _WIN32
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Graph graph;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph.graph));
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(kFilterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&made));
  if (SUCCEEDED(hr)) hr = graph.graph->AddFilter(made, L"Halvane");
  if (made) made->Release();  // the graph holds it
  IBaseFilter* filter = SUCCEEDED(hr) ? graph.Find(L"Halvane") : nullptr;
  if (!filter) {
    std::fprintf(stderr, "PlayerInterfaces: no filter in the graph: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
#else
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto getClassObject =
      module ? reinterpret_cast<GetClassObjectFunction>(dlsym(module, "DllGetClassObject")) : nullptr;
  if (!getClassObject) {
    std::fprintf(stderr, "PlayerInterfaces: cannot load %s\n", argv[1]);
    return 1;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(kFilterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&made));
    factory->Release();
  }
  IBaseFilter* filter = made;
  if (FAILED(hr) || !filter) {
    std::fprintf(stderr, "PlayerInterfaces: no filter: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
#endif

  IFileSourceFilter* source = Query<IFileSourceFilter>(filter, IID_IFileSourceFilter);
  IMovieStreamInfo* info = Query<IMovieStreamInfo>(filter, IID_IMovieStreamInfo);
  if (!source || !info) {
    std::fprintf(stderr, "PlayerInterfaces: the filter lacks IFileSourceFilter or IMovieStreamInfo\n");
    return 1;
  }
  const auto path = Widen(argv[2]);
  hr = source->Load(path.c_str(), nullptr);
  std::printf("load %s\n", Hr(hr).c_str());
  if (FAILED(hr)) return 1;
  hr = info->CreateCompressedPins(TRUE, TRUE);
  std::printf("compressed pins %s\n", Hr(hr).c_str());
  PrintPins(filter);
#ifdef _WIN32
  graph.ConnectPins(filter);
#endif

  IAMStreamSelect* select = Query<IAMStreamSelect>(filter, kIidStreamSelect);
  IAMMediaContent* content = Query<IAMMediaContent>(filter, kIidMediaContent);
  IAMExtendedSeeking* seeking = Query<IAMExtendedSeeking>(filter, kIidExtendedSeeking);
  std::printf("interfaces stream select %d media content %d extended seeking %d\n", select ? 1 : 0,
              content ? 1 : 0, seeking ? 1 : 0);
  if (select) PrintStreams(select);
  if (content) PrintContent(content);
  if (seeking) {
    PrintMarkers(seeking);
    PrintCurrentMarker(seeking, "at the start");
    const REFERENCE_TIME seek = 15000000;
#ifdef _WIN32
    graph.SeekTo(seek);
#else
    // Each pin, as the graph passes the seek to each renderer's upstream pin.
    std::vector<IPin*> pins = Pins(filter);
    for (IPin* pin : pins)
      if (IMediaSeeking* pinSeeking = Query<IMediaSeeking>(pin, IID_IMediaSeeking)) {
        REFERENCE_TIME start = seek;
        pinSeeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        pinSeeking->Release();
      }
    ReleaseAll(&pins);
#endif
    PrintCurrentMarker(seeking, "after a seek to 1.5 s");
  }

  if (select) {
    const LONG other = OtherAudioStream(select);
    std::printf("enable %ld %s\n", static_cast<long>(other),
                other >= 0 ? Hr(select->Enable(other, AMSTREAMSELECTENABLE_ENABLE)).c_str() : "-");
    std::printf("enable with no flags %s\n", Hr(select->Enable(0, 0)).c_str());
    DWORD count = 0;
    select->Count(&count);
    std::printf("enable past the last %s\n",
                Hr(select->Enable(static_cast<LONG>(count), AMSTREAMSELECTENABLE_ENABLE)).c_str());
    PrintStreams(select);
    AudioStreamInfo audio{};
    hr = info->GetAudioStreamInfo(&audio);
    std::printf("audio record %s %s\n", Hr(hr).c_str(), Hex(&audio, sizeof audio).c_str());
    PrintPins(filter);
#ifdef _WIN32
    graph.RunToEnd();
#endif
  }
#ifdef _WIN32
  SwitchDecodedSound(path.c_str());
#endif

  if (seeking) seeking->Release();
  if (content) content->Release();
  if (select) select->Release();
  info->Release();
  source->Release();
#ifdef _WIN32
  filter->Release();
#else
  const ULONG left = filter->Release();
  if (left != 0) std::fprintf(stderr, "PlayerInterfaces: %lu references left\n", static_cast<unsigned long>(left));
#endif
  std::printf("failures %d\n", g_failures);
  std::fflush(stdout);
  return 0;
}
