// The decoding layer failing in the middle of streaming, through the whole
// filter: a scripted toolbox makes one video sample fail to read, fail to
// decode (unreadable -8969, decoder failure -8960) or throw, or makes one audio
// extraction fill fail (-2126), at the first, a middle or the last sample or
// fill, with the video pin alone, the audio pin alone or both pins streaming,
// over both video roads (frames in display order: the decode worker serves the
// pins; reordered frames: the video pin's own decode thread, audio extracted
// on its streaming thread).
//
// Each case runs the graph, seeks the failed pin to just after the fault, stops,
// runs again from the start, reloads a movie without the fault and streams it,
// and releases the filter. Each pass must end (a hang is the watchdog's
// failure) with end of stream at every sink and exactly the expected
// EC_ERRORABORT statuses; every sample delivered must be the picture or the
// audio of its own time, in time order.
//
// What each fault gives:
// - worker road, read failure or decoder failure: the pin fails with E_FAIL
//   after the frames before the sample; the failure ends the worker, so every
//   later request of either pin fails with E_FAIL until the next load.
// - worker road, unreadable sample (-8969): the stream goes on; the sample
//   shows the picture before it when that picture was decoded in this pass,
//   and no frame otherwise (a pass that starts at the sample has no picture of
//   its own position to show).
// - worker road, exception: E_MOVIE_DECODE after the frames before the sample,
//   and the worker ends.
// - slot road, read, unreadable or decoder failure: the sample yields no frame,
//   every other frame goes out, the stream completes.
// - slot road, exception: E_MOVIE_DECODE after the frames emitted before it
//   (the frames the decoder held back are lost); the decoder is gone, so every
//   later pass fails with E_MOVIE_DECODE too.
// - fill failure: E_MOVIE_AUDIO_EXTRACT after the seconds before the failed
//   one; the fill number counts over the toolbox's life, so later passes do
//   not meet it again, except through the worker, which the failure ended.
//
// When both pins stream, the other pin's sink holds its first sample until the
// failed pin's sink has seen the end of its stream, so that whether the other
// pin still needs the worker after the fault does not depend on timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "decoded/DecodedPin.h"
#include "decoding/QuickTimeSession.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ScriptedToolbox.h"
#include "tests/support/Watchdog.h"

namespace {

// Pictures of 6 x 4: rows of 18 bytes, padded to 20.
constexpr int16_t kWidth = 6;
constexpr int16_t kHeight = 4;
constexpr int kFrames = 20;  // one second at 20 frames per second
constexpr int64_t kFrameDuration = 30;
constexpr qt::TimeValue kVideoScale = 600;
constexpr int kSyncEvery = 4;
constexpr int kReorderDepth = 2;  // B-frame order {0, 3, 1, 2}
// At 4096 Hz one second of audio is one fill of the extraction.
constexpr uint32_t kAudioRate = 4096;
constexpr uint32_t kChannels = 2;
constexpr int kAudioSeconds = 6;
constexpr REFERENCE_TIME kSecond = 10000000;
constexpr qt::OSErr kReadError = -36;  // an I/O error reading the sample's bytes
constexpr DWORD kGuardMs = 20000;      // a guard against a hang, not a measure

// None: the reloaded movie, whose expectations have no fault.
enum class Fault { ReadFailure, UnreadableSample, DecoderFailure, DecodeThrows, FillFailure, None };
enum class Where { First, Middle, Last };

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::ReadFailure: return "ReadFailure";
    case Fault::UnreadableSample: return "UnreadableSample";
    case Fault::DecoderFailure: return "DecoderFailure";
    case Fault::DecodeThrows: return "DecodeThrows";
    case Fault::FillFailure: return "FillFailure";
    default: return "None";
  }
}

const char* NameOf(Where where) {
  switch (where) {
    case Where::First: return "First";
    case Where::Middle: return "Middle";
    default: return "Last";
  }
}

bool IsVideoFault(Fault fault) { return fault != Fault::FillFailure && fault != Fault::None; }

