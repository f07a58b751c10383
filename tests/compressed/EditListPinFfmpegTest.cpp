// The compressed stream pin on movies whose edit lists ffmpeg writes at test
// time, checked against ffprobe's reading of the same files with the edit
// lists applied: every packet that ffprobe shows (no discard flag) is
// delivered as a shown sample at ffprobe's presentation time, holding the
// packet's bytes from the file; a packet that ffprobe discards comes, if at
// all, as preroll, and only when a decoder needs it; the same after a seek
// inside the first edit or before it, and up to a stop.
//
// A delivered sample names its place in the track by its media time (its
// number in decode order), and its start is relative to the segment's start,
// so that segment start + start is the sample's presentation time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "host/Md5.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/TrackPinGraph.h"

namespace {

using ffmpeg_fixtures::GeneratedMovie;
using ffmpeg_fixtures::ProbePacket;
using ffmpeg_fixtures::ProbedTrack;

constexpr DWORD kWaitMs = 20000;
constexpr double kMillisecond = 10000;  // in 100-ns units

// What the sink received: the samples and the segment they came in.
struct Delivery {
  bool ok = false;
  REFERENCE_TIME segmentStart = 0;
  std::vector<uint8_t> prefix;  // the pin's configuration before sync samples
  std::vector<SinkSample> samples;
};

// Streams the track through a compressed pin, from seek when one is given, up
// to stop when one is given.
Delivery Stream(const std::string& path, uint32_t trackIndex, const REFERENCE_TIME* seek,
                const REFERENCE_TIME* stop = nullptr) {
  Delivery result;
  test_support::TrackPinGraph graph(Utf8ToUtf16(path), /*keepData=*/true, trackIndex);
  EXPECT_TRUE(graph.connected);
  if (!graph.connected) return result;
  result.prefix = graph.pin->GetConfigPrefix();
  if (seek) {
    EXPECT_EQ(graph.host.Seek(graph.pin, *seek), S_OK);
  }
  if (stop) {
    EXPECT_EQ(graph.host.SetStop(graph.pin, *stop), S_OK);
  }
  EXPECT_EQ(graph.host.Run(), S_OK);
  const HRESULT ended = graph.host.WaitForEndOfStream(kWaitMs);
  EXPECT_EQ(ended, S_OK);
  EXPECT_EQ(graph.host.Stop(), S_OK);
  result.samples = graph.sink->Samples();
  // The segment that the first sample came in.
  bool segment = false;
  for (const SinkEvent& event : graph.sink->Events()) {
    if (event.kind == SinkEvent::Sample) break;
    if (event.kind == SinkEvent::NewSegment) {
      result.segmentStart = event.start;
      segment = true;
    }
  }
  EXPECT_TRUE(segment) << "no new segment before the first sample";
  result.ok = ended == S_OK && segment;
  return result;
}

// The delivery from `from` (a seek position; INT64_MIN: from the start) to
// `to` (a stop position) against ffprobe's packets.
void ExpectDeliveryMatchesFfprobe(const std::string& path, const ProbedTrack& track, const Delivery& got,
                                  bool video, int64_t from, int64_t to = INT64_MAX) {
  // The packets that must be shown: ffprobe shows them, they end after the
  // start and begin before the stop.
  std::vector<bool> mustShow(track.sampleCount, false);
  size_t firstShown = track.sampleCount, lastShown = 0;
  for (size_t k = 0; k < track.sampleCount; ++k) {
    if (!track.Shown(k) || track.Pts(k) + track.Duration(k) <= from || track.Pts(k) >= to) continue;
    mustShow[k] = true;
    firstShown = std::min(firstShown, k);
    lastShown = std::max(lastShown, k);
  }
  ASSERT_LT(firstShown, track.sampleCount) << "the case has nothing to show";
  ASSERT_FALSE(got.samples.empty());

  // Media times: each sample's number in the track, in decode order, without
  // a gap from the first delivered to the last (a decoder needs every one).
  std::vector<int64_t> numbers;
  for (size_t i = 0; i < got.samples.size(); ++i) {
    const SinkSample& s = got.samples[i];
    ASSERT_EQ(s.mediaTimeResult, S_OK) << "delivered sample " << i << " has no media time";
    ASSERT_EQ(s.mediaStop, s.mediaStart + 1) << "delivered sample " << i;
    ASSERT_GE(s.mediaStart, 0);
    ASSERT_LT(s.mediaStart, int64_t{track.sampleCount});
    if (i > 0) {
      ASSERT_EQ(s.mediaStart, got.samples[i - 1].mediaStart + 1) << "delivered sample " << i << " after a gap";
    }
    numbers.push_back(s.mediaStart);
  }
  const auto first = static_cast<size_t>(numbers.front());
  const auto last = static_cast<size_t>(numbers.back());
  // Decoding starts at the sync sample before the first shown one, and ends
  // with the last shown one (in decode order; those before it that are shown
  // after the stop are preroll).
  size_t sync = firstShown;
  while (sync > 0 && !track.raw[sync].keyframe) --sync;
  if (video) {
    EXPECT_EQ(first, sync) << "the first delivered sample (first shown: " << firstShown << ")";
  } else {
    // Sound: the packets before the first shown one prime the decoder (AAC
    // overlaps each frame with the one before), about a second of them at most.
    if (from < track.Pts(firstShown) && firstShown > 0) {
      EXPECT_LT(first, firstShown) << "no priming before the first shown packet";
    }
    EXPECT_LE(first, firstShown);
    EXPECT_GE(track.Pts(first), track.Pts(firstShown) - 10000000 - 2 * track.Duration(first))
        << "preroll from sample " << first;
  }
  EXPECT_EQ(last, lastShown) << "the last delivered sample";
  EXPECT_TRUE(got.samples.front().sync);

  const std::string prefixMd5 = Md5Hex(got.prefix.data(), got.prefix.size());
  for (size_t i = 0; i < got.samples.size(); ++i) {
    const SinkSample& s = got.samples[i];
    const auto k = static_cast<size_t>(s.mediaStart);
    SCOPED_TRACE("sample " + std::to_string(k) + " (ffprobe pts " + std::to_string(track.edited[k].pts) +
                 (track.edited[k].discard ? ", discarded" : "") + ")");
    // The stored bytes, behind the decoder configuration on sync samples where the pin has one.
    size_t skip = 0;
    if (s.sync && !got.prefix.empty()) {
      ASSERT_GE(s.data.size(), got.prefix.size());
      EXPECT_EQ(Md5Hex(s.data.data(), got.prefix.size()), prefixMd5);
      skip = got.prefix.size();
    }
    EXPECT_EQ(s.sync, track.raw[k].keyframe);
    const std::vector<uint8_t> stored = ffmpeg_fixtures::ReadFileRange(
        path, static_cast<uint64_t>(track.raw[k].pos), static_cast<uint64_t>(track.raw[k].size));
    ASSERT_EQ(int64_t(stored.size()), track.raw[k].size);
    ASSERT_EQ(s.data.size() - skip, stored.size());
    EXPECT_EQ(Md5Hex(s.data.data() + skip, s.data.size() - skip), Md5Hex(stored.data(), stored.size()));

    EXPECT_EQ(s.timeResult, S_OK);
    if (k + 1 < track.sampleCount) {
      EXPECT_NEAR(double(s.stop - s.start), double(track.Duration(k)), 2.0);
    }
    EXPECT_EQ(s.preroll, !mustShow[k]) << (mustShow[k] ? "ffprobe shows it" : "ffprobe does not show it here");
    if (!s.preroll) {
      EXPECT_NEAR(double(got.segmentStart + s.start), double(track.Pts(k)), kMillisecond)
          << "segment start " << got.segmentStart << " + start " << s.start;
    }
  }
}

struct Case {
  const char* movie;
  TrackKind kind;
  const char* what;  // the edit list the case is about
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.movie << (c.kind == TrackKindVideo ? " video" : " audio"); }

std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  std::string name = std::string(param.param.movie) + (param.param.kind == TrackKindVideo ? "_video" : "_audio");
  for (char& ch : name)
    if (ch == '-' || ch == '.') ch = '_';
  return name;
}

