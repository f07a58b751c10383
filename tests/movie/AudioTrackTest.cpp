// Sound tracks: the sound sample description in its three versions, the
// atoms below it ('esds', 'wave', the Windows wave format, 'chan'), the
// audio codec class, and the regrouping of version-1 tables into packets.
#include <gtest/gtest.h>

#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

struct SoundMovie {
  OpenedMovie opened;
  CAudioTrack* track = nullptr;
};

SoundMovie OpenSound(TrackPlan t, const Bytes& media = {}) {
  t.handler = "soun";
  MoviePlan movie;
  movie.tracks = {std::move(t)};
  SoundMovie m;
  m.opened = OpenMovie(media, movie);
  EXPECT_EQ(m.opened.status, 0);
  if (m.opened.Movie()) m.track = dynamic_cast<CAudioTrack*>(m.opened.Movie()->GetAudioTrack());
  EXPECT_NE(m.track, nullptr);
  return m;
}

SoundMovie OpenEntry(const Atom& entry) {
  TrackPlan t;
  t.timeScale = 44100;
  t.sampleEntries = {entry};
  return OpenSound(t);
}

TEST(SoundDescription, VersionZeroFieldsAndEsds) {
  SoundDescription d;
  d.channelCount = 6;
  d.sampleSize = 24;
  d.sampleRate16_16 = 48000u << 16;
  SoundMovie m = OpenEntry(SoundEntry(d, {Esds({})}));
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "mp4a"_4cc);
  EXPECT_EQ(m.track->GetChannelCount(), 6);
  EXPECT_EQ(m.track->GetSampleSize(), 24);
  EXPECT_EQ(m.track->GetSampleRate(), 48000u);
  EXPECT_EQ(m.track->GetSamplesPerPacket(), 0u);
  EXPECT_EQ(m.track->GetBytesPerFrame(), 0u);
  ASSERT_NE(m.track->GetEsdsAtom(), nullptr);
  EXPECT_EQ(m.track->GetEsdsAtom()->GetObjectTypeIndication(), 0x40);
  ASSERT_NE(m.track->GetSampleEntryAtom(), nullptr);
  EXPECT_EQ(m.track->GetSampleEntryAtom()->GetType(), "mp4a"_4cc);
  EXPECT_EQ(m.track->GetWaveFormatAtom(), nullptr);
}

TEST(SoundDescription, VersionZeroChildOtherThanEsdsIsIgnored) {
  SoundMovie m = OpenEntry(SoundEntry({}, {Atom("free").Zeros(4), Esds({})}));
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetEsdsAtom(), nullptr);
}

TEST(SoundDescription, SampleRatesThatDoNotFitSixteenBits) {
  const struct {
    uint32_t rate16_16;
    uint32_t expected;
  } cases[] = {{0x77000000, 96000},  // 30,464.0
               {0x58880000, 88200},  // 22,664.0
               {0xAC440000, 44100},
               {0x56220000 | 0xBA2E, 22050},  // the integer part of 22,050.727
               {0x00010000, 1}};
  for (uint16_t version : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(version) + ": " + std::to_string(c.rate16_16));
      SoundDescription d;
      d.version = version;
      d.sampleRate16_16 = c.rate16_16;
      SoundMovie m = OpenEntry(SoundEntry(d));
      ASSERT_NE(m.track, nullptr);
      EXPECT_EQ(m.track->GetSampleRate(), c.expected);
    }
  }
}

