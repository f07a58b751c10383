// Video tracks: the visual sample description and the video codec class with
// its H.264 profile and level and its MPEG-4 Visual profile-level.
#include <gtest/gtest.h>

#include "movie/MovieFile.h"
#include "movie/VideoTrack.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

struct VideoMovie {
  OpenedMovie opened;
  CVideoTrack* track = nullptr;
};

VideoMovie OpenVideo(const std::vector<Atom>& entries, std::optional<Atom> iods = std::nullopt) {
  TrackPlan t;
  t.sampleEntries = entries;
  t.width = 320;
  t.height = 240;
  MoviePlan movie;
  movie.iods = std::move(iods);
  movie.tracks = {t};
  VideoMovie m;
  m.opened = OpenMovie(Bytes{}, movie);
  EXPECT_EQ(m.opened.status, 0);
  if (m.opened.Movie()) m.track = dynamic_cast<CVideoTrack*>(m.opened.Movie()->GetVideoTrack());
  EXPECT_NE(m.track, nullptr);
  return m;
}

Atom Mp4v(uint8_t objectType, std::optional<Bytes> info = std::nullopt, const char* format = "mp4v") {
  EsdsDescription esds;
  esds.objectType = objectType;
  esds.streamTypeByte = 0x11;
  esds.decoderSpecificInfo = std::move(info);
  return VisualEntry(format, 176, 144, {Esds(esds)});
}

TEST(VisualDescription, FieldsOfTheSampleEntry) {
  VideoMovie m = OpenVideo({VisualEntry("avc1", 1280, 720, {Atom("colr").Zeros(10), AvcC(100, 31), Atom("btrt").Zeros(12)})});
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "avc1"_4cc);
  // The picture size comes from the sample entry, not from the track header.
  EXPECT_EQ(m.track->GetPictureWidth(), 1280);
  EXPECT_EQ(m.track->GetPictureHeight(), 720);
  EXPECT_FLOAT_EQ(m.track->GetWidth(), 320.0f);
  ASSERT_NE(m.track->GetAvcCAtom(), nullptr);
  EXPECT_EQ(m.track->GetAvcCAtom()->GetProfile(), 100);
  EXPECT_EQ(m.track->GetEsdsAtom(), nullptr);
  ASSERT_NE(m.track->GetSampleEntryAtom(), nullptr);
  EXPECT_EQ(m.track->GetSampleEntryAtom()->GetType(), "avc1"_4cc);
}

TEST(VisualDescription, EsdsBelowTheEntry) {
  VideoMovie m = OpenVideo({Mp4v(0x20, Bytes{0, 0, 1, 0xB0, 3})});
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "mp4v"_4cc);
  EXPECT_EQ(m.track->GetPictureWidth(), 176);
  ASSERT_NE(m.track->GetEsdsAtom(), nullptr);
  EXPECT_EQ(m.track->GetEsdsAtom()->GetObjectTypeIndication(), 0x20);
  EXPECT_EQ(m.track->GetAvcCAtom(), nullptr);
}

TEST(VisualDescription, SeveralEntriesDescribeTheFirst) {
  VideoMovie m = OpenVideo({VisualEntry("avc1", 64, 48, {AvcC(100, 30)}), VisualEntry("avc1", 128, 96, {AvcC(66, 31)})});
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "avc1"_4cc);
  EXPECT_EQ(m.track->GetPictureWidth(), 64);
  EXPECT_EQ(m.track->GetPictureHeight(), 48);
  ASSERT_NE(m.track->GetAvcCAtom(), nullptr);
  EXPECT_EQ(m.track->GetAvcCAtom()->GetProfile(), 100);
  EXPECT_EQ(m.track->GetSampleEntryAtom(), m.track->GetSampleEntry(1));
  ASSERT_NE(m.track->GetSampleEntry(2), nullptr);
  EXPECT_EQ(m.track->GetSampleEntry(2)->GetSize(), VisualEntry("avc1", 128, 96, {AvcC(66, 31)}).Size());
}

TEST(VisualDescription, NoEntryLeavesTheFieldsUnset) {
  {
    std::vector<Atom> list;
    VideoMovie m = OpenVideo(list);
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetFormat(), 0xFFFFFFFFu);
    EXPECT_EQ(m.track->GetPictureWidth(), 0xFFFF);
    EXPECT_EQ(m.track->GetPictureHeight(), 0xFFFF);
    EXPECT_EQ(m.track->GetSampleEntryAtom(), nullptr);
    int32_t profile = -7;
    float level = -7;
    EXPECT_EQ(m.track->GetVideoCodecClass(&profile, &level), 0x8000F7u);
  }
}

TEST(VisualDescription, EntryTooShortForItsPictureSize) {
  VideoMovie m = OpenVideo({Atom("avc1").Zeros(20)});
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "avc1"_4cc);
  EXPECT_EQ(m.track->GetAvcCAtom(), nullptr);
}

