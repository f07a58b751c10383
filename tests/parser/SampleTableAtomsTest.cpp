// Decoding of the sample tables of 'stbl', their bounds and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "parser/SampleTableAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// The typed atom of type T at the start of bytes, or null when it failed to decode.
template <typename T>
struct Decoded {
  explicit Decoded(const Bytes& bytes) : tree(bytes) {}
  T* operator->() const { return dynamic_cast<T*>(tree.First()); }
  T* get() const { return dynamic_cast<T*>(tree.First()); }
  MemoryTree tree;
};

// The entries of a packed table, for comparing with a plain list.
std::vector<uint32_t> Entries(const CPackedArray& packed) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < packed.size(); ++i) out.push_back(packed[i]);
  return out;
}

// An atom followed by filler, so that reads that run past the atom still find bytes.
Bytes WithTrailer(const Atom& atom, size_t trailer = 64) {
  return Concat({atom.Build(), Atom("free").Raw(Pattern(trailer)).Build()});
}

TEST(Stco, CountIsBoundedByTheAtomSize) {
  // Size 32 (header 8): at most (32 - 8) / 4 = 6 entries, whatever the count says.
  Atom stco = CountedTable("stco", 10, {100, 200, 300, 400});
  ASSERT_EQ(stco.Size(), 32u);
  Decoded<CStcoAtom> atom(WithTrailer(stco));
  ASSERT_NE(atom.get(), nullptr);
  ASSERT_EQ(atom->GetEntryCount(), 6u);
  EXPECT_EQ(atom->GetEntries()[0], 100u);
  EXPECT_EQ(atom->GetEntries()[3], 400u);
}

TEST(Stco, HugeCountInATinyAtomKeepsWhatTheAtomCanHold) {
  Decoded<CStcoAtom> atom(WithTrailer(CountedTable("stco", 0xFFFFFFFF, {7, 8, 9})));
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetEntryCount(), 5u);
  EXPECT_EQ(atom->GetEntries()[2], 9u);
}

TEST(Co64, EntriesKeepAllSixtyFourBitsAndTheCountIsBounded) {
  Atom co64 = Atom::Full("co64");
  co64.U32(9).U64(4294967312ull).U64(0x0123456789ABCDEFull);  // size 8 + 24 = 32: at most 3 entries
  Decoded<CCo64Atom> atom(WithTrailer(co64));
  ASSERT_NE(atom.get(), nullptr);
  ASSERT_EQ(atom->GetEntryCount(), 3u);
  EXPECT_EQ(atom->GetEntries()[0], 4294967312ull);
  EXPECT_EQ(atom->GetEntries()[1], 0x0123456789ABCDEFull);
}

