// Fragment headers: 'trex' and 'mehd' under 'mvex', 'moof' with 'mfhd' and
// 'traf' ('tfhd' in each of its flag forms, 'tfdt' in both versions, 'trun'
// with each optional field), decoded from atoms built in code; the top-level
// walk over whole, cut and hostile files.
#include <gtest/gtest.h>

#include "parser/FragmentAtoms.h"
#include "parser/MemoryStream.h"
#include "tests/support/FragmentFixtures.h"

using namespace fragment_fixtures;
using fixture::Concat;

namespace {

// Decodes one 'moof' as if it began at file offset 1000. Without a budget from the caller, each
// call gets a fresh one of kMinBareRunSamples, so one test's bare runs cannot starve the next.
// Passing ok hands the verdict to the caller; leaving it null makes a refused atom fail the test
// here.
MovieFragment Parse(const Bytes& moof, const std::vector<TrackExtends>& trex = {}, bool* ok = nullptr,
                    uint32_t* bareBudget = nullptr) {
  MovieFragment fragment;
  uint32_t budget = kMinBareRunSamples;
  const bool parsed =
      ParseMovieFragment(moof.data(), moof.size(), 1000, trex, bareBudget ? bareBudget : &budget, &fragment);
  if (ok) *ok = parsed;
  EXPECT_TRUE(ok || parsed);
  return fragment;
}

// Children go in exactly as given, with nothing added, so a test can build a 'traf' that lacks its
// 'tfhd' or holds a broken one.
Atom Traf(const std::vector<Atom>& children) {
  Atom traf("traf");
  for (const Atom& child : children) traf.Add(child);
  return traf;
}

Bytes Moof(uint32_t sequence, const std::vector<Atom>& trafs) {
  Atom moof("moof");
  moof.Add(Atom::Full("mfhd").U32(sequence));
  for (const Atom& traf : trafs) moof.Add(traf);
  return moof.Build();
}

// Duration, size, flags and composition offset, 4 bytes each, so an entry with all four takes 16
// bytes.
constexpr uint32_t kAllSampleFields = 0x100 | 0x200 | 0x400 | 0x800;

}  // namespace

TEST(FragmentAtoms, TrackFragmentHeaderFieldsInFlagOrder) {
  TfhdFields f;
  // These bits say which optional fields follow the track ID: base data offset, description index,
  // then default duration, size and flags. The atom stores them in that fixed order, so one field
  // read at the wrong width would shift all those after it.
  f.flags = 0x1 | 0x2 | 0x8 | 0x10 | 0x20;
  f.trackId = 7;
  // Needs more than 32 bits, so a reader that took only half of the field would be caught.
  f.baseDataOffset = 0x123456789AULL;
  f.descriptionIndex = 2;
  f.defaultDuration = 40;
  f.defaultSize = 900;
  f.defaultFlags = 0x01010000;  // depends on others, not a sync sample
  // A run with no per-sample fields takes every default.
  const MovieFragment m = Parse(Moof(5, {Traf({Tfhd(f), Tfdt(12345, 0), Trun(0, {{}, {}, {}})})}));
  EXPECT_EQ(m.sequenceNumber, 5u);
  EXPECT_EQ(m.offset, 1000u);
  ASSERT_EQ(m.trafs.size(), 1u);
  const TrackFragment& t = m.trafs[0];
  EXPECT_EQ(t.trackId, 7u);
  EXPECT_EQ(t.baseDataOffset, 0x123456789AULL);
  EXPECT_EQ(t.descriptionIndex, 2u);
  EXPECT_TRUE(t.hasDecodeTime);
  EXPECT_EQ(t.baseMediaDecodeTime, 12345u);
  ASSERT_EQ(t.runs.size(), 1u);
  ASSERT_EQ(t.runs[0].samples.size(), 3u);
  EXPECT_FALSE(t.runs[0].hasDataOffset);
  for (const FragmentSample& s : t.runs[0].samples) {
    EXPECT_EQ(s.duration, 40u);
    EXPECT_EQ(s.size, 900u);
    EXPECT_EQ(s.flags, 0x01010000u);
    EXPECT_FALSE(IsSyncSampleFlags(s.flags));
  }
}

