// Media types of stored (compressed) streams: for each kind of sample
// description the ordered list of types, their format blocks byte for byte,
// and the decoder configuration put in front of sync samples. Hand-built
// movies cover the corner cases; movies made by ffmpeg check the codec
// configuration against what ffprobe reads from the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "compressed/MediaTypes.h"
#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/VideoTrack.h"
#include "platform/GuidText.h"
#include "platform/Uuids.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/FfmpegFixtures.h"

using namespace fixture;

namespace {

// ---- expected values ---------------------------------------------------------

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", p[i]);
    if (i) out += (i % 16 == 0) ? '\n' : ' ';
    out += buffer;
  }
  return out;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

std::string GuidText(const GUID& g) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

uint32_t Code(const char* c) { return MakeFourCC(c[0], c[1], c[2], c[3]); }
GUID ValueSubtype(uint32_t v) { return GUID{v, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }
GUID CodeSubtype(const char* c) { return ValueSubtype(Code(c)); }

uint32_t LE(const uint8_t* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A format block filled field by field at the offsets of the structures.
class Block {
 public:
  explicit Block(size_t size) : bytes_(size, 0) {}
  Block& U16(size_t at, uint32_t v) { return Put(at, v, 2); }
  Block& U32(size_t at, uint32_t v) { return Put(at, v, 4); }
  Block& Raw(size_t at, const Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i) bytes_.at(at + i) = b[i];
    return *this;
  }
  const Bytes& Get() const { return bytes_; }

 private:
  Block& Put(size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Bytes bytes_;
};

// VIDEOINFOHEADER: 88 bytes, then the trailing bytes.
Bytes VideoInfo(uint32_t width, uint32_t height, const char* compression, uint32_t bitRate, bool planesAndDepth,
                const Bytes& trailing) {
  Block b(88 + trailing.size());
  b.U32(32, bitRate).U32(48, 40).U32(52, width).U32(56, height).U32(64, Code(compression)).Raw(88, trailing);
  if (planesAndDepth) b.U16(60, 1).U16(62, 24);
  return b.Get();
}

// MPEG2VIDEOINFO of the given size: 132 bytes, then the sequence header.
Bytes Mpeg2VideoInfo(size_t size, uint32_t width, uint32_t height, const char* compression, uint32_t profile,
                     uint32_t level, uint32_t flags, const Bytes& sequenceHeader) {
  Block b(size);
  b.U32(56, width).U32(60, height).U32(72, 40).U32(76, width).U32(80, height).U16(84, 1).U16(86, 24);
  b.U32(88, Code(compression)).U32(116, static_cast<uint32_t>(sequenceHeader.size()));
  b.U32(120, profile).U32(124, level).U32(128, flags).Raw(132, sequenceHeader);
  return b.Get();
}

// WAVEFORMATEX with its extra bytes.
Bytes WaveFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bytesPerSecond, uint16_t blockAlign,
                 uint16_t bits, const Bytes& extra) {
  Block b(18 + extra.size());
  b.U16(0, tag).U16(2, channels).U32(4, rate).U32(8, bytesPerSecond).U16(12, blockAlign).U16(14, bits);
  b.U16(16, static_cast<uint32_t>(extra.size())).Raw(18, extra);
  return b.Get();
}

// The extra bytes of a wave format built from the track: codec data, the
// format reversed, the sample count, the sample entry and its size.
Bytes AudioExtra(const Bytes& codecData, FourCC format, uint32_t sampleCount, const Bytes& sampleEntry) {
  Bytes out = codecData;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(format >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sampleCount >> (8 * i)));
  out.insert(out.end(), sampleEntry.begin(), sampleEntry.end());
  const auto size = static_cast<uint32_t>(sampleEntry.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return out;
}

Bytes FormatOf(const CMediaType& t) { return t.pbFormat ? Bytes(t.pbFormat, t.pbFormat + t.cbFormat) : Bytes(); }

void ExpectType(const CMediaType& t, const GUID& major, const GUID& subtype, const GUID& format, const Bytes& block,
                BOOL fixedSize = TRUE) {
  EXPECT_EQ(GuidText(t.majortype), GuidText(major));
  EXPECT_EQ(GuidText(t.subtype), GuidText(subtype));
  EXPECT_EQ(GuidText(t.formattype), GuidText(format));
  EXPECT_EQ(t.bFixedSizeSamples, fixedSize);
  EXPECT_EQ(t.lSampleSize, 1u);
  EXPECT_EQ(t.bTemporalCompression, FALSE);
  EXPECT_EQ(t.pUnk, nullptr);
  EXPECT_EQ(t.cbFormat, block.size());
  EXPECT_EQ(Hex(FormatOf(t)), Hex(block));
}

// ---- fixtures ------------------------------------------------------------------

struct Built {
  OpenedMovie opened;
  CTrack* track = nullptr;
  uint32_t count = 0;
  std::vector<CMediaType> types;
  Bytes prefix;
};

Built BuildFor(const TrackPlan& plan, const Bytes& media = {}, const uint32_t* sessionBytesPerSecond = nullptr) {
  MoviePlan movie;
  movie.tracks = {plan};
  Built b;
  b.opened = OpenMovie(media, movie);
  EXPECT_EQ(b.opened.status, 0);
  b.track = b.opened.movieFile ? b.opened.movieFile->GetTrack(0) : nullptr;
  EXPECT_NE(b.track, nullptr);
  if (b.track) b.count = BuildTrackMediaTypes(b.track, sessionBytesPerSecond, &b.types, &b.prefix);
  EXPECT_EQ(b.count, b.types.size());
  return b;
}

constexpr uint16_t kWidth = 176, kHeight = 144;

TrackPlan Video(const Atom& entry) {
  TrackPlan t;
  t.handler = "vide";
  t.width = kWidth;
  t.height = kHeight;
  t.sampleEntries = {entry};
  return t;
}

TrackPlan Sound(const Atom& entry, uint32_t timeScale = 44100) {
  TrackPlan t;
  t.handler = "soun";
  t.width = t.height = 0;
  t.timeScale = timeScale;
  t.duration = timeScale;
  t.sampleEntries = {entry};
  return t;
}

EsdsDescription VisualEsds(uint8_t objectType, std::optional<Bytes> info, uint32_t avgBitRate = 500000) {
  EsdsDescription e;
  e.objectType = objectType;
  e.streamTypeByte = 0x11;
  e.avgBitRate = avgBitRate;
  e.decoderSpecificInfo = std::move(info);
  return e;
}

EsdsDescription AudioEsds(uint8_t objectType, std::optional<Bytes> info, uint32_t avgBitRate = 96000) {
  EsdsDescription e;
  e.objectType = objectType;
  e.avgBitRate = avgBitRate;
  e.decoderSpecificInfo = std::move(info);
  return e;
}

// ---- subtypes ------------------------------------------------------------------

TEST(MediaTypeSubtype, FromFourCCAndFromWaveTag) {
  EXPECT_EQ(GuidText(SubtypeFromValue("mp4v"_4cc)), "7634706D-0000-0010-8000-00AA00389B71");
  EXPECT_EQ(GuidText(SubtypeFromValue(0x00FF)), "000000FF-0000-0010-8000-00AA00389B71");
}

// ---- video with 'esds' -----------------------------------------------------------

TEST(VideoMediaTypes, Mpeg4VisualOffersSixTypesInOrder) {
  for (const std::optional<Bytes>& info : {std::optional<Bytes>(Pattern(14, 3)), std::optional<Bytes>()}) {
    const Bytes dsi = info.value_or(Bytes{});
    SCOPED_TRACE(dsi.size());
    Built b = BuildFor(Video(VisualEntry("mp4v", kWidth, kHeight, {Esds(VisualEsds(0x20, info))})));
    ASSERT_EQ(b.count, 6u);
    EXPECT_EQ(Hex(b.prefix), Hex(dsi));

    const Bytes mpeg2 = Mpeg2VideoInfo(132 + dsi.size(), kWidth, kHeight, "mp4v", 0, 0, 0, dsi);
    ExpectType(b.types[0], MEDIATYPE_Video, CodeSubtype("mp4v"), FORMAT_MPEG2Video, mpeg2);
    ExpectType(b.types[1], MEDIATYPE_Video, CodeSubtype("MP4V"), FORMAT_MPEG2Video, mpeg2);
    const char* codes[] = {"DX50", "XVID", "3IV2", "HDX4"};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(codes[i]);
      ExpectType(b.types[2 + i], MEDIATYPE_Video, CodeSubtype(codes[i]), FORMAT_VideoInfo,
                 VideoInfo(kWidth, kHeight, codes[i], 0, true, dsi));
    }
  }
}