// Chunk offsets that go on within each run of CChunkOffsetTable::kChunksPerBase
// chunks are kept as steps at the width of the largest; any that goes back,
// or a step of 2^32 or more, keeps the table as stored. Either way every
// offset reads back as stored, in both table types.
TEST(ChunkOffsets, StepsWhereTheChunksGoOnElseAsStored) {
  constexpr uint32_t kBase = CChunkOffsetTable::kChunksPerBase;
  struct Case {
    const char* name;
    std::vector<uint64_t> offsets;
    bool stepped;
    uint32_t stepWidth;
  };
  std::vector<Case> cases;
  {
    std::vector<uint64_t> steps255, steps256, big;
    for (uint32_t i = 0; i < 3 * kBase + 5; ++i) {
      steps255.push_back(1000 + uint64_t{i} * 255);
      steps256.push_back(1000 + uint64_t{i} * 256);
      big.push_back((uint64_t{5} << 32) + uint64_t{i} * 70000);
    }
    cases.push_back({"steps of 255", steps255, true, 1});
    cases.push_back({"steps of 256", steps256, true, 2});
    cases.push_back({"past 32 bits, steps of 70000", big, true, 3});
    // Going back across a base is no step: each base is stored whole.
    std::vector<uint64_t> backAtBase = steps255;
    backAtBase[kBase] = 10;
    cases.push_back({"back at a base", backAtBase, true, 2});  // the step after it: 1000 + 65 × 255 - 10
    std::vector<uint64_t> back = steps255;
    back[kBase + 3] = back[kBase + 2] - 1;
    cases.push_back({"back within a run", back, false, 0});
    std::vector<uint64_t> far = steps255;
    far[7] = far[6] + (uint64_t{1} << 32);
    for (size_t i = 8; i < far.size(); ++i) far[i] += uint64_t{1} << 32;
    cases.push_back({"a step of 2^32", far, false, 0});
    cases.push_back({"one chunk", {77}, true, 1});
    std::vector<uint64_t> oneLarge = steps255;
    for (size_t i = 5; i < oneLarge.size(); ++i) oneLarge[i] += 70000;
    cases.push_back({"one large step", oneLarge, true, 3});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> atoms;
    const bool fits32 = std::all_of(c.offsets.begin(), c.offsets.end(), [](uint64_t o) { return o <= UINT32_MAX; });
    if (fits32) atoms.push_back(Stco(std::vector<uint32_t>(c.offsets.begin(), c.offsets.end())).Build());
    atoms.push_back(Co64(c.offsets).Build());
    for (const Bytes& bytes : atoms) {
      MemoryTree tree(bytes);
      const CChunkOffsetTable* table = nullptr;
      if (auto* stco = dynamic_cast<CStcoAtom*>(tree.First())) table = &stco->GetEntries();
      if (auto* co64 = dynamic_cast<CCo64Atom*>(tree.First())) table = &co64->GetEntries();
      ASSERT_NE(table, nullptr);
      ASSERT_EQ(table->GetCount(), c.offsets.size());
      EXPECT_EQ(table->IsStepped(), c.stepped);
      EXPECT_EQ(table->GetStepWidth(), c.stepWidth);
      for (uint32_t i = 0; i < c.offsets.size(); ++i) ASSERT_EQ((*table)[i], c.offsets[i]) << i;
      if (std::string(c.name) == "one large step") {
        // Only the first run of chunks takes 3 bytes a step; the other three take 1.
        EXPECT_LT(table->GetAllocatedBytes(), 4 * sizeof(uint64_t) * 2 + (kBase - 1) * (3 + 1 + 1 + 1) + 64);
      }
    }
  }
}

TEST(Stsc, DescriptionsKeptOnceWhenAllRunsNameOne) {
  Decoded<CStscAtom> same(Stsc({{1, 10, 2}, {3, 5, 2}}).Build());
  ASSERT_NE(same.get(), nullptr);
  EXPECT_EQ(same->GetDescriptionIndex(0), 2u);
  EXPECT_EQ(same->GetDescriptionIndex(1), 2u);
  // Another description from the third run on: every run keeps its own.
  Decoded<CStscAtom> mixed(Stsc({{1, 10, 2}, {3, 5, 2}, {4, 1, 1}, {6, 2, 2}}).Build());
  ASSERT_NE(mixed.get(), nullptr);
  const uint32_t expected[] = {2, 2, 1, 2};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(mixed->GetDescriptionIndex(i), expected[i]) << i;
  EXPECT_GT(mixed->GetAllocatedBytes(), same->GetAllocatedBytes());
}

// Packed arrays widen in place as larger values come, keeping every entry.
TEST(PackedArray, WidensAsLargerValuesArriveAndKeepsEveryEntry) {
  const uint32_t values[] = {0, 7, 255, 256, 65535, 65536, (1u << 24) - 1, 1u << 24, 0xFFFFFFFFu, 3};
  const uint32_t widths[] = {1, 1, 1, 2, 2, 3, 3, 4, 4, 4};
  CPackedArray packed;
  std::vector<uint32_t> pushed;
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(packed.PushBack(values[i]));
    pushed.push_back(values[i]);
    EXPECT_EQ(packed.GetWidth(), widths[i]) << values[i];
    for (size_t k = 0; k < pushed.size(); ++k) ASSERT_EQ(packed[k], pushed[k]) << k;
  }
  uint64_t sum = 0;
  for (size_t k = 2; k < 9; ++k) sum += pushed[k];
  EXPECT_EQ(packed.Sum(2, 9), sum);
  EXPECT_EQ(packed.Sum(4, 4), 0u);
  // Room reserved for more entries at a wider width takes them without a new allocation.
  CPackedArray reserved;
  ASSERT_TRUE(reserved.PushBack(1));
  ASSERT_TRUE(reserved.Reserve(100, 3));
  const uint64_t room = reserved.GetAllocatedBytes();
  ASSERT_TRUE(reserved.Widen(3));
  for (uint32_t i = 1; i < 100; ++i) ASSERT_TRUE(reserved.PushBack(i * 1000));
  EXPECT_EQ(reserved.GetAllocatedBytes(), room);
  EXPECT_EQ(reserved[99], 99000u);
  EXPECT_EQ(reserved[0], 1u);
}

