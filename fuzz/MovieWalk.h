// The walk over a movie that the fuzz targets make for every input, and that
// the regression tests replay: every stream-information record, every
// track's getters and codec class, up to kMaxSamplesVisited samples read in
// order plus a few far ones, time lookups of the samples visited and at the
// edges, and the media types of each track. The bytes are the file's: a
// sample read as good must be exactly the file's bytes at the offset its
// lookup gave, and a time found for a sample must lead back to it. A broken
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
#include "movie/MovieFile.h"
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