class EditListPinFfmpeg : public ::testing::TestWithParam<Case> {
 protected:
  // Makes the movie and finds its track; false (test skipped or failed) when it cannot.
  bool SetUpCase(const GeneratedMovie** movie, ProbedTrack* track) {
    std::string message;
    const auto status = ffmpeg_fixtures::GetMovie(GetParam().movie, movie, &message);
    if (status == ffmpeg_fixtures::MovieStatus::Unavailable) {
      skipped_ = true;
      return false;
    }
    EXPECT_EQ(status, ffmpeg_fixtures::MovieStatus::Ready) << message;
    if (status != ffmpeg_fixtures::MovieStatus::Ready) return false;
    std::string why;
    EXPECT_TRUE(ffmpeg_fixtures::FindProbedTrack(**movie, GetParam().kind, track, &why)) << why;
    return why.empty();
  }
  bool skipped_ = false;
};

#define HALVANE_EDIT_LIST_CASE(movie, track)       \
  const GeneratedMovie* movie = nullptr;           \
  ProbedTrack track;                               \
  if (!SetUpCase(&movie, &track)) {                \
    if (skipped_) GTEST_SKIP() << "no ffmpeg";     \
    return;                                        \
  }                                                \
  SCOPED_TRACE(GetParam().what)

TEST_P(EditListPinFfmpeg, DeliversWhatFfprobeShowsAtItsPresentationTimes) {
  HALVANE_EDIT_LIST_CASE(movie, track);
  const Delivery got = Stream(movie->path, track.index, nullptr);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.segmentStart, 0);
  EXPECT_TRUE(got.samples.front().discontinuity);
  ExpectDeliveryMatchesFfprobe(movie->path, track, got, GetParam().kind == TrackKindVideo, INT64_MIN);
}