TEST(SoundDescription, VersionOneFieldsAndTheAtomsInsideWave) {
  SoundDescription d;
  d.version = 1;
  d.samplesPerPacket = 1024;
  d.bytesPerPacket = 0;
  d.bytesPerFrame = 2048;
  d.bytesPerSample = 2;
  Atom wave = Wave({Atom("frma").Type("mp4a"), Atom("mp4a").U32(0), Esds({.objectType = 0x40}),
                    Atom(FourCC{0}).U32(0)});
  SoundMovie m = OpenEntry(SoundEntry(d, {wave, Chan(0x10000, 0x3F)}));
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetSoundDescriptionVersion(), 1);
  EXPECT_EQ(m.track->GetSamplesPerPacket(), 1024u);
  EXPECT_EQ(m.track->GetBytesPerPacket(), 0u);
  EXPECT_EQ(m.track->GetBytesPerFrame(), 2048u);
  EXPECT_EQ(m.track->GetBytesPerSample(), 2u);
  ASSERT_NE(m.track->GetEsdsAtom(), nullptr);
  EXPECT_EQ(m.track->GetEsdsAtom()->GetParent()->GetType(), "wave"_4cc);
  EXPECT_EQ(m.track->GetChannelCount(), 6);
  EXPECT_EQ(m.track->GetAudioCodecClass(), 1u);
}

TEST(SoundDescription, VersionTwoRateIsADouble) {
  for (double rate : {96000.0, 192000.0, 44100.9, 8000.0}) {
    SCOPED_TRACE(rate);
    SoundDescription d;
    d.version = 2;
    d.channelCount = 3;
    d.sampleSize = 16;
    d.sampleRate64 = rate;
    SoundMovie m = OpenEntry(SoundEntry(d, {Wave({Esds({})})}));
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetSampleRate(), static_cast<uint32_t>(rate));
    // Channel count and sample size stay as the version-0 fields give them.
    EXPECT_EQ(m.track->GetChannelCount(), 3);
    EXPECT_EQ(m.track->GetSampleSize(), 16);
    EXPECT_NE(m.track->GetEsdsAtom(), nullptr);
    EXPECT_EQ(m.track->GetSamplesPerPacket(), 0u);
  }
}

TEST(SoundDescription, WindowsWaveFormatGivesRateAndBitRate) {
  SoundDescription d;
  d.format = kFourCCMsWave;
  d.version = 1;
  d.sampleRate16_16 = 22050u << 16;
  Atom wave = Wave({Atom("frma").Raw({'m', 's', 0, 'U'}), MsWaveFormat(0x55, 2, 44100, 16000)});
  TrackPlan t;
  t.timeScale = 44100;
  t.duration = 44100;
  t.sampleEntries = {SoundEntry(d, {wave})};
  t.stsz = Stsz(0, 3, {1000, 1000, 1000});
  SoundMovie m = OpenSound(t);
  ASSERT_NE(m.track, nullptr);
  ASSERT_NE(m.track->GetWaveFormatAtom(), nullptr);
  EXPECT_EQ(m.track->GetSampleRate(), 44100u);
  EXPECT_EQ(m.track->GetBitRate(), 128000u);
  EXPECT_EQ(m.track->GetAudioCodecClass(), 0x6Bu);
}

TEST(SoundDescription, ChannelLayouts) {
  const struct {
    uint32_t tag, bitmap, descriptions;
    uint16_t expected;
  } cases[] = {
      {0x10000, 0x3F, 0, 6},       // bitmap of six channels
      {0x10000, 0x80000001, 0, 2},
      {0x00650006, 0, 0, 6},       // the low 16 bits of a layout tag
      {0x00640001, 0, 0, 1},
      {0, 0, 3, 3},                // channel descriptions
      {5, 0, 0, 2},                // 1 to 0xFFFF: the count stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    SoundDescription d;
    d.version = 1;
    d.channelCount = 2;
    SoundMovie m = OpenEntry(SoundEntry(d, {Chan(c.tag, c.bitmap, c.descriptions)}));
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetChannelCount(), c.expected);
  }
}

TEST(SoundDescription, TheLastWaveAndChanWin) {
  SoundDescription d;
  d.version = 2;
  Atom first = Wave({Esds({.objectType = 0x66})});
  Atom second = Wave({Esds({.objectType = 0x40}), MsWaveFormat(1, 2, 8000, 32000), Esds({.objectType = 0x69})});
  SoundMovie m = OpenEntry(SoundEntry(d, {Chan(0x00650004), first, Chan(0x00650006), second}));
  ASSERT_NE(m.track, nullptr);
  ASSERT_NE(m.track->GetEsdsAtom(), nullptr);
  EXPECT_EQ(m.track->GetEsdsAtom()->GetObjectTypeIndication(), 0x69);
  EXPECT_EQ(m.track->GetChannelCount(), 6);
  EXPECT_EQ(m.track->GetSampleRate(), 8000u);
}

