// IAMStreamSelect switching the decoded video pin between the two video tracks
// of a movie ffmpeg makes at test time (pictures of two sizes, one codec or
// two, frames stored in order or reordered), while stopped and while
// streaming: every frame after a switch is ffmpeg's decode of the new track at
// its time, in a sample of the new track's size, and a switch while streaming
// goes on from where delivery was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "decoded/DecodedVideoPin.h"
#include "dshow/PlayerInterfaces.h"
#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "platform/HexText.h"
#include "platform/WidePath.h"
#include "tests/decoded/DecodedTestSupport.h"
#include "tests/support/Watchdog.h"

namespace {

using decoded_test::OracleFrame;

constexpr DWORD kWaitMs = 30000;

struct TrackRecipe {
  const char* encoder;
  const char* source;  // a lavfi source of 3 s
  const char* options;
  int32_t width, height;
};

struct TwoTrackRecipe {
  const char* name;
  TrackRecipe tracks[2];
};

// Two tracks of different picture sizes; B-frames make the pin decode
// through its ring from the load, or move it there at the switch.
const TwoTrackRecipe kRecipes[] = {
    {"MpegFourSizes",
     {{"mpeg4", "testsrc=size=160x120:rate=10:duration=3", "-bf 0 -g 10 -q:v 4", 160, 120},
      {"mpeg4", "testsrc2=size=98x72:rate=10:duration=3", "-bf 0 -g 10 -q:v 4", 98, 72}}},
    {"MpegFourThenReorderedH264",
     {{"mpeg4", "testsrc=size=160x120:rate=10:duration=3", "-bf 0 -g 10 -q:v 4", 160, 120},
      {"libx264", "testsrc2=size=128x96:rate=15:duration=3", "-bf 2 -g 15 -pix_fmt yuv420p -preset veryfast", 128,
       96}}},
    {"ReorderedH264ThenMpegFour",
     {{"libx264", "testsrc2=size=160x120:rate=15:duration=3", "-bf 2 -g 15 -pix_fmt yuv420p -preset veryfast", 160,
       120},
      {"mpeg4", "testsrc=size=98x72:rate=10:duration=3", "-bf 0 -g 10 -q:v 4", 98, 72}}},
    // The second track's pictures are larger than the buffers the first one's
    // connection has: streaming, a switch to it is refused.
    {"ReorderedH264ThenLargerMpegFour",
     {{"libx264", "testsrc2=size=128x96:rate=15:duration=3", "-bf 2 -g 15 -pix_fmt yuv420p -preset veryfast", 128,
       96},
      {"mpeg4", "testsrc=size=160x120:rate=10:duration=3", "-bf 0 -g 10 -q:v 4", 160, 120}}},
};

int64_t FrameBytesOf(const TrackRecipe& track) { return AlignTo4(int64_t{track.width} * 3) * track.height; }

void PrintTo(const TwoTrackRecipe& recipe, std::ostream* out) { *out << recipe.name; }

struct TwoTrackMovie {
  std::string path;
  std::vector<OracleFrame> frames[2];  // ffmpeg's decode of each track
};

// Makes the movie and, from a copy of each of its tracks alone, ffmpeg's
// frames of that track; an empty message when it worked.
std::string MakeMovie(const TwoTrackRecipe& recipe, TwoTrackMovie* movie) {
  using decoded_test::ShellQuote;
  const std::string ffmpeg = ShellQuote(decoded_test::FfmpegProgram()) + " -v error -nostdin -y ";
  const std::string folder = ffmpeg_fixtures::TemporaryFolder() + "/";
  movie->path = folder + "two-video-" + recipe.name + ".mp4";
  std::string command = ffmpeg;
  for (const TrackRecipe& track : recipe.tracks) command += "-f lavfi -i " + std::string(track.source) + " ";
  command += "-map 0:v -map 1:v";
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    command += " -c:v:" + n + " " + recipe.tracks[i].encoder;
    // Options of the encoder, for this output stream alone.
    const std::string options = recipe.tracks[i].options;
    std::string scoped;
    size_t start = 0;
    while (start < options.size()) {
      size_t end = options.find(' ', start);
      if (end == std::string::npos) end = options.size();
      std::string word = options.substr(start, end - start);
      scoped += " " + (word[0] == '-' ? word + ":v:" + n : word);
      start = end + 1;
    }
    command += scoped;
  }
  std::string ignored;
  if (!decoded_test::RunCapture(command + " " + ShellQuote(movie->path), &ignored)) return "ffmpeg failed: " + command;
  for (int i = 0; i < 2; ++i) {
    const std::string alone = folder + "two-video-" + recipe.name + "-" + std::to_string(i) + ".mp4";
    if (!decoded_test::RunCapture(ffmpeg + "-i " + ShellQuote(movie->path) + " -map 0:v:" + std::to_string(i) +
                                      " -c copy " + ShellQuote(alone),
                                  &ignored) ||
        !decoded_test::OracleFrames(alone, &movie->frames[i]))
      return "no frames of track " + std::to_string(i);
  }
  return std::string();
}

