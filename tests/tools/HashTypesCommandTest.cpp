// Runs `halvane hash` and `halvane types` (the tool's path in HALVANE_TOOL) on
// movies that ffmpeg makes at test time: the hash lines against the packets of
// ffmpeg's framemd5 for the same stream (by sample number) and ffprobe's
// presentation times with edit lists applied, the media types against
// ffprobe's view of the stream and ffmpeg's decoder configuration.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Md5.h"
#include "tests/support/ToolRunner.h"

namespace {

namespace fs = std::filesystem;

using namespace tool_runner;

// ---------------------------------------------------------------- the tool's output

struct HashLine {
  // start and stop are in units of 100 ns: the tests compare them with FrameMd5::Time, which
  // scales seconds by 1e7.
  int64_t index = 0, start = 0, stop = 0, size = 0;
  bool sync = false, preroll = false;
  std::string md5;
};

// Failures are recorded with EXPECT and not ASSERT, because ASSERT can only be used in a function
// returning void. Parsing stops at the first row without seven fields and returns the rows read so
// far, so a caller must still check the size before it indexes the result.
std::vector<HashLine> ParseHash(const std::string& csv) {
  std::vector<HashLine> lines;
  const std::vector<std::string> text = SplitLines(csv);
  EXPECT_FALSE(text.empty());
  if (text.empty()) return lines;
  // The header row is compared as a whole, so adding, renaming or reordering a column fails here
  // before the fields below are read by position.
  EXPECT_EQ(text[0], "index,start,stop,size,sync,preroll,md5");
  for (size_t i = 1; i < text.size(); ++i) {
    const std::vector<std::string> fields = Split(text[i], ',');
    EXPECT_EQ(fields.size(), 7u) << text[i];
    if (fields.size() != 7) break;
    EXPECT_TRUE(fields[4] == "0" || fields[4] == "1") << text[i];
    EXPECT_TRUE(fields[5] == "0" || fields[5] == "1") << text[i];
    EXPECT_EQ(fields[6].size(), 32u) << text[i];
    lines.push_back(HashLine{std::stoll(fields[0]), std::stoll(fields[1]), std::stoll(fields[2]), std::stoll(fields[3]),
                             fields[4] == "1", fields[5] == "1", fields[6]});
    // Numbered by sample, in sample order from the first one delivered.
    if (lines.size() > 1) {
      // Only consecutive numbering is required. The first index may be above 0, which the H.264
      // and AAC test allows for by looking packets up by index instead of by row.
      EXPECT_EQ(lines.back().index, lines[lines.size() - 2].index + 1) << text[i];
    }
  }
  return lines;
}

// One media type of the types output: its "name: value" lines and the bytes
// of its hex dump.
struct TypeRecord {
  // Keyed by the name as printed, without its indentation, e.g. "hdr.bmiHeader.biWidth". A name
  // printed twice in one media type keeps its last value. The tests read with at(), so a name that
  // is absent throws and fails the test.
  std::map<std::string, std::string> fields;
  std::vector<uint8_t> trailing;
};

struct TrackTypes {
  // Kept whole, so that the tests can compare the track number, kind and number of types in one
  // string.
  std::string head;  // the track's line
  std::vector<TypeRecord> types;
};

// A small state machine driven by indentation: a track line opens a track, a media type line opens
// a type in the latest track, and the deeper lines fill the latest type. The six-space test has to
// come before the four-space one, since a hex row starts with four spaces too and would otherwise
// be taken for a field.
std::vector<TrackTypes> ParseTypes(const std::string& text) {
  std::vector<TrackTypes> tracks;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("track ", 0) == 0) {
      tracks.push_back(TrackTypes{line, {}});
    } else if (line.rfind("  media type ", 0) == 0) {
      EXPECT_FALSE(tracks.empty()) << line;
      if (!tracks.empty()) tracks.back().types.emplace_back();
    } else if (line.rfind("      ", 0) == 0) {  // a hex dump row: offset, up to 16 bytes, characters
      EXPECT_TRUE(!tracks.empty() && !tracks.back().types.empty()) << line;
      if (tracks.empty() || tracks.back().types.empty()) continue;
      // Keeps 59 columns: 6 of indentation, 4 of offset, 1 space and 16 cells of 3. This cuts off
      // the character column, whose text could otherwise be read as more bytes. A shorter last row
      // is no problem, as substr stops at the end of the line.
      std::istringstream row(line.substr(0, 6 + 4 + 1 + 16 * 3));
      std::string offset, byte;
      row >> offset;
      // The printed offset must equal the number of bytes gathered so far, so a lost or repeated
      // row shows up. With two full rows read, the third has to say 0020, which is 32.
      EXPECT_EQ(std::stoul(offset, nullptr, 16), tracks.back().types.back().trailing.size()) << line;
      while (row >> byte) tracks.back().types.back().trailing.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    } else if (line.rfind("    ", 0) == 0) {
      // The first ": " separates name and value, so a value may contain that pair of characters
      // itself.
      const size_t colon = line.find(": ");
      EXPECT_NE(colon, std::string::npos) << line;
      EXPECT_TRUE(!tracks.empty() && !tracks.back().types.empty()) << line;
      if (colon == std::string::npos || tracks.empty() || tracks.back().types.empty()) continue;
      tracks.back().types.back().fields[Trim(line.substr(0, colon))] = line.substr(colon + 2);
    } else {
      // Any line that fits none of the four shapes fails the test, so new kinds of output have to
      // be taught to this parser.
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return tracks;
}

// ---------------------------------------------------------------- ffmpeg's view

struct Packet {
  // pts and duration count ticks of the stream's time base and need FrameMd5::Time before they can
  // be compared with the tool's times.
  int64_t pts = 0, duration = 0, size = 0;
  std::string md5;
};

struct FrameMd5 {
  int64_t tbNum = 0, tbDen = 1;
  int64_t extradataSize = 0;
  std::string extradataMd5;
  std::vector<Packet> packets;
  // Converts ticks to 100 ns units, rounded to the nearest. With a time base of 1/12800, 512 ticks
  // give 512 * 1e7 / 12800 = 400000, or 40 ms. If no time base line was parsed, tbNum stays 0 and
  // every result is 0.
  int64_t Time(int64_t t) const {
    return static_cast<int64_t>(std::floor(double(t) * double(tbNum) * 1e7 / double(tbDen) + 0.5));
  }
};

// Reads only the header lines of stream 0, which is enough because Ffmpeg() maps a single stream
// into the output. Other header lines match nothing and are skipped.
FrameMd5 ParseFrameMd5(const std::string& text) {
  FrameMd5 result;
  for (const std::string& line : SplitLines(text)) {
    long long a = 0, b = 0, c = 0, d = 0, e = 0;
    // Room for the 63 characters that %63s may store, plus the terminator.
    char hash[64] = {0};
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &a, &b) == 2) {
      result.tbNum = a;
      result.tbDen = b;
    } else if (std::sscanf(line.c_str(), "#extradata 0, %lld, %63s", &a, hash) == 2) {
      result.extradataSize = a;
      result.extradataMd5 = hash;
    } else if (line[0] != '#' &&
               std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &a, &b, &c, &d, &e, hash) == 6) {
      // A row holds stream, dts, pts, duration, size and hash. The dts, in b, is dropped. Rows
      // keep the order of the file, so the position in packets serves as the sample number.
      result.packets.push_back(Packet{c, d, e, hash});
    }
  }
  return result;
}

