// The decoded pins and the decode worker over the scripted toolbox, for the
// figures and the statuses that no real file gives: the slot ring's size, the
// frame duration, the time stamps of reordered frames, decoding and extraction
// failures, a worker that has ended, refused rates, buffers too small, and
// waits that can never be satisfied.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/decoded/DecodedTestSupport.h"
#include "tests/support/ScriptedToolbox.h"

namespace {

using namespace decoded_test;

constexpr int16_t kWidth = 6;  // rows of 18 bytes, padded to 20
constexpr int16_t kHeight = 4;

struct VideoShape {
  int frames = 20;
  int64_t frameDuration = 24;
  qt::TimeValue timeScale = 600;
  int syncEvery = 4;
  bool reorder = false;  // B-frame order {0, 3, 1, 2}, two frames held back
};

scripted::Movie MakeMovie(const VideoShape* video, int audioSeconds10 = 0, uint32_t rate = 44100,
                          uint32_t channels = 2) {
  scripted::Movie movie;
  movie.box = {0, 0, kHeight, kWidth};
  if (video) {
    scripted::Media media =
        scripted::VideoMedia(video->frames, video->frameDuration, video->timeScale, kWidth, kHeight, video->syncEvery);
    if (video->reorder) scripted::Reorder(&media, {0, 3, 1, 2}, 2);
    movie.tracks.push_back({true, media});
  }
  if (audioSeconds10 > 0) {
    const qt::TimeValue scale = static_cast<qt::TimeValue>(rate);
    movie.tracks.push_back({true, scripted::SoundMedia(static_cast<qt::TimeValue>(int64_t{scale} * audioSeconds10 / 10),
                                                       scale, static_cast<int16_t>(channels), rate)});
    movie.audio.frames = int64_t{rate} * audioSeconds10 / 10;
    movie.audio.rate = rate;
    movie.audio.channels = channels;
  }
  return movie;
}

// A decoded source over a scripted movie, its pins connected to recording sinks.
struct ScriptedGraph {
  scripted::ScriptedToolbox* toolbox = nullptr;
  std::unique_ptr<DecodedGraph> graph;

  explicit ScriptedGraph(const scripted::Movie& movie, const scripted::Faults& faults = {}, bool video = true,
                         bool audio = true) {
    auto owned = std::make_unique<scripted::ScriptedToolbox>(movie);
    toolbox = owned.get();
    toolbox->Fault() = faults;
    graph = std::make_unique<DecodedGraph>("scripted.mov", video, audio, std::move(owned));
    if (graph->videoSink) graph->videoSink->SetKeepData(true);
  }
  CDecodedSource* source() const { return graph->source; }
};

using scripted::DisplayOrder;
using scripted::Shown;

void ExpectFrames(const std::vector<SinkSample>& samples, const std::vector<Shown>& expected, qt::TimeValue scale) {
  ASSERT_EQ(samples.size(), expected.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + ", sample " + std::to_string(expected[i].sample));
    EXPECT_EQ(samples[i].data, scripted::ScriptedToolbox::ExpectedFrame(expected[i].sample, kWidth, kHeight, 0));
    EXPECT_EQ(samples[i].start, MediaTimeToReferenceTime(expected[i].time, scale));
    EXPECT_EQ(samples[i].stop, MediaTimeToReferenceTime(expected[i].time + expected[i].duration, scale));
  }
}

HRESULT AbortResult(CGraphHost& host) {
  for (const GraphEvent& e : host.Events())
    if (e.code == EC_ERRORABORT) return static_cast<HRESULT>(e.param1);
  return S_OK;
}

std::vector<HRESULT> AbortResults(CGraphHost& host) {
  std::vector<HRESULT> results;
  for (const GraphEvent& e : host.Events())
    if (e.code == EC_ERRORABORT) results.push_back(static_cast<HRESULT>(e.param1));
  return results;
}

IMediaSeeking* SeekingOf(IPin* pin) {
  IMediaSeeking* seeking = nullptr;
  pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
  return seeking;
}

