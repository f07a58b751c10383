// The compressed stream pin on hand-built movies, streamed through the graph
// host into recording sinks: time stamps, flags, segments and end of stream;
// the decoder configuration in front of sync samples and the buffer size;
// seeking (start, stop, rate) before and during streaming, including starts
// inside a group of pictures (delivered from the sync sample before, as
// preroll), the stop position ending the stream, and presentation-time stamps
// (from the segment's start) for video with composition offsets; two pins of one file at once, and stops
// during delivery. Every sample's bytes say which sample it is, so a wrong,
// repeated or missing sample shows. Every wait has a time-out and a watchdog
// ends the program if a test hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compressed/CompressedStreamPin.h"
#include "compressed/MediaTypes.h"
#include "compressed/TrackSource.h"
#include "dshow/Streams.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "movie/Track.h"
#include "platform/Uuids.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/Watchdog.h"

using namespace fixture;

namespace {

constexpr REFERENCE_TIME kSample = 400000;  // 40 ms
constexpr DWORD kWaitMs = 10000;

using test_support::Watchdog;

// ---- movies ----------------------------------------------------------------------

// One track of a hand-built movie. Sample k of a track holds its tag byte, then
// k (32 bits, big-endian), then filler.
struct TrackShape {
  bool video = true;  // 'mp4v' with a 14-byte decoder configuration; else 'mp4a' (AAC)
  uint8_t tag = 'V';
  uint32_t count = 250;
  uint32_t timeScale = 600;
  uint32_t delta = 24;  // 40 ms
  uint32_t syncEvery = 5;  // a sync sample every so many; 0: no 'stss'
  std::vector<uint32_t> offsets;  // composition offsets in media units, one per sample; empty: no 'ctts'
  uint32_t samplesPerChunk = 10;
  std::vector<uint32_t> sizes;  // empty: the default sizes below
  uint32_t unreadableChunk = 0;  // 1-based chunk whose offset lies past the end of the file; 0: none
  // Video: a second 'mp4v' description with this decoder configuration, for
  // the samples from 1-based chunk secondFromChunk on; empty: one description.
  Bytes secondConfig;
  uint32_t secondFromChunk = 0;
};

// An AAC track of count samples of 1024 frames each at timeScale, every one a
// sync sample.
TrackShape AudioTrack(uint32_t count, uint32_t timeScale) {
  TrackShape audio;
  audio.video = false;
  audio.tag = 'A';
  audio.count = count;
  audio.timeScale = timeScale;
  audio.delta = 1024;
  audio.syncEvery = 0;
  return audio;
}

// Sample 0 (a sync sample) has 3,000 bytes and sample 1 (not one) 5,000, the largest.
uint32_t DefaultSize(uint32_t k) {
  if (k == 0) return 3000;
  if (k == 1) return 5000;
  return 200 + (k * 37) % 300;
}

const Bytes kVideoConfig = Pattern(14, 3);  // the 'esds' decoder configuration of the video tracks

struct BuiltMovie {
  std::unique_ptr<TempFile> file;
  std::vector<TrackShape> shapes;
  std::vector<std::vector<Bytes>> samples;  // per track, per sample
};

BuiltMovie BuildMovie(const std::vector<TrackShape>& shapes) {
  BuiltMovie movie;
  movie.shapes = shapes;
  Bytes media;
  std::vector<std::vector<uint32_t>> chunkOffsets(shapes.size());
  uint32_t chunks = 0;
  for (size_t t = 0; t < shapes.size(); ++t) {
    const TrackShape& s = shapes[t];
    std::vector<Bytes> samples;
    for (uint32_t k = 0; k < s.count; ++k) {
      const uint32_t size = s.sizes.empty() ? DefaultSize(k) : s.sizes.at(k);
      Bytes b = Pattern(size, 1000u * s.tag + k);
      b.at(0) = s.tag;
      for (int i = 0; i < 4; ++i) b.at(1 + i) = static_cast<uint8_t>(k >> (24 - 8 * i));
      samples.push_back(std::move(b));
    }
    movie.samples.push_back(std::move(samples));
    chunks = std::max(chunks, (s.count + s.samplesPerChunk - 1) / s.samplesPerChunk);
  }
  // Chunks of the tracks interleave in the media data.
  for (uint32_t c = 0; c < chunks; ++c) {
    for (size_t t = 0; t < shapes.size(); ++t) {
      const TrackShape& s = shapes[t];
      const uint32_t first = c * s.samplesPerChunk;
      if (first >= s.count) continue;
      chunkOffsets[t].push_back(static_cast<uint32_t>(kMediaDataOffset + media.size()));
      for (uint32_t k = first; k < std::min(s.count, first + s.samplesPerChunk); ++k)
        media.insert(media.end(), movie.samples[t][k].begin(), movie.samples[t][k].end());
    }
  }

  MoviePlan plan;
  plan.timeScale = 600;
  plan.duration = 0;
  for (size_t t = 0; t < shapes.size(); ++t) {
    const TrackShape& s = shapes[t];
    TrackPlan tp;
    tp.trackId = static_cast<uint32_t>(t + 1);
    tp.timeScale = s.timeScale;
    tp.duration = uint64_t{s.count} * s.delta;
    tp.tkhdDuration = tp.duration * 600 / s.timeScale;
    plan.duration = std::max(plan.duration, tp.tkhdDuration);
    if (s.video) {
      tp.handler = "vide";
      tp.width = 176;
      tp.height = 144;
      EsdsDescription e;
      e.objectType = 0x20;
      e.streamTypeByte = 0x11;
      e.avgBitRate = 500000;
      e.decoderSpecificInfo = kVideoConfig;
      tp.sampleEntries = {VisualEntry("mp4v", 176, 144, {Esds(e)})};
      if (!s.secondConfig.empty()) {
        e.decoderSpecificInfo = s.secondConfig;
        tp.sampleEntries.push_back(VisualEntry("mp4v", 176, 144, {Esds(e)}));
      }
    } else {
      tp.handler = "soun";
      tp.width = tp.height = 0;
      EsdsDescription e;
      e.objectType = 0x40;
      e.decoderSpecificInfo = Bytes{0x12, 0x10};
      tp.sampleEntries = {SoundEntry({}, {Esds(e)})};
    }
    tp.stts = Stts({{s.count, s.delta}});
    if (!s.offsets.empty()) {
      Runs runs;
      for (uint32_t o : s.offsets) runs.push_back({1, o});
      tp.ctts = Ctts(runs);
    }
    if (s.syncEvery) {
      std::vector<uint32_t> numbers;
      for (uint32_t k = 0; k < s.count; k += s.syncEvery) numbers.push_back(k + 1);
      tp.stss = Stss(numbers);
    }
    // One entry where the samples per chunk or the description change.
    std::vector<StscEntry> stsc;
    const auto trackChunks = static_cast<uint32_t>(chunkOffsets[t].size());
    for (uint32_t c = 1; c <= trackChunks; ++c) {
      const uint32_t n = std::min(s.samplesPerChunk, s.count - (c - 1) * s.samplesPerChunk);
      const uint32_t d = s.secondFromChunk && c >= s.secondFromChunk ? 2 : 1;
      if (stsc.empty() || stsc.back().samplesPerChunk != n || stsc.back().sampleDescriptionIndex != d)
        stsc.push_back({c, n, d});
    }
    tp.stsc = Stsc(stsc);
    std::vector<uint32_t> sizes;
    for (const Bytes& b : movie.samples[t]) sizes.push_back(static_cast<uint32_t>(b.size()));
    tp.stsz = Stsz(sizes);
    if (s.unreadableChunk) chunkOffsets[t].at(s.unreadableChunk - 1) = 0xFFFFFF00u;
    tp.stco = Stco(chunkOffsets[t]);
    plan.tracks.push_back(tp);
  }
  movie.file = std::make_unique<TempFile>(MovieFileBytes(media, Moov(plan).Build()));
  return movie;
}

// ---- sinks -----------------------------------------------------------------------

// A recording sink that can hold the streaming thread inside a chosen sample, as
// a renderer waiting for its presentation time would, until it is opened, or a
// flush or stop releases it.
class CHoldingSink : public CSinkFilter {
 public:
  explicit CHoldingSink(const GUID& major = GUID_NULL) : CSinkFilter(major), m_evHeld(TRUE), m_evOpen(TRUE) {
    SetKeepData(true);
  }
  // Holds the sample that brings the count of recorded samples to count.
  void HoldAt(size_t count) {
    m_evHeld.Reset();
    m_evOpen.Reset();
    m_holdAt.store(count);
  }
  bool WaitHeld(DWORD ms = kWaitMs) { return m_evHeld.Wait(ms); }
  void Open() {
    m_holdAt.store(SIZE_MAX);
    m_evOpen.Set();
  }

