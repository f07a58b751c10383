// The tool's commands on movies whose edit lists ffmpeg writes at test time
// (the path of the tool in HALVANE_TOOL), against ffprobe with the edit lists
// applied: `hash` numbers each line by the sample's place in its track and
// stamps it with its presentation time, `samples` gives each sample's
// presentation time, `info` lists each track's edits.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "host/Md5.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ToolRunner.h"

namespace {

using ffmpeg_fixtures::GeneratedMovie;
using ffmpeg_fixtures::ProbedTrack;
using namespace tool_runner;

constexpr double kMillisecond = 10000;  // in 100-ns units

ProcessResult Tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ToolPath());
  return RunProcess(arguments, ffmpeg_fixtures::TemporaryFolder());
}

struct HashLine {
  int64_t index = 0, start = 0, stop = 0, size = 0;
  bool sync = false, preroll = false;
  std::string md5;
};

std::vector<HashLine> ParseHash(const std::string& csv) {
  std::vector<HashLine> lines;
  const std::vector<std::string> text = SplitLines(csv);
  EXPECT_FALSE(text.empty());
  if (text.empty()) return lines;
  EXPECT_EQ(text[0], "index,start,stop,size,sync,preroll,md5");
  for (size_t i = 1; i < text.size(); ++i) {
    const std::vector<std::string> f = Split(text[i], ',');
    EXPECT_EQ(f.size(), 7u) << text[i];
    if (f.size() != 7) break;
    EXPECT_TRUE(f[4] == "0" || f[4] == "1") << text[i];
    EXPECT_TRUE(f[5] == "0" || f[5] == "1") << text[i];
    EXPECT_EQ(f[6].size(), 32u) << text[i];
    lines.push_back(HashLine{std::stoll(f[0]), std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[3]), f[4] == "1",
                             f[5] == "1", f[6]});
  }
  return lines;
}

struct Case {
  const char* movie;
  TrackKind kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.movie << (c.kind == TrackKindVideo ? " video" : " audio"); }

std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  std::string name = std::string(param.param.movie) + (param.param.kind == TrackKindVideo ? "_video" : "_audio");
  for (char& ch : name)
    if (ch == '-' || ch == '.') ch = '_';
  return name;
}

class EditListTool : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (ToolPath().empty()) GTEST_SKIP() << "HALVANE_TOOL is not set";
  }
};

#define HALVANE_EDIT_LIST_TRACK(movie, track)                                                              \
  HALVANE_FFMPEG_MOVIE(movie, GetParam().movie);                                                           \
  ProbedTrack track;                                                                                       \
  do {                                                                                                     \
    std::string halvane_why_;                                                                              \
    ASSERT_TRUE(ffmpeg_fixtures::FindProbedTrack(*movie, GetParam().kind, &track, &halvane_why_)) << halvane_why_; \
  } while (0)

// Every line is a delivered sample: its index the sample's number in the
// track, its start ffprobe's presentation time when shown; what ffprobe
// shows is there, shown, and what it discards comes only as preroll; the
// bytes are the stored sample's.
TEST_P(EditListTool, HashLinesAreNumberedSamplesAtFfprobesPresentationTimes) {
  HALVANE_EDIT_LIST_TRACK(movie, track);
  const ProcessResult run = Tool({"hash", movie->path, "--track", std::to_string(track.index)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<HashLine> lines = ParseHash(run.out);
  ASSERT_FALSE(lines.empty());
  std::vector<bool> shownLine(track.sampleCount, false);
  for (size_t i = 0; i < lines.size(); ++i) {
    const HashLine& line = lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ", index " + std::to_string(line.index));
    ASSERT_GE(line.index, 0);
    ASSERT_LT(line.index, int64_t{track.sampleCount});
    if (i > 0) {
      EXPECT_EQ(line.index, lines[i - 1].index + 1);
    }
    const auto k = static_cast<size_t>(line.index);
    const auto stored = ffmpeg_fixtures::ReadFileRange(movie->path, static_cast<uint64_t>(track.raw[k].pos),
                                                       static_cast<uint64_t>(track.raw[k].size));
    EXPECT_EQ(line.size, track.raw[k].size);
    EXPECT_EQ(line.md5, Md5Hex(stored.data(), stored.size()));
    EXPECT_EQ(line.sync, track.raw[k].keyframe);
    EXPECT_EQ(line.preroll, !track.Shown(k)) << "ffprobe pts " << track.edited[k].pts;
    if (!line.preroll) {
      shownLine[k] = true;
      EXPECT_NEAR(double(line.start), double(track.Pts(k)), kMillisecond);
      if (k + 1 < track.sampleCount) {
        EXPECT_NEAR(double(line.stop - line.start), double(track.Duration(k)), 2.0);
      }
    }
  }
  for (size_t k = 0; k < track.sampleCount; ++k) {
    if (track.Shown(k)) {
      EXPECT_TRUE(shownLine[k]) << "sample " << k << " (ffprobe pts " << track.edited[k].pts << ") is not shown";
    }
  }
}

// The pts column: where ffmpeg places each sample, in the track's time scale
// (ffprobe's time base for these movies), also those it discards.
TEST_P(EditListTool, SamplesPtsColumnIsFfprobesPts) {
  HALVANE_EDIT_LIST_TRACK(movie, track);
  const ProcessResult run = Tool({"samples", movie->path, "--track", std::to_string(track.index)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> text = SplitLines(run.out);
  ASSERT_EQ(text.size(), size_t{track.sampleCount} + 1);
  ASSERT_EQ(text[0], "index,offset,size,dts,pts,duration,sync");
  ASSERT_EQ(track.tbNum, 1);
  ASSERT_EQ(track.tbDen, int64_t{track.timeScale});
  for (size_t k = 0; k < track.sampleCount; ++k) {
    SCOPED_TRACE("sample " + std::to_string(k) + (track.Shown(k) ? "" : " (discarded)"));
    const std::vector<std::string> f = Split(text[k + 1], ',');
    ASSERT_EQ(f.size(), 7u) << text[k + 1];
    EXPECT_EQ(f[0], std::to_string(k));
    EXPECT_EQ(std::stoll(f[1]), track.raw[k].pos);
    EXPECT_EQ(std::stoll(f[3]), track.raw[k].dts);
    if (track.listed[k]) {
      EXPECT_EQ(std::stoll(f[4]), track.edited[k].pts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, EditListTool,
                         ::testing::Values(Case{"el-cut-1.3", TrackKindVideo},    // a cut inside a group
                                           Case{"el-cut-0.7", TrackKindAudio},    // a cut between AAC frames
                                           Case{"el-h264-bframes", TrackKindVideo},  // the B-frame edit
                                           Case{"el-h264-bframes", TrackKindAudio},  // AAC priming
                                           Case{"el-audio-delayed", TrackKindAudio},  // an empty first edit
                                           Case{"el-video-delayed", TrackKindVideo},
                                           Case{"el-edits-end-early", TrackKindVideo},  // samples after the edit
                                           Case{"el-edits-end-early", TrackKindAudio}),
                         CaseName);

}  // namespace
