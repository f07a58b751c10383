// The compressed stream pins on movies that ffmpeg makes, checked against
// ffmpeg's own reading of the same files: every delivered sample, less the
// decoder configuration in front of sync samples, holds exactly the bytes of
// the packet ffmpeg copies for that stream (`-c copy -f framemd5`, edit lists
// ignored so that ffmpeg's packets are the stored samples, matched by the
// sample number the pin gives as media time), with its duration and
// ffprobe's key-frame flag; every packet that ffprobe plays (edit lists
// applied) is delivered as shown, at ffprobe's presentation time, and the
// ones it leaves out come only as preroll. The video and the audio pin of a
// movie stream at once, reading the one file.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/Track.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"

namespace {

constexpr DWORD kWaitMs = 20000;

// ---- ffmpeg's packets ---------------------------------------------------------------

struct FramePacket {
  int64_t dts = 0, pts = 0, duration = 0, size = 0;
  std::string md5;
};

struct FrameMd5 {
  int64_t tbNum = 0, tbDen = 0;  // the time base of dts, pts and duration
  std::string extradataMd5;      // empty when the stream has none
  int64_t extradataSize = 0;
  std::vector<FramePacket> packets;

  // A time of ffmpeg's in 100-ns units, rounded to the nearest.
  int64_t ToReferenceTime(int64_t t) const {
    return static_cast<int64_t>(std::floor(double(t) * double(tbNum) * 1e7 / double(tbDen) + 0.5));
  }
};

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// `ffmpeg -ignore_editlist 1 -i path -map MAP -c copy -f framemd5 -`, parsed.
bool RunFrameMd5(const std::string& path, const std::string& map, FrameMd5* out, std::string* error) {
  const char* program = std::getenv("FFMPEG");
  const std::string command = ShellQuote(program && *program ? program : "ffmpeg") +
                              " -v error -nostdin -ignore_editlist 1 -i " + ShellQuote(path) + " -map " + map +
                              " -c copy -f framemd5 - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *error = "cannot run ffmpeg";
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    long long a = 0, b = 0, c = 0, d = 0, e = 0;
    char hash[64] = {0};
    if (std::sscanf(line, "#tb 0: %lld/%lld", &a, &b) == 2) {
      out->tbNum = a;
      out->tbDen = b;
    } else if (std::sscanf(line, "#extradata 0, %lld, %63s", &a, hash) == 2) {
      out->extradataSize = a;
      out->extradataMd5 = hash;
    } else if (line[0] != '#' && std::sscanf(line, "%lld, %lld, %lld, %lld, %lld, %63s", &a, &b, &c, &d, &e, hash) == 6) {
      FramePacket packet;
      packet.dts = b;
      packet.pts = c;
      packet.duration = d;
      packet.size = e;
      packet.md5 = hash;
      out->packets.push_back(packet);
    }
  }
  const int status = pclose(pipe);
  if (status != 0 || out->tbDen <= 0 || out->tbNum <= 0) {
    *error = "ffmpeg framemd5 failed for " + path + " (" + map + ")";
    return false;
  }
  return true;
}

// ---- the pins' delivery --------------------------------------------------------------

struct Delivered {
  uint32_t track = 0;  // index in file order
  std::vector<uint8_t> prefix;
  std::vector<SinkSample> samples;
};

// The first track of the kind in file order (ffmpeg's 0:v:0 or 0:a:0), or all ones.
uint32_t FirstTrackOf(CMovieFile* file, TrackKind kind) {
  for (uint32_t i = 0; i < file->GetTrackCount(); ++i)
    if (file->GetTrack(i)->GetKind() == kind) return i;
  return 0xFFFFFFFF;
}

// Streams the first video and the first audio track of the movie, those it
// has, at once through one source filter; optionally from a start to a stop
// (video pin only).
struct Streamed {
  bool ok = false;
  std::vector<Delivered> streams;  // video first
};