TEST(VideoCodecClass, H264ProfilesAndLevels) {
  const struct {
    uint8_t profile, level;
    int32_t expectedProfile;
    float expectedLevel;
  } cases[] = {
      {100, 31, 100, 3.0f}, {118, 9, 145, -1.0f}, {66, 13, 66, 1.0f},  {77, 51, 77, 5.0f}, {88, 10, 88, 1.0f},
      {110, 42, 110, 4.0f}, {122, 22, 122, 2.0f}, {144, 50, 144, 5.0f}, {0, 0, 145, -1.0f}, {244, 52, 145, -1.0f},
      {100, 9, 100, -1.0f}, {100, 14, 100, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.profile) + "/" + std::to_string(c.level));
    VideoMovie m = OpenVideo({VisualEntry("avc1", 64, 64, {AvcC(c.profile, c.level)})});
    ASSERT_NE(m.track, nullptr);
    int32_t profile = -7;
    float level = -7;
    EXPECT_EQ(m.track->GetVideoCodecClass(&profile, &level), 0x8000F5u);
    EXPECT_EQ(profile, c.expectedProfile);
    EXPECT_EQ(level, c.expectedLevel);
  }
  VideoMovie bare = OpenVideo({VisualEntry("avc1", 64, 64)});
  int32_t profile = -7;
  float level = -7;
  EXPECT_EQ(bare.track->GetVideoCodecClass(&profile, &level), 0x8000F5u);
}

TEST(VideoCodecClass, ByFormatAndObjectType) {
  const struct {
    const char* name;
    Atom entry;
    uint32_t expected;
  } cases[] = {
      {"H.263", VisualEntry("s263", 64, 64), 0x8000F2},
      {"Sorenson 3", VisualEntry("SVQ3", 64, 64), 0x8000F4},
      {"mp4v without esds", VisualEntry("mp4v", 64, 64), 0x8000F7},
      {"MPEG-2 simple", Mp4v(0x60), 0x800060},
      {"MPEG-2 main", Mp4v(0x61), 0x800061},
      {"MPEG-2 422", Mp4v(0x65), 0x800065},
      {"MPEG-1", Mp4v(0x6A), 0x80006A},
      {"JPEG", Mp4v(0x6C), 0x80006C},
      {"object type 0xF0", Mp4v(0xF0), 0x8000F0},
      {"object type 0xF2", Mp4v(0xF2), 0x8000F2},
      {"object type 0xF3", Mp4v(0xF3), 0x8000F3},
      {"object type 0x21", Mp4v(0x21), 0x8000F7},
      {"object type 0x66", Mp4v(0x66), 0x8000F7},
      {"object type 0xF1", Mp4v(0xF1), 0x8000F7},
      {"encrypted MPEG-2", Mp4v(0x60, std::nullopt, "encv"), 0x800060},
      {"other format with esds", Mp4v(0x60, std::nullopt, "xvid"), 0x8000F7},
      {"JPEG entry", VisualEntry("jpeg", 64, 64), 0x8000F7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoMovie m = OpenVideo({c.entry});
    ASSERT_NE(m.track, nullptr);
    int32_t profile = -7;
    float level = -7;
    EXPECT_EQ(m.track->GetVideoCodecClass(&profile, &level), c.expected);
    EXPECT_EQ(profile, -7);  // written only for 'avc1'
    EXPECT_EQ(level, -7.0f);
  }
}

TEST(VideoCodecClass, Mpeg4VisualProfileLevel) {
  const Bytes vos = {0x00, 0x00, 0x01, 0xB0, 0xF5, 0x00, 0x00, 0x01, 0xB5};
  const Bytes vosLate = {0x11, 0x22, 0x00, 0x00, 0x01, 0xB0, 0x08};
  const Bytes vosCut = {0x11, 0x22, 0x00, 0x00, 0x01, 0xB0};
  const Bytes noVos = {0x00, 0x00, 0x01, 0xB5, 0x09};
  const struct {
    const char* name;
    std::optional<uint8_t> iodsVisual;  // nullopt: no 'iods'
    std::optional<Bytes> info;
    uint32_t expected;
  } cases[] = {
      {"from iods", 0xF3, vos, 0xF3},
      {"iods simple L1", 0x01, std::nullopt, 0x01},
      {"iods 8", 0x08, std::nullopt, 0x08},
      {"iods 97", 97, std::nullopt, 97},
      {"iods 100", 100, std::nullopt, 100},
      {"iods 101 is not defined", 101, vos, 0x8000F6},
      {"iods 0", 0x00, vos, 0x8000F6},
      {"iods 4", 0x04, vos, 0x8000F6},
      {"iods 246 is not defined", 246, vos, 0x8000F6},
      {"iods 254", 0xFE, vos, 0x8000F6},
      {"iods 253", 0xFD, vos, 0xFD},
      {"iods names none: the sequence header", 0xFF, vos, 0xF5},
      {"no iods: the sequence header", std::nullopt, vos, 0xF5},
      {"start code after other bytes", std::nullopt, vosLate, 0x08},
      {"start code without a following byte", std::nullopt, vosCut, 0x8000F6},
      {"no start code", std::nullopt, noVos, 0x8000F6},
      {"no decoder-specific info", std::nullopt, std::nullopt, 0x8000F6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Atom> iods;
    if (c.iodsVisual) iods = Iods(0xFF, *c.iodsVisual);
    VideoMovie m = OpenVideo({Mp4v(0x20, c.info)}, iods);
    ASSERT_NE(m.track, nullptr);
    int32_t profile = -7;
    float level = -7;
    EXPECT_EQ(m.track->GetVideoCodecClass(&profile, &level), c.expected);
  }
  // The same with an 'encv' entry.
  VideoMovie encv = OpenVideo({Mp4v(0x20, vos, "encv")});
  int32_t profile;
  float level;
  EXPECT_EQ(encv.track->GetVideoCodecClass(&profile, &level), 0xF5u);
}

}  // namespace
