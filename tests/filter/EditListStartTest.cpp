// The filter's decoded and compressed pins of one movie start at the same
// presentation time, on movies whose edit lists ffmpeg writes: the first
// decoded frame and the first decoded sound are stamped where the compressed
// pin's first shown sample of the same track is (to the millisecond), and no
// decoded stamp lies before the segment start.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"

namespace {

constexpr DWORD kWaitMs = 60000;  // a guard against a hang, not a measure

struct FirstStamps {
  REFERENCE_TIME video = INT64_MIN;  // none delivered
  REFERENCE_TIME audio = INT64_MIN;
};

// Streams the filter's two pins (decoded, or compressed when asked) to their
// ends; the start of the first sample each delivers that is not preroll.
FirstStamps Stream(const std::string& path, bool compressed) {
  FirstStamps first;
  HRESULT hr = S_OK;
  CUnknown* unknown = CMovieSourceFilter::CreateInstance(nullptr, &hr);
  auto* filter = static_cast<CMovieSourceFilter*>(unknown);
  filter->NonDelegatingAddRef();
  {
    CGraphHost graph;
    const std::u16string wide = Utf8ToUtf16(path);
    EXPECT_EQ(filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    if (compressed) EXPECT_EQ(filter->CreateCompressedPins(TRUE, TRUE), S_OK);
    EXPECT_EQ(graph.AddFilter(filter, u"source"), S_OK);
    EXPECT_EQ(filter->GetPinCount(), 2);
    auto* video = new CSinkFilter(MEDIATYPE_Video);
    auto* audio = new CSinkFilter(MEDIATYPE_Audio);
    EXPECT_EQ(graph.AddFilter(video, u"video"), S_OK);
    EXPECT_EQ(graph.AddFilter(audio, u"audio"), S_OK);
    EXPECT_EQ(graph.Connect(filter->GetPin(0), video->GetPin(0)), S_OK);
    EXPECT_EQ(graph.Connect(filter->GetPin(1), audio->GetPin(0)), S_OK);
    EXPECT_EQ(graph.Run(), S_OK);
    EXPECT_EQ(graph.WaitForEndOfStream(kWaitMs), S_OK);
    graph.Stop();
    for (auto [sink, stamp] : {std::pair{video, &first.video}, std::pair{audio, &first.audio}}) {
      REFERENCE_TIME previous = -1;
      for (const SinkSample& sample : sink->Samples()) {
        if (sample.preroll) continue;
        if (*stamp == INT64_MIN) *stamp = sample.start;
        if (!compressed) {
          EXPECT_GE(sample.start, 0);
          EXPECT_GT(sample.start, previous);
        }
        previous = sample.start;
      }
    }
  }
  filter->NonDelegatingRelease();
  return first;
}

class EditListStart : public ::testing::TestWithParam<const char*> {};

TEST_P(EditListStart, DecodedAndCompressedPinsStartTogether) {
  HALVANE_FFMPEG_MOVIE(movie, GetParam());
  const FirstStamps decoded = Stream(movie->path, false);
  const FirstStamps compressed = Stream(movie->path, true);
  ASSERT_GE(decoded.video, 0);
  ASSERT_GE(decoded.audio, 0);
  // A sound sample that an edit cuts into starts before the edit on the
  // compressed pin; its decoded sound starts at the edit.
  EXPECT_EQ(decoded.video / 10000, compressed.video / 10000);
  EXPECT_EQ(decoded.audio / 10000, std::max<REFERENCE_TIME>(compressed.audio, 0) / 10000);
}

INSTANTIATE_TEST_SUITE_P(Movies, EditListStart,
                         ::testing::Values("el-h264-bframes", "el-cut-0.7", "el-audio-delayed", "el-video-delayed"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* c = param.param; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
