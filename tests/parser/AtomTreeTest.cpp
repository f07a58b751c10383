// The lazily read atom tree: header forms, list ends, bounds, path lookups,
// raw copies and destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <typeinfo>

#include "parser/DescriptionAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// Builds small atom files in memory and checks how the tree is read from them. Bytes made with the
// atom builder go into a MemoryTree, whose First() gives the top-level atom; siblings and children
// are then read on demand, and the pointer comparisons rely on each atom being kept and returned
// again. The cases move from header forms and list ends to path lookups, raw copies and deletion.
// Offsets are easy to work out by hand because a leaf is 12 bytes: an 8-byte header and one 32-bit
// value.
Atom Leaf(const char* type, uint32_t value = 0) {
  Atom atom(type);
  atom.U32(value);
  return atom;
}

// Accepts null so that a failed lookup shows up as a readable mismatch instead of a crash in the
// check that reports it.
std::string TypeOf(const CAtom* atom) { return atom ? FourCCToString(atom->GetType()) : "(null)"; }

TEST(AtomTree, TopLevelAtomsAreReadInOrder) {
  const Bytes bytes = Concat({Leaf("ftyp", 1).Build(), Leaf("free").Build(), Atom("moov").Add(Leaf("mvhd")).Build()});
  MemoryTree tree(bytes);
  CAtom* first = tree.First();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetType(), "ftyp"_4cc);
  EXPECT_EQ(first->GetOffset(), 0u);
  EXPECT_EQ(first->GetSize(), 12u);
  CAtom* free = first->GetNextSibling();
  ASSERT_NE(free, nullptr);
  EXPECT_EQ(free->GetOffset(), 12u);
  CAtom* moov = free->GetNextSibling();
  ASSERT_NE(moov, nullptr);
  EXPECT_EQ(moov->GetType(), "moov"_4cc);
  // The three atoms take 12 + 12 + 20 = 44 bytes, so 'moov' ends exactly where the stream does and
  // no sibling follows.
  EXPECT_EQ(moov->GetNextSibling(), nullptr);
  // Cached: asking again gives the same object.
  EXPECT_EQ(first->GetNextSibling(), free);
  EXPECT_EQ(moov->FindChild("mvhd"_4cc)->GetParent(), moov);
}

// Size zero means "up to the end of the stream" for the first top-level atom, while inside a child
// list it ends the list, as ListsEndAtSizeZeroAndAtSiblingTypeZero shows.
TEST(AtomTree, FirstAtomOfDeclaredSizeZeroSpansTheStream) {
  const Bytes bytes = Concat({Atom("mdat").SizeZero().Raw(Pattern(40)).Build()});
  MemoryTree tree(bytes);
  ASSERT_NE(tree.First(), nullptr);
  EXPECT_EQ(tree.First()->GetSize(), bytes.size());
  EXPECT_EQ(tree.First()->GetNextSibling(), nullptr);
}

TEST(AtomTree, LargeSizeHeaderIsSixteenBytesAndChildrenFollowItAndTheSkip) {
  Atom container("cont");
  container.LargeSize().U32(0xDEADBEEF).Add(Leaf("chld", 5));
  const Bytes bytes = Concat({Leaf("head").Build(), container.Build(), Leaf("tail").Build()});
  MemoryTree tree(bytes);
  CAtom* cont = tree.First()->GetNextSibling();
  ASSERT_NE(cont, nullptr);
  // The declared size stays 1, the marker for a 64-bit size field; GetSize() gives the real total,
  // here 16 + 4 + 12 = 32.
  EXPECT_EQ(cont->GetDeclaredSize(), 1u);
  EXPECT_EQ(cont->GetHeaderSize(), 16u);
  EXPECT_EQ(cont->GetSize(), container.Size());
  // The skip of 4 steps over the 0xDEADBEEF word. It counts from the end of the header, so the
  // child lies at 12 + 16 + 4 = 32 in the stream.
  CAtom* child = cont->GetFirstChild(4);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->GetType(), "chld"_4cc);
  EXPECT_EQ(child->GetOffset(), cont->GetOffset() + 16 + 4);
  ASSERT_NE(cont->GetNextSibling(), nullptr);
  EXPECT_EQ(cont->GetNextSibling()->GetType(), "tail"_4cc);
}