// The tool path, the scratch folder and the movies are shared by the whole suite, so each movie is
// encoded at most once when encoding succeeds. A missing prerequisite is stored in problem_ and
// turns every test into a skip, not a failure.
class HashTypesCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tool_ = ToolPath();
    if (tool_.empty()) {
      // Returning here leaves dir_ empty, which tells TearDownTestSuite that there is no folder to
      // remove.
      problem_ = "HALVANE_TOOL is not set";
      return;
    }
    dir_ = MakeScratchFolder("halvane-hash");
    if (dir_.empty()) {
      problem_ = "no temporary folder";
      return;
    }
    if (RunProcess({"ffmpeg", "-version"}, dir_).exitCode != 0 || RunProcess({"ffprobe", "-version"}, dir_).exitCode != 0)
      problem_ = "ffmpeg or ffprobe is missing";
  }

  static void TearDownTestSuite() {
    if (!dir_.empty()) {
      // The overload with an error code reports a failed removal through its argument instead of
      // throwing out of the teardown.
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test has to look at
    // problem_ itself.
    if (!problem_.empty()) GTEST_SKIP() << problem_;
  }

  // A one-second movie made by ffmpeg on first use; empty (test skipped) when
  // an encoder is missing.
  static fs::path Movie(const std::string& name) {
    // One second at 25 frames per second gives the 25 frames that the sync sample count in the
    // MPEG-4 test relies on.
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"};
    const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=22050"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> all;
      for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
      return all;
    };
    const std::map<std::string, std::vector<std::string>> recipes = {
        // H.264 High with B-frames (composition offsets) and AAC.
        {"avc_aac.mp4", join({video, sine,
                              {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
                               "-g", "10", "-c:a", "aac"}})},
        // MPEG-4 Visual with a timecode track, in QuickTime.
        {"mp4v_tmcd.mov", join({video, {"-c:v", "mpeg4", "-g", "10", "-timecode", "01:00:00:00"}})},
        {"mp3.mp4", join({sine, {"-c:a", "libmp3lame", "-b:a", "32k"}})},
    };
    const fs::path path = dir_ / name;
    // An existing file is taken as complete, which holds only because a failed run deletes its
    // output below.
    if (fs::exists(path)) return path;
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-nostdin"};
    // at() throws for a name without a recipe, so a new movie has to be added to the map before a
    // test can ask for it.
    const std::vector<std::string>& recipe = recipes.at(name);
    command.insert(command.end(), recipe.begin(), recipe.end());
    command.push_back(path.string());
    const ProcessResult made = RunProcess(command, dir_);
    if (made.exitCode != 0) {
      std::error_code ignored;
      // ffmpeg may leave a partial file behind when it fails. Without this removal the next test
      // asking for the same movie would find it and use it.
      fs::remove(path, ignored);
      return {};
    }
    return path;
  }

  // The arguments are taken by value because the tool's path is inserted in front of them.
  static ProcessResult Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool_);
    return RunProcess(arguments, dir_);
  }

  // Lists the packets as stored: -ignore_editlist stands before -i because it is an option of the
  // input, and -c copy makes framemd5 hash the coded bytes and not decoded frames. Mapping one
  // stream makes it output stream 0, the one ParseFrameMd5 looks for.
  static FrameMd5 Ffmpeg(const fs::path& movie, const std::string& map) {
    const ProcessResult run = RunProcess({"ffmpeg", "-v", "error", "-nostdin", "-ignore_editlist", "1", "-i",
                                          movie.string(), "-map", map, "-c", "copy", "-f", "framemd5", "-"},
                                         dir_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return ParseFrameMd5(run.out);
  }

  // ffprobe's packets of one stream with edit lists applied: presentation
  // times (in the stream's time base) and whether the edits leave them out.
  struct Presented {
    int64_t pts = 0;
    bool discard = false;
  };
  // The entries come in packet order, so entry k can be set beside packet k of Ffmpeg(). A line
  // without a pts is left out and would shift the later ones, so callers compare the two sizes
  // first.
  static std::vector<Presented> ProbePresented(const fs::path& movie, const std::string& stream) {
    const ProcessResult run = RunProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                          "packet=pts,flags", "-of", "csv=p=0", movie.string()},
                                         dir_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Presented> packets;
    for (const std::string& line : SplitLines(run.out)) {
      const std::vector<std::string> fields = Split(line, ',');
      if (fields.size() < 2 || fields[0].empty()) continue;
      // ffprobe marks a packet to be decoded but not shown with a D among its flags.
      packets.push_back(Presented{std::stoll(fields[0]), fields[1].find('D') != std::string::npos});
    }
    return packets;
  }

  // One field of ffprobe's report on stream `index`.
  static std::string Probe(const fs::path& movie, int index, const std::string& field) {
    // nw=1 and nk=1 drop the section wrapper and the key, leaving the bare value. The exit code is
    // not checked: a run without output gives an empty string, which then fails the caller's
    // comparison.
    const ProcessResult run = RunProcess({"ffprobe", "-v", "error", "-select_streams", std::to_string(index),
                                          "-show_entries", "stream=" + field, "-of", "default=nw=1:nk=1",
                                          movie.string()},
                                         dir_);
    const auto lines = SplitLines(run.out);
    return lines.empty() ? "" : Trim(lines[0]);
  }

  // Static because googletest builds a new fixture object for each test, while these values have
  // to last for the suite.
  static std::string tool_;
  static fs::path dir_;
  static std::string problem_;
};