TEST(FragmentAtoms, TrackExtendsGiveTheDefaultsTheHeaderLeavesOut) {
  MovieExtends extends;
  // Version 1 of 'mehd' holds a 64-bit duration, and 2^33 does not fit in the 32 bits of version
  // 0.
  const Bytes mvex = Mvex({Atom::Full("mehd", 1).U64(1ULL << 33), Trex(3, 4, 1024, 371, 0x02000000)}).Build();
  // ParseMovieExtends takes the contents of 'mvex', so the 8-byte header is skipped;
  // ParseMovieFragment is given the whole atom, header included.
  ASSERT_TRUE(ParseMovieExtends(mvex.data() + 8, mvex.size() - 8, &extends));
  EXPECT_EQ(extends.fragmentDuration, 1ULL << 33);
  ASSERT_EQ(extends.tracks.size(), 1u);
  TfhdFields f;
  // Must equal the track ID in the 'trex' above, since that is how the defaults are matched to
  // this fragment.
  f.trackId = 3;
  f.flags = 0x8;  // its own duration, the other defaults from 'trex'
  f.defaultDuration = 512;
  const MovieFragment m = Parse(Moof(1, {Traf({Tfhd(f), Trun(0, {{}})})}), extends.tracks);
  ASSERT_EQ(m.trafs.size(), 1u);
  EXPECT_EQ(m.trafs[0].descriptionIndex, 4u);
  EXPECT_FALSE(m.trafs[0].hasDecodeTime);
  const FragmentSample& s = m.trafs[0].runs[0].samples[0];
  // The header's 512 wins over the 1024 of 'trex', while size 371 and the flags still come from
  // 'trex'.
  EXPECT_EQ(s.duration, 512u);
  EXPECT_EQ(s.size, 371u);
  EXPECT_EQ(s.flags, 0x02000000u);
  EXPECT_TRUE(IsSyncSampleFlags(s.flags));
}

TEST(FragmentAtoms, RunFieldsFirstSampleFlagsAndSignedOffsets) {
  // Both versions must give the same result: the offset of -40 has to come back negative from
  // version 0 as well as from version 1.
  for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(int{version});
    TfhdFields f;
    // Each entry is duration, size, flags, composition offset. The first entry's flags differ from
    // the 0x02000000 in the run header, so the checks below can tell which of the two was used.
    const std::vector<Sample> samples = {{40, 100, 0x00010000, 80}, {40, 20, 0x00010000, -40}, {41, 30, 0, 0}};
    const MovieFragment m =
        Parse(Moof(1, {Traf({Tfhd(f), Tfdt(1ULL << 40, 1), Trun(0x1 | 0x4 | kAllSampleFields, samples, -16, 0x02000000, version)})}));
    ASSERT_EQ(m.trafs.size(), 1u);
    EXPECT_EQ(m.trafs[0].baseMediaDecodeTime, 1ULL << 40);
    const FragmentRun& run = m.trafs[0].runs[0];
    EXPECT_TRUE(run.hasDataOffset);
    EXPECT_EQ(run.dataOffset, -16);
    ASSERT_EQ(run.samples.size(), 3u);
    // The first sample's flags come from the run header, not its entry.
    EXPECT_EQ(run.samples[0].flags, 0x02000000u);
    EXPECT_EQ(run.samples[1].flags, 0x00010000u);
    EXPECT_EQ(run.samples[0].compositionOffset, 80);
    EXPECT_EQ(run.samples[1].compositionOffset, -40);
    EXPECT_EQ(run.samples[2].duration, 41u);
    EXPECT_EQ(run.samples[1].size, 20u);
  }
}

TEST(FragmentAtoms, SeveralRunsAndTracksInOrder) {
  TfhdFields a, b;
  a.trackId = 1;
  b.trackId = 2;
  // With 0x200 only the sizes are stored, so the zero durations here never reach the atom. 0x201
  // adds a data offset, which only the second run has.
  const MovieFragment m = Parse(Moof(9, {Traf({Tfhd(a), Trun(0x200, {{0, 10}}), Trun(0x201, {{0, 20}, {0, 21}}, 64)}),
                                         Traf({Tfhd(b), Trun(0x200, {{0, 30}})})}));
  ASSERT_EQ(m.trafs.size(), 2u);
  ASSERT_EQ(m.trafs[0].runs.size(), 2u);
  EXPECT_EQ(m.trafs[0].runs[1].dataOffset, 64);
  EXPECT_EQ(m.trafs[0].runs[1].samples[1].size, 21u);
  EXPECT_EQ(m.trafs[1].trackId, 2u);
  EXPECT_EQ(m.trafs[1].runs[0].samples[0].size, 30u);
}

