// Hostile files: counts and sizes far beyond what a small file can hold,
// atoms whose size would never advance a list, and tables cut short. None of
// them may size an allocation by what the file claims, loop on it, or crash.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>

#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/VideoTrack.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

// ---- allocation watch -------------------------------------------------------
// While a watch is armed, every allocation of this test program is measured.
// Without the address sanitizer, operator new is replaced and an allocation
// above the limit fails with std::bad_alloc instead of taking memory; with it,
// the sanitizer's allocator keeps its own operator new and a malloc hook
// measures the sizes.

#if defined(__SANITIZE_ADDRESS__)
#define HALVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVANE_TEST_ASAN 1
#endif
#endif

#ifdef HALVANE_TEST_ASAN
// The sanitizer runtime's hook registration (its allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                        void (*free_hook)(const volatile void*));
#endif

namespace {

constexpr size_t kAllocationLimit = size_t{64} << 20;
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void Record(size_t size) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

class AllocationWatch {
 public:
  AllocationWatch() {
    g_largest = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  size_t Largest() const { return g_largest; }
};

#ifdef HALVANE_TEST_ASAN
constexpr bool kLargeAllocationsRefused = false;
void MallocHook(const volatile void*, size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) Record(size);
}
void FreeHook(const volatile void*) {}
const int g_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
#else
constexpr bool kLargeAllocationsRefused = true;
#endif

}  // namespace

#ifndef HALVANE_TEST_ASAN
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    Record(size);
    if (size > kAllocationLimit) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

// A movie of one track with the given tables, opened under the watch.
struct Hostile {
  explicit Hostile(const TrackPlan& t, const Bytes& media = Pattern(64)) {
    MoviePlan movie;
    movie.tracks = {t};
    Open(MovieFileBytes(media, Moov(movie).Build()));
  }
  explicit Hostile(const Bytes& file) { Open(file); }
  void Open(const Bytes& file) {
    AllocationWatch watch;
    opened = OpenMovie(file);
    track = opened.Movie() && opened.Movie()->GetTrackCount() ? opened.Movie()->GetTrack(0) : nullptr;
    if (track) Exercise();
    largest = watch.Largest();
  }
  // Every lookup, at the edges of the index range.
  void Exercise() {
    int32_t status;
    for (uint32_t index : {0u, 1u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFEu}) {
      uint64_t offset;
      uint32_t size = 16;
      track->LocateSample(index, &offset, &size, &status);
      Bytes out(16);
      size = 16;
      track->ReadSample(index, out.data(), &size, &status);
      track->GetSampleTime(index, 10000000, &status);
      track->GetSampleDuration(index, 1000, &status);
      track->IsSyncSample(index);
      track->GetCompositionOffset(index, &status);
    }
    for (int64_t time : {int64_t{0}, int64_t{1} << 40, int64_t{-5}, INT64_MAX / 2}) track->GetSampleAtTime(time, 1000, &status);
    track->GetBitRate();
    if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
      video->GetFrameRate();
      int32_t profile;
      float level;
      video->GetVideoCodecClass(&profile, &level);
    }
    if (auto* audio = dynamic_cast<CAudioTrack*>(track)) audio->GetAudioCodecClass();
  }
  OpenedMovie opened;
  CTrack* track = nullptr;
  size_t largest = 0;
};

TrackPlan Base() {
  TrackPlan t;
  t.sampleEntries = {VisualEntry("avc1", 16, 16, {AvcC(66, 30)})};
  t.stts = Stts({{4, 10}});
  t.stsc = Stsc({{1, 2, 1}});
  t.stsz = Stsz({4, 4, 4, 4});
  t.stco = Stco({kMediaDataOffset, kMediaDataOffset + 8});
  return t;
}

TEST(HostileInput, TheWatchSeesLargeAllocations) {
  AllocationWatch watch;
  try {
    std::unique_ptr<uint8_t[]> block(new uint8_t[2 * kAllocationLimit]);
    asm volatile("" : : "g"(block.get()) : "memory");
    EXPECT_FALSE(kLargeAllocationsRefused);
  } catch (const std::bad_alloc&) {
    EXPECT_TRUE(kLargeAllocationsRefused);
  }
  EXPECT_GE(watch.Largest(), 2 * kAllocationLimit);
}

