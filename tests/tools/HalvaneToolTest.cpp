// Runs the halvane tool (path in HALVANE_TOOL) on movies that ffmpeg makes at
// test time, and checks what it prints against ffprobe.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser/FourCC.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/JsonReader.h"
#include "tests/support/ToolRunner.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- processes

using namespace tool_runner;

// "key=value|key=value" (ffprobe's compact writer) into a map.
std::map<std::string, std::string> ParseCompact(const std::string& line) {
  std::map<std::string, std::string> fields;
  for (const std::string& part : Split(line, '|')) {
    const size_t equals = part.find('=');
    if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
  }
  return fields;
}

// ---------------------------------------------------------------- JSON

using test_json::JsonReader;
using test_json::JsonValue;

// ---------------------------------------------------------------- fixtures

struct SampleLine {
  uint64_t offset = 0;
  uint64_t size = 0;
  int64_t dts = 0;
  int64_t pts = 0;  // samples only: where the edit list places the sample
  int64_t duration = 0;
  bool sync = false;
};

class HalvaneToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tool_ = ToolPath();
    if (tool_.empty()) {
      toolProblem_ = "HALVANE_TOOL is not set";
      return;
    }
    dir_ = MakeScratchFolder("halvane-tool");
    if (dir_.empty()) toolProblem_ = "no temporary folder";
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  void SetUp() override {
    if (!toolProblem_.empty()) GTEST_SKIP() << toolProblem_;
  }

  // Makes the named movies with ffmpeg unless they exist; false (with
  // movieProblem_ set) when ffmpeg, ffprobe or an encoder is missing.
  static bool Need(std::initializer_list<const char*> names) {
    if (!movieProblem_.empty()) return false;
    if (!haveTools_) {
      if (RunProcess({"ffmpeg", "-version"}, dir_).exitCode != 0 ||
          RunProcess({"ffprobe", "-version"}, dir_).exitCode != 0) {
        movieProblem_ = "ffmpeg or ffprobe is missing";
        return false;
      }
      haveTools_ = true;
    }
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"};
    auto sine = [](int frequency, int rate) {
      return std::vector<std::string>{
          "-f", "lavfi", "-i",
          "sine=frequency=" + std::to_string(frequency) + ":duration=1:sample_rate=" + std::to_string(rate)};
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> all;
      for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
      return all;
    };
    const std::map<std::string, std::vector<std::string>> recipes = {
        // H.264 High with B-frames (so composition offsets and sparse sync samples) and AAC, in MPEG-4.
        {"avc_aac.mp4", join({video, sine(440, 44100),
                              {"-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                               "2"}})},
        // MPEG-4 Visual and two AAC tracks in QuickTime (sound descriptions with 'wave').
        {"mp4v_two_audio.mov", join({video, sine(440, 44100), sine(660, 22050),
                                     {"-map", "0", "-map", "1", "-map", "2", "-c:v", "mpeg4", "-c:a", "aac"}})},
        // Audio only.
        {"aac.m4a", join({sine(440, 48000), {"-ac", "2", "-c:a", "aac"}})},
    };
    for (const char* name : names) {
      if (fs::exists(dir_ / name)) continue;
      std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-nostdin"};
      const std::vector<std::string>& recipe = recipes.at(name);
      command.insert(command.end(), recipe.begin(), recipe.end());
      command.push_back((dir_ / name).string());
      const ProcessResult made = RunProcess(command, dir_);
      if (made.exitCode != 0) {
        std::error_code ignored;
        fs::remove(dir_ / name, ignored);
        movieProblem_ = "ffmpeg could not make " + std::string(name) + ": " + made.err;
        return false;
      }
    }
    return true;
  }

  static fs::path Movie(const std::string& name) { return dir_ / name; }

  static ProcessResult Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool_);
    return RunProcess(arguments, dir_);
  }

  static ProcessResult Ffprobe(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffprobe", "-v", "error"});
    return RunProcess(arguments, dir_);
  }

  // The fields of one stream as ffprobe reports them.
  static std::map<std::string, std::string> ProbeStream(const fs::path& movie, int index) {
    const ProcessResult probe =
        Ffprobe({"-select_streams", std::to_string(index), "-show_entries", "stream", "-of", "compact=p=0",
                 movie.string()});
    const std::vector<std::string> lines = SplitLines(probe.out);
    return lines.empty() ? std::map<std::string, std::string>() : ParseCompact(lines[0]);
  }

  // The packets of one stream in storage order, edit lists ignored so that
  // times count from the first sample as the sample tables do.
  static std::vector<SampleLine> ProbePackets(const fs::path& movie, int index) {
    const ProcessResult probe =
        Ffprobe({"-ignore_editlist", "1", "-select_streams", std::to_string(index), "-show_entries",
                 "packet=pos,size,dts,duration,flags", "-of", "compact=p=0", movie.string()});
    std::vector<SampleLine> packets;
    for (const std::string& line : SplitLines(probe.out)) {
      auto fields = ParseCompact(line);
      if (!fields.count("pos")) continue;
      SampleLine packet;
      packet.offset = std::stoull(fields["pos"]);
      packet.size = std::stoull(fields["size"]);
      packet.dts = std::stoll(fields["dts"]);
      packet.duration = std::stoll(fields["duration"]);
      packet.sync = !fields["flags"].empty() && fields["flags"][0] == 'K';
      packets.push_back(packet);
    }
    return packets;
  }

  // ffprobe's presentation times of one stream's packets in storage order,
  // edit lists applied (packets the edits leave out too, as ffmpeg places them).
  static std::vector<int64_t> ProbePresentationTimes(const fs::path& movie, int index) {
    const ProcessResult probe = Ffprobe({"-select_streams", std::to_string(index), "-show_entries", "packet=pts",
                                         "-of", "compact=p=0", movie.string()});
    std::vector<int64_t> times;
    for (const std::string& line : SplitLines(probe.out)) {
      auto fields = ParseCompact(line);
      if (fields.count("pts")) times.push_back(std::stoll(fields["pts"]));
    }
    return times;
  }

  static std::optional<JsonValue> InfoJson(const fs::path& movie) {
    const ProcessResult info = Tool({"info", movie.string(), "--json"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.err, "");
    std::optional<JsonValue> document = JsonReader(info.out).ReadDocument();
    EXPECT_TRUE(document.has_value()) << "not valid JSON:\n" << info.out;
    return document;
  }

  static std::string tool_;
  static fs::path dir_;
  static std::string toolProblem_;
  static std::string movieProblem_;
  static bool haveTools_;
};

std::string HalvaneToolTest::tool_;
fs::path HalvaneToolTest::dir_;
std::string HalvaneToolTest::toolProblem_;
std::string HalvaneToolTest::movieProblem_;
bool HalvaneToolTest::haveTools_ = false;

// Parses the samples output; fails the test on a malformed line.
std::vector<SampleLine> ParseSamplesCsv(const std::string& csv) {
  std::vector<SampleLine> samples;
  const std::vector<std::string> lines = SplitLines(csv);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return samples;
  EXPECT_EQ(lines[0], "index,offset,size,dts,pts,duration,sync");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Split(lines[i], ',');
    EXPECT_EQ(fields.size(), 7u) << lines[i];
    if (fields.size() != 7) break;
    EXPECT_EQ(fields[0], std::to_string(i - 1));
    EXPECT_TRUE(fields[6] == "0" || fields[6] == "1") << lines[i];
    SampleLine sample;
    sample.offset = std::stoull(fields[1]);
    sample.size = std::stoull(fields[2]);
    sample.dts = std::stoll(fields[3]);
    sample.pts = std::stoll(fields[4]);
    sample.duration = std::stoll(fields[5]);
    sample.sync = fields[6] == "1";
    samples.push_back(sample);
  }
  return samples;
}

int H264ProfileValue(const std::string& ffprobeProfile) {
  if (ffprobeProfile == "Baseline" || ffprobeProfile == "Constrained Baseline") return 66;
  if (ffprobeProfile == "Main") return 77;
  if (ffprobeProfile == "High") return 100;
  return -1;
}

// ---------------------------------------------------------------- tests

TEST_F(HalvaneToolTest, InfoJsonAgreesWithFfprobe) {
  if (!Need({"avc_aac.mp4"})) GTEST_SKIP() << movieProblem_;
  const fs::path movie = Movie("avc_aac.mp4");
  const std::optional<JsonValue> json = InfoJson(movie);
  ASSERT_TRUE(json.has_value());
  const JsonValue& doc = *json;
  const auto v = ProbeStream(movie, 0);
  const auto a = ProbeStream(movie, 1);
  ASSERT_EQ(v.at("codec_name"), "h264");
  ASSERT_EQ(a.at("codec_name"), "aac");

  EXPECT_EQ(doc["file"].text, movie.string());
  EXPECT_EQ(doc["movie"]["video_tracks"].number, 1);
  EXPECT_EQ(doc["movie"]["audio_tracks"].number, 1);
  EXPECT_EQ(doc["movie"]["other_tracks"].number, 0);
  EXPECT_EQ(doc["movie"]["movie_width"].number, 0);  // known only to a decoding session
  EXPECT_NEAR(doc["movie"]["movie_duration"].number, 1e7, 1e6);

  const JsonValue& video = doc["video"];
  ASSERT_EQ(video.type, JsonValue::Object);
  EXPECT_EQ(video["format"].text, "avc1");
  EXPECT_EQ(video["handler_type"].text, "vide");
  EXPECT_EQ(video["kind"].number, 0);
  EXPECT_EQ(video["video_codec_class"].number, 0x8000F5);
  EXPECT_EQ(video["video_codec_name"].type, JsonValue::String);
  EXPECT_EQ(video["profile"].number, H264ProfileValue(v.at("profile")));
  EXPECT_EQ(video["level"].number, std::floor(std::stod(v.at("level")) / 10));
  EXPECT_EQ(video["picture_width"].number, std::stod(v.at("width")));
  EXPECT_EQ(video["picture_height"].number, std::stod(v.at("height")));
  EXPECT_EQ(video["track_width"].number, 160);
  EXPECT_EQ(video["sample_count"].number, std::stod(v.at("nb_frames")));
  EXPECT_EQ(video["track_id"].number, std::stod(v.at("id")));  // "0x1": strtod reads hexadecimal
  EXPECT_NEAR(video["frame_rate"].number, 25, 0.5);
  EXPECT_NEAR(video["duration"].number, 1e7, 1e6);
  EXPECT_GT(video["bit_rate"].number, 0);

  const JsonValue& audio = doc["audio"];
  ASSERT_EQ(audio.type, JsonValue::Object);
  EXPECT_EQ(audio["format"].text, "mp4a");
  EXPECT_EQ(audio["handler_type"].text, "soun");
  EXPECT_EQ(audio["kind"].number, 1);
  EXPECT_EQ(audio["audio_codec_class"].number, 1);  // AAC LC: audio object type 2
  EXPECT_EQ(a.at("profile"), "LC");
  EXPECT_EQ(audio["sample_rate"].number, std::stod(a.at("sample_rate")));
  EXPECT_EQ(audio["channel_count"].number, std::stod(a.at("channels")));
  EXPECT_EQ(audio["sample_count"].number, std::stod(a.at("nb_frames")));
  EXPECT_EQ(audio["track_id"].number, std::stod(a.at("id")));

  const JsonValue& tracks = doc["tracks"];
  ASSERT_EQ(tracks.items.size(), 2u);
  const char* kinds[] = {"video", "audio"};
  const JsonValue* records[] = {&video, &audio};
  for (size_t i = 0; i < 2; ++i) {
    const JsonValue& track = tracks[i];
    SCOPED_TRACE("track " + std::to_string(i));
    EXPECT_EQ(track["index"].number, static_cast<double>(i));
    EXPECT_EQ(track["kind"].text, kinds[i]);
    EXPECT_EQ(track["chosen"].type, JsonValue::Bool);
    EXPECT_TRUE(track["chosen"].boolean);
    // The chosen track's entry repeats its record.
    for (const char* key : {"track_id", "duration", "handler_type", "bit_rate", "sample_count", "format"}) {
      EXPECT_EQ(track[key].type, (*records[i])[key].type) << key;
      EXPECT_EQ(track[key].number, (*records[i])[key].number) << key;
      EXPECT_EQ(track[key].text, (*records[i])[key].text) << key;
    }
  }
  EXPECT_EQ(tracks[0]["time_scale"].number, std::stod(Split(v.at("time_base"), '/')[1]));
  EXPECT_EQ(tracks[1]["time_scale"].number, std::stod(Split(a.at("time_base"), '/')[1]));
}

TEST_F(HalvaneToolTest, InfoCountsTracksAndMarksTheChosenOnes) {
  if (!Need({"mp4v_two_audio.mov"})) GTEST_SKIP() << movieProblem_;
  // One video and two sound tracks in QuickTime: one track of each kind is chosen.
  const std::optional<JsonValue> json = InfoJson(Movie("mp4v_two_audio.mov"));
  ASSERT_TRUE(json.has_value());
  const JsonValue& doc = *json;
  EXPECT_EQ(doc["movie"]["video_tracks"].number, 1);
  EXPECT_EQ(doc["movie"]["audio_tracks"].number, 2);
  ASSERT_EQ(doc["tracks"].items.size(), 3u);
  EXPECT_EQ(doc["tracks"][0]["format"].text, "mp4v");
  EXPECT_EQ(doc["video"]["format"].text, "mp4v");
  EXPECT_EQ(doc["video"]["profile"].number, 0);  // written for 'avc1' only
  int chosen = 0;
  for (const JsonValue& track : doc["tracks"].items) chosen += track["chosen"].boolean ? 1 : 0;
  EXPECT_EQ(chosen, 2);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(doc["tracks"][i]["kind"].text, "audio");
    EXPECT_EQ(doc["tracks"][i]["audio_codec_class"].number, 1);  // AAC LC, through 'wave'/'esds'
  }
  EXPECT_EQ(doc["tracks"][2]["sample_rate"].number, 22050);
  const JsonValue& chosenAudio = doc["tracks"][1]["chosen"].boolean ? doc["tracks"][1] : doc["tracks"][2];
  EXPECT_EQ(doc["audio"]["track_id"].number, chosenAudio["track_id"].number);

  // The readable form names the same chosen tracks.
  const ProcessResult text = Tool({"info", Movie("mp4v_two_audio.mov").string()});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("chosen video track"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("'mp4v'"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("22050 Hz"), std::string::npos) << text.out;
}

TEST_F(HalvaneToolTest, SamplesMatchFfprobePackets) {
  if (!Need({"avc_aac.mp4", "mp4v_two_audio.mov", "aac.m4a"})) GTEST_SKIP() << movieProblem_;
  const struct {
    const char* movie;
    int tracks;
  } movies[] = {{"avc_aac.mp4", 2}, {"mp4v_two_audio.mov", 3}, {"aac.m4a", 1}};
  for (const auto& m : movies) {
    for (int track = 0; track < m.tracks; ++track) {
      SCOPED_TRACE(std::string(m.movie) + " track " + std::to_string(track));
      const ProcessResult run = Tool({"samples", Movie(m.movie).string(), "--track", std::to_string(track)});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const std::vector<SampleLine> samples = ParseSamplesCsv(run.out);
      const std::vector<SampleLine> packets = ProbePackets(Movie(m.movie), track);
      const std::vector<int64_t> presented = ProbePresentationTimes(Movie(m.movie), track);
      ASSERT_FALSE(packets.empty());
      ASSERT_EQ(samples.size(), packets.size());
      ASSERT_EQ(presented.size(), packets.size());
      for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(samples[i].offset, packets[i].offset);
        EXPECT_EQ(samples[i].size, packets[i].size);
        EXPECT_EQ(samples[i].dts, packets[i].dts);
        EXPECT_EQ(samples[i].pts, presented[i]);
        EXPECT_EQ(samples[i].duration, packets[i].duration);
        EXPECT_EQ(samples[i].sync, packets[i].sync);
      }
    }
  }
}