Streamed StreamMovie(const std::string& path, bool video, bool audio, REFERENCE_TIME start = 0,
                     REFERENCE_TIME stop = -1) {
  Streamed result;
  const std::u16string wide = Utf8ToUtf16(path);
  int32_t status = -1;
  auto* source = new CTrackSource(wide.c_str(), &status);
  CGraphHost host;
  EXPECT_EQ(host.AddFilter(source, WIDE("source")), S_OK);
  EXPECT_GE(status, 0);
  if (status < 0) return result;
  std::vector<CSinkFilter*> sinks;
  std::vector<CCompressedStreamPin*> pins;
  for (TrackKind kind : {TrackKindVideo, TrackKindAudio}) {
    if ((kind == TrackKindVideo && !video) || (kind == TrackKindAudio && !audio)) continue;
    const uint32_t index = FirstTrackOf(source->GetMovieFile(), kind);
    EXPECT_NE(index, 0xFFFFFFFFu) << "no track of kind " << kind;
    if (index == 0xFFFFFFFF) return result;
    HRESULT hr = E_FAIL;
    CCompressedStreamPin* pin = source->AddTrackPin(index, &hr);
    EXPECT_NE(pin, nullptr) << "track " << index;
    if (!pin) return result;
    auto* sink = new CSinkFilter;
    sink->SetKeepData(true);
    EXPECT_EQ(host.AddFilter(sink, nullptr), S_OK);
    EXPECT_EQ(host.Connect(pin, sink->GetPin(0)), S_OK);
    pins.push_back(pin);
    sinks.push_back(sink);
    result.streams.push_back(Delivered{index, pin->GetConfigPrefix(), {}});
  }
  if (start != 0 || stop >= 0) {
    LONGLONG current = start, end = stop;
    EXPECT_EQ(host.SetPositions(pins[0], &current, AM_SEEKING_AbsolutePositioning, stop >= 0 ? &end : nullptr,
                                stop >= 0 ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning),
              S_OK);
  }
  EXPECT_EQ(host.Run(), S_OK);
  const HRESULT ended = host.WaitForEndOfStream(kWaitMs);
  EXPECT_EQ(ended, S_OK);
  EXPECT_EQ(host.Stop(), S_OK);
  for (size_t i = 0; i < sinks.size(); ++i) result.streams[i].samples = sinks[i]->Samples();
  result.ok = ended == S_OK;
  return result;
}

// The probed stream of a track, by its track ID.
const ffmpeg_fixtures::ProbeStream* ProbedTrack(const ffmpeg_fixtures::GeneratedMovie* movie, uint32_t trackId) {
  for (const auto& stream : movie->probe.streams)
    if (stream.id == int64_t{trackId}) return &stream;
  return nullptr;
}

uint32_t TrackIdOf(const std::string& path, uint32_t index) {
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  return file && file->GetTrack(index) ? file->GetTrack(index)->GetTrackId() : 0;
}