 protected:
  HRESULT DoRenderSample(IMediaSample* sample) override {
    const HRESULT hr = CSinkFilter::DoRenderSample(sample);
    if (SampleCount() == m_holdAt.load()) {
      m_evHeld.Set();
      const HANDLE waits[2] = {m_evOpen, m_ThreadSignal};
      WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
    }
    return hr;
  }

 private:
  CAMEvent m_evHeld, m_evOpen;
  std::atomic<size_t> m_holdAt{SIZE_MAX};
};

// What a sink recorded, cut into segments at each new segment.
struct Segment {
  SinkEvent begin{};
  std::vector<SinkSample> samples;
  bool ended = false;  // end of stream inside it
};

struct Trace {
  std::vector<Segment> segments;
  int flushes = 0;
  bool beforeFirstSegment = false;  // a sample or end of stream arrived before any new segment
};

Trace TraceOf(CSinkFilter* sink) {
  Trace trace;
  const auto samples = sink->Samples();
  for (const SinkEvent& e : sink->Events()) {
    switch (e.kind) {
      case SinkEvent::NewSegment:
        trace.segments.push_back(Segment{e, {}, false});
        break;
      case SinkEvent::Sample:
        if (trace.segments.empty()) trace.beforeFirstSegment = true;
        else trace.segments.back().samples.push_back(samples.at(e.sample));
        break;
      case SinkEvent::EndOfStream:
        if (trace.segments.empty()) trace.beforeFirstSegment = true;
        else trace.segments.back().ended = true;
        break;
      case SinkEvent::BeginFlush:
        ++trace.flushes;
        break;
      case SinkEvent::EndFlush:
        break;
    }
  }
  return trace;
}

// ---- a source over one built movie, connected to sinks --------------------------

struct Rig {
  explicit Rig(const std::vector<TrackShape>& shapes) : movie(BuildMovie(shapes)) {
    const std::u16string path = movie.file->WidePath();
    int32_t status = -1;
    source = new CTrackSource(path.c_str(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(host.AddFilter(source, WIDE("movie")), S_OK);
  }
  // A pin for the track, connected to a new holding sink.
  CCompressedStreamPin* AddPin(uint32_t track, CHoldingSink** sink = nullptr) {
    HRESULT hr = E_FAIL;
    CCompressedStreamPin* pin = source->AddTrackPin(track, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(pin, nullptr);
    if (!pin) return nullptr;
    auto* s = new CHoldingSink;
    EXPECT_EQ(host.AddFilter(s, nullptr), S_OK);
    EXPECT_EQ(host.Connect(pin, s->GetPin(0)), S_OK);
    pins.push_back(pin);
    sinks.push_back(s);
    if (sink) *sink = s;
    return pin;
  }
  // The sample a delivered one holds: its index, or -1 when its bytes are not
  // exactly those of a stored sample of the track (behind the configuration on
  // video sync samples).
  int64_t IndexOf(const SinkSample& s, size_t track = 0) const {
    const TrackShape& shape = movie.shapes.at(track);
    size_t skip = 0;
    if (shape.video && s.sync) {
      if (s.data.size() < kVideoConfig.size() || !std::equal(kVideoConfig.begin(), kVideoConfig.end(), s.data.begin()))
        return -1;
      skip = kVideoConfig.size();
    }
    if (s.data.size() < skip + 5 || s.data[skip] != shape.tag) return -1;
    uint32_t k = 0;
    for (int i = 0; i < 4; ++i) k = k << 8 | s.data[skip + 1 + i];
    if (k >= shape.count) return -1;
    const Bytes& stored = movie.samples[track][k];
    if (s.data.size() != skip + stored.size() || !std::equal(stored.begin(), stored.end(), s.data.begin() + skip))
      return -1;
    return k;
  }
  // Runs the graph and waits until every pin has delivered its end of stream.
  ::testing::AssertionResult RunToEnd() {
    const HRESULT run = host.Run();
    if (run != S_OK) return ::testing::AssertionFailure() << "Run returned " << run;
    const HRESULT end = host.WaitForEndOfStream(kWaitMs);
    if (end != S_OK) return ::testing::AssertionFailure() << "WaitForEndOfStream returned " << end;
    return ::testing::AssertionSuccess();
  }
  std::vector<int64_t> Indexes(const Segment& segment, size_t track = 0) const {
    std::vector<int64_t> out;
    for (const SinkSample& s : segment.samples) out.push_back(IndexOf(s, track));
    return out;
  }

  BuiltMovie movie;  // outlives the host, which releases the source
  CGraphHost host;
  CTrackSource* source = nullptr;
  std::vector<CCompressedStreamPin*> pins;
  std::vector<CHoldingSink*> sinks;
};

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t k = first; k <= last; ++k) out.push_back(k);
  return out;
}

constexpr REFERENCE_TIME kDuration = 250 * kSample;  // the default track: 10 s

// ---- streaming from the start -------------------------------------------------------

TEST(CompressedStreamPin, StreamsEverySampleWithStampsFlagsAndOneSegment) {
  Watchdog watchdog;
  Rig rig({TrackShape{}});
  CHoldingSink* sink = nullptr;
  ASSERT_NE(rig.AddPin(0, &sink), nullptr);
  EXPECT_EQ(*sink->GetConnectionType().Type(), MEDIATYPE_Video);
  ASSERT_TRUE(rig.RunToEnd());

  const Trace trace = TraceOf(sink);
  EXPECT_FALSE(trace.beforeFirstSegment);
  EXPECT_EQ(trace.flushes, 0);
  ASSERT_EQ(trace.segments.size(), 1u);
  const Segment& seg = trace.segments[0];
  EXPECT_EQ(seg.begin.start, 0);
  EXPECT_EQ(seg.begin.stop, kDuration);
  EXPECT_EQ(seg.begin.rate, 1.0);
  EXPECT_TRUE(seg.ended);
  EXPECT_EQ(rig.Indexes(seg), Range(0, 249));
  ASSERT_EQ(seg.samples.size(), 250u);
  for (size_t k = 0; k < seg.samples.size(); ++k) {
    SCOPED_TRACE(k);
    const SinkSample& s = seg.samples[k];
    EXPECT_EQ(s.timeResult, S_OK);
    EXPECT_EQ(s.start, REFERENCE_TIME(k) * kSample);
    EXPECT_EQ(s.stop, REFERENCE_TIME(k + 1) * kSample);
    EXPECT_EQ(s.discontinuity, k == 0);
    EXPECT_EQ(s.sync, k % 5 == 0);
    EXPECT_FALSE(s.preroll);
    EXPECT_FALSE(s.typeChanged);
  }
  // The end of the stream follows the last sample and nothing else does.
  const auto events = sink->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  EXPECT_EQ(rig.host.Stop(), S_OK);
}

TEST(CompressedStreamPin, SyncSamplesCarryTheDecoderConfigurationAndTheBufferHoldsTheLargest) {
  Watchdog watchdog;
  Rig rig({TrackShape{}});
  CHoldingSink* sink = nullptr;
  CCompressedStreamPin* pin = rig.AddPin(0, &sink);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->GetConfigPrefix(), kVideoConfig);
  ASSERT_TRUE(rig.RunToEnd());
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 250u);
  // Sample 0: a sync sample of 3,000 bytes, delivered as 3,014 beginning with
  // the configuration; sample 1: 5,000 bytes as stored.
  EXPECT_TRUE(samples[0].sync);
  EXPECT_EQ(samples[0].size, 3014);
  EXPECT_TRUE(std::equal(kVideoConfig.begin(), kVideoConfig.end(), samples[0].data.begin()));
  EXPECT_FALSE(samples[1].sync);
  EXPECT_EQ(samples[1].size, 5000);
  EXPECT_EQ(samples[1].data, rig.movie.samples[0][1]);
  for (const SinkSample& s : samples) EXPECT_EQ(s.bufferSize, 5014);
}