TEST_F(HalvaneToolTest, SamplesDefaultToTheChosenVideoElseAudioTrack) {
  if (!Need({"avc_aac.mp4", "aac.m4a"})) GTEST_SKIP() << movieProblem_;
  for (const char* movie : {"avc_aac.mp4", "aac.m4a"}) {
    SCOPED_TRACE(movie);
    const ProcessResult byDefault = Tool({"samples", Movie(movie).string()});
    const ProcessResult first = Tool({"samples", "--track=0", Movie(movie).string()});
    ASSERT_EQ(byDefault.exitCode, 0) << byDefault.err;
    EXPECT_EQ(byDefault.out, first.out);
  }
}

TEST_F(HalvaneToolTest, UnicodePathAndUnprintableFourCCInJson) {
  if (!Need({"avc_aac.mp4"})) GTEST_SKIP() << movieProblem_;
  // A copy under a non-ASCII name whose sound sample entry type has a control
  // byte, a quote and a backslash.
  std::string bytes = ReadWholeFile(Movie("avc_aac.mp4"));
  const size_t moov = bytes.find("moov");
  ASSERT_NE(moov, std::string::npos);
  const size_t entry = bytes.find("mp4a", moov);
  ASSERT_NE(entry, std::string::npos);
  const char odd[4] = {'m', '\x01', '"', '\\'};
  bytes.replace(entry, 4, odd, 4);
  const fs::path path = dir_ / "fïlm ü.mp4";
  std::ofstream(path, std::ios::binary) << bytes;

  const std::optional<JsonValue> json = InfoJson(path);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["file"].text, path.string());
  EXPECT_EQ((*json)["audio"]["format"].text, FourCCToString(MakeFourCC('m', '\x01', '"', '\\')));
  EXPECT_EQ((*json)["audio"]["audio_codec_class"].number, 0xEC);
  EXPECT_EQ((*json)["video"]["format"].text, "avc1");
}

