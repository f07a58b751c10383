// Edit lists in the movie model: the 'elst' atom as read, each track's
// presentation time line built from it (which samples are shown, where, and
// what is delivered before them), hostile lists (counts beyond the atom,
// times that overflow, a million edits), tracks without an edit list, and the
// time line's lookups against a plain walk over every sample of random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

constexpr uint32_t kRateDwell = 0;

// A movie of the given tracks opened from a temporary file.
struct Movie {
  OpenedMovie opened;
  CTrack* Track(uint32_t index = 0) const {
    return opened.Movie() ? opened.Movie()->GetTrack(index) : nullptr;
  }
};

Movie Open(const std::vector<TrackPlan>& tracks, uint32_t movieScale = 600, uint8_t mvhdVersion = 0) {
  MoviePlan plan;
  plan.timeScale = movieScale;
  plan.mvhdVersion = mvhdVersion;
  plan.tracks = tracks;
  Movie movie{OpenMovie(Pattern(64), plan)};
  EXPECT_EQ(movie.opened.status, 0);
  return movie;
}

// Ten pictures of 20 units at 600 units a second, coded with two B-frames the
// way ffmpeg writes them: I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 in decode order,
// composed two frames late (at 40 + 20 × display number), sync samples 0 and 4.
constexpr int64_t kDisplayNumber[10] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};

TrackPlan ReorderedPictures() {
  TrackPlan t;
  t.sampleEntries = {VisualEntry("avc1", 32, 16, {AvcC(100, 30)})};
  t.stts = Stts({{10, 20}});
  Runs offsets;
  for (uint32_t k = 0; k < 10; ++k) offsets.push_back({1, static_cast<uint32_t>(40 + 20 * kDisplayNumber[k] - 20 * k)});
  t.ctts = Ctts(offsets);
  t.stss = Stss({1, 5});
  t.stsc = Stsc({{1, 10, 1}});
  t.stsz = Stsz(4, 10);
  t.stco = Stco({kMediaDataOffset});
  t.duration = 200;
  return t;
}

// Twenty AAC frames of 1024 samples at 44100 Hz.
TrackPlan AacFrames() {
  TrackPlan t;
  t.handler = "soun";
  t.width = t.height = 0;
  t.timeScale = 44100;
  t.duration = 20 * 1024;
  t.sampleEntries = {SoundEntry({}, {Esds({})})};
  t.stts = Stts({{20, 1024}});
  t.stsc = Stsc({{1, 20, 1}});
  t.stsz = Stsz(2, 20);
  t.stco = Stco({kMediaDataOffset});
  return t;
}

struct Shown {
  uint32_t span, sample;
  int64_t time;  // media units
};

// The shown samples of each span with their presentation times, in span order.
std::vector<Shown> ShownSamples(const CTrack& track) {
  const CPresentationTimeline& line = track.GetTimeline();
  std::vector<Shown> shown;
  for (uint32_t s = 0; s < line.GetSpans().size(); ++s) {
    const TimelineSpan& span = line.GetSpans()[s];
    for (uint32_t i = span.first; i <= span.last; ++i) {
      if (!line.IsInEdit(span, i)) continue;
      int32_t status = 0;
      const int64_t time = line.GetPresentationTime(span, i, track.GetTimeScale(), &status);
      EXPECT_EQ(status, 0);
      shown.push_back({s, i, time});
    }
  }
  return shown;
}

bool operator==(const Shown& a, const Shown& b) { return a.span == b.span && a.sample == b.sample && a.time == b.time; }

void PrintTo(const Shown& s, std::ostream* out) { *out << "{span " << s.span << ", sample " << s.sample << ", " << s.time << "}"; }

// ---- the atom ------------------------------------------------------------------