TEST(AtomTree, ChildMustEndWithinItsParent) {
  {  // ends exactly at the parent's end
    MemoryTree tree(Atom("cont").Add(Leaf("aaaa")).Add(Leaf("bbbb")).Build());
    CAtom* b = tree.First()->FindChild("bbbb"_4cc);
    ASSERT_NE(b, nullptr);
    // 'cont' starts at 0 and is 8 + 12 + 12 = 32 bytes long; 'bbbb' covers 20 to 32, so an end
    // equal to the parent's end is accepted.
    EXPECT_EQ(b->GetOffset() + b->GetSize(), tree.First()->GetSize());
  }
  {  // the second child claims one byte more than the parent holds
    Atom over = Leaf("bbbb");
    // With 13 bytes the child would run from 20 to 33, one past the parent's end at 32. The 'cccc'
    // after it keeps byte 32 inside the stream, so it is the parent's bound that rejects the
    // child.
    over.DeclaredSize(13);
    MemoryTree tree(Concat({Atom("cont").Add(Leaf("aaaa")).Add(over).Build(), Leaf("cccc").Build()}));
    CAtom* cont = tree.First();
    ASSERT_NE(cont->FindChild("aaaa"_4cc), nullptr);
    EXPECT_EQ(cont->FindChild("aaaa"_4cc)->GetNextSibling(), nullptr);
    EXPECT_EQ(cont->FindChild("bbbb"_4cc), nullptr);
    // The next top-level atom is found from the size of 'cont' itself, so a bad child does not
    // disturb the outer list.
    EXPECT_EQ(TypeOf(cont->GetNextSibling()), "cccc");
  }
  {  // a first child larger than its parent
    Atom over = Leaf("aaaa");
    over.DeclaredSize(200);
    // The 300 extra bytes make room in the stream for the claimed 200, which leaves the parent's
    // 20 bytes as the limit that is broken.
    MemoryTree tree(Concat({Atom("cont").Add(over).Build(), Pattern(300)}));
    EXPECT_EQ(tree.First()->GetFirstChild(0), nullptr);
  }
}

TEST(AtomTree, ListsEndAtSizeZeroAndAtSiblingTypeZero) {
  {
    // 'cccc' is well formed but lies behind the atom of size zero, so neither the sibling walk nor
    // FindChild may reach it.
    MemoryTree tree(Atom("cont").Add(Leaf("aaaa")).Add(Leaf("bbbb").SizeZero()).Add(Leaf("cccc")).Build());
    CAtom* a = tree.First()->GetFirstChild(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetNextSibling(), nullptr);
    EXPECT_EQ(tree.First()->FindChild("cccc"_4cc), nullptr);
  }
  {
    MemoryTree tree(Atom("cont").Add(Leaf("aaaa")).Add(Atom(FourCC{0}).U32(0)).Add(Leaf("cccc")).Build());
    EXPECT_EQ(tree.First()->GetFirstChild(0)->GetNextSibling(), nullptr);
    EXPECT_EQ(tree.First()->FindChild("cccc"_4cc), nullptr);
  }
  {  // a first child of type zero is accepted
    MemoryTree tree(Atom("cont").Add(Atom(FourCC{0}).U32(0)).Add(Leaf("cccc")).Build());
    CAtom* zero = tree.First()->GetFirstChild(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->GetType(), 0u);
  }
  {  // a child list whose first atom has declared size 0 is empty
    MemoryTree tree(Atom("cont").Add(Leaf("aaaa").SizeZero()).Build());
    EXPECT_EQ(tree.First()->GetFirstChild(0), nullptr);
  }
}

