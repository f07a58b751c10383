// Track header, media header, handler, sample description and codec
// configuration atoms.
#include <gtest/gtest.h>

#include "parser/DescriptionAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// Decodes single description atoms and checks their fields against hand-written bytes. Decoded
// wraps the bytes in a MemoryTree and casts the first atom to the expected class on each access,
// so get() is null both when no atom came out and when it has another type. Tests that expect
// success therefore check get() before they use the arrow. The cases cover normal fields, cut-off
// input, and the nested descriptors of 'esds', where decoding may stop early and still keep the
// atom.
template <typename T>
struct Decoded {
  explicit Decoded(const Bytes& bytes) : tree(bytes) {}
  T* operator->() const { return dynamic_cast<T*>(tree.First()); }
  T* get() const { return dynamic_cast<T*>(tree.First()); }
  // Owns the atom behind get() and the arrow, so pointers taken from them must not outlive this
  // object.
  MemoryTree tree;
};

// Takes ints so that a variable such as esLength can stand among the literals; a braced list of
// bytes would reject it as a narrowing conversion.
Bytes Hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// ---- 'stsd' ---------------------------------------------------------------

TEST(Stsd, ListsEveryEntryAtomWhateverTheCountSays) {
  // The stored count is 2 while three entries follow; all three must be listed.
  Decoded<CStsdAtom> atom(
      Stsd({VisualEntry("avc1", 8, 8), VisualEntry("mp4v", 8, 8), VisualEntry("s263", 8, 8)}, 2).Build());
  ASSERT_NE(atom.get(), nullptr);
  const auto& entries = atom->GetEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->GetType(), "avc1"_4cc);
  EXPECT_EQ(entries[1]->GetType(), "mp4v"_4cc);
  EXPECT_EQ(entries[2]->GetType(), "s263"_4cc);
  // The first entry follows the 8-byte header, 4 bytes of version and flags and the 4-byte count:
  // 8 + 4 + 4 = 16.
  EXPECT_EQ(entries[0]->GetOffset(), 16u);
}

TEST(Stsd, CountWithoutRoomForAnEntryGivesAnEmptyList) {
  // The 'stsd' ends right after its count of 1. The 'free' atom behind it would pass for an entry
  // if the list were not held to the end of the 'stsd'.
  Decoded<CStsdAtom> atom(Concat({Stsd({}, 1).Build(), Atom("free").U32(0).Build()}));
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_TRUE(atom->GetEntries().empty());
}

TEST(Stsd, WithoutItsEntryCountTheAtomFails) {
  Atom stsd = Atom::Full("stsd");
  // Supplies two of the count's four bytes.
  stsd.U16(1);
  Decoded<CStsdAtom> atom(stsd.Build());
  EXPECT_EQ(atom.get(), nullptr);
}