// The tracks of the movie and the pins connected.
struct Layout {
  const char* name;
  bool videoTrack;
  bool reordered;  // the video's frames are stored out of display order: slot road
  bool audioTrack;
  bool connectVideo;
  bool connectAudio;
  bool VideoByWorker() const { return videoTrack && !reordered; }
  bool AudioByWorker() const { return audioTrack && VideoByWorker(); }
};

const Layout kLayouts[] = {
    {"VideoWorker", true, false, false, true, false},
    {"VideoSlots", true, true, false, true, false},
    {"AudioDirect", false, false, true, false, true},
    // The video pin is not connected, but the worker serves the audio.
    {"AudioWorker", true, false, true, false, true},
    {"BothWorker", true, false, true, true, true},
    {"BothSlots", true, true, true, true, true},
};

struct Case {
  Fault fault;
  Where where;
  Layout layout;
};

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Fault fault : {Fault::ReadFailure, Fault::UnreadableSample, Fault::DecoderFailure,
                            Fault::DecodeThrows, Fault::FillFailure}) {
    for (const Where where : {Where::First, Where::Middle, Where::Last}) {
      for (const Layout& layout : kLayouts) {
        if (IsVideoFault(fault) ? !layout.connectVideo : !layout.connectAudio) continue;
        cases.push_back({fault, where, layout});
      }
    }
  }
  return cases;
}

// The failed video sample (decode order) or audio fill, counted from 1.
int64_t FaultNumber(const Case& c) {
  const int64_t last = IsVideoFault(c.fault) ? kFrames : kAudioSeconds;
  switch (c.where) {
    case Where::First: return 1;
    case Where::Middle: return last / 2;
    default: return last;
  }
}

// ---- the scripted movie and the toolbox the filter makes ----------------------------

scripted::Movie g_movie;
scripted::Faults g_faults;
scripted::ScriptedToolbox* g_toolbox = nullptr;  // of the filter's current load
struct Leftovers {
  int liveSessions;
  int lockBalance;
};
std::vector<Leftovers> g_destroyed;  // what each toolbox saw left at its end

std::unique_ptr<qt::IMovieToolbox> MakeScriptedToolbox() {
  auto toolbox = std::make_unique<scripted::ScriptedToolbox>(g_movie);
  toolbox->Fault() = g_faults;
  toolbox->WhenDestroyed([](const scripted::ScriptedToolbox& dying) {
    g_destroyed.push_back({dying.LiveSessions(), dying.LockBalance()});
    if (g_toolbox == &dying) g_toolbox = nullptr;
  });
  g_toolbox = toolbox.get();
  return toolbox;
}

scripted::Movie MakeMovie(const Layout& layout) {
  scripted::Movie movie;
  movie.box = {0, 0, kHeight, kWidth};
  movie.timeScale = kVideoScale;
  movie.duration = kVideoScale * (layout.audioTrack ? kAudioSeconds : 1);
  if (layout.videoTrack) {
    scripted::Media media = scripted::VideoMedia(kFrames, kFrameDuration, kVideoScale, kWidth, kHeight, kSyncEvery);
    if (layout.reordered) scripted::Reorder(&media, {0, 3, 1, 2}, kReorderDepth);
    movie.tracks.push_back({true, media});
  }
  if (layout.audioTrack) {
    movie.tracks.push_back({true, scripted::SoundMedia(kAudioRate * kAudioSeconds, kAudioRate, kChannels, kAudioRate)});
    movie.audio.frames = int64_t{kAudioRate} * kAudioSeconds;
    movie.audio.rate = kAudioRate;
    movie.audio.channels = kChannels;
  }
  return movie;
}

void Inject(const Case& c, scripted::Movie* movie, scripted::Faults* faults) {
  const int64_t n = FaultNumber(c);
  if (c.fault == Fault::FillFailure) {
    faults->fillStatus = qt::audioExtractionErr;
    faults->failAtFill = static_cast<int>(n);
    return;
  }
  scripted::Sample& sample = movie->tracks[0].media.samples[static_cast<size_t>(n - 1)];
  switch (c.fault) {
    case Fault::ReadFailure: sample.readStatus = kReadError; break;
    case Fault::UnreadableSample: sample.decodeStatus = qt::codecBadDataErr; break;
    case Fault::DecoderFailure: sample.decodeStatus = qt::codecErr; break;
    default: sample.throwOnDecode = true; break;
  }
}

