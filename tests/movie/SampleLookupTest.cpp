// Where samples lie (sample-to-chunk, chunk offsets, sizes), reading them,
// sync samples, decode times and durations, time-to-sample lookups, bit rate
// and frame rate.
#include <gtest/gtest.h>

#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "movie/VideoTrack.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// Keeps the opened movie beside the track pointer obtained from it, and a copy of the media bytes
// to compare reads against. The pointer stays null if the movie did not open or has other than one
// track, so tests that might meet that check it first.
struct OneTrack {
  OpenedMovie opened;
  CTrack* track = nullptr;
  Bytes media;
};

// A movie of one video track over the given media data ('mdat' first, so chunk
// offsets are kMediaDataOffset + the position in media).
OneTrack Open(TrackPlan plan, const Bytes& media) {
  MoviePlan movie;
  movie.tracks = {std::move(plan)};
  OneTrack one;
  one.media = media;
  // Failures are recorded with EXPECT, since gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. A failed open therefore still reaches the
  // caller, with a null track.
  one.opened = OpenMovie(media, movie);
  EXPECT_EQ(one.opened.status, 0);
  if (one.opened.Movie() && one.opened.Movie()->GetTrackCount() == 1) one.track = one.opened.Movie()->GetTrack(0);
  return one;
}

// Sets up the time scale and one video sample entry but none of the sample tables, so a test adds
// just the tables whose effect it checks and the rest stay absent.
TrackPlan Tables(uint32_t timeScale = 600) {
  TrackPlan t;
  t.timeScale = timeScale;
  t.sampleEntries = {VisualEntry("avc1", 160, 120)};
  return t;
}

// Takes a 0-based index, as LocateSample does, and lets a test skip the size. The offset starts at
// 0 and has no meaning after a failure, so the tests of failing lookups look at the status alone.
uint64_t OffsetOf(CTrack* track, uint32_t index, int32_t* status, uint32_t* size = nullptr) {
  uint64_t offset = 0;
  uint32_t s = 0;
  track->LocateSample(index, &offset, &s, status);
  if (size) *size = s;
  return offset;
}

// ---- sample to chunk ----------------------------------------------------

TEST(SampleToChunk, OneRunOfTenSamplesPerChunk) {
  TrackPlan t = Tables();
  // One entry starting at chunk 1 with 10 samples per chunk covers all four chunks, since no later
  // entry ends it. Four chunks of 10 match the 40 samples in the size table.
  t.stsc = Stsc({{1, 10, 1}});
  t.stsz = Stsz(100, 40);
  t.stco = Stco({10000, 20000, 30000, 40000});
  OneTrack one = Open(t, {});
  ASSERT_NE(one.track, nullptr);
  // -7 is none of the status values these tests expect (0, -1, -2), so a call that left the status
  // untouched would be noticed.
  int32_t status = -7;
  // Index 25 is sample 26: chunk 3, position 5.
  EXPECT_EQ(OffsetOf(one.track, 25, &status), 30000u + 5 * 100);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(OffsetOf(one.track, 0, &status), 10000u);
  // Index 39 is the tenth sample of chunk 4, with nine samples of 100 bytes before it. Index 40 is
  // the first one past the table and must fail.
  EXPECT_EQ(OffsetOf(one.track, 39, &status), 40000u + 900);
  OffsetOf(one.track, 40, &status);
  EXPECT_EQ(status, -1);
}

// Entries {1, 4 per chunk} and {3, 2 per chunk} over five chunks, with sizes
// that differ: the offsets sum the sizes before a sample in its chunk.
TrackPlan TwoRuns() {
  TrackPlan t = Tables();
  t.stsc = Stsc({{1, 4, 1}, {3, 2, 1}});
  std::vector<uint32_t> sizes;
  // Sample n is n bytes long, so a wrong start within a chunk gives a wrong sum. The count of 14
  // comes from two chunks of 4 and three chunks of 2.
  for (uint32_t i = 1; i <= 14; ++i) sizes.push_back(i);
  t.stsz = Stsz(sizes);
  // Chunks start 100 bytes apart while the fullest holds only 27 (13 + 14), so treating the
  // samples as one unbroken stretch would give wrong offsets from chunk 2 on.
  t.stco = Stco({kMediaDataOffset + 0, kMediaDataOffset + 100, kMediaDataOffset + 200, kMediaDataOffset + 300,
                 kMediaDataOffset + 400});
  return t;
}