TEST(CompressedStreamPin, WithoutSyncTableEverySampleIsSyncAndCarriesTheConfiguration) {
  Watchdog watchdog;
  TrackShape shape;
  shape.count = 12;
  shape.syncEvery = 0;
  shape.sizes = {300, 5000, 40, 41, 42, 43, 44, 45, 46, 47, 48, 4999};  // the largest in its buffer with the prefix
  Rig rig({shape});
  CHoldingSink* sink = nullptr;
  ASSERT_NE(rig.AddPin(0, &sink), nullptr);
  ASSERT_TRUE(rig.RunToEnd());
  const Trace trace = TraceOf(sink);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(rig.Indexes(trace.segments[0]), Range(0, 11));
  for (size_t k = 0; k < trace.segments[0].samples.size(); ++k) {
    const SinkSample& s = trace.segments[0].samples[k];
    EXPECT_TRUE(s.sync) << k;
    EXPECT_EQ(s.size, LONG(shape.sizes[k] + 14)) << k;
  }
}

TEST(CompressedStreamPin, AudioSamplesGoOutAsStoredWithTheirStamps) {
  Watchdog watchdog;
  TrackShape audio = AudioTrack(40, 22050);
  Rig rig({audio});
  CHoldingSink* sink = nullptr;
  CCompressedStreamPin* pin = rig.AddPin(0, &sink);
  ASSERT_NE(pin, nullptr);
  EXPECT_TRUE(pin->GetConfigPrefix().empty());
  ASSERT_TRUE(rig.RunToEnd());
  const Trace trace = TraceOf(sink);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(rig.Indexes(trace.segments[0]), Range(0, 39));
  for (size_t k = 0; k < trace.segments[0].samples.size(); ++k) {
    const SinkSample& s = trace.segments[0].samples[k];
    // 1024 / 22050 s, rounded to 100 ns, per sample from 0.
    const auto at = [](double n) { return REFERENCE_TIME(std::floor(n * 1024 * 1e7 / 22050 + 0.5)); };
    EXPECT_EQ(s.start, at(double(k))) << k;
    EXPECT_EQ(s.stop - s.start, at(1)) << k;
    EXPECT_TRUE(s.sync);
  }
}

TEST(CompressedStreamPin, ASampleThatCannotBeReadEndsTheStreamWithoutAnError) {
  Watchdog watchdog;
  TrackShape shape;
  shape.count = 30;
  shape.unreadableChunk = 2;  // samples 10 to 19
  Rig rig({shape});
  CHoldingSink* sink = nullptr;
  ASSERT_NE(rig.AddPin(0, &sink), nullptr);
  ASSERT_TRUE(rig.RunToEnd());
  const Trace trace = TraceOf(sink);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(rig.Indexes(trace.segments[0]), Range(0, 9));
  EXPECT_TRUE(trace.segments[0].ended);
  for (const GraphEvent& e : rig.host.Events()) EXPECT_NE(e.code, EC_ERRORABORT);
  EXPECT_EQ(rig.host.Stop(), S_OK);
}

