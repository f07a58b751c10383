// Pictures as ffmpeg's players show them, on movies that ffmpeg makes: the
// decoded video pin's frames and the FFmpeg toolbox's pixel buffers equal
// `ffmpeg -i F -pix_fmt bgr24 -f framemd5`, which turns and mirrors by the
// display matrix and converts with the picture's own matrix and range, or the
// track's 'colr' where the stream states none. Mirrored matrices, which
// ffmpeg's muxer cannot write, are written into the track header of an
// ffmpeg-made movie. Pixels that are not square give the pin the picture's
// aspect ratio of ffprobe's sample aspect ratio, turned with the picture.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <fstream>
#include <iterator>
#include <optional>

#include "tests/decoded/DecodedTestSupport.h"
#include "tests/toolbox/ToolboxHarness.h"

namespace {

using namespace decoded_test;

constexpr int32_t kOne = 0x10000;         // 1 in 16.16
constexpr int32_t kOneW = 0x40000000;     // 1 in 2.30
constexpr int kStoredWidth = 162, kStoredHeight = 120;

using Matrix = std::array<int32_t, 9>;

struct PictureCase {
  const char* name;
  const char* file;
  const char* encoding;  // ffmpeg's output options for a test picture of 162 x 120
  const char* copying;   // a stream copy with these options after it, or null
  std::optional<Matrix> matrix;  // written into the track header, as stored
  bool transposed;               // shown 120 x 162
};

std::ostream& operator<<(std::ostream& out, const PictureCase& c) { return out << c.name; }

constexpr const char* k420 = "-c:v libx264 -preset veryfast -bf 0 -g 5 -pix_fmt yuv420p";

const PictureCase kCases[] = {
    // Colour.
    {"bt709", "bt709.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709",
     nullptr, std::nullopt, false},
    {"full-range", "full.mp4", "-c:v libx264 -bf 0 -pix_fmt yuvj420p -color_range pc", nullptr, std::nullopt, false},
    {"10-bit", "ten.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv420p10le -profile:v high10", nullptr, std::nullopt, false},
    {"4-2-2", "y422.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv422p -profile:v high422", nullptr, std::nullopt, false},
    {"4-4-4", "y444.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv444p -profile:v high444", nullptr, std::nullopt, false},
    // BT.709 in the QuickTime movie's 'colr' ('nclc') only, the stream unmarked.
    {"colr-only", "colr.mov", k420, "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -movflags +write_colr",
     std::nullopt, false},
    // Half turns and mirrors, on 4:2:0, 10-bit and 4:2:2 pictures.
    {"rotated-180", "r180.mp4", k420, "-metadata:s:v:0 rotate=180", std::nullopt, false},
    {"rotated-180-10-bit", "r180-ten.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv420p10le -profile:v high10",
     "-metadata:s:v:0 rotate=180", std::nullopt, false},
    {"mirrored", "hflip.mp4", k420, nullptr, Matrix{-kOne, 0, 0, 0, kOne, 0, kStoredWidth * kOne, 0, kOneW}, false},
    {"upside-down", "vflip.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv422p -profile:v high422", nullptr,
     Matrix{kOne, 0, 0, 0, -kOne, 0, 0, kStoredHeight * kOne, kOneW}, false},
    // Quarter turns: the muxer's own for 'rotate', and the two mirrored ones.
    {"rotated-90", "r90.mp4", k420, "-metadata:s:v:0 rotate=90", std::nullopt, true},
    {"rotated-270", "r270.mp4", k420, "-metadata:s:v:0 rotate=270", std::nullopt, true},
    {"rotated-90-10-bit", "r90-ten.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv420p10le -profile:v high10",
     "-metadata:s:v:0 rotate=90", std::nullopt, true},
    {"rotated-270-4-2-2", "r270-422.mp4", "-c:v libx264 -bf 0 -pix_fmt yuv422p -profile:v high422",
     "-metadata:s:v:0 rotate=270", std::nullopt, true},
    // Pictures that turn as they are (packed RGB), and after the conversion
    // (a palette; Motion JPEG's 4:2:2).
    {"rotated-90-rgb", "r90-rle.mov", "-c:v qtrle -pix_fmt rgb24", "-metadata:s:v:0 rotate=90", std::nullopt, true},
    {"rotated-270-palette", "r270-png.mov", "-c:v png -pix_fmt pal8", "-metadata:s:v:0 rotate=270", std::nullopt, true},
    {"rotated-90-jpeg", "r90-mjpeg.mov", "-c:v mjpeg -pix_fmt yuvj422p", "-metadata:s:v:0 rotate=90", std::nullopt,
     true},
    {"mirrored-palette", "hflip-png.mov", "-c:v png -pix_fmt pal8", nullptr,
     Matrix{-kOne, 0, 0, 0, kOne, 0, kStoredWidth * kOne, 0, kOneW}, false},
    {"transposed", "transpose.mp4", k420, nullptr, Matrix{0, kOne, 0, kOne, 0, 0, 0, 0, kOneW}, true},
    {"anti-transposed", "antitranspose.mp4", k420, nullptr,
     Matrix{0, -kOne, 0, -kOne, 0, 0, kStoredHeight * kOne, kStoredWidth * kOne, kOneW}, true},
};

// Pixels that are not square ('pasp' in the sample entry, as ffmpeg's muxer
// writes it), square ones marked 1:1, and a quarter turn of 8:9 pixels.
const PictureCase kAspectCases[] = {
    {"sar-4-3", "sar43.mp4", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -vf setsar=4/3", nullptr,
     std::nullopt, false},
    {"aspect-16-9-mpeg4", "dar169.mov", "-c:v mpeg4 -q:v 2 -aspect 16:9", nullptr, std::nullopt, false},
    {"sar-1-1", "sar11.mp4", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -vf setsar=1", nullptr,
     std::nullopt, false},
    {"sar-8-9-rotated-90", "sar89-r90.mov", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -vf setsar=8/9",
     "-metadata:s:v:0 rotate=90", std::nullopt, true},
};

// Writes the matrix into the first 'tkhd' (version 0: the matrix at byte 40 of its body).
bool WriteMatrix(const std::string& path, const Matrix& matrix) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const uint8_t tkhd[] = {'t', 'k', 'h', 'd'};
  const auto found = std::search(bytes.begin(), bytes.end(), std::begin(tkhd), std::end(tkhd));
  if (found == bytes.end()) return false;
  const size_t type = static_cast<size_t>(found - bytes.begin());
  const size_t at = type + 4 + 40;
  if (bytes[type + 4] != 0 || at + 36 > bytes.size()) return false;
  for (size_t i = 0; i < 9; ++i) {
    const auto value = static_cast<uint32_t>(matrix[i]);
    for (size_t b = 0; b < 4; ++b) bytes[at + 4 * i + b] = static_cast<uint8_t>(value >> (24 - 8 * b));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

// The movie before the copy or the new matrix.
std::string EncodedPath(const std::string& path) { return path + ".encoded" + path.substr(path.rfind('.')); }

// The case's movie, made once per process; empty with a reason in *why.
std::string MakeMovie(const PictureCase& c, std::string* why) {
  static std::mutex lock;
  static std::map<std::string, std::pair<std::string, std::string>> made;
  std::lock_guard<std::mutex> hold(lock);
  const auto found = made.find(c.name);
  if (found != made.end()) {
    *why = found->second.second;
    return found->second.first;
  }
  std::string path = ffmpeg_fixtures::TemporaryFolder() + "/pictures-" + c.file;
  const std::string encoded = c.copying || c.matrix ? EncodedPath(path) : path;
  std::string ignored;
  const std::string program = ShellQuote(FfmpegProgram()) + " -v error -nostdin -y ";
  bool ok = RunCapture(program + "-f lavfi -i testsrc2=size=162x120:rate=25:duration=0.8 " + c.encoding + " " +
                           ShellQuote(encoded),
                       &ignored);
  if (!ok) *why = "ffmpeg could not encode " + std::string(c.name);
  if (ok && encoded != path) {
    ok = RunCapture(program + "-i " + ShellQuote(encoded) + " -c copy " + (c.copying ? c.copying : "") + " " +
                        ShellQuote(path),
                    &ignored);
    if (!ok) *why = "ffmpeg could not copy " + std::string(c.name);
  }
  if (ok && c.matrix && !WriteMatrix(path, *c.matrix)) {
    ok = false;
    *why = "no version 0 'tkhd' in " + path;
  }
  if (!ok) path.clear();
  made[c.name] = {path, *why};
  return path;
}

class ShownPictures : public ::testing::TestWithParam<PictureCase> {
 protected:
  void SetUp() override {
    std::string tools;
    if (!ffmpeg_fixtures::ToolsAvailable(&tools)) GTEST_SKIP() << tools;
    if (!ffmpeg_fixtures::HasEncoder("libx264")) GTEST_SKIP() << "ffmpeg has no encoder libx264";
    std::string why;
    path_ = MakeMovie(GetParam(), &why);
    ASSERT_FALSE(path_.empty()) << why;
    ASSERT_TRUE(OracleFrames(path_, &oracle_));
    // The fixture shows something other than its stream as stored: ffmpeg's
    // decode of the movie before the copy or the new matrix differs.
    if (GetParam().copying != nullptr || GetParam().matrix) {
      std::vector<OracleFrame> stored;
      ASSERT_TRUE(OracleFrames(EncodedPath(path_), &stored));
      ASSERT_EQ(stored.size(), oracle_.size());
      EXPECT_NE(stored[0].md5, oracle_[0].md5) << "the fixture shows its pictures as stored";
    }
  }

  std::string path_;
  std::vector<OracleFrame> oracle_;
};

// Through the decoded video pin: every frame, in order, as ffmpeg shows it,
// in a media type of the shown size.
class ShownPicturesThroughPin : public ShownPictures {};

TEST_P(ShownPicturesThroughPin, DecodedPinDeliversFfmpegsPictures) {
  const bool transposed = GetParam().transposed;
  DecodedGraph graph(path_, true, false);
  ASSERT_EQ(graph.openResult, S_OK);
  ASSERT_NE(graph.videoSink, nullptr);
  const MovieProperties& properties = graph.source->GetSession()->GetProperties();
  EXPECT_EQ(properties.width, transposed ? kStoredHeight : kStoredWidth);
  EXPECT_EQ(properties.height, transposed ? kStoredWidth : kStoredHeight);
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(graph.source->GetVideoPin()->ConnectionMediaType(&connected), S_OK);
  const BITMAPINFOHEADER& header = connected.formattype == FORMAT_VideoInfo2
                                       ? reinterpret_cast<const VIDEOINFOHEADER2*>(connected.pbFormat)->bmiHeader
                                       : reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader;
  EXPECT_EQ(header.biWidth, properties.width);
  EXPECT_EQ(header.biHeight, -properties.height);
  FreeMediaType(connected);
  ASSERT_EQ(graph.RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = graph.videoSink->Samples();
  ASSERT_EQ(samples.size(), oracle_.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].md5, oracle_[i].md5) << "frame " << i;
}

// Through the FFmpeg toolbox's decompression session, asked for the shown
// size or for the stored size (which a turned track takes as its own): each
// pixel buffer is the shown picture.
TEST_P(ShownPictures, ToolboxPixelBuffersAreShownPictures) {
  const PictureCase& c = GetParam();
  const int32_t shownWidth = c.transposed ? kStoredHeight : kStoredWidth;
  const int32_t shownHeight = c.transposed ? kStoredWidth : kStoredHeight;
  for (const bool askShown : {true, false}) {
    SCOPED_TRACE(askShown ? "asked for the shown size" : "asked for the stored size");
    toolbox_test::Decoding decoding(path_, false, askShown ? shownWidth : kStoredWidth,
                                    askShown ? shownHeight : kStoredHeight);
    ASSERT_EQ(decoding.created, qt::noErr);
    const int32_t count = decoding.opened.toolbox->GetMediaSampleCount(decoding.media);
    for (int32_t n = 1; n <= count; ++n) ASSERT_EQ(decoding.Decode(n), qt::noErr) << "sample " << n;
    decoding.Drain();
    const std::vector<toolbox_test::Emitted>& frames = decoding.recorder.frames;
    ASSERT_EQ(frames.size(), oracle_.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].width, shownWidth);
      EXPECT_EQ(frames[i].height, shownHeight);
      EXPECT_EQ(frames[i].md5, oracle_[i].md5) << "frame " << i;
    }
  }
}

