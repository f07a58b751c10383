// The session without frame delay reads samples ahead of its caller and
// decodes them on frame threads; whatever the caller does next, each call
// still emits the picture of its own sample, as ffmpeg decodes it: going on,
// jumping to a sync sample without a reset, a reset, the same sample again,
// bytes of no sample in between, and a drain that has nothing to give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/toolbox/ToolboxHarness.h"

namespace {

using toolbox_test::Decoding;

TEST(ToolboxReadAhead, EachCallEmitsItsOwnSamplesPictureWhateverCameBefore) {
  TOOLBOX_MOVIE(path, "h264-baseline");
  toolbox_test::FrameList reference;
  ASSERT_TRUE(toolbox_test::DecodedFrames(path, &reference));
  Decoding decoding(path, false);
  ASSERT_EQ(decoding.created, qt::noErr);
  qt::IMovieToolbox& toolbox = *decoding.opened.toolbox;
  const int64_t count = toolbox.GetMediaSampleCount(decoding.media);
  ASSERT_EQ(static_cast<size_t>(count), reference.frames.size());
  const int64_t sync = toolbox.GetMediaPreviousSyncSampleNum(decoding.media, count);
  ASSERT_GT(sync, 6);

  // Each step: the samples given in turn; each must emit its own picture.
  struct Step {
    const char* what;
    std::vector<int64_t> samples;
    bool resetFirst = false;
    bool noiseFirst = false;
  };
  std::vector<int64_t> tail;
  for (int64_t n = sync; n <= count; ++n) tail.push_back(n);
  const std::vector<Step> steps = {
      {"from the start", {1, 2, 3, 4, 5}},
      {"a jump to the last sync sample, no reset", tail},
      {"after a reset, from the start", {1, 2, 3}, true},
      {"the first sample again, no reset", {1, 2}},
      {"bytes of no sample, then from the start", {1, 2, 3}, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.resetFirst) ASSERT_EQ(toolbox.DecompressionSessionReset(decoding.session), qt::noErr);
    if (step.noiseFirst) {
      std::vector<uint8_t> noise(64, 0xFF);
      toolbox.DecompressionSessionDecodeFrame(decoding.session, noise.data(), int64_t(noise.size()), nullptr, nullptr);
    }
    for (const int64_t n : step.samples) {
      decoding.recorder.frames.clear();
      ASSERT_EQ(decoding.Decode(n), qt::noErr) << n;
      ASSERT_EQ(decoding.recorder.frames.size(), 1u) << n;
      EXPECT_EQ(decoding.recorder.frames[0].source, reinterpret_cast<void*>(n));
      EXPECT_EQ(decoding.recorder.frames[0].md5, reference.frames[size_t(n - 1)].md5) << n;
    }
  }
  // What was read ahead is never emitted: the drain has nothing.
  decoding.recorder.frames.clear();
  EXPECT_EQ(toolbox.DecompressionSessionDrainFrame(decoding.session), 3);
  EXPECT_TRUE(decoding.recorder.frames.empty());
}

}  // namespace
