// Making a decompression session (what the filter's load does for the decoded
// video pin) starts no thread: the decoder's frame threads start with the
// first sample decoded, on either road.
#include <gtest/gtest.h>

#include <dirent.h>

#include "tests/toolbox/ToolboxHarness.h"

namespace {

// The threads of this process.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

TEST(ToolboxSessionThreads, CreatingASessionStartsNoThread) {
  for (const char* name : {"h264-high", "h264-high-bframes"}) {
    for (const bool delayed : {false, true}) {
      SCOPED_TRACE(std::string(name) + (delayed ? " with frame delay" : " without frame delay"));
      TOOLBOX_MOVIE(path, name);
      toolbox_test::OpenedMovie opened(path);
      ASSERT_EQ(opened.status, qt::noErr);
      qt::IMovieToolbox& toolbox = *opened.toolbox;
      const qt::Media media = opened.FirstMedia(qt::kVideoMediaType);
      ASSERT_NE(media, nullptr);
      std::vector<uint8_t> description;
      toolbox.GetMediaSampleDescription(media, 1, &description);
      qt::Rect box{};
      toolbox.GetMovieBox(opened.movie, &box);
      qt::PixelBufferAttributes attributes;
      attributes.width = box.right - box.left;
      attributes.height = box.bottom - box.top;
      qt::DecompressionOptions options;
      options.allowFrameDelay = delayed;
      toolbox_test::Recorder recorder;
      recorder.toolbox = &toolbox;
      qt::TrackingCallbackRecord tracking{&toolbox_test::Recorder::Track, &recorder};

      const int before = ThreadCount();
      ASSERT_GT(before, 0);
      qt::DecompressionSession session = nullptr;
      ASSERT_EQ(toolbox.CreateDecompressionSession(media, &description, &options, &attributes, &tracking, &session),
                qt::noErr);
      EXPECT_EQ(ThreadCount(), before);

      // The count sees the decoder's threads once it decodes.
      qt::TimeValue64 decodeTime = 0, decodeDuration = 0;
      toolbox.SampleNumToMediaDecodeTime(media, 1, &decodeTime, &decodeDuration);
      int64_t size = 0;
      ASSERT_EQ(toolbox.GetMediaSample2(media, nullptr, 0, &size, decodeTime, nullptr), qt::noErr);
      std::vector<uint8_t> data(static_cast<size_t>(size));
      ASSERT_EQ(toolbox.GetMediaSample2(media, data.data(), size, &size, decodeTime, nullptr), qt::noErr);
      qt::FrameTime time;
      EXPECT_EQ(toolbox.DecompressionSessionDecodeFrame(session, data.data(), size, &time, nullptr), qt::noErr);
      EXPECT_GT(ThreadCount(), before);
      toolbox.ReleaseDecompressionSession(session);
    }
  }
}

}  // namespace