// ffprobe's sample aspect ratio of the video stream; false without one.
bool ProbedSampleAspect(const std::string& path, uint32_t* num, uint32_t* den) {
  const char* program = std::getenv("FFPROBE");
  const std::string probe = ShellQuote(program && *program ? program : "ffprobe") +
                            " -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio -of csv=p=0 ";
  std::string out;
  if (!RunCapture(probe + ShellQuote(path), &out)) return false;
  return std::sscanf(out.c_str(), "%u:%u", num, den) == 2 && *num != 0 && *den != 0;
}

// The decoded video pin's picture aspect ratio: the shown picture's width and
// height in units of ffprobe's sample aspect ratio (its sides swapped by a
// quarter turn), in lowest terms, offered first as a VIDEOINFOHEADER2 and
// connected; none for square pixels.
class ShownAspect : public ShownPictures {};

TEST_P(ShownAspect, PinOffersProbedAspectRatio) {
  uint32_t num = 0, den = 0;
  ASSERT_TRUE(ProbedSampleAspect(path_, &num, &den));
  uint64_t x = uint64_t{kStoredWidth} * num, y = uint64_t{kStoredHeight} * den;
  if (GetParam().transposed) std::swap(x, y);
  const uint64_t common = std::gcd(x, y);
  x /= common;
  y /= common;
  if (num == den) x = y = 0;

  DecodedGraph graph(path_, true, false);
  ASSERT_EQ(graph.openResult, S_OK);
  CDecodedVideoPin* pin = graph.source->GetVideoPin();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->GetAspectRatioX(), x);
  EXPECT_EQ(pin->GetAspectRatioY(), y);
  CMediaType first;
  ASSERT_EQ(pin->GetMediaType(0, &first), S_OK);
  EXPECT_EQ(*first.FormatType(), x != 0 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(pin->ConnectionMediaType(&connected), S_OK);
  ASSERT_EQ(connected.formattype, x != 0 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
  if (x != 0) {
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(connected.pbFormat);
    EXPECT_EQ(info->dwPictAspectRatioX, x);
    EXPECT_EQ(info->dwPictAspectRatioY, y);
    EXPECT_EQ(info->bmiHeader.biWidth, GetParam().transposed ? kStoredHeight : kStoredWidth);
  }
  FreeMediaType(connected);
}

std::string CaseName(const ::testing::TestParamInfo<PictureCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Movies, ShownPictures, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Movies, ShownPicturesThroughPin, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Aspect, ShownPicturesThroughPin, ::testing::ValuesIn(kAspectCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Aspect, ShownAspect, ::testing::ValuesIn(kAspectCases), CaseName);

}  // namespace
