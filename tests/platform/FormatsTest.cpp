#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Win32.h"

namespace {

template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// The 40-byte MPEG1WAVEFORMAT of a 44.1 kHz joint-stereo layer III stream at
// 128 kbit/s, written out byte by byte in the order the format defines.
TEST(Formats, Mpeg1WaveFormatHasThePackedByteLayout) {
  MPEG1WAVEFORMAT f;
  std::memset(&f, 0, sizeof f);
  f.wfx.wFormatTag = WAVE_FORMAT_MPEG;
  f.wfx.nChannels = 2;
  f.wfx.nSamplesPerSec = 44100;
  f.wfx.nAvgBytesPerSec = 16000;
  f.wfx.nBlockAlign = 1;
  f.wfx.wBitsPerSample = 0;
  f.wfx.cbSize = 22;
  f.fwHeadLayer = ACM_MPEG_LAYER3;
  f.dwHeadBitrate = 128000;
  f.fwHeadMode = ACM_MPEG_JOINTSTEREO;
  f.fwHeadModeExt = 1;
  f.wHeadEmphasis = 1;
  f.fwHeadFlags = ACM_MPEG_ID_MPEG1 | ACM_MPEG_ORIGINALHOME;
  f.dwPTSLow = 0x11223344;
  f.dwPTSHigh = 0x55667788;
  const std::vector<uint8_t> expected = {
      0x50, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x01, 0x00,
      0x00, 0x00, 0x16, 0x00,  // WAVEFORMATEX, 18 bytes
      0x04, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x14, 0x00,
      0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(BytesOf(f), expected);
}

TEST(Formats, VideoInfoHeaderPlacesTheBitmapHeaderAfterTheFrameTime) {
  VIDEOINFOHEADER v;
  std::memset(&v, 0, sizeof v);
  v.rcSource.right = 160;
  v.dwBitRate = 0x01020304;
  v.AvgTimePerFrame = 400000;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = 160;
  v.bmiHeader.biHeight = -120;
  v.bmiHeader.biBitCount = 24;
  const std::vector<uint8_t> bytes = BytesOf(v);
  ASSERT_EQ(bytes.size(), 88u);
  EXPECT_EQ(bytes[8], 160);  // rcSource.right
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 36),
            (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 48),
            (std::vector<uint8_t>{0x80, 0x1A, 0x06, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes[48], 40);                                          // biSize
  EXPECT_EQ(bytes[52], 160);                                         // biWidth
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 56, bytes.begin() + 60),
            (std::vector<uint8_t>{0x88, 0xFF, 0xFF, 0xFF}));        // biHeight = -120
  EXPECT_EQ(bytes[62], 24);                                          // biBitCount
}

}  // namespace
