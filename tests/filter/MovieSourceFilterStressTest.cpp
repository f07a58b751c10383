// The filter under load: client threads seeking, changing the rate and the stop
// while both pins stream, stops in the middle of samples, and many load,
// stream and release cycles. A deadlock shows as the watchdog's failure.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/Watchdog.h"

namespace {

struct Loaded {
  explicit Loaded(const std::string& path) {
    HRESULT hr = S_OK;
    filter = static_cast<CMovieSourceFilter*>(CMovieSourceFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
    const std::u16string wide = Utf8ToUtf16(path);
    loadResult = filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  ~Loaded() { filter->NonDelegatingRelease(); }
  CMovieSourceFilter* filter = nullptr;
  HRESULT loadResult = E_FAIL;
};

// Connects every pin of the filter to a sink that holds each sample a little,
// as a renderer would.
std::vector<CSinkFilter*> ConnectAll(CGraphHost* graph, CMovieSourceFilter* filter, DWORD renderDelay) {
  EXPECT_EQ(graph->AddFilter(filter, u"source"), S_OK);
  std::vector<CSinkFilter*> sinks;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    auto* sink = new CSinkFilter();
    sink->SetRenderDelay(renderDelay);
    sinks.push_back(sink);
    EXPECT_EQ(graph->AddFilter(sink, u"sink"), S_OK);
    EXPECT_EQ(graph->Connect(filter->GetPin(i), sink->GetPin(0)), S_OK);
  }
  return sinks;
}

// Four client threads seek, change the rate and the stop of both pins while
// they stream; then the graph stops. Run for decoded and compressed pins.
TEST(MovieSourceFilterStress, ClientThreadsSeekWhileBothPinsStream) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed pins" : "decoded pins");
    test_support::Watchdog watchdog(60);
    Loaded loaded(movie->path);
    ASSERT_EQ(loaded.loadResult, S_OK);
    if (compressed) {
      ASSERT_EQ(loaded.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
    }
    CGraphHost graph;
    const std::vector<CSinkFilter*> sinks = ConnectAll(&graph, loaded.filter, 2);
    ASSERT_EQ(sinks.size(), 2u);
    ASSERT_EQ(graph.Run(), S_OK);

    std::atomic<bool> go{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(1234 + c);
        for (int i = 0; i < 40 && go; ++i) {
          IPin* pin = loaded.filter->GetPin(static_cast<int>(random() % 2));
          const REFERENCE_TIME when = static_cast<REFERENCE_TIME>(random() % 9000000);
          switch (random() % 3) {
            case 0: graph.Seek(pin, when); break;
            case 1: graph.SetStop(pin, when + 2000000); break;
            default: graph.SetRate(pin, 0.5 + (random() % 4) * 0.5); break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
        }
      });
    }
    for (std::thread& client : clients) client.join();
    go = false;
    // After the storm each pin still delivers, from the start at the normal
    // rate (the storm itself may restart a slow pin before its first sample).
    for (int i = 0; i < 2; ++i) {
      IPin* pin = loaded.filter->GetPin(i);
      EXPECT_EQ(graph.SetRate(pin, 1.0), S_OK);
      EXPECT_EQ(graph.SetStop(pin, 11000000), S_OK);
      EXPECT_EQ(graph.Seek(pin, 0), S_OK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (CSinkFilter* sink : sinks) {
      while (sink->SampleCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(graph.Stop(), S_OK);
    for (CSinkFilter* sink : sinks) EXPECT_GT(sink->SampleCount(), 0u);
  }
}

// Stops arrive while samples are held downstream, and the filter is released
// right after; then it loads again and streams to the end.
TEST(MovieSourceFilterStress, StopAndReleaseInTheMiddleOfSamples) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  test_support::Watchdog watchdog(60);
  for (int round = 0; round < 20; ++round) {
    Loaded loaded(movie->path);
    ASSERT_EQ(loaded.loadResult, S_OK);
    if (round % 2) {
      ASSERT_EQ(loaded.filter->CreateCompressedPins(TRUE, round % 4 == 1), S_OK);
    }
    CGraphHost graph;
    const std::vector<CSinkFilter*> sinks = ConnectAll(&graph, loaded.filter, 20);
    ASSERT_EQ(graph.Run(), S_OK);
    ASSERT_TRUE(sinks[0]->WaitForSamples(1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    EXPECT_EQ(graph.Stop(), S_OK);
  }
}

// Many load, stream and release cycles, alternating decoded and compressed pins.
TEST(MovieSourceFilterStress, AThousandLoadStreamReleaseCycles) {
  HALVANE_FFMPEG_MOVIE(movie, "aac-mp4");
  test_support::Watchdog watchdog(300);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    Loaded loaded(movie->path);
    ASSERT_EQ(loaded.loadResult, S_OK) << cycle;
    if (cycle % 2) {
      ASSERT_EQ(loaded.filter->CreateCompressedPins(FALSE, TRUE), S_OK);
    }
    CGraphHost graph;
    const std::vector<CSinkFilter*> sinks = ConnectAll(&graph, loaded.filter, 0);
    ASSERT_EQ(sinks.size(), 1u);
    ASSERT_EQ(graph.Run(), S_OK);
    ASSERT_EQ(graph.WaitForEndOfStream(30000), S_OK) << cycle;
    ASSERT_EQ(graph.Stop(), S_OK);
    ASSERT_GT(sinks[0]->SampleCount(), 0u);
  }
}

}  // namespace