// A file the parser does not read: the toolbox alone serves it.
std::string GetMoviePath() {
  static const std::string path = [] {
    const std::string p = ffmpeg_fixtures::TemporaryFolder() + "/decode-fault-matrix.mov";
    FILE* file = std::fopen(p.c_str(), "wb");
    if (file) {
      std::fputs("not atoms: the scripted toolbox opens it", file);
      std::fclose(file);
    }
    return p;
  }();
  return path;
}

struct HeldFilter {
  HeldFilter() : filter(new CMovieSourceFilter(nullptr, &hr, MakeScriptedToolbox)) { filter->NonDelegatingAddRef(); }
  ~HeldFilter() { filter->NonDelegatingRelease(); }
  HeldFilter(const HeldFilter&) = delete;
  HeldFilter& operator=(const HeldFilter&) = delete;
  HRESULT Load() {
    const std::u16string wide = Utf8ToUtf16(GetMoviePath());
    return filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  HRESULT hr = S_OK;
  CMovieSourceFilter* filter;
};

// ---- sinks and the graph ----------------------------------------------------------------

// A recording sink whose samples may wait at a gate, and whose end of stream
// may open a gate.
class GatedSink : public CSinkFilter {
 public:
  GatedSink() { SetKeepData(true); }
  void HoldAt(HANDLE gate) { hold_ = gate; }
  void OpenAtEnd(HANDLE gate) { opens_ = gate; }

 protected:
  HRESULT DoRenderSample(IMediaSample* sample) override {
    const HRESULT hr = CSinkFilter::DoRenderSample(sample);
    if (hold_) WaitForSingleObject(hold_, INFINITE);
    return hr;
  }
  HRESULT EndOfStream() override {
    const HRESULT hr = CSinkFilter::EndOfStream();
    if (opens_) SetEvent(opens_);
    return hr;
  }

 private:
  HANDLE hold_ = nullptr;
  HANDLE opens_ = nullptr;
};

CBasePin* PinOf(CMovieSourceFilter* filter, const GUID& major) {
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    CMediaType type;
    if (filter->GetPin(i)->GetMediaType(0, &type) == S_OK && *type.Type() == major) return filter->GetPin(i);
  }
  return nullptr;
}

// The filter in a graph, its connected pins each feeding a sink. When both
// pins stream, the pin that is not failed waits at the gate with its first
// sample until the failed pin's stream has ended.
struct Rig {
  Rig(CMovieSourceFilter* filter, const Layout& layout, bool videoFails) {
    graph = std::make_unique<CGraphHost>();
    EXPECT_EQ(graph->AddFilter(filter, u"source"), S_OK);
    gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (layout.connectVideo) {
      videoPin = PinOf(filter, MEDIATYPE_Video);
      videoSink = Attach(videoPin);
    }
    if (layout.connectAudio) {
      audioPin = PinOf(filter, MEDIATYPE_Audio);
      audioSink = Attach(audioPin);
    }
    if (videoSink && audioSink) {
      (videoFails ? videoSink : audioSink)->OpenAtEnd(gate);
      (videoFails ? audioSink : videoSink)->HoldAt(gate);
    }
  }
  ~Rig() {
    // A held sample goes before the graph stops.
    if (gate) SetEvent(gate);
    graph.reset();
    if (gate) CloseHandle(gate);
  }
  GatedSink* Attach(CBasePin* pin) {
    if (!pin) {
      ADD_FAILURE() << "the filter has no pin of that kind";
      return nullptr;
    }
    auto* sink = new GatedSink();
    EXPECT_EQ(graph->AddFilter(sink, u"sink"), S_OK);
    EXPECT_EQ(graph->Connect(pin, sink->GetPin(0)), S_OK);
    return sink;
  }
  bool Ready() const { return (videoPin == nullptr || videoSink) && (audioPin == nullptr || audioSink); }

