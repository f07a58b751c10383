// Fragment indexes decoded from atoms built in code: 'sidx' in both versions
// with references of both types and their SAP fields, 'mfra' with 'tfra'
// tables and the 'mfro' that finds it from the end of the file, and where
// the top-level walk says it broke off.
#include <gtest/gtest.h>

#include "parser/FragmentIndexAtoms.h"
#include "parser/MemoryStream.h"
#include "tests/support/AtomBuilder.h"

using fixture::Atom;
using fixture::Bytes;
using fixture::Concat;

namespace {

std::vector<TopLevelAtom> Walk(const Bytes& bytes, uint64_t* brokeAt) {
  int32_t status = 0;
  CMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
  std::vector<TopLevelAtom> atoms;
  *brokeAt = ContinueTopLevelWalk(&stream, 0, &atoms, nullptr);
  return atoms;
}

}  // namespace

TEST(FragmentIndexAtoms, SegmentIndexFieldsInBothVersions) {
  for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{version});
    Atom sidx = Atom::Full("sidx", version);
    sidx.U32(2).U32(48000);  // reference_ID, timescale
    if (version)
      sidx.U64(uint64_t{5} << 32).U64(uint64_t{3} << 32);  // earliest presentation time, first offset
    else
      sidx.U32(1234).U32(56);
    sidx.U16(0).U16(3);  // reserved, reference_count
    sidx.U32(0x00001000).U32(1024).U32(0x90000000);  // media, 4096 bytes; starts with a SAP of type 1
    sidx.U32(0x80000200).U32(2048).U32(0x2000000A);  // another 'sidx', 512 bytes; no SAP, type 2, delta 10
    sidx.U32(0x7FFFFFFF).U32(0).U32(0);              // the largest size
    const Bytes bytes = sidx.Build();
    SegmentIndex index;
    ASSERT_TRUE(ParseSegmentIndex(bytes.data(), bytes.size(), 1000, &index));
    EXPECT_EQ(index.offset, 1000u);
    EXPECT_EQ(index.size, bytes.size());
    EXPECT_EQ(index.referenceId, 2u);
    EXPECT_EQ(index.timeScale, 48000u);
    EXPECT_EQ(index.earliestPresentationTime, version ? uint64_t{5} << 32 : 1234u);
    EXPECT_EQ(index.firstOffset, version ? uint64_t{3} << 32 : 56u);
    ASSERT_EQ(index.references.size(), 3u);
    EXPECT_FALSE(index.references[0].isIndex);
    EXPECT_EQ(index.references[0].size, 4096u);
    EXPECT_EQ(index.references[0].duration, 1024u);
    EXPECT_TRUE(index.references[0].startsWithSap);
    EXPECT_EQ(index.references[0].sapType, 1);
    EXPECT_TRUE(index.references[1].isIndex);
    EXPECT_EQ(index.references[1].size, 512u);
    EXPECT_FALSE(index.references[1].startsWithSap);
    EXPECT_EQ(index.references[1].sapType, 2);
    EXPECT_EQ(index.references[1].sapDeltaTime, 10u);
    EXPECT_EQ(index.references[2].size, 0x7FFFFFFFu);
    // From the first byte after the 'sidx', plus the first offset, plus the sizes before.
    const uint64_t first = 1000 + bytes.size() + index.firstOffset;
    EXPECT_EQ(SegmentReferencePositions(index), (std::vector<uint64_t>{first, first + 4096, first + 4608}));
  }
}

TEST(FragmentIndexAtoms, SegmentIndexCountsAreBoundedByTheAtom) {
  auto build = [](uint8_t version, uint16_t declared, int present, uint64_t firstOffset = 0) {
    Atom sidx = Atom::Full("sidx", version);
    sidx.U32(1).U32(1000).U64(0).U64(firstOffset).U16(0).U16(declared);
    for (int i = 0; i < present; ++i) sidx.U32(100).U32(10).U32(0);
    return sidx.Build();
  };
  SegmentIndex index;
  Bytes b = build(1, 0xFFFF, 2);
  ASSERT_TRUE(ParseSegmentIndex(b.data(), b.size(), 0, &index));
  EXPECT_EQ(index.references.size(), 2u);
  // Version 2 and another atom are refused; so is a header that claims more than there is.
  b = build(2, 1, 1);
  EXPECT_FALSE(ParseSegmentIndex(b.data(), b.size(), 0, &index));
  b = build(1, 1, 1);
  std::copy_n("free", 4, b.begin() + 4);
  EXPECT_FALSE(ParseSegmentIndex(b.data(), b.size(), 0, &index));
  b = build(1, 1, 1);
  EXPECT_FALSE(ParseSegmentIndex(b.data(), b.size() - 1, 0, &index));
  // Positions that would pass 64 bits end the list.
  b = build(1, 3, 3, UINT64_MAX - 10);
  index = {};
  ASSERT_TRUE(ParseSegmentIndex(b.data(), b.size(), 0, &index));
  EXPECT_TRUE(SegmentReferencePositions(index).empty());
  b = build(1, 3, 3, UINT64_MAX - b.size() - 150);
  index = {};
  ASSERT_TRUE(ParseSegmentIndex(b.data(), b.size(), 0, &index));
  EXPECT_EQ(SegmentReferencePositions(index).size(), 2u);
}

