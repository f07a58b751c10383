// The atom-bounded reader: the same reads over bytes in memory and over an
// atom's body in a stream, none past the end, tables checked before they are
// sized, and child atoms of every header form.
#include <gtest/gtest.h>

#include <memory>

#include "parser/AtomReader.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

TEST(CheckedMultiply, RefusesProductsPastSixtyFourBits) {
  uint64_t product = 7;
  EXPECT_TRUE(CheckedMultiply(0xFFFFFFFF, 0xFFFFFFFF, &product));
  EXPECT_EQ(product, 0xFFFFFFFE00000001ull);
  EXPECT_TRUE(CheckedMultiply(UINT64_MAX, 1, &product));
  EXPECT_TRUE(CheckedMultiply(UINT64_MAX, 0, &product));
  EXPECT_EQ(product, 0u);
  EXPECT_FALSE(CheckedMultiply(UINT64_MAX / 3 + 1, 3, &product));
  EXPECT_FALSE(CheckedMultiply(1ull << 32, 1ull << 32, &product));
}

// The body of an atom of known fields, with bytes after the atom in the same stream.
const Atom kFields = Atom::Full("test", 1, 0x020304)
                         .U8(0xA1)
                         .U16(0xB1B2)
                         .U24(0xC1C2C3)
                         .U32(0xD1D2D3D4)
                         .U64(0x0102030405060708)
                         .Fixed16_16(320.5)
                         .Type("avc1")
                         .U32(0xAAAAAAAA);

// One reader over the body of kFields: in memory, or through a stream.
struct Source {
  const char* name;
  bool stream;
};

class Reader : public ::testing::TestWithParam<Source> {
 protected:
  Reader() : bytes_(Concat({kFields.Build(), Atom("next").U32(0x55555555).Build()})), tree_(bytes_) {}
  CAtomReader Make() {
    if (GetParam().stream) return CAtomReader::OverBody(*tree_.First());
    return CAtomReader(bytes_.data() + 8, kFields.Body().size());
  }
  Bytes bytes_;
  MemoryTree tree_;
};

TEST_P(Reader, FieldsInTheirLayout) {
  CAtomReader r = Make();
  EXPECT_EQ(r.GetRemaining(), kFields.Body().size());
  uint8_t version = 0, u8 = 0;
  uint32_t flags = 0, u24 = 0, u32 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  double fixed = 0;
  FourCC type = 0;
  ASSERT_TRUE(r.ReadFullHeader(&version, &flags) && r.ReadU8(&u8) && r.ReadU16(&u16) && r.ReadU24(&u24) &&
              r.ReadU32(&u32) && r.ReadU64(&u64) && r.ReadFixed16_16(&fixed) && r.ReadFourCC(&type));
  EXPECT_EQ(version, 1);
  EXPECT_EQ(flags, 0x020304u);
  EXPECT_EQ(u8, 0xA1);
  EXPECT_EQ(u16, 0xB1B2);
  EXPECT_EQ(u24, 0xC1C2C3u);
  EXPECT_EQ(u32, 0xD1D2D3D4u);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_DOUBLE_EQ(fixed, 320.5);
  EXPECT_EQ(type, "avc1"_4cc);
  EXPECT_EQ(r.GetRemaining(), 4u);
}

TEST_P(Reader, NoReadPassesTheAtomsEnd) {
  // The stream holds the next atom's bytes right after these: none is read.
  CAtomReader r = Make();
  const uint64_t body = kFields.Body().size();
  ASSERT_TRUE(r.Skip(body - 2));
  uint32_t u32 = 0x12345678;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  EXPECT_FALSE(r.ReadU32(&u32));
  EXPECT_EQ(u32, 0x12345678u);  // a failed read leaves its field alone
  EXPECT_FALSE(r.ReadU64(&u64));
  EXPECT_FALSE(r.Skip(3));
  EXPECT_EQ(r.GetPosition(), body - 2);  // and does not move
  EXPECT_TRUE(r.HasBytes(2));
  EXPECT_FALSE(r.HasBytes(3));
  EXPECT_TRUE(r.ReadU16(&u16));
  EXPECT_EQ(u16, 0xAAAA);
  uint8_t u8 = 0;
  EXPECT_FALSE(r.ReadU8(&u8));
  EXPECT_TRUE(r.Skip(0));
}

TEST_P(Reader, TablesAreCheckedBeforeTheyAreSized) {
  CAtomReader r = Make();
  ASSERT_TRUE(r.Skip(4));
  std::vector<uint32_t> words;
  std::vector<uint64_t> wide;
  // Counts whose bytes pass 64 bits, or the atom but not the stream, size nothing.
  EXPECT_FALSE(r.ReadTable(&words, UINT64_MAX / 2));
  EXPECT_FALSE(r.ReadTable(&wide, 4));
  EXPECT_FALSE(r.ReadTable(&words, r.GetRemaining() / 4 + 1));
  EXPECT_EQ(words.capacity(), 0u);
  EXPECT_EQ(wide.capacity(), 0u);
  EXPECT_FALSE(r.HasEntries(1ull << 62, 8));
  EXPECT_EQ(r.GetPosition(), 4u);
  ASSERT_TRUE(r.ReadTable(&words, 2));
  EXPECT_EQ(words, (std::vector<uint32_t>{0xA1B1B2C1, 0xC2C3D1D2}));
  ASSERT_TRUE(r.ReadTable(&wide, 1));
  EXPECT_EQ(wide[0], 0xD3D4010203040506ull);
}

