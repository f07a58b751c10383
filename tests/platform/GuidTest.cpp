#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Win32.h"

namespace {

TEST(Guid, ParsesTheRegistryFormIntoItsFields) {
  GUID g{};
  ASSERT_TRUE(GuidFromString("{37eaa6c6-5BA2-4C30-badb-B17D7F969792}", &g));
  EXPECT_EQ(g.Data1, 0x37EAA6C6u);
  EXPECT_EQ(g.Data2, 0x5BA2);
  EXPECT_EQ(g.Data3, 0x4C30);
  const uint8_t data4[8] = {0xBA, 0xDB, 0xB1, 0x7D, 0x7F, 0x96, 0x97, 0x92};
  EXPECT_EQ(std::memcmp(g.Data4, data4, 8), 0);
  EXPECT_EQ(GuidToString(g), "37EAA6C6-5BA2-4C30-BADB-B17D7F969792");
}

TEST(Guid, RefusesMalformedTextAndLeavesTheResultAlone) {
  const char* bad[] = {
      "",
      "37EAA6C6-5BA2-4C30-BADB-B17D7F96979",     // one digit short
      "37EAA6C6-5BA2-4C30-BADB-B17D7F9697920",   // one digit long
      "37EAA6C6-5BA24C30--BADB-B17D7F969792",    // dash moved
      "37EAA6C6-5BA2-4C30-BADB-B17D7F96979G",    // not hex
      "{37EAA6C6-5BA2-4C30-BADB-B17D7F969792",   // brace unclosed
      "37EAA6C6-5BA2-4C30-BADB-B17D7F969792}",   // brace unopened
      "(37EAA6C6-5BA2-4C30-BADB-B17D7F969792)",  // wrong brackets
  };
  for (const char* text : bad) {
    GUID g = MEDIATYPE_Audio;
    EXPECT_FALSE(GuidFromString(text, &g)) << text;
    EXPECT_TRUE(g == MEDIATYPE_Audio) << text;
  }
}

TEST(Guid, ComparesAllSixteenBytes) {
  GUID a = MEDIASUBTYPE_PCM;
  GUID b = a;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(IsEqualGUID(a, b));
  b.Data4[7] ^= 1;
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(IsEqualIID(a, b));
  EXPECT_TRUE(GUID_NULL == GUID{});
}

// A subtype made from a FourCC keeps the FourCC's bytes in file order at the
// start of the GUID (Data1 is stored little-endian).
TEST(Guid, FourCCSubtypesStartWithTheFourCCBytes) {
  EXPECT_EQ(std::memcmp(&MEDIATYPE_Video, "vids", 4), 0);
  EXPECT_EQ(std::memcmp(&MEDIATYPE_Audio, "auds", 4), 0);
  EXPECT_EQ(std::memcmp(&MEDIASUBTYPE_H264, "H264", 4), 0);
  EXPECT_EQ(std::memcmp(&MEDIASUBTYPE_AVC1, "AVC1", 4), 0);
  const char tail[] = "0000-0010-8000-00AA00389B71";
  for (const GUID* g : {&MEDIATYPE_Video, &MEDIASUBTYPE_PCM, &MEDIASUBTYPE_MPEG1AudioPayload})
    EXPECT_EQ(GuidToString(*g).substr(9), tail);
}

// Published values, as their documentation writes them.
TEST(Guid, ConstantsHaveTheirPublishedValues) {
  const struct {
    const GUID& value;
    const char* text;
  } table[] = {
      {MEDIATYPE_Stream, "E436EB83-524F-11CE-9F53-0020AF0BA770"},
      {MEDIASUBTYPE_RGB24, "E436EB7D-524F-11CE-9F53-0020AF0BA770"},
      {MEDIASUBTYPE_PCM, "00000001-0000-0010-8000-00AA00389B71"},
      {MEDIASUBTYPE_MPEG1AudioPayload, "00000050-0000-0010-8000-00AA00389B71"},
      {FORMAT_VideoInfo, "05589F80-C356-11CE-BF01-00AA0055595A"},
      {FORMAT_VideoInfo2, "F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA"},
      {FORMAT_MPEG2Video, "E06D80E3-DB46-11CF-B4D1-00805F6CBBEA"},
      {FORMAT_WaveFormatEx, "05589F81-C356-11CE-BF01-00AA0055595A"},
      {TIME_FORMAT_MEDIA_TIME, "7B785574-8C82-11CF-BC0C-00AA00AC74F6"},
      {IID_IUnknown, "00000000-0000-0000-C000-000000000046"},
      {IID_IBaseFilter, "56A86895-0AD4-11CE-B03A-0020AF0BA770"},
      {IID_IPin, "56A86891-0AD4-11CE-B03A-0020AF0BA770"},
      {IID_IMemInputPin, "56A8689D-0AD4-11CE-B03A-0020AF0BA770"},
      {IID_IMediaSeeking, "36B73880-C2C8-11CF-8B46-00805F6CEF60"},
      {IID_IEnumMediaTypes, "89C31040-846B-11CE-97D3-00AA0055595A"},
      {IID_IAMFilterMiscFlags, "2DD74950-A890-11D1-ABE8-00A0C905F375"},
  };
  for (const auto& row : table) EXPECT_EQ(GuidToString(row.value), row.text);
}

}  // namespace
