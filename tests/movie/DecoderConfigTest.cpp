// Decoder configurations read from sample entries built byte by byte: the
// codec from the entry type and the esds object type, the configuration
// record each codec is given, the sound description's PCM fields in its three
// versions with 'wave'/'enda', and entries whose boxes do not fit.
#include <gtest/gtest.h>

#include "movie/DecoderConfig.h"
#include "movie/MovieFile.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

struct Opened {
  OpenedMovie opened;
  DecoderConfig config;
  bool read = false;
};

Opened Read(const Atom& entry, const char* handler) {
  TrackPlan t;
  t.handler = handler;
  t.timeScale = 44100;
  t.sampleEntries = {entry};
  MoviePlan movie;
  movie.tracks = {t};
  Opened o;
  o.opened = OpenMovie({}, movie);
  EXPECT_EQ(o.opened.status, 0);
  CMovie* m = o.opened.Movie();
  if (!m) return o;
  CTrack* track = std::string(handler) == "vide" ? m->GetVideoTrack() : m->GetAudioTrack();
  o.read = ReadDecoderConfig(track, &o.config);
  return o;
}

Bytes BodyOf(const Atom& atom) { return atom.Body(); }

TEST(DecoderConfig, PictureEntriesAndTheirRecords) {
  const Atom avcC = AvcC(100, 31);
  const Atom hvcC = Atom("hvcC").Raw(Pattern(23, 5));
  const Atom av1C = Atom("av1C").Raw({0x81, 0x08, 0x0C, 0x00});
  EsdsDescription visual;
  visual.objectType = 0x20;
  visual.streamTypeByte = 0x11;
  visual.decoderSpecificInfo = Bytes{0x00, 0x00, 0x01, 0xB0, 0x01};
  struct Case {
    const char* name;
    Atom entry;
    DecoderCodec codec;
    Bytes extradata;
  } cases[] = {
      {"avc1", VisualEntry("avc1", 320, 240, {avcC}), DecoderCodec::H264, BodyOf(avcC)},
      {"hvc1", VisualEntry("hvc1", 320, 240, {hvcC}), DecoderCodec::Hevc, BodyOf(hvcC)},
      {"av01", VisualEntry("av01", 320, 240, {av1C}), DecoderCodec::Av1, BodyOf(av1C)},
      {"mp4v", VisualEntry("mp4v", 320, 240, {Esds(visual)}), DecoderCodec::Mpeg4Visual,
       *visual.decoderSpecificInfo},
      {"s263", VisualEntry("s263", 320, 240), DecoderCodec::H263, {}},
      {"jpeg", VisualEntry("jpeg", 320, 240), DecoderCodec::Mjpeg, {}},
      {"unknown", VisualEntry("zzzz", 320, 240), DecoderCodec::Unknown, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = Read(c.entry, "vide");
    ASSERT_TRUE(o.read);
    EXPECT_EQ(o.config.kind, TrackKindVideo);
    EXPECT_EQ(o.config.codec, c.codec);
    EXPECT_EQ(o.config.extradata, c.extradata);
    EXPECT_EQ(o.config.width, 320u);
    EXPECT_EQ(o.config.height, 240u);
  }
}

TEST(DecoderConfig, SoundEntriesAndTheirFields) {
  auto sound = [](const char* format, uint16_t version, uint16_t channels, uint16_t bits) {
    SoundDescription d;
    d.format = MakeFourCC(format[0], format[1], format[2], format[3]);
    d.version = version;
    d.channelCount = channels;
    d.sampleSize = bits;
    if (version == 1) {
      d.samplesPerPacket = 1;
      d.bytesPerFrame = channels * bits / 8;
    }
    return d;
  };
  // AAC LC at 44.1 kHz, one channel, though the entry says two (as MPEG-4 files do).
  EsdsDescription aac;
  aac.decoderSpecificInfo = Bytes{0x12, 0x08};
  SoundDescription lpcm = sound("lpcm", 2, 3, 16);
  lpcm.v2ChannelCount = 2;
  lpcm.v2BitsPerChannel = 32;
  lpcm.v2FormatFlags = 1 | 2;  // float, big-endian
  lpcm.v2BytesPerPacket = 8;
  lpcm.v2FramesPerPacket = 1;
  SoundDescription ima4 = sound("ima4", 1, 2, 16);
  ima4.samplesPerPacket = 64;
  ima4.bytesPerFrame = 34;
  // ALACSpecificConfig: frame length 4096, version 0, 16 bits, pb, mb, kb, 2 channels, max run,
  // max frame bytes, average bit rate, 44,100 Hz.
  const Atom alacCookie = Atom::Full("alac").U32(4096).U8(0).U8(16).U8(40).U8(10).U8(14).U8(2).U16(255)
                              .U32(0).U32(0).U32(44100);
  // STREAMINFO: block sizes 4096, frame sizes 0, 44,100 Hz, 2 channels, 16 bits (20 + 3 + 5 bits), then the rest.
  Bytes streamInfo = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x42, 0xF0};
  streamInfo.resize(34, 0x5A);
  // A 24-bit ALAC cookie at 96 kHz, one channel, under an entry that says 2 channels, 16 bits and 0 Hz.
  const Atom alac96 = Atom::Full("alac").U32(4096).U8(0).U8(24).U8(40).U8(10).U8(14).U8(1).U16(255)
                          .U32(0).U32(0).U32(96000);
  SoundDescription zeroRate = sound("alac", 0, 2, 16);
  zeroRate.sampleRate16_16 = 0;
  const Atom dfla = Atom::Full("dfLa").U8(0x80).U24(34).Raw(streamInfo);
  // Version 0, 2 channels, pre-skip 312, 48 kHz, gain 0, mapping family 0.
  const Atom dops = Atom("dOps").U8(0).U8(2).U16(312).U32(48000).U16(0).U8(0);
  struct Case {
    const char* name;
    Atom entry;
    DecoderCodec codec;
    uint32_t channels, bits;
    bool bigEndian, isFloat;
    uint32_t blockAlign;
    Bytes extradata;
  } cases[] = {
      {"mp4a", SoundEntry(sound("mp4a", 0, 2, 16), {Esds(aac)}), DecoderCodec::Aac, 1, 16, false, false, 0,
       *aac.decoderSpecificInfo},
      {"sowt", SoundEntry(sound("sowt", 0, 2, 16)), DecoderCodec::Pcm, 2, 16, false, false, 4, {}},
      {"twos 8-bit", SoundEntry(sound("twos", 0, 1, 8)), DecoderCodec::Pcm, 1, 8, true, false, 1, {}},
      {"in24 enda", SoundEntry(sound("in24", 1, 2, 24), {Wave({Atom("frma").Type("in24"), Atom("enda").U16(1)})}),
       DecoderCodec::Pcm, 2, 24, false, false, 6, {}},
      {"in24", SoundEntry(sound("in24", 1, 2, 24)), DecoderCodec::Pcm, 2, 24, true, false, 6, {}},
      {"lpcm", SoundEntry(lpcm), DecoderCodec::Pcm, 2, 32, true, true, 8, {}},
      {"ulaw", SoundEntry(sound("ulaw", 0, 1, 8)), DecoderCodec::Mulaw, 1, 8, false, false, 1, {}},
      {"ima4", SoundEntry(ima4), DecoderCodec::AdpcmImaQt, 2, 16, false, false, 68, {}},
      {"alac", SoundEntry(sound("alac", 0, 2, 16), {alacCookie}), DecoderCodec::Alac, 2, 16, false, false, 0,
       alacCookie.Build()},
      {"fLaC", SoundEntry(sound("fLaC", 0, 2, 16), {dfla}), DecoderCodec::Flac, 2, 16, false, false, 0, streamInfo},
      {"alac 96 kHz", SoundEntry(zeroRate, {alac96}), DecoderCodec::Alac, 1, 24, false, false, 0, alac96.Build()},
      {"Opus", SoundEntry(sound("Opus", 0, 2, 16), {dops}), DecoderCodec::Opus, 2, 16, false, false, 0,
       {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = Read(c.entry, "soun");
    ASSERT_TRUE(o.read);
    EXPECT_EQ(o.config.kind, TrackKindAudio);
    EXPECT_EQ(o.config.codec, c.codec);
    EXPECT_EQ(o.config.channels, c.channels);
    EXPECT_EQ(o.config.bitsPerSample, c.bits);
    if (c.codec == DecoderCodec::Pcm) {
      EXPECT_EQ(o.config.bigEndian, c.bigEndian);
      EXPECT_EQ(o.config.isFloat, c.isFloat);
    }
    if (c.blockAlign != 0) EXPECT_EQ(o.config.blockAlign, c.blockAlign);
    EXPECT_EQ(o.config.extradata, c.extradata);
  }
}

// Boxes that claim more than the entry holds, or hold less than their
// fields, give no record; the codec still comes from the entry type.
TEST(DecoderConfig, BoxesThatDoNotFitAreIgnored) {
  const Opened past = Read(VisualEntry("avc1", 64, 64, {Atom("avcC").Raw(Pattern(10)).DeclaredSize(4000)}), "vide");
  ASSERT_TRUE(past.read);
  EXPECT_EQ(past.config.codec, DecoderCodec::H264);
  EXPECT_TRUE(past.config.extradata.empty());

  SoundDescription d;
  d.format = "Opus"_4cc;
  const Opened shortOpus = Read(SoundEntry(d, {Atom("dOps").U8(0).U8(2)}), "soun");
  ASSERT_TRUE(shortOpus.read);
  EXPECT_EQ(shortOpus.config.codec, DecoderCodec::Opus);
  EXPECT_TRUE(shortOpus.config.extradata.empty());

  d.format = "fLaC"_4cc;
  const Opened emptyFlac = Read(SoundEntry(d, {Atom::Full("dfLa")}), "soun");
  ASSERT_TRUE(emptyFlac.read);
  EXPECT_TRUE(emptyFlac.config.extradata.empty());
}

}  // namespace

namespace {

// AAC's decoders are given its core; what it plays at is stated apart: the
// SBR rate and, from a mono core with SBR, a pair (PS may follow); an entry
// rate of 0 (96 kHz) takes the core's.
TEST(DecoderConfig, AacCoreAndWhatItPlaysAt) {
  struct Case {
    const char* name;
    uint32_t entryRate;
    Bytes info;
    uint32_t rate, channels, statedRate, statedChannels;
    bool sbr, ps;
  } cases[] = {
      {"LC 44.1 kHz stereo", 44100, {0x12, 0x10}, 44100, 2, 44100, 2, false, false},
      {"LC 96 kHz mono, entry 0 Hz", 0, {0x10, 0x08}, 96000, 1, 96000, 1, false, false},
      // type 5, core 22.05 kHz mono, SBR at 44.1 kHz, core type 2
      {"explicit SBR mono", 22050, {0x2B, 0x8A, 0x08, 0x00}, 22050, 1, 44100, 2, true, false},
      // type 29, core 24 kHz mono, SBR at 48 kHz
      {"explicit PS", 24000, {0xEB, 0x09, 0x88, 0x00}, 24000, 1, 48000, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundDescription d;
    d.sampleRate16_16 = c.entryRate << 16;
    EsdsDescription esds;
    esds.decoderSpecificInfo = c.info;
    const Opened o = Read(SoundEntry(d, {Esds(esds)}), "soun");
    ASSERT_TRUE(o.read);
    EXPECT_EQ(o.config.codec, DecoderCodec::Aac);
    EXPECT_EQ(o.config.sampleRate, c.rate);
    EXPECT_EQ(o.config.channels, c.channels);
    EXPECT_EQ(o.config.statedSampleRate, c.statedRate);
    EXPECT_EQ(o.config.statedChannels, c.statedChannels);
    EXPECT_EQ(o.config.aacSbr, c.sbr);
    EXPECT_EQ(o.config.aacPs, c.ps);
  }
}

}  // namespace