// ---- figures ----------------------------------------------------------------------

struct FigureCase {
  int frames;
  int64_t frameDuration;
  qt::TimeValue timeScale;
  int64_t slotCount;
  int64_t frameDurationRef;
};

class DecodedVideoFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(DecodedVideoFigures, SlotRingAndFrameDuration) {
  const FigureCase& c = GetParam();
  VideoShape shape;
  shape.frames = c.frames;
  shape.frameDuration = c.frameDuration;
  shape.timeScale = c.timeScale;
  shape.reorder = true;
  ScriptedGraph scripted(MakeMovie(&shape), {}, false, false);
  ASSERT_EQ(scripted.graph->openResult, S_OK);
  CDecodedVideoPin* pin = scripted.source()->GetVideoPin();
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(pin->IsSlotMode());
  EXPECT_FALSE(scripted.source()->GetWorker()->IsRunning());
  EXPECT_EQ(pin->GetSlotCount(), c.slotCount);
  EXPECT_EQ(pin->GetFrameDurationRef(), c.frameDurationRef);

  CMediaType type;
  ASSERT_EQ(pin->GetMediaType(0, &type), S_OK);
  EXPECT_EQ(pin->GetMediaType(1, &type), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->GetMediaType(-1, &type), E_INVALIDARG);
  ASSERT_EQ(pin->GetMediaType(0, &type), S_OK);
  ASSERT_EQ(type.FormatLength(), sizeof(VIDEOINFOHEADER));
  const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.Format());
  EXPECT_EQ(info->AvgTimePerFrame, c.frameDurationRef);
  EXPECT_EQ(info->bmiHeader.biWidth, kWidth);
  EXPECT_EQ(info->bmiHeader.biHeight, -kHeight);
  EXPECT_EQ(info->bmiHeader.biBitCount, 24);
  EXPECT_EQ(info->bmiHeader.biSizeImage, 20u * kHeight);
  EXPECT_EQ(*type.Subtype(), MEDIASUBTYPE_RGB24);
  EXPECT_EQ(pin->CheckMediaType(&type), S_OK);
  type.SetSubtype(&MEDIASUBTYPE_PCM);
  EXPECT_EQ(pin->CheckMediaType(&type), E_INVALIDARG);

  IMediaSeeking* seeking = SeekingOf(pin);
  ASSERT_NE(seeking, nullptr);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, c.frameDurationRef * c.frames);
  seeking->Release();
}

INSTANTIATE_TEST_SUITE_P(Shapes, DecodedVideoFigures,
                         ::testing::Values(FigureCase{1000, 24, 600, 50, 400000}, FigureCase{10, 24, 600, 10, 400000},
                                           FigureCase{120, 1001, 30000, 59, 333666}));

// ---- video delivery ----------------------------------------------------------------

// Reordered frames come out in display order, each once, stamped with its own
// display time; sequential frames likewise, from the media's display start.
// A sample shown at the time of the one before it (some writers store such
// files) is decoded but not delivered: the stamps rise strictly, in both modes.
TEST(DecodedVideoScripted, ASecondSampleOfOneDisplayTimeIsNotDelivered) {
  for (const bool reorder : {true, false}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.frames = 16;
    shape.reorder = reorder;
    scripted::Movie movie = MakeMovie(&shape);
    scripted::Media& media = movie.tracks[0].media;
    // The sixth frame in display order moves onto the fifth one's time.
    const std::vector<Shown> order = DisplayOrder(media);
    const Shown& fifth = order[4];
    const Shown& sixth = order[5];
    media.samples[static_cast<size_t>(sixth.sample) - 1].displayOffset -= sixth.time - fifth.time;
    ScriptedGraph scripted(movie);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = scripted.graph->videoSink->Samples();
    ASSERT_EQ(samples.size(), order.size() - 1);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i].start, samples[i - 1].start) << i;
    EXPECT_EQ(samples[4].start, MediaTimeToReferenceTime(fifth.time, 600));
    EXPECT_EQ(samples[5].start, MediaTimeToReferenceTime(order[6].time, 600));
  }
}