// ---- negotiation and the pin's own answers --------------------------------------

TEST(CompressedStreamPin, OffersItsTypesInOrderAndAcceptsAnyOnceItHasSome) {
  Rig rig({TrackShape{}});
  HRESULT hr = E_FAIL;
  CCompressedStreamPin* pin = rig.source->AddTrackPin(0, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(pin, nullptr);
  std::vector<CMediaType> expected;
  std::vector<uint8_t> prefix;
  ASSERT_EQ(BuildTrackMediaTypes(pin->GetTrack(), nullptr, &expected, &prefix), 6u);
  for (int i = 0; i < 6; ++i) {
    CMediaType t;
    EXPECT_EQ(pin->GetMediaType(i, &t), S_OK) << i;
    EXPECT_TRUE(t == expected[size_t(i)]) << i;
  }
  CMediaType t;
  EXPECT_EQ(pin->GetMediaType(6, &t), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->GetMediaType(-1, &t), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(0, nullptr), E_POINTER);

  CMediaType audio(&MEDIATYPE_Audio);
  EXPECT_EQ(pin->CheckMediaType(&audio), S_OK);

  // A pin whose list was never filled accepts nothing.
  HRESULT status = S_OK;
  auto* bare = new CCompressedStreamPin(pin->GetTrack(), rig.source, WIDE("bare"), &status);
  ASSERT_EQ(status, S_OK);
  EXPECT_EQ(bare->CheckMediaType(&expected[0]), E_FAIL);
  EXPECT_EQ(bare->GetMediaType(0, &t), VFW_S_NO_MORE_ITEMS);
  delete bare;

  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  ASSERT_NE(seeking, nullptr);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, kDuration);
  seeking->Release();
  EXPECT_EQ(pin->NonDelegatingQueryInterface(IID_IMediaSeeking, nullptr), E_POINTER);
  EXPECT_EQ(pin->Notify(nullptr, Quality{}), E_NOTIMPL);
}

// An allocator that grants a byte less than asked, or refuses.
class CTestAllocator : public CMemAllocator {
 public:
  explicit CTestAllocator(HRESULT refuse) : CMemAllocator(nullptr, nullptr, &Status()), m_refuse(refuse) {}
  bool stingy = false;
  ALLOCATOR_PROPERTIES asked{};
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    asked = *request;
    if (FAILED(m_refuse)) return m_refuse;
    ALLOCATOR_PROPERTIES r = *request;
    if (stingy) r.cbBuffer -= 1;
    return CMemAllocator::SetProperties(&r, actual);
  }

  static HRESULT& Status() {
    static HRESULT status = S_OK;
    return status;
  }

 private:
  HRESULT m_refuse;
};

TEST(CompressedStreamPin, AsksForOneBufferOfTheLargestSamplePlusTheConfiguration) {
  Rig rig({TrackShape{}});
  HRESULT hr = E_FAIL;
  CCompressedStreamPin* pin = rig.source->AddTrackPin(0, &hr);
  ASSERT_NE(pin, nullptr);

  auto* allocator = new CTestAllocator(S_OK);
  allocator->AddRef();
  ALLOCATOR_PROPERTIES request{4, 100, 16, 8};  // alignment and prefix as the downstream pin asked
  EXPECT_EQ(pin->DecideBufferSize(allocator, &request), S_OK);
  EXPECT_EQ(allocator->asked.cBuffers, 1);
  EXPECT_EQ(allocator->asked.cbBuffer, 5014);
  EXPECT_EQ(allocator->asked.cbAlign, 16);
  EXPECT_EQ(allocator->asked.cbPrefix, 8);

  allocator->stingy = true;
  request = {1, 0, 1, 0};
  EXPECT_EQ(pin->DecideBufferSize(allocator, &request), E_FAIL);
  EXPECT_EQ(pin->DecideBufferSize(nullptr, &request), E_POINTER);
  EXPECT_EQ(pin->DecideBufferSize(allocator, nullptr), E_POINTER);
  allocator->Release();

  auto* refusing = new CTestAllocator(E_OUTOFMEMORY);
  refusing->AddRef();
  request = {1, 0, 1, 0};
  EXPECT_EQ(pin->DecideBufferSize(refusing, &request), E_OUTOFMEMORY);
  refusing->Release();
}

// A second description with a longer decoder configuration: its sync samples
// carry it, so the buffer holds the largest sample behind the longest one.
// Sample 20, the first of the second description, is a sync sample of 5,000
// bytes, the largest.
TEST(CompressedStreamPin, TheBufferHoldsTheLargestSampleBehindTheLongestConfigurationOfAnyDescription) {
  Watchdog watchdog;
  TrackShape shape;
  shape.count = 30;
  shape.sizes.assign(30, 300);
  shape.sizes[20] = 5000;
  shape.secondConfig = Pattern(40, 9);
  shape.secondFromChunk = 3;  // samples 20 to 29
  Rig rig({shape});
  HRESULT hr = E_FAIL;
  CCompressedStreamPin* pin = rig.source->AddTrackPin(0, &hr);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->GetTrack()->GetSampleDescriptionIndex(20), 2u);

  auto* allocator = new CTestAllocator(S_OK);
  allocator->AddRef();
  ALLOCATOR_PROPERTIES request{1, 0, 1, 0};
  EXPECT_EQ(pin->DecideBufferSize(allocator, &request), S_OK);
  EXPECT_EQ(allocator->asked.cbBuffer, 5040);
  allocator->Release();

  auto* sink = new CSinkFilter;
  sink->SetKeepData(true);
  ASSERT_EQ(rig.host.AddFilter(sink, nullptr), S_OK);
  ASSERT_EQ(rig.host.Connect(pin, sink->GetPin(0)), S_OK);
  ASSERT_TRUE(rig.RunToEnd());
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 30u);  // none cut short by a buffer too small
  ASSERT_EQ(samples[20].data.size(), 5040u);
  EXPECT_TRUE(std::equal(shape.secondConfig.begin(), shape.secondConfig.end(), samples[20].data.begin()));
  EXPECT_EQ(samples[20].data[40], 'V');
}