TEST(Stsd, CopySampleEntriesHandsOutTheBytesAfterTheFirstSixteen) {
  // The entry is 8 + 76 = 84 bytes, which with the 16 before it makes the 100 checked below.
  Atom stsd = Stsd({Atom("xxxx").Raw(Pattern(76, 5))});
  ASSERT_EQ(stsd.Size(), 100u);
  const Bytes bytes = stsd.Build();
  Decoded<CStsdAtom> atom(bytes);
  ASSERT_NE(atom.get(), nullptr);

  uint32_t length = 0;
  int32_t status = 0;
  atom->CopySampleEntries(nullptr, &length, &status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(length, 84u);

  length = 84;
  // A sufficient length with a null buffer is an error, -1, and differs from the -2 that answers a
  // size query.
  atom->CopySampleEntries(nullptr, &length, &status);
  EXPECT_EQ(status, -1);

  Bytes out(90, 0xAA);
  length = 90;
  atom->CopySampleEntries(out.data(), &length, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(length, 84u);
  EXPECT_TRUE(std::equal(bytes.begin() + 16, bytes.end(), out.begin()));
  EXPECT_EQ(out[84], 0xAA);
}

// ---- 'tkhd', 'mdhd', 'hdlr' ----------------------------------------------

TEST(Tkhd, VersionZeroFields) {
  Atom tkhd = Tkhd(7, 1234, 320, 240);
  // The width and height bytes as they stand in the file.
  const Bytes bytes = tkhd.Build();
  // Width and height are 16.16 values and end the version 0 body of 84 bytes: 320 is 0x0140 and
  // 240 is 0x00F0, each followed by a zero fraction.
  ASSERT_EQ(Bytes(bytes.begin() + 8 + 76, bytes.begin() + 8 + 84), Hex({0x01, 0x40, 0, 0, 0x00, 0xF0, 0, 0}));
  Decoded<CTkhdAtom> atom(bytes);
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetTrackId(), 7u);
  EXPECT_EQ(atom->GetDuration(), 1234u);
  EXPECT_FLOAT_EQ(atom->GetWidth(), 320.0f);
  EXPECT_FLOAT_EQ(atom->GetHeight(), 240.0f);
}

TEST(Tkhd, VersionOneHasSixtyFourBitTimes) {
  // The wider times of version 1 move the fields behind them, so a right track ID and size show
  // that the shift was taken into account. The half in 1920.5 checks the fraction.
  Decoded<CTkhdAtom> atom(Tkhd(9, 90000, 1920.5, 1080, 1).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetTrackId(), 9u);
  EXPECT_EQ(atom->GetDuration(), 90000u);
  EXPECT_FLOAT_EQ(atom->GetWidth(), 1920.5f);
  EXPECT_FLOAT_EQ(atom->GetHeight(), 1080.0f);
}

TEST(Tkhd, TruncatedBeforeTheHeightFails) {
  Bytes bytes = Tkhd(1, 1, 2, 3).Build();
  // Removes the last two bytes of the height while the header still declares the full size, so the
  // read meets the end of the stream.
  bytes.erase(bytes.end() - 2, bytes.end());
  Decoded<CTkhdAtom> atom(bytes);
  EXPECT_EQ(atom.get(), nullptr);
}

TEST(Mdhd, TimeScaleAndDurationInBothVersions) {
  for (uint8_t version : {0, 1}) {
    SCOPED_TRACE(int{version});
    Decoded<CMdhdAtom> atom(Mdhd(48000, 1024000, version).Build());
    ASSERT_NE(atom.get(), nullptr);
    EXPECT_EQ(atom->GetTimeScale(), 48000u);
    EXPECT_EQ(atom->GetDuration(), 1024000u);
  }
}

TEST(Hdlr, HandlerTypeAsAFourCC) {
  Decoded<CHdlrAtom> atom(Hdlr("vide").Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetHandlerType(), "vide"_4cc);
  // The first character is in the lowest byte: 'v' is 0x76 and 'e' is 0x65, so "vide" reads
  // 0x65646976 as a number.
  EXPECT_EQ(atom->GetHandlerType(), 0x65646976u);

  Atom cut = Atom::Full("hdlr");
  // The body stops two bytes into the field after the 'mhlr' code, so the handler type cannot be
  // read whole.
  cut.Type("mhlr").U16(0);
  Decoded<CHdlrAtom> truncated(cut.Build());
  EXPECT_EQ(truncated.get(), nullptr);
}

// ---- 'dcom', 'avcC' ------------------------------------------------------

TEST(Dcom, CompressorCodeAndAnUnreadableOne) {
  Decoded<CDcomAtom> zlib(Atom("dcom").Type("zlib").Build());
  ASSERT_NE(zlib.get(), nullptr);
  EXPECT_EQ(zlib->GetCompressor(), 0x62696C7Au);

  // Only the positioning can fail a 'dcom': an empty body names no compressor.
  Decoded<CDcomAtom> empty(Atom("dcom").Build());
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(empty->GetCompressor(), 0u);
}

TEST(AvcC, ProfileLevelAndNalLengthSize) {
  // 0x4D is profile 77 and 0x1E is level 30. The NAL length size is the low two bits of the fifth
  // byte plus one: 0xFF gives 3 + 1 = 4.
  Decoded<CAvcCAtom> atom(Atom("avcC").Raw(Hex({0x01, 0x4D, 0x40, 0x1E, 0xFF, 0xE1})).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetProfile(), 77);
  EXPECT_EQ(atom->GetLevel(), 30);
  EXPECT_EQ(atom->GetNalLengthSize(), 4);

  Decoded<CAvcCAtom> one(AvcC(66, 10, 1).Build());
  ASSERT_NE(one.get(), nullptr);
  EXPECT_EQ(one->GetNalLengthSize(), 1);

  // Ends just before the level byte.
  Decoded<CAvcCAtom> cut(Atom("avcC").Raw(Hex({0x01, 0x4D, 0x40})).Build());
  EXPECT_EQ(cut.get(), nullptr);
}

// ---- 'esds' ---------------------------------------------------------------

Bytes SampleEsdsBody(int esLength = 0x19) {
  // Four bytes of version and flags, then tag 3 with length 25: 3 bytes of ES ID and flags, 2 + 17
  // for the decoder configuration under tag 4 and 3 for the SL configuration under tag 6. The 17
  // are 13 fixed bytes and the 4 of the nested tag 5. The buffer size 00 18 00 is 6144, and both
  // bit rates, 00 01 F4 00, are 128000.
  return Hex({0, 0, 0, 0, 0x03, esLength, 0x00, 0x02, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x18, 0x00, 0x00,
              0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02});
}

TEST(Esds, FullDescriptor) {
  Decoded<CEsdsAtom> atom(EsdsRaw(SampleEsdsBody()).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetVersion(), 0);
  EXPECT_EQ(atom->GetFlags(), 0u);
  EXPECT_EQ(atom->GetEsId(), 2);
  EXPECT_EQ(atom->GetEsFlags(), 0);
  EXPECT_EQ(atom->GetObjectTypeIndication(), 0x40);
  EXPECT_EQ(atom->GetStreamTypeByte(), 0x15);
  EXPECT_EQ(atom->GetBufferSize(), 6144u);
  EXPECT_EQ(atom->GetMaxBitRate(), 128000u);
  EXPECT_EQ(atom->GetAvgBitRate(), 128000u);
  EXPECT_EQ(atom->GetDecoderSpecificInfo(), Hex({0x12, 0x10}));
  EXPECT_EQ(atom->GetSlConfig(), Hex({0x02}));
}

TEST(Esds, ShortEsDescriptorStopsBeforeTheDecoderConfiguration) {
  Decoded<CEsdsAtom> atom(EsdsRaw(SampleEsdsBody(19)).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetEsId(), 2);
  // Fields that were not reached hold all ones, which tells them apart from a zero stored in the
  // file.
  EXPECT_EQ(atom->GetObjectTypeIndication(), 0xFF);
  EXPECT_EQ(atom->GetAvgBitRate(), 0xFFFFFFFFu);
  EXPECT_TRUE(atom->GetDecoderSpecificInfo().empty());
}

TEST(Esds, WithoutAnEsDescriptorTheEsIdFollowsTheTag) {
  // Tag 0x10, ES ID 5, then a decoder configuration of length 13 (below 15):
  // decoding stops after the bit rates.
  Decoded<CEsdsAtom> atom(EsdsRaw(Hex({0, 0, 0, 1, 0x10, 0x00, 0x05, 0x04, 0x0D, 0x20, 0x11, 0, 0, 0x10, 0, 0, 0x30,
                                       0x39, 0, 0, 0x30, 0x38, 0x05, 0x01, 0x99}))
                              .Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetFlags(), 1u);
  EXPECT_EQ(atom->GetEsId(), 5);
  // This form stores no ES flags, so the field keeps its all-ones default.
  EXPECT_EQ(atom->GetEsFlags(), 0xFF);
  EXPECT_EQ(atom->GetObjectTypeIndication(), 0x20);
  EXPECT_EQ(atom->GetBufferSize(), 16u);
  EXPECT_EQ(atom->GetMaxBitRate(), 12345u);
  EXPECT_EQ(atom->GetAvgBitRate(), 12344u);
  // Tag 5 with one byte does follow in the data, but the configuration's length of 13 ends
  // decoding before it.
  EXPECT_TRUE(atom->GetDecoderSpecificInfo().empty());
}

TEST(Esds, OtherTagsEndDecodingAndKeepTheAtom) {
  // No decoder configuration after the ES descriptor.
  Decoded<CEsdsAtom> noConfig(EsdsRaw(Hex({0, 0, 0, 0, 0x03, 0x19, 0, 2, 0, 0x07, 0x00})).Build());
  ASSERT_NE(noConfig.get(), nullptr);
  EXPECT_EQ(noConfig->GetObjectTypeIndication(), 0xFF);
  // A configuration without decoder-specific information.
  Bytes body = SampleEsdsBody();
  body[24] = 0x06;  // SL configuration where the decoder-specific info was expected
  Decoded<CEsdsAtom> noInfo(EsdsRaw(body).Build());
  ASSERT_NE(noInfo.get(), nullptr);
  EXPECT_EQ(noInfo->GetObjectTypeIndication(), 0x40);
  EXPECT_TRUE(noInfo->GetDecoderSpecificInfo().empty());
  // The SL configuration is empty too, although a tag 6 is present: decoding ends at the first
  // unexpected tag and does not search on.
  EXPECT_TRUE(noInfo->GetSlConfig().empty());
}

TEST(Esds, ReadsThatFailDropTheAtom) {
  const Bytes full = SampleEsdsBody();
  // Each cut falls inside a different read: the flags, the ES descriptor's length, the stream type
  // byte, the average bit rate and the decoder-specific bytes.
  for (size_t cut : {size_t{2}, size_t{5}, size_t{12}, size_t{20}, size_t{26}}) {
    SCOPED_TRACE(cut);
    Decoded<CEsdsAtom> atom(EsdsRaw(Bytes(full.begin(), full.begin() + cut)).Build());
    EXPECT_EQ(atom.get(), nullptr);
  }
}

TEST(Esds, DecoderSpecificInfoLongerThanTheStreamFailsWithoutAllocatingIt) {
  // FF FF FF 7F claims 0x0FFFFFFF bytes, about 268 million, while two remain. The length has to be
  // compared with the stream before a buffer of that size is made.
  Bytes body = Hex({0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 0x40, 0, 1, 0, 0x04, 0x80, 0x80, 0x80, 0x30, 0x40, 0x15, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0xFF, 0xFF, 0xFF, 0x7F, 0x12, 0x10});
  Decoded<CEsdsAtom> atom(EsdsRaw(body).Build());
  EXPECT_EQ(atom.get(), nullptr);
}

TEST(Esds, LongDecoderSpecificInfoIsReadWhole) {
  EsdsDescription description;
  description.decoderSpecificInfo = Pattern(300, 8);
  const Atom esds = Esds(description);
  const Bytes bytes = esds.Build();
  // Its length is written in two bytes, 82 2C.
  const Bytes lengthBytes = DescriptorLength(300);
  // 300 is 2 * 128 + 44, so the first byte is 0x80 | 2 and the second is 44, 0x2C. The check makes
  // sure that the test really uses a two-byte length.
  ASSERT_EQ(lengthBytes, Hex({0x82, 0x2C}));
  Decoded<CEsdsAtom> atom(bytes);
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetDecoderSpecificInfo(), Pattern(300, 8));
  EXPECT_EQ(atom->GetSlConfig(), Hex({0x02}));
}

