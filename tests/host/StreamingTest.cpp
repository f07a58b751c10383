// A source filter whose pins stream numbered samples on their own threads,
// through the host to sinks: order, end of stream, stopping, seeking, two pins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <unistd.h>

#include "dshow/Streams.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "tests/support/Watchdog.h"

namespace {

constexpr CLSID kNumberSource = GuidFromText("2A4C6E80-1B3D-4F5A-9C7E-0D2F4A6C8E1B");
constexpr REFERENCE_TIME kSampleDuration = 400000;  // 40 ms

using test_support::Watchdog;

// Streams samples 0 .. count-1 of kSampleDuration each; sample k holds k in its
// first eight bytes and is a sync point when k is a multiple of 5. A seek
// flushes, stops the thread and starts it again from the sample holding the new
// start, in a new segment whose first sample is stamped 0.
class CNumberedPin : public CSourceStream, public CSourceSeeking {
 public:
  // The stop is set along with the duration, so an untouched pin ends after its last sample: 250
  // samples give 250 * 400000 = 100000000 units, or 10 seconds. CSourceSeeking gets the address of
  // m_Lock before that member is constructed, so the base constructor may keep the pointer but
  // must not lock it.
  CNumberedPin(HRESULT* phr, CSource* pFilter, LPCWSTR name, LONGLONG count)
      : CSourceStream(nullptr, phr, pFilter, name),
        CSourceSeeking(nullptr, static_cast<IPin*>(this), phr, &m_Lock), m_count(count) {
    m_rtDuration = m_rtStop = count * kSampleDuration;
  }

  // IMediaSeeking comes from the second base class, which the stream base knows nothing about, so
  // it is answered here and all other interfaces are passed on.
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT failCreate = S_OK;  // what OnThreadCreate returns
  HRESULT failAt = S_OK;      // what FillBuffer returns at sample failIndex
  // No sample has index -1, so by default no failure is injected.
  LONGLONG failIndex = -1;
  bool Streaming() const { return ThreadExists(); }

 protected:
  HRESULT GetMediaType(CMediaType* pmt) override {
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    return S_OK;
  }
  // Only the count and size are overwritten. The alignment and prefix already in the request stay
  // as they came, which TheSinksAllocatorRequirementsReachTheSamples depends on. An allocator may
  // grant something other than what was asked, hence the look at the actual size.
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 2;
    request->cbBuffer = 64;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < 64 ? E_FAIL : S_OK;
  }
  // A failure returned here makes the pin's start fail. Otherwise the position is taken from
  // m_rtStart, so a seek made while stopped takes effect on the next run. The division rounds down
  // to the sample holding the start.
  HRESULT OnThreadCreate() override {
    if (FAILED(failCreate)) return failCreate;
    CAutoLock lock(&m_Lock);
    m_next = m_rtStart / kSampleDuration;
    return S_OK;
  }
  // Runs at the beginning of each pass of the streaming loop, after a Restart too. The base time
  // comes from m_next rather than m_rtStart, so the first sample is stamped 0 even when a rate
  // change resumes mid-stream. The values are copied under the lock and delivered after it is
  // released, so no lock is held during the call downstream.
  HRESULT OnThreadStartPlay() override {
    REFERENCE_TIME start, stop;
    double rate;
    {
      CAutoLock lock(&m_Lock);
      m_base = m_next * kSampleDuration;
      m_discontinuity = true;
      start = m_rtStart;
      stop = m_rtStop;
      rate = m_dRateSeeking;
    }
    return DeliverNewSegment(start, stop, rate);
  }
  HRESULT FillBuffer(IMediaSample* pSample) override {
    CAutoLock lock(&m_Lock);
    // S_FALSE tells CSourceStream to send end of stream. A sample that starts before the stop goes
    // out whole: with a stop of 10 * 400000 the last one is sample 9.
    if (m_next >= m_count || m_next * kSampleDuration >= m_rtStop) return S_FALSE;
    if (m_next == failIndex) return failAt;
    BYTE* data = nullptr;
    const HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    // Allocator buffers are reused, so the eight bytes after the index must be cleared; the hash
    // and write test compares all sixteen.
    std::memset(data, 0, 16);
    std::memcpy(data, &m_next, sizeof m_next);
    pSample->SetActualDataLength(16);
    // Times are relative to the segment: after a seek to sample 900 the base is 900 * 400000, so
    // sample 900 starts at 0 and sample 901 at 400000.
    REFERENCE_TIME start = m_next * kSampleDuration - m_base;
    REFERENCE_TIME stop = start + kSampleDuration;
    pSample->SetTime(&start, &stop);
    pSample->SetSyncPoint(m_next % 5 == 0);
    pSample->SetDiscontinuity(m_discontinuity);
    m_discontinuity = false;
    ++m_next;
    return S_OK;
  }
  HRESULT ChangeStart() override {
    Restart(true);
    return S_OK;
  }
  // If the stream has not reached the new stop, nothing needs restarting, because FillBuffer reads
  // m_rtStop for each sample. The lock is dropped before Restart, which waits for the streaming
  // thread; that thread may itself be waiting for the lock in FillBuffer.
  HRESULT ChangeStop() override {
    bool passed;
    {
      CAutoLock lock(&m_Lock);
      passed = m_next * kSampleDuration >= m_rtStop;
    }
    if (passed) Restart(false);
    return S_OK;
  }
  // The sink learns the rate from the new segment, so a restart is needed, but the position is
  // kept. Samples dropped by the flush are not sent again.
  HRESULT ChangeRate() override {
    Restart(false);
    return S_OK;
  }

