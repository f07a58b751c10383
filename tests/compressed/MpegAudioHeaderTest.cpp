// MPEG audio frame headers (ISO/IEC 11172-3 and 13818-3): the search for the
// header at a byte boundary, the decoding of its fields, and the media type
// built from it; and the bit reader under the search.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compressed/MediaTypes.h"
#include "compressed/MpegAudioHeader.h"
#include "movie/BitReader.h"
#include "platform/Uuids.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

void PutLE(Bytes* b, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) (*b)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

GUID TagSubtype(uint32_t tag) { return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }

// ---- bit reader ------------------------------------------------------------

TEST(BitReader, ReadsMostSignificantBitFirstAcrossByteBoundaries) {
  const Bytes bytes{0xA5, 0x3C, 0xF0, 0x0F};  // 1010 0101 0011 1100 1111 0000 0000 1111
  CBitReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(reader.ReadBits(1), 1u);
  EXPECT_EQ(reader.ReadBits(3), 0b010u);
  EXPECT_EQ(reader.ReadBits(7), 0b0101001u);
  EXPECT_EQ(reader.ReadBits(2), 0b11u);
  EXPECT_EQ(reader.ReadBits(12), 0b100111100000u);
  EXPECT_EQ(reader.ReadBits(6), 0b000111u);
  EXPECT_EQ(reader.ReadBits(1), 0b1u);
  EXPECT_EQ(reader.ReadBits(1), 0u);  // past the end
}

TEST(BitReader, PeekLeavesTheBitsAndResetStartsAgain) {
  const Bytes bytes{0xFF, 0xFB, 0x90, 0x64};
  CBitReader reader(bytes.data(), 4);
  EXPECT_EQ(reader.ReadBits(12, true), 0xFFFu);
  EXPECT_EQ(reader.ReadBits(12, true), 0xFFFu);
  EXPECT_EQ(reader.ReadBits(8), 0xFFu);
  EXPECT_EQ(reader.ReadBits(12, true), 0xFB9u);
  EXPECT_EQ(reader.ReadBits(16), 0xFB90u);
  EXPECT_EQ(reader.ReadBits(4, false, true), 0xFu);  // back at byte 0
  EXPECT_EQ(reader.ReadBits(28), 0xFFB9064u);
}

TEST(BitReader, RunningOutGivesZeroAndKeepsWhatWasRead) {
  const Bytes bytes{0xAB, 0xCD};
  CBitReader reader(bytes.data(), 2);
  EXPECT_EQ(reader.ReadBits(4), 0xAu);
  EXPECT_EQ(reader.ReadBits(16), 0u);  // 12 bits left
  EXPECT_EQ(reader.ReadBits(12), 0xBCDu);
  EXPECT_EQ(reader.ReadBits(1), 0u);

  CBitReader empty(nullptr, 0);
  EXPECT_EQ(empty.ReadBits(8), 0u);
}

TEST(BitReader, ReadsUpToSixtyFourBits) {
  const Bytes bytes{0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x89};
  for (const auto& [n, expected] : std::vector<std::pair<uint32_t, uint64_t>>{{56, 0x81020304050607ull},
                                                                              {57, 0x1020406080A0C0Full},
                                                                              {60, 0x810203040506078ull},
                                                                              {64, 0x8102030405060789ull}}) {
    SCOPED_TRACE(n);
    CBitReader reader(bytes.data(), 8);
    EXPECT_EQ(reader.ReadBits(n), expected);
  }
  CBitReader reader(bytes.data(), 8);
  EXPECT_EQ(reader.ReadBits(64, true), 0x8102030405060789ull);
  EXPECT_EQ(reader.ReadBits(8), 0x81u);
  EXPECT_EQ(reader.ReadBits(56), 0x02030405060789ull);
}

// ---- frame headers -----------------------------------------------------------

// What a valid header gives. The MPEG1WAVEFORMAT fields apply to layers I and II.
struct ValidCase {
  const char* what;
  Bytes bytes;
  uint32_t offset;
  uint32_t version, layer;
  uint16_t channels;
  uint32_t sampleRate, bitRate, frameLength;
  uint16_t headMode = 0, headModeExt = 0, headEmphasis = 0, headFlags = 0;
};