// Works out the expected offset from hand-written tables, independently of the track's own lookup.
// For n = 7: chunk 2, whose first sample is 5, so 100 + 5 + 6 = 111 past kMediaDataOffset. Entry 0
// of both tables is filler because samples and chunks count from 1; n must be 1 to 14. A change to
// TwoRuns must be repeated here.
uint64_t TwoRunsOffset(uint32_t n) {  // 1-based sample number
  const uint32_t chunkOf[15] = {0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5};
  const uint32_t firstOf[6] = {0, 1, 5, 9, 11, 13};
  uint64_t offset = kMediaDataOffset + 100 * (chunkOf[n] - 1);
  for (uint32_t m = firstOf[chunkOf[n]]; m < n; ++m) offset += m;
  return offset;
}

// The entry that starts at chunk 3 has no successor, so its 2 samples per chunk must hold for
// chunks 3, 4 and 5, up to the last sample.
TEST(SampleToChunk, LastRunExtendsToTheEnd) {
  OneTrack one = Open(TwoRuns(), Pattern(500));
  ASSERT_NE(one.track, nullptr);
  for (uint32_t n = 1; n <= 14; ++n) {
    SCOPED_TRACE(n);
    int32_t status = -7;
    uint32_t size = 0;
    EXPECT_EQ(OffsetOf(one.track, n - 1, &status, &size), TwoRunsOffset(n));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(size, n);
  }
  // Sample 14 lies in chunk 5 at position 1.
  int32_t status;
  EXPECT_EQ(OffsetOf(one.track, 13, &status), kMediaDataOffset + 400u + 13);
}

TEST(SampleToChunk, ReadingBackwardsAndJumpingAround) {
  OneTrack one = Open(TwoRuns(), Pattern(500));
  ASSERT_NE(one.track, nullptr);
  // Holds all 14 indexes at least once. It steps back from chunk 3 into chunk 2, and so from the
  // second run into the first, jumps from the last sample to the first, and asks for index 4 twice
  // running. A lookup that remembered its last position and only moved forward would fail here.
  const uint32_t order[] = {9, 8, 7, 6, 13, 0, 12, 4, 4, 3, 10, 1, 11, 2, 5, 13, 0};
  for (uint32_t index : order) {
    SCOPED_TRACE(index);
    const uint32_t n = index + 1;
    Bytes out(32, 0xAA);
    // The size goes in as the buffer's capacity and comes back as the sample's length, so it has
    // to be set again before each read.
    uint32_t size = 32;
    int32_t status = -7;
    one.track->ReadSample(index, out.data(), &size, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(size, n);
    const uint64_t at = TwoRunsOffset(n) - kMediaDataOffset;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, one.media.begin() + at));
    // The byte just after the sample must keep its filler, which shows that the read stopped at
    // the sample's length and not at the buffer's capacity.
    EXPECT_EQ(out[n], 0xAA);
  }
}