std::string HashTypesCommandTest::tool_;
fs::path HashTypesCommandTest::dir_;
std::string HashTypesCommandTest::problem_;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body. It also declares var in the test's own scope, so it cannot be wrapped
// in a block.
#define NEED_MOVIE(var, name)                                          \
  const fs::path var = Movie(name);                                    \
  if (var.empty()) GTEST_SKIP() << "ffmpeg could not make " << (name)

// ---------------------------------------------------------------- hash

TEST_F(HashTypesCommandTest, HashLinesAreFfmpegsPacketsForH264AndAac) {
  NEED_MOVIE(movie, "avc_aac.mp4");
  const struct {
    std::vector<std::string> args;
    std::string map;
    std::string select;  // ffprobe's stream specifier
  } streams[] = {{{"hash", movie.string()}, "0:v:0", "v:0"},  // the chosen video track by default
                 {{"hash", movie.string(), "--track", "1"}, "0:a:0", "a:0"}};
  for (const auto& stream : streams) {
    SCOPED_TRACE(stream.map);
    const ProcessResult run = Tool(stream.args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<HashLine> lines = ParseHash(run.out);
    const FrameMd5 ffmpeg = Ffmpeg(movie, stream.map);  // the stored samples, in the track's time base
    const std::vector<Presented> presented = ProbePresented(movie, stream.select);
    // Equal sizes are what allow one index k to be used for both lists below.
    ASSERT_EQ(presented.size(), ffmpeg.packets.size());
    ASSERT_FALSE(lines.empty());
    // Decoding has to be able to start at the first sample delivered, even where that one is only
    // preroll.
    EXPECT_TRUE(lines[0].sync);
    std::vector<bool> listed(ffmpeg.packets.size(), false);
    for (const HashLine& line : lines) {
      SCOPED_TRACE(line.index);
      ASSERT_GE(line.index, 0);
      // Fatal, along with the check before it, since the index is used as a subscript right after.
      ASSERT_LT(line.index, int64_t(ffmpeg.packets.size()));
      const auto k = size_t(line.index);
      const Packet& p = ffmpeg.packets[k];
      EXPECT_EQ(line.md5, p.md5);
      EXPECT_EQ(line.size, p.size);
      // One unit of slack, because start and stop are each rounded to whole units. An AAC frame of
      // 1024 samples at 22050 Hz lasts 464399.09 units, so the difference can come out as 464399
      // or 464400.
      EXPECT_NEAR(double(line.stop - line.start), double(ffmpeg.Time(p.duration)), 1.0);
      // Shown where ffmpeg plays the packet, at its presentation time; the
      // packets the edit list leaves out (AAC's priming) only as preroll.
      EXPECT_EQ(line.preroll, presented[k].discard);
      if (!line.preroll) {
        // The start is compared only for samples that are shown. For preroll just the flag, hash,
        // size and duration are checked.
        EXPECT_NEAR(double(line.start), double(ffmpeg.Time(presented[k].pts)), 2.0);
      }
      listed[k] = true;
    }
    // The loop above shows that what was listed is right; this one shows that nothing played is
    // missing. Discarded packets may be absent, as the tool need not deliver all of them.
    for (size_t k = 0; k < presented.size(); ++k) {
      if (!presented[k].discard) {
        EXPECT_TRUE(listed[k]) << "packet " << k << " is played by ffmpeg";
      }
    }
  }
}

TEST_F(HashTypesCommandTest, HashPutsTheConfigurationBeforeMpeg4SyncSamples) {
  NEED_MOVIE(movie, "mp4v_tmcd.mov");
  const ProcessResult run = Tool({"hash", movie.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<HashLine> lines = ParseHash(run.out);
  const FrameMd5 ffmpeg = Ffmpeg(movie, "0:v:0");
  ASSERT_EQ(lines.size(), ffmpeg.packets.size());
  // With an empty configuration the size check for sync samples would pass even if nothing were
  // put in front of them.
  ASSERT_GT(ffmpeg.extradataSize, 0);
  int sync = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].index, int64_t(i));
    if (lines[i].sync) {
      ++sync;
      // The hash is not compared here: the tool's covers configuration plus packet, while
      // framemd5's covers the packet alone. The sum of the sizes is the evidence for the prefix.
      EXPECT_EQ(lines[i].size, ffmpeg.packets[i].size + ffmpeg.extradataSize);
    } else {
      EXPECT_EQ(lines[i].size, ffmpeg.packets[i].size);
      EXPECT_EQ(lines[i].md5, ffmpeg.packets[i].md5);
    }
  }
  // Frames 0, 10 and 20 at the latest have to start a group, which makes three. The encoder may
  // add more, so this is a lower bound.
  EXPECT_GE(sync, 3);  // 25 frames in groups of at most 10
}