  std::unique_ptr<CGraphHost> graph;
  HANDLE gate = nullptr;
  CBasePin* videoPin = nullptr;
  CBasePin* audioPin = nullptr;
  GatedSink* videoSink = nullptr;
  GatedSink* audioSink = nullptr;
};

// ---- what a pass should deliver -------------------------------------------------------

using scripted::DisplayOrder;
using scripted::Shown;

struct Delivered {
  REFERENCE_TIME start;
  REFERENCE_TIME stop;
  int64_t content;  // video: the sample whose picture it is; audio: the first frame
  int64_t frames;   // audio only
};

struct PassExpectation {
  bool aborts = false;
  HRESULT hr = S_OK;
  // Only a prefix of the samples is sure to arrive (a pin that the other's
  // failure stops at a point that depends on timing).
  bool prefixOnly = false;
  std::vector<Delivered> samples;
};

PassExpectation Abort(HRESULT hr) {
  PassExpectation pass;
  pass.aborts = true;
  pass.hr = hr;
  return pass;
}

// What has happened to the decoding state so far.
struct State {
  bool workerAlive = true;
  bool slotDecoderAlive = true;
  int fills = 0;  // extraction fills so far
};

Delivered FrameOf(const Shown& shown, int64_t picture) {
  return {MediaTimeToReferenceTime(shown.time, kVideoScale),
          MediaTimeToReferenceTime(shown.time + shown.duration, kVideoScale), picture, 0};
}

// A video pass from the seeking start `from`: decoding starts at the sync
// sample at or before the sample shown at `from`, and delivery at that sample.
PassExpectation VideoPass(const Case& c, const scripted::Media& media, State* state, REFERENCE_TIME from) {
  const bool worker = !c.layout.reordered;
  if (worker && !state->workerAlive) return Abort(E_FAIL);
  if (!worker && !state->slotDecoderAlive) return Abort(E_MOVIE_DECODE);
  const std::vector<Shown> display = DisplayOrder(media);
  int64_t startSample = 1;
  int64_t firstShown = std::numeric_limits<int64_t>::min();
  if (from > 0) {
    const int64_t target = from / kSecond * kVideoScale + from % kSecond * kVideoScale / kSecond;
    const Shown* at = target < display.front().time ? &display.front() : &display.back();
    for (const Shown& s : display) {
      if (target >= s.time && target < s.time + s.duration) at = &s;
    }
    startSample = at->sample;
    while (startSample > 1 && (startSample - 1) % kSyncEvery != 0) --startSample;
    firstShown = at->time;
  }
  const auto isShown = [&](const Shown& s) { return s.sample >= startSample && s.time >= firstShown; };
  const bool videoFault = IsVideoFault(c.fault);
  const int64_t k = videoFault ? FaultNumber(c) : 0;
  const bool meetsFault = videoFault && k >= startSample;

  PassExpectation pass;
  if (worker) {
    // Decode order is display order.
    for (const Shown& s : display) {
      if (s.sample < startSample) continue;
      if (meetsFault && s.sample == k) {
        if (c.fault == Fault::UnreadableSample) {
          if (isShown(s) && k > startSample) pass.samples.push_back(FrameOf(s, k - 1));
          continue;
        }
        pass.aborts = true;
        pass.hr = c.fault == Fault::DecodeThrows ? E_MOVIE_DECODE : E_FAIL;
        state->workerAlive = false;
        break;
      }
      if (isShown(s)) pass.samples.push_back(FrameOf(s, s.sample));
    }
    return pass;
  }
  if (meetsFault && c.fault == Fault::DecodeThrows) {
    // The frames emitted before the exception: of the samples decoded before
    // it, all but the ones the decoder holds back, earliest first.
    std::vector<Shown> decoded;
    for (const Shown& s : display) {
      if (s.sample >= startSample && s.sample < k) decoded.push_back(s);
    }
    const size_t emitted = decoded.size() > kReorderDepth ? decoded.size() - kReorderDepth : 0;
    for (size_t i = 0; i < emitted; ++i) {
      if (isShown(decoded[i])) pass.samples.push_back(FrameOf(decoded[i], decoded[i].sample));
    }
    pass.aborts = true;
    pass.hr = E_MOVIE_DECODE;
    state->slotDecoderAlive = false;
    return pass;
  }
  for (const Shown& s : display) {
    if (!isShown(s) || (meetsFault && s.sample == k)) continue;  // the failed sample yields no frame
    pass.samples.push_back(FrameOf(s, s.sample));
  }
  return pass;
}