TEST(EditList, AtomReadsBothVersionsAndKeepsWhatTheAtomHolds) {
  const std::vector<Edit> edits = {{300, -1}, {200, 40}, {100, 80, kRateDwell}, {60, 0, 0x00018000}};
  const struct {
    const char* name;
    uint8_t version;
    std::optional<uint32_t> declared;
    size_t kept;
  } cases[] = {
      {"version 0", 0, std::nullopt, 4},
      {"version 1", 1, std::nullopt, 4},
      {"count larger than the atom holds", 0, 0xFFFFFFFF, 4},
      {"version 1 count larger than the atom holds", 1, 1000, 4},
      {"count smaller than the entries", 1, 2, 2},
      {"no entries", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = ReorderedPictures();
    t.edts = Atom("edts").Add(Elst(edits, c.version, c.declared));
    const Movie movie = Open({t});
    ASSERT_NE(movie.Track(), nullptr);
    const CElstAtom* elst = movie.Track()->GetEditList();
    ASSERT_NE(elst, nullptr);
    EXPECT_EQ(elst->GetVersion(), c.version);
    EXPECT_EQ(elst->GetDeclaredCount(), c.declared.value_or(4));
    ASSERT_EQ(elst->GetEntries().size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(elst->GetEntries()[i].segmentDuration, edits[i].segmentDuration);
      EXPECT_EQ(elst->GetEntries()[i].mediaTime, edits[i].mediaTime);
      EXPECT_EQ(elst->GetEntries()[i].rateInteger, static_cast<int16_t>(edits[i].rate16_16 >> 16));
      EXPECT_EQ(elst->GetEntries()[i].rateFraction, edits[i].rate16_16 & 0xFFFF);
    }
  }
  // 64-bit fields in version 1.
  TrackPlan t = ReorderedPictures();
  t.edts = Edts({{uint64_t{1} << 40, (int64_t{1} << 35) + 7}}, 1);
  const Movie movie = Open({t});
  ASSERT_NE(movie.Track(), nullptr);
  ASSERT_EQ(movie.Track()->GetEditList()->GetEntries().size(), 1u);
  EXPECT_EQ(movie.Track()->GetEditList()->GetEntries()[0].segmentDuration, uint64_t{1} << 40);
  EXPECT_EQ(movie.Track()->GetEditList()->GetEntries()[0].mediaTime, (int64_t{1} << 35) + 7);
}

// ---- the time line of pictures ---------------------------------------------------

TEST(EditList, PicturesArePlacedByTheirEdits) {
  // Presentation of sample k under an edit at media time 40: 20 × its display number.
  auto at = [](uint32_t k, int64_t start) { return start + 20 * kDisplayNumber[k]; };
  const struct {
    const char* name;
    std::vector<Edit> edits;
    uint32_t movieScale;
    std::vector<Shown> shown;
    int64_t duration;  // movie units
    std::vector<uint32_t> firsts;  // each span's first sample to deliver
  } cases[] = {
      {"the composition delay taken away", {{200, 40}}, 600,
       {{0, 0, at(0, 0)}, {0, 1, at(1, 0)}, {0, 2, at(2, 0)}, {0, 3, at(3, 0)}, {0, 4, at(4, 0)},
        {0, 5, at(5, 0)}, {0, 6, at(6, 0)}, {0, 7, at(7, 0)}, {0, 8, at(8, 0)}, {0, 9, at(9, 0)}},
       200, {0}},
      {"an empty edit delays the track", {{300, -1}, {200, 40}}, 600,
       {{0, 0, at(0, 300)}, {0, 1, at(1, 300)}, {0, 2, at(2, 300)}, {0, 3, at(3, 300)}, {0, 4, at(4, 300)},
        {0, 5, at(5, 300)}, {0, 6, at(6, 300)}, {0, 7, at(7, 300)}, {0, 8, at(8, 300)}, {0, 9, at(9, 300)}},
       500, {0}},
      // Display numbers 0-2, then 6-8 from the sync sample before P6.
      {"several edits", {{60, 40}, {60, 160}}, 600,
       {{0, 0, 0}, {0, 2, 20}, {0, 3, 40}, {1, 4, 60}, {1, 8, 80}, {1, 9, 100}}, 120, {0, 4}},
      // B2 (composed at 80) held for 100 units, then display numbers 0-2.
      {"a dwell edit holds the picture composed at its media time", {{100, 80, kRateDwell}, {60, 40}}, 600,
       {{0, 3, 0}, {1, 0, 100}, {1, 2, 120}, {1, 3, 140}}, 160, {0, 0}},
      {"an edit reaching past the media", {{6000, 40}}, 600,
       {{0, 0, at(0, 0)}, {0, 1, at(1, 0)}, {0, 2, at(2, 0)}, {0, 3, at(3, 0)}, {0, 4, at(4, 0)},
        {0, 5, at(5, 0)}, {0, 6, at(6, 0)}, {0, 7, at(7, 0)}, {0, 8, at(8, 0)}, {0, 9, at(9, 0)}},
       6000, {0}},
      // Durations in milliseconds: 500 ms of delay (300 units), 333 ms of pictures.
      {"edits in the movie's time scale", {{500, -1}, {333, 40}}, 1000,
       {{0, 0, at(0, 300)}, {0, 1, at(1, 300)}, {0, 2, at(2, 300)}, {0, 3, at(3, 300)}, {0, 4, at(4, 300)},
        {0, 5, at(5, 300)}, {0, 6, at(6, 300)}, {0, 7, at(7, 300)}, {0, 8, at(8, 300)}, {0, 9, at(9, 300)}},
       833, {0}},
      // The first edit's time stays on the line as a gap.
      {"an edit outside the media is dropped alone", {{60, 100000}, {60, 40}}, 600,
       {{0, 0, 60}, {0, 2, 80}, {0, 3, 100}}, 120, {0}},
      // The last picture composed is P9, decoded two before the last.
      {"a last edit of no duration lasts to the media's end", {{0, 40}}, 600,
       {{0, 0, at(0, 0)}, {0, 1, at(1, 0)}, {0, 2, at(2, 0)}, {0, 3, at(3, 0)}, {0, 4, at(4, 0)},
        {0, 5, at(5, 0)}, {0, 6, at(6, 0)}, {0, 7, at(7, 0)}, {0, 8, at(8, 0)}, {0, 9, at(9, 0)}},
       200, {0}},
      // One movie unit of dwell is no media unit: nothing to show.
      {"a dwell of no time is dropped", {{1, 80, kRateDwell}, {333333, 40}}, 1000000,
       {{0, 0, at(0, 0)}, {0, 1, at(1, 0)}, {0, 2, at(2, 0)}, {0, 3, at(3, 0)}, {0, 4, at(4, 0)},
        {0, 5, at(5, 0)}, {0, 6, at(6, 0)}, {0, 7, at(7, 0)}, {0, 8, at(8, 0)}, {0, 9, at(9, 0)}},
       333334, {0}},
  };
  for (const auto& c : cases) {
    for (uint8_t version : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (version ? ", version 1" : ", version 0"));
      TrackPlan t = ReorderedPictures();
      t.edts = Edts(c.edits, version);
      const Movie movie = Open({t}, c.movieScale, version);
      const CTrack* track = movie.Track();
      ASSERT_NE(track, nullptr);
      const CPresentationTimeline& line = track->GetTimeline();
      EXPECT_TRUE(line.HasEditList());
      EXPECT_EQ(line.GetEdits().size(), c.edits.size());
      ASSERT_EQ(line.GetSpans().size(), c.firsts.size());
      for (size_t s = 0; s < c.firsts.size(); ++s) EXPECT_EQ(line.GetSpans()[s].first, c.firsts[s]) << "span " << s;
      EXPECT_EQ(ShownSamples(*track), c.shown);
      EXPECT_EQ(track->GetDuration(c.movieScale), c.duration);
      EXPECT_EQ(track->GetDuration(kReferenceTimeScale), ScaleTime(c.duration, c.movieScale, kReferenceTimeScale));
      // Each shown picture's stamp in 100-ns units is its time on the line.
      for (const Shown& s : c.shown) {
        int32_t status = 0;
        EXPECT_EQ(line.GetPresentationTime(line.GetSpans()[s.span], s.sample, kReferenceTimeScale, &status),
                  ScaleTime(s.time, 600, kReferenceTimeScale));
      }
    }
  }
}

