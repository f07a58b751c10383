// Hostile inputs, one small fixture per class of fault that parsers of this
// format are known for: integer overflow in sample-table arithmetic,
// allocations sized by a count or a length the file claims, endless loops on
// zero or odd sizes, reads past length-prefixed configuration records ('avcC',
// 'esds') and size underflow in compressed headers. The classes that the
// hostile-input, atom-tree and table tests already cover are not repeated
// here. Inputs that made a fuzz target fail are kept in tests/fuzz-regressions/
// and replayed by the last test.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "compressed/CompressedStreamPin.h"
#include "compressed/MediaTypes.h"
#include "compressed/TrackSource.h"
#include "dshow/Allocator.h"
#include "fuzz/ConfigInputs.h"
#include "fuzz/MetadataWalk.h"
#include "fuzz/MovieWalk.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "movie/StreamInfo.h"
#include "movie/VideoTrack.h"
#include "parser/DescriptionAtoms.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/TrackPinGraph.h"
#include "tests/support/Watchdog.h"

#if defined(__SANITIZE_ADDRESS__)
#define HALVANE_REGRESSION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVANE_REGRESSION_ASAN 1
#endif
#endif

#ifdef HALVANE_REGRESSION_ASAN
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's sanitizer headers leave out the allocator hooks its runtime provides.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif

using namespace fixture;