TEST(Stsz, VariableSizesGiveTheLargestAndTheTotal) {
  Decoded<CStszAtom> atom(Stsz({10, 30, 20}).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetSampleSize(), 0u);
  EXPECT_EQ(atom->GetSampleCount(), 3u);
  EXPECT_EQ(atom->GetMaxSampleSize(), 30u);
  EXPECT_EQ(atom->GetTotalBytes(), 60u);
  EXPECT_EQ(Entries(atom->GetSizes()), (std::vector<uint32_t>{10, 30, 20}));
}

TEST(Stsz, TotalOfLargeSizesIsSixtyFourBit) {
  Decoded<CStszAtom> atom(Stsz({0xFFFFFFFF, 0xFFFFFFFF, 2}).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetTotalBytes(), 2ull * 0xFFFFFFFF + 2);
  EXPECT_EQ(atom->GetMaxSampleSize(), 0xFFFFFFFFu);
}

TEST(Stsz, FixedSizeReadsNoTable) {
  // 5,000,000 samples of 1000 bytes: no per-sample array, total at 64-bit width.
  Decoded<CStszAtom> atom(Stsz(1000, 5000000).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetSampleSize(), 1000u);
  EXPECT_EQ(atom->GetSampleCount(), 5000000u);
  EXPECT_EQ(atom->GetMaxSampleSize(), 1000u);
  EXPECT_EQ(atom->GetTotalBytes(), 5000000000ull);
  EXPECT_TRUE(atom->GetSizes().empty());
}

TEST(Stsz, EmptyTable) {
  Decoded<CStszAtom> atom(Stsz(0, 0).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_EQ(atom->GetSampleCount(), 0u);
  EXPECT_EQ(atom->GetTotalBytes(), 0u);
  EXPECT_EQ(atom->GetMaxSampleSize(), 0u);
}

TEST(Stsc, RunsGetTheirFirstSampleAndChunkCount) {
  Decoded<CStscAtom> atom(Stsc({{1, 10, 1}, {3, 5, 1}, {6, 7, 2}}).Build());
  ASSERT_NE(atom.get(), nullptr);
  const auto& runs = atom->GetRuns();
  ASSERT_EQ(runs.size(), 3u);
  const uint32_t expected[3][5] = {{1, 1, 2, 10, 1}, {3, 21, 3, 5, 1}, {6, 36, 0, 7, 2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].firstChunk, expected[i][0]);
    EXPECT_EQ(runs[i].firstSample, expected[i][1]);
    EXPECT_EQ(atom->GetChunkCount(i), expected[i][2]);
    EXPECT_EQ(runs[i].samplesPerChunk, expected[i][3]);
    EXPECT_EQ(atom->GetDescriptionIndex(i), expected[i][4]);
  }
  EXPECT_EQ(atom->cursor, 0u);
}

TEST(Stsc, SingleEntryLastsToTheEnd) {
  Decoded<CStscAtom> atom(Stsc({{1, 4, 1}}).Build());
  ASSERT_NE(atom.get(), nullptr);
  ASSERT_EQ(atom->GetRuns().size(), 1u);
  const ChunkRun& run = atom->GetRuns()[0];
  EXPECT_EQ(run.firstChunk, 1u);
  EXPECT_EQ(run.firstSample, 1u);
  EXPECT_EQ(atom->GetChunkCount(0), 0u);
  EXPECT_EQ(run.samplesPerChunk, 4u);
  EXPECT_EQ(atom->GetDescriptionIndex(0), 1u);
}

TEST(Stsc, ArithmeticIsUnsigned32Bit) {
  // A first chunk that goes backwards wraps the chunk count; nothing is rejected.
  Decoded<CStscAtom> atom(Stsc({{5, 2, 1}, {3, 1, 1}, {9, 1, 1}}).Build());
  ASSERT_NE(atom.get(), nullptr);
  const auto& runs = atom->GetRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(atom->GetChunkCount(0), 0xFFFFFFFEu);
  EXPECT_EQ(runs[1].firstSample, 1u + 2u * 0xFFFFFFFEu);
  EXPECT_EQ(atom->GetChunkCount(1), 6u);
  EXPECT_EQ(runs[2].firstSample, 1u + 2u * 0xFFFFFFFEu + 6u);
}

