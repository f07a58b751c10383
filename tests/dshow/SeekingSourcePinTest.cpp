// CSeekingSourcePin on a pin of its own that delivers 100 ms samples of a
// 10 s stream, each holding its number, into a recording sink: a seek while
// streaming flushes and starts a new segment at the start with a
// discontinuity; a rate change restarts where delivery is; a stop ahead of
// delivery needs no restart, one behind it does; refused rates and starts
// change nothing; seeks from several threads at once restart one at a time
// and end in the last one's segment.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "dshow/SeekingSourcePin.h"
#include "dshow/Streams.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "tests/support/Watchdog.h"

namespace {

constexpr CLSID kCountingSource = GuidFromText("6A1D5C3E-2B4F-4E8A-9C7D-0E1F2A3B4C5D");
constexpr REFERENCE_TIME kStep = 1000000;  // 100 ms a sample
constexpr REFERENCE_TIME kLength = 100 * kStep;
constexpr DWORD kWaitMs = 10000;
constexpr WCHAR kPinName[] = WIDE("Counting");

class CCountingPin : public CSeekingSourcePin {
 public:
  CCountingPin(CSource* filter, HRESULT* status) : CSeekingSourcePin(nullptr, status, filter, kPinName) {
    m_rtDuration = m_rtStop = kLength;
  }

  HRESULT CheckMediaType(const CMediaType* type) override {
    return *type->Type() == MEDIATYPE_Stream ? S_OK : E_FAIL;
  }
  HRESULT GetMediaType(int position, CMediaType* type) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    type->InitMediaType();
    type->SetType(&MEDIATYPE_Stream);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    return SetOneBuffer(allocator, request, 4);
  }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override {
    CAutoLock hold(&lock_);
    if (position_ >= m_rtStop) return S_FALSE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const auto number = static_cast<uint32_t>(position_ / kStep);
    std::memcpy(data, &number, 4);
    sample->SetActualDataLength(4);
    REFERENCE_TIME start = position_, stop = position_ + kStep;
    sample->SetTime(&start, &stop);
    sample->SetDiscontinuity(TakeDiscontinuity() ? TRUE : FALSE);
    position_ = stop;
    return S_OK;
  }
  HRESULT OnThreadCreate() override {
    CAutoLock hold(&lock_);
    position_ = m_rtStart;
    return S_OK;
  }
  // Starts at or beyond the end are refused.
  HRESULT AcceptStart() override {
    if (m_rtStart >= m_rtDuration) return E_FAIL;
    return CSeekingSourcePin::AcceptStart();
  }
  void MoveDelivery(bool toStart, bool) override {
    CAutoLock hold(&lock_);
    if (toStart) position_ = m_rtStart;
  }
};

class CCountingSource : public CSource {
 public:
  CCountingSource() : CSource(nullptr, nullptr, kCountingSource, &hr) { pin = new CCountingPin(this, &hr); }
  HRESULT hr = S_OK;
  CCountingPin* pin = nullptr;
};

struct Rig {
  Rig() {
    source = new CCountingSource;
    sink = new CSinkFilter(MEDIATYPE_Stream);
    sink->SetRenderDelay(2);
    EXPECT_EQ(host.AddFilter(source, nullptr), S_OK);
    EXPECT_EQ(host.AddFilter(sink, nullptr), S_OK);
    EXPECT_EQ(host.Connect(source->pin, sink->GetPin(0)), S_OK);
  }
  IMediaSeeking* Seeking() {
    IMediaSeeking* seeking = nullptr;
    source->pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    return seeking;
  }
  // The events after the last EndFlush (all of them without one).
  std::vector<SinkEvent> LastSegment() {
    std::vector<SinkEvent> events = sink->Events(), last;
    for (const SinkEvent& event : events) {
      if (event.kind == SinkEvent::EndFlush) last.clear();
      else last.push_back(event);
    }
    return last;
  }
  size_t Count(SinkEvent::Kind kind) {
    size_t n = 0;
    for (const SinkEvent& event : sink->Events()) n += event.kind == kind;
    return n;
  }

  CGraphHost host;
  CCountingSource* source = nullptr;
  CSinkFilter* sink = nullptr;
};

TEST(SeekingSourcePin, ASeekWhileStreamingFlushesAndStartsANewSegmentAtTheStart) {
  test_support::Watchdog watchdog(60);
  Rig rig;
  ASSERT_EQ(rig.host.Run(), S_OK);
  ASSERT_TRUE(rig.sink->WaitForSamples(3, kWaitMs));
  ASSERT_EQ(rig.host.Seek(rig.source->pin, 95 * kStep), S_OK);
  ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  rig.host.Stop();
  EXPECT_EQ(rig.Count(SinkEvent::BeginFlush), 1u);
  const std::vector<SinkEvent> last = rig.LastSegment();
  const std::vector<SinkSample> samples = rig.sink->Samples();
  ASSERT_EQ(last.size(), 7u);  // the segment, five samples and the end
  EXPECT_EQ(last[0].kind, SinkEvent::NewSegment);
  EXPECT_EQ(last[0].start, 95 * kStep);
  EXPECT_EQ(last[0].stop, kLength);
  EXPECT_EQ(last[0].rate, 1.0);
  for (size_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(last[i].kind, SinkEvent::Sample);
    EXPECT_EQ(samples[last[i].sample].start, (94 + static_cast<REFERENCE_TIME>(i)) * kStep);
    EXPECT_EQ(samples[last[i].sample].discontinuity, i == 1);
  }
  EXPECT_EQ(last[6].kind, SinkEvent::EndOfStream);
}

