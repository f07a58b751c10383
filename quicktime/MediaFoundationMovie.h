// A movie opened by the Windows toolbox: the project's own parser (movie/),
// opened on the file, gives the tracks in file order, their time scales,
// durations, sample descriptions and sample tables (a source reader can give
// none of these without decoding the whole file). A track is enabled when its
// header's enabled flag is set. Decode times come from the time-to-sample
// table, display times with the composition offsets, both moved by the media
// time the track's first edit starts at (less the empty edits before it), so
// that they count from the start of the movie as the edit list shows it.
// Built only for Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "movie/MovieFile.h"
#include "quicktime/MediaFoundationReader.h"
#include "quicktime/MovieToolbox.h"

namespace mf_toolbox {

int64_t SaturatingAdd(int64_t a, int64_t b);

// value * to / from, rounded to nearest, in extended precision.
int64_t Rescale(int64_t value, int64_t to, int64_t from);

struct MovieState;

struct MediaState {
  MovieState* movie = nullptr;
  CTrack* track = nullptr;
  qt::FourCharCode handlerType = 0;
  bool video = false;
  bool sound = false;
  int rank = 0;  // among the movie's tracks of the same kind, in file order
  int32_t timeScale = 0;
  int64_t duration = 0;  // media units
  int64_t count = 0;     // samples
  int64_t shift = 0;     // the first edit's media time, subtracted from every time
  // Video only: the display time of each sample in decode order, and the
  // sample indexes in display order.
  std::vector<int64_t> displayTimes;
  std::vector<uint32_t> displayOrder;
  bool displayOffsets = false;
  std::vector<uint8_t> description;
};

// A track and its media have handles of their own; the media is not the
// track's first member, so that the two addresses differ.
struct TrackState {
  bool enabled = false;
  MediaState media;
};

struct MovieState {
  std::wstring path;
  std::unique_ptr<CMovieFile> file;
  std::vector<std::unique_ptr<TrackState>> tracks;
  int32_t timeScale = 600;
  int64_t duration = 0;
  qt::Rect box{0, 0, 0, 0};
  // The parser's tracks keep cursors: one call at a time.
  std::mutex lock;
};

// Times and durations of sample `index` (from 0, in decode order), in media
// units; the caller holds the movie's lock.
int64_t DecodeTime(MediaState& media, int64_t index);
int64_t DecodeDuration(MediaState& media, int64_t index);
int64_t DisplayTime(MediaState& media, int64_t index);

// Bytes of the samples decoded in [start, start + duration); a range that
// starts at or before the first sample takes the ones decoded ahead of it.
int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration);

// The parser's movie of the file; `sounds` are the sound streams' formats as
// the decoder gives them, in file order.
qt::OSErr BuildMovie(const std::wstring& path, const std::vector<SoundFormat>& sounds,
                     std::shared_ptr<MovieState>* out);

}  // namespace mf_toolbox