 private:
  // Repositions only once the thread has stopped, so that no sample of the new
  // position goes out in the old segment. Without a thread, OnThreadCreate
  // positions at the start.
  void Restart(bool reposition) {
    if (!ThreadExists()) return;
    // Flushing comes before Stop because the thread may be blocked in a delivery; the flush lets
    // the sink release it, and only then can it answer the stop command.
    DeliverBeginFlush();
    Sleep(2);  // the thread goes on delivering into the flush, which must refuse it
    Stop();
    if (reposition) {
      CAutoLock lock(&m_Lock);
      m_next = m_rtStart / kSampleDuration;
    }
    // The flush ends only after the thread has stopped, so no old sample can slip in behind it.
    // Pause then sets the same thread looping again, which calls OnThreadStartPlay but not
    // OnThreadCreate; that is why the new position is set above.
    DeliverEndFlush();
    Pause();
  }

  // Shared with CSourceSeeking, so one lock covers the start, stop and rate as well as m_next,
  // m_base and m_discontinuity.
  CCritSec m_Lock;
  const LONGLONG m_count;
  LONGLONG m_next = 0;
  // Media time of the first sample of the current segment, subtracted from each sample's time.
  REFERENCE_TIME m_base = 0;
  bool m_discontinuity = false;
};

class CNumberedSource : public CSource {
 public:
  // Each pin gets its own name by adding its number to the final digit, Out0, Out1 and so on,
  // which holds for up to ten pins. A pin registers itself with the source in its base
  // constructor, so the vector only gives the tests typed access.
  CNumberedSource(int pinCount, LONGLONG count) : CSource(nullptr, nullptr, kNumberSource, &m_hr) {
    for (int i = 0; i < pinCount; ++i) {
      WCHAR name[] = WIDE("Out0");
      name[3] = static_cast<WCHAR>(name[3] + i);
      this->pins.push_back(new CNumberedPin(&m_hr, this, name, count));
    }
  }
  std::vector<CNumberedPin*> pins;

 private:
  HRESULT m_hr = S_OK;
};

// Reads back the number FillBuffer stored; data shorter than eight bytes gives -1, which matches
// no sample.
LONGLONG IndexOf(const SinkSample& s) {
  LONGLONG k = -1;
  if (s.data.size() >= sizeof k) std::memcpy(&k, s.data.data(), sizeof k);
  return k;
}

// A host with one numbered source of `pins` pins, each connected to its own sink.
struct Streaming {
  Streaming(int pins, LONGLONG count) : source(new CNumberedSource(pins, count)) {
    EXPECT_EQ(host.AddFilter(source, WIDE("numbers")), S_OK);
    for (int i = 0; i < pins; ++i) {
      auto* sink = new CSinkFilter(MEDIATYPE_Stream);
      // IndexOf needs the sample bytes, so the sink has to keep them.
      sink->SetKeepData(true);
      sinks.push_back(sink);
      EXPECT_EQ(host.AddFilter(sink, nullptr), S_OK);
      EXPECT_EQ(host.Connect(source->pins[size_t(i)], sink->GetPin(0)), S_OK);
    }
  }
  CNumberedPin* Pin(int i = 0) { return source->pins[size_t(i)]; }
  CGraphHost host;
  CNumberedSource* source;
  std::vector<CSinkFilter*> sinks;
};

