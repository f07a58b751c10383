// Runs the halvane commands that work through the filter module (the tool in
// HALVANE_TOOL, the module in HALVANE_MODULE) on movies that ffmpeg makes at
// test time, and checks what they write against ffmpeg's and ffprobe's view of
// the same movies: info's filter part, the streams of dump (ffmpeg must decode
// them to the frames of the original), the contact sheet of thumbs, the
// registration round trip and the errors. Every run traces the module's life
// (HALVANE_TRACE_MODULE), and every run must end with the module unloaded.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RegistrationStore.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ToolRunner.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- processes

using namespace tool_runner;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------- JSON

// A strict reader for the tool's JSON output: any syntax error fails it.
struct JsonValue {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue& operator[](const std::string& key) const {
    static const JsonValue missing;
    for (const auto& member : members) {
      if (member.first == key) return member.second;
    }
    return missing;
  }
  const JsonValue& operator[](size_t index) const {
    static const JsonValue missing;
    return index < items.size() ? items[index] : missing;
  }
  bool Has(const std::string& key) const {
    for (const auto& member : members) {
      if (member.first == key) return true;
    }
    return false;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  std::optional<JsonValue> Document() {
    JsonValue value;
    if (!Value(&value)) return std::nullopt;
    Space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool StringBody(std::string* out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        c = text_[at_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (at_ + 4 > text_.size()) return false;
            const unsigned long code = std::stoul(text_.substr(at_, 4), nullptr, 16);
            at_ += 4;
            out->push_back(code < 0x80 ? static_cast<char>(code) : '?');
            continue;
          }
          default: break;
        }
      }
      out->push_back(c);
    }
    if (at_ >= text_.size()) return false;
    ++at_;
    return true;
  }
  bool Value(JsonValue* value) {
    Space();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value->type = JsonValue::Object;
      Space();
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        Space();
        std::string key;
        if (!StringBody(&key)) return false;
        Space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        JsonValue member;
        if (!Value(&member)) return false;
        value->members.emplace_back(key, std::move(member));
        Space();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == '}';
      }
    }
    if (c == '[') {
      ++at_;
      value->type = JsonValue::Array;
      Space();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        JsonValue item;
        if (!Value(&item)) return false;
        value->items.push_back(std::move(item));
        Space();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        return at_ < text_.size() && text_[at_++] == ']';
      }
    }
    if (c == '"') {
      value->type = JsonValue::String;
      return StringBody(&value->text);
    }
    if (Literal("null")) return true;
    if (Literal("true")) {
      value->type = JsonValue::Bool;
      value->boolean = true;
      return true;
    }
    if (Literal("false")) {
      value->type = JsonValue::Bool;
      return true;
    }
    const char* begin = text_.c_str() + at_;
    char* end = nullptr;
    value->number = std::strtod(begin, &end);
    if (end == begin) return false;
    value->type = JsonValue::Number;
    at_ += static_cast<size_t>(end - begin);
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// ---------------------------------------------------------------- the fixture

class ModuleClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tool = std::getenv("HALVANE_TOOL");
    const char* module = std::getenv("HALVANE_MODULE");
    if (!tool || !*tool || !fs::exists(tool)) {
      problem_ = "HALVANE_TOOL does not name the built halvane tool";
      return;
    }
    if (!module || !*module || !fs::exists(module)) {
      problem_ = "HALVANE_MODULE does not name the built MERLOX.ax";
      return;
    }
    tool_ = tool;
    module_ = module;
    dir_ = MakeScratchFolder("halvane-module-client");
    if (dir_.empty()) {
      problem_ = "cannot make a scratch folder";
      return;
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }
  void SetUp() override {
    if (!problem_.empty()) GTEST_SKIP() << problem_;
  }

  // The tool with the module traced; the trace lines are taken out of err and
  // checked: the module must have been loaded and unloaded.
  static ProcessResult Tool(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
    arguments.insert(arguments.begin(), tool_);
    environment.emplace("HALVANE_TRACE_MODULE", "1");
    ProcessResult run = RunProcess(arguments, dir_, environment);
    std::string rest;
    bool loaded = false, canUnload = false, unloaded = false;
    for (const std::string& line : SplitLines(run.err)) {
      if (line.rfind("halvane: module ", 0) == 0) {
        loaded |= Contains(line, ": loaded");
        canUnload |= Contains(line, ": DllCanUnloadNow S_OK");
        unloaded |= Contains(line, ": unloaded");
        continue;
      }
      rest += line + "\n";
    }
    if (loaded) {
      EXPECT_TRUE(canUnload) << "DllCanUnloadNow did not answer S_OK:\n" << run.err;
      EXPECT_TRUE(unloaded) << "the module was not unloaded:\n" << run.err;
    }
    run.err = rest;
    return run;
  }

  static ProcessResult Ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-v", "error", "-nostdin"});
    return RunProcess(arguments, dir_);
  }

  // The md5 column of ffmpeg's framemd5 of one stream of input.
  static std::vector<std::string> FrameMd5(const std::vector<std::string>& inputOptions, const std::string& input,
                                           const std::string& map) {
    std::vector<std::string> arguments = inputOptions;
    arguments.insert(arguments.end(), {"-i", input, "-map", map, "-f", "framemd5", "-"});
    const ProcessResult run = Ffmpeg(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> sums;
    for (const std::string& line : SplitLines(run.out)) {
      if (line.empty() || line[0] == '#') continue;
      const size_t comma = line.rfind(',');
      if (comma != std::string::npos) sums.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return sums;
  }

  // ffmpeg's decoding of one stream as raw bytes of the given format.
  static std::string Decoded(const std::string& input, const std::vector<std::string>& output) {
    std::vector<std::string> arguments = {"-i", input};
    arguments.insert(arguments.end(), output.begin(), output.end());
    arguments.push_back("-");
    const ProcessResult run = Ffmpeg(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  }

  static std::optional<JsonValue> InfoJson(const std::string& movie,
                                           std::map<std::string, std::string> environment = {}) {
    const ProcessResult run = Tool({"info", movie, "--json"}, std::move(environment));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::optional<JsonValue> json = JsonReader(run.out).Document();
    EXPECT_TRUE(json.has_value()) << "not valid JSON:\n" << run.out;
    return json;
  }

  // A fresh folder in the scratch folder.
  static fs::path Folder(const std::string& name) {
    const fs::path folder = dir_ / name;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return folder;
  }

  static std::string tool_;
  static std::string module_;
  static fs::path dir_;
  static std::string problem_;
};

std::string ModuleClientTest::tool_;
std::string ModuleClientTest::module_;
fs::path ModuleClientTest::dir_;
std::string ModuleClientTest::problem_;

const ffmpeg_fixtures::ProbeStream* StreamOf(const ffmpeg_fixtures::GeneratedMovie& movie, const std::string& type) {
  for (const auto& stream : movie.probe.streams) {
    if (stream.codecType == type) return &stream;
  }
  return nullptr;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}
uint32_t LittleEndian(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// ---------------------------------------------------------------- info

TEST_F(ModuleClientTest, InfoJsonHasTheFilterRecordsAndPins) {
  for (const char* name : {"h264-high-bframes", "aac-mp4"}) {
    SCOPED_TRACE(name);
    HALVANE_FFMPEG_MOVIE(movie, name);
    const auto* video = StreamOf(*movie, "video");
    const auto* audio = StreamOf(*movie, "audio");
    ASSERT_NE(audio, nullptr);
    const std::optional<JsonValue> json = InfoJson(movie->path);
    ASSERT_TRUE(json.has_value());
    const JsonValue& filter = (*json)["filter"];
    ASSERT_EQ(filter.type, JsonValue::Object) << (*json)["filter_error"].text;
    EXPECT_FALSE(filter["module"].text.empty());

    // The records as the filter reports them agree with the parser's and with ffprobe.
    EXPECT_EQ(filter["movie_info_result"].text, "S_OK");
    EXPECT_EQ(filter["movie_info"]["video_tracks"].number, video ? 1 : 0);
    EXPECT_EQ(filter["movie_info"]["audio_tracks"].number, 1);
    EXPECT_EQ(filter["movie_info"]["movie_duration"].number, (*json)["movie"]["movie_duration"].number);
    if (video) {
      EXPECT_EQ(filter["video_stream_info_result"].text, "S_OK");
      const JsonValue& v = filter["video_stream_info"];
      EXPECT_EQ(v["format"].text, "avc1");
      EXPECT_EQ(v["picture_width"].number, video->width);
      EXPECT_EQ(v["picture_height"].number, video->height);
      EXPECT_EQ(v["sample_count"].number, video->nbFrames);
      for (const char* key : {"track_id", "duration", "sample_count", "video_codec_class", "profile", "level"}) {
        EXPECT_EQ(v[key].number, (*json)["video"][key].number) << key;
      }
      EXPECT_EQ(filter["movie_info"]["movie_width"].number, video->width);
      EXPECT_EQ(filter["movie_info"]["movie_height"].number, video->height);
    } else {
      EXPECT_EQ(filter["video_stream_info"].type, JsonValue::Null);
      EXPECT_EQ(filter["video_stream_info_result"].text, "E_MOVIE_NO_TRACK");
    }
    EXPECT_EQ(filter["audio_stream_info_result"].text, "S_OK");
    const JsonValue& a = filter["audio_stream_info"];
    EXPECT_EQ(a["format"].text, "mp4a");
    EXPECT_EQ(a["sample_rate"].number, audio->sampleRate);
    for (const char* key : {"track_id", "duration", "sample_count", "audio_codec_class", "channel_count"}) {
      EXPECT_EQ(a[key].number, (*json)["audio"][key].number) << key;
    }

    // The decoded pins: RGB24 video with top-down rows, PCM audio.
    const JsonValue& pins = filter["pins"];
    ASSERT_EQ(pins.items.size(), video ? 2u : 1u);
    if (video) {
      EXPECT_EQ(pins[0]["name"].text, "Video Output");
      ASSERT_EQ(pins[0]["media_types"].items.size(), 1u);
      const JsonValue& t = pins[0]["media_types"][0];
      EXPECT_EQ(t["major"].text, "MEDIATYPE_Video");
      EXPECT_EQ(t["subtype"].text, "MEDIASUBTYPE_RGB24");
      EXPECT_EQ(t["format"].text, "FORMAT_VideoInfo");
      EXPECT_EQ(t["width"].number, video->width);
      EXPECT_EQ(t["height"].number, -video->height);
      EXPECT_EQ(t["bit_count"].number, 24);
      EXPECT_EQ(t["image_size"].number, ((video->width * 3 + 3) & ~3) * video->height);
    }
    const JsonValue& audioPin = pins[video ? 1 : 0];
    EXPECT_EQ(audioPin["name"].text, "Audio Output");
    ASSERT_EQ(audioPin["media_types"].items.size(), 1u);
    EXPECT_EQ(audioPin["media_types"][0]["subtype"].text, "MEDIASUBTYPE_PCM");
    EXPECT_EQ(audioPin["media_types"][0]["samples_per_sec"].number, audio->sampleRate);
    EXPECT_EQ(audioPin["media_types"][0]["bits_per_sample"].number, 16);

    // After CreateCompressedPins(TRUE, TRUE): compressed video, then compressed audio.
    EXPECT_EQ(filter["compressed_pins_result"].text, "S_OK");
    const JsonValue& compressed = filter["compressed_pins"];
    ASSERT_EQ(compressed.items.size(), video ? 2u : 1u);
    if (video) {
      EXPECT_EQ(compressed[0]["name"].text, "Video Output");
      ASSERT_EQ(compressed[0]["media_types"].items.size(), 2u);
      EXPECT_EQ(compressed[0]["media_types"][0]["subtype"].text, "'avc1'");
      EXPECT_EQ(compressed[0]["media_types"][1]["subtype"].text, "'AVC1'");
      EXPECT_EQ(compressed[0]["media_types"][0]["format"].text, "FORMAT_MPEG2Video");
      EXPECT_EQ(compressed[0]["media_types"][0]["flags"].number, 4);  // 4-byte NAL unit lengths
    }
    EXPECT_EQ(compressed[video ? 1 : 0]["name"].text, "Audio Output");
    EXPECT_EQ(compressed[video ? 1 : 0]["media_types"][0]["subtype"].text, "tag 0x00FF");
  }
}

TEST_F(ModuleClientTest, InfoWithoutTheModuleKeepsTheParserPartAndSaysWhy) {
  HALVANE_FFMPEG_MOVIE(movie, "aac-mp4");
  const std::string missing = (dir_ / "nowhere" / "MERLOX.ax").string();
  const std::optional<JsonValue> json = InfoJson(movie->path, {{"HALVANE_MODULE", missing}});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["filter"].type, JsonValue::Null);
  EXPECT_TRUE(Contains((*json)["filter_error"].text, missing)) << (*json)["filter_error"].text;
  EXPECT_EQ((*json)["audio"]["format"].text, "mp4a");

  const ProcessResult text = Tool({"info", movie->path, "--module", missing});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "filter: not available: cannot load the filter module " + missing)) << text.out;
}

