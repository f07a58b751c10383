// One movie's video decoded on one thread while its sound is extracted on
// another, as the decoded pins do: each comes out as ffmpeg makes it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/toolbox/ToolboxHarness.h"

namespace {

using toolbox_test::Decoding;
using toolbox_test::Extraction;
using toolbox_test::WithinOneStep;

TEST(ToolboxThreads, VideoAndSoundOfOneMovieAtOnce) {
  TOOLBOX_MOVIE(path, "h264-high-bframes");
  toolbox_test::FrameList frames;
  std::vector<int16_t> sound;
  ASSERT_TRUE(toolbox_test::DecodedFrames(path, &frames));
  ASSERT_TRUE(toolbox_test::DecodedSound(path, 0, 0, &sound));
  Decoding decoding(path, true);
  ASSERT_EQ(decoding.created, qt::noErr);
  Extraction extraction(decoding.opened, 1);
  ASSERT_EQ(extraction.status, qt::noErr);

  std::vector<int16_t> extracted;
  std::thread audio([&] {
    // In small fills, so that the two threads take turns many times.
    extracted = extraction.Read(-1, 256);
  });
  const int64_t count = decoding.opened.toolbox->GetMediaSampleCount(decoding.media);
  for (int64_t n = 1; n <= count; ++n) EXPECT_EQ(decoding.Decode(n), qt::noErr);
  decoding.Drain();
  audio.join();

  ASSERT_EQ(decoding.recorder.frames.size(), frames.frames.size());
  for (size_t i = 0; i < frames.frames.size(); ++i) EXPECT_EQ(decoding.recorder.frames[i].md5, frames.frames[i].md5);
  EXPECT_EQ(extracted.size(), sound.size());
  EXPECT_TRUE(WithinOneStep(extracted, sound));
}

}  // namespace