// The samples after the last new segment, as indexes.
std::vector<LONGLONG> LastSegment(CSinkFilter* sink, SinkEvent* segment = nullptr) {
  // Each new segment discards what was gathered before it, so after seeks or restarts only the
  // last run remains. The optional segment is left untouched if no segment event was recorded.
  const auto events = sink->Events();
  const auto samples = sink->Samples();
  std::vector<LONGLONG> indexes;
  for (const auto& e : events) {
    if (e.kind == SinkEvent::NewSegment) {
      indexes.clear();
      if (segment) *segment = e;
    } else if (e.kind == SinkEvent::Sample) {
      indexes.push_back(IndexOf(samples[e.sample]));
    }
  }
  return indexes;
}

TEST(Streaming, EverySampleArrivesInOrderThenEndOfStream) {
  Watchdog watchdog;
  Streaming s(1, 250);
  ASSERT_EQ(s.host.Run(), S_OK);
  ASSERT_EQ(s.host.WaitForEndOfStream(10000), S_OK);
  const auto samples = s.sinks[0]->Samples();
  ASSERT_EQ(samples.size(), 250u);
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_EQ(IndexOf(samples[k]), LONGLONG(k));
    EXPECT_EQ(samples[k].timeResult, S_OK);
    EXPECT_EQ(samples[k].start, LONGLONG(k) * kSampleDuration);
    EXPECT_EQ(samples[k].stop, LONGLONG(k + 1) * kSampleDuration);
    EXPECT_EQ(samples[k].sync, k % 5 == 0);
    EXPECT_EQ(samples[k].discontinuity, k == 0);
    EXPECT_FALSE(samples[k].preroll);
  }
  const auto events = s.sinks[0]->Events();
  // One new segment, 250 samples and one end of stream.
  ASSERT_EQ(events.size(), 252u);
  EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
  EXPECT_EQ(events.front().start, 0);
  EXPECT_EQ(events.front().stop, 250 * kSampleDuration);
  EXPECT_EQ(events.front().rate, 1.0);
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  // The renderer told the graph it is complete, naming itself.
  const auto graphEvents = s.host.Events();
  ASSERT_EQ(graphEvents.size(), 1u);
  EXPECT_EQ(graphEvents[0].code, EC_COMPLETE);
  // The event carries an IBaseFilter pointer, so the sink is cast to that base before its address
  // is compared.
  EXPECT_EQ(graphEvents[0].param2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(s.sinks[0])));
  EXPECT_EQ(s.host.Stop(), S_OK);
  EXPECT_FALSE(s.Pin()->Streaming());
}

TEST(Streaming, StopDuringDeliveryEndsTheThreadAndARunStartsOver) {
  // With and without a sink that holds each sample until it is stopped.
  for (DWORD delay : {DWORD(0), INFINITE}) {
    Watchdog watchdog;
    // About 10^12 samples, so the stream cannot finish before Stop; the end time, near 4.4 *
    // 10^17, still fits in 64 bits.
    Streaming s(1, LONGLONG(1) << 40);
    s.sinks[0]->SetRenderDelay(delay);
    ASSERT_EQ(s.host.Run(), S_OK);
    // A sink that holds its sample indefinitely can only ever report the first one, so waiting for
    // more would time out.
    ASSERT_TRUE(s.sinks[0]->WaitForSamples(delay ? 1 : 50, 10000));
    ASSERT_EQ(s.host.Stop(), S_OK);
    EXPECT_FALSE(s.Pin()->Streaming());
    const size_t count = s.sinks[0]->SampleCount();
    Sleep(20);
    EXPECT_EQ(s.sinks[0]->SampleCount(), count) << "a sample arrived after Stop";
    // A zero timeout only polls: being stopped must not count as having reached the end.
    EXPECT_EQ(s.host.WaitForEndOfStream(0), VFW_E_TIMEOUT);

    s.sinks[0]->Clear();
    s.sinks[0]->SetRenderDelay(0);
    ASSERT_EQ(s.host.Run(), S_OK);
    ASSERT_TRUE(s.sinks[0]->WaitForSamples(3, 10000));
    ASSERT_EQ(s.host.Stop(), S_OK);
    const auto again = LastSegment(s.sinks[0]);
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(again[0], 0);
    EXPECT_EQ(again[2], 2);
  }
}