TEST(DecodedVideoScripted, EveryFrameOnceWithItsOwnTimes) {
  for (const bool reorder : {true, false}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.frames = 23;
    shape.reorder = reorder;
    scripted::Movie movie = MakeMovie(&shape);
    scripted::Media& media = movie.tracks[0].media;
    if (!reorder) {
      // Every frame shown 15 units (25 ms) after its decode time.
      for (scripted::Sample& s : media.samples) s.displayOffset = 15;
      media.displayStart = 15;
    }
    ScriptedGraph scripted(movie);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    EXPECT_EQ(scripted.source()->GetVideoPin()->IsSlotMode(), reorder);
    ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = scripted.graph->videoSink->Samples();
    ExpectFrames(samples, DisplayOrder(media), 600);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0].start, MediaTimeToReferenceTime(media.displayStart, 600));
    EXPECT_EQ(scripted.graph->videoSink->Events().back().kind, SinkEvent::EndOfStream);
    EXPECT_EQ(scripted.toolbox->HeldFrames(), 0);
  }
}

// A frame of 1001 units at 30000 per second lasts 33 ms.
TEST(DecodedVideoScripted, StampsAreWholeMilliseconds) {
  VideoShape shape;
  shape.frames = 3;
  shape.frameDuration = 1001;
  shape.timeScale = 30000;
  ScriptedGraph scripted(MakeMovie(&shape));
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = scripted.graph->videoSink->Samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, 330000);
  EXPECT_EQ(samples[1].start, 330000);
  EXPECT_EQ(samples[1].stop, 660000);
  EXPECT_EQ(samples[2].stop, 1000000);
}

// A sample the decoder cannot read (-8969): in sequential mode the frame
// buffer keeps the last picture and the stream moves on by the sample's time;
// in slot mode the sample yields no frame and its slot goes to the next one.
TEST(DecodedVideoScripted, UnreadableSampleKeepsTheStreamGoing) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.frames = 12;
    shape.reorder = reorder;
    scripted::Movie movie = MakeMovie(&shape);
    movie.tracks[0].media.samples[5].decodeStatus = qt::codecBadDataErr;
    ScriptedGraph scripted(movie);
    ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
    std::vector<Shown> expected = DisplayOrder(movie.tracks[0].media);
    if (reorder) {
      expected.erase(std::find_if(expected.begin(), expected.end(), [](const Shown& s) { return s.sample == 6; }));
      ExpectFrames(scripted.graph->videoSink->Samples(), expected, 600);
    } else {
      const std::vector<SinkSample> samples = scripted.graph->videoSink->Samples();
      ASSERT_EQ(samples.size(), 12u);
      EXPECT_EQ(samples[5].data, scripted::ScriptedToolbox::ExpectedFrame(5, kWidth, kHeight, 0));
      EXPECT_EQ(samples[5].start, MediaTimeToReferenceTime(5 * 24, 600));
      EXPECT_EQ(samples[6].data, scripted::ScriptedToolbox::ExpectedFrame(7, kWidth, kHeight, 0));
    }
  }
}