TEST(SoundDescription, SeveralEntriesDescribeTheFirst) {
  TrackPlan t;
  SoundDescription other;
  other.format = "sowt"_4cc;
  other.channelCount = 1;
  other.sampleSize = 8;
  t.sampleEntries = {SoundEntry({}, {Esds({})}), SoundEntry(other)};
  SoundMovie m = OpenSound(t);
  ASSERT_NE(m.track, nullptr);
  EXPECT_EQ(m.track->GetFormat(), "mp4a"_4cc);
  EXPECT_EQ(m.track->GetChannelCount(), 2);
  EXPECT_EQ(m.track->GetSampleSize(), 16);
  EXPECT_EQ(m.track->GetSampleRate(), 44100u);
  ASSERT_NE(m.track->GetEsdsAtom(), nullptr);
  EXPECT_EQ(m.track->GetSampleEntryAtom(), m.track->GetSampleEntry(1));
  ASSERT_NE(m.track->GetSampleEntry(2), nullptr);
  EXPECT_EQ(m.track->GetSampleEntry(2)->GetType(), "sowt"_4cc);
  EXPECT_EQ(m.track->GetSampleEntry(3), nullptr);
}

TEST(SoundDescription, NoEntryLeavesTheFieldsUnset) {
  {
    TrackPlan t;
    t.sampleEntries.clear();
    SoundMovie m = OpenSound(t);
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetFormat(), 0xFFFFFFFFu);
    EXPECT_EQ(m.track->GetChannelCount(), 0xFFFF);
    EXPECT_EQ(m.track->GetSampleSize(), 0xFFFF);
    EXPECT_EQ(m.track->GetEsdsAtom(), nullptr);
    EXPECT_EQ(m.track->GetSampleEntryAtom(), nullptr);
    EXPECT_EQ(m.track->GetSampleRate(), 0u);
    EXPECT_EQ(m.track->GetAudioCodecClass(), 0xECu);
  }
}

// ---- codec classes --------------------------------------------------------