TEST(AtomTree, SizeBelowTheHeaderEndsTheList) {
  // Declared size 1 with a 64-bit size of 0 would put the next sibling at the
  // atom's own offset; it must end the list instead of looping.
  Atom stuck = Leaf("bbbb");
  // The three bad atoms cover both header forms: a 64-bit size of 0, a 32-bit size of 4 below the
  // 8-byte header, and a 64-bit size of 15, one below the 16-byte header.
  stuck.LargeSizeValue(0);
  Atom tiny = Leaf("bbbb");
  tiny.DeclaredSize(4);
  Atom under = Leaf("bbbb");
  under.LargeSizeValue(15);
  for (const Atom* bad : {&stuck, &tiny, &under}) {
    {
      MemoryTree tree(Concat({Leaf("aaaa").Build(), bad->Build(), Leaf("cccc").Build()}));
      EXPECT_EQ(tree.First()->GetNextSibling(), nullptr);
    }
    {
      // The same atoms are tried again inside a parent, since children have to obey the same lower
      // bound as top-level atoms.
      MemoryTree tree(Atom("cont").Add(Leaf("aaaa")).Add(*bad).Add(Leaf("cccc")).Build());
      EXPECT_EQ(tree.First()->GetFirstChild(0)->GetNextSibling(), nullptr);
      EXPECT_EQ(tree.First()->FindChild("cccc"_4cc), nullptr);
    }
  }
  {  // as the very first atom: the walk still ends
    MemoryTree tree(Concat({stuck.Build(), Leaf("cccc").Build()}));
    int steps = 0;
    // The step limit turns an endless walk into a failed check instead of a hanging test. Whether
    // First() is null here is left open.
    for (CAtom* atom = tree.First(); atom && steps < 10; atom = atom->GetNextSibling()) ++steps;
    EXPECT_LT(steps, 10);
  }
}

TEST(AtomTree, FirstChildSkipIsFixedByTheFirstCall) {
  // 'stsd' reads its entries with skip 8 while it is built; a later call with
  // skip 0 returns the same entry.
  MemoryTree tree(Stsd({VisualEntry("avc1", 16, 16)}).Build());
  CAtom* stsd = tree.First();
  ASSERT_NE(dynamic_cast<CStsdAtom*>(stsd), nullptr);
  CAtom* entry = stsd->GetFirstChild(8);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetType(), "avc1"_4cc);
  EXPECT_EQ(stsd->GetFirstChild(0), entry);
  EXPECT_EQ(stsd->FindChild("avc1"_4cc), entry);
}

TEST(AtomTree, UnknownTypesArePlainAtoms) {
  MemoryTree tree(Leaf("zzzz").Build());
  ASSERT_NE(tree.First(), nullptr);
  // typeid of the dereferenced pointer gives the dynamic type, so an atom of a derived class would
  // fail here; a dynamic_cast to CAtom would let it pass.
  EXPECT_EQ(typeid(*tree.First()), typeid(CAtom));
}

// ---- paths ----------------------------------------------------------------

Atom TestTrak(uint32_t id) {
  TrackPlan plan;
  plan.trackId = id;
  // The two entries differ in type and in their child, 'avcC' in the first and 'esds' in the
  // second, so a wildcard looking for 'esds' has to go on past the first entry.
  plan.sampleEntries = {VisualEntry("avc1", 64, 48, {AvcC(100, 31)}),
                        VisualEntry("mp4v", 64, 48, {Esds({.objectType = 0x20})})};
  return Trak(plan);
}

class AtomPathTest : public ::testing::Test {
 protected:
  AtomPathTest()
      : tree_(Atom("moov").Add(Mvhd(600, 600)).Add(TestTrak(1)).Add(TestTrak(2)).Add(TestTrak(3)).Build()) {
    moov_ = tree_.First();
    int index = 0;
    // Slots fill in file order, so trak_[0] is the track that paths call trak[1]. The array has
    // room for exactly the three tracks built above; a further track needs a further slot.
    for (CAtom* atom = moov_->GetFirstChild(0); atom; atom = atom->GetNextSibling())
      if (atom->GetType() == "trak"_4cc) trak_[index++] = atom;
  }
  // Owns the atoms that moov_ and trak_ point to, so those pointers are good for as long as the
  // fixture lives, provided that no test deletes an atom.
  MemoryTree tree_;
  CAtom* moov_ = nullptr;
  CAtom* trak_[3] = {};
};