TEST_F(HalvaneToolTest, UnreadableFilesGiveOneLineNamingTheFile) {
  if (!Need({"avc_aac.mp4"})) GTEST_SKIP() << movieProblem_;
  std::ofstream(dir_ / "notes.txt") << "these are not the atoms you are looking for\n";
  std::ofstream(dir_ / "empty.mp4");
  // The first half of a file whose 'moov' ffmpeg wrote after the media data.
  const std::string whole = ReadWholeFile(Movie("avc_aac.mp4"));
  ASSERT_GT(whole.rfind("moov"), whole.size() / 2);
  std::ofstream(dir_ / "truncated.mp4", std::ios::binary) << whole.substr(0, whole.size() / 2);

  const struct {
    std::vector<std::string> arguments;
    std::string file;
    std::string reason;
  } cases[] = {
      {{"info"}, "missing.mp4", "cannot open"},
      {{"samples"}, "missing.mp4", "cannot open"},
      {{"info"}, ".", "cannot open"},
      {{"info", "--json"}, "notes.txt", "moov"},
      {{"samples"}, "truncated.mp4", "moov"},
      {{"info"}, "empty.mp4", "not a movie"},
      {{"samples", "--track", "7"}, "avc_aac.mp4", "no such track"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    const std::string file = (dir_ / c.file).string();
    arguments.push_back(file);
    SCOPED_TRACE(arguments[0] + " " + c.file);
    const ProcessResult run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
  }
}

TEST_F(HalvaneToolTest, BadCommandLinesPrintUsage) {
  // The command line is refused before any file is opened.
  const std::string movie = Movie("any.mp4").string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", movie},
      {"info"},
      {"info", movie, movie},
      {"info", movie, "--bogus"},
      {"samples", movie, "--json"},
      {"samples", movie, "--track"},
      {"samples", movie, "--track", "one"},
      {"samples", movie, "--track=-1"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& argument : arguments) shown += " " + argument;
    SCOPED_TRACE("halvane" + shown);
    const ProcessResult run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
  }
}

