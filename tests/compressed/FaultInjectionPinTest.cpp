// Faults while the compressed pin streams: the movie file is unlinked, cut
// short or emptied while a sample is being delivered, its stream dies (every
// read fails from then on), or a read covering one offset fails. The stream
// then ends with end of stream; every sample delivered before is exactly the
// stored sample, in order; nothing is delivered after a sample that could not
// be read, and nothing hangs (a watchdog ends a test that does). Each sample
// of the movie holds its own index, so a wrong, repeated or missing sample
// shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compressed/CompressedStreamPin.h"
#include "compressed/TrackSource.h"
#include "dshow/Streams.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "movie/Movie.h"
#include "movie/Track.h"
#include "parser/FileStream.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/TrackPinGraph.h"
#include "tests/support/Watchdog.h"

using namespace fixture;
using test_support::Watchdog;

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr uint32_t kSamples = 200;
constexpr uint32_t kPerChunk = 10;

// 200 video samples of 300 to 499 bytes, ten to a chunk; sample k starts with
// k (32 bits, big-endian). Every tenth is a sync sample.
struct StoredMovie {
  Bytes file;
  std::vector<Bytes> samples;
  std::vector<uint64_t> offsets;
};

StoredMovie MakeMovie() {
  StoredMovie m;
  Bytes media;
  std::vector<uint32_t> sizes, chunks, sync;
  for (uint32_t k = 0; k < kSamples; ++k) {
    Bytes b = Pattern(300 + (k * 53) % 200, 100 + k);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(k >> (24 - 8 * i));
    if (k % kPerChunk == 0) chunks.push_back(static_cast<uint32_t>(kMediaDataOffset + media.size()));
    if (k % 10 == 0) sync.push_back(k + 1);
    m.offsets.push_back(kMediaDataOffset + media.size());
    media.insert(media.end(), b.begin(), b.end());
    sizes.push_back(static_cast<uint32_t>(b.size()));
    m.samples.push_back(std::move(b));
  }
  TrackPlan t;
  t.handler = "vide";
  t.timeScale = 600;
  t.duration = kSamples * 24;
  t.tkhdDuration = t.duration;
  EsdsDescription e;
  e.objectType = 0x20;
  e.streamTypeByte = 0x11;
  e.decoderSpecificInfo.reset();  // no configuration in front of sync samples
  t.sampleEntries = {VisualEntry("mp4v", 176, 144, {Esds(e)})};
  t.stts = Stts({{kSamples, 24}});
  t.stsc = Stsc({{1, kPerChunk, 1}});
  t.stsz = Stsz(sizes);
  t.stco = Stco(chunks);
  t.stss = Stss(sync);
  MoviePlan plan;
  plan.duration = t.duration;
  plan.tracks = {t};
  m.file = MovieFileBytes(media, Moov(plan).Build());
  return m;
}

// ---- a sink that holds one sample -----------------------------------------------------

// Holds the streaming thread inside the delivery of the sample that brings
// the count to holdAt, until Let (or a stop or flush).
class CHoldingSink : public CSinkFilter {
 public:
  explicit CHoldingSink(size_t holdAt) : m_evHeld(TRUE), m_evRelease(TRUE), m_holdAt(holdAt) { SetKeepData(true); }
  bool WaitHeld() { return m_evHeld.Wait(kWaitMs); }
  void Let() { m_evRelease.Set(); }

 protected:
  HRESULT DoRenderSample(IMediaSample* sample) override {
    const HRESULT hr = CSinkFilter::DoRenderSample(sample);
    if (SampleCount() == m_holdAt) {
      m_evHeld.Set();
      const HANDLE waits[2] = {m_evRelease, m_ThreadSignal};
      WaitForMultipleObjects(2, waits, FALSE, kWaitMs);
    }
    return hr;
  }

 private:
  CAMEvent m_evHeld, m_evRelease;
  size_t m_holdAt;
};

// ---- a source whose file stream can fail ------------------------------------------------