TEST(SampleToChunk, RunsThatHoldNoSample) {
    {
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 2, 1}, {2, 0, 1}, {3, 2, 1}});
    t.stsz = Stsz(10, 6);
    t.stco = Stco({1000, 2000, 3000, 4000});
    OneTrack one = Open(t, {});
    int32_t status;
    // Sample 2 is the second in chunk 1: 1000 + 10.
    EXPECT_EQ(OffsetOf(one.track, 1, &status), 1010u);
    EXPECT_EQ(status, 0);
    // The second run has no chunks and no samples per chunk: it holds every
    // sample from its first one (3) on, and those cannot be located.
    OffsetOf(one.track, 2, &status);
    EXPECT_EQ(status, -1);
    OffsetOf(one.track, 5, &status);
    EXPECT_EQ(status, -1);
    // A failed lookup must not disturb later ones: the first sample is still found after two
    // failures.
    EXPECT_EQ(OffsetOf(one.track, 0, &status), 1000u);
    EXPECT_EQ(status, 0);
  }
  {
    TrackPlan t = Tables();
    // With no samples per chunk in the only run, not even the first sample has a chunk, though the
    // size table lists six. The lookup must report failure rather than divide by zero or loop.
    t.stsc = Stsc({{1, 0, 1}});
    t.stsz = Stsz(10, 6);
    t.stco = Stco({1000});
    OneTrack one = Open(t, {});
    int32_t status;
    OffsetOf(one.track, 0, &status);
    EXPECT_EQ(status, -1);
  }
  {
    TrackPlan t = Tables();
    // The table is present but has no entries, which must fail just as a lookup without a usable
    // run does.
    t.stsc = Stsc({});
    t.stsz = Stsz(10, 6);
    t.stco = Stco({1000});
    OneTrack one = Open(t, {});
    int32_t status;
    OffsetOf(one.track, 0, &status);
    EXPECT_EQ(status, -1);
  }
}

// ---- chunk offsets ------------------------------------------------------

TEST(ChunkOffsets, FixedSizeSamplesAtTheirPositionInTheChunk) {
  TrackPlan t = Tables();
  t.stsc = Stsc({{1, 8, 1}});
  t.stsz = Stsz(1000, 8);
  t.stco = Stco({4096});
  // No media data is needed, as these checks only compute offsets and sizes and never read at
  // them. Index 3 has three samples of 1000 bytes before it: 4096 + 3000 = 7096.
  OneTrack one = Open(t, {});
  int32_t status;
  uint32_t size;
  EXPECT_EQ(OffsetOf(one.track, 3, &status, &size), 7096u);
  EXPECT_EQ(size, 1000u);
  EXPECT_TRUE(one.track->HasFixedSampleSize());
  EXPECT_EQ(one.track->GetTotalSampleBytes(), 8000u);
}

TEST(ChunkOffsets, SixtyFourBitOffsetsAndStcoFirst) {
  // Lies just above 4 GiB, so an offset cut to 32 bits would come out as 16 and be caught.
  const uint64_t high = 0x100000010ull;
  {
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 2, 1}});
    t.stsz = Stsz({5, 7, 9});
    t.co64 = Co64({high, high + 0x100000000ull});
    OneTrack one = Open(t, Pattern(64));
    int32_t status;
    EXPECT_EQ(OffsetOf(one.track, 1, &status), high + 5);
    EXPECT_EQ(status, 0);
    // With two samples per chunk, index 2 opens the second chunk, so the sizes 5 and 7 before it
    // do not count.
    EXPECT_EQ(OffsetOf(one.track, 2, &status), high + 0x100000000ull);
    // Far beyond the end of the file: the read fails.
    Bytes out(16);
    uint32_t size = 16;
    one.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, -1);
  }
  {
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 2, 1}});
    t.stsz = Stsz({5, 7});
    // Both offset tables are given with different values. The expected result, 10 + 5 past
    // kMediaDataOffset, can only come from the 32-bit table.
    t.stco = Stco({kMediaDataOffset + 10});
    t.co64 = Co64({high});
    OneTrack one = Open(t, Pattern(64));
    int32_t status;
    EXPECT_EQ(OffsetOf(one.track, 1, &status), kMediaDataOffset + 15u);
  }
}

TEST(ChunkOffsets, ChunkBeyondTheTableFails) {
  TrackPlan t = Tables();
  t.stsc = Stsc({{1, 2, 1}});
  // The size table promises 10 samples, but two chunks of two hold only 4. Index 3 is the last
  // with a chunk (200 + 4), and index 4 passes the sample count yet has no chunk offset.
  t.stsz = Stsz(4, 10);
  t.stco = Stco({100, 200});
  OneTrack one = Open(t, {});
  int32_t status;
  EXPECT_EQ(OffsetOf(one.track, 3, &status), 204u);
  EXPECT_EQ(status, 0);
  OffsetOf(one.track, 4, &status);  // chunk 3
  EXPECT_EQ(status, -1);
}