// A seek to a time in the first edit, in the middle of a shown packet a third
// of the way through the shown ones: what ends before it is preroll at most.
TEST_P(EditListPinFfmpeg, AfterASeekInsideTheFirstEdit) {
  HALVANE_EDIT_LIST_CASE(movie, track);
  std::vector<size_t> shown;
  for (size_t k = 0; k < track.sampleCount; ++k)
    if (track.Shown(k)) shown.push_back(k);
  ASSERT_GE(shown.size(), 6u);
  std::sort(shown.begin(), shown.end(), [&](size_t a, size_t b) { return track.Pts(a) < track.Pts(b); });
  const size_t target = shown[shown.size() / 3];
  const REFERENCE_TIME seek = track.Pts(target) + track.Duration(target) / 2;
  const Delivery got = Stream(movie->path, track.index, &seek);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.segmentStart, seek);
  EXPECT_TRUE(got.samples.front().discontinuity);
  ExpectDeliveryMatchesFfprobe(movie->path, track, got, GetParam().kind == TrackKindVideo, seek);
}

// A start a third of the way through the shown packets and a stop two thirds
// of the way, each in the middle of a packet: what is presented from the one
// to the other is shown, the rest that decoding needs is preroll.
TEST_P(EditListPinFfmpeg, FromASeekToAStopInsideTheFirstEdit) {
  HALVANE_EDIT_LIST_CASE(movie, track);
  std::vector<size_t> shown;
  for (size_t k = 0; k < track.sampleCount; ++k)
    if (track.Shown(k)) shown.push_back(k);
  ASSERT_GE(shown.size(), 6u);
  std::sort(shown.begin(), shown.end(), [&](size_t a, size_t b) { return track.Pts(a) < track.Pts(b); });
  const size_t from = shown[shown.size() / 3], to = shown[2 * shown.size() / 3];
  const REFERENCE_TIME seek = track.Pts(from) + track.Duration(from) / 2;
  const REFERENCE_TIME stop = track.Pts(to) + track.Duration(to) / 2;
  const Delivery got = Stream(movie->path, track.index, &seek, &stop);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.segmentStart, seek);
  ExpectDeliveryMatchesFfprobe(movie->path, track, got, GetParam().kind == TrackKindVideo, seek, stop);
}

