// The compressed stream pins on movies that ffmpeg makes, checked against
// ffmpeg's own reading of the same files: every delivered sample, less the
// decoder configuration in front of sync samples, holds exactly the bytes of
// the packet ffmpeg copies for that stream (`-c copy -f framemd5`, edit lists
// ignored so that ffmpeg's packets are the stored samples), with ffmpeg's
// presentation time and duration and ffprobe's key-frame flag. The video and
// the audio pin of a movie stream at once, reading the one file.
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

// Compares delivered samples first..first+n-1 with ffmpeg's packets of the
// same numbers; stamps are relative to the packet `base`.
void ExpectSameAsFfmpeg(const Delivered& got, const FrameMd5& ffmpeg, const std::vector<ffmpeg_fixtures::ProbePacket>& probed,
                        size_t first, size_t base) {
  const std::string prefixMd5 = Md5Hex(got.prefix.data(), got.prefix.size());
  const int64_t baseTime = ffmpeg.ToReferenceTime(ffmpeg.packets.at(base).dts);
  for (size_t i = 0; i < got.samples.size(); ++i) {
    const size_t k = first + i;
    SCOPED_TRACE("sample " + std::to_string(k));
    ASSERT_LT(k, ffmpeg.packets.size());
    const SinkSample& s = got.samples[i];
    const FramePacket& p = ffmpeg.packets[k];
    size_t skip = 0;
    if (s.sync && !got.prefix.empty()) {
      ASSERT_GE(s.data.size(), got.prefix.size());
      EXPECT_EQ(Md5Hex(s.data.data(), got.prefix.size()), prefixMd5) << "the configuration comes first";
      skip = got.prefix.size();
    }
    EXPECT_EQ(int64_t(s.data.size() - skip), p.size);
    EXPECT_EQ(Md5Hex(s.data.data() + skip, s.data.size() - skip), p.md5);
    // Presentation times (decode time plus composition offset), relative to the
    // decode time of the base sample; each side rounds once to 100 ns.
    EXPECT_NEAR(double(s.start), double(ffmpeg.ToReferenceTime(p.pts) - baseTime), 2.0);
    EXPECT_NEAR(double(s.stop - s.start), double(ffmpeg.ToReferenceTime(p.duration)), 1.0);
    if (k < probed.size()) {
      EXPECT_EQ(s.sync, probed[k].keyframe);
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
    ASSERT_EQ(got.samples.size(), ffmpeg.packets.size());
    ASSERT_FALSE(got.samples.empty());
    EXPECT_TRUE(got.samples[0].discontinuity);
    ExpectSameAsFfmpeg(got, ffmpeg, movie->probe.PacketsOf(probe->index), 0, 0);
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
// begins at ffmpeg's key frame before the sample that holds the start, those
// before that sample come as preroll, and the stop ends it before the first
// sample decoded at or after it; the bytes are ffmpeg's packets all along.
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
  const auto probed = movie->probe.PacketsOf(probe->index);
  FrameMd5 ffmpeg;
  std::string error;
  ASSERT_TRUE(RunFrameMd5(movie->path, "0:v:0", &ffmpeg, &error)) << error;
  ASSERT_EQ(probed.size(), ffmpeg.packets.size());

  const REFERENCE_TIME start = 4500000, stop = 8000000;  // 0.45 s to 0.8 s
  // The sample whose decode interval holds the start, in ffmpeg's time base
  // (the track's time scale), and the key frame at or before it.
  const auto media = int64_t(std::floor(double(start) * double(ffmpeg.tbDen) / (1e7 * double(ffmpeg.tbNum)) + 0.5));
  size_t covering = 0;
  while (covering + 1 < ffmpeg.packets.size() && ffmpeg.packets[covering + 1].dts <= media) ++covering;
  size_t key = covering;
  while (key > 0 && !probed[key].keyframe) --key;
  ASSERT_LT(key, covering) << "the start must fall inside a group for this test";
  size_t end = covering;  // one past the last delivered
  while (end < ffmpeg.packets.size() && ffmpeg.ToReferenceTime(ffmpeg.packets[end].dts) < stop) ++end;

  const Streamed streamed = StreamMovie(movie->path, true, false, start, stop);
  ASSERT_TRUE(streamed.ok);
  const Delivered& got = streamed.streams.at(0);
  ASSERT_EQ(got.samples.size(), end - key);
  ExpectSameAsFfmpeg(got, ffmpeg, probed, key, covering);
  for (size_t i = 0; i < got.samples.size(); ++i) EXPECT_EQ(got.samples[i].preroll, key + i < covering) << key + i;
  EXPECT_TRUE(got.samples[0].sync);
  EXPECT_TRUE(got.samples[0].discontinuity);
}

}  // namespace
