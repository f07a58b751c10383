// What the halvane tool shows of the things players show beside pictures and
// sound, on movies ffmpeg makes at test time (tests/support/PlayerMovies.h),
// against ffprobe's -show_streams, -show_format and -show_chapters: each
// track's language and name, the movie's tags and its chapters in `info`
// (JSON and text); the subtitle track that `dump` writes as SubRip, against
// the .srt the movie was made from; and `select`, which streams the tracks it
// chooses through the filter's IAMStreamSelect, against `hash` of each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/JsonReader.h"
#include "tests/support/PlayerMovies.h"
#include "tests/support/ToolRunner.h"

namespace {

namespace fs = std::filesystem;
using test_json::JsonReader;
using test_json::JsonValue;
using namespace tool_runner;

ProcessResult Tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ToolPath());
  return RunProcess(arguments, ffmpeg_fixtures::TemporaryFolder());
}

std::optional<JsonValue> ReadJson(const ProcessResult& run, const std::string& what) {
  EXPECT_EQ(run.exitCode, 0) << what << ": " << run.err;
  std::optional<JsonValue> document = JsonReader(run.out).ReadDocument();
  EXPECT_TRUE(document.has_value()) << what << " printed no valid JSON:\n" << run.out;
  return document;
}

// ffprobe's view of the movie: streams, format and chapters.
std::optional<JsonValue> Probe(const std::string& path) {
  return ReadJson(RunProcess({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-show_chapters", "-of",
                              "json", path},
                             ffmpeg_fixtures::TemporaryFolder()),
                  "ffprobe");
}

int64_t Milliseconds(double seconds) { return std::llround(seconds * 1000.0); }
int64_t Milliseconds(const std::string& seconds) { return Milliseconds(std::stod(seconds)); }

// ffprobe's format tags without the file type's fields, which are no tags of
// the movie. ffmpeg writes a QuickTime or MP4 comment twice, as '\xA9cmt' and
// as the description atom '\xA9des', and reads back only the first: a
// description that ffprobe does not list must be the comment.
std::map<std::string, std::string> ExpectedTags(const JsonValue& probe, std::map<std::string, std::string>* ours) {
  std::map<std::string, std::string> tags;
  for (const auto& [key, value] : probe["format"]["tags"].members)
    if (key != "major_brand" && key != "minor_version" && key != "compatible_brands") tags[key] = value.text;
  if (!tags.count("description") && ours->count("description")) {
    EXPECT_TRUE(tags.count("comment")) << "a description where ffprobe finds no comment";
    if (tags.count("comment")) {
      EXPECT_EQ((*ours)["description"], tags["comment"]);
    }
    ours->erase("description");
  }
  return tags;
}

std::string StreamTag(const JsonValue& stream, const std::string& key, const std::string& none) {
  const JsonValue* value = stream["tags"].Find(key);
  return value ? value->text : none;
}

class PlayerInfoTool : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  }
};

TEST_P(PlayerInfoTool, JsonHasFfprobesLanguagesNamesTagsAndChapters) {
  HALVANE_PLAYER_MOVIE(movie, GetParam());
  const std::optional<JsonValue> info = ReadJson(Tool({"info", movie->path, "--json"}), "halvane info --json");
  const std::optional<JsonValue> probe = Probe(movie->path);
  ASSERT_TRUE(info && probe);

  // The tracks in file order, as ffprobe's streams (the chapter track is its data stream).
  const JsonValue& tracks = (*info)["tracks"];
  const JsonValue& streams = (*probe)["streams"];
  ASSERT_EQ(tracks.items.size(), streams.items.size());
  for (size_t i = 0; i < streams.items.size(); ++i) {
    EXPECT_EQ(tracks[i]["language"].text, StreamTag(streams[i], "language", "und")) << "track " << i;
    // No track of these movies has a name of its own: the handler's names it, as ffmpeg reads it.
    EXPECT_EQ(tracks[i]["name"].text, StreamTag(streams[i], "handler_name", "")) << "track " << i;
  }

  std::map<std::string, std::string> tags;
  ASSERT_EQ((*info)["tags"].type, JsonValue::Object);
  for (const auto& [key, value] : (*info)["tags"].members) {
    EXPECT_EQ(value.type, JsonValue::String) << key;
    EXPECT_TRUE(tags.emplace(key, value.text).second) << "tag " << key << " twice";
  }
  const std::map<std::string, std::string> expected = ExpectedTags(*probe, &tags);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(tags, expected);

  const JsonValue& chapters = (*info)["chapters"];
  const JsonValue& probed = (*probe)["chapters"];
  ASSERT_EQ(chapters.type, JsonValue::Array);
  ASSERT_EQ(chapters.items.size(), probed.items.size());
  for (size_t i = 0; i < probed.items.size(); ++i) {
    EXPECT_EQ(Milliseconds(chapters[i]["start"].number), Milliseconds(probed[i]["start_time"].text)) << i;
    EXPECT_EQ(Milliseconds(chapters[i]["end"].number), Milliseconds(probed[i]["end_time"].text)) << i;
    EXPECT_EQ(chapters[i]["title"].text, probed[i]["tags"]["title"].text) << i;
  }
}