TEST(CompressedStreamPin, TheDownstreamAlignmentAndPrefixReachTheBuffers) {
  Watchdog watchdog;
  TrackShape shape;
  shape.count = 20;
  Rig rig({shape});
  HRESULT hr = E_FAIL;
  CCompressedStreamPin* pin = rig.source->AddTrackPin(0, &hr);
  ASSERT_NE(pin, nullptr);
  auto* sink = new CSinkFilter;
  sink->SetAllocatorRequirements({0, 0, 64, 16});
  ASSERT_EQ(rig.host.AddFilter(sink, nullptr), S_OK);
  ASSERT_EQ(rig.host.Connect(pin, sink->GetPin(0)), S_OK);
  ASSERT_TRUE(rig.RunToEnd());
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 20u);
  for (const SinkSample& s : samples) {
    EXPECT_EQ((s.address - 16) % 64, 0u);
    EXPECT_GE(s.bufferSize, 5014);
  }
}

// ---- seeking before streaming ----------------------------------------------------------

TEST(CompressedStreamPin, StartPositionsAtTheSyncSampleBeforeTheOneThatHoldsIt) {
  // Sync samples 0, 5, 10, ...; sample k holds [k * 40 ms, (k + 1) * 40 ms),
  // 24 units of the 600 Hz media time scale. Stamps count from the start (the
  // segment's), and the samples that end at or before it are preroll.
  const struct {
    REFERENCE_TIME start;
    int64_t first;     // first sample delivered
    int64_t covering;  // the sample whose interval holds the start: the first shown
  } cases[] = {
      {10000000, 25, 25},  // 1 s: a sync sample, stamped 0
      {10100000, 25, 25},  // inside sample 25
      {10399999, 25, 25},  // 100 ns before sample 25 ends: still shown
      {9999999, 20, 24},   // 100 ns before sample 24 ends: shown, from sync sample 20
      {10391666, 25, 25},  // 623.49996 units
      {10800000, 25, 27},  // inside a group: 25 and 26 as preroll
      {1000000, 0, 2},
      {9591666, 20, 23},
      {kDuration - kSample / 2, 245, 249},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Watchdog watchdog;
    Rig rig({TrackShape{}});
    CHoldingSink* sink = nullptr;
    CCompressedStreamPin* pin = rig.AddPin(0, &sink);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(rig.host.Seek(pin, c.start), S_OK);
    ASSERT_TRUE(rig.RunToEnd());
    const Trace trace = TraceOf(sink);
    EXPECT_EQ(trace.flushes, 0);
    ASSERT_EQ(trace.segments.size(), 1u);
    const Segment& seg = trace.segments[0];
    EXPECT_EQ(seg.begin.start, c.start);
    EXPECT_EQ(seg.begin.stop, kDuration);
    EXPECT_EQ(seg.begin.rate, 1.0);
    EXPECT_TRUE(seg.ended);
    ASSERT_EQ(rig.Indexes(seg), Range(c.first, 249));
    for (size_t i = 0; i < seg.samples.size(); ++i) {
      const SinkSample& s = seg.samples[i];
      const int64_t k = c.first + int64_t(i);
      SCOPED_TRACE(k);
      // Stamps: the sample's time less the segment's start.
      EXPECT_EQ(s.start, k * kSample - c.start);
      EXPECT_EQ(s.stop, (k + 1) * kSample - c.start);
      EXPECT_EQ(s.preroll, k < c.covering);
      EXPECT_EQ(s.discontinuity, i == 0);
      EXPECT_EQ(s.sync, k % 5 == 0);
    }
  }
}

TEST(CompressedStreamPin, TheStopEndsTheStreamBeforeTheFirstSampleAtOrAfterIt) {
  const struct {
    REFERENCE_TIME start, stop;
    int64_t first, last;  // delivered; last < first: none
  } cases[] = {
      {0, 2000000, 0, 4},  // sample 5 starts at the stop
      {0, 2000001, 0, 5},
      {0, 1999999, 0, 4},
      {0, kDuration, 0, 249},
      {0, kDuration + 12345678, 0, 249},
      {0, 0, 0, -1},
      {10000000, 20000000, 25, 49},
      {10800000, 10800000, 25, 26},  // the preroll before the start, nothing at it
      {10800000, 10800001, 25, 27},
      {20000000, 10000000, 50, 49},  // stop before start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.stop));
    Watchdog watchdog;
    Rig rig({TrackShape{}});
    CHoldingSink* sink = nullptr;
    CCompressedStreamPin* pin = rig.AddPin(0, &sink);
    ASSERT_NE(pin, nullptr);
    LONGLONG start = c.start, stop = c.stop;
    ASSERT_EQ(rig.host.SetPositions(pin, &start, AM_SEEKING_AbsolutePositioning, &stop,
                                    AM_SEEKING_AbsolutePositioning),
              S_OK);
    ASSERT_TRUE(rig.RunToEnd());
    const Trace trace = TraceOf(sink);
    ASSERT_EQ(trace.segments.size(), 1u);
    EXPECT_EQ(trace.segments[0].begin.stop, c.stop);
    EXPECT_TRUE(trace.segments[0].ended);
    EXPECT_EQ(rig.Indexes(trace.segments[0]), Range(c.first, c.last));
  }
}

TEST(CompressedStreamPin, AStartAtOrBeyondTheEndFailsTheActivation) {
  Watchdog watchdog;
  // A start compares with the samples' own times: kDuration - 8,000 lies
  // inside the last sample, kDuration at its end.
  for (REFERENCE_TIME start : {kDuration, kDuration + 1, REFERENCE_TIME(1) << 50}) {
    SCOPED_TRACE(start);
    Rig rig({TrackShape{}});
    CHoldingSink* sink = nullptr;
    CCompressedStreamPin* pin = rig.AddPin(0, &sink);
    ASSERT_NE(pin, nullptr);
    // Refused, but kept as the seeking start, which the activation then fails on.
    EXPECT_EQ(rig.host.Seek(pin, start), E_FAIL);
    LONGLONG current = 0;
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
    EXPECT_EQ(seeking->GetPositions(&current, nullptr), S_OK);
    seeking->Release();
    EXPECT_EQ(current, start);
    EXPECT_TRUE(FAILED(rig.host.Pause()));
    EXPECT_EQ(rig.host.State(), State_Stopped);
    EXPECT_EQ(sink->SampleCount(), 0u);
    // A start inside the track makes it work again.
    ASSERT_EQ(rig.host.Seek(pin, kDuration - 8000), S_OK);
    ASSERT_TRUE(rig.RunToEnd());
    const Trace trace = TraceOf(sink);
    ASSERT_FALSE(trace.segments.empty());
    EXPECT_EQ(rig.Indexes(trace.segments.back()), Range(245, 249));
  }
}

// ---- composition offsets -------------------------------------------------------------------