// A file stream that dies (every read fails once the flag is set), or whose
// reads covering one offset fail.
class CFailingFileStream : public CFileStream {
 public:
  CFailingFileStream(const char16_t* path, int32_t* status, const std::atomic<bool>* dead, uint64_t badOffset)
      : CFileStream(path, status), dead_(dead), badOffset_(badOffset) {}
  void Read(void* destination, uint32_t count, int32_t* status) override {
    int32_t tellStatus = 0;
    const uint64_t position = Tell(&tellStatus);
    if (dead_->load() || (tellStatus >= 0 && count > 0 && position <= badOffset_ && badOffset_ < position + count)) {
      *status = -1;
      return;
    }
    CFileStream::Read(destination, count, status);
  }

 private:
  const std::atomic<bool>* dead_;
  uint64_t badOffset_;
};

// A source filter of one compressed pin over a movie read through that stream.
class CFailingSource : public CSource {
 public:
  CFailingSource(const std::u16string& path, const std::atomic<bool>* dead, uint64_t badOffset)
      : CSource(nullptr, nullptr, CLSID_NULL) {
    int32_t status = -1;
    auto* stream = new CFailingFileStream(path.c_str(), &status, dead, badOffset);
    if (status < 0) {
      delete stream;
      return;
    }
    movie_ = std::make_unique<CMovie>(stream, &status);
    if (status < 0 || movie_->GetTrackCount() == 0) return;
    HRESULT hr = S_OK;
    pin_ = new CCompressedStreamPin(movie_->GetTrack(0), this, reinterpret_cast<LPCWSTR>(u"Video Output"), &hr);
    if (FAILED(hr) || pin_->BuildMediaTypes() == 0) {
      delete pin_;
      pin_ = nullptr;
    }
  }
  ~CFailingSource() override {
    // The pins go before the movie whose tracks they stream.
    while (!m_paStreams.empty()) delete m_paStreams.back();
  }
  CCompressedStreamPin* Pin() const { return pin_; }

 private:
  std::unique_ptr<CMovie> movie_;
  CCompressedStreamPin* pin_ = nullptr;
};

// ---- the runs -----------------------------------------------------------------------------

// The indexes of the delivered samples, -1 for one that is not exactly a stored sample.
std::vector<int64_t> Delivered(CSinkFilter* sink, const StoredMovie& movie) {
  std::vector<int64_t> out;
  for (const SinkSample& s : sink->Samples()) {
    int64_t k = -1;
    if (s.data.size() >= 4) {
      const uint32_t n = uint32_t{s.data[0]} << 24 | uint32_t{s.data[1]} << 16 | uint32_t{s.data[2]} << 8 | s.data[3];
      if (n < movie.samples.size() && s.data == movie.samples[n]) k = n;
    }
    out.push_back(k);
  }
  return out;
}

std::vector<int64_t> Range(int64_t count) {
  std::vector<int64_t> out;
  for (int64_t k = 0; k < count; ++k) out.push_back(k);
  return out;
}

// Streams the pin into a sink that holds the 50th sample; the fault strikes
// while it is held. Returns what the sink received, after end of stream.
std::vector<int64_t> StreamWithFault(CGraphHost& host, IPin* pin, const StoredMovie& movie,
                                     const std::function<void()>& fault) {
  auto* sink = new CHoldingSink(50);
  EXPECT_EQ(host.AddFilter(sink, nullptr), S_OK);
  EXPECT_EQ(host.Connect(pin, sink->GetPin(0)), S_OK);
  EXPECT_EQ(host.Run(), S_OK);
  EXPECT_TRUE(sink->WaitHeld());
  fault();
  sink->Let();
  EXPECT_EQ(host.WaitForEndOfStream(kWaitMs), S_OK);
  const std::vector<SinkEvent> events = sink->Events();
  EXPECT_FALSE(events.empty());
  if (!events.empty()) {
    EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  }
  std::vector<int64_t> delivered = Delivered(sink, movie);
  EXPECT_EQ(host.Stop(), S_OK);
  return delivered;
}