TEST(TimeRuns, PairsInFileOrder) {
  Decoded<CSttsAtom> stts(Stts({{3, 20}, {0, 7}, {1, 0}}).Build());
  ASSERT_NE(stts.get(), nullptr);
  const auto& runs = stts->GetRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].sampleCount, 3u);
  EXPECT_EQ(runs[0].value, 20u);
  EXPECT_EQ(runs[1].sampleCount, 0u);
  EXPECT_EQ(runs[2].value, 0u);

  // Composition offsets are kept as unsigned 32-bit values.
  Decoded<CCttsAtom> ctts(Ctts({{2, 0xFFFFFFFE}}).Build());
  ASSERT_NE(ctts.get(), nullptr);
  ASSERT_FALSE(ctts->GetRuns().empty());
  EXPECT_EQ((*ctts->GetRuns().begin()).value, 0xFFFFFFFEu);
}

TEST(TimeRuns, CountZeroGivesAnEmptyList) {
  Decoded<CSttsAtom> atom(Stts({}).Build());
  ASSERT_NE(atom.get(), nullptr);
  EXPECT_TRUE(atom->GetRuns().empty());
}

TEST(Stss, NumbersAsStored) {
  Decoded<CStssAtom> atom(Stss({1, 31, 61}).Build());
  ASSERT_NE(atom.get(), nullptr);
  ASSERT_EQ(atom->GetEntryCount(), 3u);
  EXPECT_EQ(atom->GetEntries()[1], 31u);
}

// Tables whose count claims more than the stream holds fail without sizing
// anything by that count.
TEST(SampleTables, CountsBeyondTheStreamFailTheAtom) {
  const struct {
    const char* type;
    uint32_t count;
    std::vector<uint32_t> words;
  } cases[] = {
      {"stss", 0xFFFFFFFF, {1, 2, 3}},
      {"stss", 4, {1, 2, 3}},
      {"stts", 0xFFFFFFFF, {1, 2}},
      {"stts", 0x20000000, {1, 2}},
      {"ctts", 0xFFFFFFFF, {1, 2}},
      {"stsc", 0xFFFFFFFF, {1, 2, 1}},
      {"stsc", 0x55555556, {1, 2, 1}},
      {"stsc", 2, {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " count " + std::to_string(c.count));
    MemoryTree tree(CountedTable(c.type, c.count, c.words).Build());
    EXPECT_EQ(tree.First(), nullptr);
  }
  {  // 'stsz' with varying sizes (sample size 0)
    Atom stsz = Atom::Full("stsz");
    stsz.U32(0).U32(0xFFFFFFFF).U32(10).U32(20);
    MemoryTree tree(stsz.Build());
    EXPECT_EQ(tree.First(), nullptr);
  }
  {  // 'stsz' cut short inside its count
    Atom stsz = Atom::Full("stsz");
    stsz.U32(0).U16(0);
    MemoryTree tree(stsz.Build());
    EXPECT_EQ(tree.First(), nullptr);
  }
}

TEST(SampleTables, AFailedTableHidesTheAtomsAfterIt) {
  Atom stsz = Atom::Full("stsz");
  stsz.U32(0).U32(0x10000000).U32(10).U32(20).U32(30);
  MemoryTree tree(Atom("stbl").Add(Stts({{3, 1}})).Add(stsz).Add(Stco({8})).Build());
  CAtom* stbl = tree.First();
  EXPECT_NE(stbl->FindChild("stts"_4cc), nullptr);
  EXPECT_EQ(stbl->FindChild("stsz"_4cc), nullptr);
  EXPECT_EQ(stbl->FindChild("stco"_4cc), nullptr);
}

TEST(SampleTables, TruncatedAtTheEndOfTheStream) {
  const Atom tables[] = {Stco({1, 2, 3}), Co64({1, 2}), Stss({1, 2, 3}), Stsz({4, 5, 6}), Stts({{1, 2}, {3, 4}}),
                         Stsc({{1, 2, 1}, {2, 3, 1}})};
  for (const Atom& table : tables) {
    SCOPED_TRACE(FourCCToString(table.GetType()));
    Bytes bytes = table.Build();
    {
      MemoryTree whole(bytes);
      EXPECT_NE(whole.First(), nullptr);
    }
    bytes.erase(bytes.end() - 2, bytes.end());
    MemoryTree cut(bytes);
    EXPECT_EQ(cut.First(), nullptr);
  }
}

}  // namespace