TEST(EditList, ADwellLastsItsEditAndPlayingFromInsideItStartsAtItsSample) {
  TrackPlan t = ReorderedPictures();
  t.edts = Edts({{100, 80, kRateDwell}, {60, 40}});
  const Movie movie = Open({t});
  const CPresentationTimeline& line = movie.Track()->GetTimeline();
  ASSERT_EQ(line.GetSpans().size(), 2u);
  int32_t status = 0;
  EXPECT_EQ(line.GetPresentationDuration(line.GetSpans()[0], 3, 600, &status), 100);
  uint32_t span = 9, sample = 9;
  ASSERT_TRUE(line.FindStart(50, 600, &span, &sample));
  EXPECT_EQ(span, 0u);
  EXPECT_EQ(sample, 0u);  // the sync sample before B2
  ASSERT_TRUE(line.FindEnd(50, 600, &span, &sample));
  EXPECT_EQ(span, 0u);
  EXPECT_EQ(sample, 3u);
  ASSERT_TRUE(line.FindStart(130, 600, &span, &sample));
  EXPECT_EQ(span, 1u);
}

// ---- sound -------------------------------------------------------------------------

TEST(EditList, SoundIsCutInsideAFrameAndItsPrimingGoesFirst) {
  const struct {
    const char* name;
    std::vector<Edit> edits;
    std::vector<Shown> shown;  // the first three shown frames
    uint32_t first;
    int64_t durationMs;
  } cases[] = {
      // AAC's 2112 priming samples: frame 2 plays from its 64th sample.
      {"priming", {{900, 2112}}, {{0, 2, -64}, {0, 3, 960}, {0, 4, 1984}}, 0, 1500},
      // One second of delay (ffmpeg's -itsoffset 1), then the whole media: 879
      // units of the movie's time scale in all.
      {"delay", {{600, -1}, {0, 0}}, {{0, 0, 44100}, {0, 1, 44100 + 1024}, {0, 2, 44100 + 2048}}, 0, 1465},
      // Frames from 10 on, with a second of frames before them to decode first.
      {"cut", {{300, 10 * 1024}}, {{0, 10, 0}, {0, 11, 1024}, {0, 12, 2048}}, 0, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = AacFrames();
    t.edts = Edts(c.edits);
    const Movie movie = Open({t});
    const CTrack* track = movie.Track();
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->GetTimeline().GetSpans().size(), 1u);
    EXPECT_EQ(track->GetTimeline().GetSpans()[0].first, c.first);
    std::vector<Shown> shown = ShownSamples(*track);
    ASSERT_GE(shown.size(), 3u);
    shown.resize(3);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(track->GetDuration(1000), c.durationMs);
  }
}

