// The geometry of a video track's pictures: the turn of its display matrix,
// and 'pasp' and 'colr' from its sample entry, with hostile atoms (zero,
// huge, short, overrunning) read as absent rather than trusted. Whether the
// turns are ffmpeg's is checked on real movies in the decoded tests.
#include <gtest/gtest.h>

#include "movie/MovieFile.h"
#include "movie/PictureGeometry.h"
#include "movie/VideoTrack.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

constexpr int32_t kOne = 0x10000;
constexpr int32_t kW = 0x40000000;

struct TurnCase {
  const char* name;
  std::array<int32_t, 9> matrix;
  PictureTurn turn;
};

std::ostream& operator<<(std::ostream& out, const TurnCase& c) { return out << c.name; }

class MatrixTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(MatrixTurn, IsTheTurnPlayersApply) {
  const PictureTurn turn = PictureTurnOfMatrix(GetParam().matrix);
  EXPECT_EQ(turn.transpose, GetParam().turn.transpose);
  EXPECT_EQ(turn.reverseRows, GetParam().turn.reverseRows);
  EXPECT_EQ(turn.reverseColumns, GetParam().turn.reverseColumns);
}

// Columns (a, b, u, c, d, v, x, y, w) as stored. A shown pixel (x, y) comes
// from the stored row and column the turn names.
INSTANTIATE_TEST_SUITE_P(
    Matrices, MatrixTurn,
    ::testing::Values(
        TurnCase{"identity", {kOne, 0, 0, 0, kOne, 0, 0, 0, kW}, {}},
        // What ffmpeg's muxer writes for rotate=90: the left column becomes the top row.
        TurnCase{"clockwise", {0, kOne, 0, -kOne, 0, 0, 0, 0, kW}, {true, true, false}},
        TurnCase{"counter-clockwise", {0, -kOne, 0, kOne, 0, 0, 0, 0, kW}, {true, false, true}},
        TurnCase{"half", {-kOne, 0, 0, 0, -kOne, 0, 0, 0, kW}, {false, true, true}},
        TurnCase{"mirrored", {-kOne, 0, 0, 0, kOne, 0, 0, 0, kW}, {false, false, true}},
        TurnCase{"upside-down", {kOne, 0, 0, 0, -kOne, 0, 0, 0, kW}, {false, true, false}},
        TurnCase{"transposed", {0, kOne, 0, kOne, 0, 0, 0, 0, kW}, {true, false, false}},
        TurnCase{"anti-transposed", {0, -kOne, 0, -kOne, 0, 0, 0, 0, kW}, {true, true, true}},
        // Scaled, the turn is the same; a matrix that scales to nothing or
        // turns by another angle shows the picture as stored.
        TurnCase{"scaled quarter", {0, 3 * kOne, 0, -3 * kOne, 0, 0, 0, 0, kW}, {true, true, false}},
        TurnCase{"degenerate", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        TurnCase{"half degenerate", {kOne, 0, 0, 0, 0, 0, 0, 0, kW}, {}},
        TurnCase{"eighth", {46341, 46341, 0, -46341, 46341, 0, 0, 0, kW}, {}},
        TurnCase{"extremes", {INT32_MIN, INT32_MIN, 0, INT32_MIN, INT32_MIN, 0, 0, 0, kW}, {}}));

// A movie whose one video track's entry holds these atoms after its fixed fields.
struct EntryMovie {
  OpenedMovie opened;
  PictureGeometry geometry;
};

EntryMovie WithEntryAtoms(const std::vector<Atom>& atoms) {
  TrackPlan t;
  t.sampleEntries = {VisualEntry("avc1", 720, 480, atoms)};
  MoviePlan movie;
  movie.tracks = {t};
  EntryMovie m;
  m.opened = OpenMovie(Bytes{}, movie);
  EXPECT_EQ(m.opened.status, 0);
  CTrack* track = m.opened.Movie() ? m.opened.Movie()->GetVideoTrack() : nullptr;
  EXPECT_NE(track, nullptr);
  m.geometry = ReadPictureGeometry(track);
  return m;
}

Atom Pasp(uint32_t h, uint32_t v) { return Atom("pasp").U32(h).U32(v); }
Atom Colr(const char* kind, uint16_t primaries, uint16_t transfer, uint16_t matrix) {
  return Atom("colr").Type(kind).U16(primaries).U16(transfer).U16(matrix);
}

TEST(PictureExtensions, PixelAspectAndColourOfTheEntry) {
  const EntryMovie m = WithEntryAtoms({Atom("btrt").Zeros(12), Colr("nclx", 1, 1, 1).U8(0x80), Pasp(8, 9)});
  EXPECT_TRUE(m.geometry.turn.IsIdentity());
  EXPECT_EQ(m.geometry.pixelWidth, 8u);
  EXPECT_EQ(m.geometry.pixelHeight, 9u);
  ASSERT_TRUE(m.geometry.hasColour);
  EXPECT_EQ(m.geometry.colour.primaries, 1);
  EXPECT_EQ(m.geometry.colour.transfer, 1);
  EXPECT_EQ(m.geometry.colour.matrix, 1);
  EXPECT_EQ(m.geometry.colour.fullRange, 1);
  uint32_t x = 0, y = 0;
  ASSERT_TRUE(PictureAspectRatio(m.geometry, 720, 480, &x, &y));
  EXPECT_EQ(x, 4u);  // 720 x 8 : 480 x 9
  EXPECT_EQ(y, 3u);
}

TEST(PictureExtensions, QuickTimeColourStatesNoRange) {
  const EntryMovie m = WithEntryAtoms({Colr("nclc", 6, 1, 6)});
  ASSERT_TRUE(m.geometry.hasColour);
  EXPECT_EQ(m.geometry.colour.matrix, 6);
  EXPECT_EQ(m.geometry.colour.fullRange, -1);
  // 'nclx' limited range, and without its range byte.
  EXPECT_EQ(WithEntryAtoms({Colr("nclx", 1, 1, 1).U8(0x7F)}).geometry.colour.fullRange, 0);
  EXPECT_EQ(WithEntryAtoms({Colr("nclx", 1, 1, 1)}).geometry.colour.fullRange, -1);
}

struct HostileCase {
  const char* name;
  std::vector<Atom> atoms;
  bool aspect;  // a pixel aspect is read
  bool colour;  // a colour description is read
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

class HostileExtensions : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileExtensions, AreReadOnlyWhereWhole) {
  const EntryMovie m = WithEntryAtoms(GetParam().atoms);
  EXPECT_EQ(m.geometry.pixelWidth != 0, GetParam().aspect);
  EXPECT_EQ(m.geometry.pixelWidth == 0, m.geometry.pixelHeight == 0);
  EXPECT_EQ(m.geometry.hasColour, GetParam().colour);
  // Whatever was read, the aspect ratio is in lowest terms within 32 bits.
  uint32_t x = 0, y = 0;
  ASSERT_TRUE(PictureAspectRatio(m.geometry, 720, 480, &x, &y));
  EXPECT_GT(x, 0u);
  EXPECT_GT(y, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Atoms, HostileExtensions,
    ::testing::Values(HostileCase{"zero spacing", {Pasp(0, 1), Pasp(1, 0)}, false, false},
                      HostileCase{"zero then whole", {Pasp(0, 0), Pasp(10, 11)}, true, false},
                      HostileCase{"huge spacing", {Pasp(0xFFFFFFFF, 1)}, true, false},
                      HostileCase{"short pasp", {Atom("pasp").U32(4)}, false, false},
                      HostileCase{"empty atoms", {Atom("pasp"), Atom("colr")}, false, false},
                      HostileCase{"short colr", {Atom("colr").Type("nclx").U16(1).U16(1)}, false, false},
                      HostileCase{"ICC profile", {Atom("colr").Type("prof").Zeros(64)}, false, false},
                      HostileCase{"unknown kind", {Colr("abcd", 1, 1, 1)}, false, false},
                      HostileCase{"overrunning size", {Atom("pasp").U32(1).U32(1).DeclaredSize(4096)}, false, false},
                      HostileCase{"size below its header", {Atom("colr").DeclaredSize(3), Pasp(1, 1)}, false, false},
                      HostileCase{"64-bit size", {Pasp(2, 1).LargeSize(), Colr("nclc", 1, 1, 1)}, true, true}));

TEST(PictureExtensions, ReservedColourNumbersReadAsUnspecified) {
  const EntryMovie m = WithEntryAtoms({Colr("nclx", 0xFFFF, 200, 99).U8(0)});
  ASSERT_TRUE(m.geometry.hasColour);
  EXPECT_EQ(m.geometry.colour.primaries, 2);
  EXPECT_EQ(m.geometry.colour.transfer, 2);
  EXPECT_EQ(m.geometry.colour.matrix, 2);
}

TEST(PictureAspect, FollowsTheTurnAndFitsThirtyTwoBits) {
  PictureGeometry geometry;
  uint32_t x = 0, y = 0;
  ASSERT_TRUE(PictureAspectRatio(geometry, 1920, 1080, &x, &y));
  EXPECT_EQ(x, 16u);
  EXPECT_EQ(y, 9u);
  geometry.turn.transpose = true;
  ASSERT_TRUE(PictureAspectRatio(geometry, 1920, 1080, &x, &y));
  EXPECT_EQ(x, 9u);
  EXPECT_EQ(y, 16u);
  geometry.pixelWidth = 0xFFFFFFFF;
  geometry.pixelHeight = 0xFFFFFFFE;
  geometry.turn = PictureTurn{};
  ASSERT_TRUE(PictureAspectRatio(geometry, 16383, 16381, &x, &y));
  // 16383 x (2^32 - 1) : 16381 x (2^32 - 2) shares no factor; halved to fit.
  EXPECT_NEAR(static_cast<double>(x) / y, 16383.0 * 4294967295.0 / (16381.0 * 4294967294.0), 1e-6);
  EXPECT_FALSE(PictureAspectRatio(geometry, 0, 480, &x, &y));
  EXPECT_FALSE(PictureAspectRatio(geometry, 720, -1, &x, &y));
  int32_t w = 0, h = 0;
  ShownPictureSize(PictureTurn{true, true, false}, 162, 120, &w, &h);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 162);
}

}  // namespace
