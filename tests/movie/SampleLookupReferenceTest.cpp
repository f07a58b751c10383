// The track's indexed sample lookups against a plain walk of the tables,
// written here from the table semantics alone: random 'stts', 'ctts', 'stss',
// 'stsc' and 'stsz' tables (with runs of no samples, runs of zero delta,
// unsorted sync tables, runs without chunks), built into a movie and queried
// in order, backwards and at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

// ---- the plain walks --------------------------------------------------------

struct PlainTables {
  uint32_t timeScale = 600;
  Runs stts;
  std::optional<Runs> ctts;
  std::optional<std::vector<uint32_t>> stss;
  std::vector<StscEntry> stsc;
  uint32_t fixedSize = 0;
  uint32_t sampleCount = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> chunkOffsets;

  struct Run {
    uint32_t firstChunk, firstSample, chunkCount, samplesPerChunk;
  };
  std::vector<Run> runs;
  uint32_t cursor = 0;

  void BuildRuns() {
    runs.clear();
    uint32_t firstSample = 1;
    for (const StscEntry& e : stsc) {
      if (!runs.empty()) {
        Run& last = runs.back();
        last.chunkCount = e.firstChunk - last.firstChunk;
        firstSample += last.samplesPerChunk * last.chunkCount;
      }
      runs.push_back({e.firstChunk, firstSample, 0, e.samplesPerChunk});
    }
    cursor = 0;
  }

  // Decode time: the deltas of the samples before it.
  bool SampleTime(uint32_t index, uint64_t* total) const {
    uint64_t n = uint64_t{index} + 1;
    *total = 0;
    for (const auto& [count, delta] : stts) {
      if (n > count) {
        *total += uint64_t{count} * delta;
        n -= count;
      } else {
        *total += (n - 1) * delta;
        return true;
      }
    }
    return false;
  }

  static bool ValueOf(const Runs& table, uint32_t index, uint32_t* value) {
    uint64_t n = uint64_t{index} + 1;
    for (const auto& [count, v] : table) {
      if (n > count) {
        n -= count;
      } else {
        *value = v;
        return true;
      }
    }
    return false;
  }

  bool SampleAtTime(uint64_t t, uint32_t* index) const {
    uint64_t end = 0, walked = 0;
    for (const auto& [count, delta] : stts) {
      const uint64_t entryEnd = end + uint64_t{count} * delta;
      if (t < entryEnd) {
        *index = static_cast<uint32_t>(walked + (t - end) / delta);
        return true;
      }
      walked += count;
      end = entryEnd;
    }
    return false;
  }

  bool IsSync(uint32_t index) const {
    if (!stss || stss->empty()) return true;
    const uint32_t n = index + 1;
    for (uint32_t entry : *stss) {
      if (entry > n) break;
      if (entry == n) return true;
    }
    return false;
  }

  bool FindChunk(uint32_t n, uint32_t* chunk, uint32_t* k) {
    uint32_t i = cursor;
    if (i >= runs.size() || n < runs[i].firstSample) i = 0;
    bool found = false;
    while (i < runs.size()) {
      const uint32_t span = runs[i].samplesPerChunk * runs[i].chunkCount;
      if (span != 0) {
        if (n < runs[i].firstSample + span) {
          found = true;
          break;
        }
        ++i;
      } else {
        found = n >= runs[i].firstSample;
        break;
      }
    }
    if (!found || runs[i].samplesPerChunk == 0) return false;
    const uint32_t d = n - runs[i].firstSample;
    *chunk = runs[i].firstChunk + d / runs[i].samplesPerChunk;
    *k = d - (d / runs[i].samplesPerChunk) * runs[i].samplesPerChunk;
    cursor = i;
    return true;
  }

  bool SampleSize(uint32_t n, uint32_t* size) const {
    if (n > sampleCount) return false;
    *size = fixedSize != 0 ? fixedSize : sizes[n - 1];
    return true;
  }