TEST(FragmentAtoms, CountsAreBoundedByTheBytesThatHoldThem) {
  const struct {
    const char* name;
    uint32_t flags;
    uint32_t declared;
    size_t entries;
    // Samples expected after bounding. Three sizes fill 12 bytes, so 3 of the 1000 declared are
    // kept; two full entries fill 32 bytes, so 2 are. A run with no fields uses no bytes per
    // sample, so the bytes cannot limit it and the budget does.
    size_t kept;
  } cases[] = {
      {"sizes for 3 of 1000", 0x200, 1000, 3, 3},
      {"all fields for 2 of 4 billion", kAllSampleFields, 0xFFFFFFFF, 2, 2},
      {"no fields, 4 billion declared", 0, 0xFFFFFFFF, 0, kMinBareRunSamples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> samples(c.entries, Sample{1, 1, 0, 0});
    // The last argument is the count written in the atom, which may differ from the number of
    // entries that follow it.
    const MovieFragment m = Parse(Moof(1, {Traf({Tfhd({}), Trun(c.flags, samples, 0, 0, 0, c.declared)})}));
    ASSERT_EQ(m.trafs.size(), 1u);
    EXPECT_EQ(m.trafs[0].runs[0].samples.size(), c.kept);
  }
  // Runs without per-sample fields share one budget across the movie's fragments.
  uint32_t budget = 1000;
  const Bytes bare = Moof(1, {Traf({Tfhd({}), Trun(0, {}, 0, 0, 0, 600), Trun(0, {}, 0, 0, 0, 600)})});
  MovieFragment m = Parse(bare, {}, nullptr, &budget);
  ASSERT_EQ(m.trafs[0].runs.size(), 2u);
  EXPECT_EQ(m.trafs[0].runs[0].samples.size(), 600u);
  EXPECT_EQ(m.trafs[0].runs[1].samples.size(), 400u);
  EXPECT_EQ(budget, 0u);
  // The same atom again with nothing left in the budget: it still parses and its runs are still
  // listed, but they hold no samples.
  m = Parse(bare, {}, nullptr, &budget);
  EXPECT_TRUE(m.trafs[0].runs[0].samples.empty());
}

TEST(FragmentAtoms, AnUnreadableTrackFragmentIsLeftOutAlone) {
  TfhdFields good;
  good.trackId = 2;
  TfhdFields claimsBase;
  claimsBase.flags = 0x1;  // a base data offset the atom does not hold
  // Flag 0x1 promises an 8-byte base data offset, but only 4 bytes follow the track ID.
  const Atom cut = Atom::Full("tfhd", 0, 0x1).U32(1).U32(0);
  const MovieFragment m = Parse(Moof(1, {Traf({cut, Trun(0x200, {{0, 5}})}),      // 'tfhd' too short
                                         Traf({Trun(0x200, {{0, 5}})}),           // no 'tfhd'
                                         Traf({Tfhd(good), Trun(0x200, {{0, 7}})})}));
  ASSERT_EQ(m.trafs.size(), 1u);
  EXPECT_EQ(m.trafs[0].trackId, 2u);
  bool ok = true;
  // A wrong outer atom fails the whole parse, unlike a bad 'traf', which is only dropped. Passing
  // ok keeps Parse from reporting the expected refusal as a test failure.
  Parse(Atom("moov").Add(Atom::Full("mfhd").U32(1)).Build(), {}, &ok);
  EXPECT_FALSE(ok);
}

TEST(FragmentAtoms, TopLevelWalkStopsAtACutAndAtItsLimit) {
  const Bytes free8 = Atom("free").Build();
  // The 64-bit size form has a 16-byte header, so with 40 bytes of contents this atom takes 56.
  const Bytes large = Atom("mdat").LargeSize().Raw(fixture::Pattern(40)).Build();
  // The atoms start at 0, 8 and 64 and take 8, 56 and 32 bytes, 96 in all. The offsets and cuts
  // below rest on this layout.
  const Bytes whole = Concat({free8, large, Atom("moof").Raw(fixture::Pattern(24)).Build()});
  auto walk = [](const Bytes& bytes) {
    int32_t status = 0;
    CMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()), &status);
    return WalkTopLevelAtoms(&stream);
  };
  std::vector<TopLevelAtom> atoms = walk(whole);
  ASSERT_EQ(atoms.size(), 3u);
  {
    // Keeping the fragment headers: the same atoms, and each 'moof' whole.
    int32_t status = 0;
    CMemoryStream stream(whole.data(), static_cast<uint32_t>(whole.size()), &status);
    std::vector<uint8_t> kept;
    const std::vector<TopLevelAtom> again = WalkTopLevelAtoms(&stream, &kept);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].offset, atoms[i].offset);
    EXPECT_EQ(again[0].keptAt, TopLevelAtom::kNotKept);
    // keptAt is a position in the kept bytes, not in the file: the 'moof' at file offset 64 is the
    // first one kept, so it starts at 0.
    ASSERT_EQ(again[2].keptAt, 0u);
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), Bytes(whole.begin() + 64, whole.end()));
  }
  EXPECT_EQ(atoms[1].type, "mdat"_4cc);
  EXPECT_EQ(atoms[1].offset, 8u);
  EXPECT_EQ(atoms[1].size, 56u);
  EXPECT_EQ(atoms[2].offset, 64u);
  // Cut inside the last atom: it is listed with the size it claims, and the walk ends there.
  atoms = walk(Bytes(whole.begin(), whole.end() - 10));
  ASSERT_EQ(atoms.size(), 3u);
  EXPECT_EQ(atoms[2].size, 32u);
  // Cut inside a header: that atom is not listed.
  atoms = walk(Bytes(whole.begin(), whole.begin() + 12));
  EXPECT_EQ(atoms.size(), 1u);
  // A million and more empty atoms: the walk looks at kMaxTopLevelAtoms of them.
  Bytes many;
  many.reserve((kMaxTopLevelAtoms + 5) * 8);
  for (uint32_t i = 0; i < kMaxTopLevelAtoms + 5; ++i) many.insert(many.end(), free8.begin(), free8.end());
  EXPECT_EQ(walk(many).size(), kMaxTopLevelAtoms);
}