TEST(Streaming, SeekWhileStreamingFlushesAndRestartsInANewSegment) {
  Watchdog watchdog;
  Streaming s(1, 1000);
  s.sinks[0]->SetRenderDelay(1);  // slow enough that the seek lands mid-stream
  ASSERT_EQ(s.host.Run(), S_OK);
  ASSERT_TRUE(s.sinks[0]->WaitForSamples(10, 10000));
  // One unit past the start of sample 900: the segment reports the exact time asked for, while the
  // division rounds down and delivery begins with sample 900, stamped 0.
  ASSERT_EQ(s.host.Seek(s.Pin(), 900 * kSampleDuration + 1), S_OK);
  ASSERT_EQ(s.host.WaitForEndOfStream(10000), S_OK);

  const auto events = s.sinks[0]->Events();
  const auto samples = s.sinks[0]->Samples();
  size_t begin = 0, end = 0, segment = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == SinkEvent::BeginFlush) begin = i;
    if (events[i].kind == SinkEvent::EndFlush) end = i;
    if (events[i].kind == SinkEvent::NewSegment) segment = i;
  }
  // Event 0 is the first new segment, so a begin of 0 would mean no flush was seen.
  ASSERT_GT(begin, 0u);
  EXPECT_EQ(end, begin + 1) << "something arrived during the flush";
  EXPECT_EQ(segment, end + 1);
  EXPECT_EQ(events[segment].start, 900 * kSampleDuration + 1);
  // Before the flush a run from 0 in order; after it 900 .. 999 from time 0.
  for (size_t i = 1; i < begin; ++i) {
    ASSERT_EQ(events[i].kind, SinkEvent::Sample);
    EXPECT_EQ(IndexOf(samples[events[i].sample]), LONGLONG(i - 1));
  }
  const auto after = LastSegment(s.sinks[0]);
  ASSERT_EQ(after.size(), 100u);
  for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], LONGLONG(900 + k));
  const SinkSample& first = samples[events[segment + 1].sample];
  EXPECT_TRUE(first.discontinuity);
  EXPECT_EQ(first.start, 0);
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, RepeatedSeeksAndRateChangesFromAnotherThreadDoNotDeadlock) {
  Watchdog watchdog(60);
  Streaming s(1, 400);
  ASSERT_EQ(s.host.Run(), S_OK);
  std::mt19937 random(7);
  LONGLONG last = 0;
  double rate = 1.0;
  for (int i = 0; i < 60; ++i) {
    last = std::uniform_int_distribution<LONGLONG>(0, 399)(random);
    // The rate changes at i = 3, 10 and so on up to 59, each time just before a seek. The final
    // segment therefore carries both the last seek position and the last rate, 60.0.
    if (i % 7 == 3) {
      rate = 1.0 + i;
      ASSERT_EQ(s.host.SetRate(s.Pin(), rate), S_OK);
    }
    ASSERT_EQ(s.host.Seek(s.Pin(), last * kSampleDuration), S_OK);
    Sleep(std::uniform_int_distribution<DWORD>(0, 2)(random));
  }
  ASSERT_EQ(s.host.WaitForEndOfStream(10000), S_OK);
  SinkEvent segment{};
  const auto after = LastSegment(s.sinks[0], &segment);
  EXPECT_EQ(segment.start, last * kSampleDuration);
  EXPECT_EQ(segment.rate, rate);
  ASSERT_EQ(after.size(), size_t(400 - last));
  for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], last + LONGLONG(k));
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, StoppingWhileAnotherThreadSeeksDoesNotDeadlock) {
  Watchdog watchdog(60);
  Streaming s(1, 200);
  std::atomic<bool> done{false};
  std::thread seeker([&] {
    std::mt19937 random(3);
    while (!done) {
      const LONGLONG to = std::uniform_int_distribution<LONGLONG>(0, 199)(random);
      const HRESULT hr = s.host.Seek(s.Pin(), to * kSampleDuration);
      EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(s.host.Run(), S_OK);
    // Pauses of 0, 1 and 2 ms vary how far the stream has got when it is stopped.
    Sleep(i % 3);
    ASSERT_EQ(s.host.Stop(), S_OK);
    EXPECT_FALSE(s.Pin()->Streaming());
  }
  done = true;
  // The seeker must be finished before the last seek, or it could move the start again.
  seeker.join();
  // Still in working order: a last run from a known start reaches the end.
  ASSERT_EQ(s.host.Seek(s.Pin(), 190 * kSampleDuration), S_OK);
  ASSERT_EQ(s.host.Run(), S_OK);
  ASSERT_EQ(s.host.WaitForEndOfStream(10000), S_OK);
  const auto tail = LastSegment(s.sinks[0]);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), 199);
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, AnEarlierStopEndsTheStreamThere) {
  Watchdog watchdog;
  Streaming s(1, 1000);
  s.sinks[0]->SetRenderDelay(1);
  ASSERT_EQ(s.host.Run(), S_OK);
  ASSERT_TRUE(s.sinks[0]->WaitForSamples(20, 10000));
  ASSERT_EQ(s.host.SetStop(s.Pin(), 10 * kSampleDuration), S_OK);  // already passed: restart
  ASSERT_EQ(s.host.WaitForEndOfStream(10000), S_OK);
  const auto events = s.sinks[0]->Events();
  ASSERT_GE(events.size(), 2u);
  // At least 20 samples had gone out, so m_next is already beyond the new stop of 10. FillBuffer
  // returns S_FALSE at once, and the new segment is followed directly by end of stream.
  EXPECT_EQ(events[events.size() - 2].kind, SinkEvent::NewSegment);
  EXPECT_EQ(events[events.size() - 2].stop, 10 * kSampleDuration);
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, TwoPinsStreamAtOnceAndASeekOnOneLeavesTheOther) {
  Watchdog watchdog;
  Streaming s(2, 300);
  for (auto* sink : s.sinks) sink->SetRenderDelay(1);
  ASSERT_EQ(s.host.Run(), S_OK);
  // Waits on the second sink because its pin is the one sought, so the seek interrupts a stream in
  // progress.
  ASSERT_TRUE(s.sinks[1]->WaitForSamples(5, 10000));
  ASSERT_EQ(s.host.Seek(s.Pin(1), 250 * kSampleDuration), S_OK);
  ASSERT_EQ(s.host.WaitForEndOfStream(20000), S_OK);
  EXPECT_TRUE(s.sinks[0]->IsEndOfStream());
  EXPECT_TRUE(s.sinks[1]->IsEndOfStream());

  const auto whole = LastSegment(s.sinks[0]);
  ASSERT_EQ(whole.size(), 300u);
  for (size_t k = 0; k < whole.size(); ++k) EXPECT_EQ(whole[k], LONGLONG(k));
  for (const auto& e : s.sinks[0]->Events()) EXPECT_NE(e.kind, SinkEvent::BeginFlush);
  const auto tail = LastSegment(s.sinks[1]);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), 250);
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, AFailedThreadStartFailsThePauseAndLeavesNoThread) {
  Watchdog watchdog;
  Streaming s(2, 10);
  // Only one of the two pins fails, so the test also shows that the other is left without a
  // running thread.
  s.Pin(1)->failCreate = E_OUTOFMEMORY;
  EXPECT_EQ(s.host.Pause(), E_OUTOFMEMORY);
  EXPECT_EQ(s.host.State(), State_Stopped);
  EXPECT_FALSE(s.Pin(0)->Streaming());
  EXPECT_FALSE(s.Pin(1)->Streaming());
  FILTER_STATE state;
  s.source->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  // With the fault removed, the same graph has to run to its end, so the failed start left nothing
  // behind that blocks a retry.
  s.Pin(1)->failCreate = S_OK;
  ASSERT_EQ(s.host.Run(), S_OK);
  EXPECT_EQ(s.host.WaitForEndOfStream(10000), S_OK);
}