TEST(AudioCodecClass, ByFormatObjectTypeAndAudioObjectType) {
  const Bytes none;
  const struct {
    const char* name;
    FourCC format;
    std::optional<uint8_t> objectType;  // nullopt: no 'esds'
    std::optional<Bytes> info;
    uint32_t expected;
  } cases[] = {
      {"mp4a without esds", "mp4a"_4cc, std::nullopt, std::nullopt, 0xEC},
      {"object type 0", "mp4a"_4cc, 0x00, Bytes{0x12, 0x10}, 0xEB},
      {"AAC LC", "mp4a"_4cc, 0x40, Bytes{0x12, 0x10}, 1},
      {"HE-AAC", "mp4a"_4cc, 0x40, Bytes{0x2B, 0x92, 0x08, 0x00}, 4},
      {"AAC Main", "mp4a"_4cc, 0x40, Bytes{0x0A, 0x10}, 0},
      {"aot 9", "mp4a"_4cc, 0x40, Bytes{0x48, 0x00}, 8},
      {"aot 12", "mp4a"_4cc, 0x40, Bytes{0x60, 0x00}, 11},
      {"aot 17", "mp4a"_4cc, 0x40, Bytes{0x88, 0x00}, 16},
      {"aot 19", "mp4a"_4cc, 0x40, Bytes{0x98, 0x00}, 18},
      {"aot 27", "mp4a"_4cc, 0x40, Bytes{0xD8, 0x00}, 26},
      {"aot 0", "mp4a"_4cc, 0x40, Bytes{0x00, 0x00}, 0xE7},
      {"aot 10", "mp4a"_4cc, 0x40, Bytes{0x50, 0x00}, 0xE7},
      {"aot 11", "mp4a"_4cc, 0x40, Bytes{0x58, 0x00}, 0xE7},
      {"aot 18", "mp4a"_4cc, 0x40, Bytes{0x90, 0x00}, 0xE7},
      {"aot 28", "mp4a"_4cc, 0x40, Bytes{0xE0, 0x00}, 0xE7},
      {"aot 31 (escape)", "mp4a"_4cc, 0x40, Bytes{0xF8, 0x00}, 0xE7},
      {"one byte of configuration", "mp4a"_4cc, 0x40, Bytes{0x12}, 0xE8},
      {"no configuration", "mp4a"_4cc, 0x40, std::nullopt, 0xE8},
      {"MPEG-2 AAC Main", "mp4a"_4cc, 0x66, none, 0x66},
      {"MPEG-2 AAC LC", "mp4a"_4cc, 0x67, none, 0x67},
      {"MPEG-2 audio", "mp4a"_4cc, 0x69, none, 0x69},
      {"MPEG-1 audio", "mp4a"_4cc, 0x6B, none, 0x6B},
      {"private 0xE0", "mp4a"_4cc, 0xE0, none, 0xE0},
      {"private 0xE1", "mp4a"_4cc, 0xE1, none, 0xE1},
      {"private 0xE6", "mp4a"_4cc, 0xE6, none, 0xE6},
      {"0xE2 is not listed", "mp4a"_4cc, 0xE2, none, 0xEC},
      {"0x68 is not listed", "mp4a"_4cc, 0x68, none, 0xEC},
      {"0x41", "mp4a"_4cc, 0x41, none, 0xEC},
      {"Windows wave format", kFourCCMsWave, std::nullopt, std::nullopt, 0x6B},
      {"AMR narrow band", "samr"_4cc, std::nullopt, std::nullopt, 0xE9},
      {"AMR wide band", "sawb"_4cc, 0x40, Bytes{0x12, 0x10}, 0xEA},
      {"PCM", "twos"_4cc, std::nullopt, std::nullopt, 0xEC},
      {"other format with an esds", ".mp3"_4cc, 0x6B, none, 0xEC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundDescription d;
    d.format = c.format;
    std::vector<Atom> children;
    if (c.objectType) {
      EsdsDescription esds;
      esds.objectType = *c.objectType;
      esds.decoderSpecificInfo = c.info;
      if (c.info && c.info->empty()) esds.decoderSpecificInfo = std::nullopt;
      children.push_back(Esds(esds));
    }
    SoundMovie m = OpenEntry(SoundEntry(d, children));
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetAudioCodecClass(), c.expected);
  }
}

// ---- packets ------------------------------------------------------------