TEST(Esds, DescriptorLengthsInTheirLongForms) {
  Atom esds = Atom::Full("esds");
  // ES descriptor length written 80 80 80 19 (25), then the same body as the short sample.
  esds.Raw(Hex({0x03, 0x80, 0x80, 0x80, 0x19, 0x00, 0x02, 0x00, 0x04, 0x80, 0x11, 0x40, 0x15, 0x00, 0x18, 0x00,
                0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x80, 0x80, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02}));
  Decoded<CEsdsAtom> atom(esds.Build());
  ASSERT_NE(atom.get(), nullptr);
  // All three nested lengths carry padding bytes of 0x80, which add seven zero bits each: 80 11 is
  // still 17 and 80 80 02 is still 2.
  EXPECT_EQ(atom->GetObjectTypeIndication(), 0x40);
  EXPECT_EQ(atom->GetDecoderSpecificInfo(), Hex({0x12, 0x10}));
}

// Each byte gives seven bits, highest group first, and its top bit says that another follows: 81
// 01 is 1 * 128 + 1 = 129. In the last case the fourth byte still asks for more, but reading stops
// there and the fifth byte stays unread.
TEST(DescriptorLength, ExpandableSizeOfUpToFourBytes) {
  const struct {
    Bytes bytes;
    uint32_t expected;
    uint64_t consumed;
  } cases[] = {
      {Hex({0x19}), 25, 1},
      {Hex({0x80, 0x80, 0x80, 0x19}), 25, 4},
      {Hex({0x81, 0x01}), 129, 2},
      {Hex({0x82, 0x2C}), 300, 2},
      {Hex({0xFF, 0xFF, 0xFF, 0x7F}), 0x0FFFFFFF, 4},
      {Hex({0x81, 0x81, 0x81, 0x81, 0x01}), (1u << 21) | (1u << 14) | (1u << 7) | 1u, 4},  // at most four bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    MemoryTree tree(Atom("desc").Raw(c.bytes).Build());
    int32_t status = 0;
    // The length is read from the stream's current position, and building the tree has moved that,
    // so the test first seeks past the 8-byte header.
    tree.Stream()->SeekTo(8, &status);
    EXPECT_EQ(ReadDescriptorLength(tree.First()), c.expected);
    EXPECT_EQ(tree.Stream()->Tell(&status), 8 + c.consumed);
  }
  MemoryTree tree(Atom("desc").Raw(Hex({0x81})).Build());
  int32_t status = 0;
  tree.Stream()->SeekTo(8, &status);
  // The only byte announces another that is not there. The all-ones result cannot be mistaken for
  // a length, since four groups of seven bits reach at most 0x0FFFFFFF.
  EXPECT_EQ(ReadDescriptorLength(tree.First()), 0xFFFFFFFFu);
}

}  // namespace