TEST(VideoMediaTypes, MpegOneAndTwoVideoAreNotDescribed) {
  for (int objectType : {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x6A}) {
    SCOPED_TRACE(objectType);
    Built b = BuildFor(
        Video(VisualEntry("mp4v", kWidth, kHeight, {Esds(VisualEsds(static_cast<uint8_t>(objectType), Pattern(14)))})));
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(b.types.empty());
  }
}

TEST(VideoMediaTypes, OtherObjectTypeGivesOneVideoInfoWithTheBitRate) {
  const struct {
    const char* format;
    uint8_t objectType;
    uint32_t bitRate;
    std::optional<Bytes> info;
  } cases[] = {
      {"mp4v", 0x21, 500000, Pattern(9, 5)},
      {"jpeg", 0x6C, 64000, std::nullopt},
      {"mp4v", 0x00, 1, Bytes{0x00, 0x00, 0x01, 0xB0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.objectType));
    Built b =
        BuildFor(Video(VisualEntry(c.format, kWidth, kHeight, {Esds(VisualEsds(c.objectType, c.info, c.bitRate))})));
    ASSERT_EQ(b.count, 1u);
    const Bytes dsi = c.info.value_or(Bytes{});
    ExpectType(b.types[0], MEDIATYPE_Video, CodeSubtype(c.format), FORMAT_VideoInfo,
               VideoInfo(kWidth, kHeight, c.format, c.bitRate, true, dsi));
    EXPECT_EQ(Hex(b.prefix), Hex(dsi));
  }
}

// ---- 'avc1' ------------------------------------------------------------------------

Atom AvcCRecord(const Bytes& payload) { return Atom("avcC").Raw(payload); }

TEST(VideoMediaTypes, AvcParameterSetsWithTheirLengths) {
  const Bytes sps = Concat({{0x67, 0x64, 0x00, 0x1F}, Pattern(20, 11)});
  const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
  const Bytes record = Concat({{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x18}, sps, {0x01, 0x00, 0x04}, pps});
  ASSERT_EQ(record.size(), 39u);
  Built b = BuildFor(Video(VisualEntry("avc1", kWidth, kHeight, {AvcCRecord(record)})));
  ASSERT_EQ(b.count, 2u);
  const Bytes header = Concat({{0x00, 0x18}, sps, {0x00, 0x04}, pps});
  const Bytes block = Mpeg2VideoInfo(164, kWidth, kHeight, "avc1", 100, 31, 4, header);
  ExpectType(b.types[0], MEDIATYPE_Video, CodeSubtype("avc1"), FORMAT_MPEG2Video, block);
  ExpectType(b.types[1], MEDIATYPE_Video, CodeSubtype("AVC1"), FORMAT_MPEG2Video, block);
  EXPECT_TRUE(b.prefix.empty());
}

