// The compressed pin on fragmented movies that ffmpeg writes: every packet
// of ffprobe's, in order, at its presentation time with the stream copy's
// bytes; seeks that start where ffmpeg's seek lands; recordings cut short
// (fragmented, and a 'moov' whose tables reach past the end) that play their
// complete samples and end there; a movie of two 'avc1' descriptions whose
// second part comes with its own media type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "compressed/MediaTypes.h"
#include "host/Md5.h"
#include "movie/VideoTrack.h"
#include "platform/Formats.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/FragmentFixtures.h"
#include "tests/support/TrackPinGraph.h"

using namespace fragment_fixtures;
using ffmpeg_fixtures::ProbePacket;

namespace {

constexpr DWORD kWaitMs = 20000;

#define HALVANE_FRAGMENTED(path, layout)                                   \
  std::string path;                                                        \
  do {                                                                     \
    std::string why_;                                                      \
    if (!ffmpeg_fixtures::ToolsAvailable(&why_)) GTEST_SKIP() << why_;     \
    ASSERT_TRUE(MakeLayout(layout, &path, &why_)) << why_;                 \
  } while (0)

struct Delivery {
  bool ok = false;
  std::vector<SinkSample> samples;
  CMediaType connection;
};

Delivery Stream(const std::string& path, uint32_t trackIndex, const REFERENCE_TIME* seek = nullptr) {
  Delivery result;
  test_support::TrackPinGraph graph(Utf8ToUtf16(path), /*keepData=*/true, trackIndex);
  EXPECT_TRUE(graph.connected);
  if (!graph.connected) return result;
  result.connection = graph.sink->GetConnectionType();
  if (seek) {
    EXPECT_EQ(graph.host.Seek(graph.pin, *seek), S_OK);
  }
  EXPECT_EQ(graph.host.Run(), S_OK);
  const HRESULT ended = graph.host.WaitForEndOfStream(kWaitMs);
  EXPECT_EQ(ended, S_OK);
  EXPECT_EQ(graph.host.Stop(), S_OK);
  result.samples = graph.sink->Samples();
  result.ok = ended == S_OK;
  return result;
}

// ffprobe's time base for a stream.
struct TimeBase {
  int64_t num = 1, den = 1;
  int64_t ToReference(int64_t t) const {
    return static_cast<int64_t>(std::floor(double(t) * double(num) * 1e7 / double(den) + 0.5));
  }
};

TimeBase TimeBaseOf(const ffmpeg_fixtures::ProbeResult& probe, int stream) {
  for (const auto& s : probe.streams)
    if (s.index == stream) return TimeBase{s.timeBaseNum, s.timeBaseDen};
  return {};
}

class FragmentedLayoutPin : public testing::TestWithParam<FfmpegLayout> {};

}  // namespace