const std::vector<ValidCase>& ValidCases() {
  static const std::vector<ValidCase> cases = {
      // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, joint stereo: 144 * 128000 / 44100 = 417.96
      {"mpeg1 layer3 128k", {0xFF, 0xFB, 0x90, 0x64}, 0, 3, 3, 2, 44100, 128000, 417},
      {"the same one byte in", {0x00, 0xFF, 0xFB, 0x90, 0x64}, 1, 3, 3, 2, 44100, 128000, 417},
      {"after other bytes", {0xFF, 0x00, 0x0F, 0xFF, 0xFB, 0x90, 0x64, 0x00}, 3, 3, 3, 2, 44100, 128000, 417},
      {"mpeg1 layer3 emphasis 1", {0xFF, 0xFB, 0x90, 0x65}, 0, 3, 3, 2, 44100, 128000, 417},
      {"mpeg1 layer3 40k mono", {0xFF, 0xFB, 0x20, 0xC0}, 0, 3, 3, 1, 44100, 40000, 130},
      {"mpeg1 layer3 320k", {0xFF, 0xFB, 0xE0, 0xC0}, 0, 3, 3, 1, 44100, 320000, 1044},
      {"mpeg1 layer3 32 kHz", {0xFF, 0xFB, 0x98, 0xC0}, 0, 3, 3, 1, 32000, 128000, 576},
      // MPEG-2 layer III: 72 * bit rate / sample rate.
      {"mpeg2 layer3 64k 22.05 kHz padded", {0xFF, 0xF3, 0x82, 0xC0}, 0, 2, 3, 1, 22050, 64000, 209},
      {"mpeg2 layer3 160k 24 kHz", {0xFF, 0xF3, 0xE4, 0x40}, 0, 2, 3, 2, 24000, 160000, 480},
      {"mpeg2 layer3 8k 16 kHz", {0xFF, 0xF3, 0x18, 0xC0}, 0, 2, 3, 1, 16000, 8000, 36},
      // MPEG-2.5 (version ID 0, an 11-bit sync) layer III, 8 kbit/s, 8 kHz: 72 * 8000 / 8000.
      {"mpeg2.5 layer3 8k 8 kHz", {0xFF, 0xE3, 0x18, 0xC0}, 0, 0, 3, 1, 8000, 8000, 72},
      {"mpeg2.5 layer3 after a zero", {0x00, 0xFF, 0xE3, 0x18, 0xC0}, 1, 0, 3, 1, 8000, 8000, 72},
      // MPEG-1 layer II, 160 kbit/s, 48 kHz, stereo, original.
      {"mpeg1 layer2 160k", {0xFF, 0xFD, 0x94, 0x04}, 0, 3, 2, 2, 48000, 160000, 480, 1, 1, 1, 0x14},
      {"mpeg1 layer2 384k padded", {0xFF, 0xFD, 0xE6, 0x04}, 0, 3, 2, 2, 48000, 384000, 1153, 1, 1, 1, 0x14},
      // CRC present, copyright, emphasis 3.
      {"mpeg1 layer2 crc copyright", {0xFF, 0xFC, 0x94, 0x0B}, 0, 3, 2, 2, 48000, 160000, 480, 1, 1, 4, 0x1A},
      {"mpeg2 layer2 160k mono", {0xFF, 0xF5, 0xE8, 0xC0}, 0, 2, 2, 1, 16000, 160000, 1440, 8, 1, 1, 0x00},
      // Layer I: (12 * bit rate / sample rate + padding) * 4, the division first.
      {"mpeg1 layer1 384k every flag", {0xFF, 0xFE, 0xCB, 0xBF}, 0, 3, 1, 2, 32000, 384000, 580, 4, 8, 4, 0x1F},
      {"mpeg1 layer1 32k", {0xFF, 0xFF, 0x10, 0xC0}, 0, 3, 1, 1, 44100, 32000, 32, 8, 1, 1, 0x10},
      {"mpeg1 layer1 32k padded", {0xFF, 0xFF, 0x12, 0xC0}, 0, 3, 1, 1, 44100, 32000, 36, 8, 1, 1, 0x10},
      {"mpeg2 layer1 256k joint", {0xFF, 0xF7, 0xE4, 0x50}, 0, 2, 1, 2, 24000, 256000, 512, 2, 2, 1, 0x00},
  };
  return cases;
}

TEST(MpegAudioFrameHeader, FindsAndDecodesTheFirstHeader) {
  for (const ValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.what);
    MpegAudioFrame frame{};
    ASSERT_TRUE(FindMpegAudioFrame(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &frame));
    EXPECT_EQ(frame.offset, c.offset);
    EXPECT_EQ(frame.version, c.version);
    EXPECT_EQ(frame.layerNumber, c.layer);
    EXPECT_EQ(frame.sampleRate, c.sampleRate);
    EXPECT_EQ(frame.bitRate, c.bitRate);
    EXPECT_EQ(frame.frameLength, c.frameLength);
  }
}

// The whole format block, byte for byte, as the header describes it.
Bytes ExpectedBlock(const ValidCase& c) {
  const bool layer3 = c.layer == 3;
  Bytes b(layer3 ? 18 : 40, 0);
  PutLE(&b, 0, layer3 ? 0x0055 : 0x0050, 2);
  PutLE(&b, 2, c.channels, 2);
  PutLE(&b, 4, c.sampleRate, 4);
  PutLE(&b, 8, c.bitRate / 8, 4);
  PutLE(&b, 12, c.frameLength, 2);
  // wBitsPerSample 0
  PutLE(&b, 16, layer3 ? 0 : 22, 2);
  if (!layer3) {
    PutLE(&b, 18, 1u << (c.layer - 1), 2);
    PutLE(&b, 20, c.bitRate, 4);
    PutLE(&b, 24, c.headMode, 2);
    PutLE(&b, 26, c.headModeExt, 2);
    PutLE(&b, 28, c.headEmphasis, 2);
    PutLE(&b, 30, c.headFlags, 2);
    // dwPTSLow and dwPTSHigh 0
  }
  return b;
}

