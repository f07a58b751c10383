// The decoded video pin's pixel aspect ratio: a 'pasp' extension of the image
// description the toolbox gives (a scripted toolbox here) makes the pin offer
// a VIDEOINFOHEADER2 with the picture's aspect ratio before its
// VIDEOINFOHEADER; square pixels and hostile extensions (zero, short,
// overrunning, huge) leave the VIDEOINFOHEADER alone.
#include <gtest/gtest.h>

#include "tests/decoded/DecodedTestSupport.h"
#include "tests/support/ScriptedToolbox.h"

namespace {

using namespace decoded_test;

constexpr int16_t kWidth = 64, kHeight = 48;
constexpr int kFrames = 12;

std::vector<uint8_t> BigEndian32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// An extension atom: size, type, body, as stored.
std::vector<uint8_t> Extension(const char* type, const std::vector<uint8_t>& body, int64_t declared = -1) {
  std::vector<uint8_t> atom = BigEndian32(declared >= 0 ? static_cast<uint32_t>(declared)
                                                        : static_cast<uint32_t>(8 + body.size()));
  atom.insert(atom.end(), type, type + 4);
  atom.insert(atom.end(), body.begin(), body.end());
  return atom;
}

std::vector<uint8_t> Pasp(uint32_t h, uint32_t v) {
  std::vector<uint8_t> body = BigEndian32(h);
  const std::vector<uint8_t> second = BigEndian32(v);
  body.insert(body.end(), second.begin(), second.end());
  return Extension("pasp", body);
}

struct AspectCase {
  const char* name;
  std::vector<uint8_t> extensions;
  uint32_t x, y;  // 0:0 for no VIDEOINFOHEADER2
};

std::ostream& operator<<(std::ostream& out, const AspectCase& c) { return out << c.name; }

class DecodedPixelAspect : public ::testing::TestWithParam<AspectCase> {};

struct AspectGraph {
  scripted::ScriptedToolbox* toolbox = nullptr;
  std::unique_ptr<DecodedGraph> graph;

  explicit AspectGraph(const std::vector<uint8_t>& extensions) {
    scripted::Movie movie;
    movie.box = {0, 0, kHeight, kWidth};
    scripted::Media media = scripted::VideoMedia(kFrames, 24, 600, kWidth, kHeight, 4);
    media.description.insert(media.description.end(), extensions.begin(), extensions.end());
    const uint32_t size = static_cast<uint32_t>(media.description.size());
    std::memcpy(media.description.data(), &size, sizeof size);  // native order, extensions included
    movie.tracks.push_back({true, media});
    auto owned = std::make_unique<scripted::ScriptedToolbox>(movie);
    toolbox = owned.get();
    graph = std::make_unique<DecodedGraph>("scripted.mov", true, false, std::move(owned));
    if (graph->videoSink) graph->videoSink->SetKeepData(true);
  }
};

TEST_P(DecodedPixelAspect, OffersThePicturesAspectFirst) {
  const AspectCase& c = GetParam();
  AspectGraph aspect(c.extensions);
  ASSERT_EQ(aspect.graph->openResult, S_OK);
  CDecodedVideoPin* pin = aspect.graph->source->GetVideoPin();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->GetAspectRatioX(), c.x);
  EXPECT_EQ(pin->GetAspectRatioY(), c.y);
  const int64_t imageBytes = AlignTo4(int64_t{kWidth} * 3) * kHeight;

  CMediaType type;
  int plain = 0;
  if (c.x != 0) {
    ASSERT_EQ(pin->GetMediaType(0, &type), S_OK);
    ASSERT_EQ(*type.FormatType(), FORMAT_VideoInfo2);
    ASSERT_EQ(type.FormatLength(), sizeof(VIDEOINFOHEADER2));
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.Format());
    EXPECT_EQ(info->dwPictAspectRatioX, c.x);
    EXPECT_EQ(info->dwPictAspectRatioY, c.y);
    EXPECT_EQ(info->AvgTimePerFrame, pin->GetFrameDurationRef());
    EXPECT_EQ(info->bmiHeader.biWidth, kWidth);
    EXPECT_EQ(info->bmiHeader.biHeight, -kHeight);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    EXPECT_EQ(info->bmiHeader.biSizeImage, static_cast<DWORD>(imageBytes));
    EXPECT_EQ(*type.Subtype(), MEDIASUBTYPE_RGB24);
    EXPECT_EQ(pin->CheckMediaType(&type), S_OK);
    plain = 1;
  }
  ASSERT_EQ(pin->GetMediaType(plain, &type), S_OK);
  EXPECT_EQ(*type.FormatType(), FORMAT_VideoInfo);
  ASSERT_EQ(type.FormatLength(), sizeof(VIDEOINFOHEADER));
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(type.Format())->bmiHeader.biSizeImage,
            static_cast<DWORD>(imageBytes));
  EXPECT_EQ(pin->GetMediaType(plain + 1, &type), VFW_S_NO_MORE_ITEMS);

  // Connected with the first type offered, every frame arrives whole.
  ASSERT_NE(aspect.graph->videoSink, nullptr);
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(pin->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(connected.formattype, c.x != 0 ? FORMAT_VideoInfo2 : FORMAT_VideoInfo);
  FreeMediaType(connected);
  ASSERT_EQ(aspect.graph->RunToEnd(), S_OK);
  const std::vector<SinkSample> samples = aspect.graph->videoSink->Samples();
  ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].data, scripted::ScriptedToolbox::ExpectedFrame(static_cast<int64_t>(i) + 1, kWidth, kHeight, 0))
        << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, DecodedPixelAspect,
    ::testing::Values(
        AspectCase{"none", {}, 0, 0},
        // 64 x 4 : 48 x 3.
        AspectCase{"four by three pixels", Pasp(4, 3), 16, 9},
        AspectCase{"after another extension", [] {
                     std::vector<uint8_t> both = Extension("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1});
                     const std::vector<uint8_t> pasp = Pasp(8, 9);
                     both.insert(both.end(), pasp.begin(), pasp.end());
                     return both;
                   }(), 32, 27},
        AspectCase{"square", Pasp(5, 5), 0, 0},
        AspectCase{"zero", Pasp(0, 3), 0, 0},
        AspectCase{"short", Extension("pasp", BigEndian32(4)), 0, 0},
        AspectCase{"overrunning", Extension("pasp", Pasp(4, 3), 4096), 0, 0},
        AspectCase{"size below its header", Extension("pasp", {}, 4), 0, 0},
        // 64 x (2^32 - 1) : 48 is 4 x (2^32 - 1) / 3 : 1, halved to fit 32 bits.
        AspectCase{"huge", Pasp(0xFFFFFFFFu, 1), 2863311530u, 1},
        // 64 x (2^32 - 1) : 48 x (2^32 - 2) in lowest terms fits already.
        AspectCase{"huge both", Pasp(0xFFFFFFFFu, 0xFFFFFFFEu), 2863311530u, 2147483647u}),
    [](const ::testing::TestParamInfo<AspectCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

}  // namespace