TEST(Streaming, AFillBufferErrorEndsTheStreamAndAbortsTheGraph) {
  Watchdog watchdog;
  Streaming s(1, 100);
  s.Pin()->failIndex = 5;
  s.Pin()->failAt = E_UNEXPECTED;
  ASSERT_EQ(s.host.Run(), S_OK);
  const HRESULT hr = s.host.WaitForEndOfStream(10000);
  // End of stream and the abort are sent one after the other, so the wait may report either.
  EXPECT_TRUE(hr == S_OK || hr == E_UNEXPECTED) << std::hex << hr;
  // Samples 0 to 4 were delivered before the failure at index 5.
  EXPECT_EQ(s.sinks[0]->SampleCount(), 5u);
  EXPECT_EQ(s.sinks[0]->Events().back().kind, SinkEvent::EndOfStream);
  // The abort follows the end of stream on the streaming thread.
  bool aborted = false;
  for (int tries = 0; !aborted && tries < 5000; ++tries) {
    for (const auto& e : s.host.Events())
      if (e.code == EC_ERRORABORT && e.param1 == E_UNEXPECTED) aborted = true;
    if (!aborted) Sleep(1);
  }
  EXPECT_TRUE(aborted);
  EXPECT_EQ(s.host.Stop(), S_OK);
}

