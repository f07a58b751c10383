// Decompression sessions of the FFmpeg movie toolbox against ffmpeg's own
// decode of the same movies (`-pix_fmt bgr24 -f framemd5`): frame for frame
// in display order, the same pixels, the presentation times to the
// millisecond, with and without frame delay; the source released once per
// sample; each frame with the time given with its own sample; Reset; and
// data the decoder cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "tests/toolbox/ToolboxHarness.h"

namespace {

using toolbox_test::Decoding;
using toolbox_test::Emitted;
using toolbox_test::OpenedMovie;

// ffmpeg's presentation times are counted from the file's start.
double StartSeconds(const OpenedMovie& opened) {
  double start = 1e9;
  for (int i = 1; i <= opened.toolbox->GetMovieTrackCount(opened.movie); ++i) {
    qt::Media media = opened.Media(i);
    const double scale = opened.toolbox->GetMediaTimeScale(media);
    if (scale > 0) start = std::min(start, double(opened.toolbox->GetMediaDisplayStartTime(media)) / scale);
  }
  return start == 1e9 ? 0 : start;
}

void ExpectSameFrames(const std::vector<Emitted>& frames, const toolbox_test::FrameList& reference, size_t firstReference,
                      double startSeconds, double timeScale, int64_t width, int64_t height) {
  ASSERT_EQ(frames.size(), reference.frames.size() - firstReference);
  for (size_t i = 0; i < frames.size(); ++i) {
    const toolbox_test::Frame& expected = reference.frames[firstReference + i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].width, width);
    EXPECT_EQ(frames[i].height, height);
    EXPECT_EQ(frames[i].md5, expected.md5);
    ASSERT_TRUE(frames[i].timed);
    const double milliseconds = double(frames[i].time.displayTime) * 1000.0 / timeScale - startSeconds * 1000.0;
    EXPECT_LT(std::fabs(milliseconds - reference.Milliseconds(expected.pts)), 1.0);
  }
}

struct DecodeCase {
  const char* movie;
  bool allowFrameDelay;
};

class ToolboxDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ToolboxDecode, FramesEqualFfmpegsOwnDecode) {
  TOOLBOX_MOVIE(path, GetParam().movie);
  toolbox_test::FrameList reference;
  ASSERT_TRUE(toolbox_test::DecodedFrames(path, &reference));
  Decoding decoding(path, GetParam().allowFrameDelay);
  ASSERT_EQ(decoding.opened.status, qt::noErr);
  ASSERT_EQ(decoding.created, qt::noErr);
  qt::IMovieToolbox& toolbox = *decoding.opened.toolbox;
  const int64_t count = toolbox.GetMediaSampleCount(decoding.media);
  for (int64_t n = 1; n <= count; ++n) {
    const size_t before = decoding.recorder.frames.size();
    ASSERT_EQ(decoding.Decode(n), qt::noErr) << n;
    // The source is released once, before the call returns.
    ASSERT_EQ(decoding.recorder.released.size(), static_cast<size_t>(n));
    EXPECT_EQ(decoding.recorder.released.back(), reinterpret_cast<void*>(n));
    if (!GetParam().allowFrameDelay) {
      // Without delay, the frame of this very sample comes out of this call.
      ASSERT_EQ(decoding.recorder.frames.size(), before + 1) << n;
      EXPECT_EQ(decoding.recorder.frames.back().source, reinterpret_cast<void*>(n));
    }
    EXPECT_LE(decoding.recorder.frames.size(), before + 1);
  }
  decoding.Drain();
  ExpectSameFrames(decoding.recorder.frames, reference, 0, StartSeconds(decoding.opened),
                   toolbox.GetMediaTimeScale(decoding.media), decoding.width, decoding.height);
}

INSTANTIATE_TEST_SUITE_P(
    Movies, ToolboxDecode,
    ::testing::Values(DecodeCase{"h264-baseline", false}, DecodeCase{"h264-high", false},
                      DecodeCase{"mpeg4-simple", false}, DecodeCase{"h264-baseline", true},
                      DecodeCase{"h264-high-bframes", true}, DecodeCase{"mpeg4-asp", true},
                      DecodeCase{"h264-709-full.mp4", true}, DecodeCase{"h264-bframes-no-edits.mp4", true},
                      DecodeCase{"h263", false}, DecodeCase{"hevc.mp4", true}, DecodeCase{"vp9.mp4", true},
                      DecodeCase{"av1.mp4", true}, DecodeCase{"mjpeg.mov", false}, DecodeCase{"prores.mov", true},
                      DecodeCase{"png.mov", false}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) {
      std::string name;
      for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
      return name + (param.param.allowFrameDelay ? "_delayed" : "_immediate");
    });