// Compares the delivered samples with ffmpeg's packets of the same numbers
// (media times) and ffprobe's view with edit lists applied (edited, in the
// stream's time base tbNum/tbDen); stamps count from segmentStart. shown[k]:
// whether sample k must be delivered as a shown sample; the others may come
// only as preroll.
void ExpectSameAsFfmpeg(const Delivered& got, const FrameMd5& ffmpeg,
                        const std::vector<ffmpeg_fixtures::ProbePacket>& edited, const ffmpeg_fixtures::ProbeStream& tb,
                        const std::vector<bool>& shown, REFERENCE_TIME segmentStart) {
  ASSERT_EQ(edited.size(), ffmpeg.packets.size());
  ASSERT_EQ(shown.size(), ffmpeg.packets.size());
  const std::string prefixMd5 = Md5Hex(got.prefix.data(), got.prefix.size());
  const auto pts = [&](int64_t t) {
    return static_cast<int64_t>(std::floor(double(t) * double(tb.timeBaseNum) * 1e7 / double(tb.timeBaseDen) + 0.5));
  };
  std::vector<bool> delivered(shown.size(), false);
  for (size_t i = 0; i < got.samples.size(); ++i) {
    const SinkSample& s = got.samples[i];
    ASSERT_EQ(s.mediaTimeResult, S_OK) << "delivered sample " << i;
    ASSERT_GE(s.mediaStart, 0);
    ASSERT_LT(s.mediaStart, int64_t(ffmpeg.packets.size()));
    const auto k = static_cast<size_t>(s.mediaStart);
    SCOPED_TRACE("sample " + std::to_string(k));
    if (i > 0) {
      EXPECT_EQ(s.mediaStart, got.samples[i - 1].mediaStart + 1) << "in sample order, without a gap";
    }
    const FramePacket& p = ffmpeg.packets[k];
    size_t skip = 0;
    if (s.sync && !got.prefix.empty()) {
      ASSERT_GE(s.data.size(), got.prefix.size());
      EXPECT_EQ(Md5Hex(s.data.data(), got.prefix.size()), prefixMd5) << "the configuration comes first";
      skip = got.prefix.size();
    }
    EXPECT_EQ(int64_t(s.data.size() - skip), p.size);
    EXPECT_EQ(Md5Hex(s.data.data() + skip, s.data.size() - skip), p.md5);
    EXPECT_NEAR(double(s.stop - s.start), double(ffmpeg.ToReferenceTime(p.duration)), 1.0);
    EXPECT_EQ(s.sync, edited[k].keyframe);
    EXPECT_EQ(s.preroll, !shown[k]);
    // Presentation times as ffprobe gives them; each side rounds once to 100 ns.
    if (!s.preroll) {
      EXPECT_NEAR(double(segmentStart + s.start), double(pts(edited[k].pts)), 2.0);
    }
    delivered[k] = true;
  }
  for (size_t k = 0; k < shown.size(); ++k) {
    if (shown[k]) {
      EXPECT_TRUE(delivered[k]) << "sample " << k << ", which ffprobe plays, is not delivered";
    }
  }
}

struct Case {
  const char* movie;
  bool video, audio;
  const char* videoCodec;  // ffprobe's codec name, to see that the case covers it
  const char* audioCodec;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.movie; }

class CompressedPinFfmpeg : public ::testing::TestWithParam<Case> {};