// ---- hostile lists ------------------------------------------------------------------

TEST(EditList, TimesAndDurationsThatOverflowSaturate) {
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const struct {
    const char* name;
    std::vector<Edit> edits;
    uint32_t movieScale;
    size_t spans;
    int64_t duration;  // 100-ns units
  } cases[] = {
      {"the longest edit", {{UINT64_MAX, 40}}, 600, 1, INT64_MAX},
      // A track delayed past the end of time shows nothing.
      {"delays that add up past 64 bits", {{kHalf, -1}, {kHalf, -1}, {200, 40}}, 600, 0, INT64_MAX},
      {"a duration past 63 bits", {{kHalf + 5, 40}}, 1, 1, INT64_MAX},
      {"a media time at the end of 63 bits", {{200, INT64_MAX}}, 600, 0, ScaleTime(200, 600, kReferenceTimeScale)},
      {"a media time just before it", {{200, INT64_MAX - 100}, {200, 40}}, 600, 1,
       ScaleTime(400, 600, kReferenceTimeScale)},
      {"the most negative media time", {{200, INT64_MIN}, {200, 40}}, 600, 1, ScaleTime(400, 600, kReferenceTimeScale)},
      {"a delay past 63 bits in a movie scale of 1", {{kHalf - 1, -1}, {UINT64_MAX, 40}}, 1, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = ReorderedPictures();
    t.edts = Edts(c.edits, 1);
    const Movie movie = Open({t}, c.movieScale, 1);
    const CTrack* track = movie.Track();
    ASSERT_NE(track, nullptr);
    const CPresentationTimeline& line = track->GetTimeline();
    EXPECT_EQ(line.GetSpans().size(), c.spans);
    EXPECT_EQ(track->GetDuration(kReferenceTimeScale), c.duration);
    for (const TimelineSpan& span : line.GetSpans()) {
      EXPECT_LE(span.presentationStart, span.presentationEnd);
      for (uint32_t i = span.first; i <= span.last; ++i) {
        int32_t status = 0;
        // Times saturate instead of wrapping: none lands before the span's start.
        if (line.IsInEdit(span, i)) {
          EXPECT_GE(line.GetPresentationTime(span, i, kReferenceTimeScale, &status),
                    ScaleTime(span.presentationStart, 600, kReferenceTimeScale));
        }
        line.GetPresentationDuration(span, i, kReferenceTimeScale, &status);
      }
    }
    uint32_t span, sample;
    for (int64_t time : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1} << 62, INT64_MAX}) {
      if (line.FindStart(time, kReferenceTimeScale, &span, &sample)) {
        EXPECT_LT(span, line.GetSpans().size());
      }
      if (line.FindEnd(time, kReferenceTimeScale, &span, &sample)) {
        EXPECT_LT(span, line.GetSpans().size());
      }
    }
  }
}

TEST(EditList, DecodeTimesNearTheEndOf64BitsArePlacedExactly) {
  // 2^31 - 1 samples of 2^32 - 1 units: decode times up to nearly 2^63, the
  // largest offset on top; an edit at sample 2^30's decode time shows it alone.
  TrackPlan t;
  t.sampleEntries = {VisualEntry("avc1", 32, 16, {AvcC(100, 30)})};
  t.stts = Stts({{0x7FFFFFFF, 0xFFFFFFFF}});
  t.ctts = Ctts({{0x7FFFFFFF, 0x7FFFFFFF}});
  t.stsc = Stsc({{1, 0x7FFFFFFF, 1}});
  t.stsz = Stsz(1, 0x7FFFFFFF);
  t.stco = Stco({kMediaDataOffset});
  const int64_t sample = int64_t{1} << 30;
  const int64_t composition = sample * 0xFFFFFFFF + 0x7FFFFFFF;
  t.edts = Edts({{1000, composition}, {1000, INT64_MAX - 10}}, 1);
  const Movie movie = Open({t}, 600, 1);
  const CPresentationTimeline& line = movie.Track()->GetTimeline();
  ASSERT_EQ(line.GetSpans().size(), 1u);
  EXPECT_EQ(line.GetSpans()[0].first, sample);
  EXPECT_EQ(line.GetSpans()[0].last, sample);
  int32_t status = 0;
  EXPECT_EQ(line.GetPresentationTime(line.GetSpans()[0], sample, 600, &status), 0);
  uint32_t span, found;
  ASSERT_TRUE(line.FindStart(0, 600, &span, &found));
  EXPECT_EQ(found, sample);
  EXPECT_FALSE(line.FindStart(1000, 600, &span, &found));
  ASSERT_TRUE(line.FindEnd(INT64_MAX, 600, &span, &found));
  EXPECT_EQ(found, sample);
}