// The text report: "  label   value" lines, the label in a column of 22; a
// longer label (a metadata key) pushes its value on, one space after it.
struct TextLine {
  std::string label, value;
};

std::vector<std::vector<std::string>> Sections(const std::string& text) {
  std::vector<std::vector<std::string>> sections;
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;
    if (line[0] != ' ' || sections.empty()) sections.emplace_back();
    sections.back().push_back(line);
  }
  return sections;
}

std::optional<TextLine> Labelled(const std::string& line) {
  if (line.size() < 25 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') return std::nullopt;
  if (line[23] == ' ' && line[24] == ' ') return TextLine{Trim(line.substr(2, 22)), line.substr(25)};
  const size_t space = line.find(' ', 23);
  if (space == std::string::npos) return std::nullopt;
  return TextLine{line.substr(2, space - 2), line.substr(space + 1)};
}

// The value of the section's first line with that label; "(none)" when it has none.
std::string ValueOf(const std::vector<std::string>& section, const std::string& label) {
  for (const std::string& line : section)
    if (const auto labelled = Labelled(line); labelled && labelled->label == label) return labelled->value;
  return "(none)";
}

TEST_P(PlayerInfoTool, TextShowsFfprobesLanguagesNamesTagsAndChapters) {
  HALVANE_PLAYER_MOVIE(movie, GetParam());
  const ProcessResult info = Tool({"info", movie->path});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  const std::optional<JsonValue> probe = Probe(movie->path);
  ASSERT_TRUE(probe);
  const std::vector<std::vector<std::string>> sections = Sections(info.out);

  const JsonValue& streams = (*probe)["streams"];
  size_t tracks = 0;
  for (const std::vector<std::string>& section : sections) {
    unsigned index = 0;
    if (std::sscanf(section[0].c_str(), "track %u:", &index) != 1) continue;
    ++tracks;
    ASSERT_LT(index, streams.items.size());
    EXPECT_EQ(ValueOf(section, "language"), StreamTag(streams[index], "language", "und")) << "track " << index;
    EXPECT_EQ(ValueOf(section, "name"), StreamTag(streams[index], "handler_name", "")) << "track " << index;
  }
  EXPECT_EQ(tracks, streams.items.size());

  std::map<std::string, std::string> tags;
  std::vector<std::string> chapters;
  for (const std::vector<std::string>& section : sections) {
    if (section[0] == "tags")
      for (size_t i = 1; i < section.size(); ++i)
        if (const auto line = Labelled(section[i])) tags[line->label] = line->value;
    if (section[0] == "chapters")
      for (size_t i = 1; i < section.size(); ++i)
        if (const auto line = Labelled(section[i])) chapters.push_back(line->label + ": " + line->value);
  }
  EXPECT_EQ(tags, ExpectedTags(*probe, &tags));

  std::vector<std::string> expected;
  const JsonValue& probed = (*probe)["chapters"];
  for (size_t i = 0; i < probed.items.size(); ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "chapter %zu: %.3f s to %.3f s: ", i + 1,
                  static_cast<double>(Milliseconds(probed[i]["start_time"].text)) / 1000.0,
                  static_cast<double>(Milliseconds(probed[i]["end_time"].text)) / 1000.0);
    expected.push_back(line + probed[i]["tags"]["title"].text);
  }
  EXPECT_EQ(chapters, expected);
  if (expected.empty()) {
    EXPECT_NE(info.out.find("\nchapters: none\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, PlayerInfoTool, testing::Values("multi.mp4", "tagged.m4a", "classic.mov", "keys.mov"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           const std::string name = param.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(PlayerDumpTool, SubtitleTrackIsTheSourceSrt) {
  if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  const std::string folder = MakeScratchFolder("halvane-player-dump");
  ASSERT_FALSE(folder.empty());
  const ProcessResult dump = Tool({"dump", movie->path, "-o", folder});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  const std::string written = ReadWholeFile(fs::path(folder) / "subtitles.srt");
  const std::vector<player_movies::SrtCue> cues = player_movies::ParseSrt(written);
  const std::vector<player_movies::SrtCue> source = player_movies::ParseSrt(player_movies::kSubtitleSource);
  ASSERT_EQ(source.size(), 3u);
  ASSERT_EQ(cues.size(), source.size()) << written;
  for (size_t i = 0; i < source.size(); ++i) {
    EXPECT_EQ(cues[i].start, source[i].start) << i;
    EXPECT_EQ(cues[i].stop, source[i].stop) << i;
    EXPECT_EQ(cues[i].text, source[i].text) << i;
  }
  // Numbered from 1, as SubRip readers expect.
  EXPECT_EQ(written.rfind("1\n00:00:00,500 --> 00:00:01,200\n", 0), 0u) << written;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// select's lines for each track, in the order they came, without the track column.
std::vector<std::pair<unsigned, std::vector<std::string>>> SelectedLines(const std::string& out) {
  std::vector<std::pair<unsigned, std::vector<std::string>>> tracks;
  const std::vector<std::string> lines = SplitLines(out);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return tracks;
  EXPECT_EQ(lines[0], "track,index,start,stop,size,sync,preroll,md5");
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t comma = lines[i].find(',');
    const unsigned track = static_cast<unsigned>(std::stoul(lines[i].substr(0, comma)));
    if (tracks.empty() || tracks.back().first != track) tracks.push_back({track, {}});
    tracks.back().second.push_back(lines[i].substr(comma + 1));
  }
  return tracks;
}

struct SelectCase {
  const char* movie;
  std::vector<unsigned> tracks;
  const char* why;
};

class PlayerSelectTool : public testing::TestWithParam<SelectCase> {};

TEST_P(PlayerSelectTool, EachChosenTrackStreamsAsHashDoes) {
  if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  const SelectCase& c = GetParam();
  HALVANE_PLAYER_MOVIE(movie, c.movie);
  std::vector<std::string> command = {"select", movie->path};
  for (unsigned track : c.tracks) command.insert(command.end(), {"--track", std::to_string(track)});
  const ProcessResult select = Tool(command);
  ASSERT_EQ(select.exitCode, 0) << select.err;
  const auto streamed = SelectedLines(select.out);
  ASSERT_EQ(streamed.size(), c.tracks.size()) << select.out;
  for (size_t i = 0; i < c.tracks.size(); ++i) {
    ASSERT_EQ(streamed[i].first, c.tracks[i]);
    const ProcessResult hash = Tool({"hash", movie->path, "--track", std::to_string(c.tracks[i])});
    ASSERT_EQ(hash.exitCode, 0) << hash.err;
    std::vector<std::string> expected = SplitLines(hash.out);
    ASSERT_FALSE(expected.empty());
    expected.erase(expected.begin());  // the header
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(streamed[i].second, expected) << "track " << c.tracks[i];
  }
}

// multi.mp4: 0 video, 1 English and 2 French sound, 3 subtitles, 4 the chapter track.
INSTANTIATE_TEST_SUITE_P(
    Sets, PlayerSelectTool,
    testing::Values(SelectCase{"multi.mp4", {2}, "the second sound track"},
                    SelectCase{"multi.mp4", {0, 2, 3}, "one of each kind"},
                    SelectCase{"multi.mp4", {2, 1}, "a switch and a switch back"},
                    SelectCase{"multi.mp4", {3}, "subtitles alone"},
                    SelectCase{"tagged.m4a", {0}, "the only track"}),
    [](const testing::TestParamInfo<SelectCase>& param) {
      std::string name = param.param.movie;
      name = name.substr(0, name.find('.'));
      for (unsigned track : param.param.tracks) name += "_" + std::to_string(track);
      return name;
    });

TEST(PlayerSelectToolErrors, TracksThatCannotBeChosenAreRefused) {
  if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  for (const char* track : {"4", "5"}) {  // the chapter track, and none
    const ProcessResult select = Tool({"select", movie->path, "--track", track});
    EXPECT_NE(select.exitCode, 0) << track;
    EXPECT_EQ(select.out, "") << track;
    EXPECT_NE(select.err.find("track " + std::string(track)), std::string::npos) << select.err;
  }
  const ProcessResult none = Tool({"select", movie->path});
  EXPECT_NE(none.exitCode, 0);
  EXPECT_NE(none.err.find("--track"), std::string::npos) << none.err;
}

}  // namespace