// ---------------------------------------------------------------- dump

TEST_F(ModuleClientTest, CompressedDumpDecodesToTheOriginalsFrames) {
  // Audio is compared with the original read without its edit list: the list
  // hides the encoder's priming frames, which the stored stream keeps.
  const struct {
    const char* movie;
    const char* file;
    const char* map;
    bool ignoreEditList;
  } cases[] = {
      {"h264-high-bframes", "video.h264", "0:v:0", false},
      {"h264-high-bframes", "audio.aac", "0:a:0", true},
      {"mpeg4-asp", "video.m4v", "0:v:0", false},
      {"mpeg4-asp", "audio.aac", "0:a:0", true},
      {"mp3-mp4", "audio.mp3", "0:a:0", true},
  };
  std::map<std::string, fs::path> dumped;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.movie) + " " + c.file);
    HALVANE_FFMPEG_MOVIE(movie, c.movie);
    if (!dumped.count(c.movie)) {
      const fs::path out = Folder(std::string("compressed-") + c.movie);
      const ProcessResult run = Tool({"dump", movie->path, "-o", out.string(), "--compressed"});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(Contains(run.out, (out / c.file).string())) << run.out;
      dumped[c.movie] = out;
    }
    const std::string file = (dumped[c.movie] / c.file).string();
    const ProcessResult decode = Ffmpeg({"-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "");
    const std::vector<std::string> original =
        FrameMd5(c.ignoreEditList ? std::vector<std::string>{"-ignore_editlist", "1"} : std::vector<std::string>{},
                 movie->path, c.map);
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(FrameMd5({}, file, "0:0"), original);
  }
}

