// The stream-information records: fixed little-endian layouts that cross the
// filter's COM interface, filled from the movie model.
#pragma once
#include <cstddef>
#include <cstdint>

#include "parser/FourCC.h"

class CAudioTrack;
class CMovieFile;
class CTrack;

#pragma pack(push, 1)
struct AudioStreamInfo {
  uint32_t trackId;
  uint32_t reserved0;
  int64_t duration;  // 100-ns units, -1 when unknown
  float trackWidth;
  float trackHeight;
  int32_t kind;
  FourCC handlerType;
  uint32_t bitRate;
  uint32_t sampleCount;
  FourCC format;
  uint16_t channelCount;
  uint16_t reserved1;
  uint32_t sampleSize;
  uint32_t sampleRate;
  uint32_t audioCodecClass;
  uint8_t fixedSampleSize;
  uint8_t reserved2[3];
};

struct VideoStreamInfo {
  uint32_t trackId;
  uint32_t reserved0;
  int64_t duration;
  float trackWidth;
  float trackHeight;
  int32_t kind;
  FourCC handlerType;
  uint32_t bitRate;
  uint32_t sampleCount;
  FourCC format;
  uint16_t pictureWidth;
  uint16_t pictureHeight;
  double frameRate;
  uint32_t videoCodecClass;
  int32_t profile;
  float level;
  uint32_t reserved1;
};

struct MovieInfo {
  uint16_t audioTracks;
  uint16_t videoTracks;
  uint16_t otherTracks;
  uint16_t reserved0;
  int64_t movieDuration;
  int32_t movieWidth;
  int32_t movieHeight;
};
#pragma pack(pop)

static_assert(sizeof(AudioStreamInfo) == 64 && offsetof(AudioStreamInfo, fixedSampleSize) == 60);
static_assert(sizeof(VideoStreamInfo) == 72 && offsetof(VideoStreamInfo, frameRate) == 48 &&
              offsetof(VideoStreamInfo, level) == 64);
static_assert(sizeof(MovieInfo) == 24 && offsetof(MovieInfo, movieWidth) == 16);

// What the decoding session knows of the loaded movie, when it has one.
struct SessionFigures {
  uint32_t audioBytesPerSecond;
  int32_t movieBoxWidth;   // right - left
  int32_t movieBoxHeight;  // bottom - top
};

enum StreamInfoStatus : int32_t {
  StreamInfoOk = 0,
  StreamInfoNoMovie = -1,  // the filter answers E_FAIL
  StreamInfoNoTrack = -4,  // the filter answers E_MOVIE_NO_TRACK
};

// Each clears the record first. session: null when there is no decoding session.
StreamInfoStatus GetAudioStreamInfo(const CMovieFile* file, const SessionFigures* session,
                                    AudioStreamInfo* info);
StreamInfoStatus GetVideoStreamInfo(const CMovieFile* file, VideoStreamInfo* info);
// The same for a track the caller chose of the file's movie (null: the movie's choice).
StreamInfoStatus GetAudioStreamInfo(const CMovieFile* file, CTrack* chosen, const SessionFigures* session,
                                    AudioStreamInfo* info);
StreamInfoStatus GetVideoStreamInfo(const CMovieFile* file, CTrack* chosen, VideoStreamInfo* info);
StreamInfoStatus GetMovieInfo(const CMovieFile* file, const SessionFigures* session, MovieInfo* info);

// The sound fields of the audio record for a track: the sample entry's,
// except where the codec's own configuration states otherwise (a rate the
// entry cannot hold, HE-AAC's doubled rate, the channels of MPEG-4 files,
// the sample size of PCM forms whose code fixes it).
struct RecordSoundFields {
  uint16_t channelCount;
  uint32_t sampleSize;
  uint32_t sampleRate;
};
RecordSoundFields GetRecordSoundFields(CAudioTrack* track);

// A readable name for a codec class ("H.264/AVC", "AAC LC", "MPEG-4 Visual Simple@L1", ...).
const char* VideoCodecClassName(uint32_t codecClass);
const char* AudioCodecClassName(uint32_t codecClass);
