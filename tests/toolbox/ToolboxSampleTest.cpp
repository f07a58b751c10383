// Samples through the FFmpeg movie toolbox: decode times, durations, sync
// flags and bytes of every sample against ffprobe's packets as stored
// (edit lists ignored), display times against ffprobe's presentation times
// (edit lists applied) with the samples it shows, and the display-time
// lookups in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/toolbox/ToolboxOracle.h"

namespace {

using toolbox_test::OpenedMovie;
using toolbox_test::Packet;

std::vector<uint8_t> FileBytes(const std::string& path, int64_t offset, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  return in ? bytes : std::vector<uint8_t>();
}

struct SampleCase {
  const char* movie;
  int stream;
};

class ToolboxSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(ToolboxSamples, EverySampleAsFfprobeReadsIt) {
  TOOLBOX_MOVIE(path, GetParam().movie);
  const int stream = GetParam().stream;
  std::vector<Packet> packets, stored;
  ASSERT_TRUE(toolbox_test::ProbePackets(path, stream, &packets));
  ASSERT_TRUE(toolbox_test::ProbePackets(path, stream, &stored, false));
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(stored.size(), packets.size());
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;
  qt::Media media = opened.Media(stream + 1);
  ASSERT_EQ(toolbox.GetMediaSampleCount(media), static_cast<int32_t>(packets.size()));

  bool offsets = false;
  int64_t lastSync = 1;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = stored[i];
    const int64_t presented = packets[i].pts;
    const int64_t n = static_cast<int64_t>(i) + 1;
    SCOPED_TRACE("sample " + std::to_string(n));
    qt::TimeValue64 decodeTime = 0, decodeDuration = 0, displayTime = 0, displayDuration = 0;
    toolbox.SampleNumToMediaDecodeTime(media, n, &decodeTime, &decodeDuration);
    toolbox.SampleNumToMediaDisplayTime(media, n, &displayTime, &displayDuration);
    EXPECT_EQ(decodeTime, packet.dts);
    EXPECT_EQ(decodeDuration, packet.duration);
    EXPECT_EQ(displayTime, presented);
    // Shown unless ffprobe marks the packet as one the edits leave out.
    EXPECT_EQ(toolbox.MediaSampleIsShown(media, n) != 0, !packets[i].discard);
    EXPECT_EQ(displayDuration, packet.duration);
    offsets = offsets || (i > 0 && packet.pts < stored[i - 1].pts);
    if (packet.key) lastSync = n;
    EXPECT_EQ(toolbox.GetMediaPreviousSyncSampleNum(media, n), lastSync);

    int64_t size = 0;
    uint32_t flags = 0;
    ASSERT_EQ(toolbox.GetMediaSample2(media, nullptr, 0, &size, decodeTime, &flags), qt::noErr);
    EXPECT_EQ(size, packet.size);
    EXPECT_EQ((flags & qt::mediaSampleNotSync) == 0, packet.key);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    ASSERT_EQ(toolbox.GetMediaSample2(media, data.data(), size, &size, decodeTime, nullptr), qt::noErr);
    EXPECT_EQ(data, FileBytes(path, packet.pos, packet.size));
  }
  EXPECT_EQ(toolbox.MediaContainsDisplayOffsets(media) != 0, offsets);
}

// Display times asked for backwards, from a movie opened afresh, and the
// sample shown at every time: the same answers as in decode order.
TEST_P(ToolboxSamples, DisplayTimeLookupsInAnyOrder) {
  TOOLBOX_MOVIE(path, GetParam().movie);
  const int stream = GetParam().stream;
  std::vector<Packet> packets;
  ASSERT_TRUE(toolbox_test::ProbePackets(path, stream, &packets));
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;
  qt::Media media = opened.Media(stream + 1);
  const int64_t count = static_cast<int64_t>(packets.size());
  for (int64_t n = count; n >= 1; --n) {
    qt::TimeValue64 displayTime = 0, duration = 0;
    toolbox.SampleNumToMediaDisplayTime(media, n, &displayTime, &duration);
    EXPECT_EQ(displayTime, packets[static_cast<size_t>(n) - 1].pts) << n;
  }
  // In display order, each shown sample is shown from its time to the next
  // one's; those the edits leave out (decoded only, to reach the shown ones)
  // are never the sample shown at a time.
  std::vector<int64_t> order;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].discard) order.push_back(static_cast<int64_t>(i));
  }
  ASSERT_FALSE(order.empty());
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return packets[a].pts < packets[b].pts; });
  OpenedMovie fresh(path);
  qt::Media again = fresh.Media(stream + 1);
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  for (int64_t index : order) {
    const Packet& packet = packets[static_cast<size_t>(index)];
    EXPECT_EQ(fresh.toolbox->MediaDisplayTimeToSampleNum(again, packet.pts), index + 1) << packet.pts;
    EXPECT_EQ(fresh.toolbox->MediaDisplayTimeToSampleNum(again, packet.pts + packet.duration - 1), index + 1);
  }
  auto earlier = [](const Packet& a, const Packet& b) {
    return a.discard != b.discard ? !a.discard : a.pts < b.pts;  // shown ones first
  };
  auto later = [](const Packet& a, const Packet& b) { return a.discard != b.discard ? a.discard : a.pts < b.pts; };
  const auto first = std::min_element(packets.begin(), packets.end(), earlier);
  const auto last = std::max_element(packets.begin(), packets.end(), later);
  EXPECT_EQ(fresh.toolbox->MediaDisplayTimeToSampleNum(again, first->pts - 100000), first - packets.begin() + 1);
  EXPECT_EQ(fresh.toolbox->MediaDisplayTimeToSampleNum(again, last->pts + 100000), last - packets.begin() + 1);
  // The start ffprobe reports: the first shown frame; for sound the first
  // sample left once the encoder delay is trimmed.
  std::vector<toolbox_test::StreamFacts> streams;
  double seconds = 0;
  ASSERT_TRUE(toolbox_test::ProbeStreams(path, &streams, &seconds));
  EXPECT_EQ(fresh.toolbox->GetMediaDisplayStartTime(again), streams[static_cast<size_t>(stream)].startPts);
  if (streams[static_cast<size_t>(stream)].type == "video") {
    EXPECT_EQ(streams[static_cast<size_t>(stream)].startPts, first->pts);
  }
}

INSTANTIATE_TEST_SUITE_P(Tracks, ToolboxSamples,
                         ::testing::Values(SampleCase{"h264-high-bframes", 0}, SampleCase{"h264-high-bframes", 1},
                                           SampleCase{"mpeg4-asp", 0}, SampleCase{"h264-bframes-no-edits.mp4", 0},
                                           SampleCase{"h264-baseline", 0}, SampleCase{"el-cut-0.7", 0},
                                           SampleCase{"el-audio-delayed", 1}, SampleCase{"el-video-delayed", 0}),
                         [](const ::testing::TestParamInfo<SampleCase>& param) {
                           std::string name;
                           for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name + "_" + std::to_string(param.param.stream);
                         });

}  // namespace