TEST(VideoMediaTypes, AvcRecordsOfOtherShapes) {
  // Parameter sets with their 16-bit lengths.
  const Bytes sps1{0x00, 0x05, 0x67, 1, 2, 3, 4}, sps2{0x00, 0x03, 0x67, 5, 6};
  const Bytes pps1{0x00, 0x02, 0x68, 7}, pps2{0x00, 0x04, 0x68, 8, 9, 10};
  const struct {
    const char* what;
    Bytes record;
    uint32_t profile, level, nalLengthSize;
    Bytes header;  // the sequence header expected
  } cases[] = {
      {"two of each", Concat({{0x01, 0x4D, 0x40, 0x1E, 0xFD, 0xE2}, sps1, sps2, {0x02}, pps1, pps2}), 77, 30, 2,
       Concat({sps1, sps2, pps1, pps2})},
      // Only the low five bits of each count byte count.
      {"reserved bits in the picture count", Concat({{0x01, 0x42, 0xC0, 0x0A, 0xFF, 0xE1}, sps2, {0x21}, pps1}), 66, 10,
       4, Concat({sps2, pps1})},
      // High profile records carry four more bytes after the picture parameter sets.
      {"high profile extension",
       Concat({{0x01, 0x64, 0x00, 0x0A, 0xFF, 0xE1}, sps1, {0x01}, pps2, {0xFD, 0xF8, 0xF8, 0x00}}), 100, 10, 4,
       Concat({sps1, pps2})},
      {"no sequence parameter set", Concat({{0x01, 0x64, 0x00, 0x0A, 0xFF, 0xE0, 0x01}, pps1}), 100, 10, 4, pps1},
      {"no parameter sets", {0x01, 0x64, 0x00, 0x0A, 0xFC, 0xE0, 0x00}, 100, 10, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildFor(Video(VisualEntry("avc1", kWidth, kHeight, {AvcCRecord(c.record)})));
    ASSERT_EQ(b.count, 2u);
    // The block is sized by the whole record; what the parameter sets leave is zero.
    const Bytes block =
        Mpeg2VideoInfo(125 + c.record.size(), kWidth, kHeight, "avc1", c.profile, c.level, c.nalLengthSize, c.header);
    ExpectType(b.types[0], MEDIATYPE_Video, CodeSubtype("avc1"), FORMAT_MPEG2Video, block);
    ExpectType(b.types[1], MEDIATYPE_Video, CodeSubtype("AVC1"), FORMAT_MPEG2Video, block);
    EXPECT_TRUE(b.prefix.empty());
  }
}

TEST(VideoMediaTypes, AvcRecordEndingAfterItsSequenceParameterSets) {
  // No count byte for picture parameter sets: the types carry the sequence
  // parameter set alone.
  const Bytes record{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F};
  Built b = BuildFor(Video(VisualEntry("avc1", kWidth, kHeight, {AvcCRecord(record)})));
  ASSERT_EQ(b.count, 2u);
  const Bytes header{0x00, 0x04, 0x67, 0x64, 0x00, 0x1F};
  for (const CMediaType& t : b.types) {
    ASSERT_GE(t.cbFormat, 132u + header.size());
    const Bytes block = FormatOf(t);
    EXPECT_EQ(LE(&block[116], 4), header.size());
    EXPECT_EQ(Hex(Bytes(block.begin() + 132, block.begin() + 132 + header.size())), Hex(header));
    EXPECT_EQ(LE(&block[120], 4), 100u);
    EXPECT_EQ(LE(&block[124], 4), 31u);
    EXPECT_EQ(LE(&block[88], 4), Code("avc1"));
  }
  EXPECT_EQ(GuidText(b.types[0].subtype), GuidText(CodeSubtype("avc1")));
  EXPECT_EQ(GuidText(b.types[1].subtype), GuidText(CodeSubtype("AVC1")));
}

TEST(VideoMediaTypes, AvcRecordsThatGiveNoType) {
  const struct {
    const char* what;
    Bytes record;
  } cases[] = {
      {"sequence parameter set longer than the record",
       Concat({{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x40}, Pattern(24), {0x01, 0x00, 0x04, 0x68, 1, 2, 3}})},
      {"a second sequence parameter set missing",
       {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE2, 0x00, 0x02, 0x67, 1, 0x01, 0x00, 0x02, 0x68, 2}},
      {"picture parameter set longer than the record",
       {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 1, 0x01, 0x00, 0x05, 0x68, 2}},
      {"picture parameter set count without the set", {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x02, 0x67, 1, 0x01}},
      {"record ending inside a length", {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00}},
      {"record of the fixed fields only", {0x01, 0x64, 0x00, 0x1F, 0xFF}},
      {"empty record", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = BuildFor(Video(VisualEntry("avc1", kWidth, kHeight, {AvcCRecord(c.record)})));
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(b.types.empty());
  }
}

TEST(VideoMediaTypes, AvcWithoutItsRecordGivesNoType) {
  Built b = BuildFor(Video(VisualEntry("avc1", kWidth, kHeight, {Atom("btrt").U32(0).U32(0).U32(0)})));
  EXPECT_EQ(b.count, 0u);
}

// ---- other video -------------------------------------------------------------------

TEST(VideoMediaTypes, OtherFormatsCarryTheRawSampleEntries) {
  const Atom entries[] = {
      VisualEntry("s263", kWidth, kHeight, {Atom("d263").Raw({'F', 'F', 'M', 'P', 0, 10, 0})}),
      VisualEntry("jpeg", kWidth, kHeight),
  };
  for (const Atom& entry : entries) {
    SCOPED_TRACE(FourCCToString(entry.GetType()));
    Built b = BuildFor(Video(entry));
    // Motion JPEG offers 'MJPG' first; the generic type comes last.
    ASSERT_EQ(b.count, entry.GetType() == "jpeg"_4cc ? 2u : 1u);
    const std::string format = FourCCToString(entry.GetType());
    // Planes, bit depth and bit rate stay zero here.
    ExpectType(b.types.back(), MEDIATYPE_Video, CodeSubtype(format.c_str()), FORMAT_VideoInfo,
               VideoInfo(kWidth, kHeight, format.c_str(), 0, false, entry.Build()));
    EXPECT_TRUE(b.prefix.empty());
  }
}

TEST(VideoMediaTypes, NoSampleDescriptionGivesNoType) {
  TrackPlan t = Video(VisualEntry("s263", kWidth, kHeight));
  t.withStsd = false;
  Built b = BuildFor(t);
  EXPECT_EQ(b.count, 0u);
}

TEST(MediaTypes, TracksOtherThanVideoAndAudioGetNone) {
  const Atom entry = SoundEntry({}, {Esds(AudioEsds(0x40, Bytes{0x12, 0x10}))});
  for (const std::optional<std::string>& handler :
       {std::optional<std::string>("text"), std::optional<std::string>("hint"), std::optional<std::string>()}) {
    SCOPED_TRACE(handler.value_or("no hdlr"));
    TrackPlan t = Sound(entry);
    t.handler = handler;
    Built b = BuildFor(t);
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(b.types.empty());
    EXPECT_TRUE(b.prefix.empty());
  }
}

// ---- audio with 'esds' ---------------------------------------------------------------

TEST(AudioMediaTypes, AacCarriesItsConfigurationAndTheTrailer) {
  for (int objectType : {0x40, 0x66, 0x67, 0x68}) {
    SCOPED_TRACE(objectType);
    const Atom entry = SoundEntry({}, {Esds(AudioEsds(static_cast<uint8_t>(objectType), Bytes{0x12, 0x10}))});
    TrackPlan t = Sound(entry);
    t.stsz = Stsz(100, 1000);
    Built b = BuildFor(t);
    ASSERT_EQ(b.count, 1u);
    const Bytes extra = AudioExtra({0x12, 0x10}, "mp4a"_4cc, 1000, entry.Build());
    ASSERT_EQ(extra.size(), 2 + 8 + entry.Size() + 4);
    ExpectType(b.types[0], MEDIATYPE_Audio, ValueSubtype(0x00FF), FORMAT_WaveFormatEx,
               WaveFormat(0x00FF, 2, 44100, 12000, 0, 0, extra), TRUE);
    EXPECT_TRUE(b.prefix.empty());
  }
}

TEST(AudioMediaTypes, PacketFieldsVariableSizesAndTheSessionByteRate) {
  SoundDescription d;
  d.version = 1;
  d.channelCount = 1;
  d.sampleRate16_16 = 22050u << 16;
  d.samplesPerPacket = 1024;
  d.bytesPerPacket = 0x12345;  // only the low 16 bits fit nBlockAlign
  d.bytesPerFrame = 0;
  d.bytesPerSample = 2;
  const Bytes info{0x13, 0x88};
  const Atom entry = SoundEntry(d, {Wave({Atom("frma").Type("mp4a"), Esds(AudioEsds(0x40, info, 40000))})});
  TrackPlan t = Sound(entry, 22050);
  t.stsz = Stsz({300, 200, 100});
  const Bytes extra = AudioExtra(info, "mp4a"_4cc, 3, entry.Build());

  Built b = BuildFor(t);
  ASSERT_EQ(b.count, 1u);
  ExpectType(b.types[0], MEDIATYPE_Audio, ValueSubtype(0x00FF), FORMAT_WaveFormatEx,
             WaveFormat(0x00FF, 1, 22050, 5000, 0x2345, 16, extra), FALSE);

  const uint32_t session = 7777;
  std::vector<CMediaType> types;
  Bytes prefix;
  ASSERT_EQ(BuildTrackMediaTypes(b.track, &session, &types, &prefix), 1u);
  ExpectType(types[0], MEDIATYPE_Audio, ValueSubtype(0x00FF), FORMAT_WaveFormatEx,
             WaveFormat(0x00FF, 1, 22050, 7777, 0x2345, 16, extra), FALSE);
}

TEST(AudioMediaTypes, OtherAudioObjectTypesAreNotDescribed) {
  for (int objectType : {0x20, 0x21, 0x6C, 0xA5, 0xE1, 0xFF}) {
    SCOPED_TRACE(objectType);
    TrackPlan t = Sound(SoundEntry({}, {Esds(AudioEsds(static_cast<uint8_t>(objectType), Bytes{0x12, 0x10}))}));
    t.stsz = Stsz(100, 10);
    Built b = BuildFor(t);
    EXPECT_EQ(b.count, 0u);
    EXPECT_TRUE(b.types.empty());
  }
}

// An 'mp4a' track of MPEG-1 audio whose first sample holds the given bytes.
TrackPlan MpegAudioTrack(const Bytes& firstSample, uint32_t firstOffset = kMediaDataOffset) {
  TrackPlan t = Sound(SoundEntry({}, {Esds(AudioEsds(0x6B, std::nullopt, 128000))}));
  t.stts = Stts({{2, 1152}});
  t.stsc = Stsc({{1, 2, 1}});
  t.stsz = Stsz({static_cast<uint32_t>(firstSample.size()), 16});
  t.stco = Stco({firstOffset});
  return t;
}

TEST(AudioMediaTypes, MpegAudioTakesTheTypeOfItsFirstFrameHeader) {
  Block layer3(18);
  layer3.U16(0, 0x0055).U16(2, 2).U32(4, 44100).U32(8, 16000).U16(12, 417);
  Block layer2(40);
  layer2.U16(0, 0x0050).U16(2, 2).U32(4, 48000).U32(8, 20000).U16(12, 480).U16(16, 22);
  layer2.U16(18, 2).U32(20, 160000).U16(24, 1).U16(26, 1).U16(28, 1).U16(30, 0x14);
  const struct {
    const char* what;
    Bytes sample;
    uint16_t tag;
    Bytes block;
  } cases[] = {
      {"layer III", Concat({{0xFF, 0xFB, 0x90, 0x64}, Bytes(413)}), 0x0055, layer3.Get()},
      {"layer III one byte in", Concat({{0x00, 0xFF, 0xFB, 0x90, 0x64}, Bytes(11)}), 0x0055, layer3.Get()},
      {"layer II", Concat({{0xFF, 0xFD, 0x94, 0x04}, Bytes(476)}), 0x0050, layer2.Get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t session = 999;  // the frame header's figures win
    Built b = BuildFor(MpegAudioTrack(c.sample), Concat({c.sample, Pattern(16)}), &session);
    ASSERT_EQ(b.count, 1u);
    ExpectType(b.types[0], MEDIATYPE_Audio, ValueSubtype(c.tag), FORMAT_WaveFormatEx, c.block, TRUE);
  }
}

TEST(AudioMediaTypes, MpegAudioWithoutAUsableFrameHeaderKeepsTheTrackType) {
  const struct {
    const char* what;
    Bytes sample;
    uint32_t offset;
  } cases[] = {
      {"no header", Bytes(64, 0x00), kMediaDataOffset},
      {"bit-rate index 15", Concat({{0xFF, 0xFB, 0xF0, 0x64}, Bytes(12)}), kMediaDataOffset},
      {"three bytes", {0xFF, 0xFB, 0x90}, kMediaDataOffset},
      {"sample past the end of the file", Concat({{0xFF, 0xFB, 0x90, 0x64}, Bytes(12)}), 0x00FFFFF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrackPlan t = MpegAudioTrack(c.sample, c.offset);
    Built b = BuildFor(t, Concat({c.sample, Pattern(16)}));
    ASSERT_EQ(b.count, 1u);
    const Bytes extra = AudioExtra({}, "mp4a"_4cc, 2, t.sampleEntries[0].Build());
    ExpectType(b.types[0], MEDIATYPE_Audio, ValueSubtype(0x0055), FORMAT_WaveFormatEx,
               WaveFormat(0x0055, 2, 44100, 16000, 0, 0, extra), FALSE);
  }
}

TEST(AudioMediaTypes, MpegAudioWhoseFirstSampleRunsPastTheEndOfTheFile) {
  // The first sample starts at a frame header in the last four bytes of the
  // file (the payload of a trailing 'free' atom) but claims 64 bytes: its read
  // fails, and the bytes that were there do not count.
  const Bytes header{0xFF, 0xFB, 0x90, 0x64};
  auto movieWith = [&](uint32_t offset) {
    TrackPlan t = MpegAudioTrack(Bytes(64), offset);
    MoviePlan movie;
    movie.tracks = {t};
    movie.extraMoov = {Atom("free").Raw(header)};
    return movie;
  };
  const Bytes media = Pattern(80);
  const size_t fileSize = MovieFileBytes(media, Moov(movieWith(0)).Build()).size();
  const uint32_t offset = static_cast<uint32_t>(fileSize - header.size());
  const Bytes file = MovieFileBytes(media, Moov(movieWith(offset)).Build());
  ASSERT_EQ(Hex(Bytes(file.end() - 4, file.end())), Hex(header));

  OpenedMovie opened = OpenMovie(file);
  ASSERT_EQ(opened.status, 0);
  CTrack* track = opened.movieFile->GetTrack(0);
  ASSERT_NE(track, nullptr);
  std::vector<CMediaType> types;
  Bytes prefix;
  ASSERT_EQ(BuildTrackMediaTypes(track, nullptr, &types, &prefix), 1u);
  const Bytes extra = AudioExtra({}, "mp4a"_4cc, 2, movieWith(offset).tracks[0].sampleEntries[0].Build());
  ExpectType(types[0], MEDIATYPE_Audio, ValueSubtype(0x0055), FORMAT_WaveFormatEx,
             WaveFormat(0x0055, 2, 44100, 16000, 0, 0, extra), FALSE);
}

// ---- audio without 'esds' --------------------------------------------------------------

TEST(AudioMediaTypes, FormatsWithoutEsdsCarryTheRawSampleEntries) {
  const struct {
    FourCC format;
    uint32_t subtype;
    uint16_t tag;
  } cases[] = {
      {MakeFourCC('m', 's', 0x00, 0x11), 0x0011, 0x0011},
      {MakeFourCC('m', 's', 0x00, 0x55), 0x0055, 0x0055},
      {MakeFourCC('m', 's', 0x01, 0x61), 0x0161, 0x0161},  // the tag is big-endian
      {".mp3"_4cc, 0x0055, 0x0055},
      {"samr"_4cc, "samr"_4cc, 0},
      {"twos"_4cc, "twos"_4cc, 0},
      {MakeFourCC(0x11, 0x00, 0x00, 0x00), 0x0011, 0x0011},  // a value that fits a tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FourCCToString(c.format));
    SoundDescription d;
    d.format = c.format;
    d.channelCount = 1;
    d.sampleRate16_16 = 8000u << 16;
    const Atom entry = SoundEntry(d);
    TrackPlan t = Sound(entry, 8000);
    t.stsz = Stsz(32, 50);  // 1600 bytes in one second

    Built b = BuildFor(t);
    // A codec with a type of its own ('twos': linear PCM) offers that first; the generic type comes last.
    ASSERT_EQ(b.count, c.format == "twos"_4cc ? 3u : 1u);
    const Bytes extra = AudioExtra(entry.Build(), c.format, 50, entry.Build());
    ASSERT_EQ(b.track->GetBitRate(), 12800u);
    ExpectType(b.types.back(), MEDIATYPE_Audio, ValueSubtype(c.subtype), FORMAT_WaveFormatEx,
               WaveFormat(c.tag, 1, 8000, 1600, 1, 0, extra), TRUE);

    const uint32_t session = 2000;
    std::vector<CMediaType> types;
    Bytes prefix;
    ASSERT_EQ(BuildTrackMediaTypes(b.track, &session, &types, &prefix), b.count);
    EXPECT_EQ(LE(types.back().pbFormat + 8, 4), 2000u);
  }
}

TEST(AudioMediaTypes, NoSampleDescriptionGivesNoType) {
  TrackPlan t = Sound(SoundEntry({}));
  t.withStsd = false;
  Built b = BuildFor(t);
  EXPECT_EQ(b.count, 0u);
}

// ---- movies made by ffmpeg ---------------------------------------------------------------

// The codec configuration ffprobe reads for the first stream of a kind ("v" or "a").
bool ProbeExtradata(const std::string& path, const char* kind, Bytes* out, std::string* error) {
  const char* program = std::getenv("FFPROBE");
  const std::string command = std::string(program && *program ? program : "ffprobe") + " -v error -select_streams " +
                              kind + ":0 -show_data -show_entries stream=extradata -of default=noprint_wrappers=1 '" +
                              path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *error = "cannot run " + command;
    return false;
  }
  out->clear();
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    // Hex dump lines: "00000000: 0164 000a ffe1 ...  .d......"
    const std::string text = line;
    if (text.size() < 12 || text[8] != ':') continue;
    const std::string hex = text.substr(10, 40);
    std::string digits;
    for (char ch : hex)
      if (ch != ' ') digits += ch;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  const int rc = pclose(pipe);
  if (rc != 0 || out->empty()) {
    *error = command + " gave no extradata";
    return false;
  }
  return true;
}

const ffmpeg_fixtures::ProbeStream* StreamOf(const ffmpeg_fixtures::GeneratedMovie* movie, const char* type) {
  for (const auto& s : movie->probe.streams)
    if (s.codecType == type) return &s;
  return nullptr;
}

struct FileTypes {
  std::unique_ptr<CMovieFile> file;
  CTrack* track = nullptr;
  uint32_t count = 0;
  std::vector<CMediaType> types;
  Bytes prefix;
};

FileTypes BuildForFile(const std::string& path, bool video) {
  FileTypes f;
  int32_t status = -1;
  f.file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  EXPECT_EQ(status, 0);
  if (f.file && f.file->GetMovie())
    f.track = video ? f.file->GetMovie()->GetVideoTrack() : f.file->GetMovie()->GetAudioTrack();
  EXPECT_NE(f.track, nullptr);
  if (f.track) f.count = BuildTrackMediaTypes(f.track, nullptr, &f.types, &f.prefix);
  return f;
}

class FfmpegAvc : public testing::TestWithParam<const char*> {};

TEST_P(FfmpegAvc, SequenceHeaderHoldsTheParameterSetsOfTheRecord) {
  HALVANE_FFMPEG_MOVIE(movie, GetParam());
  const auto* stream = StreamOf(movie, "video");
  ASSERT_NE(stream, nullptr);
  Bytes record;
  std::string error;
  ASSERT_TRUE(ProbeExtradata(movie->path, "v", &record, &error)) << error;
  ASSERT_GE(record.size(), 7u);

  // The parameter sets of the AVC decoder configuration record, each after its 16-bit length.
  Bytes header;
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    ASSERT_LT(at, record.size());
    const int count = record[at++] & 0x1F;
    for (int i = 0; i < count; ++i) {
      ASSERT_LE(at + 2, record.size());
      const size_t size = 2 + (record[at] << 8 | record[at + 1]);
      ASSERT_LE(at + size, record.size());
      header.insert(header.end(), record.begin() + at, record.begin() + at + size);
      at += size;
    }
  }
  ASSERT_FALSE(header.empty());

  FileTypes f = BuildForFile(movie->path, true);
  ASSERT_EQ(f.count, 2u);
  const Bytes block =
      Mpeg2VideoInfo(125 + record.size(), static_cast<uint32_t>(stream->width), static_cast<uint32_t>(stream->height),
                     "avc1", record[1], record[3], (record[4] & 3) + 1u, header);
  ExpectType(f.types[0], MEDIATYPE_Video, CodeSubtype("avc1"), FORMAT_MPEG2Video, block);
  ExpectType(f.types[1], MEDIATYPE_Video, CodeSubtype("AVC1"), FORMAT_MPEG2Video, block);
  EXPECT_EQ(LE(f.types[0].pbFormat + 124, 4), static_cast<uint32_t>(stream->level));
  EXPECT_TRUE(f.prefix.empty());
}

INSTANTIATE_TEST_SUITE_P(Movies, FfmpegAvc, testing::Values("h264-baseline", "h264-high"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(FfmpegMediaTypes, Mpeg4VisualConfigurationIsTheDecoderSpecificInfo) {
  HALVANE_FFMPEG_MOVIE(movie, "mpeg4-simple");
  const auto* stream = StreamOf(movie, "video");
  ASSERT_NE(stream, nullptr);
  Bytes config;
  std::string error;
  ASSERT_TRUE(ProbeExtradata(movie->path, "v", &config, &error)) << error;

  FileTypes f = BuildForFile(movie->path, true);
  ASSERT_EQ(f.count, 6u);
  EXPECT_EQ(Hex(f.prefix), Hex(config));
  const auto width = static_cast<uint32_t>(stream->width), height = static_cast<uint32_t>(stream->height);
  ExpectType(f.types[0], MEDIATYPE_Video, CodeSubtype("mp4v"), FORMAT_MPEG2Video,
             Mpeg2VideoInfo(132 + config.size(), width, height, "mp4v", 0, 0, 0, config));
  ExpectType(f.types[2], MEDIATYPE_Video, CodeSubtype("DX50"), FORMAT_VideoInfo,
             VideoInfo(width, height, "DX50", 0, true, config));
}

class FfmpegAac : public testing::TestWithParam<const char*> {};

TEST_P(FfmpegAac, ExtraBytesStartWithTheAudioSpecificConfig) {
  HALVANE_FFMPEG_MOVIE(movie, GetParam());
  const auto* stream = StreamOf(movie, "audio");
  ASSERT_NE(stream, nullptr);
  Bytes config;
  std::string error;
  ASSERT_TRUE(ProbeExtradata(movie->path, "a", &config, &error)) << error;

  FileTypes f = BuildForFile(movie->path, false);
  ASSERT_EQ(f.count, 1u);
  const CMediaType& t = f.types[0];
  EXPECT_EQ(GuidText(t.subtype), GuidText(ValueSubtype(0x00FF)));
  EXPECT_EQ(GuidText(t.formattype), GuidText(FORMAT_WaveFormatEx));
  const Bytes block = FormatOf(t);
  ASSERT_GE(block.size(), 18u);
  EXPECT_EQ(LE(&block[0], 2), 0x00FFu);
  EXPECT_EQ(LE(&block[2], 2), static_cast<uint32_t>(stream->channels));
  EXPECT_EQ(LE(&block[4], 4), static_cast<uint32_t>(stream->sampleRate));
  const Bytes extra(block.begin() + 18, block.end());
  EXPECT_EQ(LE(&block[16], 2), extra.size());

  auto* audio = dynamic_cast<CAudioTrack*>(f.track);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(audio->GetSampleEntryAtom(), nullptr);
  const uint64_t entrySize = audio->GetSampleEntryAtom()->GetSize();
  ASSERT_EQ(extra.size(), config.size() + 8 + entrySize + 4);
  EXPECT_EQ(Hex(Bytes(extra.begin(), extra.begin() + config.size())), Hex(config));
  const uint8_t* p = extra.data() + config.size();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "a4pm");
  EXPECT_EQ(LE(p + 4, 4), movie->probe.PacketsOf(stream->index).size());
  // The sample entry as it stands in the file, then its size.
  const Bytes fileEntry =
      ffmpeg_fixtures::ReadFileRange(movie->path, audio->GetSampleEntryAtom()->GetOffset(), entrySize);
  EXPECT_EQ(Hex(Bytes(p + 8, p + 8 + entrySize)), Hex(fileEntry));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 12), 4), "mp4a");
  EXPECT_EQ(LE(p + 8 + entrySize, 4), entrySize);
}

