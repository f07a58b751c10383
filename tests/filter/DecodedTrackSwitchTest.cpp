// IAMStreamSelect switching the decoded audio pin between the two sound
// tracks of a movie ffmpeg makes at test time (440 Hz in English, 880 Hz in
// French), while stopped and while streaming with seeks in between: every
// sample after a switch is the new track's sound at its time, as ffmpeg
// decodes that stream, and every stream ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "decoded/DecodedAudioPin.h"
#include "dshow/PlayerInterfaces.h"
#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "tests/decoding/FfmpegSound.h"
#include "tests/support/PlayerMovies.h"
#include "tests/support/Watchdog.h"

namespace {

constexpr DWORD kWaitMs = 30000;
constexpr uint32_t kRate = 8000;  // the movie's sound: mono at 8 kHz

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
  CDecodedAudioPin* GetAudioPin() const {
    for (int i = 0; i < filter->GetPinCount(); ++i)
      if (auto* pin = dynamic_cast<CDecodedAudioPin*>(filter->GetPin(i))) return pin;
    return nullptr;
  }
  CMovieSourceFilter* filter = nullptr;
  IAMStreamSelect* select = nullptr;
};


// A sink that keeps the samples' bytes, connected to the pin; null on a failure.
CSinkFilter* ConnectSink(CGraphHost* host, HeldFilter* held, CDecodedAudioPin* pin) {
  auto* sink = new CSinkFilter(MEDIATYPE_Audio);
  sink->SetKeepData(true);
  if (host->AddFilter(held->filter, nullptr) != S_OK || host->AddFilter(sink, nullptr) != S_OK ||
      host->Connect(pin, sink->GetPin(0)) != S_OK)
    return nullptr;
  return sink;
}

// Whether a delivered sample is that stream's sound from its start time on,
// within one step.
::testing::AssertionResult IsSoundOf(const SinkSample& sample, const std::vector<int16_t>& pcm) {
  const int64_t first = sample.start * kRate / 10000000;
  const size_t count = sample.data.size() / 2;
  if (first < 0 || static_cast<size_t>(first) + count > pcm.size())
    return ::testing::AssertionFailure() << "frames " << first << " + " << count << " beyond " << pcm.size();
  for (size_t i = 0; i < count; ++i) {
    const int value = static_cast<int16_t>(sample.data[2 * i] | sample.data[2 * i + 1] << 8);
    if (std::abs(value - pcm[static_cast<size_t>(first) + i]) > 1)
      return ::testing::AssertionFailure() << "frame " << first + static_cast<int64_t>(i) << ": " << value
                                           << " instead of " << pcm[static_cast<size_t>(first) + i];
  }
  return ::testing::AssertionSuccess();
}

DWORD EnabledFlags(IAMStreamSelect* select, LONG index) {
  DWORD flags = 0;
  select->Info(index, nullptr, &flags, nullptr, nullptr, nullptr, nullptr, nullptr);
  return flags;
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

struct Oracle {
  std::vector<int16_t> pcm[2];  // stream 1 and 2 of IAMStreamSelect
};

// Stopped: the run after a switch plays the chosen track from the start to
// its end, and the records describe it; the load plays the enabled one.
TEST(DecodedTrackSwitch, WhileStoppedTheNextRunPlaysTheChosenTrack) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  test_support::Watchdog watchdog(120);
  const Oracle oracle{{ffmpeg_sound::DecodedPcm(movie->path, 0), ffmpeg_sound::DecodedPcm(movie->path, 1)}};
  ASSERT_GT(oracle.pcm[0].size(), kRate);
  ASSERT_EQ(oracle.pcm[0].size(), oracle.pcm[1].size());
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  CDecodedAudioPin* pin = held.GetAudioPin();
  ASSERT_NE(pin, nullptr);
  CGraphHost host;
  CSinkFilter* sink = ConnectSink(&host, &held, pin);
  ASSERT_NE(sink, nullptr);

  // Streams 1 and 2 are the sound tracks 2 and 3 of the movie.
  for (const LONG stream : {1, 2, 2, 1}) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    ASSERT_EQ(held.select->Enable(stream, AMSTREAMSELECTENABLE_ENABLE), S_OK);
    EXPECT_EQ(EnabledFlags(held.select, stream), DWORD{AMSTREAMSELECTINFO_ENABLED | AMSTREAMSELECTINFO_EXCLUSIVE});
    EXPECT_EQ(EnabledFlags(held.select, 3 - stream), 0u);
    AudioStreamInfo info{};
    ASSERT_EQ(held.filter->GetAudioStreamInfo(&info), S_OK);
    EXPECT_EQ(info.trackId, static_cast<uint32_t>(stream) + 1);
    sink->Clear();
    ASSERT_EQ(host.Run(), S_OK);
    ASSERT_EQ(host.WaitForEndOfStream(kWaitMs), S_OK);
    ASSERT_EQ(host.Stop(), S_OK);
    const std::vector<SinkSample> samples = sink->Samples();
    size_t frames = 0;
    for (const SinkSample& sample : samples) {
      EXPECT_TRUE(IsSoundOf(sample, oracle.pcm[stream - 1]));
      frames += sample.data.size() / 2;
    }
    EXPECT_EQ(frames, oracle.pcm[stream - 1].size());
  }
}