// An exception inside decoding fails the stream with E_MOVIE_DECODE after the
// frames decoded before it. In sequential mode it ends the worker: the audio
// requests after it fail with E_FAIL.
TEST(DecodedVideoScripted, DecodingExceptionFailsWithMovieDecode) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.frames = 12;
    shape.reorder = reorder;
    scripted::Movie movie = MakeMovie(&shape, reorder ? 0 : 600, 8000, 1);  // a minute of audio
    movie.tracks[0].media.samples[reorder ? 8 : 0].throwOnDecode = true;
    ScriptedGraph scripted(movie);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    EXPECT_NE(scripted.graph->host.Run(), E_FAIL);
    if (reorder) {
      scripted.graph->host.WaitForEndOfStream(kStreamWaitMs);
      scripted.graph->host.Stop();
      EXPECT_EQ(AbortResult(scripted.graph->host), E_MOVIE_DECODE);
      // Samples 1 to 8 decoded; the two frames held back at the exception are lost.
      std::vector<Shown> expected = DisplayOrder(movie.tracks[0].media);
      expected.resize(6);
      ExpectFrames(scripted.graph->videoSink->Samples(), expected, 600);
    } else {
      // Both streams end in an abort: the video with E_MOVIE_DECODE, the audio
      // with E_FAIL. The host's wait ends at the first; the second follows.
      for (DWORD waited = 0; AbortResults(scripted.graph->host).size() < 2 && waited < kStreamWaitMs; ++waited)
        Sleep(1);
      scripted.graph->host.Stop();
      std::vector<HRESULT> aborts = AbortResults(scripted.graph->host);
      std::sort(aborts.begin(), aborts.end());
      ASSERT_EQ(aborts.size(), 2u);
      EXPECT_EQ(aborts, (std::vector<HRESULT>{E_FAIL, E_MOVIE_DECODE}));
      EXPECT_EQ(scripted.graph->videoSink->SampleCount(), 0u);
      EXPECT_LT(scripted.graph->audioSink->SampleCount(), 60u);
      EXPECT_EQ(WaitForSingleObject(scripted.source()->GetWorker()->GetThreadHandle(), 0), WAIT_OBJECT_0);
    }
    // The session that raised the exception is released.
    EXPECT_EQ(scripted.toolbox->LiveSessions(), 0);
  }
}

// A decoder that never emits a frame: the slot-mode wait ends the stream when
// the decode thread has finished instead of waiting for a frame forever.
TEST(DecodedVideoScripted, WaitThatCannotBeSatisfiedEndsTheStream) {
  VideoShape shape;
  shape.frames = 8;
  shape.reorder = true;
  scripted::Movie movie = MakeMovie(&shape);
  for (scripted::Sample& s : movie.tracks[0].media.samples) s.decodeStatus = qt::codecErr;
  ScriptedGraph scripted(movie);
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  EXPECT_EQ(scripted.graph->videoSink->SampleCount(), 0u);
  EXPECT_EQ(scripted.graph->videoSink->Events().back().kind, SinkEvent::EndOfStream);
}

// A connection whose pictures are smaller than the decoded frame: every
// delivery fails with E_FAIL rather than write past the buffer.
TEST(DecodedVideoScripted, BufferBelowFrameBytesFails) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.reorder = reorder;
    auto owned = std::make_unique<scripted::ScriptedToolbox>(MakeMovie(&shape));
    HRESULT hr = E_FAIL;
    auto* source = new CDecodedSource(std::move(owned), u"scripted.mov", &hr);
    CGraphHost host;
    host.AddFilter(source, WIDE("source"));
    ASSERT_EQ(hr, S_OK);
    auto* sink = new CSinkFilter(MEDIATYPE_Video);
    host.AddFilter(sink, WIDE("sink"));
    CMediaType type;
    ASSERT_EQ(source->GetVideoPin()->GetMediaType(0, &type), S_OK);
    reinterpret_cast<VIDEOINFOHEADER*>(type.Format())->bmiHeader.biSizeImage = 20 * kHeight - 4;
    ASSERT_EQ(host.Connect(source->GetVideoPin(), sink->GetPin(0), &type), S_OK);
    ASSERT_EQ(host.Run(), S_OK);
    host.WaitForEndOfStream(kStreamWaitMs);
    host.Stop();
    EXPECT_EQ(AbortResult(host), E_FAIL);
    EXPECT_EQ(sink->SampleCount(), 0u);
  }
}

// ---- seeking -------------------------------------------------------------------------