TEST_F(AtomPathTest, ComponentsIndexesAndBadForms) {
  ASSERT_NE(trak_[2], nullptr);
  // "trak" and 1019 dots make exactly 1023 characters. The lookup is expected to give the track
  // itself, which shows that the part after that limit is ignored.
  const std::string longPath = "trak" + std::string(1019, '.') + ".tkhd";  // ".tkhd" lies past 1023 characters
  // Indexes count from 1, with [0] and [] also meaning the first match. Empty components are
  // skipped, text after the closing bracket is ignored, and an unclosed or non-numeric index finds
  // nothing. A wildcard takes the first child under which the rest of the path succeeds: "*.tkhd"
  // passes over 'mvhd', which has no 'tkhd', and ends in the first track.
  const struct {
    const char* path;
    CAtom* expected;
  } cases[] = {
      {"", moov_},
      {"....", moov_},
      {"trak", trak_[0]},
      {"trak[0]", trak_[0]},
      {"trak[1]", trak_[0]},
      {"trak[]", trak_[0]},
      {"trak[2]", trak_[1]},
      {"trak[3]", trak_[2]},
      {"trak[2]junk", trak_[1]},
      {"trak[4]", nullptr},
      {"trak[2", nullptr},
      {"trak[x]", nullptr},
      {"tra", nullptr},
      {"traks", nullptr},
      {"tkhd", nullptr},
      {".trak..tkhd.", trak_[0]->FindChild("tkhd"_4cc)},
      {"trak[3].tkhd", trak_[2]->FindChild("tkhd"_4cc)},
      {"trak[2].mdia.minf.stbl.stsd", trak_[1]->FindChild("mdia"_4cc)->FindChild("minf"_4cc)->FindChild("stbl"_4cc)->FindChild("stsd"_4cc)},
      {"*", moov_->FindChild("mvhd"_4cc)},
      {"*.tkhd", trak_[0]->FindChild("tkhd"_4cc)},
      {"trak[2].*.mdhd", trak_[1]->FindChild("mdia"_4cc)->FindChild("mdhd"_4cc)},
      {"trak.mdia.*.*.stsd", trak_[0]->FindPath("mdia.minf.stbl.stsd")},
      {longPath.c_str(), trak_[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    EXPECT_EQ(moov_->FindPath(c.path), c.expected) << TypeOf(moov_->FindPath(c.path));
  }
  // A null path finds nothing, unlike the empty path, which gives the starting atom.
  EXPECT_EQ(moov_->FindPath(nullptr), nullptr);
}

TEST_F(AtomPathTest, TrackPathsAndTheEsdsWildcard) {
  CAtom* trak = trak_[1];
  CAtom* stsd = trak->FindPath("mdia.minf.stbl.stsd");
  ASSERT_NE(stsd, nullptr);
  EXPECT_EQ(stsd->GetType(), "stsd"_4cc);
  EXPECT_EQ(TypeOf(trak->FindPath("tkhd")), "tkhd");
  // Sample entries keep 78 bytes of fixed fields before their children; until
  // that skip is set, a lookup reads their fixed fields and finds nothing.
  EXPECT_EQ(trak->FindPath("mdia.minf.stbl.stsd.*.esds"), nullptr);
  const auto& entries = dynamic_cast<CStsdAtom*>(stsd)->GetEntries();
  ASSERT_EQ(entries.size(), 2u);
  // The lookup before this found no child in the entries, and such a miss must not fix the skip.
  // This is the first call that finds one, so 78 now holds for the path lookups below, which pass
  // no skip of their own.
  for (CAtom* entry : entries) entry->GetFirstChild(78);
  CAtom* esds = trak->FindPath("mdia.minf.stbl.stsd.*.esds");
  ASSERT_NE(esds, nullptr);
  EXPECT_EQ(esds->GetParent(), entries[1]);
  EXPECT_EQ(esds, trak->FindPath("mdia.minf.stbl.stsd.mp4v.esds"));
  EXPECT_EQ(TypeOf(trak->FindPath("mdia.minf.stbl.stsd.avc1.avcC")), "avcC");
  EXPECT_EQ(trak->FindPath("mdia.minf.stbl.stsd.*.wave"), nullptr);
}

TEST(AtomPath, WildcardTriesChildrenOfOneTypeAsOne) {
  // Two 'mp4v' entries, only the second with an 'esds': the substituted
  // component selects the first 'mp4v', so the wildcard finds nothing.
  MemoryTree tree(Stsd({VisualEntry("mp4v", 8, 8), VisualEntry("mp4v", 8, 8, {Esds({})})}).Build());
  for (CAtom* entry : dynamic_cast<CStsdAtom*>(tree.First())->GetEntries()) entry->GetFirstChild(78);
  EXPECT_EQ(tree.First()->FindPath("*.esds"), nullptr);
  // An explicit index does reach the second entry, so the 'esds' is readable and the miss above
  // comes from the wildcard alone.
  EXPECT_NE(tree.First()->FindPath("mp4v[2].esds"), nullptr);
}

// ---- raw copies ----------------------------------------------------------

TEST(AtomData, ReadDataCountsFromTheAtomsFirstByte) {
  const Bytes payload = Pattern(30, 9);
  const Bytes bytes = Concat({Leaf("head").Build(), Atom("data").Raw(payload).Build(), Leaf("tail").Build()});
  MemoryTree tree(bytes);
  CAtom* data = tree.First()->GetNextSibling();
  ASSERT_NE(data, nullptr);
  const uint32_t size = static_cast<uint32_t>(data->GetSize());
  Bytes out(64, 0xAA);

  uint32_t length = size;
  data->ReadData(out.data(), 0, &length);
  EXPECT_EQ(length, size);
  // 'data' starts at 12, after 'head', and its copy includes its own header: 8 + 30 = 38 bytes.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, bytes.begin() + 12));

  length = size;
  // Offset 4 passes the size field, so the copy begins with the type. The requested 38 bytes are
  // cut to the 34 left in the atom, which keeps 'tail' out of the buffer.
  data->ReadData(out.data(), 4, &length);
  EXPECT_EQ(length, size - 4);
  EXPECT_EQ(out[0], 'd');

  length = 5;
  data->ReadData(out.data(), size, &length);
  EXPECT_EQ(length, 0u);
  length = 5;
  // The low 32 bits of this offset are zero; if it were narrowed to 32 bits, the call would copy
  // from the start of the atom instead of giving length 0.
  data->ReadData(out.data(), uint64_t{1} << 40, &length);
  EXPECT_EQ(length, 0u);
}

TEST(AtomData, CopyPayloadAsksForItsSizeFirst) {
  const Bytes payload = Pattern(25, 4);
  // The payload is 25 bytes with either header, so the length has to be taken from the real header
  // size: subtracting 8 from the 41-byte large form would give 33.
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "64-bit header" : "32-bit header");
    Atom atom("data");
    atom.Raw(payload);
    if (large) atom.LargeSize();
    MemoryTree tree(Concat({atom.Build(), Leaf("tail").Build()}));
    uint32_t length = 0;
    int32_t status = 0;
    tree.First()->CopyPayload(nullptr, &length, &status);
    EXPECT_EQ(status, -2);
    EXPECT_EQ(length, 25u);
    // One byte short is answered like the size query, with -2, and not with a partial copy.
    length = 24;
    tree.First()->CopyPayload(nullptr, &length, &status);
    EXPECT_EQ(status, -2);
    Bytes out(40, 0xAA);
    length = 40;
    tree.First()->CopyPayload(out.data(), &length, &status);
    EXPECT_GE(status, 0);
    EXPECT_EQ(length, 25u);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
    // A buffer larger than the payload is left as it was behind the 25 bytes copied.
    EXPECT_EQ(out[25], 0xAA);
  }
}