TEST(SoundPackets, VersionOneTablesBecomePackets) {
  // 1,024,000 one-byte samples of 1024 frames per packet and 2048 bytes per
  // frame: 1000 packets of 2048 bytes, 1024 time units apart.
  SoundDescription d;
  d.version = 1;
  d.samplesPerPacket = 1024;
  d.bytesPerPacket = 1024;
  d.bytesPerFrame = 2048;
  d.bytesPerSample = 2;
  TrackPlan t;
  t.timeScale = 48000;
  t.duration = 1024000;
  t.sampleEntries = {SoundEntry(d)};
  t.stts = Stts({{1024000, 1}});
  t.stsc = Stsc({{1, 10240, 1}, {50, 20480, 1}});
  t.stsz = Stsz(1, 1024000);
  std::vector<uint32_t> offsets;
  for (uint32_t c = 0; c < 75; ++c) offsets.push_back(1000000 + c * 100000);
  t.stco = Stco(offsets);
  SoundMovie m = OpenSound(t);
  ASSERT_NE(m.track, nullptr);
  CTrack* track = m.track;
  EXPECT_EQ(track->GetSampleCount(), 1000u);
  EXPECT_TRUE(track->HasFixedSampleSize());
  EXPECT_EQ(track->GetMaxSampleSize(), 2048u);
  EXPECT_EQ(track->GetTotalSampleBytes(), 1024000u);
  int32_t status;
  EXPECT_EQ(track->GetSampleDuration(0, 48000, &status), 1024);
  EXPECT_EQ(track->GetSampleTime(999, 48000, &status), 999 * 1024);
  EXPECT_EQ(status, 0);
  track->GetSampleTime(1000, 48000, &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(track->GetSampleAtTime(2048, 48000, &status), 2u);

  const auto& runs = track->GetSampleToChunk()->GetRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].samplesPerChunk, 10u);
  EXPECT_EQ(runs[1].samplesPerChunk, 20u);
  EXPECT_EQ(runs[1].firstSample, 491u);  // (1 + 49 * 10240 - 1) / 1024 + 1

  uint64_t offset;
  uint32_t size;
  track->LocateSample(13, &offset, &size, &status);  // packet 14: chunk 2, position 3
  ASSERT_EQ(status, 0);
  EXPECT_EQ(offset, 1100000u + 3 * 2048);
  EXPECT_EQ(size, 2048u);
  track->LocateSample(495, &offset, &size, &status);  // packet 496: chunk 50, position 5
  ASSERT_EQ(status, 0);
  EXPECT_EQ(offset, 1000000u + 49 * 100000 + 5 * 2048);
  track->LocateSample(999, &offset, &size, &status);  // chunk 50 + 509 / 20 = 75
  ASSERT_EQ(status, 0);
  EXPECT_EQ(offset, 1000000u + 74 * 100000 + 9 * 2048);
}

TEST(SoundPackets, PacketsAreReadWhole) {
  // Eight frames of 4 bytes per packet, two chunks of 5 packets.
  SoundDescription d;
  d.version = 1;
  d.samplesPerPacket = 8;
  d.bytesPerFrame = 4;
  TrackPlan t;
  t.timeScale = 8000;
  t.duration = 80;
  t.sampleEntries = {SoundEntry(d)};
  t.stts = Stts({{80, 1}});
  t.stsc = Stsc({{1, 40, 1}});
  t.stsz = Stsz(1, 80);
  t.stco = Stco({kMediaDataOffset, kMediaDataOffset + 30});
  const Bytes media = Pattern(100, 6);
  SoundMovie m = OpenSound(t, media);
  ASSERT_NE(m.track, nullptr);
  ASSERT_EQ(m.track->GetSampleCount(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Bytes out(4);
    uint32_t size = 4;
    int32_t status = -7;
    m.track->ReadSample(i, out.data(), &size, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(size, 4u);
    const size_t at = (i < 5 ? 0 : 30) + 4 * (i % 5);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), media.begin() + at));
  }
}

TEST(SoundPackets, OtherTablesStayAsTheyAre) {
  const struct {
    const char* name;
    uint16_t version;
    uint32_t fixedSize;
    uint32_t samplesPerPacket, bytesPerFrame;
  } cases[] = {
      {"version 0", 0, 1, 0, 0},
      {"sample size 2", 1, 2, 1024, 2048},
      {"no samples per packet", 1, 1, 0, 2048},
      {"no bytes per frame", 1, 1, 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundDescription d;
    d.version = c.version;
    d.samplesPerPacket = c.samplesPerPacket;
    d.bytesPerFrame = c.bytesPerFrame;
    TrackPlan t;
    t.timeScale = 48000;
    t.sampleEntries = {SoundEntry(d)};
    t.stts = Stts({{4096, 1}});
    t.stsc = Stsc({{1, 4096, 1}});
    t.stsz = Stsz(c.fixedSize, 4096);
    t.stco = Stco({100});
    SoundMovie m = OpenSound(t);
    ASSERT_NE(m.track, nullptr);
    EXPECT_EQ(m.track->GetSampleCount(), 4096u);
    EXPECT_EQ(m.track->GetMaxSampleSize(), c.fixedSize);
    int32_t status;
    EXPECT_EQ(m.track->GetSampleDuration(7, 48000, &status), 1);
  }
}

}  // namespace