// The edit lists as ffmpeg reads them ('ffprobe -v trace' logs each track's
// edits, in the movie's time scale, which it logs too).
struct FfmpegEdit {
  int64_t duration = 0;  // movie time scale
  int64_t mediaTime = 0;
  double rate = 0;
};
struct FfmpegEdits {
  int64_t movieTimeScale = 0;
  std::map<int, std::vector<FfmpegEdit>> tracks;  // by stream index: file order
};

FfmpegEdits EditsAsFfmpegReadsThem(const std::string& path) {
  FfmpegEdits edits;
  const ProcessResult run = RunProcess({"ffprobe", "-v", "trace", "-i", path}, ffmpeg_fixtures::TemporaryFolder());
  EXPECT_EQ(run.exitCode, 0);
  int track = -1;
  for (const std::string& line : SplitLines(run.err)) {
    const size_t tag = line.find("] ");
    if (tag == std::string::npos) continue;
    const char* text = line.c_str() + tag + 2;
    long long a = 0, b = 0;
    int n = 0;
    double rate = 0;
    if (edits.movieTimeScale == 0 && std::sscanf(text, "time scale = %lld", &a) == 1) {
      edits.movieTimeScale = a;
    } else if (std::sscanf(text, "track[%d].edit_count = %lld", &n, &a) == 2) {
      track = n;
      edits.tracks[track];
    } else if (track >= 0 && std::sscanf(text, "duration=%lld time=%lld rate=%lf", &a, &b, &rate) == 3) {
      edits.tracks[track].push_back(FfmpegEdit{a, b, rate});
    }
  }
  return edits;
}