TEST(DecodedSeekingScripted, RatesAboveZeroOnly) {
  VideoShape shape;
  ScriptedGraph scripted(MakeMovie(&shape, 10));
  ASSERT_EQ(scripted.graph->openResult, S_OK);
  for (CDecodedPin* pin : {static_cast<CDecodedPin*>(scripted.source()->GetVideoPin()),
                           static_cast<CDecodedPin*>(scripted.source()->GetAudioPin())}) {
    IMediaSeeking* seeking = SeekingOf(pin);
    ASSERT_NE(seeking, nullptr);
    EXPECT_EQ(seeking->SetRate(0.0), E_INVALIDARG);
    EXPECT_EQ(seeking->SetRate(-1.0), E_INVALIDARG);
    EXPECT_EQ(seeking->SetRate(std::nan("")), E_INVALIDARG);
    EXPECT_EQ(seeking->SetRate(2.0), S_OK);
    double rate = 0;
    EXPECT_EQ(seeking->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    seeking->Release();
  }
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  for (CSinkFilter* sink : {static_cast<CSinkFilter*>(scripted.graph->videoSink), scripted.graph->audioSink}) {
    const std::vector<SinkEvent> events = sink->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
    EXPECT_EQ(events.front().rate, 2.0);
  }
  // The frames keep their media times.
  const std::vector<SinkSample> frames = scripted.graph->videoSink->Samples();
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(frames[10].start, 4000000);
}

// A new start decodes from the sync sample at or before the frame shown then,
// and delivers from that frame.
TEST(DecodedSeekingScripted, DecodesFromTheSyncSampleBefore) {
  for (const bool reorder : {false, true}) {
    SCOPED_TRACE(reorder ? "slot mode" : "sequential mode");
    VideoShape shape;
    shape.frames = 40;
    shape.syncEvery = 8;
    shape.reorder = reorder;
    scripted::Movie movie = MakeMovie(&shape);
    ScriptedGraph scripted(movie);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    // A time inside the display interval of the 22nd frame shown, in the
    // group of pictures that starts at sample 17.
    std::vector<Shown> expected = DisplayOrder(movie.tracks[0].media);
    const REFERENCE_TIME target = MediaTimeToReferenceTime(expected[21].time + 6, 600);
    ASSERT_EQ(scripted.graph->host.Seek(scripted.source()->GetVideoPin(), target), S_OK);
    ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
    const std::vector<scripted::DecodeCall> decodes = scripted.toolbox->Decodes();
    ASSERT_FALSE(decodes.empty());
    EXPECT_EQ(decodes[0].sampleNumber, (expected[21].sample - 1) / 8 * 8 + 1);
    EXPECT_EQ(decodes[0].sampleNumber, 17);
    expected.erase(expected.begin(), expected.begin() + 21);
    ExpectFrames(scripted.graph->videoSink->Samples(), expected, 600);
    const std::vector<SinkEvent> events = scripted.graph->videoSink->Events();
    EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
    EXPECT_EQ(events.front().start, target);
  }
}

// ---- audio ---------------------------------------------------------------------------

struct AudioFigureCase {
  uint32_t rate;
  uint32_t channels;
  int seconds10;  // tenths of a second of audio
  bool withWorker;
};

class DecodedAudioFigures : public ::testing::TestWithParam<AudioFigureCase> {};

// Each sample stamped by its frames, end to end; the data are the
// extraction's frames, interleaved. On the streaming thread every sample but
// the last holds a full second.
TEST_P(DecodedAudioFigures, SamplesStampedByTheirFrames) {
  const AudioFigureCase& c = GetParam();
  VideoShape shape;
  ScriptedGraph scripted(MakeMovie(c.withWorker ? &shape : nullptr, c.seconds10, c.rate, c.channels), {}, false, true);
  ASSERT_EQ(scripted.graph->openResult, S_OK);
  EXPECT_EQ(scripted.source()->GetAudioPin()->UsesWorker(), c.withWorker);
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = scripted.graph->audioSink->Samples();
  const int64_t total = int64_t{c.rate} * c.seconds10 / 10;
  ASSERT_FALSE(samples.empty());
  int64_t frame = 0;
  REFERENCE_TIME position = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    EXPECT_EQ(samples[i].bufferSize, int64_t{c.rate} * 2 * c.channels);
    ASSERT_EQ(samples[i].size % (2 * c.channels), 0);
    const int64_t frames = samples[i].size / (2 * c.channels);
    if (!c.withWorker && i + 1 < samples.size()) {
      EXPECT_EQ(frames, c.rate);
    }
    EXPECT_EQ(samples[i].start, position);
    position += frames * 10000000 / c.rate;
    EXPECT_EQ(samples[i].stop, position);
    const auto* pcm = reinterpret_cast<const int16_t*>(samples[i].data.data());
    bool same = true;
    for (int64_t f = 0; f < frames && same; ++f)
      for (uint32_t ch = 0; ch < c.channels; ++ch)
        same = same && pcm[f * c.channels + ch] == scripted::ScriptedToolbox::SampleValue(frame + f, ch);
    EXPECT_TRUE(same);
    frame += frames;
  }
  EXPECT_EQ(frame, total);
}

