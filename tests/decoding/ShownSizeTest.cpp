// The movie session's picture size is the shown one: a display matrix of a
// quarter turn (either way, or a transpose) swaps the stored picture's
// sides, in the figures and in the pixel buffers it asks the toolbox for; a
// half turn, a mirror, a matrix of another angle or of nothing keeps them.
// The matrix is asked of video tracks only, and again for a track chosen.
#include <gtest/gtest.h>

#include <memory>

#include "decoding/QuickTimeSession.h"
#include "tests/support/ScriptedToolbox.h"

namespace {

constexpr int32_t kOne = 0x10000;      // 1 in 16.16
constexpr int32_t kOneW = 0x40000000;  // 1 in 2.30
constexpr int32_t kHalfRoot2 = 46341;  // cos 45 degrees in 16.16

struct MatrixCase {
  const char* name;
  qt::MatrixRecord matrix;
  bool swapped;
};

std::ostream& operator<<(std::ostream& out, const MatrixCase& c) { return out << c.name; }

class ShownSize : public ::testing::TestWithParam<MatrixCase> {};

// Tracks: 1 video 8 x 6, 2 sound, 3 video 4 x 2 (shorter: not chosen at first).
scripted::Movie TwoVideoMovie(const qt::MatrixRecord& matrix) {
  scripted::Movie movie;
  movie.tracks.push_back({true, scripted::VideoMedia(20, 50, 1000, 8, 6)});
  movie.tracks.push_back({true, scripted::SoundMedia(48000, 48000, 2, 48000)});
  movie.tracks.push_back({true, scripted::VideoMedia(10, 50, 1000, 4, 2)});
  movie.matrix = matrix;
  return movie;
}

TEST_P(ShownSize, FiguresAndPixelBuffersAreOfTheShownPicture) {
  const MatrixCase& c = GetParam();
  auto owned = std::make_unique<scripted::ScriptedToolbox>(TwoVideoMovie(c.matrix));
  scripted::ScriptedToolbox* toolbox = owned.get();
  CQuickTimeSession session(std::move(owned));
  ASSERT_EQ(session.OpenMovie(u"turned.mov"), 0);
  ASSERT_EQ(session.ChosenTrack(true), 1);
  EXPECT_EQ(session.GetProperties().width, c.swapped ? 6 : 8);
  EXPECT_EQ(session.GetProperties().height, c.swapped ? 8 : 6);
  EXPECT_EQ(toolbox->CountOf("GetTrackMatrix"), 1u);

  ASSERT_EQ(session.CreateSlotDecoder(), 0);
  ASSERT_EQ(toolbox->SessionsCreated().size(), 1u);
  EXPECT_EQ(toolbox->SessionsCreated()[0].attributes.width, c.swapped ? 6 : 8);
  EXPECT_EQ(toolbox->SessionsCreated()[0].attributes.height, c.swapped ? 8 : 6);

  ASSERT_EQ(session.ChooseTrack(3, true), 0);
  EXPECT_EQ(session.GetProperties().width, c.swapped ? 2 : 4);
  EXPECT_EQ(session.GetProperties().height, c.swapped ? 4 : 2);
  ASSERT_EQ(session.ChooseTrack(2, false), 0);
  EXPECT_EQ(session.GetProperties().width, c.swapped ? 2 : 4);
  EXPECT_EQ(toolbox->CountOf("GetTrackMatrix"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, ShownSize,
    ::testing::Values(MatrixCase{"identity", {{{kOne, 0, 0}, {0, kOne, 0}, {0, 0, kOneW}}}, false},
                      MatrixCase{"quarter turn", {{{0, kOne, 0}, {-kOne, 0, 0}, {6 * kOne, 0, kOneW}}}, true},
                      MatrixCase{"three quarters", {{{0, -kOne, 0}, {kOne, 0, 0}, {0, 8 * kOne, kOneW}}}, true},
                      MatrixCase{"transpose", {{{0, kOne, 0}, {kOne, 0, 0}, {0, 0, kOneW}}}, true},
                      MatrixCase{"half turn", {{{-kOne, 0, 0}, {0, -kOne, 0}, {8 * kOne, 6 * kOne, kOneW}}}, false},
                      MatrixCase{"mirror", {{{-kOne, 0, 0}, {0, kOne, 0}, {8 * kOne, 0, kOneW}}}, false},
                      MatrixCase{"eighth turn",
                                 {{{kHalfRoot2, kHalfRoot2, 0}, {-kHalfRoot2, kHalfRoot2, 0}, {0, 0, kOneW}}},
                                 false},
                      MatrixCase{"zeros", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, false}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

}  // namespace
