// Movie, track and media figures of the FFmpeg movie toolbox against
// ffprobe's view of the same ffmpeg-made movies: tracks in file order with
// their enabled flag, handler types, time scales, durations, sample counts,
// data sizes and sample descriptions, and the movie's duration and box.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "tests/toolbox/ToolboxOracle.h"

namespace {

using toolbox_test::OpenedMovie;

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof value <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

qt::FourCharCode CodeOf(const std::string& tag) {
  return tag.size() == 4 ? qt::MakeFourCharCode(tag[0], tag[1], tag[2], tag[3]) : 0;
}

class ToolboxMedia : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolboxMedia, FiguresMatchFfprobe) {
  TOOLBOX_MOVIE(path, GetParam());
  std::vector<toolbox_test::StreamFacts> streams;
  double formatSeconds = -1;
  ASSERT_TRUE(toolbox_test::ProbeStreams(path, &streams, &formatSeconds));
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;

  ASSERT_EQ(toolbox.GetMovieTrackCount(opened.movie), static_cast<int32_t>(streams.size()));
  const qt::TimeValue movieScale = toolbox.GetMovieTimeScale(opened.movie);
  ASSERT_GT(movieScale, 0);
  EXPECT_NEAR(double(toolbox.GetMovieDuration(opened.movie)) / movieScale, formatSeconds, 0.001);

  int64_t enabledBytes = 0;
  bool boxChecked = false;
  for (size_t i = 0; i < streams.size(); ++i) {
    const toolbox_test::StreamFacts& stream = streams[i];
    SCOPED_TRACE("track " + std::to_string(i + 1) + " (" + stream.type + ")");
    qt::Track track = opened.Track(static_cast<int>(i) + 1);
    qt::Media media = toolbox.GetTrackMedia(track);
    ASSERT_NE(media, nullptr);
    qt::FourCharCode handler = 0, creator = 1;
    uint8_t name[256] = {};
    toolbox.GetMediaHandlerDescription(media, &handler, name, &creator);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), stream.handlerName);
    const bool video = stream.type == "video", sound = stream.type == "audio";
    EXPECT_EQ(handler == qt::kVideoMediaType, video);
    EXPECT_EQ(handler == qt::kSoundMediaType, sound);
    EXPECT_EQ(toolbox.GetTrackEnabled(track) != 0, stream.enabled);
    EXPECT_EQ(toolbox.GetMediaTimeScale(media), stream.timeBaseDen);
    EXPECT_EQ(toolbox.GetMediaDuration(media), stream.durationTs);

    std::vector<toolbox_test::Packet> packets;
    ASSERT_TRUE(toolbox_test::ProbePackets(path, static_cast<int>(i), &packets));
    int64_t bytes = 0;
    for (const auto& packet : packets) bytes += packet.size;
    // Uncompressed 16-bit sound is stored one frame a sample; ffprobe reads it a chunk at a time.
    const bool linear16 = stream.tag == "twos" || stream.tag == "sowt";
    const int64_t samples = linear16 ? bytes / (2 * stream.channels) : static_cast<int64_t>(packets.size());
    EXPECT_EQ(toolbox.GetMediaSampleCount(media), samples);
    int64_t size = -1;
    EXPECT_EQ(toolbox.GetMediaDataSizeTime64(media, 0, toolbox.GetMediaDuration(media), &size), qt::noErr);
    EXPECT_EQ(size, bytes);
    if (stream.enabled) enabledBytes += bytes;

    std::vector<uint8_t> description;
    toolbox.GetMediaSampleDescription(media, 1, &description);
    ASSERT_GE(description.size(), 16u);
    EXPECT_EQ(At<uint32_t>(description, 0), description.size());
    EXPECT_EQ(At<uint32_t>(description, 4), CodeOf(stream.tag)) << stream.tag;
    if (video) {
      // The fixed fields, then the sample entry's 'pasp' and 'colr' atoms as stored, and nothing else.
      ASSERT_GE(description.size(), qt::kImageDescriptionSize);
      for (size_t at = qt::kImageDescriptionSize; at < description.size();) {
        ASSERT_GE(description.size() - at, 8u);
        const uint32_t atomSize = uint32_t{description[at]} << 24 | uint32_t{description[at + 1]} << 16 |
                                  uint32_t{description[at + 2]} << 8 | description[at + 3];
        const std::string type(reinterpret_cast<const char*>(&description[at + 4]), 4);
        EXPECT_TRUE(type == "pasp" ? atomSize == 16 : type == "colr" && (atomSize == 18 || atomSize == 19)) << type;
        ASSERT_TRUE(atomSize >= 8 && atomSize <= description.size() - at);
        at += atomSize;
      }
      EXPECT_EQ(At<int16_t>(description, 32), stream.width);
      EXPECT_EQ(At<int16_t>(description, 34), stream.height);
      if (!boxChecked) {
        qt::Rect box{};
        toolbox.GetMovieBox(opened.movie, &box);
        EXPECT_EQ(box.right - box.left, stream.width);
        EXPECT_EQ(box.bottom - box.top, stream.height);
        boxChecked = true;
      }
    }
    if (sound) {
      ASSERT_EQ(description.size(), qt::kSoundDescriptionSize);
      EXPECT_EQ(At<int16_t>(description, 24), stream.channels);
      EXPECT_EQ(At<uint32_t>(description, 32), static_cast<uint32_t>(stream.sampleRate) << 16);
    }
    description.assign(3, 0);
    toolbox.GetMediaSampleDescription(media, 2, &description);
    EXPECT_TRUE(description.empty());
  }
  EXPECT_EQ(toolbox.GetMovieDataSize(opened.movie, 0, toolbox.GetMovieDuration(opened.movie)), enabledBytes);
}

INSTANTIATE_TEST_SUITE_P(Movies, ToolboxMedia,
                         ::testing::Values("h264-high-bframes", "mpeg4-asp", "mpeg4-simple", "mp3-44k-mp4",
                                           "pcm-s16be-mov", "two-by-two", "aac-5.1.mp4", "el-audio-delayed",
                                           "el-video-delayed", "el-cut-0.7"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* c = param.param; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

// Disabling a track takes its bytes out of the movie's data size; the first
// second counts the samples decoded ahead of time 0.
TEST(ToolboxMovieData, EnabledTracksAndTheFirstSecond) {
  TOOLBOX_MOVIE(path, "h264-high-bframes");
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;
  const qt::TimeValue scale = toolbox.GetMovieTimeScale(opened.movie);
  const int32_t whole = toolbox.GetMovieDataSize(opened.movie, 0, toolbox.GetMovieDuration(opened.movie));
  std::vector<toolbox_test::Packet> video, sound;
  ASSERT_TRUE(toolbox_test::ProbePackets(path, 0, &video));
  ASSERT_TRUE(toolbox_test::ProbePackets(path, 1, &sound));
  ASSERT_LT(video.front().dts, 0);  // reordered: decoding starts before time 0
  int64_t videoFirstSecond = 0, soundBytes = 0;
  for (const auto& packet : video) {
    if (packet.dts < 15360) videoFirstSecond += packet.size;  // time base 1/15360
  }
  for (const auto& packet : sound) soundBytes += packet.size;
  toolbox.SetTrackEnabled(opened.Track(2), 0);
  EXPECT_EQ(toolbox.GetMovieDataSize(opened.movie, 0, scale), videoFirstSecond);
  EXPECT_EQ(whole - toolbox.GetMovieDataSize(opened.movie, 0, toolbox.GetMovieDuration(opened.movie)), soundBytes);
}

}  // namespace