TEST_P(Reader, ByteSpansAreSizedOnlyWhenThere) {
  CAtomReader r = Make();
  std::vector<uint8_t> span;
  EXPECT_FALSE(r.ReadBytes(&span, r.GetRemaining() + 1));
  EXPECT_TRUE(span.empty());
  ASSERT_TRUE(r.ReadBytes(&span, 5));
  EXPECT_EQ(span, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0xA1}));
}

INSTANTIATE_TEST_SUITE_P(Sources, Reader,
                         ::testing::Values(Source{"Memory", false}, Source{"Stream", true}),
                         [](const testing::TestParamInfo<Source>& p) { return std::string(p.param.name); });

struct MemoryStream {
  explicit MemoryStream(const Bytes& bytes) : stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status) {}
  int32_t status = 0;
  CMemoryStream stream;
};

TEST(StreamReader, SeeksAgainAfterASkip) {
  const Bytes bytes = Atom("test").U32(1).U32(2).U32(3).Build();
  MemoryStream stream(bytes);
  CAtomReader r(&stream.stream, 8, bytes.size());
  uint32_t a = 0, c = 0;
  ASSERT_TRUE(r.ReadU32(&a) && r.Skip(4));
  int32_t status = 0;
  stream.stream.SeekTo(0, &status);  // someone else moved the stream before the skip took effect
  ASSERT_TRUE(r.ReadU32(&c));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(c, 3u);
}

TEST(StreamReader, ARangePastTheStreamReadsNothing) {
  const Bytes bytes = Atom("test").U32(1).Build();
  MemoryStream stream(bytes);
  CAtomReader past(&stream.stream, 100, 200);
  EXPECT_EQ(past.GetRemaining(), 0u);
  CAtomReader cut(&stream.stream, 8, 200);  // an atom claiming more than the stream holds
  EXPECT_EQ(cut.GetRemaining(), 4u);
  uint32_t value = 0;
  EXPECT_TRUE(cut.ReadU32(&value));
  EXPECT_EQ(value, 1u);
  CAtomReader none(nullptr, 0, 10);
  EXPECT_FALSE(none.ReadU8(nullptr));
  // Nothing to read, in memory (an empty body) and in the stream: reads of
  // no bytes succeed, any other fails.
  const std::vector<uint8_t> nothing;
  for (CAtomReader empty : {CAtomReader(nothing.data(), 0), CAtomReader(&stream.stream, 12, 12), none}) {
    std::vector<uint8_t> span;
    EXPECT_TRUE(empty.ReadBytes(&span, 0));
    EXPECT_TRUE(empty.Skip(0));
    EXPECT_FALSE(empty.ReadBytes(&span, 1));
    std::vector<uint32_t> table;
    EXPECT_TRUE(empty.ReadTable(&table, 0));
    EXPECT_FALSE(empty.ReadTable(&table, 1));
  }
}

TEST(ChildAtoms, EveryHeaderFormAndTheFirstThatDoesNotFit) {
  const Bytes body = Concat({Atom("aaaa").U32(1).Build(), Atom("bbbb").LargeSize().U16(2).Build(),
                             Atom("cccc").DeclaredSize(4).Build(), Atom("dddd").Build()});
  CAtomReader r(body.data(), body.size());
  FourCC type = 0;
  CAtomReader child(nullptr, 0);
  ASSERT_TRUE(r.NextChild(&type, &child));
  EXPECT_EQ(type, "aaaa"_4cc);
  EXPECT_EQ(child.GetRemaining(), 4u);
  ASSERT_TRUE(r.NextChild(&type, &child));
  EXPECT_EQ(type, "bbbb"_4cc);
  EXPECT_EQ(child.GetRemaining(), 2u);
  EXPECT_FALSE(r.NextChild(&type, &child));  // a size below its own header ends the list

  const Bytes toEnd = Concat({Atom("eeee").SizeZero().U32(5).Build()});
  CAtomReader last(toEnd.data(), toEnd.size());
  ASSERT_TRUE(last.NextChild(&type, &child));
  EXPECT_EQ(child.GetRemaining(), 4u);  // size 0: to the end of the parent
  EXPECT_FALSE(last.NextChild(&type, &child));

  const Bytes tooLong = Atom("ffff").DeclaredSize(100).U32(6).Build();
  CAtomReader longer(tooLong.data(), tooLong.size());
  EXPECT_FALSE(longer.NextChild(&type, &child));
}

}  // namespace