TEST_P(FragmentedLayoutPin, DeliversEveryPacketAtItsTimeWithTheStreamCopysBytes) {
  HALVANE_FRAGMENTED(path, GetParam());
  ffmpeg_fixtures::ProbeResult probe;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::ProbeWithEditLists(path, &probe, &why)) << why;
  for (uint32_t track = 0; track < probe.streams.size(); ++track) {
    SCOPED_TRACE(track);
    const std::vector<ProbePacket> packets = probe.PacketsOf(int(track));
    const TimeBase base = TimeBaseOf(probe, int(track));
    std::vector<std::string> md5s;
    ASSERT_TRUE(StreamCopyHashes(path, track == 0 ? "v:0" : "a:0", &md5s, &why)) << why;
    ASSERT_EQ(md5s.size(), packets.size());
    const Delivery d = Stream(path, track);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.samples.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      const SinkSample& s = d.samples[i];
      EXPECT_EQ(s.mediaStart, LONGLONG(i));
      // Preroll: what the edit lists leave out (ffprobe's discard flag) and
      // sound that ends before the start (AAC priming, which ffmpeg trims itself).
      EXPECT_EQ(s.preroll, packets[i].discard || packets[i].pts + std::max<int64_t>(packets[i].duration, 1) <= 0);
      EXPECT_EQ(s.sync, packets[i].keyframe);
      // Within the rounding of ffprobe's time base to 100 ns.
      if (!s.preroll) EXPECT_NEAR(double(s.start), double(base.ToReference(packets[i].pts)), 1.0);
      EXPECT_EQ(Md5Hex(s.data.data(), s.data.size()), md5s[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FragmentedLayoutPin, testing::ValuesIn(FfmpegLayouts()),
                         [](const testing::TestParamInfo<FfmpegLayout>& info) { return std::string(info.param.name); });

// A seek starts at the key frame that ffmpeg's seek lands on: the last one
// presented at or before the time; the samples before the one shown there are
// preroll. (ffmpeg picks the key frame by decode time: for a time between a
// key frame's decode and presentation times it lands on that key frame, which
// does not show the time; the pin starts at the one before. The times here
// are not such times.)
TEST(FragmentedPin, SeeksStartAtTheKeyFrameFfmpegLandsOn) {
  HALVANE_FRAGMENTED(path, FfmpegLayouts()[0]);
  ffmpeg_fixtures::ProbeResult probe;
  std::string why;
  ASSERT_TRUE(ffmpeg_fixtures::ProbeWithEditLists(path, &probe, &why)) << why;
  const std::vector<ProbePacket> packets = probe.PacketsOf(0);
  const TimeBase base = TimeBaseOf(probe, 0);
  for (REFERENCE_TIME seek : {REFERENCE_TIME(6000000), REFERENCE_TIME(9000000), REFERENCE_TIME(13000000),
                              REFERENCE_TIME(19000000)}) {
    SCOPED_TRACE(seek);
    size_t key = 0;
    for (size_t i = 0; i < packets.size(); ++i)
      if (packets[i].keyframe && base.ToReference(packets[i].pts) <= seek) key = i;
    const Delivery d = Stream(path, 0, &seek);
    ASSERT_TRUE(d.ok);
    ASSERT_FALSE(d.samples.empty());
    EXPECT_EQ(d.samples.front().mediaStart, LONGLONG(key));
    // ffmpeg's own seek (-ss before -i, stream copy) starts with the same picture.
    std::vector<std::string> md5s;
    char at[32];
    std::snprintf(at, sizeof at, "-ss %.3f", double(seek) / 1e7);
    ASSERT_TRUE(StreamCopyHashes(path, "v:0", &md5s, &why, at)) << why;
    ASSERT_FALSE(md5s.empty());
    EXPECT_EQ(Md5Hex(d.samples.front().data.data(), d.samples.front().data.size()), md5s.front());
    for (const SinkSample& s : d.samples) {
      const int64_t pts = base.ToReference(packets[size_t(s.mediaStart)].pts);
      const int64_t end = pts + base.ToReference(packets[size_t(s.mediaStart)].duration);
      EXPECT_EQ(s.preroll, end <= seek) << s.mediaStart;
      if (!s.preroll) EXPECT_NEAR(double(s.start), double(pts - seek), 1.0);
    }
  }
}

// A fragmented recording cut at every sixteenth of its length, and a
// 'moov'-first movie cut inside its 'mdat': each pin delivers the samples
// whose bytes are all there, in order, and ends its stream.
TEST(FragmentedPin, RecordingsCutShortPlayTheirCompleteSamples) {
  HALVANE_FRAGMENTED(fragmented, FfmpegLayouts()[0]);
  std::string stored, why;
  ASSERT_TRUE(MakeWithFfmpeg("faststart.mp4",
                             "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i "
                             "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -g 12 -bf 2 "
                             "-pix_fmt yuv420p -c:a aac -b:a 48k -movflags +faststart",
                             &stored, &why))
      << why;
  for (const std::string& path : {fragmented, stored}) {
    SCOPED_TRACE(path);
    ffmpeg_fixtures::ProbeResult probe;
    ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &why)) << why;
    const uint64_t length = FileSize(path);
    const std::string cut = ffmpeg_fixtures::TemporaryFolder() + "/cut-pin.mp4";
    for (uint64_t k = 1; k < 16; ++k) {
      const uint64_t at = length * k / 16;
      SCOPED_TRACE(at);
      ASSERT_TRUE(WriteCut(path, at, cut));
      for (uint32_t track = 0; track < 2; ++track) {
        size_t complete = 0;
        for (const ProbePacket& p : probe.PacketsOf(int(track))) {
          if (uint64_t(p.pos + p.size) > at) break;
          ++complete;
        }
        if (complete == 0) continue;  // a pin with nothing to deliver fails to start
        const Delivery d = Stream(cut, track);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.samples.size(), complete);
        for (size_t i = 0; i < complete; ++i) EXPECT_EQ(d.samples[i].mediaStart, LONGLONG(i));
      }
    }
  }
}

