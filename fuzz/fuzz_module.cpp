// The whole filter from raw bytes: the input is a movie file. The filter is
// made as the class factory makes it, loads the file by path, hands out its
// stream information, puts compressed pins in place of the decoded ones and
// streams every pin into a sink of its own in a small graph: to the end (or
// a few thousand samples), after a seek, after a change of rate and stop, and
// again after a stop; then everything is released.
//
// The decoding layer is the scripted toolbox of the tests, which opens any
// file as a small movie: the bytes reach the parser, the stream information
// and the compressed pins whatever a real decoder would make of them, and the
// decoded pins a kind without a compressed pin keeps stream scripted frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "filter/MovieSourceFilter.h"
#include "fuzz/FuzzSupport.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "tests/support/ScriptedToolbox.h"

// The filter's default toolbox: here the scripted one (the FFmpeg toolbox is
// not part of this build).
std::unique_ptr<qt::IMovieToolbox> CreateFfmpegToolbox() {
  scripted::Movie movie;
  movie.box = {0, 0, 6, 8};
  movie.tracks.push_back({true, scripted::VideoMedia(4, 150, 600, 8, 6)});
  movie.tracks.push_back({true, scripted::SoundMedia(4410, 44100, 2)});
  movie.audio.frames = 4410;
  return std::make_unique<scripted::ScriptedToolbox>(movie);
}

namespace {

// A stream is followed for at most this many samples per pin and run.
constexpr size_t kSampleLimit = 3000;

// Lets the pins stream until every sink has its end of stream, one has
// kSampleLimit samples or the time is up.
void LetStream(CGraphHost* graph, const std::vector<CSinkFilter*>& sinks, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 5) {
    if (graph->WaitForEndOfStream(5) != VFW_E_TIMEOUT) return;
    for (CSinkFilter* sink : sinks) {
      if (sink->SampleCount() >= kSampleLimit) return;
    }
  }
}

void ReadStreamInformation(IMovieStreamInfo* info) {
  AudioStreamInfo audio{};
  VideoStreamInfo video{};
  MovieInfo movie{};
  info->GetAudioStreamInfo(&audio);
  info->GetVideoStreamInfo(&video);
  info->GetMovieInfo(&movie);
}

// Every media type a pin offers.
void EnumerateTypes(IPin* pin) {
  IEnumMediaTypes* types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || types == nullptr) return;
  AM_MEDIA_TYPE* type = nullptr;
  for (int i = 0; i < 64 && types->Next(1, &type, nullptr) == S_OK; ++i) DeleteMediaType(type);
  types->Release();
}

void StreamEveryPin(CMovieSourceFilter* filter, uint8_t choice) {
  CGraphHost graph;
  if (graph.AddFilter(filter, u"source") != S_OK) return;
  std::vector<CSinkFilter*> sinks;
  std::vector<IPin*> pins;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    IPin* pin = filter->GetPin(i);
    EnumerateTypes(pin);
    auto* sink = new CSinkFilter();
    if (graph.AddFilter(sink, u"sink") != S_OK) {
      delete sink;
      continue;
    }
    if (graph.Connect(pin, sink->GetPin(0)) == S_OK) {
      sinks.push_back(sink);
      pins.push_back(pin);
    }
  }
  if (pins.empty()) return;

  // Whole stream; then a seek, a rate and a stop picked by the input.
  if (graph.Run() == S_OK) LetStream(&graph, sinks, 120);
  LONGLONG duration = 0;
  IMediaSeeking* seeking = nullptr;
  if (SUCCEEDED(pins[0]->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)))) {
    seeking->GetDuration(&duration);
    seeking->Release();
  }
  const REFERENCE_TIME target = duration > 0 ? duration / 8 * (choice & 7) : (choice & 7) * 10000000LL;
  for (size_t i = 0; i < pins.size(); ++i) graph.Seek(pins[i], target);
  LetStream(&graph, sinks, 60);
  for (CSinkFilter* sink : sinks) sink->Clear();
  IPin* changed = pins[(choice >> 3) % pins.size()];
  graph.SetRate(changed, (choice & 0x40) ? 2.0 : 0.5);
  graph.SetStop(changed, target + 20000000);
  graph.Seek(changed, target / 2);
  LetStream(&graph, sinks, 60);
  graph.Stop();

  // Again from where the last seek left it.
  for (CSinkFilter* sink : sinks) sink->Clear();
  if (graph.Run() == S_OK) LetStream(&graph, sinks, 60);
  graph.Stop();
}  // the graph disconnects and releases the sinks; the filter stays ours

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemoryFile file;
  if (!file.Assign(data, size)) return 0;
  // Which compressed pins to ask for and how to seek: from the last byte.
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  fuzz::BeginInput(size);
  {
    HRESULT status = S_OK;
    CUnknown* object = CMovieSourceFilter::CreateInstance(nullptr, &status);
    if (object != nullptr) {
      object->NonDelegatingAddRef();
      auto* filter = static_cast<CMovieSourceFilter*>(object);
      IFileSourceFilter* source = nullptr;
      IMovieStreamInfo* info = nullptr;
      object->NonDelegatingQueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
      object->NonDelegatingQueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
      if (source != nullptr && info != nullptr &&
          source->Load(reinterpret_cast<LPCOLESTR>(file.Path()), nullptr) == S_OK) {
        ReadStreamInformation(info);
        info->CreateCompressedPins((choice & 0x80) == 0 || (choice & 1), (choice & 0x80) == 0 || (choice & 2));
        ReadStreamInformation(info);
        StreamEveryPin(filter, choice);
      }
      if (info != nullptr) info->Release();
      if (source != nullptr) source->Release();
      object->NonDelegatingRelease();
    }
  }
  fuzz::EndInput();
  return 0;
}