// ---- reading samples ----------------------------------------------------

TEST(ReadSample, TooSmallABufferReportsTheSizeAndReadsNothing) {
  TrackPlan t = Tables();
  t.stsc = Stsc({{1, 2, 1}});
  t.stsz = Stsz({150, 40});
  t.stco = Stco({kMediaDataOffset + 3});
  OneTrack one = Open(t, Pattern(400, 2));
  ASSERT_NE(one.track, nullptr);

  Bytes out(200, 0xAA);
  // The capacity is smaller than the 150-byte sample although the buffer itself has room, so it is
  // the stated size that decides. Status -2 means too small, and the size then holds what is
  // needed.
  uint32_t size = 100;
  int32_t status = -7;
  one.track->ReadSample(0, out.data(), &size, &status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(size, 150u);
  EXPECT_EQ(out[0], 0xAA);

  // Capacity 0 with a null buffer works as a size query: a caller can ask first, allocate, then
  // read.
  size = 0;
  one.track->ReadSample(0, nullptr, &size, &status);
  EXPECT_EQ(status, -2);
  EXPECT_EQ(size, 150u);

  // A capacity equal to the sample's length is enough.
  size = 150;
  one.track->ReadSample(0, out.data(), &size, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(size, 150u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 150, one.media.begin() + 3));
  EXPECT_EQ(out[150], 0xAA);

  // A larger capacity is cut down to the 40 bytes read. The sample starts at media position 153,
  // after the chunk's start at 3 and the 150 bytes of its neighbour.
  size = 200;
  one.track->ReadSample(1, out.data(), &size, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(size, 40u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, one.media.begin() + 153));
}

TEST(ReadSample, SmallAndLargeSamplesAlike) {
  // Tracks whose largest sample is below 256 bytes read through the read-ahead
  // buffer; the others read the file directly. Both give the same bytes.
  for (uint32_t sampleSize : {1u, 17u, 255u, 256u, 3000u}) {
    // The sizes sit on both sides of the 256-byte limit, with 255 and 256 next to it.
    SCOPED_TRACE(sampleSize);
    const uint32_t count = 12;
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 3, 1}, {3, 2, 1}});
    std::vector<uint32_t> sizes(count, sampleSize);
    // One sample is a byte shorter, so the sizes are not all equal, while the largest stays
    // sampleSize and with it the way of reading under test. A size of 1 is left alone, as it would
    // otherwise become an empty sample.
    sizes[5] = sampleSize > 1 ? sampleSize - 1 : 1;
    t.stsz = Stsz(sizes);
    uint64_t total = 0;
    for (uint32_t s : sizes) total += s;
    // Chunks of 3, 3, 2, 2, 2 samples, laid out back to back.
    std::vector<uint32_t> chunkOffsets;
    uint32_t at = kMediaDataOffset;
    // Must agree with the stsc entries above and add up to count, or the sizes index below would
    // run past the end.
    const uint32_t perChunk[] = {3, 3, 2, 2, 2};
    uint32_t n = 0;
    for (uint32_t c : perChunk) {
      chunkOffsets.push_back(at);
      // Adds the real sizes, so the shorter sample shifts the chunks after it. With 17-byte
      // samples the chunks start at 0, 51 and 101, as the second holds 17 + 17 + 16 = 50 bytes.
      for (uint32_t i = 0; i < c; ++i) at += sizes[n++];
    }
    t.stco = Stco(chunkOffsets);
    OneTrack one = Open(t, Pattern(total, sampleSize));
    ASSERT_NE(one.track, nullptr);
    // Because the chunks touch, the running sum of sizes is also the position of the next sample
    // in the media.
    uint64_t expectedAt = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Bytes out(sampleSize);
      uint32_t size = sampleSize;
      int32_t status = -7;
      one.track->ReadSample(i, out.data(), &size, &status);
      ASSERT_EQ(status, 0) << i;
      ASSERT_EQ(size, sizes[i]);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, one.media.begin() + expectedAt)) << i;
      expectedAt += size;
    }
    Bytes out(sampleSize);
    uint32_t size = sampleSize;
    // Starts as success, so the failure for the index one past the last must come from the call.
    int32_t status = 0;
    one.track->ReadSample(count, out.data(), &size, &status);
    EXPECT_EQ(status, -1);
  }
}