// Two ffmpeg movies of different picture sizes made into one track of two
// 'avc1' descriptions: the records and the connection describe the first;
// the first sample of the second part comes with the second's media type,
// also when a seek starts there; every sample holds its movie's bytes.
TEST(SampleDescriptionsPin, EachPartComesWithItsOwnMediaType) {
  std::string why, first, second;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  const std::string encode = " -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -an";
  ASSERT_TRUE(MakeWithFfmpeg("part-64x48.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1" + encode, &first, &why))
      << why;
  ASSERT_TRUE(MakeWithFfmpeg("part-96x64.mp4", "-f lavfi -i testsrc2=size=96x64:rate=25:duration=1" + encode, &second,
                             &why))
      << why;
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/two-descriptions.mov";
  uint32_t split = 0;
  ASSERT_TRUE(WriteTwoDescriptionMovie(first, second, path, &split, &why)) << why;
  std::vector<std::string> md5s, more;
  ASSERT_TRUE(StreamCopyHashes(first, "v:0", &md5s, &why)) << why;
  ASSERT_TRUE(StreamCopyHashes(second, "v:0", &more, &why)) << why;
  ASSERT_EQ(md5s.size(), split);
  md5s.insert(md5s.end(), more.begin(), more.end());

  // The model: each sample names its entry; the records describe the first.
  int32_t status = -1;
  std::unique_ptr<CMovieFile> file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  ASSERT_EQ(status, 0);
  auto* track = dynamic_cast<CVideoTrack*>(file->GetTrack(0));
  ASSERT_NE(track, nullptr);
  ASSERT_EQ(track->GetSampleCount(), md5s.size());
  for (uint32_t i = 0; i < track->GetSampleCount(); ++i)
    EXPECT_EQ(track->GetSampleDescriptionIndex(i), i < split ? 1u : 2u) << i;
  EXPECT_EQ(track->GetFormat(), "avc1"_4cc);
  EXPECT_EQ(track->GetPictureWidth(), 64);
  EXPECT_EQ(track->GetPictureHeight(), 48);
  auto pictureOf = [](const CMediaType& type) {
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(type.Format());
    return std::make_pair(info->hdr.bmiHeader.biWidth, info->hdr.bmiHeader.biHeight);
  };
  std::vector<CMediaType> secondTypes;
  std::vector<uint8_t> prefix;
  ASSERT_GT(BuildSampleEntryMediaTypes(track, 2, &secondTypes, &prefix), 0u);
  EXPECT_EQ(pictureOf(secondTypes[0]), std::make_pair(LONG{96}, LONG{64}));

  for (const REFERENCE_TIME seek : {REFERENCE_TIME(0), REFERENCE_TIME(15000000)}) {
    SCOPED_TRACE(seek);
    test_support::TrackPinGraph graph(Utf8ToUtf16(path), /*keepData=*/true, 0);
    ASSERT_TRUE(graph.connected);
    EXPECT_EQ(pictureOf(graph.sink->GetConnectionType()), std::make_pair(LONG{64}, LONG{48}));
    ASSERT_EQ(graph.host.Seek(graph.pin, seek), S_OK);
    ASSERT_EQ(graph.host.Run(), S_OK);
    ASSERT_EQ(graph.host.WaitForEndOfStream(kWaitMs), S_OK);
    const std::vector<SinkSample> samples = graph.sink->Samples();
    AM_MEDIA_TYPE now{};
    ASSERT_EQ(graph.pin->ConnectionMediaType(&now), S_OK);
    EXPECT_EQ(pictureOf(CMediaType(now)), std::make_pair(LONG{96}, LONG{64}));
    FreeMediaType(now);
    EXPECT_EQ(graph.host.Stop(), S_OK);
    ASSERT_FALSE(samples.empty());
    const size_t from = size_t(samples.front().mediaStart);
    ASSERT_EQ(samples.size(), md5s.size() - from);
    for (size_t i = 0; i < samples.size(); ++i) {
      const size_t k = from + i;
      EXPECT_EQ(Md5Hex(samples[i].data.data(), samples[i].data.size()), md5s[k]) << k;
      // The type goes with the first sample of the second part delivered.
      EXPECT_EQ(samples[i].typeChanged, k == std::max<size_t>(split, from)) << k;
    }
  }
}