TEST(SeekingSourcePin, ARateChangeRestartsWhereDeliveryIsInASegmentWithTheRate) {
  test_support::Watchdog watchdog(60);
  Rig rig;
  ASSERT_EQ(rig.host.Run(), S_OK);
  ASSERT_TRUE(rig.sink->WaitForSamples(3, kWaitMs));
  ASSERT_EQ(rig.host.SetRate(rig.source->pin, 2.0), S_OK);
  ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  rig.host.Stop();
  const std::vector<SinkEvent> last = rig.LastSegment();
  const std::vector<SinkSample> samples = rig.sink->Samples();
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last[0].kind, SinkEvent::NewSegment);
  EXPECT_EQ(last[0].start, 0);
  EXPECT_EQ(last[0].rate, 2.0);
  ASSERT_EQ(last[1].kind, SinkEvent::Sample);
  // Not from the start again: on from the samples delivered before.
  EXPECT_GE(samples[last[1].sample].start, 3 * kStep);
  EXPECT_TRUE(samples[last[1].sample].discontinuity);
  EXPECT_EQ(samples.back().stop, kLength);
}

TEST(SeekingSourcePin, AStopAheadNeedsNoRestartAndAStopBehindRestartsToTheEnd) {
  test_support::Watchdog watchdog(60);
  {
    Rig rig;
    ASSERT_EQ(rig.host.Run(), S_OK);
    ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
    ASSERT_EQ(rig.host.SetStop(rig.source->pin, 60 * kStep), S_OK);
    ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
    rig.host.Stop();
    EXPECT_EQ(rig.Count(SinkEvent::BeginFlush), 0u);
    EXPECT_EQ(rig.sink->Samples().back().stop, 60 * kStep);
  }
  {
    Rig rig;
    ASSERT_EQ(rig.host.Run(), S_OK);
    ASSERT_TRUE(rig.sink->WaitForSamples(5, kWaitMs));
    ASSERT_EQ(rig.host.SetStop(rig.source->pin, kStep), S_OK);
    ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
    rig.host.Stop();
    EXPECT_EQ(rig.Count(SinkEvent::BeginFlush), 1u);
    const std::vector<SinkEvent> last = rig.LastSegment();
    ASSERT_EQ(last.size(), 2u);  // the segment and its end, nothing to deliver
    EXPECT_EQ(last[0].kind, SinkEvent::NewSegment);
    EXPECT_EQ(last[0].stop, kStep);
    EXPECT_EQ(last[1].kind, SinkEvent::EndOfStream);
  }
}

TEST(SeekingSourcePin, RefusedRatesAndStartsChangeNothing) {
  test_support::Watchdog watchdog(60);
  Rig rig;
  IMediaSeeking* seeking = rig.Seeking();
  ASSERT_NE(seeking, nullptr);
  ASSERT_EQ(rig.host.Run(), S_OK);
  ASSERT_TRUE(rig.sink->WaitForSamples(1, kWaitMs));
  for (const double rate : {0.0, -1.0, std::nan("")}) EXPECT_EQ(seeking->SetRate(rate), E_INVALIDARG) << rate;
  double rate = 0;
  EXPECT_EQ(seeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  EXPECT_EQ(rig.host.Seek(rig.source->pin, kLength), E_FAIL);
  ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  rig.host.Stop();
  EXPECT_EQ(rig.Count(SinkEvent::BeginFlush), 0u);
  EXPECT_EQ(rig.Count(SinkEvent::NewSegment), 1u);
  EXPECT_EQ(rig.sink->SampleCount(), 100u);
  seeking->Release();
}

// Four threads seek at once; each restart is whole (a flush ends before the
// next begins), and a last seek from the test's thread sets the last segment.
TEST(SeekingSourcePin, SeeksFromSeveralThreadsRestartOneAtATime) {
  test_support::Watchdog watchdog(120);
  Rig rig;
  ASSERT_EQ(rig.host.Run(), S_OK);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i)
        if (rig.host.Seek(rig.source->pin, ((c * 25 + i) * 7 % 90) * kStep) != S_OK) ++failures;
    });
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(rig.host.Seek(rig.source->pin, 97 * kStep), S_OK);
  ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  rig.host.Stop();
  EXPECT_EQ(failures, 0);
  int open = 0;
  size_t flushes = 0;
  for (const SinkEvent& event : rig.sink->Events()) {
    if (event.kind == SinkEvent::BeginFlush) {
      EXPECT_EQ(open++, 0) << "a flush inside another";
    } else if (event.kind == SinkEvent::EndFlush) {
      EXPECT_EQ(open--, 1);
      ++flushes;
    }
  }
  EXPECT_EQ(flushes, 101u);
  const std::vector<SinkEvent> last = rig.LastSegment();
  const std::vector<SinkSample> samples = rig.sink->Samples();
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[0].start, 97 * kStep);
  for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(samples[last[i].sample].start, (96 + static_cast<REFERENCE_TIME>(i)) * kStep);
  EXPECT_EQ(last[4].kind, SinkEvent::EndOfStream);
}

}  // namespace