// At 44100 Hz a full second is stamped 0 to 10,000,000; the half second after
// it lasts 5,000,000.
TEST(DecodedAudioScripted, FullSecondAt44100) {
  ScriptedGraph scripted(MakeMovie(nullptr, 15, 44100, 2), {}, false, true);
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = scripted.graph->audioSink->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].size, 44100 * 4);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, 10000000);
  EXPECT_EQ(samples[1].size, 22050 * 4);
  EXPECT_EQ(samples[1].stop - samples[1].start, 5000000);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DecodedAudioFigures,
                         ::testing::Values(AudioFigureCase{44100, 2, 15, false}, AudioFigureCase{48000, 2, 10, true},
                                           AudioFigureCase{22050, 1, 25, true}, AudioFigureCase{8000, 1, 5, false}));

TEST(DecodedAudioScripted, DisplayStartIsTheFirstStamp) {
  scripted::Movie movie = MakeMovie(nullptr, 20, 44100, 2);
  movie.tracks[0].media.displayStart = 44100 * 3 / 2;
  ScriptedGraph scripted(movie, {}, false, true);
  ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = scripted.graph->audioSink->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples[0].start, 15000000);
}

// A seek to 2 s at 44100 Hz extracts from frame 88200, stamped from 2 s.
TEST(DecodedAudioScripted, SeekExtractsFromTheMatchingFrame) {
  for (const bool withWorker : {false, true}) {
    SCOPED_TRACE(withWorker ? "through the worker" : "on the streaming thread");
    VideoShape shape;
    ScriptedGraph scripted(MakeMovie(withWorker ? &shape : nullptr, 30, 44100, 2), {}, false, true);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    ASSERT_EQ(scripted.graph->host.Seek(scripted.source()->GetAudioPin(), 20000000), S_OK);
    ASSERT_EQ(scripted.graph->RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = scripted.graph->audioSink->Samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0].start, 20000000);
    int64_t bytes = 0;
    for (const SinkSample& sample : samples) bytes += sample.size;
    EXPECT_EQ(bytes, 44100 * 4);  // the last second
    const auto* pcm = reinterpret_cast<const int16_t*>(samples[0].data.data());
    EXPECT_EQ(pcm[0], scripted::ScriptedToolbox::SampleValue(88200, 0));
    EXPECT_EQ(pcm[1], scripted::ScriptedToolbox::SampleValue(88200, 1));
  }
}

// A fill that fails with -2126 ends the stream with E_MOVIE_AUDIO_EXTRACT,
// on both roads.
TEST(DecodedAudioScripted, ExtractionFailureIsMovieAudioExtract) {
  for (const bool withWorker : {false, true}) {
    SCOPED_TRACE(withWorker ? "through the worker" : "on the streaming thread");
    VideoShape shape;
    scripted::Faults faults;
    faults.fillStatus = qt::audioExtractionErr;
    faults.failAtFill = 1;
    ScriptedGraph scripted(MakeMovie(withWorker ? &shape : nullptr, 30, 8000, 2), faults, false, true);
    ASSERT_EQ(scripted.graph->openResult, S_OK);
    scripted.graph->RunToEnd();
    EXPECT_EQ(AbortResult(scripted.graph->host), E_MOVIE_AUDIO_EXTRACT);
    EXPECT_EQ(scripted.graph->audioSink->SampleCount(), 0u);
  }
}