TEST_F(ModuleClientTest, CompressedDumpOfAnUndescribedCodecListsRawSamples) {
  HALVANE_FFMPEG_MOVIE(movie, "h263");  // 's263': no media type of its own
  const auto* video = StreamOf(*movie, "video");
  ASSERT_TRUE(video);
  const fs::path out = Folder("compressed-s263");
  const ProcessResult run = Tool({"dump", movie->path, "-o", out.string(), "--compressed"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The stored bytes as ffmpeg copies them out of the movie.
  EXPECT_EQ(ReadWholeFile(out / "video.raw"), Decoded(movie->path, {"-map", "0:v:0", "-c", "copy", "-f", "h263"}));
  const std::vector<std::string> lines = SplitLines(ReadWholeFile(out / "video.csv"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "index,start,stop,size,sync,offset");
  size_t packets = 0;
  for (const auto& packet : movie->probe.packets) packets += packet.streamIndex == video->index;
  uint64_t offset = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string index, start, stop, size, sync, at;
    std::getline(fields, index, ',');
    std::getline(fields, start, ',');
    std::getline(fields, stop, ',');
    std::getline(fields, size, ',');
    std::getline(fields, sync, ',');
    std::getline(fields, at, ',');
    ASSERT_EQ(index, std::to_string(i - 1));
    ASSERT_EQ(at, std::to_string(offset)) << lines[i];
    offset += std::stoull(size);
  }
  EXPECT_EQ(offset, fs::file_size(out / "video.raw"));
  EXPECT_EQ(lines.size() - 1, packets);  // one line per stored sample
}

TEST_F(ModuleClientTest, CompressedDumpOfBigEndianPcmWritesLittleEndianWav) {
  HALVANE_FFMPEG_MOVIE(movie, "pcm-s16be-mov");
  const fs::path out = Folder("compressed-twos");
  const ProcessResult run = Tool({"dump", movie->path, "-o", out.string(), "--compressed"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The pin connects as PCM and swaps the stored bytes: ffmpeg's little-endian decode.
  const std::string wav = ReadWholeFile(out / "audio.wav");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(44), Decoded(movie->path, {"-map", "0:a:0", "-f", "s16le"}));
}

TEST_F(ModuleClientTest, DecodedDumpEqualsTheDecodedStreamsAlsoBetweenStartAndStop) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");
  const auto* video = StreamOf(*movie, "video");
  const auto* audio = StreamOf(*movie, "audio");
  ASSERT_TRUE(video && audio);
  const std::string frames = Decoded(movie->path, {"-map", "0:v:0", "-pix_fmt", "bgr24", "-f", "rawvideo"});
  const size_t frameBytes = static_cast<size_t>(video->width * video->height * 3);
  ASSERT_GT(frames.size(), 0u);
  ASSERT_EQ(frames.size() % frameBytes, 0u);

  // The filter's audio is what the decoded audio pin delivers; the toolbox
  // behind it must give ffmpeg's decoding, channel for channel.
  const fs::path full = Folder("decoded-full");
  ProcessResult run = Tool({"dump", movie->path, "-o", full.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string wav = ReadWholeFile(full / "audio.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(LittleEndian(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  const uint32_t channels = LittleEndian(wav, 22, 2), rate = LittleEndian(wav, 24, 4);
  EXPECT_EQ(LittleEndian(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(rate, audio->sampleRate);
  EXPECT_EQ(LittleEndian(wav, 34, 2), 16u);
  EXPECT_EQ(LittleEndian(wav, 40, 4), wav.size() - 44);
  const std::string pcm = Decoded(movie->path, {"-map", "0:a:0", "-f", "s16le", "-ac", std::to_string(channels),
                                                "-ar", std::to_string(rate)});
  EXPECT_TRUE(wav.substr(44) == pcm) << wav.size() - 44 << " bytes against ffmpeg's " << pcm.size();
  EXPECT_TRUE(ReadWholeFile(full / "video.bgr") == frames);
  const std::string note = ReadWholeFile(full / "video.txt");
  EXPECT_TRUE(Contains(note, "-pix_fmt bgr24 -s " + std::to_string(video->width) + "x" + std::to_string(video->height)))
      << note;

  // 0.4 s to 0.8 s of a 15 frames/s movie: frames 6 to 11, and the audio frames of that span.
  const fs::path part = Folder("decoded-part");
  run = Tool({"dump", movie->path, "-o", part.string(), "--start", "0.4", "--stop", "0.8"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(video->nbFrames, 15);  // one second at 15 frames/s
  EXPECT_TRUE(ReadWholeFile(part / "video.bgr") == frames.substr(6 * frameBytes, 6 * frameBytes));
  const std::string partWav = ReadWholeFile(part / "audio.wav");
  const size_t bytesPerSecond = size_t{rate} * channels * 2;
  ASSERT_GE(partWav.size(), 44u);
  EXPECT_TRUE(partWav.substr(44) == pcm.substr(bytesPerSecond * 4 / 10, bytesPerSecond * 4 / 10))
      << partWav.size() - 44 << " bytes";
}

// ---------------------------------------------------------------- thumbs

TEST_F(ModuleClientTest, ThumbsSheetHasTheDocumentedLayoutAndTheFramesOfItsTimes) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const auto* video = StreamOf(*movie, "video");
  ASSERT_NE(video, nullptr);
  ASSERT_EQ(video->width, 160);  // no wider than a thumbnail: cells hold the frames unscaled
  const int64_t w = video->width, h = video->height;
  const std::string frames = Decoded(movie->path, {"-map", "0:v:0", "-pix_fmt", "rgb24", "-f", "rawvideo"});
  const size_t frameBytes = static_cast<size_t>(w * h * 3);
  ASSERT_GT(frames.size(), 0u);

  const struct {
    int count;
    int64_t columns, rows;
  } cases[] = {{5, 3, 2}, {1, 1, 1}, {12, 4, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string sheet = (dir_ / ("sheet-" + std::to_string(c.count) + ".png")).string();
    const ProcessResult run = Tool({"thumbs", movie->path, "-o", sheet, "--count", std::to_string(c.count)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const int64_t width = c.columns * w + (c.columns + 1) * 8, height = c.rows * (h + 22) + (c.rows + 1) * 8;
    const std::string png = ReadWholeFile(sheet);
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(png, 16), width);
    EXPECT_EQ(BigEndian32(png, 20), height);
    EXPECT_EQ(png[24], 8);  // bits per channel
    EXPECT_EQ(png[25], 2);  // RGB

    // Each cell holds the frame whose time stdout gives for it.
    const std::string rgb = Decoded(sheet, {"-f", "rawvideo", "-pix_fmt", "rgb24"});
    ASSERT_EQ(rgb.size(), static_cast<size_t>(width * height * 3));
    std::vector<int64_t> shown;
    for (const std::string& line : SplitLines(run.out)) {
      int number = 0, minutes = 0, seconds = 0, millis = 0;
      if (std::sscanf(line.c_str(), " %d %d:%d.%d", &number, &minutes, &seconds, &millis) == 4) {
        shown.push_back((minutes * 60 + seconds) * 1000 + millis);
      }
    }
    ASSERT_EQ(shown.size(), static_cast<size_t>(c.count)) << run.out;
    for (int i = 0; i < c.count; ++i) {
      const int64_t frame = std::llround(static_cast<double>(shown[i]) * 15 / 1000);  // 15 frames/s
      ASSERT_LT(static_cast<size_t>(frame) * frameBytes, frames.size());
      const int64_t x0 = 8 + (i % c.columns) * (w + 8), y0 = 8 + (i / c.columns) * (h + 22 + 8);
      bool same = true;
      for (int64_t y = 0; y < h && same; ++y) {
        same = rgb.compare(static_cast<size_t>(((y0 + y) * width + x0) * 3), static_cast<size_t>(w * 3), frames,
                           static_cast<size_t>(frame) * frameBytes + static_cast<size_t>(y * w * 3),
                           static_cast<size_t>(w * 3)) == 0;
      }
      EXPECT_TRUE(same) << "cell " << i << " is not frame " << frame << " (" << shown[i] << " ms)";
      if (i > 0) {
        EXPECT_GT(shown[i], shown[i - 1]);
      }
    }
  }
}

// ---------------------------------------------------------------- registration

TEST_F(ModuleClientTest, RegisterAndUnregisterRoundTripInTheStoreGiven) {
  const std::string store = (dir_ / "registration" / "registry").string();
  const std::string classKey = "CLSID\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}";
  const std::string filterKey =
      "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}";

  ProcessResult run = Tool({"register"}, {{"HALVANE_REGISTRY", store}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Contains(run.out, "registration store: " + store)) << run.out;
  CRegistrationStore contents;
  ASSERT_EQ(contents.Load(store), ERROR_SUCCESS);
  std::string text;
  const RegistryValue* name = contents.GetValue(classKey, "");
  ASSERT_NE(name, nullptr);
  ASSERT_TRUE(CRegistrationStore::ValueText(*name, &text));
  EXPECT_EQ(text, "Halvane QT Source Filter");
  const RegistryValue* server = contents.GetValue(classKey + "\\InprocServer32", "");
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(CRegistrationStore::ValueText(*server, &text));
  EXPECT_EQ(fs::canonical(text), fs::canonical(module_));
  EXPECT_TRUE(Contains(run.out, text)) << run.out;
  EXPECT_TRUE(contents.KeyExists(filterKey));

  run = Tool({"unregister"}, {{"HALVANE_REGISTRY", store}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  CRegistrationStore after;
  ASSERT_EQ(after.Load(store), ERROR_SUCCESS);
  EXPECT_FALSE(after.KeyExists(classKey));
  EXPECT_FALSE(after.KeyExists(filterKey));
  EXPECT_TRUE(Contains(run.out, "removed")) << run.out;
}

// ---------------------------------------------------------------- failures

TEST_F(ModuleClientTest, FailuresGiveOneLineWithTheFileAndTheHResultAndStatus2) {
  HALVANE_FFMPEG_MOVIE(audioOnly, "aac-mp4");
  std::ofstream(dir_ / "notes.txt") << "not a movie at all\n";
  const std::string missing = (dir_ / "missing.mp4").string();
  const std::string notes = (dir_ / "notes.txt").string();
  const std::string out = (dir_ / "failed-dump").string();
  const std::string png = (dir_ / "failed.png").string();
  const struct {
    std::vector<std::string> arguments;
    std::string file;
    std::string reason;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {{"dump", missing, "-o", out}, missing, "E_MOVIE_QT_OPEN", {}},
      {{"dump", missing, "-o", out, "--compressed"}, missing, "0x80050002 (E_MOVIE_QT_OPEN)", {}},
      {{"thumbs", missing, "-o", png}, missing, "E_MOVIE_QT_OPEN", {}},
      {{"info", missing}, missing, "E_MOVIE_QT_OPEN", {}},
      {{"dump", notes, "-o", out}, notes, "E_MOVIE_QT_OPEN", {}},
      {{"thumbs", audioOnly->path, "-o", png}, audioOnly->path, "no decoded video pin", {}},
      {{"dump", audioOnly->path, "-o", out, "--start", "30"}, audioOnly->path, "at or after the end", {}},
      {{"dump", audioOnly->path, "-o", out}, audioOnly->path, "cannot load the filter module /nowhere/MERLOX.ax",
       {{"HALVANE_MODULE", "/nowhere/MERLOX.ax"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.file);
    const ProcessResult run = Tool(c.arguments, c.environment);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(SplitLines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(Contains(run.err, c.file)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.reason)) << run.err;
  }
  EXPECT_FALSE(fs::exists(out));  // nothing is made for a movie that cannot be loaded
  EXPECT_FALSE(fs::exists(png));
}

TEST_F(ModuleClientTest, BadCommandLinesPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"dump", "movie.mp4"},                               // no -o
      {"dump", "-o", "dir"},                               // no FILE
      {"dump", "movie.mp4", "-o", "dir", "--start", "x"},  // not a time
      {"dump", "movie.mp4", "-o", "dir", "--start", "2", "--stop", "1"},
      {"dump", "movie.mp4", "-o", "dir", "--bogus"},
      {"thumbs", "movie.mp4", "-o", "s.png", "--count", "0"},
      {"thumbs", "movie.mp4"},
      {"register", "extra"},
      {"info", "movie.mp4", "--module"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& argument : arguments) shown += " " + argument;
    SCOPED_TRACE("halvane" + shown);
    const ProcessResult run = Tool(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Contains(run.err, "usage:")) << run.err;
  }
  const ProcessResult help = Tool({"dump", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* text : {"dump FILE -o DIR", "--compressed", "thumbs FILE -o SHEET.png", "register",
                           "HALVANE_MODULE", "HALVANE_REGISTRY", "compressed_pins"}) {
    EXPECT_TRUE(Contains(help.out, text)) << text;
  }
}

}  // namespace
