// Sample tables end with their own atom: a table whose count fits the bytes
// left in the file but not its atom is refused, as one whose count passes
// the end of the file is, and the movie sees the two alike.
#include <gtest/gtest.h>

#include "movie/Movie.h"
#include "parser/SampleTableAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// A table and the count to write into it in place of its own.
struct TableCase {
  const char* name;
  const char* type;
  std::vector<uint32_t> words;  // the entries as stored
  uint32_t entryWords;          // 32-bit words per entry
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

const TableCase kTables[] = {
    {"stss", "stss", {1, 3}, 1},
    {"stts", "stts", {2, 150, 2, 150}, 2},
    {"ctts", "ctts", {4, 5}, 2},
    {"stsc", "stsc", {1, 4, 1}, 3},
    {"stsz", "stsz", {10, 10, 10, 10}, 1},
};

// The table with the given count ('stsz' with a sample size of 0 before it).
Atom Table(const TableCase& c, uint32_t count) {
  if (std::string(c.type) != "stsz") return CountedTable(c.type, count, c.words);
  Atom stsz = Atom::Full("stsz");
  stsz.U32(0).U32(count);
  for (const uint32_t size : c.words) stsz.U32(size);
  return stsz;
}

uint32_t OwnCount(const TableCase& c) {
  return static_cast<uint32_t>(c.words.size() / c.entryWords);
}

// Bytes after the table in the same stream, so that any spill of a few entries finds bytes there.
Atom Filler() { return Atom("free").Raw(Pattern(256, 7)); }

class TableBounds : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableBounds, ACountPastTheAtomButWithinTheStreamIsRefused) {
  const TableCase& c = GetParam();
  const uint32_t own = OwnCount(c);
  {
    MemoryTree tree(Atom("stbl").Add(Table(c, own)).Add(Filler()).Build());
    ASSERT_NE(tree.First()->FindChild(MakeFourCC(c.type[0], c.type[1], c.type[2], c.type[3])), nullptr);
  }
  for (const uint32_t spill : {1u, 2u, 8u}) {
    SCOPED_TRACE("count " + std::to_string(own + spill));
    const Bytes bytes = Atom("stbl").Add(Table(c, own + spill)).Add(Filler()).Build();
    // The stream holds what the count claims; the atom does not.
    ASSERT_GE(bytes.size(), 8u + 16u + 4u * (own + spill) * c.entryWords);
    MemoryTree tree(bytes);
    CAtom* stbl = tree.First();
    ASSERT_NE(stbl, nullptr);
    EXPECT_EQ(stbl->GetFirstChild(0), nullptr);  // the list ends at the refused table
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableBounds, ::testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<TableCase>& p) { return std::string(p.param.name); });

TEST(TableBounds, AFixedSampleSizeHasNoTableToBound) {
  Atom fixedSize = Atom::Full("stsz");
  fixedSize.U32(100).U32(0xFFFFFFFF);
  MemoryTree tree(Atom("stbl").Add(fixedSize).Add(Filler()).Build());
  auto* fixed = dynamic_cast<CStszAtom*>(tree.First()->FindChild("stsz"_4cc));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->GetSampleCount(), 0xFFFFFFFFu);
  EXPECT_EQ(fixed->GetTotalBytes(), 100ull * 0xFFFFFFFF);
}

TEST(TableBounds, ChunkOffsetsKeepTheCapacityOfTheirWholeBody) {
  // (size - header) / 4 = 5 entries for a body of 20 bytes holding 3: the
  // count is cut there, not refused, as chunk offset tables always were.
  MemoryTree tree(Atom("stbl").Add(CountedTable("stco", 9, {100, 200, 300})).Add(Filler()).Build());
  auto* stco = dynamic_cast<CStcoAtom*>(tree.First()->FindChild("stco"_4cc));
  ASSERT_NE(stco, nullptr);
  EXPECT_EQ(stco->GetEntryCount(), 5u);
  EXPECT_EQ(stco->GetEntries()[2], 300u);
}