// Two groups of ten in decode order I P B B P B B P B B; each picture's
// offset (in frames) puts it at its place in display order, one frame late.
TrackShape ReorderedVideo() {
  TrackShape shape;
  shape.count = 20;
  shape.syncEvery = 10;
  const uint32_t frames[10] = {1, 3, 0, 0, 3, 0, 0, 3, 0, 0};
  for (uint32_t k = 0; k < shape.count; ++k) shape.offsets.push_back(frames[k % 10] * shape.delta);
  return shape;
}

// Picture k is presented at frame k + its offset: in decode order
// 1 4 2 3 7 5 6 10 8 9, then 11 14 12 13 17 15 16 20 18 19.
int64_t PresentedAt(const TrackShape& shape, int64_t k) { return k + shape.offsets[size_t(k)] / shape.delta; }

TEST(CompressedStreamPin, VideoWithCompositionOffsetsIsStampedWithPresentationTimes) {
  const TrackShape shape = ReorderedVideo();
  // The start is a presentation time: the pictures presented before it are
  // preroll, and decoding starts at the sync sample before the first
  // picture (in decode order) presented at or after it.
  const struct {
    REFERENCE_TIME start;
    int64_t first;  // the first sample delivered
  } cases[] = {{0, 0},
               {5600000, 10},   // frame 14: picture 11 first, from sync sample 10
               {4000000, 0},    // frame 10: picture 7, from sync sample 0
               {4400000, 10}};  // frame 11: picture 10, a sync sample
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Watchdog watchdog;
    Rig rig({shape});
    CHoldingSink* sink = nullptr;
    CCompressedStreamPin* pin = rig.AddPin(0, &sink);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(rig.host.Seek(pin, c.start), S_OK);
    ASSERT_TRUE(rig.RunToEnd());
    const Trace trace = TraceOf(sink);
    ASSERT_EQ(trace.segments.size(), 1u);
    const Segment& seg = trace.segments[0];
    ASSERT_EQ(rig.Indexes(seg), Range(c.first, 19));
    std::vector<REFERENCE_TIME> shown;
    for (size_t i = 0; i < seg.samples.size(); ++i) {
      const SinkSample& s = seg.samples[i];
      const int64_t k = c.first + int64_t(i);
      SCOPED_TRACE(k);
      const int64_t presentation = PresentedAt(shape, k);  // in frames
      EXPECT_EQ(s.start, presentation * kSample - c.start);
      EXPECT_EQ(s.stop, s.start + kSample);
      EXPECT_EQ(s.preroll, (presentation + 1) * kSample <= c.start);
      shown.push_back(s.start);
    }
    // In display order the stamps rise by one frame each.
    std::sort(shown.begin(), shown.end());
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(shown[i] - shown[i - 1], kSample) << i;
  }
}