// info lists each track's edits: where each one starts on the movie's time
// line and for how long (100-ns units), its media time (-1: an empty edit)
// and rate; the track's duration is the edits' and its media duration the
// media header's; the filter's records give those presentation durations.
TEST_F(HalvaneToolTest, InfoListsEachTracksEditsAsFfmpegReadsThem) {
  for (const char* name : {"el-video-delayed", "el-audio-delayed", "el-cut-1.3", "el-last-sample-zero-no-edits"}) {
    SCOPED_TRACE(name);
    HALVANE_FFMPEG_MOVIE(movie, name);
    const FfmpegEdits ffmpeg = EditsAsFfmpegReadsThem(movie->path);
    ASSERT_GT(ffmpeg.movieTimeScale, 0);
    const std::optional<JsonValue> info = InfoJson(movie->path);
    ASSERT_TRUE(info.has_value());
    const JsonValue& tracks = (*info)["tracks"];
    ASSERT_EQ(tracks.items.size(), movie->probe.streams.size());
    const ProcessResult text = Tool({"info", movie->path});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    std::vector<std::string> editLines;  // of the text form, in order
    for (const std::string& line : SplitLines(text.out))
      if (line.rfind("    edit ", 0) == 0) editLines.push_back(line);
    size_t nextLine = 0;
    for (size_t t = 0; t < tracks.items.size(); ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      const JsonValue& edits = tracks[t]["edits"];
      ASSERT_EQ(edits.type, JsonValue::Array);
      const auto found = ffmpeg.tracks.find(int(t));
      const std::vector<FfmpegEdit> expected = found == ffmpeg.tracks.end() ? std::vector<FfmpegEdit>() : found->second;
      ASSERT_EQ(edits.items.size(), expected.size());
      auto hundredNs = [&](int64_t movieUnits) { return std::floor(double(movieUnits) * 1e7 / ffmpeg.movieTimeScale + 0.5); };
      int64_t at = 0;
      for (size_t e = 0; e < expected.size(); ++e) {
        SCOPED_TRACE("edit " + std::to_string(e));
        EXPECT_EQ(edits[e]["start"].number, hundredNs(at));
        EXPECT_EQ(edits[e]["duration"].number, hundredNs(expected[e].duration));
        EXPECT_EQ(edits[e]["media_time"].number, double(expected[e].mediaTime));
        EXPECT_EQ(edits[e]["rate"].number, expected[e].rate);
        at += expected[e].duration;
        ASSERT_LT(nextLine, editLines.size());
        const std::string& line = editLines[nextLine++];
        EXPECT_EQ(line.rfind("    edit " + std::to_string(e) + " ", 0), 0u) << line;
        const std::string what =
            expected[e].mediaTime < 0 ? std::string(": empty") : ": media time " + std::to_string(expected[e].mediaTime);
        EXPECT_NE(line.find(what), std::string::npos) << line;
      }
      if (!expected.empty()) {
        EXPECT_EQ(tracks[t]["duration"].number, hundredNs(at));
      }
      // The media header's duration, which ffprobe gives (edit lists ignored) in the time base.
      const ffmpeg_fixtures::ProbeStream& stream = movie->probe.streams[t];
      ASSERT_GT(stream.durationTs, 0);
      EXPECT_NEAR(tracks[t]["media_duration"].number,
                  double(stream.durationTs) * 1e7 * double(stream.timeBaseNum) / double(stream.timeBaseDen), 1.0);
    }
    EXPECT_EQ(nextLine, editLines.size());
    // The filter's records give the chosen tracks' durations.
    const JsonValue& filter = (*info)["filter"];
    for (const char* record : {"video_stream_info", "audio_stream_info"}) {
      SCOPED_TRACE(record);
      const JsonValue& stream = filter[record];
      bool found = false;
      for (const JsonValue& track : tracks.items) {
        if (track["track_id"].number != stream["track_id"].number) continue;
        EXPECT_EQ(stream["duration"].number, track["duration"].number);
        found = true;
      }
      EXPECT_TRUE(found) << "no track with the record's track ID";
    }
  }
}

TEST_F(HalvaneToolTest, HelpDocumentsTheCommands) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"info", "--help"}, {"samples", "x.mp4", "-h"}}) {
    SCOPED_TRACE(arguments[0]);
    const ProcessResult run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    for (const char* text : {"info FILE", "--json", "samples FILE", "--track", "index,offset,size,dts,pts,duration,sync",
                             "index,start,stop,size,sync,preroll,md5",
                             "video_codec_name", "Exit status"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