TEST(MpegAudioFrameHeader, MediaTypeOfAValidHeader) {
  for (const ValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.what);
    CMediaType type;
    ASSERT_TRUE(ParseMpegAudioFrameHeader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &type));
    EXPECT_TRUE(type.majortype == MEDIATYPE_Audio);
    EXPECT_TRUE(type.subtype == TagSubtype(c.layer == 3 ? 0x0055 : 0x0050));
    EXPECT_TRUE(type.formattype == FORMAT_WaveFormatEx);
    EXPECT_EQ(type.bFixedSizeSamples, TRUE);
    EXPECT_EQ(type.lSampleSize, 1u);
    EXPECT_EQ(type.bTemporalCompression, FALSE);
    EXPECT_EQ(type.pUnk, nullptr);
    ASSERT_NE(type.pbFormat, nullptr);
    EXPECT_EQ(Hex(type.pbFormat, type.cbFormat), Hex(ExpectedBlock(c)));
  }
}

TEST(MpegAudioFrameHeader, RejectedHeadersAndShortBuffers) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"version 1 (reserved)", {0xFF, 0xEB, 0x90, 0x64}},
      {"layer 0 (reserved)", {0xFF, 0xF9, 0x90, 0x64}},
      {"sampling-frequency index 3", {0xFF, 0xFB, 0x9C, 0x64}},
      {"bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x64}},
      {"free format (bit-rate index 0)", {0xFF, 0xFB, 0x00, 0x64}},
      {"emphasis 2 (reserved)", {0xFF, 0xFB, 0x90, 0x66}},
      {"free format layer II", {0xFF, 0xFD, 0x04, 0x04}},
      // The first twelve one bits decide; an invalid header there is not passed over.
      {"invalid header before a valid one", {0xFF, 0xFF, 0xFB, 0x90, 0x64}},
      {"sync with layer 0 before a valid one", {0xFF, 0xF0, 0xFF, 0xFB, 0x90, 0x64}},
      {"sync off a byte boundary", {0x0F, 0xFF, 0xB9, 0x06, 0x40}},
      {"no sync", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {"empty", {}},
      {"one byte", {0xFF}},
      {"three bytes of a header", {0xFF, 0xFB, 0x90}},
      {"header in the last three bytes", {0x00, 0xFF, 0xFB, 0x90}},
      {"header in the last three of many", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t length = static_cast<uint32_t>(c.bytes.size());
    MpegAudioFrame frame{};
    EXPECT_FALSE(FindMpegAudioFrame(c.bytes.data(), length, &frame));

    // The type is left as it was.
    CMediaType type;
    type.SetType(&MEDIATYPE_Video);
    ASSERT_NE(type.AllocFormatBuffer(3), nullptr);
    type.pbFormat[0] = 0x5A;
    EXPECT_FALSE(ParseMpegAudioFrameHeader(c.bytes.data(), length, &type));
    EXPECT_TRUE(type.majortype == MEDIATYPE_Video);
    EXPECT_TRUE(type.subtype == GUID_NULL);
    ASSERT_EQ(type.cbFormat, 3u);
    EXPECT_EQ(type.pbFormat[0], 0x5A);
  }
}

TEST(MpegAudioFrameHeader, LengthBoundsTheSearch) {
  // The header is in the buffer but the length given stops one byte short of it.
  const Bytes bytes{0x00, 0x00, 0xFF, 0xFB, 0x90, 0x64};
  MpegAudioFrame frame{};
  EXPECT_FALSE(FindMpegAudioFrame(bytes.data(), 5, &frame));
  ASSERT_TRUE(FindMpegAudioFrame(bytes.data(), 6, &frame));
  EXPECT_EQ(frame.offset, 2u);
}

TEST(MpegAudioFrameHeader, HeaderFarIntoTheBuffer) {
  Bytes bytes(1000, 0x00);
  for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = 0xFF;  // FF 00 00: never twelve one bits
  const Bytes header{0xFF, 0xFD, 0x94, 0x04};
  bytes.insert(bytes.begin() + 998, header.begin(), header.end());
  MpegAudioFrame frame{};
  ASSERT_TRUE(FindMpegAudioFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), &frame));
  EXPECT_EQ(frame.offset, 998u);
  EXPECT_EQ(frame.layerNumber, 2u);
  EXPECT_EQ(frame.bitRate, 160000u);
  EXPECT_EQ(frame.sampleRate, 48000u);
  EXPECT_EQ(frame.frameLength, 480u);
  EXPECT_TRUE(frame.original);
  EXPECT_FALSE(frame.copyright);
  EXPECT_TRUE(frame.protection);
}

}  // namespace