TEST(CompressedStreamPin, TheStartAndTheStopArePresentationTimes) {
  // From 0.4 s to 0.6 s (frames 10 to 15) the pictures presented are 7, 10,
  // 11, 12 and 13: decoding starts at sync sample 0, before picture 7, and
  // ends with picture 13, the last presented before the stop (picture 14 is
  // presented at frame 17); the pictures presented before the start are preroll.
  Watchdog watchdog;
  Rig rig({ReorderedVideo()});
  CHoldingSink* sink = nullptr;
  CCompressedStreamPin* pin = rig.AddPin(0, &sink);
  ASSERT_NE(pin, nullptr);
  LONGLONG start = 4000000, stop = 6000000;
  ASSERT_EQ(rig.host.SetPositions(pin, &start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_OK);
  ASSERT_TRUE(rig.RunToEnd());
  const Trace trace = TraceOf(sink);
  ASSERT_EQ(trace.segments.size(), 1u);
  ASSERT_EQ(rig.Indexes(trace.segments[0]), Range(0, 13));
  for (size_t k = 0; k < trace.segments[0].samples.size(); ++k) {
    const bool shown = k == 7 || (k >= 10 && k <= 13);
    EXPECT_EQ(trace.segments[0].samples[k].preroll, !shown) << k;
  }
}

// ---- seeking while streaming -------------------------------------------------------------

// A run held inside its first sample.
struct HeldRun {
  explicit HeldRun(const std::vector<TrackShape>& shapes = {TrackShape{}}, REFERENCE_TIME start = 0) : rig(shapes) {
    pin = rig.AddPin(0, &sink);
    if (!pin) return;
    if (start) {
      EXPECT_EQ(rig.host.Seek(pin, start), S_OK);
    }
    sink->HoldAt(1);
    EXPECT_EQ(rig.host.Run(), S_OK);
    held = sink->WaitHeld();
  }
  // Lets the held sink take samples again and waits for the end of the stream.
  ::testing::AssertionResult ReleaseToEnd() {
    sink->Open();
    const HRESULT end = rig.host.WaitForEndOfStream(kWaitMs);
    if (end != S_OK) return ::testing::AssertionFailure() << "WaitForEndOfStream returned " << end;
    return ::testing::AssertionSuccess();
  }
  Rig rig;
  CCompressedStreamPin* pin = nullptr;
  CHoldingSink* sink = nullptr;
  bool held = false;
};

TEST(CompressedStreamPin, ASeekWhileStreamingFlushesAndStartsANewSegmentAtTheNewStart) {
  const struct {
    REFERENCE_TIME start;
    int64_t first, covering;
  } cases[] = {{10000000, 25, 25}, {10100000, 25, 25}, {10800000, 25, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Watchdog watchdog;
    HeldRun run;
    ASSERT_TRUE(run.held);
    ASSERT_EQ(run.rig.host.Seek(run.pin, c.start), S_OK);
    ASSERT_EQ(run.rig.host.WaitForEndOfStream(kWaitMs), S_OK);
    const Trace trace = TraceOf(run.sink);
    EXPECT_EQ(trace.flushes, 1);
    ASSERT_EQ(trace.segments.size(), 2u);
    EXPECT_EQ(run.rig.Indexes(trace.segments[0]), Range(0, 0));
    EXPECT_FALSE(trace.segments[0].ended);
    const Segment& seg = trace.segments[1];
    EXPECT_EQ(seg.begin.start, c.start);
    EXPECT_EQ(seg.begin.stop, kDuration);
    EXPECT_EQ(seg.begin.rate, 1.0);
    EXPECT_TRUE(seg.ended);
    ASSERT_EQ(run.rig.Indexes(seg), Range(c.first, 249)) << "the new segment must begin at its sync sample";
    EXPECT_TRUE(seg.samples[0].discontinuity);
    EXPECT_TRUE(seg.samples[0].sync);
    for (size_t i = 0; i < seg.samples.size(); ++i) {
      const int64_t k = c.first + int64_t(i);
      EXPECT_EQ(seg.samples[i].start, k * kSample - c.start) << k;
      EXPECT_EQ(seg.samples[i].preroll, k < c.covering) << k;
    }
  }
}

TEST(CompressedStreamPin, ARateChangeRestartsInASegmentWithTheRateAndLeavesTheStamps) {
  Watchdog watchdog;
  HeldRun run;
  ASSERT_TRUE(run.held);
  ASSERT_EQ(run.rig.host.SetRate(run.pin, 2.0), S_OK);
  ASSERT_EQ(run.rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(run.pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  double rate = 0;
  EXPECT_EQ(seeking->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 2.0);

  const Trace trace = TraceOf(run.sink);
  EXPECT_EQ(trace.flushes, 1);
  ASSERT_EQ(trace.segments.size(), 2u);
  const Segment& seg = trace.segments[1];
  EXPECT_EQ(seg.begin.start, 0);
  EXPECT_EQ(seg.begin.stop, kDuration);
  EXPECT_EQ(seg.begin.rate, 2.0);
  EXPECT_TRUE(seg.ended);
  // Delivery goes on where it was (a sample handed over during the flush is
  // gone), with the stamps of the run from 0, not scaled by the rate.
  ASSERT_FALSE(seg.samples.empty());
  const int64_t first = run.rig.IndexOf(seg.samples[0]);
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 2);
  EXPECT_EQ(run.rig.Indexes(seg), Range(first, 249));
  EXPECT_TRUE(seg.samples[0].discontinuity);
  for (size_t i = 0; i < seg.samples.size(); ++i) EXPECT_EQ(seg.samples[i].start, (first + int64_t(i)) * kSample);

  // Rates that are not above 0 change nothing.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(run.rig.host.SetRate(run.pin, bad), E_INVALIDARG) << bad;
    EXPECT_EQ(seeking->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
  }
  EXPECT_EQ(TraceOf(run.sink).flushes, 1);
  seeking->Release();
  EXPECT_EQ(run.rig.host.Stop(), S_OK);
}

TEST(CompressedStreamPin, AStopBeforeThePositionRestartsAndEndsTheStream) {
  // Streaming from 4 s, held in sample 100: a stop at 2 s is behind it.
  Watchdog watchdog;
  HeldRun run({TrackShape{}}, 40000000);
  ASSERT_TRUE(run.held);
  ASSERT_EQ(run.rig.host.SetStop(run.pin, 20000000), S_OK);
  ASSERT_EQ(run.rig.host.WaitForEndOfStream(kWaitMs), S_OK);
  const Trace trace = TraceOf(run.sink);
  EXPECT_EQ(trace.flushes, 1);
  ASSERT_EQ(trace.segments.size(), 2u);
  EXPECT_EQ(run.rig.Indexes(trace.segments[0]), Range(100, 100));
  const Segment& seg = trace.segments[1];
  EXPECT_EQ(seg.begin.start, 40000000);
  EXPECT_EQ(seg.begin.stop, 20000000);
  EXPECT_TRUE(seg.samples.empty()) << "no sample lies before the stop";
  EXPECT_TRUE(seg.ended);
}

TEST(CompressedStreamPin, AStopAheadOfThePositionNeedsNoFlushAndEndsTheStreamThere) {
  Watchdog watchdog;
  HeldRun run;
  ASSERT_TRUE(run.held);
  ASSERT_EQ(run.rig.host.SetStop(run.pin, 20000000), S_OK);
  EXPECT_EQ(TraceOf(run.sink).flushes, 0);
  ASSERT_TRUE(run.ReleaseToEnd());
  const Trace trace = TraceOf(run.sink);
  EXPECT_EQ(trace.flushes, 0);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(run.rig.Indexes(trace.segments[0]), Range(0, 49));
  EXPECT_TRUE(trace.segments[0].ended);
}

TEST(CompressedStreamPin, AStopAheadOfWhatThePrerollDeliveredNeedsNoFlush) {
  // Streaming from 1.08 s (inside sample 27) starts at sync sample 25, held
  // here. A stop at 1.10 s is ahead of what has gone out (decode time 1.04 s
  // reached): samples 26 and 27 follow in the same segment, and a flush here
  // would hand the decoder sample 27 without its sync sample.
  Watchdog watchdog;
  HeldRun run({TrackShape{}}, 10800000);
  ASSERT_TRUE(run.held);
  ASSERT_EQ(run.rig.host.SetStop(run.pin, 11000000), S_OK);
  ASSERT_TRUE(run.ReleaseToEnd());
  const Trace trace = TraceOf(run.sink);
  EXPECT_EQ(trace.flushes, 0);
  ASSERT_FALSE(trace.segments.empty());
  EXPECT_EQ(run.rig.Indexes(trace.segments[0]), Range(25, 27));
}

TEST(CompressedStreamPin, AStartBeyondTheEndWhileStreamingFailsAndTheStreamEnds) {
  Watchdog watchdog;
  TrackShape shape;
  shape.count = 20;
  HeldRun run({shape});
  ASSERT_TRUE(run.held);
  EXPECT_EQ(run.rig.host.Seek(run.pin, 20 * kSample), E_FAIL);
  EXPECT_EQ(TraceOf(run.sink).flushes, 0);
  ASSERT_TRUE(run.ReleaseToEnd());
  const Trace trace = TraceOf(run.sink);
  EXPECT_EQ(trace.flushes, 0);
  ASSERT_EQ(trace.segments.size(), 1u);
  // Nothing after the held sample.
  EXPECT_EQ(run.rig.Indexes(trace.segments[0]), Range(0, 0));
  EXPECT_TRUE(trace.segments[0].ended);
  EXPECT_EQ(run.rig.host.Stop(), S_OK);
}

TEST(CompressedStreamPin, SeeksInARowFromAnotherThreadEndInTheLastOnesSegment) {
  Watchdog watchdog(60);
  Rig rig({TrackShape{}});
  CHoldingSink* sink = nullptr;
  CCompressedStreamPin* pin = rig.AddPin(0, &sink);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(rig.host.Run(), S_OK);
  std::atomic<int> failures{0};
  std::thread seeker([&] {
    std::mt19937 random(11);
    for (int i = 0; i < 80; ++i) {
      const REFERENCE_TIME to = std::uniform_int_distribution<REFERENCE_TIME>(0, kDuration - kSample / 2)(random);
      if (rig.host.Seek(pin, to) != S_OK) ++failures;
      if (i % 9 == 4 && rig.host.SetRate(pin, 1.0 + i % 3) != S_OK) ++failures;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    }
    if (rig.host.Seek(pin, 6100000) != S_OK) ++failures;  // inside sample 15, a sync sample
  });
  seeker.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(rig.host.WaitForEndOfStream(kWaitMs), S_OK);

  const Trace trace = TraceOf(sink);
  EXPECT_FALSE(trace.beforeFirstSegment);
  ASSERT_FALSE(trace.segments.empty());
  const Segment& last = trace.segments.back();
  EXPECT_EQ(last.begin.start, 6100000);
  EXPECT_TRUE(last.ended);
  ASSERT_EQ(rig.Indexes(last), Range(15, 249));
  for (size_t i = 0; i < last.samples.size(); ++i)
    EXPECT_EQ(last.samples[i].start, REFERENCE_TIME(15 + i) * kSample - 6100000);
  // Every sample is one of the track's, and each segment's samples follow
  // each other in sample order.
  for (const Segment& seg : trace.segments) {
    const auto got = rig.Indexes(seg);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_GE(got[i], 0);
      if (i) {
        EXPECT_EQ(got[i], got[i - 1] + 1);
      }
    }
    if (!got.empty()) {
      EXPECT_TRUE(seg.samples[0].discontinuity);
    }
  }
  EXPECT_EQ(rig.host.Stop(), S_OK);
}

// ---- stopping, two pins ------------------------------------------------------------------

TEST(CompressedStreamPin, AStopDuringDeliveryEndsTheThreadAndTheNextRunStartsAtTheStart) {
  Watchdog watchdog;
  // Held inside a sample, and streaming at full speed.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold);
    Rig rig({TrackShape{}});
    CHoldingSink* sink = nullptr;
    CCompressedStreamPin* pin = rig.AddPin(0, &sink);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(rig.host.Seek(pin, 10800000), S_OK);
    if (hold) sink->HoldAt(3);
    ASSERT_EQ(rig.host.Run(), S_OK);
    if (hold) {
      ASSERT_TRUE(sink->WaitHeld());
    }
    ASSERT_EQ(rig.host.Stop(), S_OK);
    const size_t count = sink->SampleCount();
    Sleep(20);
    EXPECT_EQ(sink->SampleCount(), count) << "a sample arrived after the stop";
    if (hold) {
      EXPECT_EQ(count, 3u);
    }

    sink->Open();
    sink->Clear();
    ASSERT_TRUE(rig.RunToEnd());
    const Trace trace = TraceOf(sink);
    ASSERT_EQ(trace.segments.size(), 1u);
    EXPECT_EQ(trace.segments[0].begin.start, 10800000);
    ASSERT_EQ(rig.Indexes(trace.segments[0]), Range(25, 249));
    EXPECT_TRUE(trace.segments[0].samples[0].discontinuity);
    EXPECT_TRUE(trace.segments[0].samples[0].preroll);
    EXPECT_FALSE(trace.segments[0].samples[2].preroll);
    EXPECT_EQ(trace.segments[0].samples[2].start, 0);
    EXPECT_EQ(rig.host.Stop(), S_OK);
  }
}

TEST(CompressedStreamPin, StoppingAndRunningWhileAnotherThreadSeeksDoesNotDeadlock) {
  Watchdog watchdog(60);
  TrackShape shape;
  shape.count = 60;
  Rig rig({shape});
  CHoldingSink* sink = nullptr;
  CCompressedStreamPin* pin = rig.AddPin(0, &sink);
  ASSERT_NE(pin, nullptr);
  std::atomic<bool> done{false};
  std::thread seeker([&] {
    std::mt19937 random(5);
    while (!done) {
      const REFERENCE_TIME to = std::uniform_int_distribution<REFERENCE_TIME>(0, 60 * kSample - kSample / 2)(random);
      const HRESULT hr = rig.host.Seek(pin, to);
      EXPECT_EQ(hr, S_OK);
      if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
        EXPECT_EQ(rig.host.SetStop(pin, to + 10 * kSample), S_OK);
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    const HRESULT hr = rig.host.Run();
    EXPECT_EQ(hr, S_OK) << i;
    Sleep(i % 3);
    ASSERT_EQ(rig.host.Stop(), S_OK);
  }
  done = true;
  seeker.join();
  // Still in working order.
  sink->Clear();
  LONGLONG start = 55 * kSample, stop = 60 * kSample;
  ASSERT_EQ(rig.host.SetPositions(pin, &start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_OK);
  ASSERT_TRUE(rig.RunToEnd());
  const Trace trace = TraceOf(sink);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(rig.Indexes(trace.segments[0]), Range(55, 59));
  EXPECT_EQ(rig.host.Stop(), S_OK);
}

TEST(CompressedStreamPin, TwoPinsOfOneFileStreamAtOnceAndASeekOnOneLeavesTheOther) {
  Watchdog watchdog(60);
  TrackShape video;
  TrackShape audio = AudioTrack(430, 44100);
  audio.samplesPerChunk = 7;
  Rig rig({video, audio});
  CHoldingSink *videoSink = nullptr, *audioSink = nullptr;
  ASSERT_NE(rig.AddPin(0, &videoSink), nullptr);
  CCompressedStreamPin* audioPin = rig.AddPin(1, &audioSink);
  ASSERT_NE(audioPin, nullptr);
  ASSERT_EQ(rig.host.Run(), S_OK);
  std::thread seeker([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(rig.host.Seek(audioPin, REFERENCE_TIME(i % 7) * 10000000), S_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(rig.host.Seek(audioPin, 9000000), S_OK);  // 0.9 s: inside sample 38
  });
  seeker.join();
  ASSERT_EQ(rig.host.WaitForEndOfStream(20000), S_OK);

  const Trace v = TraceOf(videoSink);
  EXPECT_EQ(v.flushes, 0);
  ASSERT_EQ(v.segments.size(), 1u);
  EXPECT_EQ(rig.Indexes(v.segments[0], 0), Range(0, 249));
  const Trace a = TraceOf(audioSink);
  ASSERT_FALSE(a.segments.empty());
  EXPECT_EQ(a.segments.back().begin.start, 9000000);
  EXPECT_EQ(rig.Indexes(a.segments.back(), 1), Range(38, 429));
  for (const Segment& seg : a.segments)
    for (const SinkSample& s : seg.samples) EXPECT_GE(rig.IndexOf(s, 1), 0) << "bytes of another sample";
  EXPECT_EQ(rig.host.Stop(), S_OK);
}

}  // namespace