  bool Locate(uint32_t index, uint64_t* offset, uint32_t* size) {
    const uint32_t n = index + 1;
    uint32_t chunk, k;
    if (!FindChunk(n, &chunk, &k) || k >= n) return false;
    if (chunk < 1 || chunk > chunkOffsets.size()) return false;
    uint32_t s;
    if (!SampleSize(n, &s)) return false;
    uint64_t at = chunkOffsets[chunk - 1];
    if (fixedSize != 0) {
      at += uint64_t{s} * k;
    } else {
      for (uint32_t m = n - k; m < n; ++m) {
        uint32_t before;
        if (!SampleSize(m, &before)) return false;
        at += before;
      }
    }
    *offset = at;
    *size = s;
    return true;
  }
};

// ---- random tables ------------------------------------------------------------

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return n ? std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_) : 0; }
  uint32_t Between(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(engine_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  std::mt19937& Engine() { return engine_; }

 private:
  std::mt19937 engine_;
};

// Long tables (long = true) have thousands of short runs, as a 'ctts' of one
// run a sample has: lookups cross the index's checkpoints and step its cursor.
Runs RandomRuns(Random& r, uint32_t maxValue, bool long_ = false) {
  Runs runs(long_ ? r.Between(200, 3000) : r.Between(1, 12));
  for (auto& [count, value] : runs) {
    if (long_)
      count = r.Chance(0.2) ? 0 : r.Chance(0.9) ? r.Between(1, 3) : r.Between(4, 40);
    else
      count = r.Chance(0.15) ? 0 : r.Chance(0.8) ? r.Between(1, 20) : r.Between(21, 200);
    value = r.Chance(0.15) ? 0 : r.Chance(0.9) ? r.Between(1, maxValue) : r.Between(maxValue, 0xFFFFFFFF);
  }
  return runs;
}

struct Case {
  PlainTables plain;
  Bytes media;
  bool co64 = false;
};

Case RandomCase(Random& r, bool long_ = false) {
  Case c;
  PlainTables& p = c.plain;
  const uint32_t scales[] = {1, 600, 1000, 24000, 44100, 90000};
  p.timeScale = scales[r.Below(6)];
  p.stts = RandomRuns(r, 3000, long_);
  if (long_ || r.Chance(0.7)) {
    p.ctts = RandomRuns(r, 5000, long_);
    for (auto& run : *p.ctts)
      if (r.Chance(0.2)) run.second = 0xFFFFFFFF - r.Below(100);  // negative offsets
  }

  uint64_t timed = 0;
  for (const auto& run : p.stts) timed += run.first;
  const uint32_t most = long_ ? 6000 : 400;
  p.sampleCount = r.Chance(0.6) ? static_cast<uint32_t>(std::min<uint64_t>(timed, most)) : r.Between(0, most * 3 / 4);
  if (r.Chance(0.3)) {
    p.fixedSize = r.Between(1, 300);
  } else {
    p.sizes.resize(p.sampleCount);
    for (uint32_t& s : p.sizes) s = r.Chance(0.1) ? 0 : r.Chance(0.95) ? r.Between(1, 200) : r.Between(256, 2000);
  }

  const uint32_t choice = r.Below(5);
  if (choice == 0) {
    // no 'stss'
  } else if (choice == 1) {
    p.stss = std::vector<uint32_t>{};
  } else {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= p.sampleCount + 5; ++n)
      if (r.Chance(0.2)) numbers.push_back(n);
    if (choice == 4) {  // out of order, with repeats and a zero
      std::shuffle(numbers.begin(), numbers.end(), r.Engine());
      if (!numbers.empty()) numbers.push_back(numbers[r.Below(static_cast<uint32_t>(numbers.size()))]);
      numbers.push_back(0);
      std::shuffle(numbers.begin(), numbers.end(), r.Engine());
    }
    p.stss = numbers;
  }

  // Sample-to-chunk: ascending first chunks, at times the same first chunk
  // twice (a run without chunks) or a run of no samples per chunk.
  uint32_t chunk = r.Chance(0.9) ? 1 : r.Between(2, 3);
  const uint32_t entries = long_ ? r.Between(50, 400) : r.Between(1, 6);
  for (uint32_t i = 0; i < entries; ++i) {
    uint32_t perChunk = r.Between(1, 12);
    if (r.Chance(0.05)) perChunk = 0;
    p.stsc.push_back({chunk, perChunk, 1});
    chunk += r.Chance(0.1) ? 0 : r.Between(1, 6);
  }
  p.BuildRuns();

  // Lay out the chunks in the media data in chunk order, with gaps: each
  // chunk holds the sizes of the samples the tables put in it.
  std::vector<uint64_t> chunkBytes;  // by chunk number - 1
  for (uint32_t n = 1; n <= p.sampleCount; ++n) {
    uint32_t chunkNumber, k, s;
    if (!p.FindChunk(n, &chunkNumber, &k) || chunkNumber < 1 || chunkNumber > 100000 || !p.SampleSize(n, &s)) break;
    if (chunkBytes.size() < chunkNumber) chunkBytes.resize(chunkNumber, 0);
    chunkBytes[chunkNumber - 1] += s;
  }
  p.cursor = 0;
  uint64_t end = kMediaDataOffset;
  // At times the chunks lie in the file in the reverse order, or one of them
  // before the one before it: chunk offsets that go back are kept as stored.
  const uint32_t order = r.Below(5);
  std::vector<size_t> layout(chunkBytes.size());
  for (size_t i = 0; i < layout.size(); ++i) layout[i] = order == 0 ? layout.size() - 1 - i : i;
  if (order == 1 && layout.size() > 2) std::swap(layout[layout.size() / 2], layout[layout.size() / 2 + 1]);
  p.chunkOffsets.assign(chunkBytes.size(), 0);
  for (const size_t chunkIndex : layout) {
    end += r.Below(8);
    p.chunkOffsets[chunkIndex] = end;
    end += chunkBytes[chunkIndex];
  }
  // Fewer chunk offsets than chunks at times, so that the last samples fail.
  if (!p.chunkOffsets.empty() && r.Chance(0.15)) p.chunkOffsets.pop_back();
  if (r.Chance(0.1)) p.chunkOffsets.push_back(end);
  c.co64 = r.Chance(0.3);
  c.media = Pattern(end - kMediaDataOffset + 16, r.Below(1000));
  return c;
}

