// The decoded pins on movies whose edit lists ffmpeg writes: the composition
// delay of B-frames (H.264 and MPEG-4 Visual), AAC priming, cuts made with
// `-ss 0.7 -c copy` and `-ss 1.3 -c copy` inside a group of pictures (MP4 and
// QuickTime), sound delayed by 1 s and pictures by 0.5 s; and movies
// rewritten from them: edits that end early, a last sample of duration 0
// with and without an edit list, samples past the media's duration. Checked against ffmpeg's own playback
// of the same files: every frame's picture and time to the millisecond, the
// sound sample for sample in length and within one step, from the start and
// after seeks; stamps rise strictly, and each pin starts where ffmpeg's first
// shown packet of its track starts.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/decoded/DecodedTestSupport.h"

// ThreadSanitizer's suppressions of FFmpeg's libraries are FfmpegDecodeTest.cpp's.

namespace {

using namespace decoded_test;

struct EditCase {
  const char* movie;
  // Seek targets (100 ns): inside the movie, and for delayed tracks before they start.
  std::vector<int64_t> seeks;
  // The sample tables give some frames other durations than the frame rate:
  // ffmpeg's frame hashes then end each frame a frame period after its start,
  // whatever the table says, so only starts and pictures are compared.
  bool tableDurations = false;
};

std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.movie; }

class EditListDecode : public ::testing::TestWithParam<EditCase> {
 protected:
  // The catalogued movie, as the decoded tests' oracles take it.
  bool Load(Movie* movie, const ffmpeg_fixtures::GeneratedMovie** generated) {
    std::string message;
    const auto status = ffmpeg_fixtures::GetMovie(GetParam().movie, generated, &message);
    if (status == ffmpeg_fixtures::MovieStatus::Unavailable) {
      skipped_ = true;
      return false;
    }
    EXPECT_EQ(status, ffmpeg_fixtures::MovieStatus::Ready) << message;
    if (status != ffmpeg_fixtures::MovieStatus::Ready) return false;
    movie->name = GetParam().movie;
    movie->path = (*generated)->path;
    return true;
  }
  bool skipped_ = false;
};

// Where ffmpeg starts presenting the track: its first packet that the edits
// do not leave out, in 100 ns.
int64_t FirstShownStart(const ffmpeg_fixtures::GeneratedMovie& movie, TrackKind kind) {
  ffmpeg_fixtures::ProbedTrack track;
  std::string why;
  EXPECT_TRUE(ffmpeg_fixtures::FindProbedTrack(movie, kind, &track, &why)) << why;
  int64_t first = INT64_MAX;
  for (size_t k = 0; k < track.edited.size(); ++k) {
    if (track.Shown(k)) first = std::min(first, track.Pts(k));
  }
  return first;
}

void ExpectFrames(const std::vector<SinkSample>& samples, const std::vector<OracleFrame>& oracle, size_t first,
                  bool compareStops) {
  ASSERT_LE(first, oracle.size());
  ASSERT_EQ(samples.size(), oracle.size() - first) << "frames delivered from frame " << first;
  for (size_t i = 0; i < samples.size(); ++i) {
    const OracleFrame& expected = oracle[first + i];
    EXPECT_EQ(samples[i].md5, expected.md5) << "frame " << first + i;
    EXPECT_EQ(Ms(samples[i].start), expected.StartMs()) << "frame " << first + i;
    if (compareStops) EXPECT_EQ(Ms(samples[i].stop), expected.StopMs()) << "frame " << first + i;
    if (i > 0) EXPECT_GT(samples[i].start, samples[i - 1].start) << "frame " << first + i;
  }
}