namespace {

// ---- allocation bound ---------------------------------------------------------
// Whether the work allocates no block above the limit. With the address
// sanitizer its malloc hook sees every block; without it the work runs in a
// child process whose address space is limited, where such a block fails.

constexpr size_t kLimit = size_t{64} << 20;

#ifdef HALVANE_REGRESSION_ASAN
thread_local bool t_watching = false;
thread_local size_t t_largest = 0;
void Hook(const volatile void*, size_t size) {
  if (t_watching && size > t_largest) t_largest = size;
}
void Unhook(const volatile void*) {}
const int g_hooked = __sanitizer_install_malloc_and_free_hooks(Hook, Unhook);

::testing::AssertionResult StaysWithin(size_t limit, const std::function<void()>& work) {
  t_largest = 0;
  t_watching = true;
  work();
  t_watching = false;
  if (t_largest <= limit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a block of " << t_largest << " bytes was allocated";
}
#else
size_t AddressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

::testing::AssertionResult StaysWithin(size_t limit, const std::function<void()>& work) {
  const size_t inUse = AddressSpaceInUse();
  if (inUse == 0) return ::testing::AssertionFailure() << "no VmSize in /proc/self/status";
  const pid_t child = fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    // Room for what is in use, the block limit and the work's small blocks.
    const rlim_t room = inUse + 2 * limit + (rlim_t{64} << 20);
    const rlimit rl{room, room};
    setrlimit(RLIMIT_AS, &rl);
    try {
      work();
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
    _exit(::testing::Test::HasFailure() ? 4 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
    return ::testing::AssertionFailure() << "an allocation failed in an address space of the limit";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 4) return ::testing::AssertionFailure() << "an expectation failed";
  return ::testing::AssertionFailure() << "the work ended abnormally (status " << status << ")";
}
#endif

// ---- movies ------------------------------------------------------------------

struct OpenedTrack {
  OpenedMovie opened;
  CTrack* track = nullptr;
};

OpenedTrack OpenFirstTrack(const Bytes& file) {
  OpenedTrack t;
  t.opened = OpenMovie(file);
  if (t.opened.Movie() && t.opened.Movie()->GetTrackCount()) t.track = t.opened.Movie()->GetTrack(0);
  return t;
}

uint32_t TypesOf(CTrack* track) {
  std::vector<CMediaType> types;
  std::vector<uint8_t> prefix;
  return BuildTrackMediaTypes(track, nullptr, &types, &prefix);
}

uint32_t BigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void PutBigEndian32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The file with the last top-level atom and, below it, the last child at each
// level claiming sizes near 4 GiB, each ending exactly where its parent
// claims to end. skips[i]: the fixed body bytes before the children of the
// atom at level i. A tiny file then holds atoms that say they are huge.
Bytes ClaimingGigabytes(Bytes file, const std::vector<uint32_t>& skips) {
  size_t at = 0, last = 0;
  while (at + 8 <= file.size() && BigEndian32(file, at) >= 8) {
    last = at;
    at += BigEndian32(file, at);
  }
  std::vector<size_t> chain{last};
  for (uint32_t skip : skips) {
    const size_t parent = chain.back();
    const size_t end = parent + BigEndian32(file, parent);
    size_t child = parent + 8 + skip, found = 0;
    while (child + 8 <= end && BigEndian32(file, child) >= 8) {
      found = child;
      child += BigEndian32(file, child);
    }
    if (!found) break;
    chain.push_back(found);
  }
  uint32_t claim = 0xFFFFFF00u;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i) claim -= static_cast<uint32_t>(chain[i] - chain[i - 1]);
    PutBigEndian32(file, chain[i], claim);
  }
  return file;
}

TrackPlan Video(const Atom& entry) {
  TrackPlan t;
  t.withStsd = false;
  t.stts = Stts({{4, 10}});
  t.stsc = Stsc({{1, 4, 1}});
  t.stsz = Stsz({4, 4, 4, 4});
  t.stco = Stco({kMediaDataOffset});
  t.extraStbl = {Stsd({entry})};  // last, so that the tables stay reachable
  return t;
}

Bytes MovieWith(const TrackPlan& track, const Bytes& media = Pattern(64)) {
  MoviePlan movie;
  movie.tracks = {track};
  return MovieFileBytes(media, Moov(movie).Build());
}

// ---- allocations sized by what the file claims -----------------------------------

TEST(FuzzRegression, AtomsClaimingGigabytesSizeNoCopyOfTheirBytes) {
  // The media types copy an 'avcC' payload, the raw sample entries of 'stsd'
  // and a sound sample entry. Each atom here claims nearly 4 GiB in a file of
  // a few hundred bytes: a copy must not be sized by the claim.
  SoundDescription aac;
  TrackPlan sound = Video(SoundEntry(aac, {Esds({})}));
  sound.handler = "soun";
  TrackPlan pcm = Video(SoundEntry(SoundDescription{.format = "twos"_4cc}));
  pcm.handler = "soun";
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      // moov, trak, mdia, minf and stbl hold atoms from their first body byte,
      // 'stsd' after 8 bytes, a visual sample entry after 78.
      {"avcC payload",
       ClaimingGigabytes(MovieWith(Video(VisualEntry("avc1", 16, 16, {AvcC(66, 30)}))), {0, 0, 0, 0, 0, 8, 78})},
      {"raw video sample entries", ClaimingGigabytes(MovieWith(Video(VisualEntry("jpeg", 16, 16))), {0, 0, 0, 0, 0})},
      {"AAC sound sample entry", ClaimingGigabytes(MovieWith(sound), {0, 0, 0, 0, 0, 8})},
      {"raw sound sample entries", ClaimingGigabytes(MovieWith(pcm), {0, 0, 0, 0, 0, 8})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(StaysWithin(kLimit, [&] {
      OpenedTrack t = OpenFirstTrack(c.file);
      ASSERT_NE(t.track, nullptr);
      // The claimed bytes are not in the file: no type can describe them.
      EXPECT_EQ(TypesOf(t.track), 0u);
    }));
  }
}

TEST(FuzzRegression, FixedSampleSizeBeyondTheFileSizesNoSampleCopy) {
  // An MPEG audio track's type comes from its first sample. A fixed sample
  // size of nearly 4 GiB in a small file may not size the copy of it.
  EsdsDescription mp3;
  mp3.objectType = 0x6B;
  mp3.decoderSpecificInfo.reset();
  TrackPlan t = Video(SoundEntry({}, {Esds(mp3)}));
  t.handler = "soun";
  t.stsz = Stsz(0xFFFFFFF0u, 4);
  const Bytes file = MovieWith(t, Concat({Bytes{0xFF, 0xFB, 0x90, 0x64}, Pattern(60)}));
  EXPECT_TRUE(StaysWithin(kLimit, [&] {
    OpenedTrack opened = OpenFirstTrack(file);
    ASSERT_NE(opened.track, nullptr);
    std::vector<CMediaType> types;
    std::vector<uint8_t> prefix;
    ASSERT_EQ(BuildTrackMediaTypes(opened.track, nullptr, &types, &prefix), 1u);
    // The type of the track itself, not one of a frame header that was never read.
    const uint64_t entry = dynamic_cast<CAudioTrack*>(opened.track)->GetSampleEntryAtom()->GetSize();
    EXPECT_EQ(types[0].FormatLength(), sizeof(WAVEFORMATEX) + 8 + entry + 4);
  }));
}

TEST(FuzzRegression, PinBuffersAreBoundedByTheFile) {
  // The pin's buffers hold the largest sample and the decoder configuration.
  // No sample can be larger than the file it is read from.
  EsdsDescription mp4v;
  mp4v.objectType = 0x20;
  mp4v.decoderSpecificInfo = Pattern(14);
  TrackPlan t = Video(VisualEntry("mp4v", 16, 16, {Esds(mp4v)}));
  for (const auto& stsz : {Stsz(0x7FFFFFF0u, 4), Stsz({4, 0x7FFFFFF0u, 4, 4})}) {
    t.stsz = stsz;
    const TempFile file(MovieWith(t));
    const uint64_t fileSize = std::filesystem::file_size(file.Path());
    int32_t status = -1;
    auto* source = new CTrackSource(file.WidePath().c_str(), &status);
    source->AddRef();
    ASSERT_EQ(status, 0);
    HRESULT hr = E_FAIL;
    CCompressedStreamPin* pin = source->AddTrackPin(0, &hr);
    ASSERT_NE(pin, nullptr);
    auto* allocator = new CMemAllocator(nullptr, nullptr, &hr);
    allocator->AddRef();
    ALLOCATOR_PROPERTIES request{};
    request.cbAlign = 1;
    EXPECT_EQ(pin->DecideBufferSize(allocator, &request), S_OK);
    EXPECT_GE(request.cbBuffer, 4 + 14);
    EXPECT_LE(uint64_t(request.cbBuffer), fileSize + 14);
    allocator->Release();
    source->Release();
  }
}

TEST(FuzzRegression, CompressedHeaderInflatingBeyondTheLimitStaysCompressed) {
  // A few kilobytes of zlib stream that inflate to one byte more than the
  // limit are not inflated: the movie shows no track, and no block larger
  // than the limit was needed to find that out. A header of exactly the limit
  // is inflated.
  for (const uint32_t inflatedSize : {kMaxInflatedMovieHeader, kMaxInflatedMovieHeader + 1}) {
    SCOPED_TRACE(inflatedSize);
    MoviePlan plan;
    plan.tracks = {Video(VisualEntry("jpeg", 16, 16))};
    const size_t base = Moov(plan).Size();
    plan.extraMoov = {Atom("free").Zeros(inflatedSize - base - 8)};
    const Bytes moov = Moov(plan).Build();
    ASSERT_EQ(moov.size(), inflatedSize);
    const Bytes file = MovieFileBytes(Pattern(64), CompressedMoov(moov).Build());
    EXPECT_LT(file.size(), size_t{64} << 10);
    EXPECT_TRUE(StaysWithin(kMaxInflatedMovieHeader + 4096, [&] {
      OpenedMovie opened = OpenMovie(file);
      ASSERT_EQ(opened.status, 0);
      EXPECT_EQ(opened.Movie()->GetTrackCount(), inflatedSize > kMaxInflatedMovieHeader ? 0u : 1u);
    }));
  }
}

// ---- integer overflow in sample-table arithmetic -----------------------------------

TEST(FuzzRegression, SampleOffsetsPastSixtyFourBitsLocateNothing) {
  // A 64-bit chunk offset 16 bytes below 2^64: the second sample's offset
  // would wrap around to byte 16 of the file, with fixed and with variable
  // sizes, and for the next sample of a chunk read in order.
  const Bytes media = Pattern(256);
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed size" : "variable sizes");
    TrackPlan t = Video(VisualEntry("jpeg", 16, 16));
    t.stco.reset();
    t.co64 = Co64({0xFFFFFFFFFFFFFFF0ull});
    t.stsz = fixed ? Stsz(0x20, 4) : Stsz({0x20, 4, 4, 4});
    OpenedTrack opened = OpenFirstTrack(MovieWith(t, media));
    ASSERT_NE(opened.track, nullptr);
    for (uint32_t index : {0u, 1u, 2u, 3u, 1u}) {
      SCOPED_TRACE(index);
      uint64_t offset = 0;
      uint32_t size = 0;
      int32_t status = 0;
      opened.track->LocateSample(index, &offset, &size, &status);
      if (index == 0) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(offset, 0xFFFFFFFFFFFFFFF0ull);
      } else {
        EXPECT_EQ(status, -1);
      }
      Bytes out(64);
      size = 64;
      opened.track->ReadSample(index, out.data(), &size, &status);
      EXPECT_EQ(status, -1);
    }
  }
}