TrackPlan SpecOf(const Case& c) {
  const PlainTables& p = c.plain;
  TrackPlan t;
  t.timeScale = p.timeScale;
  t.sampleEntries = {VisualEntry("avc1", 16, 16)};
  t.stts = Stts(p.stts);
  if (p.ctts) t.ctts = Ctts(*p.ctts);
  if (p.stss) t.stss = Stss(*p.stss);
  t.stsc = Stsc(p.stsc);
  t.stsz = p.fixedSize ? Stsz(p.fixedSize, p.sampleCount) : Stsz(p.sizes);
  if (c.co64) {
    t.co64 = Co64(p.chunkOffsets);
  } else {
    std::vector<uint32_t> offsets(p.chunkOffsets.begin(), p.chunkOffsets.end());
    t.stco = Stco(offsets);
  }
  return t;
}

// ---- comparison -----------------------------------------------------------

class Comparison {
 public:
  Comparison(CTrack* track, PlainTables& plain, const Bytes& file) : track_(track), plain_(plain), file_(file) {}

  void Sample(uint32_t index, bool read) {
    SCOPED_TRACE("index " + std::to_string(index));
    // Location (and the sample-to-chunk cursor on both sides).
    uint64_t expectedOffset = 0, offset = 0;
    uint32_t expectedSize = 0, size = 0;
    const bool located = plain_.Locate(index, &expectedOffset, &expectedSize);
    int32_t status = -7;
    if (read) {
      Bytes out(expectedSize + 1, 0xAA);
      size = static_cast<uint32_t>(out.size());
      track_->ReadSample(index, out.data(), &size, &status);
      const bool inFile = located && expectedOffset + expectedSize <= file_.size();
      ASSERT_EQ(status, inFile ? 0 : -1);
      if (inFile) {
        ASSERT_EQ(size, expectedSize);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + size, file_.begin() + expectedOffset));
      }
    } else {
      track_->LocateSample(index, &offset, &size, &status);
      ASSERT_EQ(status, located ? 0 : -1);
      if (located) {
        EXPECT_EQ(offset, expectedOffset);
        EXPECT_EQ(size, expectedSize);
      }
    }

    // Times at the media scale, in milliseconds and in reference time.
    uint64_t start;
    const bool timed = plain_.SampleTime(index, &start);
    uint32_t delta = 0;
    const bool hasDelta = PlainTables::ValueOf(plain_.stts, index, &delta);
    ASSERT_EQ(timed, hasDelta);
    for (uint32_t scale : {plain_.timeScale, kMillisecondScale, kReferenceTimeScale}) {
      EXPECT_EQ(track_->GetSampleTime(index, scale, &status),
                timed ? ScaleTime(static_cast<int64_t>(start), plain_.timeScale, scale) : -1);
      EXPECT_EQ(status, timed ? 0 : -1);
      EXPECT_EQ(track_->GetSampleDuration(index, scale, &status),
                hasDelta ? ScaleTime(delta, plain_.timeScale, scale) : -1);
      EXPECT_EQ(status, hasDelta ? 0 : -1);
    }
    EXPECT_EQ(track_->IsSyncSample(index), plain_.IsSync(index));

    uint32_t offsetValue = 0;
    const bool composed = !plain_.ctts || PlainTables::ValueOf(*plain_.ctts, index, &offsetValue);
    EXPECT_EQ(track_->GetCompositionOffset(index, &status), composed ? static_cast<int32_t>(offsetValue) : 0);
    EXPECT_EQ(status, composed ? 0 : -1);
  }

  void Time(int64_t time, uint32_t scale) {
    SCOPED_TRACE("time " + std::to_string(time) + " at " + std::to_string(scale));
    const auto t = static_cast<uint64_t>(ScaleTime(time, scale, plain_.timeScale));
    uint32_t expected = 0xFFFFFFFF;
    const bool found = plain_.SampleAtTime(t, &expected);
    int32_t status = -7;
    EXPECT_EQ(track_->GetSampleAtTime(time, scale, &status), found ? expected : 0xFFFFFFFFu);
    EXPECT_EQ(status, found ? 0 : -1);
  }

 private:
  CTrack* track_;
  PlainTables& plain_;
  const Bytes& file_;
};