TEST(FaultInjectionPin, FileUnlinkedCutShortOrEmptiedWhileStreaming) {
  Watchdog watchdog;
  const StoredMovie movie = MakeMovie();
  const struct {
    const char* name;
    uint64_t truncateTo;  // all ones: unlink instead
    int64_t first, last;  // the number of samples delivered lies in [first, last]
  } cases[] = {
      // The open file outlives its name: every sample arrives.
      {"unlinked", UINT64_MAX, kSamples, kSamples},
      // Cut at the start of sample 120: the samples before it are all in the
      // file, none after it is.
      {"cut before sample 120", movie.offsets[120], 120, 120},
      // Emptied: the samples already read ahead by the file's buffer may
      // still arrive, then the stream ends.
      {"emptied", 0, 50, 50 + 4096 / 300 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_unique<TempFile>(movie.file);
    const std::string path = file->Path();
    CGraphHost host;
    int32_t status = -1;
    auto* source = new CTrackSource(file->WidePath().c_str(), &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(host.AddFilter(source, nullptr), S_OK);
    HRESULT hr = E_FAIL;
    CCompressedStreamPin* pin = source->AddTrackPin(0, &hr);
    ASSERT_NE(pin, nullptr);
    const std::vector<int64_t> delivered = StreamWithFault(host, pin, movie, [&] {
      if (c.truncateTo == UINT64_MAX)
        ASSERT_EQ(unlink(path.c_str()), 0);
      else
        std::filesystem::resize_file(path, c.truncateTo);
    });
    // A prefix of the movie, each sample exactly as stored.
    EXPECT_GE(int64_t(delivered.size()), c.first);
    EXPECT_LE(int64_t(delivered.size()), c.last);
    EXPECT_EQ(delivered, Range(int64_t(delivered.size())));
  }
}

TEST(FaultInjectionPin, StreamThatFailsWhileStreaming) {
  Watchdog watchdog;
  const StoredMovie movie = MakeMovie();
  const TempFile file(movie.file);
  const struct {
    const char* name;
    bool dies;            // every read fails from the 50th sample on
    uint64_t badOffset;   // reads covering it fail
    int64_t delivered;
  } cases[] = {
      {"dies while sample 49 is delivered", true, UINT64_MAX, 50},
      // Sample 120 cannot be read: the stream ends there, though 121 could be.
      {"read of sample 120 fails", false, movie.offsets[120] + 7, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dead{false};
    CGraphHost host;
    auto* source = new CFailingSource(file.WidePath(), &dead, c.badOffset);
    ASSERT_EQ(host.AddFilter(source, nullptr), S_OK);
    ASSERT_NE(source->Pin(), nullptr);
    const std::vector<int64_t> delivered = StreamWithFault(host, source->Pin(), movie, [&] {
      if (c.dies) dead = true;
    });
    EXPECT_EQ(delivered, Range(c.delivered));
  }
}

TEST(FaultInjectionPin, SeekAfterTheFileWasCutEndsTheStream) {
  Watchdog watchdog;
  // Cut at sample 120 while stopped; a seek to sample 150 then finds a sync
  // sample (150) beyond the cut: the stream ends at once, without a sample,
  // and a seek back to 100 delivers 100 to 119.
  const StoredMovie movie = MakeMovie();
  const TempFile file(movie.file);
  test_support::TrackPinGraph graph(file.WidePath(), true);
  ASSERT_TRUE(graph.connected);
  CGraphHost& host = graph.host;
  CCompressedStreamPin* pin = graph.pin;
  CSinkFilter* sink = graph.sink;
  std::filesystem::resize_file(file.Path(), movie.offsets[120]);
  for (const auto& [sample, expected] : {std::pair<int64_t, std::vector<int64_t>>{150, {}},
                                         std::pair<int64_t, std::vector<int64_t>>{100, {100, 101, 102, 103, 104, 105, 106,
                                                                                         107, 108, 109, 110, 111, 112, 113,
                                                                                         114, 115, 116, 117, 118, 119}}}) {
    SCOPED_TRACE(sample);
    sink->Clear();
    ASSERT_EQ(host.Seek(pin, sample * 24 * 10000000 / 600), S_OK);
    ASSERT_EQ(host.Run(), S_OK);
    ASSERT_EQ(host.WaitForEndOfStream(kWaitMs), S_OK);
    EXPECT_EQ(Delivered(sink, movie), expected);
    ASSERT_EQ(host.Stop(), S_OK);
  }
}

}  // namespace