TEST_P(EditListDecode, FramesAreFfmpegsFromTheStartAndAfterSeeks) {
  Movie movie;
  const ffmpeg_fixtures::GeneratedMovie* generated = nullptr;
  if (!Load(&movie, &generated)) {
    if (skipped_) GTEST_SKIP();
    return;
  }
  const std::vector<OracleFrame>& oracle = FramesOf(&movie);
  ASSERT_FALSE(oracle.empty());
  {
    DecodedGraph graph(movie.path, true, false);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_NE(graph.videoSink, nullptr);
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = graph.videoSink->Samples();
    ExpectFrames(samples, oracle, 0, !GetParam().tableDurations);
    ASSERT_FALSE(samples.empty());
    EXPECT_GE(samples[0].start, 0);
    EXPECT_EQ(Ms(samples[0].start), Ms(FirstShownStart(*generated, TrackKindVideo)));
  }
  for (const int64_t target : GetParam().seeks) {
    SCOPED_TRACE(target);
    DecodedGraph graph(movie.path, true, false);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_EQ(graph.host.Seek(graph.source->GetVideoPin(), target), S_OK);
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = graph.videoSink->Samples();
    ExpectFrames(samples, oracle, FrameShownAt(oracle, target), !GetParam().tableDurations);
    // Nothing that ends before the start is delivered.
    ASSERT_FALSE(samples.empty());
    EXPECT_GT(samples[0].stop, target);
  }
}

TEST_P(EditListDecode, SoundIsFfmpegsFromTheStartAndAfterSeeks) {
  Movie movie;
  const ffmpeg_fixtures::GeneratedMovie* generated = nullptr;
  if (!Load(&movie, &generated)) {
    if (skipped_) GTEST_SKIP();
    return;
  }
  const std::vector<int16_t>& oracle = PcmOf(&movie, false);
  ASSERT_FALSE(oracle.empty());
  // The first shown packet may start before the edit that cuts into it; the
  // sound starts where the edit does, at 0 or later.
  const int64_t soundStart = std::max<int64_t>(FirstShownStart(*generated, TrackKindAudio), 0);
  uint32_t rate = 0, channels = 0;
  {
    DecodedGraph graph(movie.path, false, true);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_NE(graph.audioSink, nullptr);
    rate = graph.source->GetSession()->GetAudioWaveFormat()->nSamplesPerSec;
    channels = graph.source->GetSession()->GetAudioWaveFormat()->nChannels;
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = graph.audioSink->Samples();
    const std::vector<int16_t> pcm = Pcm(samples);
    ASSERT_EQ(pcm.size(), oracle.size());
    EXPECT_LE(MaxDifference(pcm.data(), oracle.data(), pcm.size()), 1);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(Ms(samples[0].start), Ms(soundStart));
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].start, samples[i - 1].stop) << i;
  }
  ASSERT_GT(rate, 0u);
  for (const int64_t target : GetParam().seeks) {
    SCOPED_TRACE(target);
    DecodedGraph graph(movie.path, false, true);
    ASSERT_EQ(graph.openResult, S_OK);
    ASSERT_EQ(graph.host.Seek(graph.source->GetAudioPin(), target), S_OK);
    ASSERT_EQ(graph.RunToEnd(), S_OK);
    const std::vector<SinkSample> samples = graph.audioSink->Samples();
    ASSERT_FALSE(samples.empty());
    // A seek before the sound starts plays it from its start.
    const int64_t from = std::max(target, soundStart);
    EXPECT_EQ(samples[0].start, from);
    const size_t offset = static_cast<size_t>((from - soundStart) * int64_t{rate} / 10000000) * channels;
    const std::vector<int16_t> pcm = Pcm(samples);
    ASSERT_EQ(pcm.size(), oracle.size() - offset);
    EXPECT_LE(MaxDifference(pcm.data(), oracle.data() + offset, pcm.size()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, EditListDecode,
                         ::testing::Values(EditCase{"el-h264-bframes", {11000000}},
                                           EditCase{"el-mpeg4-bframes", {4000000}},
                                           EditCase{"el-cut-0.7", {10000000}},
                                           EditCase{"el-cut-1.3", {3500000}},
                                           EditCase{"el-audio-delayed", {5000000, 15000000}},
                                           EditCase{"el-video-delayed", {2500000, 12000000}},
                                           EditCase{"el-cut-0.7-mov", {10000000}},
                                           EditCase{"el-mpeg4-cut-1.3", {5000000}},
                                           EditCase{"el-edits-end-early", {10000000}},
                                           EditCase{"el-last-sample-zero", {15000000}, true},
                                           EditCase{"el-last-sample-zero-no-edits", {15000000}, true},
                                           EditCase{"el-samples-past-duration", {15000000}, true}),
                         [](const ::testing::TestParamInfo<EditCase>& param) {
                           std::string name;
                           for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