// Two kinds of refusal share exit code 2: a request that cannot be served gives one line on stderr
// and nothing on stdout, and a malformed command line gives the usage text.
TEST_F(HashTypesCommandTest, HashRefusesWhatItCannotStream) {
  NEED_MOVIE(movie, "mp4v_tmcd.mov");
  const struct {
    std::vector<std::string> args;
    std::string message;  // in the one line on stderr
  } cases[] = {
      {{"hash", movie.string(), "--track", "1"}, "track 1 (other): no media type describes its codec"},
      {{"hash", movie.string(), "--track", "2"}, "no such track: 2 (the movie has 2 tracks"},
      {{"hash", (dir_ / "missing.mov").string()}, "cannot open"},
      {{"hash", (dir_ / "text.mov").string()}, "not a movie"},
  };
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the tool opens it.
  std::ofstream(dir_ / "text.mov") << "a text file, not a movie\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult run = Tool(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(SplitLines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // In turn: no movie, a track that is not a number, an option that types does not take, and one
  // movie too many.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"hash"},
                                               std::vector<std::string>{"hash", movie.string(), "--track", "x"},
                                               std::vector<std::string>{"types", movie.string(), "--track", "0"},
                                               std::vector<std::string>{"types", movie.string(), movie.string()}}) {
    const ProcessResult run = Tool(args);
    EXPECT_EQ(run.exitCode, 2) << args.back();
    EXPECT_NE(run.err.find("usage: halvane"), std::string::npos) << run.err;
  }
}

