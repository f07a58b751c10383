// The compressed pins' media types are usable: `halvane frames --compressed`
// and `halvane pcm --compressed` decode what the pin delivers with a decoder
// configured from the connected media type alone, and give ffmpeg's own
// decode of the movie: the same pictures frame for frame, the same sound
// within one least significant bit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "tests/support/CodecMovies.h"
#include "tests/support/ToolRunner.h"

namespace codec_movies {
// Names the recipe in test output rather than dumping its bytes.
void PrintTo(const CodecRecipe& recipe, std::ostream* out) { *out << recipe.name; }
}  // namespace codec_movies

namespace {

using codec_movies::CodecRecipe;
using namespace tool_runner;

class CodecTypesTool : public testing::TestWithParam<CodecRecipe> {
 protected:
  void SetUp() override {
    if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
    std::string message;
    const auto state = codec_movies::GetCodecMovie(GetParam(), &movie_, &message);
    if (state == codec_movies::MovieState::Unavailable) GTEST_SKIP() << message;
    ASSERT_EQ(state, codec_movies::MovieState::Ready) << message;
    scratch_ = MakeScratchFolder("codec-types");
    ASSERT_FALSE(scratch_.empty());
  }
  void TearDown() override {
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  std::string movie_;
  std::string scratch_;
};

int16_t Sample(const std::string& bytes, size_t i) {
  int16_t value;
  std::memcpy(&value, bytes.data() + 2 * i, 2);
  return value;
}

TEST_P(CodecTypesTool, CompressedPinDecodesAsFfmpegDoes) {
  if (GetParam().video) {
    const ProcessResult ours = RunProcess({ToolPath(), "frames", movie_, "--compressed"}, scratch_);
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    const ProcessResult oracle =
        RunProcess({"ffmpeg", "-v", "error", "-i", movie_, "-map", "0:v:0", "-pix_fmt", "bgr24", "-f", "framemd5", "-"},
                   scratch_);
    ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
    std::vector<std::string> expected;
    for (const std::string& line : SplitLines(oracle.out))
      if (!line.empty() && line[0] != '#') expected.push_back(Trim(Split(line, ',').back()));
    const std::vector<std::string> lines = SplitLines(ours.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "index,start,stop,md5");
    std::vector<std::string> got;
    for (size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) got.push_back(Split(lines[i], ',').back());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    return;
  }
  const std::string wav = scratch_ + "/out.wav";
  const ProcessResult ours = RunProcess({ToolPath(), "pcm", movie_, "--compressed", "-o", wav}, scratch_);
  ASSERT_EQ(ours.exitCode, 0) << ours.err;
  const std::string bytes = ReadWholeFile(wav);
  ASSERT_GT(bytes.size(), 44u);
  const int channels = static_cast<uint8_t>(bytes[22]);
  ASSERT_TRUE(channels == 1 || channels == 2);
  const ProcessResult oracle = RunProcess({"ffmpeg", "-v", "error", "-i", movie_, "-map", "0:a:0", "-ac",
                                           std::to_string(channels), "-f", "s16le", "-"},
                                          scratch_);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.err;
  const std::string data = bytes.substr(44);
  ASSERT_GT(oracle.out.size(), 0u);
  ASSERT_EQ(data.size(), oracle.out.size());
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < data.size() / 2; ++i) {
    const int difference = std::abs(Sample(data, i) - Sample(oracle.out, i));
    if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  EXPECT_LE(worst, 1) << "at sample " << worstAt;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTypesTool, testing::ValuesIn(codec_movies::CodecRecipes()),
                         [](const testing::TestParamInfo<CodecRecipe>& info) { return std::string(info.param.name); });

}  // namespace