// An audio pass from whole second `fromSecond`: one second per sample, one
// fill per second.
PassExpectation AudioPass(const Case& c, State* state, int64_t fromSecond) {
  const bool worker = c.layout.AudioByWorker();
  if (worker && !state->workerAlive) return Abort(E_FAIL);
  PassExpectation pass;
  if (fromSecond >= kAudioSeconds) ++state->fills;  // the fill that finds the end
  for (int64_t second = fromSecond; second < kAudioSeconds; ++second) {
    ++state->fills;
    if (c.fault == Fault::FillFailure && state->fills == FaultNumber(c)) {
      pass.aborts = true;
      pass.hr = E_MOVIE_AUDIO_EXTRACT;
      if (worker) state->workerAlive = false;
      break;
    }
    pass.samples.push_back({second * kSecond, (second + 1) * kSecond, second * kAudioRate, kAudioRate});
  }
  return pass;
}

// ---- checking a pass --------------------------------------------------------------------

// The sample number a delivered picture shows (its first pixel's red byte), for messages.
int PictureNumber(const std::vector<BYTE>& data) { return data.size() > 2 ? data[2] : -1; }

void CheckVideo(const std::vector<SinkSample>& got, const PassExpectation& want) {
  if (want.prefixOnly) {
    EXPECT_LE(got.size(), want.samples.size());
  } else {
    EXPECT_EQ(got.size(), want.samples.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(got[i].start, got[i - 1].stop) << "frame " << i << " out of time order";
    }
    EXPECT_LT(got[i].start, got[i].stop) << "frame " << i;
    if (i >= want.samples.size()) continue;
    const Delivered& d = want.samples[i];
    EXPECT_EQ(got[i].start, d.start) << "frame " << i;
    EXPECT_EQ(got[i].stop, d.stop) << "frame " << i;
    EXPECT_TRUE(got[i].data == scripted::ScriptedToolbox::ExpectedFrame(d.content, kWidth, kHeight, 0))
        << "frame " << i << " should show sample " << d.content << ", shows " << PictureNumber(got[i].data);
  }
}

void CheckAudio(const std::vector<SinkSample>& got, const PassExpectation& want) {
  if (want.prefixOnly) {
    EXPECT_LE(got.size(), want.samples.size());
  } else {
    EXPECT_EQ(got.size(), want.samples.size());
  }
  for (size_t i = 0; i < got.size() && i < want.samples.size(); ++i) {
    if (i > 0) {
      EXPECT_EQ(got[i].start, got[i - 1].stop) << "audio sample " << i;
    }
    const Delivered& d = want.samples[i];
    EXPECT_EQ(got[i].start, d.start) << "audio sample " << i;
    EXPECT_EQ(got[i].stop, d.stop) << "audio sample " << i;
    ASSERT_EQ(got[i].data.size(), static_cast<size_t>(d.frames * kChannels * 2)) << "audio sample " << i;
    int64_t wrong = 0;
    for (int64_t f = 0; f < d.frames; ++f) {
      for (uint32_t ch = 0; ch < kChannels; ++ch) {
        int16_t value = 0;
        std::memcpy(&value, got[i].data.data() + (f * kChannels + ch) * 2, 2);
        if (value != scripted::ScriptedToolbox::SampleValue(d.content + f, ch)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "audio sample " << i << " is not frames " << d.content << " on";
  }
}

std::vector<HRESULT> AbortsSince(CGraphHost& graph, size_t from) {
  std::vector<HRESULT> aborts;
  const std::vector<GraphEvent> events = graph.Events();
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].code == EC_ERRORABORT) aborts.push_back(static_cast<HRESULT>(events[i].param1));
  }
  std::sort(aborts.begin(), aborts.end());
  return aborts;
}