INSTANTIATE_TEST_SUITE_P(Movies, FfmpegAac, testing::Values("aac-mp4", "aac-mov"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(FfmpegMediaTypes, Mp3InMp4TakesItsFrameHeader) {
  // 44.1 kHz mono at a constant 64 kbit/s: ffmpeg marks it as MPEG-1 audio (0x6B).
  HALVANE_FFMPEG_MOVIE(movie, "mp3-44k-mp4");
  const auto* stream = StreamOf(movie, "audio");
  ASSERT_NE(stream, nullptr);
  const auto packets = movie->probe.PacketsOf(stream->index);
  ASSERT_FALSE(packets.empty());

  FileTypes f = BuildForFile(movie->path, false);
  ASSERT_EQ(f.count, 1u);
  const Bytes block =
      WaveFormat(0x0055, static_cast<uint16_t>(stream->channels), static_cast<uint32_t>(stream->sampleRate), 64000 / 8,
                 static_cast<uint16_t>(packets[0].size), 0, {});
  ExpectType(f.types[0], MEDIATYPE_Audio, ValueSubtype(0x0055), FORMAT_WaveFormatEx, block, TRUE);
}

TEST(FfmpegMediaTypes, Mp3AtHalfRatesIsMarkedMpeg2AudioAndGetsItsFrameHeaderType) {
  // At 22.05 kHz ffmpeg writes object type 0x69 (MPEG-2 audio); its first frame
  // header describes it as for MPEG-1 audio.
  HALVANE_FFMPEG_MOVIE(movie, "mp3-mp4");
  FileTypes f = BuildForFile(movie->path, false);
  auto* audio = dynamic_cast<CAudioTrack*>(f.track);
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(audio->GetEsdsAtom(), nullptr);
  ASSERT_EQ(audio->GetEsdsAtom()->GetObjectTypeIndication(), 0x69);
  ASSERT_EQ(f.count, 1u);
  ASSERT_EQ(f.types[0].FormatLength(), sizeof(WAVEFORMATEX));
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(f.types[0].Format());
  EXPECT_EQ(wave->wFormatTag, 0x0055);
  EXPECT_EQ(wave->nSamplesPerSec, 22050u);
}

}  // namespace

// ---- speaker positions of multichannel sound ----------------------------------

namespace {

uint32_t Le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// The WAVEFORMATEXTENSIBLE's speaker positions that ffmpeg writes for the
// sound of a movie, converted to 24-bit WAV (its 'chan' as ffmpeg reads it,
// or ffmpeg's default layout for the channel count); 0 when it writes none.
uint32_t FfmpegWaveMask(const std::string& movie, const std::string& folder) {
  const std::string wav = folder + "/mask.wav";
  const std::string command = "ffmpeg -v error -y -i '" + movie + "' -map 0:a:0 -c:a pcm_s24le '" + wav + "'";
  if (std::system(command.c_str()) != 0) return 0;
  const std::vector<uint8_t> bytes = ffmpeg_fixtures::ReadFileRange(wav, 0, 80);
  for (size_t at = 12; at + 48 <= bytes.size(); ++at) {
    if (bytes[at] == 'f' && bytes[at + 1] == 'm' && bytes[at + 2] == 't' && bytes[at + 3] == ' ')
      return bytes[at + 8] == 0xFE && bytes[at + 9] == 0xFF ? Le32(&bytes[at + 8 + 20]) : 0;
  }
  return 0;
}

// The extensible types among the track's: their channel masks.
std::vector<uint32_t> ExtensibleMasks(const std::vector<CMediaType>& types) {
  std::vector<uint32_t> masks;
  for (const CMediaType& type : types) {
    const BYTE* block = type.Format();
    if (type.FormatLength() >= 40 && block[0] == 0xFE && block[1] == 0xFF) masks.push_back(Le32(block + 20));
  }
  return masks;
}

struct LayoutCase {
  const char* name;
  std::vector<std::string> arguments;  // the sound's encoding and layout
  bool withoutChan;                    // any 'chan' renamed 'free': the default layout for the count
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class FfmpegSpeakers : public testing::TestWithParam<LayoutCase> {};

TEST_P(FfmpegSpeakers, ExtensibleMaskIsFfmpegsLayout) {
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  const LayoutCase& c = GetParam();
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string movie = folder + "/speakers-" + c.name + ".mov";
  std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2";
  for (const std::string& a : c.arguments) command += " '" + a + "'";
  command += " '" + movie + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  if (c.withoutChan) {
    std::vector<uint8_t> bytes = ffmpeg_fixtures::ReadFileRange(movie, 0, std::filesystem::file_size(movie));
    size_t renamed = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i)
      if (bytes[i] == 'c' && bytes[i + 1] == 'h' && bytes[i + 2] == 'a' && bytes[i + 3] == 'n') {
        std::memcpy(&bytes[i], "free", 4);
        ++renamed;
      }
    ASSERT_LE(renamed, 1u) << "ffmpeg writes one 'chan' at most";
    FILE* out = std::fopen(movie.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
  }
  const uint32_t expected = FfmpegWaveMask(movie, folder);
  ASSERT_NE(expected, 0u) << "ffmpeg wrote no extensible WAV";
  FileTypes f = BuildForFile(movie, false);
  const std::vector<uint32_t> masks = ExtensibleMasks(f.types);
  ASSERT_FALSE(masks.empty());
  for (uint32_t mask : masks) EXPECT_EQ(mask, expected) << std::hex << mask << " vs " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FfmpegSpeakers,
    testing::Values(LayoutCase{"s16_5_1", {"-af", "aformat=channel_layouts=5.1", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s24_5_1_side", {"-af", "aformat=channel_layouts=5.1(side)", "-c:a", "pcm_s24le"}, false},
                    LayoutCase{"s16_7_1", {"-af", "aformat=channel_layouts=7.1", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s16_7_1_wide", {"-af", "aformat=channel_layouts=7.1(wide)", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s16_6_1", {"-af", "aformat=channel_layouts=6.1", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s16_5_0", {"-af", "aformat=channel_layouts=5.0(side)", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s16_hexagonal", {"-af", "aformat=channel_layouts=hexagonal", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"s16_quad", {"-af", "aformat=channel_layouts=quad", "-c:a", "pcm_s16le"}, false},
                    LayoutCase{"f32_2_1", {"-af", "aformat=channel_layouts=2.1", "-c:a", "pcm_f32le"}, false},
                    LayoutCase{"s24_stereo", {"-ac", "2", "-c:a", "pcm_s24be"}, false},
                    LayoutCase{"s16_3_default", {"-af", "aformat=channel_layouts=3.0", "-c:a", "pcm_s16le"}, true},
                    LayoutCase{"s16_4_default", {"-af", "aformat=channel_layouts=quad", "-c:a", "pcm_s16le"}, true},
                    LayoutCase{"s16_6_default", {"-af", "aformat=channel_layouts=5.1(side)", "-c:a", "pcm_s16le"}, true},
                    LayoutCase{"s16_7_default", {"-af", "aformat=channel_layouts=6.1", "-c:a", "pcm_s16le"}, true},
                    LayoutCase{"s16_8_default", {"-af", "aformat=channel_layouts=7.1(wide)", "-c:a", "pcm_s16le"}, true}),
    [](const testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.name); });

// E-AC-3 has no wave format tag: a WAVEFORMATEXTENSIBLE names it by the
// Dolby Digital Plus GUID, with the speakers of its 'dec3', as ffmpeg writes it in WAV.
TEST(FfmpegMediaTypes, EnhancedAc3IsNamedByItsGuid) {
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  if (!ffmpeg_fixtures::HasEncoder("eac3")) GTEST_SKIP() << "ffmpeg has no E-AC-3 encoder";
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string movie = folder + "/eac3-5.1.mp4", wav = folder + "/eac3-5.1.wav";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=0.3 -ac 6 -c:a eac3 '" + movie + "'").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + movie + "' -c copy '" + wav + "'").c_str()), 0);
  const std::vector<uint8_t> ffmpegs = ffmpeg_fixtures::ReadFileRange(wav, 20, 40);  // the 'fmt ' body
  ASSERT_EQ(ffmpegs.size(), 40u);
  FileTypes f = BuildForFile(movie, false);
  ASSERT_GE(f.count, 1u);
  const CMediaType& type = f.types[0];
  const GUID ddPlus = GuidFromText("A7FB87AF-2D02-42FB-A4D4-05CD93843BDD");
  EXPECT_EQ(*type.Subtype(), ddPlus);
  ASSERT_EQ(type.FormatLength(), 40u);
  const BYTE* block = type.Format();
  EXPECT_EQ(block[0] | block[1] << 8, 0xFFFE);
  EXPECT_EQ(std::memcmp(block + 2, ffmpegs.data() + 2, 6), 0) << "channels and rate";
  EXPECT_EQ(Le32(block + 20), Le32(ffmpegs.data() + 20)) << "speaker positions";
  EXPECT_EQ(std::memcmp(block + 24, ffmpegs.data() + 24, 16), 0) << "sub-format";
}

}  // namespace