const Case kCases[] = {
    {"el-h264-bframes", TrackKindVideo, "the edit that takes away the decode delay of B-frames"},
    {"el-h264-bframes", TrackKindAudio, "the edit that leaves out AAC's priming frame"},
    {"el-mpeg4-bframes", TrackKindVideo, "MPEG-4 Visual with B-frames: the decode delay"},
    {"el-mpeg4-bframes", TrackKindAudio, "AAC priming beside MPEG-4 Visual"},
    {"el-cut-0.7", TrackKindVideo, "a cut inside the first group: frames before it only to decode"},
    {"el-cut-0.7", TrackKindAudio, "a cut between two AAC frames: one straddles the edit's start"},
    {"el-cut-1.3", TrackKindVideo, "a cut inside the second group: a left-out frame between shown ones"},
    {"el-cut-1.3", TrackKindAudio, "a cut 1.3 s into AAC"},
    {"el-cut-0.7-mov", TrackKindVideo, "the cut inside the first group, in a QuickTime file"},
    {"el-cut-0.7-mov", TrackKindAudio, "the cut between AAC frames, in a QuickTime file"},
    {"el-mpeg4-cut-1.3", TrackKindVideo, "MPEG-4 Visual cut inside the second group"},
    {"el-mpeg4-cut-1.3", TrackKindAudio, "AAC cut beside MPEG-4 Visual"},
    {"el-audio-delayed", TrackKindAudio, "an empty first edit delays the sound"},
    {"el-audio-delayed", TrackKindVideo, "an edit of the whole media from 0 beside a delayed track"},
    {"el-video-delayed", TrackKindVideo, "an empty first edit delays the video, then the B-frame edit"},
    {"el-video-delayed", TrackKindAudio, "AAC priming beside a delayed track"},
    {"el-last-sample-zero", TrackKindVideo, "the last sample lasts 0, inside the edit"},
    {"el-last-sample-zero", TrackKindAudio, "the last AAC frame lasts 0, inside the edit"},
    {"el-last-sample-zero-no-edits", TrackKindVideo, "no edit list; the last sample lasts 0, at the media's end"},
    {"el-last-sample-zero-no-edits", TrackKindAudio, "no edit list; the last AAC frame lasts 0"},
    {"el-samples-past-duration", TrackKindVideo, "no edit list; three samples past the media duration"},
    {"el-samples-past-duration", TrackKindAudio, "no edit list; three AAC frames past the media duration"},
    {"el-edits-end-early", TrackKindVideo, "the edit ends inside a picture and a group: the rest left out"},
    {"el-edits-end-early", TrackKindAudio, "the edit ends inside an AAC frame: the rest left out"},
};

INSTANTIATE_TEST_SUITE_P(Movies, EditListPinFfmpeg, ::testing::ValuesIn(kCases), CaseName);

// Tracks that an empty first edit delays: a seek to a time before the delay
// ends delivers every shown packet, each at its presentation time.
class EditListPinFfmpegDelayed : public EditListPinFfmpeg {};

TEST_P(EditListPinFfmpegDelayed, AfterASeekBeforeTheFirstEdit) {
  HALVANE_EDIT_LIST_CASE(movie, track);
  int64_t firstPts = INT64_MAX;
  for (size_t k = 0; k < track.sampleCount; ++k)
    if (track.Shown(k)) firstPts = std::min(firstPts, track.Pts(k));
  ASSERT_GT(firstPts, 2 * 1000000) << "the case needs a track delayed by more than 0.2 s";
  const REFERENCE_TIME seek = firstPts / 2;
  const Delivery got = Stream(movie->path, track.index, &seek);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.segmentStart, seek);
  EXPECT_GT(got.samples.front().start, 0) << "the first sample comes after the delay";
  ExpectDeliveryMatchesFfprobe(movie->path, track, got, GetParam().kind == TrackKindVideo, seek);
}

INSTANTIATE_TEST_SUITE_P(Movies, EditListPinFfmpegDelayed,
                         ::testing::Values(Case{"el-audio-delayed", TrackKindAudio, "sound delayed by 1 s"},
                                           Case{"el-video-delayed", TrackKindVideo, "video delayed by 0.5 s"}),
                         CaseName);

}  // namespace