// Reset drops what the decoder holds; decoding then from the last sync
// sample gives ffmpeg's frames from that sample's picture on.
TEST(ToolboxDecodeReset, DecodingFromASyncSampleAfterReset) {
  TOOLBOX_MOVIE(path, "h264-high-bframes");
  toolbox_test::FrameList reference;
  ASSERT_TRUE(toolbox_test::DecodedFrames(path, &reference));
  Decoding decoding(path, true);
  ASSERT_EQ(decoding.created, qt::noErr);
  qt::IMovieToolbox& toolbox = *decoding.opened.toolbox;
  const int64_t count = toolbox.GetMediaSampleCount(decoding.media);
  for (int64_t n = 1; n <= 6; ++n) ASSERT_EQ(decoding.Decode(n), qt::noErr);
  ASSERT_EQ(toolbox.DecompressionSessionReset(decoding.session), qt::noErr);
  decoding.recorder.frames.clear();
  const int64_t sync = toolbox.GetMediaPreviousSyncSampleNum(decoding.media, count);
  ASSERT_GT(sync, 1);
  for (int64_t n = sync; n <= count; ++n) ASSERT_EQ(decoding.Decode(n), qt::noErr);
  decoding.Drain();
  qt::TimeValue64 syncTime = 0, duration = 0;
  toolbox.SampleNumToMediaDisplayTime(decoding.media, sync, &syncTime, &duration);
  const double scale = toolbox.GetMediaTimeScale(decoding.media);
  size_t first = 0;
  while (first < reference.frames.size() &&
         reference.Milliseconds(reference.frames[first].pts) < double(syncTime) * 1000.0 / scale - 0.5) {
    ++first;
  }
  ASSERT_GT(first, 0u);
  ExpectSameFrames(decoding.recorder.frames, reference, first, 0, scale, decoding.width, decoding.height);
}

// Frames of another size than the picture's, and data that is no picture.
TEST(ToolboxDecodeSession, ScaledFramesAndUnreadableData) {
  TOOLBOX_MOVIE(path, "h264-baseline");
  Decoding scaled(path, false, 80, 60);
  ASSERT_EQ(scaled.created, qt::noErr);
  ASSERT_EQ(scaled.Decode(1), qt::noErr);
  ASSERT_EQ(scaled.recorder.frames.size(), 1u);
  EXPECT_EQ(scaled.recorder.frames[0].width, 80);
  EXPECT_EQ(scaled.recorder.frames[0].height, 60);
  EXPECT_GE(scaled.recorder.frames[0].bytesPerRow, 240);

  Decoding garbage(path, false);
  ASSERT_EQ(garbage.created, qt::noErr);
  std::vector<uint8_t> noise(64, 0xFF);
  int source = 0;
  const qt::OSStatus status = garbage.opened.toolbox->DecompressionSessionDecodeFrame(
      garbage.session, noise.data(), static_cast<int64_t>(noise.size()), nullptr, &source);
  EXPECT_EQ(status, qt::codecBadDataErr);
  EXPECT_TRUE(garbage.recorder.frames.empty());
  ASSERT_EQ(garbage.recorder.released.size(), 1u);
  EXPECT_EQ(garbage.recorder.released[0], &source);
  EXPECT_EQ(garbage.opened.toolbox->DecompressionSessionDecodeFrame(garbage.session, nullptr, 0, nullptr, &source),
            qt::paramErr);
  EXPECT_EQ(garbage.recorder.released.size(), 2u);
  // The session goes on decoding real samples afterwards.
  EXPECT_EQ(garbage.Decode(1), qt::noErr);
  EXPECT_EQ(garbage.recorder.frames.size(), 1u);

  OpenedMovie sound(path);
  qt::DecompressionSession session = nullptr;
  EXPECT_EQ(sound.toolbox->CreateDecompressionSession(sound.FirstMedia(qt::kSoundMediaType), nullptr, nullptr, nullptr,
                                                      nullptr, &session),
            qt::invalidMedia);
  qt::PixelBufferAttributes other;
  other.pixelFormat = 32;
  EXPECT_EQ(sound.toolbox->CreateDecompressionSession(sound.FirstMedia(qt::kVideoMediaType), nullptr, nullptr, &other,
                                                      nullptr, &session),
            qt::paramErr);
}

}  // namespace