size_t CompletesSince(CGraphHost& graph, size_t from) {
  const std::vector<GraphEvent> events = graph.Events();
  size_t completes = 0;
  for (size_t i = from; i < events.size(); ++i) completes += events[i].code == EC_COMPLETE;
  return completes;
}

struct PassOf {
  GatedSink* sink;
  bool video;
  PassExpectation want;
};

// Waits for the end of every stream of the pass and for the aborts it should
// report, then checks the events and the samples.
void Settle(Rig& rig, size_t eventsFrom, const std::vector<PassOf>& passes, const char* what) {
  SCOPED_TRACE(what);
  std::vector<HRESULT> wantAborts;
  for (const PassOf& p : passes) {
    if (p.want.aborts) wantAborts.push_back(p.want.hr);
  }
  std::sort(wantAborts.begin(), wantAborts.end());
  for (const PassOf& p : passes) {
    ASSERT_EQ(WaitForSingleObject(p.sink->GetEndOfStreamEvent(), kGuardMs), WAIT_OBJECT_0)
        << (p.video ? "the video" : "the audio") << " stream did not end";
  }
  // The base streaming loop delivers end of stream, then reports the abort.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  while (AbortsSince(*rig.graph, eventsFrom).size() < wantAborts.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(AbortsSince(*rig.graph, eventsFrom), wantAborts);
  // Every stream's end reaches its sink, aborted or not.
  EXPECT_EQ(CompletesSince(*rig.graph, eventsFrom), passes.size());
  for (const PassOf& p : passes) {
    SCOPED_TRACE(p.video ? "video" : "audio");
    if (p.video) {
      CheckVideo(p.sink->Samples(), p.want);
    } else {
      CheckAudio(p.sink->Samples(), p.want);
    }
  }
}

// ---- the matrix ----------------------------------------------------------------------------

void PrintTo(const Case& c, std::ostream* out) {
  *out << NameOf(c.fault) << " at the " << NameOf(c.where) << " " << (IsVideoFault(c.fault) ? "sample" : "fill")
       << ", " << c.layout.name;
}

class DecodeFaultMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeFaultMatrix, FailsCleanlyThenStopsRunsReloadsAndReleases) {
  test_support::Watchdog watchdog(60);
  const Case& c = GetParam();
  const bool videoFails = IsVideoFault(c.fault);
  const scripted::Movie clean = MakeMovie(c.layout);
  g_movie = clean;
  g_faults = {};
  Inject(c, &g_movie, &g_faults);
  g_destroyed.clear();
  const scripted::Media* video = c.layout.videoTrack ? &clean.tracks[0].media : nullptr;