TEST(AtomData, CopyPayloadOfAnAtomRunningPastTheStreamFails) {
  Atom atom("data");
  // The atom is really 18 bytes long but declares 100, a payload of 92. The buffer of 200 would
  // hold that, so the failure comes from the stream running out.
  atom.Raw(Pattern(10)).DeclaredSize(100);
  MemoryTree tree(atom.Build());
  Bytes out(200);
  uint32_t length = 200;
  int32_t status = 0;
  tree.First()->CopyPayload(out.data(), &length, &status);
  EXPECT_LT(status, 0);
}

// ---- destruction ----------------------------------------------------------

TEST(AtomTree, DestroyingAnAtomDetachesItFromTheAtomsThatLinkToIt) {
  MemoryTree tree(Atom("cont").Add(Leaf("aaaa")).Add(Leaf("bbbb")).Add(Leaf("cccc")).Build());
  CAtom* cont = tree.First();
  CAtom* a = cont->GetFirstChild(0);
  CAtom* b = a->GetNextSibling();
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->GetNextSibling(), nullptr);
  // Leaves b and the old 'cccc' dangling. The atom a must drop its link to b, or the next
  // GetNextSibling() would hand out freed memory.
  delete b;  // takes 'cccc' with it
  CAtom* again = a->GetNextSibling();
  ASSERT_NE(again, nullptr);
  // Compares types and not pointers, because the allocator may place the atom that was read again
  // at the old address.
  EXPECT_EQ(again->GetType(), "bbbb"_4cc);
  EXPECT_EQ(TypeOf(again->GetNextSibling()), "cccc");

  delete cont->GetFirstChild(0);  // the whole child list
  CAtom* fresh = cont->GetFirstChild(0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(TypeOf(fresh->GetNextSibling()->GetNextSibling()), "cccc");
}