TEST(ReadSample, FileEndingInsideTheSampleFails) {
  // One size on each side of the 256-byte limit, so both ways of reading meet the end of the file.
  for (uint32_t sampleSize : {100u, 1000u}) {
    SCOPED_TRACE(sampleSize);
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 1, 1}});
    t.stsz = Stsz(sampleSize, 2);
    // The second sample starts inside the movie header and runs past the end of the file.
    t.stco = Stco({0, 0});
    // The offsets depend on the file size, which depends on the size of the movie header. Building
    // the header with two placeholder offsets gives its size in advance, since the real table has
    // as many entries of the same width.
    MoviePlan probe;
    probe.tracks = {t};
    const uint32_t fileSize = static_cast<uint32_t>(kMediaDataOffset + sampleSize + Moov(probe).Size());
    t.stco = Stco({kMediaDataOffset, fileSize - sampleSize / 2});
    OneTrack one = Open(t, Pattern(sampleSize));
    ASSERT_NE(one.track, nullptr);
    // Guards the calculation above: were the file longer than computed, the second sample might
    // fit and the test would prove nothing.
    ASSERT_EQ(one.opened.bytes.size(), fileSize);
    Bytes out(sampleSize);
    uint32_t size = sampleSize;
    int32_t status = -7;
    one.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, 0);
    size = sampleSize;
    one.track->ReadSample(1, out.data(), &size, &status);
    EXPECT_EQ(status, -1);
    // The first one is still readable afterwards.
    size = sampleSize;
    one.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), one.media.begin()));
  }
}

TEST(ReadSample, NeedsItsTables) {
  // Each case leaves out exactly one of the three tables needed to find a sample's bytes. The time
  // table is present in all of them, so it cannot be the cause of a failure.
  const struct {
    const char* name;
    bool stsc, stsz, stco;
  } cases[] = {{"no stsc", false, true, true}, {"no stsz", true, false, true}, {"no chunk offsets", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = Tables();
    if (c.stsc) t.stsc = Stsc({{1, 2, 1}});
    if (c.stsz) t.stsz = Stsz(4, 2);
    if (c.stco) t.stco = Stco({kMediaDataOffset});
    t.stts = Stts({{2, 10}});
    OneTrack one = Open(t, Pattern(16));
    // The track must still exist without the table; the lack shows only when a sample is read.
    ASSERT_NE(one.track, nullptr);
    Bytes out(8);
    uint32_t size = 8;
    int32_t status = 0;
    one.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, -1);
  }
}

// ---- sync samples -------------------------------------------------------

TEST(SyncSamples, WithoutATableOrWithAnEmptyOneEverySampleIsSync) {
  for (bool withEmptyTable : {false, true}) {
    TrackPlan t = Tables();
    if (withEmptyTable) t.stss = Stss({});
    OneTrack one = Open(t, {});
    // The track has no size table, so the answer does not depend on a sample count. 0xFFFFFFFE is
    // the largest index whose 1-based number still fits in 32 bits.
    for (uint32_t index : {0u, 1u, 1000u, 0xFFFFFFFEu}) EXPECT_TRUE(one.track->IsSyncSample(index));
  }
}

TEST(SyncSamples, NumbersAreOneBased) {
  TrackPlan t = Tables();
  // The table numbers samples from 1 while callers pass indexes from 0, so 1, 31 and 61 answer to
  // indexes 0, 30 and 60.
  t.stss = Stss({1, 31, 61});
  OneTrack one = Open(t, {});
  const struct {
    uint32_t index;
    bool sync;
  } cases[] = {{0, true}, {1, false}, {29, false}, {30, true}, {31, false}, {60, true}, {61, false}, {1000, false}};
  for (const auto& c : cases) EXPECT_EQ(one.track->IsSyncSample(c.index), c.sync) << c.index;
  // Asked again in reverse order.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
    EXPECT_EQ(one.track->IsSyncSample(it->index), it->sync) << it->index;
}

