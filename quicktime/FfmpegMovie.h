// A movie opened by the FFmpeg toolbox: its tracks (libavformat's streams in
// file order), each with its media (time scale, duration, sample table, codec
// parameters) and the figures of the movie as a whole. Everything here is
// read from the movie header at opening; no sample is read then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quicktime/FfmpegDisplayTimes.h"
#include "quicktime/FfmpegInput.h"
#include "quicktime/FfmpegSampleTable.h"
#include "quicktime/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct MovieState;

struct MediaState {
  MovieState* movie = nullptr;
  int stream = -1;  // index among libavformat's streams
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  qt::FourCharCode handlerType = 0;
  int32_t timeScale = 0;
  int64_t duration = 0;                 // media units
  int64_t startTime = AV_NOPTS_VALUE;   // the demuxer's start time, media units
  SampleTable samples;
  CodecParametersPtr parameters;
  std::string handlerName;
  std::string compressorName;
  // The sample of the last read that copied data (steps reads through
  // samples that share a decode time).
  std::atomic<int64_t> lastRead{-1};
  // Learned by the movie's DisplayTimes, under its lock.
  std::vector<int64_t> displayTimes;
  int displayOffsets = -1;  // -1: not judged yet
};

// A track and its media have handles of their own, so the media is not the
// track's first member (the two would share an address).
struct TrackState {
  std::atomic<bool> enabled{false};
  MediaState media;
};

struct MovieState {
  std::shared_ptr<MovieFile> file;
  std::unique_ptr<Demuxer> demuxer;
  DisplayTimes displayTimes;
  std::vector<std::unique_ptr<TrackState>> tracks;
  int32_t timeScale = 1000;
  int64_t duration = 0;  // movie units
  qt::Rect box{0, 0, 0, 0};
};

// Builds the movie over an open demuxer of the file.
qt::OSErr BuildMovie(std::shared_ptr<MovieFile> file, std::unique_ptr<Demuxer> demuxer,
                     std::shared_ptr<MovieState>* movie);

// Bytes of the samples of the enabled tracks between start and start +
// duration (movie units). A sample counts when its decode time lies in the
// range; a range that starts at or before a track's start also takes the
// samples decoded ahead of it (reordered video decodes before time 0).
int64_t MovieDataSize(const MovieState& movie, int64_t start, int64_t duration);
// The same for one media, in its own units.
int64_t MediaDataSize(const MediaState& media, int64_t start, int64_t duration);

// Sample description 1 in the classic layouts of MovieToolbox.h; any other
// index or a null media empties the handle.
void BuildSampleDescription(const MediaState* media, int32_t index, qt::Handle description);

// GetMediaSample2: the sample whose decode interval holds decodeTime.
// paramErr for a time outside the samples or a buffer below the sample's
// size; couldNotResolveDataRef when its bytes cannot be read from the file.
qt::OSErr ReadSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                     uint32_t* sampleFlags);

}  // namespace ffmpeg_toolbox