void CompareEverything(CTrack* track, PlainTables& plain, const Bytes& file, Random& r) {
  Comparison compare(track, plain, file);
  const uint32_t count = plain.sampleCount;
  uint64_t timed = 0;
  for (const auto& run : plain.stts) timed += run.first;
  const uint32_t last = static_cast<uint32_t>(std::max<uint64_t>(count, std::min<uint64_t>(timed, 5000))) + 3;

  // The first mismatch ends the comparison, so that a fault reports once.
  auto failed = [] { return ::testing::Test::HasFailure(); };
  for (uint32_t i = 0; i < last && !failed(); ++i) compare.Sample(i, i % 3 == 0);
  for (uint32_t i = last; i-- > 0 && !failed();) compare.Sample(i, i % 4 == 1);
  for (uint32_t i = 0; i < 3 * last && !failed(); ++i) compare.Sample(r.Below(last + 2), r.Chance(0.3));
  compare.Sample(0xFFFFFFFE, true);
  compare.Sample(0x7FFFFFFF, false);

  // Times: every sample's start and the unit before and after it, then random
  // times in media units and in reference time, and negative times.
  uint64_t totalTime = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(last, 1000) && !failed(); ++i) {
    uint64_t start;
    if (!plain.SampleTime(i, &start) || start > (uint64_t{1} << 52)) continue;
    const auto s = static_cast<int64_t>(start);
    compare.Time(s, plain.timeScale);
    compare.Time(s - 1, plain.timeScale);
    compare.Time(s + 1, plain.timeScale);
    totalTime = std::max(totalTime, start);
  }
  for (int i = 0; i < 300 && !failed(); ++i) {
    compare.Time(r.Below(static_cast<uint32_t>(std::min<uint64_t>(totalTime + 50, 0xFFFFFFFF))), plain.timeScale);
    compare.Time(static_cast<int64_t>(r.Below(1000000)) * 1000, kReferenceTimeScale);
    compare.Time(r.Below(100000), kMillisecondScale);
  }
  for (int64_t negative : {-1, -2, -1000, -10000000}) {
    compare.Time(negative, plain.timeScale);
    compare.Time(negative, kReferenceTimeScale);
  }
}

