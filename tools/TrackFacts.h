// What the tool reports of one track, gathered once from the model.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "movie/Movie.h"

struct TrackFacts {
  uint32_t index = 0;  // 0-based, in file order
  TrackKind kind = TrackKindUnknown;
  bool isVideo = false;  // a CVideoTrack, with a visual sample description
  bool isAudio = false;  // a CAudioTrack, with a sound sample description
  bool chosen = false;   // the movie's chosen video or audio track

  uint32_t trackId = 0;
  FourCC handlerType = 0;
  int64_t duration = -1;       // presentation duration, 100-ns units
  int64_t mediaDuration = -1;  // the media's own ('mdhd'), 100-ns units
  // The edit list as stored, durations converted to 100-ns units; media times in media units.
  struct Edit {
    int64_t start = 0;  // where the edit starts on the track's time line, 100-ns units
    int64_t duration = 0;
    int64_t mediaTime = 0;  // -1: an empty edit
    double rate = 0;
  };
  std::vector<Edit> edits;
  uint32_t timeScale = 0;
  uint32_t sampleCount = 0;
  uint32_t bitRate = 0;
  float trackWidth = 0;
  float trackHeight = 0;
  uint32_t maxSampleSize = 0;
  uint64_t totalSampleBytes = 0;
  bool fixedSampleSize = false;

  FourCC format = 0;
  // The codec as its decoder knows it ("HEVC", "HE-AAC (AAC LC, SBR)", ...), from the decoder configuration.
  std::string codecName;

  uint16_t pictureWidth = 0;
  uint16_t pictureHeight = 0;
  double frameRate = 0;
  uint32_t videoCodecClass = 0;
  int32_t profile = 0;
  float level = 0;
  // H.264: the level as the stream states it ('avcC' level / 10, "3.1"); empty without one.
  std::string streamLevel;

  // As the audio record has them: the entry's, mended from the codec's configuration.
  uint16_t channelCount = 0;
  uint32_t sampleSize = 0;
  uint32_t sampleRate = 0;
  // The sample entry's own fields, where the record's differ.
  uint16_t entryChannelCount = 0;
  uint16_t entrySampleSize = 0;
  uint32_t entrySampleRate = 0;
  uint32_t channelMask = 0;  // WAVE speaker positions: from 'chan' or the codec, else ffmpeg's default
  uint32_t samplesPerPacket = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bytesPerSample = 0;
  uint16_t soundDescriptionVersion = 0;
  uint32_t audioCodecClass = 0;
};

TrackFacts CollectTrackFacts(CMovie* movie, uint32_t index);

// The level an 'avcC' record states, as "3.1"; empty when the record is too short.
std::string H264StreamLevel(const std::vector<uint8_t>& avcC);

// "video", "audio", "other" or "unknown".
const char* TrackKindName(TrackKind kind);
// The H.264 profile for a profile value of the video record ("High", ...), or null.
const char* H264ProfileName(int32_t profile);
// The index of a track of the movie, or all ones.
uint32_t FindTrackIndex(const CMovie* movie, const CTrack* track);

constexpr uint32_t kH264CodecClass = 0x8000F5;