// Running: a hundred switches, each followed by a seek, while the renderer
// holds every sample a little. After each flush the samples are the sound of
// the track enabled then, at their times; the last stream ends, and so does
// the stream of a switch made after the end.
TEST(DecodedTrackSwitch, AHundredSwitchesWithSeeksWhileRunning) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  test_support::Watchdog watchdog(300);
  const Oracle oracle{{ffmpeg_sound::DecodedPcm(movie->path, 0), ffmpeg_sound::DecodedPcm(movie->path, 1)}};
  ASSERT_GT(oracle.pcm[0].size(), kRate);
  ASSERT_NE(oracle.pcm[0], oracle.pcm[1]);
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  CDecodedAudioPin* pin = held.GetAudioPin();
  ASSERT_NE(pin, nullptr);
  CGraphHost host;
  CSinkFilter* sink = ConnectSink(&host, &held, pin);
  ASSERT_NE(sink, nullptr);
  sink->SetRenderDelay(20);  // a switch comes in the middle of the stream, as it plays
  ASSERT_EQ(host.Run(), S_OK);
  // The track each flush leaves playing: the enabled one (stream 1) until a switch.
  std::vector<int> trackAfterFlush = {0};
  int playing = 0;
  for (int i = 0; i < 100; ++i) {
    playing = 1 - playing;
    ASSERT_EQ(held.select->Enable(1 + playing, AMSTREAMSELECTENABLE_ENABLE), S_OK) << i;
    trackAfterFlush.push_back(playing);
    const REFERENCE_TIME to = (i * 7 % 28) * 1000000;
    ASSERT_EQ(host.Seek(static_cast<IPin*>(pin), to), S_OK) << i;
    trackAfterFlush.push_back(playing);
    ASSERT_TRUE(WaitForSampleAfterLastFlush(sink, kWaitMs)) << i;
  }
  EXPECT_EQ(host.WaitForEndOfStream(kWaitMs), S_OK);
  // At the end, a switch has nothing left but the end of the stream.
  ASSERT_EQ(held.select->Enable(1 + (1 - playing), AMSTREAMSELECTENABLE_ENABLE), S_OK);
  trackAfterFlush.push_back(1 - playing);
  EXPECT_EQ(host.WaitForEndOfStream(kWaitMs), S_OK);
  host.Stop();

  const std::vector<SinkSample> samples = sink->Samples();
  size_t flushes = 0, checked = 0, switchesWithSamples = 0;
  bool counted = false, ended = false;
  for (const SinkEvent& event : sink->Events()) {
    if (event.kind == SinkEvent::EndFlush) ++flushes, counted = false, ended = false;
    if (event.kind == SinkEvent::EndOfStream) ended = true;
    if (event.kind != SinkEvent::Sample) continue;
    if (flushes % 2 == 1 && !counted) ++switchesWithSamples, counted = true;
    ASSERT_LT(flushes, trackAfterFlush.size());
    EXPECT_FALSE(ended) << "a sample after the end of stream, after flush " << flushes;
    EXPECT_TRUE(IsSoundOf(samples[event.sample], oracle.pcm[trackAfterFlush[flushes]])) << "after flush " << flushes;
    ++checked;
  }
  EXPECT_EQ(flushes, 201u);
  EXPECT_TRUE(ended);  // the last switch's stream ended too
  EXPECT_GE(checked, 100u);
  EXPECT_GT(switchesWithSamples, 0u);  // some switches went on in the middle of the stream
}

}  // namespace
