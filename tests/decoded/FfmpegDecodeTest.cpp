// The decoded pins over the FFmpeg toolbox on movies that ffmpeg makes,
// checked against ffmpeg's own decode of the same files: every frame's BGR
// picture (rows without their padding) and presentation time to the
// millisecond, every audio sample within one step of ffmpeg's 16-bit decode,
// in both video modes, after seeks made before and during streaming, when the
// graph stops in the middle of a stream, and with two sources streaming two
// movies at once.
#include <gtest/gtest.h>

#include <thread>

#include "tests/decoded/DecodedTestSupport.h"

// FFmpeg's libraries are not built for ThreadSanitizer: the frame threads of
// libavcodec hand pictures over through atomics it cannot see. Their own
// races are not this program's to report; those of the pins still are.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\n"
         "called_from_lib:libavutil.so\n"
         "called_from_lib:libswscale.so\n"
         "called_from_lib:libswresample.so\n"
         "called_from_lib:libavformat.so\n"
         "race:libavcodec.so\n"
         "race:libavutil.so\n";
}

namespace {

using namespace decoded_test;

struct VideoCase {
  const char* movie;
  bool slotMode;
};

std::ostream& operator<<(std::ostream& out, const VideoCase& c) { return out << c.movie; }

class DecodedVideoFfmpeg : public ::testing::TestWithParam<VideoCase> {};

// Frames from `first` on, as ffmpeg decodes them: picture and times.
void ExpectFramesFrom(const std::vector<SinkSample>& samples, const std::vector<OracleFrame>& oracle, size_t first) {
  ASSERT_LE(first, oracle.size());
  ASSERT_EQ(samples.size(), oracle.size() - first) << "frames delivered from frame " << first;
  for (size_t i = 0; i < samples.size(); ++i) {
    const OracleFrame& expected = oracle[first + i];
    EXPECT_EQ(samples[i].md5, expected.md5) << "frame " << first + i;
    EXPECT_EQ(Ms(samples[i].start), expected.StartMs()) << "frame " << first + i;
    EXPECT_EQ(Ms(samples[i].stop), expected.StopMs()) << "frame " << first + i;
    EXPECT_TRUE(samples[i].sync);
  }
}

TEST_P(DecodedVideoFfmpeg, EveryFrameIsFfmpegsInDisplayOrder) {
  DECODED_MOVIE(movie, GetParam().movie);
  const std::vector<OracleFrame>& oracle = FramesOf(movie);
  ASSERT_FALSE(oracle.empty());
  DecodedGraph graph(movie->path, true, false);
  ASSERT_EQ(graph.openResult, S_OK);
  ASSERT_NE(graph.videoSink, nullptr);
  CDecodedVideoPin* pin = graph.source->GetVideoPin();
  EXPECT_EQ(pin->IsSlotMode(), GetParam().slotMode);
  EXPECT_EQ(graph.source->GetWorker()->IsRunning(), !GetParam().slotMode);

  ASSERT_EQ(graph.RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = graph.videoSink->Samples();
  ExpectFramesFrom(samples, oracle, 0);
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_EQ(samples[0].size, pin->GetFrameBytes());
  const std::vector<SinkEvent> events = graph.videoSink->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
}

// A start before the run, and one while the frames stream from a client
// thread: delivery begins with the frame ffmpeg shows at that time.
TEST_P(DecodedVideoFfmpeg, SeekStartsAtTheFrameShownThen) {
  DECODED_MOVIE(movie, GetParam().movie);
  const std::vector<OracleFrame>& oracle = FramesOf(movie);
  ASSERT_GT(oracle.size(), 40u);
  // Within a group of pictures, exactly on a frame's start, and near the end.
  const int64_t targets[] = {5500000, oracle[31].FirstReferenceTime(),
                             oracle[oracle.size() - 2].FirstReferenceTime() + 10000};
  for (const int64_t target : targets) {
    SCOPED_TRACE(target);
    DecodedGraph graph(movie->path, true, false);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_EQ(graph.host.Seek(graph.source->GetVideoPin(), target), S_OK);
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    ExpectFramesFrom(graph.videoSink->Samples(), oracle, FrameShownAt(oracle, target));
  }

  DecodedGraph graph(movie->path, true, false);
  ASSERT_EQ(graph.openResult, S_OK);
  graph.videoSink->SetRenderDelay(5);
  ASSERT_EQ(graph.host.Run(), S_OK);
  ASSERT_TRUE(graph.videoSink->WaitForSamples(4, kStreamWaitMs));
  // Forward, then back to an earlier time than the one streaming.
  ASSERT_EQ(graph.host.Seek(graph.source->GetVideoPin(), 12000000), S_OK);
  ASSERT_TRUE(graph.videoSink->WaitForSamples(graph.videoSink->SampleCount() + 2, kStreamWaitMs));
  const int64_t target = 2500000;
  ASSERT_EQ(graph.host.Seek(graph.source->GetVideoPin(), target), S_OK);
  EXPECT_EQ(graph.host.WaitForEndOfStream(kStreamWaitMs), S_OK);
  graph.host.Stop();
  ExpectFramesFrom(SamplesOfLastSegment(graph.videoSink), oracle, FrameShownAt(oracle, target));
  const std::vector<SinkEvent> events = graph.videoSink->Events();
  double lastRate = 0;
  REFERENCE_TIME lastStart = -1;
  for (const SinkEvent& e : events) {
    if (e.kind == SinkEvent::NewSegment) {
      lastStart = e.start;
      lastRate = e.rate;
    }
  }
  EXPECT_EQ(lastStart, target);
  EXPECT_EQ(lastRate, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Movies, DecodedVideoFfmpeg,
                         ::testing::Values(VideoCase{"h264-bframes", true}, VideoCase{"h264-bframes-in-order", true},
                                           VideoCase{"h264-plain", false}, VideoCase{"mpeg4-pcm", false}));

struct AudioCase {
  const char* movie;
  bool stereoMix;  // ffmpeg's reference mixed to two channels
  bool throughWorker;
  uint16_t channels;
  uint32_t rate;
};

std::ostream& operator<<(std::ostream& out, const AudioCase& c) { return out << c.movie; }

class DecodedAudioFfmpeg : public ::testing::TestWithParam<AudioCase> {};

TEST_P(DecodedAudioFfmpeg, EverySampleIsFfmpegsWithinOneStep) {
  const AudioCase& c = GetParam();
  DECODED_MOVIE(movie, c.movie);
  const std::vector<int16_t>& oracle = PcmOf(movie, c.stereoMix);
  ASSERT_FALSE(oracle.empty());
  DecodedGraph graph(movie->path, false, true);
  ASSERT_EQ(graph.openResult, S_OK);
  ASSERT_NE(graph.audioSink, nullptr);
  CDecodedAudioPin* pin = graph.source->GetAudioPin();
  EXPECT_EQ(pin->UsesWorker(), c.throughWorker);
  const WAVEFORMATEX* format = graph.source->GetSession()->GetAudioWaveFormat();
  EXPECT_EQ(format->nChannels, c.channels);
  EXPECT_EQ(format->nSamplesPerSec, c.rate);
  EXPECT_EQ(format->wBitsPerSample, 16);

  ASSERT_EQ(graph.RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = graph.audioSink->Samples();
  const std::vector<int16_t> pcm = Pcm(samples);
  ASSERT_EQ(pcm.size(), oracle.size());
  EXPECT_LE(MaxDifference(pcm.data(), oracle.data(), pcm.size()), 1);

  // Stamped end to end from the start by the frames of each sample; on the
  // streaming thread each sample but the last holds a full second.
  ASSERT_FALSE(samples.empty());
  REFERENCE_TIME expectedStart = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const int64_t frames = samples[i].size / (2 * c.channels);
    if (!c.throughWorker && i + 1 < samples.size()) {
      EXPECT_EQ(frames, c.rate) << "sample " << i;
    }
    EXPECT_EQ(samples[i].start, expectedStart) << "sample " << i;
    EXPECT_EQ(samples[i].stop - samples[i].start, frames * 10000000 / c.rate) << "sample " << i;
    expectedStart = samples[i].stop;
  }
  EXPECT_EQ(graph.audioSink->Events().back().kind, SinkEvent::EndOfStream);
}

// The first sample after a seek starts at the frame of that time.
TEST_P(DecodedAudioFfmpeg, SeekStartsAtTheFrameOfThatTime) {
  const AudioCase& c = GetParam();
  DECODED_MOVIE(movie, c.movie);
  const std::vector<int16_t>& oracle = PcmOf(movie, c.stereoMix);
  ASSERT_FALSE(oracle.empty());
  for (const bool whileStreaming : {false, true}) {
    SCOPED_TRACE(whileStreaming ? "while streaming" : "before the run");
    DecodedGraph graph(movie->path, false, true);
    ASSERT_EQ(graph.openResult, S_OK);
    const int64_t target = 7500000;
    if (whileStreaming) {
      graph.audioSink->SetRenderDelay(20);
      ASSERT_EQ(graph.host.Run(), S_OK);
      ASSERT_TRUE(graph.audioSink->WaitForSamples(1, kStreamWaitMs));
      ASSERT_EQ(graph.host.Seek(graph.source->GetAudioPin(), target), S_OK);
      EXPECT_EQ(graph.host.WaitForEndOfStream(kStreamWaitMs), S_OK);
      graph.host.Stop();
    } else {
      ASSERT_EQ(graph.host.Seek(graph.source->GetAudioPin(), target), S_OK);
      ASSERT_EQ(graph.RunToEnd(), S_OK);
    }
    const std::vector<SinkSample> samples = SamplesOfLastSegment(graph.audioSink);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0].start, target);
    const size_t firstFrame = static_cast<size_t>(target / 1e7 * c.rate);
    const std::vector<int16_t> pcm = Pcm(samples);
    const size_t offset = firstFrame * c.channels;
    ASSERT_EQ(pcm.size(), oracle.size() - offset);
    EXPECT_LE(MaxDifference(pcm.data(), oracle.data() + offset, pcm.size()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, DecodedAudioFfmpeg,
                         ::testing::Values(AudioCase{"h264-bframes", false, false, 2, 48000},
                                           AudioCase{"h264-plain", false, true, 2, 44100},
                                           AudioCase{"mpeg4-pcm", false, true, 1, 22050},
                                           AudioCase{"aac-51", true, false, 2, 48000}));

// Stopping the graph while both pins stream, at a few points, never hangs;
// a run after that streams the movie from its start again.
TEST(DecodedStreaming, StopInTheMiddleThenRunAgain) {
  for (const char* name : {"h264-bframes", "h264-plain"}) {
    SCOPED_TRACE(name);
    DECODED_MOVIE(movie, name);
    const std::vector<OracleFrame>& oracle = FramesOf(movie);
    ASSERT_FALSE(oracle.empty());
    DecodedGraph graph(movie->path);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_NE(graph.audioSink, nullptr);
    for (const size_t frames : {1u, 7u, 20u}) {
      graph.videoSink->Clear();
      graph.videoSink->SetRenderDelay(2);
      ASSERT_EQ(graph.host.Run(), S_OK);
      ASSERT_TRUE(graph.videoSink->WaitForSamples(frames, kStreamWaitMs));
      ASSERT_EQ(graph.host.Stop(), S_OK);
    }
    graph.videoSink->Clear();
    graph.audioSink->Clear();
    graph.videoSink->SetRenderDelay(0);
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    ExpectFramesFrom(graph.videoSink->Samples(), oracle, 0);
    EXPECT_EQ(Pcm(graph.audioSink->Samples()).size(), PcmOf(movie, false).size());
  }
}

// Two sources in one process stream two movies at once, each its own.
TEST(DecodedStreaming, TwoSourcesStreamTwoMoviesAtOnce) {
  DECODED_MOVIE(slotMovie, "h264-bframes");
  DECODED_MOVIE(sequentialMovie, "h264-plain");
  const std::vector<OracleFrame>& slotFrames = FramesOf(slotMovie);
  const std::vector<OracleFrame>& sequentialFrames = FramesOf(sequentialMovie);
  ASSERT_FALSE(slotFrames.empty());
  ASSERT_FALSE(sequentialFrames.empty());
  DecodedGraph first(slotMovie->path);
  DecodedGraph second(sequentialMovie->path);
  ASSERT_EQ(first.openResult, S_OK);
  ASSERT_EQ(second.openResult, S_OK);
  ASSERT_EQ(first.host.Run(), S_OK);
  ASSERT_EQ(second.host.Run(), S_OK);
  EXPECT_EQ(first.host.WaitForEndOfStream(kStreamWaitMs), S_OK);
  EXPECT_EQ(second.host.WaitForEndOfStream(kStreamWaitMs), S_OK);
  first.host.Stop();
  second.host.Stop();
  ExpectFramesFrom(first.videoSink->Samples(), slotFrames, 0);
  ExpectFramesFrom(second.videoSink->Samples(), sequentialFrames, 0);
  EXPECT_EQ(Pcm(first.audioSink->Samples()).size(), PcmOf(slotMovie, false).size());
  EXPECT_EQ(Pcm(second.audioSink->Samples()).size(), PcmOf(sequentialMovie, false).size());
}

}  // namespace