TEST(HostileInput, HugeTableCountsInATinyFile) {
  const struct {
    const char* name;
    std::optional<Atom> TrackPlan::*table;
    Atom atom;
  } cases[] = {
      {"stsz", &TrackPlan::stsz, [] { Atom a = Atom::Full("stsz"); a.U32(0).U32(0xFFFFFFFF).U32(4).U32(4); return a; }()},
      {"stts", &TrackPlan::stts, CountedTable("stts", 0xFFFFFFFF, {4, 10})},
      {"ctts", &TrackPlan::ctts, CountedTable("ctts", 0xFFFFFFFF, {4, 10})},
      {"stss", &TrackPlan::stss, CountedTable("stss", 0xFFFFFFFF, {1, 3})},
      {"stsc", &TrackPlan::stsc, CountedTable("stsc", 0xFFFFFFFF, {1, 2, 1})},
      {"stco", &TrackPlan::stco, CountedTable("stco", 0xFFFFFFFF, {kMediaDataOffset, kMediaDataOffset + 8})},
      {"co64", &TrackPlan::co64, CountedTable("co64", 0xFFFFFFFF, {0, kMediaDataOffset, 0, kMediaDataOffset + 8})},
      {"stss half", &TrackPlan::stss, CountedTable("stss", 0x80000000, {1, 3})},
      {"stsc third", &TrackPlan::stsc, CountedTable("stsc", 0x55555555, {1, 2, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = Base();
    if (c.table == &TrackPlan::co64) t.stco.reset();
    t.*c.table = c.atom;
    Hostile h(t);
    EXPECT_LE(h.largest, kAllocationLimit);
    EXPECT_EQ(h.opened.status, 0);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(h.track->GetKind(), TrackKindVideo);
  }
}

TEST(HostileInput, HugeCountsThatNeedNoTable) {
  // A fixed sample size with 2^32 - 1 samples, one time run of 2^32 - 1 samples
  // and one chunk run of 2^32 - 1 samples per chunk are all legal and small.
  TrackPlan t = Base();
  t.timeScale = 1;
  t.duration = 0xFFFFFFFF;
  t.stts = Stts({{0xFFFFFFFF, 0xFFFFFFFF}});
  t.ctts = Ctts({{0xFFFFFFFF, 1}});
  t.stsc = Stsc({{1, 0xFFFFFFFF, 1}});
  t.stsz = Stsz(0xFFFFFFFF, 0xFFFFFFFF);
  t.stss = Stss({1, 0xFFFFFFFF});
  Hostile h(t);
  EXPECT_LE(h.largest, kAllocationLimit);
  ASSERT_NE(h.track, nullptr);
  EXPECT_EQ(h.track->GetSampleCount(), 0xFFFFFFFFu);
  EXPECT_EQ(h.track->GetTotalSampleBytes(), 0xFFFFFFFFull * 0xFFFFFFFFull);
  EXPECT_TRUE(h.track->IsSyncSample(0xFFFFFFFE));
  EXPECT_FALSE(h.track->IsSyncSample(0xFFFFFFFD));
  int32_t status;
  uint64_t offset;
  uint32_t size;
  h.track->LocateSample(2, &offset, &size, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(offset, kMediaDataOffset + 2ull * 0xFFFFFFFF);
  EXPECT_EQ(h.track->GetSampleTime(2, 1, &status), 2 * int64_t{0xFFFFFFFF});
  EXPECT_EQ(status, 0);
  Bytes out(4);
  size = 4;
  h.track->ReadSample(0, out.data(), &size, &status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(size, 0xFFFFFFFFu);
}

TEST(HostileInput, SoundTablesOfHugeCountsRegroupCheaply) {
  SoundDescription d;
  d.version = 1;
  d.samplesPerPacket = 1;
  d.bytesPerFrame = 4;
  TrackPlan t = Base();
  t.handler = "soun";
  Atom chan = Atom::Full("chan");
  chan.U32(0).U32(0).U32(0xFFFFFFFF);  // claims 2^32 - 1 channel descriptions
  t.sampleEntries = {SoundEntry(d, {Wave({Esds({}), MsWaveFormat(1, 2, 0xFFFFFFFF, 0xFFFFFFFF)}), chan})};
  t.stts = Stts({{0xFFFFFFFF, 1}});
  t.stsc = Stsc({{1, 0xFFFFFFFF, 1}, {0xFFFFFFFF, 7, 1}});
  t.stsz = Stsz(1, 0xFFFFFFFF);
  Hostile h(t);
  EXPECT_LE(h.largest, kAllocationLimit);
  ASSERT_NE(h.track, nullptr);
  EXPECT_EQ(h.track->GetSampleCount(), 0xFFFFFFFFu);
  EXPECT_EQ(h.track->GetMaxSampleSize(), 4u);
}

TEST(HostileInput, SizeOneAtomsWithSixtyFourBitSizeZeroEndTheirList) {
  Atom stuck("free");
  stuck.LargeSizeValue(0);
  // In every list of the movie: after it nothing more of that list is read,
  // and opening ends.
  {
    MoviePlan movie;
    movie.tracks = {Base()};
    movie.extraMoov = {stuck, Atom("udta")};
    Hostile h(MovieFileBytes(Pattern(64), Moov(movie).Build()));
    EXPECT_EQ(h.opened.status, 0);
    EXPECT_EQ(h.opened.Movie()->GetTrackCount(), 1u);
  }
  {  // before the tracks: they are not reached
    Atom moov("moov");
    moov.Add(Mvhd(600, 600)).Add(stuck).Add(Trak(Base()));
    Hostile h(MovieFileBytes(Pattern(64), moov.Build()));
    EXPECT_EQ(h.opened.status, 0);
    EXPECT_EQ(h.opened.Movie()->GetTrackCount(), 0u);
    EXPECT_EQ(h.opened.Movie()->GetMovieDuration(600), 600);
  }
  {  // in 'stbl', before the size table
    TrackPlan t = Base();
    t.stsz.reset();
    t.stco.reset();
    t.extraStbl = {stuck, Stsz({4, 4, 4, 4}), Stco({kMediaDataOffset})};
    Hostile h(t);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(h.track->GetSampleSizes(), nullptr);
    EXPECT_NE(h.track->GetSampleToChunk(), nullptr);
  }
  {  // among the sample entries and the atoms of a sample entry
    TrackPlan t = Base();
    t.withStsd = false;
    t.extraStbl = {Stsd({VisualEntry("avc1", 16, 16, {stuck, AvcC(66, 30)}), stuck, VisualEntry("mp4v", 8, 8)}, 1)};
    Hostile h(t);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(h.track->GetSampleDescription()->GetEntries().size(), 1u);
    EXPECT_EQ(dynamic_cast<CVideoTrack*>(h.track)->GetAvcCAtom(), nullptr);
  }
  {  // inside 'wave'
    SoundDescription d;
    d.version = 1;
    TrackPlan t = Base();
    t.handler = "soun";
    t.sampleEntries = {SoundEntry(d, {Wave({stuck, Esds({})}), stuck, Chan(0x00650006)})};
    Hostile h(t);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(dynamic_cast<CAudioTrack*>(h.track)->GetEsdsAtom(), nullptr);
    EXPECT_EQ(dynamic_cast<CAudioTrack*>(h.track)->GetChannelCount(), 2);
  }
  {  // at top level, before 'moov'
    MoviePlan movie;
    movie.tracks = {Base()};
    Hostile h(Concat({Atom("ftyp").Type("qt  ").Build(), stuck.Build(), Moov(movie).Build()}));
    EXPECT_EQ(h.opened.status, -1);
  }
}

TEST(HostileInput, TablesCutShortByTheEndOfTheFile) {
  // The movie header is the last thing in the file; cutting the file inside a
  // table drops that table (and what follows it in its list).
  MoviePlan movie;
  TrackPlan t = Base();
  std::vector<uint32_t> sizes(50, 4);
  t.stsz = Stsz(sizes);
  t.stco.reset();
  t.extraStbl = {Stco({kMediaDataOffset, kMediaDataOffset + 8})};
  movie.tracks = {t};
  const Bytes whole = MovieFileBytes(Pattern(256), Moov(movie).Build());
  {
    Hostile h(whole);
    ASSERT_NE(h.track, nullptr);
    ASSERT_NE(h.track->GetChunkOffsets(), nullptr);
  }
  {  // inside the last table, 'stco'
    Hostile h(Bytes(whole.begin(), whole.end() - 3));
    EXPECT_EQ(h.opened.status, 0);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(h.track->GetChunkOffsets(), nullptr);
    EXPECT_NE(h.track->GetSampleSizes(), nullptr);
    Bytes out(4);
    uint32_t size = 4;
    int32_t status;
    h.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, -1);
  }
  {  // inside 'stsz'
    Hostile h(Bytes(whole.begin(), whole.end() - 24 - 100));
    EXPECT_EQ(h.opened.status, 0);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(h.track->GetSampleSizes(), nullptr);
    EXPECT_EQ(h.track->GetChunkOffsets(), nullptr);
    EXPECT_EQ(h.track->GetSampleCount(), 0xFFFFFFFFu);
    EXPECT_NE(h.track->GetSampleToChunk(), nullptr);
  }
}

TEST(HostileInput, SampleEntriesShorterThanTheirFixedFields) {
  {
    TrackPlan t = Base();
    t.sampleEntries = {Atom("avc1").Zeros(10)};
    Hostile h(t);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(dynamic_cast<CVideoTrack*>(h.track)->GetFormat(), "avc1"_4cc);
  }
  for (uint16_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    TrackPlan t = Base();
    t.handler = "soun";
    Atom entry("mp4a");
    entry.Zeros(8).U16(version).Zeros(6);
    t.sampleEntries = {entry};
    Hostile h(t);
    ASSERT_NE(h.track, nullptr);
    EXPECT_EQ(dynamic_cast<CAudioTrack*>(h.track)->GetFormat(), "mp4a"_4cc);
    EXPECT_EQ(dynamic_cast<CAudioTrack*>(h.track)->GetEsdsAtom(), nullptr);
  }
}

TEST(HostileInput, CompressedHeaderClaimingGigabytes) {
  // 'moov', 'cmov' and 'cmvd' with 64-bit sizes near 2^40 in a file of a few
  // hundred bytes: the compressed data may not be sized by what 'cmvd' claims.
  MoviePlan movie;
  movie.tracks = {Base()};
  const Bytes compressed = ZlibCompress(Moov(movie).Build());
  const uint64_t size = (uint64_t{1} << 40) + 0xF0000000ull;
  Atom cmvd("cmvd");
  cmvd.LargeSizeValue(size - 44).U32(1000).Raw(compressed);
  Atom cmov("cmov");
  cmov.LargeSizeValue(size - 16).Add(Atom("dcom").Type("zlib")).Add(cmvd);
  Atom moov("moov");
  moov.LargeSizeValue(size).Add(cmov);
  Hostile h(Concat({Atom("mdat").Build(), moov.Build()}));
  EXPECT_LE(h.largest, kAllocationLimit);
  EXPECT_EQ(h.opened.status, 0);
}

TEST(HostileInput, DescriptorLengthsBeyondTheFile) {
  Atom esds = Atom::Full("esds");
  // ES descriptor, decoder configuration (13 bytes) and decoder-specific info
  // each claiming 2^28 - 1 bytes.
  esds.Raw({0x03, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0x7F, 0x20, 0x11, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x01, 0xB0});
  TrackPlan t = Base();
  t.sampleEntries = {VisualEntry("mp4v", 16, 16, {esds})};
  Atom iods = Atom::Full("iods");
  iods.U8(0x10).Raw({0xFF, 0xFF, 0xFF, 0x7F}).U16(0x004F);
  MoviePlan movie;
  movie.iods = iods;
  movie.tracks = {t};
  Hostile h(MovieFileBytes(Pattern(64), Moov(movie).Build()));
  EXPECT_LE(h.largest, kAllocationLimit);
  EXPECT_EQ(h.opened.status, 0);
  ASSERT_NE(h.track, nullptr);
}

}  // namespace