// Keeps the samples' bytes, of pictures of either size.
struct HeldFilter {
  HeldFilter() {
    HRESULT hr = S_OK;
    filter = static_cast<CMovieSourceFilter*>(CMovieSourceFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
  }
  ~HeldFilter() {
    if (select) select->Release();
    filter->NonDelegatingRelease();
  }
  HRESULT Load(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    const HRESULT hr = filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
    if (SUCCEEDED(hr)) filter->QueryInterface(kIidStreamSelect, reinterpret_cast<void**>(&select));
    return hr;
  }
  CDecodedVideoPin* GetVideoPin() const {
    for (int i = 0; i < filter->GetPinCount(); ++i)
      if (auto* pin = dynamic_cast<CDecodedVideoPin*>(filter->GetPin(i))) return pin;
    return nullptr;
  }
  CMovieSourceFilter* filter = nullptr;
  IAMStreamSelect* select = nullptr;
};

CSinkFilter* ConnectSink(CGraphHost* host, HeldFilter* held, CDecodedVideoPin* pin) {
  auto* sink = new CSinkFilter(MEDIATYPE_Video);
  sink->SetKeepData(true);
  if (host->AddFilter(held->filter, nullptr) != S_OK || host->AddFilter(sink, nullptr) != S_OK ||
      host->Connect(pin, sink->GetPin(0)) != S_OK)
    return nullptr;
  return sink;
}

// Whether a sample is, in size and pixels, ffmpeg's frame of the track that
// starts at the sample's time (in whole milliseconds, as the pin stamps it).
::testing::AssertionResult IsFrameOf(const SinkSample& sample, const TrackRecipe& track,
                                     const std::vector<OracleFrame>& frames) {
  const int64_t rowBytes = int64_t{track.width} * 3, stride = AlignTo4(rowBytes);
  if (static_cast<int64_t>(sample.data.size()) != stride * track.height)
    return ::testing::AssertionFailure() << sample.data.size() << " bytes, not a " << track.width << " x "
                                         << track.height << " picture";
  const OracleFrame* frame = nullptr;
  for (const OracleFrame& f : frames)
    if (f.StartMs() == sample.start / 10000) frame = &f;
  if (!frame) return ::testing::AssertionFailure() << "no frame at " << sample.start / 10000 << " ms";
  CMd5 md5;
  for (int32_t row = 0; row < track.height; ++row)
    md5.Update(sample.data.data() + row * stride, static_cast<size_t>(rowBytes));
  const auto digest = md5.Final();
  if (HexText(digest.data(), digest.size()) != frame->md5)
    return ::testing::AssertionFailure() << "the frame at " << sample.start / 10000 << " ms differs from ffmpeg's";
  return ::testing::AssertionSuccess();
}

// Waits until a sample arrives after the last flush the sink saw.
bool WaitForSampleAfterLastFlush(CSinkFilter* sink, DWORD milliseconds) {
  for (DWORD waited = 0; waited <= milliseconds; ++waited) {
    bool sample = false;
    for (const SinkEvent& event : sink->Events()) {
      if (event.kind == SinkEvent::EndFlush) sample = false;
      if (event.kind == SinkEvent::Sample) sample = true;
    }
    if (sample) return true;
    Sleep(1);
  }
  return false;
}

class DecodedVideoTrackSwitch : public ::testing::TestWithParam<TwoTrackRecipe> {
 protected:
  void SetUp() override {
    std::string why;
    if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
    for (const TrackRecipe& track : GetParam().tracks)
      if (!ffmpeg_fixtures::HasEncoder(track.encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << track.encoder;
    why = MakeMovie(GetParam(), &movie_);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_EQ(held_.Load(movie_.path), S_OK);
    pin_ = held_.GetVideoPin();
    ASSERT_NE(pin_, nullptr);
    sink_ = ConnectSink(&host_, &held_, pin_);
    ASSERT_NE(sink_, nullptr);
  }

  TwoTrackMovie movie_;
  HeldFilter held_;
  CDecodedVideoPin* pin_ = nullptr;
  CGraphHost host_;
  CSinkFilter* sink_ = nullptr;
};

// Stopped: each run plays every frame of the chosen track, from the load's
// (the first) on; the pin's figures follow the track.
TEST_P(DecodedVideoTrackSwitch, WhileStoppedTheNextRunShowsEveryFrameOfTheChosenTrack) {
  test_support::Watchdog watchdog(120);
  // A track of reordered frames (x264's B-frames) puts the pin in slot mode, for good.
  bool slotMode = false;
  // IAMStreamSelect's streams 0 and 1 are the movie's two video tracks.
  for (const LONG stream : {-1, 1, 0, 1}) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    if (stream >= 0) {
      ASSERT_EQ(held_.select->Enable(stream, AMSTREAMSELECTENABLE_ENABLE), S_OK);
    }
    const LONG shown = stream < 0 ? 0 : stream;
    const TrackRecipe& track = GetParam().tracks[shown];
    EXPECT_EQ(pin_->GetFrameBytes(), FrameBytesOf(track));
    slotMode = slotMode || std::string(track.encoder) == "libx264";
    EXPECT_EQ(pin_->IsSlotMode(), slotMode);
    sink_->Clear();
    ASSERT_EQ(host_.Run(), S_OK);
    ASSERT_EQ(host_.WaitForEndOfStream(kWaitMs), S_OK);
    ASSERT_EQ(host_.Stop(), S_OK);
    const std::vector<SinkSample> samples = sink_->Samples();
    ASSERT_EQ(samples.size(), movie_.frames[shown].size());
    for (const SinkSample& sample : samples) EXPECT_TRUE(IsFrameOf(sample, track, movie_.frames[shown]));
  }
}

// Running: switches back and forth, some with a seek after them, while the
// renderer holds each sample a little. After each flush the frames are the
// track's enabled then; a switch goes on near the time delivery reached (not
// from the start), and the last stream ends. A switch to pictures larger than
// the connection's buffers (made for the first track's) is refused, and the
// track that played goes on.
TEST_P(DecodedVideoTrackSwitch, WhileRunningFramesAfterEachSwitchAreTheNewTracks) {
  test_support::Watchdog watchdog(300);
  sink_->SetRenderDelay(40);
  ASSERT_EQ(host_.Run(), S_OK);
  std::vector<int> trackAfterFlush = {0};
  std::vector<bool> flushIsSwitch = {false};
  int playing = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(WaitForSampleAfterLastFlush(sink_, kWaitMs)) << i;
    const int next = 1 - playing;
    const bool fits = FrameBytesOf(GetParam().tracks[next]) <= FrameBytesOf(GetParam().tracks[0]);
    ASSERT_EQ(held_.select->Enable(next, AMSTREAMSELECTENABLE_ENABLE), fits ? S_OK : VFW_E_TYPE_NOT_ACCEPTED) << i;
    if (fits) playing = next;
    EXPECT_EQ(pin_->GetFrameBytes(), FrameBytesOf(GetParam().tracks[playing])) << i;
    trackAfterFlush.push_back(playing);
    flushIsSwitch.push_back(true);
    ASSERT_TRUE(WaitForSampleAfterLastFlush(sink_, kWaitMs)) << i;
    if (i % 3 == 2) {
      ASSERT_EQ(host_.Seek(static_cast<IPin*>(pin_), (i % 4) * 5000000), S_OK) << i;
      trackAfterFlush.push_back(playing);
      flushIsSwitch.push_back(false);
    }
  }
  EXPECT_EQ(host_.WaitForEndOfStream(kWaitMs), S_OK);
  host_.Stop();