TEST(FuzzRegression, StampsNearTheEndOfSixtyFourBitsSaturate) {
  // One second per unit and 2^32 - 1 units per sample: from sample 215 on, a
  // sample's time in 100 ns units passes 2^63 - 1. The pin's stamps, stops
  // and position stop there instead of wrapping to the past.
  TrackPlan t = Video(VisualEntry("jpeg", 16, 16));
  t.timeScale = 1;
  t.mdhdVersion = 1;
  t.duration = 300ull * 0xFFFFFFFF;
  t.stts = Stts({{300, 0xFFFFFFFF}});
  t.stsc = Stsc({{1, 300, 1}});
  t.stsz = Stsz(4, 300);
  const TempFile file(MovieWith(t, Pattern(1200)));
  test_support::TrackPinGraph graph(file.WidePath());
  ASSERT_TRUE(graph.connected);
  CGraphHost& host = graph.host;
  CSinkFilter* sink = graph.sink;
  ASSERT_EQ(host.Run(), S_OK);
  ASSERT_EQ(host.WaitForEndOfStream(10000), S_OK);
  const std::vector<SinkSample> samples = sink->Samples();
  ASSERT_GE(samples.size(), 215u);
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_GE(samples[k].stop, samples[k].start) << k;
    if (k) {
      EXPECT_GE(samples[k].start, samples[k - 1].start) << k;
    }
  }
  EXPECT_EQ(host.Stop(), S_OK);
}