  auto held = std::make_unique<HeldFilter>();
  ASSERT_EQ(held->hr, S_OK);
  ASSERT_EQ(held->Load(), S_OK);
  {
    Rig rig(held->filter, c.layout, videoFails);
    ASSERT_TRUE(rig.Ready());
    State state;

    // 1. From the start to the fault and on.
    std::vector<PassOf> passes;
    {
      State before = state;
      PassOf failed{videoFails ? rig.videoSink : rig.audioSink, videoFails,
                    videoFails ? VideoPass(c, *video, &state, 0) : AudioPass(c, &state, 0)};
      passes.push_back(failed);
      GatedSink* otherSink = videoFails ? rig.audioSink : rig.videoSink;
      if (otherSink) {
        // What the other pin would deliver with the worker as it was; it held
        // at most its first sample while the failed pin streamed.
        PassOf other{otherSink, !videoFails,
                     videoFails ? AudioPass(c, &before, 0) : VideoPass(c, *video, &before, 0)};
        if (before.workerAlive && !state.workerAlive) {
          // The worker ended while this pin still needed it.
          other.want.aborts = true;
          other.want.hr = E_FAIL;
          other.want.prefixOnly = true;
        }
        passes.push_back(other);
      }
    }
    size_t from = rig.graph->Events().size();
    ASSERT_EQ(rig.graph->Run(), S_OK);
    Settle(rig, from, passes, "first run");
    if (HasFatalFailure()) return;

    // 2. The failed pin moved to just after the fault.
    {
      GatedSink* sink = videoFails ? rig.videoSink : rig.audioSink;
      CBasePin* pin = videoFails ? rig.videoPin : rig.audioPin;
      REFERENCE_TIME after = 0;
      PassExpectation want;
      if (videoFails) {
        const std::vector<Shown> display = DisplayOrder(*video);
        const Shown& failed = *std::find_if(display.begin(), display.end(),
                                            [&](const Shown& s) { return s.sample == FaultNumber(c); });
        after = MediaTimeToReferenceTime(failed.time + failed.duration, kVideoScale);
        want = VideoPass(c, *video, &state, after);
      } else {
        after = FaultNumber(c) * kSecond;
        want = AudioPass(c, &state, FaultNumber(c));
      }
      sink->Clear();
      from = rig.graph->Events().size();
      ASSERT_EQ(rig.graph->Seek(pin, after), S_OK);
      Settle(rig, from, {{sink, videoFails, want}}, "seek after the fault");
      if (HasFatalFailure()) return;
    }

    // 3. Stop, back to the start, run again: the sample faults are met again,
    // a fill fault is not; an ended worker stays ended.
    ASSERT_EQ(rig.graph->Stop(), S_OK);
    passes.clear();
    if (rig.videoSink) {
      rig.videoSink->Clear();
      ASSERT_EQ(rig.graph->Seek(rig.videoPin, 0), S_OK);
      passes.push_back({rig.videoSink, true, VideoPass(c, *video, &state, 0)});
    }
    if (rig.audioSink) {
      rig.audioSink->Clear();
      ASSERT_EQ(rig.graph->Seek(rig.audioPin, 0), S_OK);
      passes.push_back({rig.audioSink, false, AudioPass(c, &state, 0)});
    }
    from = rig.graph->Events().size();
    ASSERT_EQ(rig.graph->Run(), S_OK);
    Settle(rig, from, passes, "second run");
    if (HasFatalFailure()) return;
    EXPECT_EQ(rig.graph->Stop(), S_OK);
  }

  // 4. The same filter loads the movie without the fault and streams it all.
  g_movie = clean;
  g_faults = {};
  ASSERT_EQ(held->Load(), S_OK);
  ASSERT_EQ(g_destroyed.size(), 1u);  // the failed load's toolbox went with its movie
  {
    Rig rig(held->filter, c.layout, videoFails);
    ASSERT_TRUE(rig.Ready());
    const Case none{Fault::None, c.where, c.layout};
    State fresh;
    std::vector<PassOf> passes;
    if (rig.videoSink) passes.push_back({rig.videoSink, true, VideoPass(none, *video, &fresh, 0)});
    if (rig.audioSink) passes.push_back({rig.audioSink, false, AudioPass(none, &fresh, 0)});
    const size_t from = rig.graph->Events().size();
    ASSERT_EQ(rig.graph->Run(), S_OK);
    EXPECT_EQ(rig.graph->WaitForEndOfStream(kGuardMs), S_OK);
    Settle(rig, from, passes, "reloaded");
    if (rig.audioSink && g_toolbox) {
      // One fill per second: the fill numbers of the matrix are its seconds.
      EXPECT_EQ(g_toolbox->FillRequests().size(), static_cast<size_t>(kAudioSeconds));
    }
    EXPECT_EQ(rig.graph->Stop(), S_OK);
  }

  // 5. Released: every decompression session and pixel buffer lock went back.
  held.reset();
  ASSERT_EQ(g_destroyed.size(), 2u);
  for (const Leftovers& left : g_destroyed) {
    EXPECT_EQ(left.liveSessions, 0);
    EXPECT_EQ(left.lockBalance, 0);
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(NameOf(info.param.fault)) + "_" + NameOf(info.param.where) + "_" + info.param.layout.name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, DecodeFaultMatrix, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