// When the extraction cannot start, the audio pin fails its initialisation.
TEST(DecodedAudioScripted, ExtractionThatCannotStartFailsTheLoad) {
  scripted::Faults begin;
  begin.beginStatus = -50;
  scripted::Faults description;
  description.descriptionGetStatus = -50;
  for (const scripted::Faults& faults : {begin, description}) {
    ScriptedGraph scripted(MakeMovie(nullptr, 10), faults, false, true);
    EXPECT_EQ(scripted.graph->openResult, E_FAIL);
  }
}

// ---- the worker ------------------------------------------------------------------------

// Requests over a session of the scripted toolbox: a failing request ends the
// worker, and every later request fails at once.
TEST(DecodeWorkerScripted, EndedWorkerFailsEveryRequest) {
  VideoShape shape;
  shape.frames = 6;
  scripted::Movie movie = MakeMovie(&shape, 30, 8000, 1);
  movie.tracks[0].media.samples[2].decodeStatus = qt::codecBadDataErr;  // counts as a frame
  movie.tracks[0].media.samples[3].throwOnDecode = true;
  CQuickTimeSession session(std::make_unique<scripted::ScriptedToolbox>(movie));
  ASSERT_EQ(session.OpenMovie(u"scripted.mov"), 0);
  ASSERT_EQ(session.CreateSequentialDecoder(), 0);
  ASSERT_EQ(session.StartAudioExtraction(), 0);
  ASSERT_EQ(session.CreateAudioChunkState(), 0);

  CDecodeWorker worker(&session);
  EXPECT_EQ(worker.RequestVideoFrame(), E_FAIL);  // not started
  EXPECT_EQ(worker.Start(), E_FAIL);              // no events yet
  ASSERT_EQ(worker.CreateVideoEvents(), S_OK);
  ASSERT_EQ(worker.CreateAudioEvents(), S_OK);
  ASSERT_EQ(worker.Start(), S_OK);

  for (int frame = 1; frame <= 3; ++frame) {
    ASSERT_EQ(worker.RequestVideoFrame(), S_OK) << frame;
    EXPECT_EQ(session.GetSequentialDecoder()->status, 0) << frame;
  }
  ASSERT_EQ(worker.RequestAudioSecond(), S_OK);
  EXPECT_EQ(session.GetAudioChunk()->status, 0);
  EXPECT_GT(session.GetAudioChunk()->framesRead, 0u);
  EXPECT_EQ(session.GetAudioChunk()->position, session.GetAudioChunk()->framesRead);
  // The exception: answered with -6, and the worker ends.
  ASSERT_EQ(worker.RequestVideoFrame(), S_OK);
  EXPECT_EQ(session.GetSequentialDecoder()->status, kSessionNoDecoder);
  EXPECT_EQ(session.GetSequentialDecoder()->session, nullptr);
  EXPECT_EQ(worker.RequestVideoFrame(), E_FAIL);
  EXPECT_EQ(worker.RequestAudioSecond(), E_FAIL);
  worker.Stop();
  EXPECT_FALSE(worker.IsRunning());
  EXPECT_EQ(worker.RequestAudioSecond(), E_FAIL);
}

// A stop right after the start, and one that waits for a request in hand.
TEST(DecodeWorkerScripted, StopWaitsForTheThread) {
  VideoShape shape;
  CQuickTimeSession session(std::make_unique<scripted::ScriptedToolbox>(MakeMovie(&shape)));
  ASSERT_EQ(session.OpenMovie(u"scripted.mov"), 0);
  ASSERT_EQ(session.CreateSequentialDecoder(), 0);
  for (int round = 0; round < 3; ++round) {
    CDecodeWorker worker(&session);
    ASSERT_EQ(worker.CreateVideoEvents(), S_OK);
    ASSERT_EQ(worker.Start(), S_OK);
    EXPECT_EQ(worker.Start(), S_FALSE);
    std::thread requester([&] { worker.RequestVideoFrame(); });
    requester.join();
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
    worker.Stop();  // twice is harmless
  }
}

}  // namespace