TEST(SyncSamples, TableOutOfOrderStopsAtTheFirstLargerNumber) {
  // The scan stops at the first entry above the sample number: with
  // {5, 3, 10, 7}, sample 3 is not found behind 5 nor sample 7 behind 10.
  TrackPlan t = Tables();
  // Sample 10 is found because 5 and 3 are both below it and get passed over, while 4 stops at
  // once at the 5. Sample 11 passes all four entries without a match.
  t.stss = Stss({5, 3, 10, 7});
  OneTrack one = Open(t, {});
  const struct {
    uint32_t n;
    bool sync;
  } cases[] = {{3, false}, {5, true}, {7, false}, {10, true}, {4, false}, {1, false}, {11, false}};
  for (const auto& c : cases) EXPECT_EQ(one.track->IsSyncSample(c.n - 1), c.sync) << c.n;
}

// ---- times --------------------------------------------------------------

TEST(SampleTimes, TimeToSampleAtAMediaScaleOf600) {
  TrackPlan t = Tables(600);
  // 100 samples of 20 units cover media times 0 to 1999, so 2000 is the first time past the end.
  t.stts = Stts({{100, 20}});
  OneTrack one = Open(t, {});
  int32_t status = -7;
  EXPECT_EQ(one.track->GetSampleAtTime(1000000, kReferenceTimeScale, &status), 3u);  // media time 60
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one.track->GetSampleAtTime(33333334, kReferenceTimeScale, &status), 0xFFFFFFFFu);  // media time 2000
  EXPECT_EQ(status, -1);
  // Checks the edges of samples: 19 is the last unit of the first sample and 20 the start of the
  // second. -20 stays negative after rounding and fails, unlike -1.
  const struct {
    int64_t time;  // media units
    uint32_t index;
    int32_t status;
  } cases[] = {{0, 0, 0}, {19, 0, 0}, {20, 1, 0}, {1999, 99, 0}, {2000, 0xFFFFFFFF, -1},
               {-1, 0, 0} /* -1 + 0.5 truncates to 0 */, {-20, 0xFFFFFFFF, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(one.track->GetSampleAtTime(c.time, 600, &status), c.index);
    EXPECT_EQ(status, c.status);
  }
  // Sample 3 starts at 3 * 20 = 60 units, or 0.1 s, the reverse of the first lookup above.
  EXPECT_EQ(one.track->GetSampleTime(3, kReferenceTimeScale, &status), 1000000);
  EXPECT_EQ(one.track->GetSampleTime(99, 600, &status), 1980);
  EXPECT_EQ(one.track->GetSampleDuration(99, 1000, &status), 33);  // 33.33 ms
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one.track->GetSampleTime(100, 600, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(one.track->GetSampleDuration(100, 600, &status), -1);
  EXPECT_EQ(status, -1);
}

TEST(SampleTimes, MillionSamplesOfDelta5000) {
  TrackPlan t = Tables(90000);
  // The last start, 999999 * 5000, is beyond 32 bits, so sums and products of counts and deltas
  // need 64.
  t.stts = Stts({{1000000, 5000}});
  OneTrack one = Open(t, {});
  int32_t status;
  EXPECT_EQ(one.track->GetSampleTime(999999, 90000, &status), 4999995000ll);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one.track->GetSampleAtTime(4999995000ll, 90000, &status), 999999u);
  EXPECT_EQ(status, 0);
  // The last unit of the last sample still belongs to it; one unit later, at 1000000 * 5000, the
  // track is over.
  EXPECT_EQ(one.track->GetSampleAtTime(4999999999ll, 90000, &status), 999999u);
  EXPECT_EQ(one.track->GetSampleAtTime(5000000000ll, 90000, &status), 0xFFFFFFFFu);
  EXPECT_EQ(status, -1);
}

