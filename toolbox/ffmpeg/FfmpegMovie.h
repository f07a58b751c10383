// A movie opened by the FFmpeg toolbox, over the project's movie model: its
// tracks in file order, each with its media (time scale, presentation
// duration, decoder configuration), and the figures of the movie as a whole.
// Samples, sync flags and presentation times are the model's own (CTrack and
// its CPresentationTimeline); nothing here indexes the samples again.
//
// The model is the file's one model in the process (movie/OpenMovieFiles):
// the filter's compressed pins and stream information, and other movies made
// from the same file, use the same tracks on other threads, so its lookups
// answer any thread without a lock of ours. Locking: a media's lock keeps
// one call at a time on the toolbox's own state of the media (lastRead);
// reads of the file go through the model's positioned handle, or through the
// movie's stream under the model's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "movie/DecoderConfig.h"
#include "movie/MovieFile.h"
#include "toolbox/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct MovieState;

struct MediaState {
  MovieState* movie = nullptr;
  CTrack* track = nullptr;
  TrackKind kind = TrackKindUnknown;
  qt::FourCharCode handlerType = 0;
  int32_t timeScale = 0;
  // Where the track's first edit that shows media starts on the movie's time
  // line (the empty edits before it delay the track), media units.
  int64_t lead = 0;
  int64_t duration = 0;  // presentation duration after the lead, media units
  DecoderConfig config;
  std::string handlerName;
  std::string compressorName;
  bool reordered = false;  // pictures stored out of presentation order
  int64_t displayStart = 0;  // the first shown sample's presentation time, media units
  // Presentation time minus composition time of the first sample: decode
  // times moved by it lie on the time line, as a player's decode times do.
  int64_t decodeShift = 0;
  std::mutex lock;           // one call at a time on the media
  // The sample of the last read that copied data (steps reads through
  // samples that share a decode time).
  std::atomic<int64_t> lastRead{-1};

  int64_t GetSampleCount() const;
  // Sample index from 0 (in range). Decode time and duration from the tables.
  int64_t DecodeTime(int64_t index);
  int64_t DecodeDuration(int64_t index);
  // Where the time line presents the sample, in media units.
  int64_t PresentationTime(int64_t index);
  // The sample shown at t (presentation time, media units): the shown sample
  // with the latest time at or before t, else the first shown; -1 without.
  int64_t SampleShownAt(int64_t t);
  // Whether an edit shows the sample (it lies in a span and inside its edit).
  bool IsShown(int64_t index);
  // The last sync sample at or before index.
  int64_t PreviousSync(int64_t index);
};

// A track and its media have handles of their own, so the media is not the
// track's first member (the two would share an address).
struct TrackState {
  std::atomic<bool> enabled{false};
  MediaState media;
};

struct MovieState {
  std::shared_ptr<CMovieFile> file;  // shared with whoever else uses the file
  std::vector<std::unique_ptr<TrackState>> tracks;
  int32_t timeScale = 1000;
  int64_t duration = 0;  // movie units
  qt::Rect box{0, 0, 0, 0};
};

// A type of the model (first character in the lowest byte) as the toolbox's
// FourCharCode (first character in the highest).
constexpr qt::FourCharCode ToFourCharCode(FourCC type) {
  return (type >> 24) | ((type >> 8) & 0xFF00u) | ((type << 8) & 0xFF0000u) | (type << 24);
}

// The movie model of the file (UTF-8 path), the one in use when there is one:
// fnfErr when there is no such file, couldNotResolveDataRef when it cannot be
// read, invalidMovie when it holds no movie.
qt::OSErr OpenMovie(const char* path, std::shared_ptr<CMovieFile>* file);
// Builds the toolbox's movie over an open model.
qt::OSErr BuildMovie(std::shared_ptr<CMovieFile> file, std::shared_ptr<MovieState>* movie);

// Bytes of the samples of the enabled tracks whose decode time lies between
// start and start + duration (movie units).
int64_t MovieDataSize(MovieState& movie, int64_t start, int64_t duration);
// The same for one media, in its own units counted from its lead.
int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration);

// Sample description 1 in the classic layouts of MovieToolbox.h; any other
// index or a null media empties the handle.
void BuildSampleDescription(const MediaState* media, int32_t index, qt::Handle description);

// GetMediaSample2: the sample whose decode interval holds decodeTime.
// paramErr for a time outside the samples or a buffer below the sample's
// size; couldNotResolveDataRef when its bytes cannot be read from the file.
qt::OSErr ReadSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                     uint32_t* sampleFlags);

}  // namespace ffmpeg_toolbox