TEST(SampleLookupReference, RandomTablesMatchThePlainWalks) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Random r(seed);
    Case c = RandomCase(r);
    MoviePlan movie;
    movie.tracks = {SpecOf(c)};
    OpenedMovie opened = OpenMovie(c.media, movie);
    ASSERT_EQ(opened.status, 0);
    ASSERT_EQ(opened.Movie()->GetTrackCount(), 1u);
    CTrack* track = opened.Movie()->GetTrack(0);
    ASSERT_EQ(track->GetSampleCount(), c.plain.sampleCount);
    CompareEverything(track, c.plain, opened.bytes, r);
    if (HasFailure()) return;
  }
}

TEST(SampleLookupReference, LongTablesMatchThePlainWalks) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Random r(1000 + seed);
    Case c = RandomCase(r, true);
    MoviePlan movie;
    movie.tracks = {SpecOf(c)};
    OpenedMovie opened = OpenMovie(c.media, movie);
    ASSERT_EQ(opened.status, 0);
    CTrack* track = opened.Movie()->GetTrack(0);
    ASSERT_EQ(track->GetSampleCount(), c.plain.sampleCount);
    CompareEverything(track, c.plain, opened.bytes, r);
    if (HasFailure()) return;
  }
}

// Lookups on one track from two threads at once (a streaming thread and one
// that seeks): whichever finds the cursors taken answers without them, and
// both get the plain walk's answers.
TEST(SampleLookupReference, TwoThreadsOnOneTrackGetThePlainAnswers) {
  Random r(77);
  Case c = RandomCase(r, true);
  MoviePlan movie;
  movie.tracks = {SpecOf(c)};
  OpenedMovie opened = OpenMovie(c.media, movie);
  ASSERT_EQ(opened.status, 0);
  CTrack* track = opened.Movie()->GetTrack(0);
  PlainTables& plain = c.plain;
  const uint32_t count = plain.sampleCount;
  struct Expected {
    bool timed, located;
    uint64_t start, offset;
    uint32_t size;
    int32_t composition;
    bool sync;
  };
  std::vector<Expected> expected(count);
  for (uint32_t i = 0; i < count; ++i) {
    Expected& e = expected[i];
    e.timed = plain.SampleTime(i, &e.start);
    uint32_t value = 0;
    e.composition = PlainTables::ValueOf(*plain.ctts, i, &value) ? static_cast<int32_t>(value) : 0;
    e.sync = plain.IsSync(i);
  }
  // Locations, with the plain walk's cursor, in order (as the walk defines them).
  for (uint32_t i = 0; i < count; ++i) expected[i].located = plain.Locate(i, &expected[i].offset, &expected[i].size);
  std::vector<int> mismatches(2, 0);
  auto lookups = [&](int thread) {
    std::mt19937 engine(thread + 5);
    for (int pass = 0; pass < 3; ++pass) {
      for (uint32_t k = 0; k < count; ++k) {
        // One thread walks in order, the other jumps.
        const uint32_t i = thread == 0 ? k : static_cast<uint32_t>(engine() % count);
        const Expected& e = expected[i];
        int32_t status;
        const int64_t time = track->GetSampleTime(i, plain.timeScale, &status);
        if ((status == 0) != e.timed || (e.timed && time != static_cast<int64_t>(e.start))) ++mismatches[thread];
        if (track->GetCompositionOffset(i, &status) != e.composition) ++mismatches[thread];
        if (track->IsSyncSample(i) != e.sync) ++mismatches[thread];
        if (!e.located) continue;
        Bytes out(e.size + 1);
        uint32_t size = static_cast<uint32_t>(out.size());
        track->ReadSample(i, out.data(), &size, &status);
        const bool inFile = e.offset + e.size <= opened.bytes.size();
        if ((status == 0) != inFile) ++mismatches[thread];
        if (inFile && (size != e.size || !std::equal(out.begin(), out.begin() + size, opened.bytes.begin() + e.offset)))
          ++mismatches[thread];
      }
    }
  };
  std::thread other(lookups, 1);
  lookups(0);
  other.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

// ---- the packed forms of the tables ---------------------------------------------

// A case of the given sizes and offsets: one 'stts' run, three samples a
// chunk, the chunks one after another from the start of the media data, of
// which only the first 64 KiB are in the file (larger samples lie past its end).
Case TablesCase(const std::vector<uint32_t>& sizes, const std::optional<Runs>& ctts) {
  Case c;
  PlainTables& p = c.plain;
  p.sampleCount = static_cast<uint32_t>(sizes.size());
  p.stts = {{p.sampleCount + 2, 20}};
  p.ctts = ctts;
  p.sizes = sizes;
  p.stsc = {{1, 3, 1}};
  p.BuildRuns();
  uint64_t end = kMediaDataOffset;
  for (uint32_t n = 0; n < p.sampleCount; ++n) {
    if (n % 3 == 0) p.chunkOffsets.push_back(end);
    end += sizes[n];
  }
  c.co64 = end > UINT32_MAX;
  c.media = Pattern(std::min<uint64_t>(end - kMediaDataOffset, 1 << 16) + 16, 3);
  return c;
}

struct OpenedCase {
  Case c;
  OpenedMovie opened;
  CTrack* track = nullptr;
};

void OpenCase(OpenedCase* o) {
  MoviePlan movie;
  movie.tracks = {SpecOf(o->c)};
  o->opened = OpenMovie(o->c.media, movie);
  ASSERT_EQ(o->opened.status, 0);
  o->track = o->opened.Movie()->GetTrack(0);
  ASSERT_NE(o->track, nullptr);
  ASSERT_EQ(o->track->GetSampleCount(), o->c.plain.sampleCount);
}

// Sizes on both sides of each width's largest value: the table is packed at
// the width of its largest size, and every lookup gives the walk's answer.
TEST(SampleLookupReference, SizesPackedAtEachWidthMatchThePlainWalks) {
  const struct {
    uint32_t largest;
    uint32_t width;
  } cases[] = {{0, 1},       {255, 1},        {256, 2},         {65535, 2},
               {65536, 3},   {(1u << 24) - 1, 3}, {1u << 24, 4}};
  for (const auto& one : cases) {
    SCOPED_TRACE("largest size " + std::to_string(one.largest));
    Random r(one.largest + 7);
    std::vector<uint32_t> sizes(200);
    for (uint32_t& size : sizes) size = one.largest == 0 ? 0 : 1 + r.Below(std::min<uint32_t>(one.largest, 300));
    // The largest, a value just below it and a zero, in the middle and at the end.
    sizes[101] = one.largest;
    sizes[102] = one.largest > 0 ? one.largest - 1 : 0;
    sizes[1] = 0;  // in the file: an empty sample reads as good wherever it lies
    sizes.back() = one.largest;
    OpenedCase o{TablesCase(sizes, std::nullopt)};
    OpenCase(&o);
    if (HasFailure()) return;
    EXPECT_EQ(o.track->GetSampleSizes()->GetSizes().GetWidth(), one.width);
    EXPECT_EQ(o.track->GetMaxSampleSize(), one.largest);
    CompareEverything(o.track, o.c.plain, o.opened.bytes, r);
    if (HasFailure()) return;
  }
}

// One 'ctts' run a sample cycling through distinct offsets, as B-frames make
// them.
Runs CyclingOffsets(uint32_t samples, uint32_t distinct, uint32_t first, uint32_t step) {
  Runs runs;
  for (uint32_t i = 0; i < samples; ++i) runs.push_back({1, first + (i % distinct) * step});
  return runs;
}

// The two forms of composition offsets and the choice between them: one code a
// sample (of 1 byte up to 256 distinct offsets, of 2 up to 65536) where it is
// smaller than the runs, else the runs; negative (version 1) offsets, runs of
// no samples and tables shorter than the samples in either form.
TEST(SampleLookupReference, CompositionOffsetsInEitherFormMatchThePlainWalks) {
  struct OffsetCase {
    const char* name;
    uint32_t samples;
    Runs ctts;
    uint32_t codeWidth;  // 0: runs
  };
  std::vector<OffsetCase> cases;
  cases.push_back({"256 distinct offsets", 3000, CyclingOffsets(3000, 256, 0, 512), 1});
  cases.push_back({"257 distinct offsets", 3000, CyclingOffsets(3000, 257, 0, 512), 2});
  cases.push_back({"negative offsets", 1000, CyclingOffsets(1000, 5, 0xFFFFFC00u, 512), 1});
  {
    // Runs of no samples between the runs, and a table that ends 40 samples early.
    Runs runs = CyclingOffsets(960, 4, 1024, 1024);
    for (size_t i = 0; i < runs.size(); i += 7) runs.insert(runs.begin() + static_cast<long>(i), {0, 99999});
    cases.push_back({"runs of no samples, a short table", 1000, runs, 1});
  }
  {
    // At the edge: 100 runs of two offsets over S samples are coded when
    // S + 2 × 4 < 100 × 8, that is for S up to 791.
    for (const uint32_t samples : {791u, 792u}) {
      Runs runs;
      for (uint32_t i = 0; i < 100; ++i) runs.push_back({samples / 100 + (i < samples % 100 ? 1 : 0), i % 2 ? 0u : 1000u});
      cases.push_back({samples == 791 ? "just smaller coded" : "just larger as runs", samples, runs,
                       samples == 791 ? 1u : 0u});
    }
  }
  {
    // 300 runs of 3 or 4 samples (1050) through 257 offsets: coded in 1 byte
    // (1050 + 4 × 256 < 300 × 8) until the 257th offset makes the codes 2
    // bytes and larger than the runs (2100 + 4 × 257), then read as runs.
    Runs runs;
    for (uint32_t i = 0; i < 300; ++i) runs.push_back({i % 2 ? 4u : 3u, (i % 257) * 3});
    cases.push_back({"codes that outgrow the runs", 1050, runs, 0});
  }
  {
    // A few long runs: the runs are smaller.
    Runs runs = {{500, 0}, {300, 1024}, {200, 0xFFFFFFF0u}};
    cases.push_back({"few runs", 1000, runs, 0});
  }
  for (const OffsetCase& one : cases) {
    SCOPED_TRACE(one.name);
    Random r(one.samples);
    std::vector<uint32_t> sizes(one.samples);
    for (uint32_t& size : sizes) size = r.Between(1, 40);
    OpenedCase o{TablesCase(sizes, one.ctts)};
    OpenCase(&o);
    if (HasFailure()) return;
    const CCompositionTable& table = o.track->GetCompositionOffsets()->GetTable();
    EXPECT_EQ(table.GetCodeWidth(), one.codeWidth);
    // The summary the time line reads: the samples given an offset, the least and the largest.
    uint64_t covered = 0;
    int32_t least = INT32_MAX, largest = INT32_MIN;
    for (const auto& [count, value] : one.ctts) {
      if (count == 0) continue;
      covered += count;
      least = std::min(least, static_cast<int32_t>(value));
      largest = std::max(largest, static_cast<int32_t>(value));
    }
    EXPECT_EQ(table.GetSampleCount(), covered);
    EXPECT_EQ(table.GetMinOffset(), least);
    EXPECT_EQ(table.GetMaxOffset(), largest);
    // The runs either form gives cover the same samples with the same offsets.
    Runs given;
    for (const TimeRun& run : table.GetRuns())
      if (run.sampleCount != 0) given.push_back({run.sampleCount, run.value});
    uint32_t checked = 0;
    for (uint32_t i = 0; i < one.samples + 3; ++i) {
      uint32_t fromRuns = 0, fromTable = 0;
      const bool inRuns = PlainTables::ValueOf(given, i, &fromRuns);
      ASSERT_EQ(inRuns, PlainTables::ValueOf(one.ctts, i, &fromTable)) << i;
      if (inRuns) EXPECT_EQ(fromRuns, fromTable) << i;
      ++checked;
    }
    EXPECT_EQ(checked, one.samples + 3);
    CompareEverything(o.track, o.c.plain, o.opened.bytes, r);
    if (HasFailure()) return;
  }
}

// More distinct offsets than two bytes can code: the runs are kept.
TEST(SampleLookupReference, MoreOffsetsThanTwoBytesCodeStayRuns) {
  const uint32_t samples = CCompositionTable::kMaxCodedValues + 1;
  const Runs ctts = CyclingOffsets(samples, samples, 1, 1);
  OpenedCase o{TablesCase(std::vector<uint32_t>(samples, 1), ctts)};
  OpenCase(&o);
  if (HasFailure()) return;
  EXPECT_EQ(o.track->GetCompositionOffsets()->GetTable().GetCodeWidth(), 0u);
  for (const uint32_t i : {0u, 1u, 255u, 256u, 65535u, 65536u, 65537u}) {
    int32_t status = -7;
    EXPECT_EQ(o.track->GetCompositionOffset(i, &status), i < samples ? static_cast<int64_t>(i) + 1 : 0) << i;
    EXPECT_EQ(status, i < samples ? 0 : -1) << i;
  }
}

TEST(SampleLookupReference, TimeSumsThatWrapAroundSixtyFourBits) {
  // A run of 2^32 - 1 samples of delta 2^32 - 1 ends just below 2^64; the next
  // run carries the end time past it, so the end times of the runs are no
  // longer in order. The lookups must still give what the walk gives.
  PlainTables plain;
  plain.timeScale = 1000;
  plain.stts = {{0xFFFFFFFF, 0xFFFFFFFF}, {3, 0xFFFFFFFF}, {5, 10}, {2, 7}};
  plain.stsc = {{1, 1, 1}};
  plain.fixedSize = 1;
  plain.sampleCount = 4;
  plain.chunkOffsets = {kMediaDataOffset, kMediaDataOffset + 1, kMediaDataOffset + 2, kMediaDataOffset + 3};
  plain.BuildRuns();
  Case c;
  c.plain = plain;
  c.media = Pattern(8);
  MoviePlan movie;
  movie.tracks = {SpecOf(c)};
  OpenedMovie opened = OpenMovie(c.media, movie);
  ASSERT_EQ(opened.status, 0);
  CTrack* track = opened.Movie()->GetTrack(0);
  Comparison compare(track, c.plain, opened.bytes);
  for (uint32_t index : {0u, 1u, 3u, 4u, 0xFFFFFFFDu, 0xFFFFFFFEu}) compare.Sample(index, index < 4);
  // Negative times reach media times near 2^64 (a time v converts to v + 1).
  const int64_t times[] = {0, 12345, int64_t{1} << 32, int64_t{1} << 40, int64_t{1} << 52, -(int64_t{1} << 33) - 1,
                           -(int64_t{1} << 33), -(int64_t{1} << 20), -2, -1};
  for (int64_t time : times) compare.Time(time, 1000);
  int32_t status;
  EXPECT_EQ(track->GetSampleAtTime(12345, 1000, &status), 0u);
  EXPECT_EQ(status, 0);
}

}  // namespace