TEST(EditList, AMillionTinyEditsKeepAtMostTheBoundedNumberOfSpans) {
  // A million samples of one unit, each edit showing the next one.
  constexpr uint32_t kEdits = 1000000;
  TrackPlan t;
  t.sampleEntries = {VisualEntry("avc1", 32, 16, {AvcC(100, 30)})};
  t.stts = Stts({{kEdits, 1}});
  t.stsc = Stsc({{1, kEdits, 1}});
  t.stsz = Stsz(1, kEdits);
  t.stco = Stco({kMediaDataOffset});
  // Entries of duration 1, media time i, rate 1, written straight into the body.
  Bytes entries(size_t{kEdits} * 12);
  for (uint32_t i = 0; i < kEdits; ++i) {
    uint8_t* e = &entries[size_t{i} * 12];
    e[3] = 1;
    e[4] = static_cast<uint8_t>(i >> 24);
    e[5] = static_cast<uint8_t>(i >> 16);
    e[6] = static_cast<uint8_t>(i >> 8);
    e[7] = static_cast<uint8_t>(i);
    e[9] = 1;
  }
  Atom elst = Atom::Full("elst");
  elst.U32(kEdits).Raw(entries);
  t.edts = Atom("edts").Add(elst);
  const Movie movie = Open({t});
  const CTrack* track = movie.Track();
  ASSERT_NE(track, nullptr);
  const CPresentationTimeline& line = track->GetTimeline();
  EXPECT_EQ(track->GetEditList()->GetDeclaredCount(), kEdits);
  EXPECT_EQ(line.GetEdits().size(), CElstAtom::kMaxEntries);
  ASSERT_EQ(line.GetSpans().size(), CElstAtom::kMaxEntries);
  EXPECT_EQ(line.GetSpans().back().first, CElstAtom::kMaxEntries - 1);
  EXPECT_EQ(track->GetDuration(600), CElstAtom::kMaxEntries);
  // Samples asked for in order move from span to span.
  for (uint32_t i = 0; i < CElstAtom::kMaxEntries; i += 997) {
    int32_t status = 0;
    EXPECT_EQ(track->GetPresentationTime(i, 600, &status), i);
  }
  uint32_t span, sample;
  ASSERT_TRUE(line.FindStart(CElstAtom::kMaxEntries / 2, 600, &span, &sample));
  EXPECT_EQ(sample, CElstAtom::kMaxEntries / 2);
}

// ---- without an edit list --------------------------------------------------------------