  const std::vector<SinkSample> samples = sink_->Samples();
  size_t flushes = 0, checked = 0;
  bool firstOfFlush = false, ended = false;
  const SinkSample* before = nullptr;  // the last sample before the flush
  const SinkSample* last = nullptr;
  for (const SinkEvent& event : sink_->Events()) {
    if (event.kind == SinkEvent::EndFlush) ++flushes, firstOfFlush = true, before = last;
    if (event.kind == SinkEvent::EndOfStream) ended = true;
    if (event.kind != SinkEvent::Sample) continue;
    ASSERT_LT(flushes, trackAfterFlush.size());
    const int track = trackAfterFlush[flushes];
    const SinkSample& sample = samples[event.sample];
    EXPECT_TRUE(IsFrameOf(sample, GetParam().tracks[track], movie_.frames[track])) << "after flush " << flushes;
    if (firstOfFlush && flushIsSwitch[flushes] && before) {
      // On from about where delivery was: past the frame last shown, within
      // the frames delivery had made ahead of it and one of the new track.
      EXPECT_GE(sample.start, before->start) << "after flush " << flushes;
      EXPECT_LE(sample.start, before->stop + 3 * 1000000) << "after flush " << flushes;
    }
    firstOfFlush = false;
    last = &sample;
    ++checked;
  }
  EXPECT_EQ(flushes + 1, trackAfterFlush.size());
  EXPECT_TRUE(ended);
  EXPECT_GE(checked, 24u);
}

INSTANTIATE_TEST_SUITE_P(TwoVideoTracks, DecodedVideoTrackSwitch, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<TwoTrackRecipe>& recipe) { return recipe.param.name; });

}  // namespace