// ---- endless loops ------------------------------------------------------------------

TEST(FuzzRegression, SyncSampleBeforeASeekIsFoundBySearch) {
  test_support::Watchdog watchdog;
  // 2^32 - 1 samples whose only sync samples are the first and the last but
  // one: a seek near the end backs up over four billion samples, which a
  // sample-by-sample walk would take minutes to do.
  TrackPlan t = Video(VisualEntry("jpeg", 16, 16));
  t.timeScale = 1000;
  t.duration = 0xFFFFFFFF;
  t.stts = Stts({{0xFFFFFFFF, 1}});
  t.stsc = Stsc({{1, 0xFFFFFFFF, 1}});
  t.stsz = Stsz(4, 0xFFFFFFFF);
  t.stss = Stss({1, 0xFFFFFFFE});
  OpenedTrack opened = OpenFirstTrack(MovieWith(t));
  ASSERT_NE(opened.track, nullptr);
  CTrack& track = *opened.track;
  EXPECT_EQ(track.GetSyncSampleAtOrBefore(0xFFFFFFFE), 0xFFFFFFFDu);
  EXPECT_EQ(track.GetSyncSampleAtOrBefore(0xFFFFFFFD), 0xFFFFFFFDu);
  EXPECT_EQ(track.GetSyncSampleAtOrBefore(0xFFFFFFFC), 0u);
  EXPECT_EQ(track.GetSyncSampleAtOrBefore(5), 0u);

  // Through the pin: a seek into that stretch starts delivery at sample 0, as
  // preroll (the samples the file holds, then the end of the stream); one
  // near the end starts at the last sync sample, which lies beyond the file.
  const TempFile file(opened.opened.bytes);
  const size_t inFile = (opened.opened.bytes.size() - kMediaDataOffset) / 4;
  for (const auto& [start, delivered] : {std::pair<REFERENCE_TIME, size_t>{4000000000LL * 10000, inFile},
                                         std::pair<REFERENCE_TIME, size_t>{4294967294LL * 10000, 0}}) {
    SCOPED_TRACE(start);
    test_support::TrackPinGraph graph(file.WidePath(), true);
    ASSERT_TRUE(graph.connected);
    CGraphHost& host = graph.host;
    CCompressedStreamPin* pin = graph.pin;
    CSinkFilter* sink = graph.sink;
    ASSERT_EQ(host.Seek(pin, start), S_OK);
    ASSERT_EQ(host.Run(), S_OK);
    ASSERT_EQ(host.WaitForEndOfStream(10000), S_OK);
    const std::vector<SinkSample> samples = sink->Samples();
    ASSERT_EQ(samples.size(), delivered);
    for (size_t k = 0; k < samples.size(); ++k) {
      EXPECT_TRUE(samples[k].preroll);
      EXPECT_EQ(samples[k].data, Bytes(opened.opened.bytes.begin() + kMediaDataOffset + 4 * k,
                                       opened.opened.bytes.begin() + kMediaDataOffset + 4 * k + 4));
    }
    EXPECT_EQ(host.Stop(), S_OK);
  }
}