// What a player sees of a movie's one track.
struct TrackView {
  uint32_t tracks = 0;
  bool hasSizes = false, hasTimes = false, hasChunks = false, hasSync = false, hasOffsets = false;
  uint32_t sampleCount = 0;
  int32_t timeStatus = 0, locateStatus = 0;
  int64_t time = 0;
  uint64_t offset = 0;
  bool sync = false;

  bool operator==(const TrackView&) const = default;
};

TrackView View(const OpenedMovie& opened) {
  TrackView v;
  CMovie* movie = opened.Movie();
  if (!movie) return v;
  v.tracks = movie->GetTrackCount();
  CTrack* track = movie->GetTrack(0);
  if (!track) return v;
  v.hasSizes = track->GetSampleSizes() != nullptr;
  v.hasTimes = track->GetTimeToSample() != nullptr;
  v.hasChunks = track->GetSampleToChunk() != nullptr && track->GetChunkOffsets() != nullptr;
  v.hasSync = track->GetSyncSamples() != nullptr;
  v.hasOffsets = track->GetCompositionOffsets() != nullptr;
  v.sampleCount = track->GetSampleCount();
  v.time = track->GetSampleTime(1, 600, &v.timeStatus);
  uint32_t size = 0;
  track->LocateSample(1, &v.offset, &size, &v.locateStatus);
  v.sync = track->IsSyncSample(1);
  return v;
}

// One video track of four samples in one chunk, with every table; table is
// replaced by the given atom.
OpenedMovie MovieWith(const char* type, const std::optional<Atom>& table) {
  TrackPlan plan;
  plan.sampleEntries = {VisualEntry("avc1", 160, 120)};
  plan.stts = Stts({{4, 150}});
  plan.ctts = Ctts({{4, 0}});
  plan.stss = Stss({1, 3});
  plan.stsc = Stsc({{1, 4, 1}});
  plan.stsz = Stsz({10, 10, 10, 10});
  plan.stco = Stco({kMediaDataOffset});
  plan.extraStbl = {Filler()};
  const std::string t = type;
  if (t == "stts") plan.stts = table;
  if (t == "ctts") plan.ctts = table;
  if (t == "stss") plan.stss = table;
  if (t == "stsc") plan.stsc = table;
  if (t == "stsz") plan.stsz = table;
  MoviePlan movie;
  movie.tracks = {plan};
  // A second, untouched track after it, whose atoms follow in the file.
  TrackPlan second = plan;
  second.trackId = 2;
  second.extraStbl = {};
  if (t == "stts") second.stts = Stts({{4, 150}});
  if (t == "ctts") second.ctts = Ctts({{4, 0}});
  if (t == "stss") second.stss = Stss({1, 3});
  if (t == "stsc") second.stsc = Stsc({{1, 4, 1}});
  if (t == "stsz") second.stsz = Stsz({10, 10, 10, 10});
  movie.tracks.push_back(second);
  return OpenMovie(Pattern(64), movie);
}

class TableBoundsInAMovie : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableBoundsInAMovie, ATableSpillingIntoTheNextAtomIsRefusedAsOnePastTheFileIs) {
  const TableCase& c = GetParam();
  const TrackView whole = View(MovieWith(c.type, Table(c, OwnCount(c))));
  const TrackView pastTheFile = View(MovieWith(c.type, Table(c, 0x3FFFFFFF)));
  const TrackView spilling = View(MovieWith(c.type, Table(c, OwnCount(c) + 2)));
  ASSERT_EQ(whole.tracks, 2u);
  EXPECT_TRUE(whole.hasSizes && whole.hasTimes && whole.hasChunks && whole.hasSync && whole.hasOffsets);
  EXPECT_FALSE(whole == pastTheFile);  // the refusal shows
  EXPECT_TRUE(spilling == pastTheFile);
  EXPECT_EQ(spilling.tracks, pastTheFile.tracks);
  EXPECT_EQ(spilling.sampleCount, pastTheFile.sampleCount);
  EXPECT_EQ(spilling.timeStatus, pastTheFile.timeStatus);
  EXPECT_EQ(spilling.locateStatus, pastTheFile.locateStatus);
}

INSTANTIATE_TEST_SUITE_P(Tables, TableBoundsInAMovie, ::testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<TableCase>& p) { return std::string(p.param.name); });

}  // namespace