TEST_P(CompressedPinFfmpeg, EverySampleHoldsTheBytesOfFfmpegsPacket) {
  const Case& c = GetParam();
  HALVANE_FFMPEG_MOVIE(movie, c.movie);
  const Streamed streamed = StreamMovie(movie->path, c.video, c.audio);
  ASSERT_TRUE(streamed.ok);
  size_t next = 0;
  for (const char* kind : {"v", "a"}) {
    if ((kind[0] == 'v' && !c.video) || (kind[0] == 'a' && !c.audio)) continue;
    SCOPED_TRACE(std::string(c.movie) + " 0:" + kind + ":0");
    const Delivered& got = streamed.streams.at(next++);
    FrameMd5 ffmpeg;
    std::string error;
    ASSERT_TRUE(RunFrameMd5(movie->path, std::string("0:") + kind + ":0", &ffmpeg, &error)) << error;
    const ffmpeg_fixtures::ProbeStream* probe = ProbedTrack(movie, TrackIdOf(movie->path, got.track));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->codecName, kind[0] == 'v' ? c.videoCodec : c.audioCodec);
    // The configuration in front of sync samples is the decoder configuration
    // ffmpeg reads from the sample description ('esds'); H.264 carries its
    // parameter sets in the media type only.
    if (!got.prefix.empty()) {
      EXPECT_EQ(int64_t(got.prefix.size()), ffmpeg.extradataSize);
      EXPECT_EQ(Md5Hex(got.prefix.data(), got.prefix.size()), ffmpeg.extradataMd5);
    }
    if (probe->codecName == "h264") {
      EXPECT_TRUE(got.prefix.empty());
    }
    ASSERT_FALSE(got.samples.empty());
    EXPECT_TRUE(got.samples[0].discontinuity);
    const auto edited = movie->edited.PacketsOf(probe->index);
    std::vector<bool> shown;
    for (const auto& packet : edited) shown.push_back(!packet.discard);
    ExpectSameAsFfmpeg(got, ffmpeg, edited, *probe, shown, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Movies, CompressedPinFfmpeg,
    ::testing::Values(Case{"h264-high-bframes", true, true, "h264", "aac"},  // composition offsets
                      Case{"h264-baseline", true, true, "h264", "aac"},
                      Case{"h264-high-bframes-faststart", true, false, "h264", ""},  // header first
                      Case{"large-offsets", true, true, "h264", "aac"},             // 'co64' beyond 4 GiB
                      Case{"mpeg4-asp", true, true, "mpeg4", "aac"},                // QuickTime, B-frames
                      Case{"mpeg4-simple", true, false, "mpeg4", ""},
                      Case{"mp3-mp4", false, true, "", "mp3"},
                      Case{"mp3-mov", false, true, "", "mp3"},
                      Case{"aac-mp4", false, true, "", "aac"}),
    [](const ::testing::TestParamInfo<Case>& param) {
      std::string name = param.param.movie;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// A start inside a group of pictures of an H.264 movie with B-frames: delivery
// begins at ffmpeg's key frame before the first picture presented at the
// start, those presented before it come as preroll, and the stop ends it with
// the last picture presented before it; the bytes are ffmpeg's packets all along.
TEST(CompressedPinFfmpegSeek, AStartInsideAGroupDeliversFromTheKeyFrameBefore) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");
  uint32_t video = 0xFFFFFFFF;
  {
    int32_t status = -1;
    auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
    ASSERT_TRUE(file);
    video = FirstTrackOf(file.get(), TrackKindVideo);
  }
  const ffmpeg_fixtures::ProbeStream* probe = ProbedTrack(movie, TrackIdOf(movie->path, video));
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(probe->codecType, "video");
  const auto edited = movie->edited.PacketsOf(probe->index);
  FrameMd5 ffmpeg;
  std::string error;
  ASSERT_TRUE(RunFrameMd5(movie->path, "0:v:0", &ffmpeg, &error)) << error;
  ASSERT_EQ(edited.size(), ffmpeg.packets.size());

  const REFERENCE_TIME start = 4500000, stop = 8000000;  // 0.45 s to 0.8 s
  // The pictures presented from the start to the stop (ffprobe's times, in
  // the track's time scale, which framemd5's time base is).
  std::vector<bool> shown(edited.size(), false);
  size_t firstShown = edited.size(), lastShown = 0;
  for (size_t k = 0; k < edited.size(); ++k) {
    const int64_t at = ffmpeg.ToReferenceTime(edited[k].pts);
    if (edited[k].discard || at + ffmpeg.ToReferenceTime(ffmpeg.packets[k].duration) <= start || at >= stop) continue;
    shown[k] = true;
    firstShown = std::min(firstShown, k);
    lastShown = std::max(lastShown, k);
  }
  ASSERT_LT(firstShown, edited.size());
  size_t key = firstShown;
  while (key > 0 && !edited[key].keyframe) --key;
  ASSERT_LT(key, firstShown) << "the start must fall inside a group for this test";

  const Streamed streamed = StreamMovie(movie->path, true, false, start, stop);
  ASSERT_TRUE(streamed.ok);
  const Delivered& got = streamed.streams.at(0);
  ASSERT_EQ(got.samples.size(), lastShown + 1 - key);
  EXPECT_EQ(got.samples.front().mediaStart, int64_t(key));
  ExpectSameAsFfmpeg(got, ffmpeg, edited, *probe, shown, start);
  EXPECT_TRUE(got.samples[0].sync);
  EXPECT_TRUE(got.samples[0].discontinuity);
}

}  // namespace