TEST(SampleTimes, RunsOfNoSamplesAndOfZeroDelta) {
  TrackPlan t = Tables(1000);
  // Entries with a count of 0 must add neither samples nor time, whatever their delta, so 999 and
  // 5 appear nowhere below. The others give 2 + 3 + 2 = 7 samples and 20 + 0 + 60 = 80 units.
  t.stts = Stts({{0, 999}, {2, 10}, {3, 0}, {0, 5}, {2, 30}});
  OneTrack one = Open(t, {});
  const struct {
    uint32_t index;
    int64_t time, duration;
  } samples[] = {{0, 0, 10}, {1, 10, 10}, {2, 20, 0}, {3, 20, 0}, {4, 20, 0}, {5, 20, 30}, {6, 50, 30}};
  int32_t status;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.index);
    EXPECT_EQ(one.track->GetSampleTime(s.index, 1000, &status), s.time);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(one.track->GetSampleDuration(s.index, 1000, &status), s.duration);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(one.track->GetSampleTime(7, 1000, &status), -1);
  // The samples of zero duration are never found by time.
  EXPECT_EQ(one.track->GetSampleAtTime(20, 1000, &status), 5u);
  // Time 19 is the last unit before the zero-length samples, and 79 the last unit of the track; at
  // 80 nothing is left.
  EXPECT_EQ(one.track->GetSampleAtTime(19, 1000, &status), 1u);
  EXPECT_EQ(one.track->GetSampleAtTime(79, 1000, &status), 6u);
  EXPECT_EQ(one.track->GetSampleAtTime(80, 1000, &status), 0xFFFFFFFFu);
}

TEST(SampleTimes, EachValueIsRoundedOnItsOwn) {
  // A start and a duration are each converted from media units, not derived from other rounded
  // values. Sample 1 starts at 333 and sample 2 at 667, so adding a rounded duration of 333 to a
  // start can miss the next start by one.
  TrackPlan t = Tables(3);
  t.stts = Stts({{4, 1}});
  OneTrack one = Open(t, {});
  int32_t status;
  // Starts 0, 333.3, 666.7, 1000 ms; each duration 333.3 ms.
  EXPECT_EQ(one.track->GetSampleTime(1, 1000, &status), 333);
  EXPECT_EQ(one.track->GetSampleTime(2, 1000, &status), 667);
  EXPECT_EQ(one.track->GetSampleDuration(2, 1000, &status), 333);
}

TEST(SampleTimes, WithoutTimeTablesTimeOperationsFailButSamplesCanBeRead) {
  // Times need both the stts entries and the time scale from mdhd, so either one missing must fail
  // all three time calls. Reading by index needs only the chunk and size tables and goes on
  // working.
  for (bool withoutMdhd : {false, true}) {
    SCOPED_TRACE(withoutMdhd ? "no mdhd" : "no stts");
    TrackPlan t = Tables();
    t.stsc = Stsc({{1, 1, 1}});
    t.stsz = Stsz(4, 1);
    t.stco = Stco({kMediaDataOffset});
    if (withoutMdhd) {
      t.withMdhd = false;
      t.stts = Stts({{1, 10}});
    }
    OneTrack one = Open(t, Pattern(4));
    int32_t status = 0;
    EXPECT_EQ(one.track->GetSampleAtTime(0, 600, &status), 0xFFFFFFFFu);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(one.track->GetSampleTime(0, 600, &status), -1);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(one.track->GetSampleDuration(0, 600, &status), -1);
    EXPECT_EQ(status, -1);
    Bytes out(4);
    uint32_t size = 4;
    one.track->ReadSample(0, out.data(), &size, &status);
    EXPECT_EQ(status, 0);
  }
}