TEST(EditList, ATrackWithoutAnEditListKeepsItsTablesTimes) {
  const struct {
    const char* name;
    std::optional<Atom> edts;
    uint32_t movieScale;
  } cases[] = {
      {"no 'edts'", std::nullopt, 600},
      {"an 'elst' of no entries", Edts({}), 600},
      {"a movie time scale of 0", Edts({{200, 40}}), 0},
      {"an 'elst' of an unknown version", Atom("edts").Add(Elst({{200, 40}}, 2)), 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan t = ReorderedPictures();
    t.edts = c.edts;
    const Movie movie = Open({t}, c.movieScale);
    CTrack* track = movie.Track();
    ASSERT_NE(track, nullptr);
    const CPresentationTimeline& line = track->GetTimeline();
    EXPECT_FALSE(line.HasEditList());
    ASSERT_EQ(line.GetSpans().size(), 1u);
    EXPECT_EQ(line.GetSpans()[0].first, 0u);
    EXPECT_EQ(line.GetSpans()[0].last, 9u);
    EXPECT_EQ(track->GetDuration(600), track->GetMediaDuration(600));
    for (uint32_t scale : {600u, kReferenceTimeScale, 1000u}) {
      for (uint32_t i = 0; i < 10; ++i) {
        int32_t status = 0, timeStatus = 0, offsetStatus = 0;
        const int64_t expected = track->GetSampleTime(i, scale, &timeStatus) +
                                 ScaleTime(track->GetCompositionOffset(i, &offsetStatus), 600, scale);
        ASSERT_EQ(timeStatus, 0);
        ASSERT_EQ(offsetStatus, 0);
        EXPECT_EQ(track->GetPresentationTime(i, scale, &status), expected) << "sample " << i << " scale " << scale;
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(line.IsInEdit(line.GetSpans()[0], i));
      }
    }
  }
}

// ---- against a plain walk -----------------------------------------------------------------

// A sample as the tables give it, in media units.
struct PlainSample {
  int64_t decode, duration, offset;
  bool sync;
  int64_t Composition() const { return decode + offset; }
};

struct PlainTrack {
  bool audio = false;
  uint32_t scale = 600;
  std::vector<PlainSample> samples;
  uint32_t cttsCovered = 0;  // samples past these have no 'ctts' entry (offset 0)
  bool withCtts = false, withStss = false;

  TrackPlan Plan() const {
    TrackPlan t;
    const auto n = static_cast<uint32_t>(samples.size());
    if (audio) {
      t.handler = "soun";
      t.sampleEntries = {SoundEntry({}, {Esds({})})};
    } else {
      t.sampleEntries = {VisualEntry("avc1", 32, 16, {AvcC(100, 30)})};
    }
    t.timeScale = scale;
    auto runs = [&](uint32_t count, auto value) {
      Runs r;
      for (uint32_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(value(samples[i]));
        if (!r.empty() && r.back().second == v)
          ++r.back().first;
        else
          r.push_back({1, v});
      }
      return r;
    };
    t.stts = Stts(runs(n, [](const PlainSample& s) { return s.duration; }));
    if (withCtts) t.ctts = Ctts(runs(cttsCovered, [](const PlainSample& s) { return s.offset; }));
    if (withStss) {
      std::vector<uint32_t> numbers;
      for (uint32_t i = 0; i < n; ++i)
        if (samples[i].sync) numbers.push_back(i + 1);
      t.stss = Stss(numbers);
    }
    t.stsc = Stsc({{1, n, 1}});
    t.stsz = Stsz(1, n);
    t.stco = Stco({kMediaDataOffset});
    int64_t total = 0;
    for (const PlainSample& s : samples) total += s.duration;
    t.duration = static_cast<uint64_t>(total);
    return t;
  }
};

// The time line written from the format's rules, by looking at every sample.
struct PlainSpan {
  uint32_t first, last;
  int64_t mediaStart, mediaEnd, origin, presentationStart, presentationEnd;
  bool dwell;
  uint32_t held;  // the dwell's sample
};

struct PlainTimeline {
  const PlainTrack& track;
  bool identity = true;
  std::vector<PlainSpan> spans;
  int64_t durationInMovieScale = 0;

  uint32_t Count() const { return static_cast<uint32_t>(track.samples.size()); }
  const PlainSample& At(uint32_t i) const { return track.samples[i]; }
  bool Reaches(uint32_t i, int64_t t) const {
    return At(i).Composition() + At(i).duration > t || At(i).Composition() >= t;
  }
  uint32_t SyncAtOrBefore(uint32_t i) const {
    while (i > 0 && !(At(i).sync || !track.withStss)) --i;
    return i;
  }
  bool Shown(const PlainSpan& span, uint32_t i) const {
    if (identity) return true;
    if (span.dwell) return i == span.held;
    const int64_t c = At(i).Composition();
    if (c >= span.mediaEnd) return false;
    return c >= span.mediaStart || (track.audio && c + At(i).duration > span.mediaStart);
  }

  PlainTimeline(const PlainTrack& t, const std::vector<Edit>& edits, uint32_t movieScale) : track(t) {
    if (edits.empty() || movieScale == 0) {
      if (Count()) spans.push_back({0, Count() - 1, INT64_MIN, INT64_MAX, 0, 0, 0, false, 0});
      return;
    }
    identity = false;
    uint64_t at = 0;
    bool lastMadeSpan = false;
    for (size_t k = 0; k < edits.size(); ++k) {
      const Edit& edit = edits[k];
      const uint64_t end = at + edit.segmentDuration;
      lastMadeSpan = false;
      if (edit.mediaTime >= 0 && Count() > 0) {
        PlainSpan span{};
        span.presentationStart = ScaleTime(static_cast<int64_t>(at), movieScale, t.scale);
        span.presentationEnd = ScaleTime(static_cast<int64_t>(end), movieScale, t.scale);
        span.mediaStart = span.origin = edit.mediaTime;
        span.dwell = edit.rate16_16 == 0;
        const bool toEnd = k + 1 == edits.size() && edit.segmentDuration == 0;
        span.mediaEnd = toEnd ? INT64_MAX : edit.mediaTime + span.presentationEnd - span.presentationStart;
        if (span.dwell) {
          // The sample whose composition interval holds the media time (the
          // first in decode order), else the earliest composed after it.
          std::optional<uint32_t> held;
          for (uint32_t i = 0; i < Count() && !held; ++i)
            if (At(i).Composition() <= edit.mediaTime && At(i).Composition() + At(i).duration > edit.mediaTime)
              held = i;
          for (uint32_t i = 0; i < Count() && !(held && At(*held).Composition() <= edit.mediaTime); ++i)
            if (At(i).Composition() >= edit.mediaTime && (!held || At(i).Composition() < At(*held).Composition()))
              held = i;
          if (held && span.presentationEnd > span.presentationStart) {
            span.held = span.last = *held;
            span.first = SyncAtOrBefore(*held);
            span.mediaEnd = edit.mediaTime + 1;
            spans.push_back(span);
            lastMadeSpan = true;
          }
        } else {
          std::optional<uint32_t> first, last;
          int64_t earliest = INT64_MAX, latestEnd = INT64_MIN;
          for (uint32_t i = 0; i < Count(); ++i) {
            if (!Shown(span, i)) continue;
            if (!first) first = i;
            last = i;
            earliest = std::min(earliest, At(i).Composition());
            latestEnd = std::max(latestEnd, At(i).Composition() + At(i).duration);
          }
          if (first) {
            span.first = SyncAtOrBefore(*first);
            span.last = *last;
            if (track.audio) {
              const int64_t lead = ScaleTime(1000, 1000, t.scale);
              for (uint32_t i = 0; i < Count(); ++i)
                if (Reaches(i, edit.mediaTime - lead)) {
                  span.first = std::min(span.first, i);
                  break;
                }
            } else {
              span.origin = earliest;
            }
            if (toEnd) span.presentationEnd = span.presentationStart + latestEnd - span.origin;
            spans.push_back(span);
            lastMadeSpan = true;
          }
        }
      }
      at = end;
    }
    durationInMovieScale = static_cast<int64_t>(at);
    if (lastMadeSpan && edits.back().segmentDuration == 0)
      durationInMovieScale = ScaleTime(spans.back().presentationEnd, t.scale, movieScale);
  }

  int64_t PresentationTime(const PlainSpan& span, uint32_t i) const {
    if (identity) return track.audio ? At(i).decode : At(i).Composition();
    if (span.dwell) return span.presentationStart;
    return span.presentationStart + At(i).Composition() - span.origin;
  }

  // Media units.
  std::optional<std::pair<uint32_t, uint32_t>> FindStart(int64_t time) const {
    if (identity) {
      for (uint32_t i = 0; i < Count(); ++i)
        if (Reaches(i, time)) return std::pair{0u, SyncAtOrBefore(i)};
      return std::nullopt;
    }
    for (uint32_t s = 0; s < spans.size(); ++s) {
      const PlainSpan& span = spans[s];
      if (span.presentationEnd <= time) continue;
      if (time <= span.presentationStart || span.dwell) return std::pair{s, span.first};
      const int64_t composition = span.origin + time - span.presentationStart;
      for (uint32_t i = span.first; i <= span.last; ++i)
        if (Shown(span, i) && Reaches(i, composition)) return std::pair{s, std::max(span.first, SyncAtOrBefore(i))};
    }
    return std::nullopt;
  }

  std::optional<std::pair<uint32_t, uint32_t>> FindEnd(int64_t time) const {
    for (uint32_t s = static_cast<uint32_t>(spans.size()); s-- > 0;) {
      const PlainSpan& span = spans[s];
      if (!identity && span.presentationStart >= time) continue;
      const int64_t composition = identity ? time : span.origin + time - span.presentationStart;
      if (!identity && (span.dwell || composition >= span.mediaEnd)) return std::pair{s, span.last};
      for (uint32_t i = span.last + 1; i-- > span.first;)
        if (Shown(span, i) && At(i).Composition() < composition) return std::pair{s, i};
    }
    return std::nullopt;
  }
};

struct RandomCase {
  PlainTrack track;
  std::vector<Edit> edits;
  bool withEditList = true;
  uint8_t version = 0;
  uint32_t movieScale = 600;
};

RandomCase MakeRandomCase(std::mt19937& random) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  RandomCase c;
  PlainTrack& t = c.track;
  t.audio = pick(4) == 0;
  t.scale = std::vector<uint32_t>{600, 1000, 44100, 90000}[pick(4)];
  c.movieScale = std::vector<uint32_t>{600, 1000, 90000}[pick(3)];
  const uint32_t n = 1 + (pick(3) == 0 ? pick(300) : pick(30));
  t.withCtts = !t.audio && pick(4) != 0;
  t.cttsCovered = t.withCtts ? (pick(4) == 0 ? pick(n) : n) : 0;
  t.withStss = !t.audio && pick(3) != 0;
  int64_t decode = 0;
  for (uint32_t i = 0; i < n; ++i) {
    PlainSample s{};
    s.decode = decode;
    s.duration = pick(10) == 0 ? 0 : 10 + pick(21);
    if (t.audio) s.duration = pick(5) == 0 ? 1 + pick(2048) : 1024;
    if (i < t.cttsCovered) s.offset = static_cast<int64_t>(pick(4) * 20) - (pick(6) == 0 ? 30 : 0);
    s.sync = i == 0 || pick(4) == 0;
    decode += s.duration;
    t.samples.push_back(s);
  }
  const int64_t total = decode;
  c.withEditList = pick(8) != 0;
  c.version = static_cast<uint8_t>(pick(2));
  const uint32_t edits = c.withEditList ? pick(5) : 0;
  const int64_t totalInMovieScale = ScaleTime(total, t.scale, c.movieScale);
  for (uint32_t k = 0; k < edits; ++k) {
    Edit e{};
    e.segmentDuration = pick(static_cast<uint32_t>(totalInMovieScale + 60));
    switch (pick(8)) {
      case 0: e.mediaTime = -1; break;
      case 1: e.mediaTime = total + 1000; break;  // outside the media
      case 2: e.mediaTime = pick(static_cast<uint32_t>(total + 40)); e.rate16_16 = kRateDwell; break;
      default: e.mediaTime = pick(static_cast<uint32_t>(total + 40)); break;
    }
    if (k + 1 == edits && pick(4) == 0) e.segmentDuration = 0;  // to the media's end
    c.edits.push_back(e);
  }
  return c;
}

