// Samples through the FFmpeg movie toolbox: decode and display times,
// durations, sync flags and bytes of every sample against ffprobe's packets
// (edit lists applied), the display-time lookups in any order, and the
// sample table's lookups against plain walks over random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quicktime/FfmpegSampleTable.h"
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
  std::vector<Packet> packets;
  ASSERT_TRUE(toolbox_test::ProbePackets(path, stream, &packets));
  ASSERT_FALSE(packets.empty());
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;
  qt::Media media = opened.Media(stream + 1);
  ASSERT_EQ(toolbox.GetMediaSampleCount(media), static_cast<int32_t>(packets.size()));

  bool offsets = false;
  int64_t lastSync = 1;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    const int64_t n = static_cast<int64_t>(i) + 1;
    SCOPED_TRACE("sample " + std::to_string(n));
    qt::TimeValue64 decodeTime = 0, decodeDuration = 0, displayTime = 0, displayDuration = 0;
    toolbox.SampleNumToMediaDecodeTime(media, n, &decodeTime, &decodeDuration);
    toolbox.SampleNumToMediaDisplayTime(media, n, &displayTime, &displayDuration);
    EXPECT_EQ(decodeTime, packet.dts);
    EXPECT_EQ(decodeDuration, packet.duration);
    EXPECT_EQ(displayTime, packet.pts);
    EXPECT_EQ(displayDuration, packet.duration);
    offsets = offsets || packet.pts != packet.dts;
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
  // In display order, each sample is shown from its time to the next one's.
  std::vector<int64_t> order(packets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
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
  const auto first = std::min_element(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
  const auto last = std::max_element(packets.begin(), packets.end(), [](auto& a, auto& b) { return a.pts < b.pts; });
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
                                           SampleCase{"h264-baseline", 0}, SampleCase{"pcm-s16be-mov", 0}),
                         [](const ::testing::TestParamInfo<SampleCase>& param) {
                           std::string name;
                           for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name + "_" + std::to_string(param.param.stream);
                         });

// ---- the sample table against plain walks -----------------------------------

struct Reference {
  std::vector<int64_t> times, sizes;
  std::vector<bool> sync;

  int64_t LastAtOrBefore(int64_t t) const {
    int64_t found = -1;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] <= t) found = static_cast<int64_t>(i);
    }
    return found;
  }
  int64_t AtDecodeTime(int64_t t, int64_t previous) const {
    const int64_t last = LastAtOrBefore(t);
    if (last < 0) return -1;
    if (previous >= 0 && previous + 1 < static_cast<int64_t>(times.size()) && times[previous] == t &&
        times[previous + 1] == t) {
      return previous + 1;
    }
    int64_t first = last;
    while (first > 0 && times[first - 1] == times[last]) --first;
    return first;
  }
  int64_t PreviousSync(int64_t index) const {
    for (int64_t i = index; i >= 0; --i) {
      if (sync[i]) return i;
    }
    return 0;
  }
  int64_t NextSync(int64_t index) const {
    for (int64_t i = index + 1; i < static_cast<int64_t>(sync.size()); ++i) {
      if (sync[i]) return i;
    }
    return static_cast<int64_t>(sync.size());
  }
};

TEST(ToolboxSampleTable, LookupsMatchPlainWalks) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    Reference reference;
    const int count = static_cast<int>(random() % 40);
    int64_t time = static_cast<int64_t>(random() % 7) - 3;
    for (int i = 0; i < count; ++i) {
      reference.times.push_back(time);
      time += random() % 4 == 0 ? 0 : static_cast<int64_t>(random() % 5 + 1);  // some samples share a time
      reference.sizes.push_back(static_cast<int64_t>(random() % 100));
      reference.sync.push_back(round % 3 == 0 || random() % 4 == 0);
    }
    ffmpeg_toolbox::SampleTable table;
    table.Assign(reference.times, std::vector<int64_t>(reference.times.size(), 0), reference.sizes, reference.sync,
                 time + 3);
    ASSERT_EQ(table.Count(), count);
    for (int64_t t = -6; t < time + 6; ++t) {
      ASSERT_EQ(table.LastAtOrBefore(t), reference.LastAtOrBefore(t)) << round << " " << t;
      for (int64_t previous = -1; previous < count; ++previous) {
        ASSERT_EQ(table.AtDecodeTime(t, previous), reference.AtDecodeTime(t, previous)) << round << " " << t;
      }
      int64_t from = 0, to = 0;
      table.InDecodeRange(t, t + 4, &from, &to);
      int64_t expectedFrom = 0, expectedTo = 0;
      for (int64_t value : reference.times) {
        expectedFrom += value < t;
        expectedTo += value < t + 4;
      }
      ASSERT_EQ(from, expectedFrom);
      ASSERT_EQ(to, expectedTo);
    }
    for (int64_t i = 0; i < count; ++i) {
      ASSERT_EQ(table.PreviousSync(i), reference.PreviousSync(i));
      ASSERT_EQ(table.NextSync(i), reference.NextSync(i));
      ASSERT_EQ(table.IsSync(i), static_cast<bool>(reference.sync[i]));
      ASSERT_EQ(table.Size(i), reference.sizes[i]);
      // The last lasts to the stream's end, but no longer than the one before it.
      const int64_t toEnd = time + 3 - reference.times[i];
      const int64_t expected = i + 1 < count ? reference.times[i + 1] - reference.times[i]
                               : i > 0       ? std::min(reference.times[i] - reference.times[i - 1], toEnd)
                                             : toEnd;
      ASSERT_EQ(table.DecodeDuration(i), expected) << round << " " << i;
      int64_t bytes = 0;
      for (int64_t j = i; j < count; ++j) bytes += reference.sizes[j];
      ASSERT_EQ(table.BytesOf(i, count), bytes);
    }
  }
}

}  // namespace
