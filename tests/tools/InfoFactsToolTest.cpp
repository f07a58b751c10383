// The facts `halvane info` shows beside the records: the codec the decoder
// knows for every codec the compressed pins describe, the H.264 level as the
// stream states it (3.1 where the record keeps the whole 3), and the sound as
// the codec's configuration states it where the sample entry cannot, each
// against ffmpeg's movie and ffprobe's view of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/CodecMovies.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/JsonReader.h"
#include "tests/support/ToolRunner.h"

namespace {

using codec_movies::CodecRecipe;
using test_json::JsonReader;
using test_json::JsonValue;
using namespace tool_runner;

std::optional<JsonValue> InfoJson(const std::string& movie, const std::string& folder) {
  const ProcessResult info = RunProcess({ToolPath(), "info", movie, "--json"}, folder);
  EXPECT_EQ(info.exitCode, 0) << info.err;
  std::optional<JsonValue> document = JsonReader(info.out).ReadDocument();
  EXPECT_TRUE(document.has_value()) << info.out;
  return document;
}

// The decoder's name of each recipe's codec.
std::string ExpectedCodecName(const std::string& recipe) {
  static const std::map<std::string, std::string> names = {
      {"hevc_hvc1", "HEVC"},   {"hevc_hev1", "HEVC"},      {"av1", "AV1"},          {"vp9", "VP9"},
      {"mjpeg", "Motion JPEG"}, {"prores", "ProRes"},      {"dv", "DV"},            {"ac3", "AC-3"},
      {"eac3", "E-AC-3"},       {"alac16", "ALAC"},        {"alac24", "ALAC"},      {"flac16", "FLAC"},
      {"flac24", "FLAC"},       {"opus", "Opus"},          {"mulaw", "mu-law"},     {"alaw", "A-law"},
      {"ima4", "IMA ADPCM"}};
  const auto found = names.find(recipe);
  return found != names.end() ? found->second : recipe.rfind("pcm_", 0) == 0 ? "PCM" : "";
}

// A recipe, printed in test output by its name.
struct Recipe {
  CodecRecipe recipe;
};
void PrintTo(const Recipe& r, std::ostream* out) { *out << r.recipe.name; }

std::vector<Recipe> Recipes() {
  std::vector<Recipe> recipes;
  for (const CodecRecipe& r : codec_movies::CodecRecipes()) recipes.push_back({r});
  return recipes;
}

class CodecNames : public testing::TestWithParam<Recipe> {};

TEST_P(CodecNames, InfoNamesTheCodec) {
  if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  std::string movie, message;
  const CodecRecipe& recipe = GetParam().recipe;
  const auto state = codec_movies::GetCodecMovie(recipe, &movie, &message);
  if (state == codec_movies::MovieState::Unavailable) GTEST_SKIP() << message;
  ASSERT_EQ(state, codec_movies::MovieState::Ready) << message;
  const std::string expected = ExpectedCodecName(recipe.name);
  ASSERT_FALSE(expected.empty()) << "no expected name for " << recipe.name;
  const std::optional<JsonValue> doc = InfoJson(movie, ffmpeg_fixtures::TemporaryFolder());
  ASSERT_TRUE(doc.has_value());
  const JsonValue& track = (*doc)["tracks"][0];
  EXPECT_EQ(track["kind"].text, recipe.video ? "video" : "audio");
  EXPECT_EQ(track["codec_name"].text, expected);

  const ProcessResult text = RunProcess({ToolPath(), "info", movie}, ffmpeg_fixtures::TemporaryFolder());
  EXPECT_NE(text.out.find("stream codec           " + expected + "\n"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecNames, testing::ValuesIn(Recipes()),
                         [](const testing::TestParamInfo<Recipe>& p) { return std::string(p.param.recipe.name); });

class InfoFacts : public testing::Test {
 protected:
  void SetUp() override {
    if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
    std::string why;
    if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
    folder_ = ffmpeg_fixtures::TemporaryFolder();
  }
  std::string Make(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ffmpeg", "-y", "-v", "error"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(folder_ + "/" + name);
    const ProcessResult made = RunProcess(command, folder_);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return folder_ + "/" + name;
  }
  std::string folder_;
};

TEST_F(InfoFacts, H264LevelAsTheStreamStatesIt) {
  if (!ffmpeg_fixtures::HasEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  for (const char* level : {"3.1", "4.2", "3"}) {
    SCOPED_TRACE(level);
    const std::string movie = Make(std::string("level-") + level + ".mp4",
                                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=0.2", "-c:v",
                                    "libx264", "-pix_fmt", "yuv420p", "-level", level});
    ffmpeg_fixtures::ProbeResult probe;
    std::string error;
    ASSERT_TRUE(ffmpeg_fixtures::Probe(movie, &probe, &error)) << error;
    ASSERT_FALSE(probe.streams.empty());
    const int64_t idc = probe.streams[0].level;  // ffprobe gives the level indication: 31
    const std::string stated = std::to_string(idc / 10) + "." + std::to_string(idc % 10);
    const std::optional<JsonValue> doc = InfoJson(movie, folder_);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["tracks"][0]["stream_level"].text, stated);
    EXPECT_EQ((*doc)["tracks"][0]["level"].number, static_cast<double>(idc / 10)) << "the record's whole number";
    EXPECT_EQ((*doc)["video"]["stream_level"].text, stated);
    EXPECT_EQ((*doc)["video"]["level"].number, static_cast<double>(idc / 10));
    const ProcessResult text = RunProcess({ToolPath(), "info", movie}, folder_);
    EXPECT_NE(text.out.find("(the stream's: " + stated + ")"), std::string::npos) << text.out;
  }
}

// 96 kHz mono AAC in MP4: the entry says 0 Hz and 2 channels, the
// configuration 96,000 Hz and one; the record and the track give ffprobe's.
TEST_F(InfoFacts, SoundFromTheConfigurationBesideTheEntry) {
  const std::string movie =
      Make("info-aac96.mp4", {"-f", "lavfi", "-i", "sine=sample_rate=96000:duration=0.3", "-c:a", "aac"});
  ffmpeg_fixtures::ProbeResult probe;
  std::string error;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(movie, &probe, &error)) << error;
  ASSERT_FALSE(probe.streams.empty());
  const std::optional<JsonValue> doc = InfoJson(movie, folder_);
  ASSERT_TRUE(doc.has_value());
  const JsonValue& track = (*doc)["tracks"][0];
  EXPECT_EQ(track["sample_rate"].number, static_cast<double>(probe.streams[0].sampleRate));
  EXPECT_EQ(track["channel_count"].number, static_cast<double>(probe.streams[0].channels));
  EXPECT_EQ(track["entry_sample_rate"].number, 0);
  EXPECT_EQ(track["entry_channel_count"].number, 2);
  EXPECT_EQ(track["channel_mask"].number, 4) << "front centre";
  EXPECT_EQ((*doc)["audio"]["sample_rate"].number, static_cast<double>(probe.streams[0].sampleRate));
  EXPECT_EQ((*doc)["audio"]["channel_count"].number, static_cast<double>(probe.streams[0].channels));
  const ProcessResult text = RunProcess({ToolPath(), "info", movie}, folder_);
  EXPECT_NE(text.out.find("96000 Hz (the sample entry says 0 Hz)"), std::string::npos) << text.out;
}

}  // namespace