TEST(FragmentIndexAtoms, AnUnreadableRandomAccessTableIsLeftOutAlone) {
  auto tfra = [](uint8_t version, uint32_t trackId, uint32_t declared, int present) {
    Atom t = Atom::Full("tfra", version);
    t.U32(trackId).U32(0).U32(declared);
    for (int i = 0; i < present; ++i) t.U32(10u * uint32_t(i)).U32(100u * uint32_t(i + 1)).U8(1).U8(1).U8(1);
    return t;
  };
  const Bytes mfra = Atom("mfra")
                         .Add(tfra(0, 1, 2, 2))
                         .Add(tfra(2, 2, 1, 1))  // version 2
                         .Add(Atom::Full("tfra").U32(3))  // cut inside its fields
                         .Add(tfra(0, 4, 0xFFFFFFFF, 1))
                         .Add(Atom::Full("mfro").U32(0))
                         .Build();
  std::vector<TrackRandomAccess> tracks;
  ASSERT_TRUE(ParseMovieFragmentRandomAccess(mfra.data(), mfra.size(), &tracks));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].trackId, 1u);
  ASSERT_EQ(tracks[0].entries.size(), 2u);
  EXPECT_EQ(tracks[0].entries[1].time, 10u);
  EXPECT_EQ(tracks[0].entries[1].moofOffset, 200u);
  EXPECT_EQ(tracks[1].trackId, 4u);
  EXPECT_EQ(tracks[1].entries.size(), 1u);
  EXPECT_FALSE(ParseMovieFragmentRandomAccess(mfra.data() + 8, mfra.size() - 8, &tracks));
}

// 'mfro' in the last 16 bytes gives the size of the 'mfra' that ends there.
TEST(FragmentIndexAtoms, RandomAccessFoundFromTheEndOfTheFile) {
  const Bytes tfra = Atom::Full("tfra", 1).U32(1).U32(0).U32(0).Build();
  auto mfra = [&](uint32_t mfroSays) { return Atom("mfra").Raw(tfra).Add(Atom::Full("mfro").U32(mfroSays)).Build(); };
  const Bytes front = Atom("free").Zeros(40).Build();
  const uint32_t size = uint32_t(8 + tfra.size() + 16);
  const struct {
    const char* name;
    Bytes file;
    bool found;
  } cases[] = {
      {"whole", Concat({front, mfra(size)}), true},
      {"mfro gives another size", Concat({front, mfra(size + 8)}), false},
      {"mfro gives more than the file", Concat({front, mfra(100000)}), false},
      {"mfro gives less than an mfra", Concat({front, mfra(16)}), false},
      {"bytes after the mfra", Concat({front, mfra(size), Bytes(3, 0)}), false},
      {"too short a file", Bytes(12, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t status = 0;
    CMemoryStream stream(c.file.data(), static_cast<uint32_t>(c.file.size()), &status);
    TopLevelAtom found;
    EXPECT_EQ(FindMovieFragmentRandomAccess(&stream, &found), c.found);
    if (c.found) {
      EXPECT_EQ(found.offset, front.size());
      EXPECT_EQ(found.size, size);
    }
  }
}

// Where the walk breaks off: the end of the file for a whole one, else the
// header it could not read, the atom that claims more than there is, or the
// one whose size of 0 takes all the rest.
TEST(FragmentIndexAtoms, TheWalkSaysWhereItBrokeOff) {
  const Bytes a = Atom("free").Zeros(8).Build(), b = Atom("mdat").Zeros(24).Build();
  const struct {
    const char* name;
    Bytes file;
    uint64_t brokeAt;
    size_t atoms;
  } cases[] = {
      {"whole", Concat({a, b}), 48, 2},
      {"a size past the end", Concat({a, Atom("moof").DeclaredSize(0xFFFFFF00).Build(), b}), 16, 2},
      {"a size of 0 in the middle", Concat({a, Atom("moof").SizeZero().Build(), b}), 16, 2},
      {"a size of 0 last", Concat({a, Atom("mdat").SizeZero().Zeros(4).Build()}), 16, 2},
      {"a size smaller than its header", Concat({a, Atom("moof").DeclaredSize(5).Build(), b}), 16, 1},
      {"three bytes after the last atom", Concat({a, b, Bytes(3, 0)}), 48, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t brokeAt = 0;
    const std::vector<TopLevelAtom> atoms = Walk(c.file, &brokeAt);
    EXPECT_EQ(brokeAt, c.brokeAt);
    EXPECT_EQ(atoms.size(), c.atoms);
  }
}