TEST(Streaming, TheSinksAllocatorRequirementsReachTheSamples) {
  Watchdog watchdog;
  CGraphHost host;
  auto* source = new CNumberedSource(1, 5);
  auto* sink = new CSinkFilter;
  // Asks for 64-byte alignment and a 16-byte prefix. The alignment applies to the start of the
  // prefix, so a sample's data lies 16 bytes past a multiple of 64.
  sink->SetAllocatorRequirements({0, 0, 64, 16});
  ASSERT_EQ(host.AddFilter(source, nullptr), S_OK);
  ASSERT_EQ(host.AddFilter(sink, nullptr), S_OK);
  ASSERT_EQ(host.Connect(source->pins[0], sink->GetPin(0)), S_OK);
  ASSERT_EQ(host.Run(), S_OK);
  ASSERT_EQ(host.WaitForEndOfStream(10000), S_OK);
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 5u);
  for (const auto& sample : samples) {
    EXPECT_EQ((sample.address - 16) % 64, 0u);
    EXPECT_GE(sample.bufferSize, 64);
  }
}

TEST(Streaming, HashAndWriteSinksSeeTheDeliveredBytes) {
  Watchdog watchdog;
  // The process id keeps test programs running at the same time from sharing a file.
  const std::string path =
      testing::TempDir() + "streamed_samples_" + std::to_string(getpid()) + ".bin";
  CGraphHost host;
  auto* source = new CNumberedSource(2, 30);
  auto* hash = new CHashSink;
  HRESULT hr = S_OK;
  auto* writer = new CWriteSink(path, GUID_NULL, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(host.AddFilter(source, nullptr), S_OK);
  ASSERT_EQ(host.AddFilter(hash, nullptr), S_OK);
  ASSERT_EQ(host.AddFilter(writer, nullptr), S_OK);
  ASSERT_EQ(host.Connect(source->pins[0], hash->GetPin(0)), S_OK);
  ASSERT_EQ(host.Connect(source->pins[1], writer->GetPin(0)), S_OK);
  ASSERT_EQ(host.Run(), S_OK);
  ASSERT_EQ(host.WaitForEndOfStream(10000), S_OK);
  ASSERT_EQ(host.Stop(), S_OK);
  // The writer is closed before the file is read back, so that everything written is in it.
  ASSERT_TRUE(writer->Close());

  // Both pins send the same 30 samples, so one expected sequence serves the hashes and the file:
  // 30 * 16 = 480 bytes.
  std::vector<unsigned char> expected;
  const auto hashed = hash->Samples();
  ASSERT_EQ(hashed.size(), 30u);
  for (LONGLONG k = 0; k < 30; ++k) {
    unsigned char sample[16] = {};
    std::memcpy(sample, &k, sizeof k);
    EXPECT_EQ(hashed[size_t(k)].md5, Md5Hex(sample, sizeof sample));
    expected.insert(expected.end(), sample, sample + sizeof sample);
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // One byte more than expected, so a file that is too long reads as 481 bytes and fails the
  // comparison rather than being cut to fit.
  std::vector<unsigned char> written(expected.size() + 1);
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  std::remove(path.c_str());
  EXPECT_EQ(written, expected);
}

}  // namespace
