// The walk over a movie that the fuzz targets make for every input, and that
// the regression tests replay: every stream-information record, every
// track's getters and codec class, up to kMaxSamplesVisited samples read in
// order plus a few far ones, time lookups of the samples visited and at the
// edges, each track's presentation time line (its spans, the samples in
// them, and searches by time at the samples and at the spans' edges), and the
// media types of each track. The bytes are the file's: a
// sample read as good must be exactly the file's bytes at the offset its
// lookup gave, a time found for a sample must lead back to it, and so must
// the presentation time of a sample shown in a span. A broken
// check calls CheckFailed (by default: print and abort).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compressed/MediaTypes.h"
#include "movie/AudioTrack.h"
#include "movie/DecoderConfig.h"
#include "movie/MovieFile.h"
#include "movie/PictureGeometry.h"
#include "movie/ScaleTime.h"
#include "movie/StreamInfo.h"
#include "movie/VideoTrack.h"

namespace fuzz {

constexpr uint32_t kMaxSamplesVisited = 2000;

inline void AbortOnCheck(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}
inline void (*CheckFailed)(const char* file, int line, const char* condition) = AbortOnCheck;

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::CheckFailed(__FILE__, __LINE__, #condition); \
  } while (0)

namespace walk {


// Whether the decode times of the track's runs stay below 2^40 in total, where
// a double holds every time exactly and no sum wraps.
inline bool TimesAreExact(const CTrack& track) {
  const CSttsAtom* stts = track.GetTimeToSample();
  if (!stts) return false;
  constexpr uint64_t kExact = uint64_t{1} << 40;
  // Fragments' decode times never go back; their end bounds them all.
  if (const CFragmentSampleTable* fragments = track.GetFragments(); fragments && fragments->GetEndTime() >= kExact)
    return false;
  uint64_t total = 0;
  for (const TimeRun& run : stts->GetRuns()) {
    const uint64_t time = uint64_t{run.sampleCount} * run.value;
    if (time >= kExact) return false;
    total += time;
    if (total >= kExact) return false;
  }
  return true;
}

inline void VisitSample(CTrack& track, uint32_t index, bool exactTimes, std::vector<uint8_t>& buffer, const uint8_t* data,
                 size_t size) {
  int32_t status = 0;
  uint64_t offset = 0;
  uint32_t located = 0;
  track.LocateSample(index, &offset, &located, &status);
  const bool locatedOk = status >= 0;

  uint32_t length = static_cast<uint32_t>(buffer.size());
  track.ReadSample(index, buffer.data(), &length, &status);
  if (status == 0) {
    // A sample read as good is the file's bytes where its lookup said (an
    // empty sample reads as good wherever it lies).
    FUZZ_CHECK(locatedOk && length == located);
    FUZZ_CHECK(located == 0 || (offset <= size && located <= size - offset));
    FUZZ_CHECK(located == 0 || std::memcmp(buffer.data(), data + offset, located) == 0);
  } else if (status == -2) {
    FUZZ_CHECK(length > buffer.size());
  }

  track.IsSyncSample(index);
  track.GetCompositionOffset(index, &status);
  track.GetSampleDuration(index, kReferenceTimeScale, &status);
  track.GetSampleTime(index, kReferenceTimeScale, &status);

  const uint32_t scale = track.GetTimeScale();
  const int64_t start = track.GetSampleTime(index, scale, &status);
  if (status < 0) return;
  int32_t durationStatus = 0;
  const int64_t duration = track.GetSampleDuration(index, scale, &durationStatus);
  int32_t lookupStatus = 0;
  const uint32_t found = track.GetSampleAtTime(start, scale, &lookupStatus);
  if (exactTimes && scale != 0 && durationStatus >= 0 && duration > 0) {
    // The sample's own start time leads back to it.
    FUZZ_CHECK(lookupStatus == 0 && found == index);
  }
  track.GetSampleAtTime(start, kReferenceTimeScale, &lookupStatus);
}

// Whether the track's tables reorder so little that a search by time meets
// every sample it must within CPresentationTimeline::kMaxReorderWindow samples
// of its estimate: every sample lasts, and the composition offsets' spread
// (offset 0 counted, for samples past 'ctts') plus the longest sample spans
// well under that many of the shortest.
inline bool ReordersLittle(const CTrack& track) {
  const CSttsAtom* stts = track.GetTimeToSample();
  if (!stts) return false;
  // Fragments keep no shortest duration to bound their reordering by.
  if (track.GetFragments() && track.GetFragments()->GetCount() > 0) return false;
  int64_t shortest = INT64_MAX, longest = 0;
  for (const TimeRun& run : stts->GetRuns()) {
    if (run.sampleCount == 0) continue;
    shortest = std::min<int64_t>(shortest, run.value);
    longest = std::max<int64_t>(longest, run.value);
  }
  if (shortest == 0 || shortest == INT64_MAX) return false;
  int64_t lowest = 0, highest = 0;
  if (const CCttsAtom* ctts = track.GetCompositionOffsets())
    for (const TimeRun& run : ctts->GetRuns()) {
      if (run.sampleCount == 0) continue;
      lowest = std::min<int64_t>(lowest, static_cast<int32_t>(run.value));
      highest = std::max<int64_t>(highest, static_cast<int32_t>(run.value));
    }
  const int64_t reach = 2 * (highest - lowest) + longest;
  return reach / shortest + 2 < CPresentationTimeline::kMaxReorderWindow / 2;
}

// A time in media units that every scaling and sum keeps exact.
inline bool Tame(int64_t time) { return time >= 0 && time < (int64_t{1} << 48); }

inline void CheckFound(const CPresentationTimeline& line, uint32_t span, uint32_t sample) {
  const std::vector<TimelineSpan>& spans = line.GetSpans();
  FUZZ_CHECK(span < spans.size());
  if (span < spans.size()) FUZZ_CHECK(sample >= spans[span].first && sample <= spans[span].last);
}

// The time line: spans within the sample table and in presentation order; the
// samples of a span asked for their times and durations; searches by time at
// the spans' edges and extremes; and, where the tables are tame, a shown
// sample's presentation time leading back to it: playing from that time
// starts in its span at or before it.
inline void WalkTimeline(CTrack& track) {
  const CPresentationTimeline& line = track.GetTimeline();
  const std::vector<TimelineSpan>& spans = line.GetSpans();
  const uint32_t count = track.HasSampleTable() ? track.GetSampleCount() : 0;
  const uint32_t scale = track.GetTimeScale();
  FUZZ_CHECK(line.GetEdits().size() <= CElstAtom::kMaxEntries);
  FUZZ_CHECK(spans.size() <= std::max<size_t>(1, line.GetEdits().size()));
  if (!line.HasEditList()) FUZZ_CHECK(spans.size() == (count ? 1u : 0u));
  for (size_t s = 0; s < spans.size(); ++s) {
    FUZZ_CHECK(spans[s].first <= spans[s].last && spans[s].last < count);
    if (s > 0) FUZZ_CHECK(spans[s - 1].presentationStart <= spans[s].presentationStart);
  }
  line.GetDuration(kReferenceTimeScale);
  line.GetDuration(scale);

  const bool oracle = TimesAreExact(track) && ReordersLittle(track) && scale != 0 && scale != 0xFFFFFFFF;
  const bool audio = track.GetKind() == TrackKindAudio;
  int64_t longest = 0;
  if (const CSttsAtom* stts = track.GetTimeToSample())
    for (const TimeRun& run : stts->GetRuns())
      if (run.sampleCount != 0) longest = std::max<int64_t>(longest, run.value);

  uint32_t budget = kMaxSamplesVisited;
  uint32_t spanIndex = 0, found = 0;
  for (size_t s = 0; s < spans.size() && budget > 0; ++s) {
    // The first spans, then a few far ones.
    if (s >= 64 && s + 4 < spans.size() && s != spans.size() / 2) continue;
    const TimelineSpan& span = spans[s];
    // A step from a time at the end of 64 bits stays there.
    auto step = [](int64_t t, int64_t by) {
      int64_t moved;
      return __builtin_add_overflow(t, by, &moved) ? t : moved;
    };
    for (int64_t time : {span.presentationStart, step(span.presentationStart, -1), step(span.presentationStart, 1),
                         span.presentationEnd, step(span.presentationEnd, -1)}) {
      if (line.FindStart(time, scale, &spanIndex, &found)) CheckFound(line, spanIndex, found);
      if (line.FindEnd(time, scale, &spanIndex, &found)) CheckFound(line, spanIndex, found);
    }
    for (uint32_t i = span.first; i <= span.last && budget > 0; ++i, --budget) {
      const bool shown = line.IsInEdit(span, i);
      int32_t status = 0;
      const int64_t time = line.GetPresentationTime(span, i, scale, &status);
      int32_t durationStatus = 0;
      line.GetPresentationDuration(span, i, kReferenceTimeScale, &durationStatus);
      line.GetPresentationTime(span, i, kReferenceTimeScale, &durationStatus);
      int32_t trackStatus = 0;
      track.GetPresentationTime(i, kReferenceTimeScale, &trackStatus);
      if (!oracle || !shown || status < 0 || !Tame(time) || !Tame(span.presentationStart)) continue;
      // Pictures are shown from the span's start; sound may start a sample early.
      FUZZ_CHECK(time >= span.presentationStart - (audio ? longest : 0));
      if (!span.dwell && !(s + 1 == spans.size() && span.mediaEnd == INT64_MAX))
        FUZZ_CHECK(time < span.presentationEnd || time == span.presentationStart);
      const bool starts = line.FindStart(time, scale, &spanIndex, &found);
      FUZZ_CHECK(starts);
      if (starts) {
        CheckFound(line, spanIndex, found);
        // Only a sound sample before its span's start can lie in an earlier one.
        FUZZ_CHECK((audio && spanIndex < s) || (spanIndex == s && found <= i));
      }
      // Playing up to just after a picture's time ends in its span, at or after it.
      if (!audio && line.FindEnd(time + 1, scale, &spanIndex, &found)) {
        CheckFound(line, spanIndex, found);
        FUZZ_CHECK(spanIndex == s && found >= i);
      } else if (!audio) {
        FUZZ_CHECK(!"a shown picture is not found before its time");
      }
    }
  }
  // Times at the extremes.
  for (int64_t time : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    for (uint32_t at : {scale, kReferenceTimeScale, 1u, 0u}) {
      if (line.FindStart(time, at, &spanIndex, &found)) CheckFound(line, spanIndex, found);
      if (line.FindEnd(time, at, &spanIndex, &found)) CheckFound(line, spanIndex, found);
    }
  }
}

inline void ExerciseTrack(CTrack& track, const uint8_t* data, size_t size) {
  track.GetKind();
  track.GetHandlerType();
  track.GetTrackId();
  track.GetWidth();
  track.GetHeight();
  track.GetDuration(kReferenceTimeScale);
  track.GetDuration(kMillisecondScale);
  track.GetTotalSampleBytes();
  track.HasFixedSampleSize();
  track.GetBitRate();
  if (auto* video = dynamic_cast<CVideoTrack*>(&track)) {
    video->GetFrameRate();
    int32_t profile = 0;
    float level = 0;
    VideoCodecClassName(video->GetVideoCodecClass(&profile, &level));
  }
  if (auto* audio = dynamic_cast<CAudioTrack*>(&track)) AudioCodecClassName(audio->GetAudioCodecClass());

  // A buffer as the compressed pin sizes it: the largest sample, which no
  // sample larger than the file can need.
  const uint64_t capacity = std::min<uint64_t>(track.GetMaxSampleSize(), size) + 16;
  std::vector<uint8_t> buffer(capacity);

  const uint32_t count = track.GetSampleCount();
  const bool exactTimes = TimesAreExact(track);
  const uint32_t visited = std::min(count, kMaxSamplesVisited);
  for (uint32_t i = 0; i < visited; ++i) VisitSample(track, i, exactTimes, buffer, data, size);
  // Samples far from the ones read in order, and indexes past the end.
  for (uint32_t i : {count - 1, count - 2, count / 2, count, count + 1, 0xFFFFFFFFu, 0u})
    VisitSample(track, i, exactTimes, buffer, data, size);

  int32_t status = 0;
  const int64_t end = track.GetDuration(kReferenceTimeScale);
  const int64_t nearEnd = end > INT64_MIN + 1 && end < INT64_MAX ? end : 0;
  for (int64_t time : {int64_t{0}, int64_t{-1}, end / 2, nearEnd - 1, end, nearEnd + 1, INT64_MAX, INT64_MIN})
    track.GetSampleAtTime(time, kReferenceTimeScale, &status);
  WalkTimeline(track);

  // What a decoder is given, and how pictures are shown: every configuration record bounded by its entry.
  DecoderConfig config;
  if (ReadDecoderConfig(&track, &config)) {
    // Copied from the file (an Opus head grows 'dOps' by 8 bytes): never more than it holds.
    FUZZ_CHECK(config.extradata.size() <= size + 8);
    FUZZ_CHECK(config.statedChannels <= 255);  // a byte in every record, 93 at most from AAC's
  }
  const PictureGeometry geometry = ReadPictureGeometry(&track);
  FUZZ_CHECK((geometry.pixelWidth == 0) == (geometry.pixelHeight == 0));

  for (const uint32_t* session : {static_cast<const uint32_t*>(nullptr), &count}) {
    std::vector<CMediaType> types;
    std::vector<uint8_t> prefix;
    BuildTrackMediaTypes(&track, session, &types, &prefix);
    for (const CMediaType& type : types) {
      CMediaType copy(type);
      FUZZ_CHECK(copy.FormatLength() == type.FormatLength());
      FUZZ_CHECK(type.FormatLength() == 0 || type.Format() != nullptr);
    }
  }
}

}  // namespace walk


inline void ExerciseMovie(CMovieFile* file, const uint8_t* data, size_t size) {
  const SessionFigures session{16000, 320, 240};
  AudioStreamInfo audio;
  VideoStreamInfo video;
  MovieInfo movie;
  GetAudioStreamInfo(file, nullptr, &audio);
  GetAudioStreamInfo(file, &session, &audio);
  GetVideoStreamInfo(file, &video);
  GetMovieInfo(file, nullptr, &movie);
  GetMovieInfo(file, &session, &movie);
  if (!file || !file->GetMovie()) return;
  CMovie* m = file->GetMovie();
  m->GetMovieDuration(kReferenceTimeScale);
  m->GetMovieDuration(0);
  for (uint32_t i = 0; i < file->GetTrackCount(); ++i) walk::ExerciseTrack(*file->GetTrack(i), data, size);
}


}  // namespace fuzz
