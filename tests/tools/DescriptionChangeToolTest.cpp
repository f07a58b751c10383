// A track whose sample description changes mid-stream: what the compressed
// pin delivers, decoded by `halvane frames --compressed` from the media types
// it connects and attaches (the second part's type on its first sample),
// gives the same pictures as the decoded pin (`halvane frames`), which
// scales the second part to the first part's picture size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FfmpegFixtures.h"
#include "tests/support/FragmentFixtures.h"
#include "tests/support/ToolRunner.h"

namespace {

using namespace tool_runner;

std::vector<std::string> Md5Column(const std::string& out) {
  std::vector<std::string> md5s;
  const std::vector<std::string> lines = SplitLines(out);
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) md5s.push_back(Split(lines[i], ',').back());
  return md5s;
}

TEST(DescriptionChangeTool, CompressedPinDecodesEachPartAsTheDecodedPinDoes) {
  if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  std::string why, first, second;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  const std::string encode = " -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p -an";
  ASSERT_TRUE(fragment_fixtures::MakeWithFfmpeg(
      "tool-part-64x48.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1" + encode, &first, &why))
      << why;
  ASSERT_TRUE(fragment_fixtures::MakeWithFfmpeg(
      "tool-part-96x64.mp4", "-f lavfi -i testsrc2=size=96x64:rate=25:duration=1" + encode, &second, &why))
      << why;
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/tool-two-descriptions.mov";
  uint32_t split = 0;
  ASSERT_TRUE(fragment_fixtures::WriteTwoDescriptionMovie(first, second, path, &split, &why)) << why;

  const std::string scratch = MakeScratchFolder("description-change");
  ASSERT_FALSE(scratch.empty());
  const ProcessResult decoded = RunProcess({ToolPath(), "frames", path}, scratch);
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  const ProcessResult compressed = RunProcess({ToolPath(), "frames", path, "--compressed"}, scratch);
  ASSERT_EQ(compressed.exitCode, 0) << compressed.err;
  const std::vector<std::string> expected = Md5Column(decoded.out);
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_NE(expected[split - 1], expected[split]);
  EXPECT_EQ(Md5Column(compressed.out), expected);
  std::filesystem::remove_all(scratch);
}

}  // namespace