TEST(AtomTree, SampleDescriptionWithThreeEntriesIsDestroyedOnce) {
  // The entries are both in the child list and in the 'stsd' entry list; a
  // double release shows under the address sanitizer.
  MemoryTree tree(Atom("stbl")
                      .Add(Stsd({VisualEntry("avc1", 8, 8, {AvcC(66, 30)}), VisualEntry("mp4v", 8, 8),
                                 VisualEntry("s263", 8, 8)}))
                      .Add(Stsz(4, 10))
                      .Build());
  auto* stsd = dynamic_cast<CStsdAtom*>(tree.First()->FindChild("stsd"_4cc));
  ASSERT_NE(stsd, nullptr);
  ASSERT_EQ(stsd->GetEntries().size(), 3u);
  // Reads a child into the first entry, so the release also covers an atom below an entry.
  stsd->GetEntries()[0]->GetFirstChild(78);
  // Reads on to 'stsz', which links it behind 'stsd' before the delete; siblings not yet read
  // would leave nothing there to release.
  ASSERT_NE(tree.First()->FindChild("stsz"_4cc), nullptr);
  delete stsd;  // also releases 'stsz' after it
  CAtom* reread = tree.First()->FindChild("stsd"_4cc);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(dynamic_cast<CStsdAtom*>(reread)->GetEntries().size(), 3u);
}

TEST(AtomTree, LongListsAreReleasedWithoutDeepRecursion) {
  Atom cont("cont");
  for (int i = 0; i < 100000; ++i) cont.Add(Atom("free"));
  // The end of the scope is part of the test: destroying the tree must release all these siblings,
  // and one nested destructor call for each could exhaust the stack.
  MemoryTree tree(cont.Build());
  int count = 0;
  // The walk creates every atom object. Without it the lazy tree would hold few of them, and the
  // destructor would have no long list to take apart.
  for (CAtom* atom = tree.First()->GetFirstChild(0); atom; atom = atom->GetNextSibling()) ++count;
  EXPECT_EQ(count, 100000);
}

}  // namespace
