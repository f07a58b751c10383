// Tracks whose samples use two sample descriptions: two ffmpeg movies put
// into one track of two entries (see WriteTwoDescriptionMovie). ffmpeg decodes
// each source movie on its own, which is the reference for its part:
//   pictures: the session's size is the first part's, so part 1 equals
//     ffmpeg's decode of the first movie, and part 2 ffmpeg's decode of the
//     second scaled to that size in the same step as its conversion to
//     blue, green, red, with the scaler and flags the toolbox uses (`-vf
//     scale=W:H:flags=bicubic,format=bgr24`); that is also what ffmpeg's own
//     decode of the joined movie gives, which scales every picture to the
//     first's size;
//   sound: the extraction's format is the first part's, so part 1 equals
//     ffmpeg's decode of the first movie, and part 2 ffmpeg's decode of the
//     second resampled to the first's rate and channels (`-ar -ac`, the same
//     resampler); both without edit lists, as the joined track has none.
// Through the toolbox on both roads (with and without frame delay), across a
// reset into either part, and through the tool's decoded video pin.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/FragmentFixtures.h"
#include "tests/support/ToolRunner.h"
#include "tests/toolbox/ToolboxHarness.h"

namespace {

using fragment_fixtures::MakeWithFfmpeg;
using fragment_fixtures::WriteTwoDescriptionMovie;
using toolbox_test::Decoding;
using toolbox_test::FrameList;

constexpr int kWidth = 64, kHeight = 48;

struct TwoPartMovie {
  std::string path;
  uint32_t split = 0;  // samples of the first part
  std::vector<std::string> md5s;        // ffmpeg's pictures, part 2 scaled to part 1's size
};

// Two H.264 movies of different sizes (12-frame groups) joined; false with a
// message when ffmpeg is missing or fails.
bool MakeTwoPartVideo(const std::string& encode, TwoPartMovie* movie, std::string* why) {
  if (!ffmpeg_fixtures::ToolsAvailable(why)) return false;
  const std::string common = " -c:v libx264 -g 12 -pix_fmt yuv420p -an " + encode;
  std::string first, second;
  const std::string tag = encode == "-bf 0" ? "low" : "bframes";
  if (!MakeWithFfmpeg("desc-64x48-" + tag + ".mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1" + common,
                      &first, why) ||
      !MakeWithFfmpeg("desc-96x64-" + tag + ".mp4", "-f lavfi -i testsrc2=size=96x64:rate=25:duration=1.2" + common,
                      &second, why)) {
    return false;
  }
  movie->path = ffmpeg_fixtures::TemporaryFolder() + "/two-descriptions-" + tag + ".mov";
  if (!WriteTwoDescriptionMovie(first, second, movie->path, &movie->split, why)) return false;
  FrameList one, two;
  if (!toolbox_test::DecodedFrames(first, &one) ||
      !toolbox_test::DecodedFrames(second, &two, "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) +
                                                     ":flags=bicubic,format=bgr24")) {
    *why = "ffmpeg cannot decode the parts";
    return false;
  }
  if (one.frames.size() != movie->split) {
    *why = "ffmpeg's decode of the first part has another frame count";
    return false;
  }
  for (const auto& frame : one.frames) movie->md5s.push_back(frame.md5);
  for (const auto& frame : two.frames) movie->md5s.push_back(frame.md5);
  return true;
}

struct VideoCase {
  const char* encode;
  bool allowFrameDelay;
};

class TwoDescriptionsVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(TwoDescriptionsVideo, EachPartDecodesAsFfmpegDecodesItsMovie) {
  TwoPartMovie movie;
  std::string why;
  if (!MakeTwoPartVideo(GetParam().encode, &movie, &why)) GTEST_SKIP() << why;
  Decoding decoding(movie.path, GetParam().allowFrameDelay);
  ASSERT_EQ(decoding.opened.status, qt::noErr);
  ASSERT_EQ(decoding.created, qt::noErr);
  ASSERT_EQ(decoding.width, kWidth);
  ASSERT_EQ(decoding.height, kHeight);
  qt::IMovieToolbox& toolbox = *decoding.opened.toolbox;
  const int64_t count = toolbox.GetMediaSampleCount(decoding.media);
  ASSERT_EQ(static_cast<size_t>(count), movie.md5s.size());
  for (int64_t n = 1; n <= count; ++n) {
    const size_t before = decoding.recorder.frames.size();
    ASSERT_EQ(decoding.Decode(n), qt::noErr) << n;
    if (!GetParam().allowFrameDelay) {
      ASSERT_EQ(decoding.recorder.frames.size(), before + 1) << n;
      EXPECT_EQ(decoding.recorder.frames.back().source, reinterpret_cast<void*>(n));
    }
  }
  decoding.Drain();
  ASSERT_EQ(decoding.recorder.frames.size(), movie.md5s.size());
  for (size_t i = 0; i < movie.md5s.size(); ++i) {
    EXPECT_EQ(decoding.recorder.frames[i].md5, movie.md5s[i]) << "frame " << i << (i < movie.split ? " (part 1)" : " (part 2)");
    EXPECT_EQ(decoding.recorder.frames[i].width, kWidth);
    EXPECT_EQ(decoding.recorder.frames[i].height, kHeight);
  }
}

// A reset drops what was decoded (and read) ahead; decoding then from a sync
// sample of the second part, and again from the start of the first, gives
// each part's pictures with the decoder of its own description.
TEST_P(TwoDescriptionsVideo, ResetIntoEitherPart) {
  TwoPartMovie movie;
  std::string why;
  if (!MakeTwoPartVideo(GetParam().encode, &movie, &why)) GTEST_SKIP() << why;
  Decoding decoding(movie.path, GetParam().allowFrameDelay);
  ASSERT_EQ(decoding.created, qt::noErr);
  qt::IMovieToolbox& toolbox = *decoding.opened.toolbox;
  const int64_t count = toolbox.GetMediaSampleCount(decoding.media);
  for (int64_t n = 1; n <= movie.split + 3; ++n) ASSERT_EQ(decoding.Decode(n), qt::noErr);
  const int64_t sync = toolbox.GetMediaPreviousSyncSampleNum(decoding.media, count);
  ASSERT_GT(sync, int64_t{movie.split} + 1);
  struct Run {
    int64_t first, last;
  };
  for (const Run run : {Run{sync, count}, Run{1, 8}, Run{int64_t{movie.split} + 1, int64_t{movie.split} + 6}}) {
    SCOPED_TRACE("from " + std::to_string(run.first));
    ASSERT_EQ(toolbox.DecompressionSessionReset(decoding.session), qt::noErr);
    decoding.recorder.frames.clear();
    for (int64_t n = run.first; n <= run.last; ++n) ASSERT_EQ(decoding.Decode(n), qt::noErr);
    decoding.Drain();
    // Display order is decode order from a sync sample on, but for the
    // B-frames a group's last samples hold back: the first frames are those
    // of the run's first samples.
    ASSERT_GE(decoding.recorder.frames.size(), 1u);
    for (size_t i = 0; i < decoding.recorder.frames.size() && i < 4; ++i) {
      EXPECT_EQ(decoding.recorder.frames[i].md5, movie.md5s[size_t(run.first - 1) + i]) << i;
    }
    if (!GetParam().allowFrameDelay) {
      EXPECT_EQ(decoding.recorder.frames.size(), size_t(run.last - run.first + 1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, TwoDescriptionsVideo,
                         ::testing::Values(VideoCase{"-bf 0", false}, VideoCase{"-bf 0", true},
                                           VideoCase{"-bf 2", true}),
                         [](const ::testing::TestParamInfo<VideoCase>& param) {
                           return std::string(param.param.encode[4] == '0' ? "NoBFrames" : "BFrames") +
                                  (param.param.allowFrameDelay ? "_delayed" : "_immediate");
                         });

// The tool's decoded video pin: the session's size for both parts, on the
// sequential road (no composition offsets) and the reordering one.
TEST(TwoDescriptionsPins, DecodedVideoPinShowsEachPartRight) {
  const std::string tool = tool_runner::ToolPath();
  if (tool.empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  for (const char* encode : {"-bf 0", "-bf 2"}) {
    SCOPED_TRACE(encode);
    TwoPartMovie movie;
    std::string why;
    if (!MakeTwoPartVideo(encode, &movie, &why)) GTEST_SKIP() << why;
    const std::string scratch = tool_runner::MakeScratchFolder("two-descriptions");
    const tool_runner::ProcessResult result = tool_runner::RunProcess({tool, "frames", movie.path}, scratch);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines = tool_runner::SplitLines(result.out);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // the header
    ASSERT_EQ(lines.size(), movie.md5s.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::vector<std::string> fields = tool_runner::Split(lines[i], ',');
      ASSERT_EQ(fields.size(), 4u) << lines[i];
      EXPECT_EQ(fields[3], movie.md5s[i]) << "frame " << i;
    }
  }
}

struct SoundCase {
  const char* name;
  const char* first;   // ffmpeg's arguments for each part
  const char* second;
  int steps;           // least significant bits the resampled part may differ by
};

class TwoDescriptionsSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(TwoDescriptionsSound, EachPartDecodesAsFfmpegDecodesItsMovie) {
  std::string why, first, second;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  const SoundCase& c = GetParam();
  ASSERT_TRUE(MakeWithFfmpeg(std::string("desc-") + c.name + "-1.mp4", c.first, &first, &why)) << why;
  ASSERT_TRUE(MakeWithFfmpeg(std::string("desc-") + c.name + "-2.mp4", c.second, &second, &why)) << why;
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/two-sound-descriptions-" + c.name + ".mov";
  uint32_t split = 0;
  ASSERT_TRUE(WriteTwoDescriptionMovie(first, second, path, &split, &why)) << why;

  toolbox_test::OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  toolbox_test::Extraction extraction(opened, 2);
  ASSERT_EQ(extraction.status, qt::noErr);
  const int rate = static_cast<int>(extraction.rate);
  std::string out;
  const auto decode = [&](const std::string& movie, std::vector<int16_t>* samples) {
    const std::string command = toolbox_test::Program("FFMPEG", "ffmpeg") + " -v error -nostdin -ignore_editlist 1 -i " +
                                toolbox_test::Quote(movie) + " -map 0:a:0 -ac 2 -ar " + std::to_string(rate) +
                                " -f s16le -";
    if (!toolbox_test::Capture(command, &out)) return false;
    samples->resize(out.size() / 2);
    std::memcpy(samples->data(), out.data(), samples->size() * 2);
    return true;
  };
  std::vector<int16_t> one, two;
  ASSERT_TRUE(decode(first, &one));
  ASSERT_TRUE(decode(second, &two));
  const std::vector<int16_t> extracted = extraction.Read();
  ASSERT_EQ(extracted.size(), one.size() + two.size());
  const std::vector<int16_t> partOne(extracted.begin(), extracted.begin() + std::ptrdiff_t(one.size()));
  const std::vector<int16_t> partTwo(extracted.begin() + std::ptrdiff_t(one.size()), extracted.end());
  EXPECT_TRUE(toolbox_test::WithinOneStep(partOne, one));
  EXPECT_TRUE(toolbox_test::WithinSteps(partTwo, two, 0, c.steps));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, TwoDescriptionsSound,
    ::testing::Values(SoundCase{"stereo-then-mono",
                                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a aac -b:a 96k",
                                "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=1 -ac 1 -c:a aac -b:a 64k", 1},
                      SoundCase{"48k-then-24k",
                                "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a aac -b:a 96k",
                                "-f lavfi -i sine=frequency=660:sample_rate=24000:duration=1 -ac 2 -c:a aac -b:a 64k", 1}),
    [](const ::testing::TestParamInfo<SoundCase>& param) {
      std::string name;
      for (const char* c = param.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

}  // namespace
