// The tool's commands over the decoded pins (path of the tool in HALVANE_TOOL):
// `halvane frames` prints ffmpeg's frame hashes with the frames' times, and
// `halvane pcm` writes a WAV file whose samples are ffmpeg's 16-bit decode.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/decoded/DecodedTestSupport.h"
#include "tests/support/ToolRunner.h"

namespace {

using namespace decoded_test;

std::string Tool() { return tool_runner::ToolPath(); }

uint32_t LittleEndian(const std::string& bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

TEST(DecodedToolCommands, FramesPrintsFfmpegsFrameHashes) {
  if (Tool().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  DECODED_MOVIE(movie, "h264-bframes");
  const std::vector<OracleFrame>& oracle = FramesOf(movie);
  ASSERT_FALSE(oracle.empty());
  std::string text;
  ASSERT_TRUE(RunCapture(ShellQuote(Tool()) + " frames " + ShellQuote(movie->path), &text));
  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "index,start,stop,md5");
  size_t index = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(index, oracle.size());
    long long i = 0, start = 0, stop = 0;
    char md5[64] = {0};
    ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%63s", &i, &start, &stop, md5), 4) << line;
    EXPECT_EQ(i, static_cast<long long>(index));
    EXPECT_EQ(start / 10000, oracle[index].StartMs()) << line;
    EXPECT_EQ(stop / 10000, oracle[index].StopMs()) << line;
    EXPECT_EQ(md5, oracle[index].md5) << line;
    ++index;
  }
  EXPECT_EQ(index, oracle.size());
}

TEST(DecodedToolCommands, PcmWritesFfmpegsSamplesAsWav) {
  if (Tool().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  DECODED_MOVIE(movie, "mpeg4-pcm");
  const std::vector<int16_t>& oracle = PcmOf(movie, false);
  ASSERT_FALSE(oracle.empty());
  const std::string wav = ffmpeg_fixtures::TemporaryFolder() + "/decoded-tool.wav";
  std::string ignored;
  ASSERT_TRUE(RunCapture(ShellQuote(Tool()) + " pcm " + ShellQuote(movie->path) + " -o " + ShellQuote(wav), &ignored));
  std::ifstream in(wav, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(LittleEndian(bytes, 4, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(LittleEndian(bytes, 20, 2), 1u);      // PCM
  EXPECT_EQ(LittleEndian(bytes, 22, 2), 1u);      // mono
  EXPECT_EQ(LittleEndian(bytes, 24, 4), 22050u);  // samples per second
  EXPECT_EQ(LittleEndian(bytes, 34, 2), 16u);     // bits per sample
  EXPECT_EQ(bytes.substr(36, 4), "data");
  ASSERT_EQ(LittleEndian(bytes, 40, 4), oracle.size() * 2);
  ASSERT_EQ(bytes.size(), 44 + oracle.size() * 2);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, oracle.data(), oracle.size() * 2), 0);
  std::remove(wav.c_str());
}

TEST(DecodedToolCommands, BadCommandLinesAreRefused) {
  if (Tool().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  std::string ignored;
  EXPECT_FALSE(RunCapture(ShellQuote(Tool()) + " frames", &ignored));
  EXPECT_FALSE(RunCapture(ShellQuote(Tool()) + " pcm movie.mov", &ignored));  // no -o
  EXPECT_FALSE(RunCapture(ShellQuote(Tool()) + " frames /nonexistent/movie.mov", &ignored));
}

}  // namespace