TEST(EditList, TimelineLookupsMatchAPlainWalkOnRandomTables) {
  std::mt19937 random(20261226);
  for (int round = 0; round < 400; ++round) {
    const RandomCase c = MakeRandomCase(random);
    std::string edits;
    for (const Edit& e : c.edits)
      edits += " {" + std::to_string(e.segmentDuration) + ", " + std::to_string(e.mediaTime) + (e.rate16_16 ? "}" : ", dwell}");
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(c.track.samples.size()) +
                 (c.track.audio ? " sound" : " picture") + " samples at " + std::to_string(c.track.scale) +
                 ", movie scale " + std::to_string(c.movieScale) + ", edits" + edits);
    TrackPlan plan = c.track.Plan();
    if (c.withEditList) plan.edts = Edts(c.edits, c.version);
    const Movie movie = Open({plan}, c.movieScale);
    CTrack* track = movie.Track();
    ASSERT_NE(track, nullptr);
    const CPresentationTimeline& line = track->GetTimeline();
    const PlainTimeline plain(c.track, c.withEditList ? c.edits : std::vector<Edit>{}, c.movieScale);
    const uint32_t scale = c.track.scale;

    ASSERT_EQ(line.HasEditList(), !plain.identity);
    ASSERT_EQ(line.GetSpans().size(), plain.spans.size());
    for (size_t s = 0; s < plain.spans.size(); ++s) {
      SCOPED_TRACE("span " + std::to_string(s));
      const TimelineSpan& span = line.GetSpans()[s];
      const PlainSpan& expected = plain.spans[s];
      EXPECT_EQ(span.first, expected.first);
      EXPECT_EQ(span.last, expected.last);
      EXPECT_EQ(span.dwell, expected.dwell);
      if (!plain.identity) {
        EXPECT_EQ(span.presentationStart, expected.presentationStart);
        EXPECT_EQ(span.presentationEnd, expected.presentationEnd);
      }
      for (uint32_t i = 0; i < plain.Count(); ++i) {
        const bool inside = i >= expected.first && i <= expected.last && plain.Shown(expected, i);
        EXPECT_EQ(i >= span.first && i <= span.last && line.IsInEdit(span, i), inside) << "sample " << i;
        if (!inside) continue;
        int32_t status = 0;
        EXPECT_EQ(line.GetPresentationTime(span, i, scale, &status), plain.PresentationTime(expected, i))
            << "sample " << i;
      }
    }
    if (!plain.identity) {
      EXPECT_EQ(track->GetDuration(c.movieScale), plain.durationInMovieScale);
    }

    // By number: through a span that holds the sample.
    for (uint32_t i = 0; i < plain.Count(); ++i) {
      int32_t status = 0;
      const int64_t time = track->GetPresentationTime(i, scale, &status);
      bool held = false, matched = false;
      for (const PlainSpan& span : plain.spans) {
        if (i < span.first || i > span.last) continue;
        held = true;
        matched = matched || time == plain.PresentationTime(span, i);
      }
      if (held) {
        EXPECT_TRUE(matched) << "sample " << i << " at " << time;
      }
    }

    // By time: at every shown sample's time and next to it, and at the spans' edges.
    std::vector<int64_t> times = {INT64_MIN / 2, -1, 0, 1, INT64_MAX / 2};
    for (const PlainSpan& span : plain.spans) {
      for (int64_t t : {span.presentationStart, span.presentationEnd})
        times.insert(times.end(), {t - 1, t, t + 1});
      for (uint32_t i = span.first; i <= span.last; ++i) {
        if (!plain.Shown(span, i)) continue;
        const int64_t t = plain.PresentationTime(span, i);
        times.insert(times.end(), {t - 1, t, t + 1, t + plain.At(i).duration});
      }
    }
    for (int64_t t : times) {
      uint32_t span = 0, sample = 0;
      const auto start = plain.FindStart(t);
      ASSERT_EQ(line.FindStart(t, scale, &span, &sample), start.has_value()) << "start at " << t;
      if (start) {
        EXPECT_EQ(std::pair(span, sample), *start) << "start at " << t;
      }
      const auto end = plain.FindEnd(t);
      ASSERT_EQ(line.FindEnd(t, scale, &span, &sample), end.has_value()) << "end at " << t;
      if (end) {
        EXPECT_EQ(std::pair(span, sample), *end) << "end at " << t;
      }
    }
  }
}

}  // namespace
