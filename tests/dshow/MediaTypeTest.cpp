#include <gtest/gtest.h>

#include <cstring>

#include "dshow/Streams.h"

namespace {

TEST(MediaType, NewTypeHasTheDefaults) {
  CMediaType mt;
  EXPECT_TRUE(mt.majortype == GUID_NULL);
  EXPECT_TRUE(mt.subtype == GUID_NULL);
  EXPECT_TRUE(mt.formattype == GUID_NULL);
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  EXPECT_EQ(mt.lSampleSize, 1u);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);
  EXPECT_EQ(mt.pUnk, nullptr);
  EXPECT_FALSE(mt.IsValid());
}

TEST(MediaType, CopiesOwnTheirFormatBlocks) {
  CMediaType a(&MEDIATYPE_Audio);
  a.SetSubtype(&MEDIASUBTYPE_PCM);
  a.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wfx{};
  wfx.nChannels = 2;
  ASSERT_TRUE(a.SetFormat(reinterpret_cast<BYTE*>(&wfx), sizeof wfx));
  CMediaType b(a);
  ASSERT_EQ(b.FormatLength(), sizeof wfx);
  EXPECT_NE(b.Format(), a.Format());
  EXPECT_TRUE(a == b);
  reinterpret_cast<WAVEFORMATEX*>(b.Format())->nChannels = 1;
  EXPECT_TRUE(a != b);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(a.Format())->nChannels, 2);
  b = a;
  EXPECT_TRUE(a == b);
  b = b;  // self-assignment keeps the block
  EXPECT_TRUE(a == b);
}

TEST(MediaType, FormatBufferCanBeAllocatedGrownAndDropped) {
  CMediaType mt;
  BYTE* block = mt.AllocFormatBuffer(8);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], 0);
  std::memcpy(block, "abcdefgh", 8);
  block = mt.ReallocFormatBuffer(12);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mt.FormatLength(), 12u);
  EXPECT_EQ(std::memcmp(block, "abcdefgh\0\0\0\0", 12), 0);
  mt.ResetFormatBuffer();
  EXPECT_EQ(mt.FormatLength(), 0u);
  EXPECT_EQ(mt.Format(), nullptr);
}

TEST(MediaType, CreateAndDeleteHandOutIndependentCopies) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetFormatType(&FORMAT_VideoInfo);
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biWidth = 160;
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pbFormat, mt.pbFormat);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(copy->pbFormat)->bmiHeader.biWidth, 160);
  DeleteMediaType(copy);
  DeleteMediaType(nullptr);
  EXPECT_EQ(CreateMediaType(nullptr), nullptr);
}

TEST(MediaType, PartialMatchComparesOnlyWhatThePartialTypeGives) {
  CMediaType full(&MEDIATYPE_Video);
  full.SetSubtype(&MEDIASUBTYPE_H264);
  full.SetFormatType(&FORMAT_VideoInfo);
  full.AllocFormatBuffer(4)[0] = 9;

  CMediaType anything;
  CMediaType video(&MEDIATYPE_Video);
  CMediaType audio(&MEDIATYPE_Audio);
  CMediaType avc1(&MEDIATYPE_Video);
  avc1.SetSubtype(&MEDIASUBTYPE_AVC1);
  CMediaType sameFormat(full);
  CMediaType otherFormat(full);
  otherFormat.Format()[0] = 8;
  CMediaType formatTypeOnly;
  formatTypeOnly.SetFormatType(&FORMAT_VideoInfo);  // with no block: must match an empty block

  const struct {
    const CMediaType* partial;
    BOOL matches;
  } table[] = {{&anything, TRUE},     {&video, TRUE},        {&audio, FALSE},
               {&avc1, FALSE},        {&sameFormat, TRUE},   {&otherFormat, FALSE},
               {&formatTypeOnly, FALSE}};
  for (const auto& row : table) EXPECT_EQ(full.MatchesPartial(row.partial), row.matches);

  EXPECT_TRUE(video.IsPartiallySpecified());
  EXPECT_FALSE(full.IsPartiallySpecified());
}

}  // namespace