TEST(FuzzRegression, SyncSampleSearchAgreesWithSteppingBack) {
  // Sorted and unsorted tables, with repeated numbers and zeros: the search
  // finds what stepping back with IsSyncSample finds.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint32_t> numbers(1 + random() % 12);
    for (uint32_t& n : numbers) n = random() % 40;
    if (round % 2) std::sort(numbers.begin(), numbers.end());
    TrackPlan t = Video(VisualEntry("jpeg", 16, 16));
    t.stss = Stss(numbers);
    OpenedTrack opened = OpenFirstTrack(MovieWith(t));
    ASSERT_NE(opened.track, nullptr);
    for (uint32_t index = 0; index < 45; ++index) {
      uint32_t first = index;
      while (first > 0 && !opened.track->IsSyncSample(first)) --first;
      EXPECT_EQ(opened.track->GetSyncSampleAtOrBefore(index), first) << index;
    }
  }
}

// ---- inputs found by fuzzing ---------------------------------------------------------

void ReportBrokenCheck(const char* file, int line, const char* condition) {
  ADD_FAILURE_AT(file, line) << "check failed: " << condition;
}

// Opens the bytes as a movie file and walks it as the fuzz targets do.
void OpenAndWalk(const Bytes& bytes) {
  const TempFile file(bytes);
  int32_t status = 0;
  CMovieFile movie(file.WidePath().c_str(), &status);
  fuzz::ExerciseMovie(&movie, bytes.data(), bytes.size());
  fuzz::ExerciseMetadata(&movie, bytes.data(), bytes.size());
}

TEST(FuzzRegression, InputsThatMadeAFuzzTargetFail) {
  // movie-*: inputs of fuzz_movie, a movie file each; config-*: inputs of
  // fuzz_config, a selector byte and what that parser reads. Each is replayed
  // as its target runs it, under the allocation bound and the target's checks.
  fuzz::CheckFailed = ReportBrokenCheck;
  const std::filesystem::path folder = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz-regressions";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  size_t replayed = 0;
  for (const auto& path : inputs) {
    const std::string name = path.filename().string();
    const bool config = name.rfind("config-", 0) == 0;
    if (!config && name.rfind("movie-", 0) != 0) continue;
    SCOPED_TRACE(name);
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(StaysWithin(kLimit, [&] {
      if (config)
        fuzz::RunConfigInput(bytes.data(), bytes.size(), OpenAndWalk);
      else
        OpenAndWalk(bytes);
    }));
    ++replayed;
  }
  EXPECT_GE(replayed, 1u);
  fuzz::CheckFailed = fuzz::AbortOnCheck;
}

}  // namespace