TEST(SampleTimes, TimeScaleZero) {
  // A zero scale cannot be converted from, so the calls answer -1 instead of dividing by it. The
  // index asked for lies within the 10 samples, so it is not what makes them fail.
  TrackPlan t = Tables(0);
  t.stts = Stts({{10, 1}});
  OneTrack one = Open(t, {});
  int32_t status = 0;
  EXPECT_EQ(one.track->GetDuration(1000), -1);
  EXPECT_EQ(one.track->GetSampleTime(1, 1000, &status), -1);
  EXPECT_EQ(one.track->GetSampleDuration(1, 1000, &status), -1);
}

// ---- bit rate and frame rate -------------------------------------------

TEST(TrackRates, FrameRateAndBitRateFromTheTables) {
  TrackPlan t = Tables(600);
  t.duration = 6006;  // 10,010 ms
  t.stsz = Stsz(1001, 300);
  OneTrack one = Open(t, {});
  // The frame rate is read through the video class, so the cast also checks that the sample entry
  // led to a video track.
  auto* video = dynamic_cast<CVideoTrack*>(one.track);
  ASSERT_NE(video, nullptr);
  // 300 samples over 10.01 s. There is no stts here, so the count comes from the size table and
  // the time from the media duration.
  EXPECT_NEAR(video->GetFrameRate(), 29.97002997, 1e-8);
  // Bytes times 8 bits times 1000 ms per second, divided by the duration in milliseconds: 240000.
  EXPECT_EQ(video->GetBitRate(), 300ull * 1001 * 8000 / 10010);
}

TEST(TrackRates, DurationOfZeroMilliseconds) {
  TrackPlan t = Tables(10000);
  t.duration = 4;  // 0.4 ms rounds to 0
  t.stsz = Stsz(100, 3);
  OneTrack one = Open(t, {});
  auto* video = dynamic_cast<CVideoTrack*>(one.track);
  ASSERT_NE(video, nullptr);
  // Both rates divide by the duration in milliseconds, so a duration rounded to 0 must give 0
  // rather than a division by zero.
  EXPECT_EQ(video->GetFrameRate(), 0.0);
  EXPECT_EQ(video->GetBitRate(), 0u);
}

TEST(TrackRates, WithoutAMediaHeaderTheBitRateIsZero) {
  // The unknown duration (-1 ms) divides as the largest unsigned number.
  TrackPlan t = Tables(1000);
  t.withMdhd = false;
  t.stsz = Stsz(1000, 10);
  OneTrack one = Open(t, {});
  // The total of 10000 bytes times 8000 is far smaller than that divisor, so the integer division
  // yields 0.
  EXPECT_EQ(one.track->GetBitRate(), 0u);
}

TEST(TrackRates, EsdsAverageBitRateWinsWhenItIsKnown) {
  // An average of 0 or 0xFFFFFFFF counts as unknown, and the rate is then worked out from the
  // tables: 10 samples of 1000 bytes in one second make 80000 bits.
  const struct {
    uint32_t average;
    uint32_t expected;
  } cases[] = {{500000, 500000}, {0, 80000}, {0xFFFFFFFF, 80000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.average);
    TrackPlan t = Tables(1000);
    t.duration = 1000;
    EsdsDescription esds;
    esds.objectType = 0x20;
    esds.avgBitRate = c.average;
    t.sampleEntries = {VisualEntry("mp4v", 64, 64, {Esds(esds)})};
    t.stsz = Stsz(1000, 10);
    OneTrack one = Open(t, {});
    EXPECT_EQ(one.track->GetBitRate(), c.expected);
    // Asking a second time must give the same answer, whichever source it came from.
    EXPECT_EQ(one.track->GetBitRate(), c.expected);
  }
}

TEST(TrackRates, LargeTotalsDoNotOverflow) {
  // 5,000,000 samples of 1000 bytes over 100 s: 400 Mbit/s.
  TrackPlan t = Tables(1000);
  t.duration = 100000;
  // The total is 5,000,000,000 bytes, already beyond 32 bits before it is multiplied by 8000,
  // though the resulting rate fits easily.
  t.stsz = Stsz(1000, 5000000);
  OneTrack one = Open(t, {});
  EXPECT_EQ(one.track->GetBitRate(), 400000000u);
}

}  // namespace
