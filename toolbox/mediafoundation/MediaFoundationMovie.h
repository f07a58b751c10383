// A movie opened by the Windows toolbox, over the project's movie model: the
// tracks in file order, their time scales, presentation durations, sample
// descriptions and decoder configurations (movie/DecoderConfig), and the
// samples, sync flags and presentation times of the model's tracks and their
// presentation time lines (edit lists applied), the same times the FFmpeg
// toolbox gives on Linux. A track is enabled when its header's enabled flag
// is set. Built only for Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "movie/ScaleTime.h"
#include "movie/DecoderConfig.h"
#include "movie/MovieFile.h"
#include "toolbox/mediafoundation/MediaFoundationReader.h"
#include "toolbox/MovieToolbox.h"

namespace mf_toolbox {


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
  // Where the track's first edit that shows media starts on the movie's time
  // line (the empty edits before it delay the track), media units: the
  // duration and the data-size ranges count from there, as ffprobe's stream
  // duration does and as the FFmpeg toolbox counts them.
  int64_t lead = 0;
  DecoderConfig config;
  int64_t displayStart = 0;  // the first shown sample's presentation time (sound: the first edit's start)
  // Presentation time minus composition time of the first sample: decode
  // times moved by it lie on the time line.
  int64_t decodeShift = 0;
  // Video only: the presentation time of each sample in decode order, and
  // the sample indexes in presentation order.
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
  // The file's one model in the process (movie/OpenMovieFiles), which the
  // filter's compressed pins and stream information use on other threads.
  std::shared_ptr<CMovieFile> file;
  std::vector<std::unique_ptr<TrackState>> tracks;
  int32_t timeScale = 600;
  int64_t duration = 0;
  qt::Rect box{0, 0, 0, 0};
  // One call at a time on the movie's own state (lastRead); the model's
  // lookups need no lock of ours.
  std::mutex lock;
  int64_t lastRead = -1;  // the sample of the last read (under the lock)
};

// Times and durations of sample `index` (from 0, in decode order), in media
// units: decode times as the tables give them, display times where the
// track's time line presents the sample; the caller holds the movie's lock.
int64_t DecodeTime(MediaState& media, int64_t index);
int64_t DecodeDuration(MediaState& media, int64_t index);
int64_t DisplayTime(MediaState& media, int64_t index);

// Whether the time line shows the sample (index from 0): it lies inside an
// edit of a span that delivers it; the caller holds the movie's lock.
bool IsShown(MediaState& media, int64_t index);

// The sample shown at t (presentation time, media units): the shown sample
// with the latest time at or before t, else the first shown; -1 without.
int64_t SampleShownAt(MediaState& media, int64_t t);

// Bytes of the samples whose decode times, moved onto the time line, lie in
// [start, start + duration); a range that starts at or before the track's
// display start takes the ones decoded ahead of it.
int64_t MediaDataSize(MediaState& media, int64_t start, int64_t duration);

// GetMediaSample2: the sample whose decode interval holds decodeTime (from
// the first of samples that share a time). paramErr for a time outside the
// samples or a buffer below the sample's size.
qt::OSErr ReadMediaSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                          uint32_t* sampleFlags);

// The parser's movie of the file; `sounds` are the sound streams' formats as
// the decoder gives them, in file order.
qt::OSErr BuildMovie(const std::wstring& path, const std::vector<SoundFormat>& sounds,
                     std::shared_ptr<MovieState>* out);

}  // namespace mf_toolbox