// ---------------------------------------------------------------- types

TEST_F(HashTypesCommandTest, TypesOfH264AndAacMatchTheStreams) {
  NEED_MOVIE(movie, "avc_aac.mp4");
  const ProcessResult run = Tool({"types", movie.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<TrackTypes> tracks = ParseTypes(run.out);
  ASSERT_EQ(tracks.size(), 2u);

  EXPECT_EQ(tracks[0].head, "track 0 (video, 'avc1'): 2 media types");
  ASSERT_EQ(tracks[0].types.size(), 2u);
  // The first group of the GUID is the four-character code read as a little-endian number: 'avc1'
  // is the bytes 61 76 63 31, printed as 31637661. The order matters too, as the loop compares by
  // position.
  const char* subtypes[] = {"31637661-0000-0010-8000-00AA00389B71 'avc1'",
                            "31435641-0000-0010-8000-00AA00389B71 'AVC1'"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TypeRecord& t = tracks[0].types[i];
    EXPECT_EQ(t.fields.at("major type"), "73646976-0000-0010-8000-00AA00389B71 MEDIATYPE_Video");
    EXPECT_EQ(t.fields.at("subtype"), subtypes[i]);
    EXPECT_EQ(t.fields.at("format type"), "E06D80E3-DB46-11CF-B4D1-00805F6CBBEA FORMAT_MPEG2Video");
    EXPECT_EQ(t.fields.at("hdr.bmiHeader.biWidth"), Probe(movie, 0, "width"));
    EXPECT_EQ(t.fields.at("hdr.bmiHeader.biHeight"), Probe(movie, 0, "height"));
    // The test picture has square pixels, so the aspect ratio equals the picture size; X is
    // expected as the plain width, not reduced to 4:3.
    EXPECT_EQ(t.fields.at("hdr.dwPictAspectRatioX"), Probe(movie, 0, "width"));
    EXPECT_EQ(t.fields.at("hdr.bmiHeader.biCompression"), "'avc1' (0x31637661)");
    EXPECT_EQ(t.fields.at("dwProfile"), "100");  // High
    EXPECT_EQ(t.fields.at("dwLevel"), Probe(movie, 0, "level"));
    EXPECT_EQ(t.fields.at("dwFlags"), "4");  // NAL lengths of 4 bytes
    // The sequence header: the parameter sets, each behind its 16-bit length,
    // a sequence parameter set (NAL type 7) first.
    const size_t header = std::stoul(t.fields.at("cbSequenceHeader"));
    // The dump may be longer than the sequence header but not shorter, since the header is read
    // from its start.
    ASSERT_GE(t.trailing.size(), header);
    ASSERT_GT(header, 3u);
    // The length is big-endian and does not count its own two bytes. With a length of 25 the first
    // set fills bytes 2 to 26, the next length bytes 27 and 28, and the second set starts at 29,
    // which is spsLength + 4.
    const size_t spsLength = size_t(t.trailing[0]) << 8 | t.trailing[1];
    // The low five bits of a NAL unit's first byte hold its type; the mask removes the reference
    // bits above them.
    EXPECT_EQ(t.trailing[2] & 0x1F, 7);
    ASSERT_LT(spsLength + 2, header);
    EXPECT_EQ(t.trailing[spsLength + 4] & 0x1F, 8);  // then a picture parameter set
  }

  EXPECT_EQ(tracks[1].head, "track 1 (audio, 'mp4a'): 1 media type");
  ASSERT_EQ(tracks[1].types.size(), 1u);
  const TypeRecord& a = tracks[1].types[0];
  EXPECT_EQ(a.fields.at("subtype"), "000000FF-0000-0010-8000-00AA00389B71 wave format tag 0x00FF");
  EXPECT_EQ(a.fields.at("format type"), "05589F81-C356-11CE-BF01-00AA0055595A FORMAT_WaveFormatEx");
  // Only the text from the comma on is compared, because the byte count before it varies with the
  // size of the decoder configuration.
  EXPECT_EQ(a.fields.at("format block").substr(a.fields.at("format block").find(", ")), ", WAVEFORMATEX");
  EXPECT_EQ(a.fields.at("wFormatTag"), "0x00FF");
  EXPECT_EQ(a.fields.at("nSamplesPerSec"), Probe(movie, 1, "sample_rate"));
  EXPECT_EQ(a.fields.at("cbSize"), std::to_string(a.trailing.size()));
  // The extra bytes begin with ffmpeg's decoder configuration (the
  // AudioSpecificConfig), then the format reversed and the sample count.
  const FrameMd5 ffmpeg = Ffmpeg(movie, "0:a:0");
  const auto config = static_cast<size_t>(ffmpeg.extradataSize);
  ASSERT_GT(config, 0u);
  // The 8 bytes after the configuration are the four characters and the 32-bit count read below.
  ASSERT_GE(a.trailing.size(), config + 8);
  EXPECT_EQ(Md5Hex(a.trailing.data(), config), ffmpeg.extradataMd5);
  EXPECT_EQ(std::string(a.trailing.begin() + long(config), a.trailing.begin() + long(config) + 4), "a4pm");
  // Assembled from little-endian bytes, so 2C 00 00 00 would be 44.
  const uint32_t count = uint32_t(a.trailing[config + 4]) | uint32_t(a.trailing[config + 5]) << 8 |
                         uint32_t(a.trailing[config + 6]) << 16 | uint32_t(a.trailing[config + 7]) << 24;
  // The count covers every stored sample, priming included, because Ffmpeg() ignores the edit
  // list.
  EXPECT_EQ(count, ffmpeg.packets.size());
}

TEST_F(HashTypesCommandTest, TypesOfMpeg4VisualCarryFfmpegsConfigurationAndTheTimecodeHasNone) {
  NEED_MOVIE(movie, "mp4v_tmcd.mov");
  const ProcessResult run = Tool({"types", movie.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<TrackTypes> tracks = ParseTypes(run.out);
  ASSERT_EQ(tracks.size(), 2u);
  const FrameMd5 ffmpeg = Ffmpeg(movie, "0:v:0");
  ASSERT_GT(ffmpeg.extradataSize, 0);
  EXPECT_EQ(tracks[0].head, "track 0 (video, 'mp4v'): 6 media types, " + std::to_string(ffmpeg.extradataSize) +
                                " bytes of configuration before sync samples");
  ASSERT_EQ(tracks[0].types.size(), 6u);
  // The expected order of the types, compared by position. The same stream is described once under
  // each code.
  const char* codes[] = {"mp4v", "MP4V", "DX50", "XVID", "3IV2", "HDX4"};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(codes[i]);
    const TypeRecord& t = tracks[0].types[i];
    // A GUID prints as 36 characters followed by a space, so the name begins at position 37.
    EXPECT_EQ(t.fields.at("subtype").substr(37), std::string("'") + codes[i] + "'");
    // The first two types use the MPEG-2 format block and the other four the plain video one. The
    // field names follow from that: the former nests the bitmap header under "hdr.", the latter
    // does not.
    const bool mpeg2 = i < 2;
    EXPECT_EQ(t.fields.at("format type").substr(37), mpeg2 ? "FORMAT_MPEG2Video" : "FORMAT_VideoInfo");
    const std::string width = t.fields.at(mpeg2 ? "hdr.bmiHeader.biWidth" : "bmiHeader.biWidth");
    EXPECT_EQ(width, Probe(movie, 0, "width"));
    if (mpeg2) {
      EXPECT_EQ(t.fields.at("cbSequenceHeader"), std::to_string(ffmpeg.extradataSize));
    } else {
      EXPECT_EQ(t.fields.at("dwBitRate"), "0");
    }
    // Whichever format block is used, the bytes behind it have to be exactly the configuration,
    // with nothing added, so the hash can be taken over the whole dump.
    ASSERT_EQ(t.trailing.size(), size_t(ffmpeg.extradataSize));
    EXPECT_EQ(Md5Hex(t.trailing.data(), t.trailing.size()), ffmpeg.extradataMd5);
  }
  EXPECT_EQ(tracks[1].head, "track 1 (other): no media type");
  // A track that no media type describes still gets its line, so the track numbers stay in step
  // with the movie.
  EXPECT_TRUE(tracks[1].types.empty());
}

TEST_F(HashTypesCommandTest, TypesOfMp3ComeFromItsFirstFrameHeader) {
  NEED_MOVIE(movie, "mp3.mp4");
  const ProcessResult run = Tool({"types", movie.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<TrackTypes> tracks = ParseTypes(run.out);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].types.size(), 1u);
  const TypeRecord& t = tracks[0].types[0];
  EXPECT_EQ(t.fields.at("subtype"), "00000055-0000-0010-8000-00AA00389B71 wave format tag 0x0055");
  // 18 bytes is a bare WAVEFORMATEX, which agrees with the cbSize of 0 and the empty dump checked
  // below.
  EXPECT_EQ(t.fields.at("format block"), "18 bytes, WAVEFORMATEX");
  EXPECT_EQ(t.fields.at("wFormatTag"), "0x0055");
  EXPECT_EQ(t.fields.at("nChannels"), Probe(movie, 0, "channels"));
  EXPECT_EQ(t.fields.at("nSamplesPerSec"), Probe(movie, 0, "sample_rate"));
  // 32000 bits per second divided by 8.
  EXPECT_EQ(t.fields.at("nAvgBytesPerSec"), "4000");  // the frame header's 32 kbit/s, as encoded
  EXPECT_EQ(t.fields.at("cbSize"), "0");
  EXPECT_TRUE(t.trailing.empty());
}

}  // namespace
