/*
 * Fills the audio, video and movie records from the movie model and turns numeric codec classes
 * into readable names. The record functions zero the caller's struct, then resolve file, movie and
 * (for a stream record) track in that order, and return a status at the first one missing, so a
 * failed call leaves an all-zero record. Audio and video share their leading fields through one
 * template. Channels, sample size and rate pass through GetRecordSoundFields, where the codec
 * configuration can override the sample entry. Session figures, when given, replace the file's
 * audio bit rate and supply the movie box.
 */
#include "movie/StreamInfo.h"

#include <cstring>

#include "movie/AudioTrack.h"
#include "movie/DecoderConfig.h"
#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "movie/VideoTrack.h"

namespace {

// The fields that both stream records start with.
template <typename Record>
void FillTrackFields(CTrack& track, Record* info) {
  // A track without 'tkhd' answers all ones for its id and -1.0 for width and height, and these
  // values go into the record as they are. A zero there is therefore not the sign of a missing
  // header.
  info->trackId = track.GetTrackId();
  info->duration = track.GetDuration(kReferenceTimeScale);
  info->trackWidth = track.GetWidth();
  info->trackHeight = track.GetHeight();
  info->kind = track.GetKind();
  info->handlerType = track.GetHandlerType();
}

}  // namespace

// Where the sample entry cannot hold the truth, the record takes what the
// codec's own configuration states, as decoders and ffprobe do: a rate of
// 65,536 Hz and above (the 16.16 field holds 0 or a wrapped value), HE-AAC's
// doubled rate when its configuration signals SBR, the channels of MPEG-4
// files (whose entries say 2 whatever the stream holds), and the sample size
// of PCM forms whose code fixes it ('in24' entries that say 16).
RecordSoundFields GetRecordSoundFields(CAudioTrack* track) {
  // The sample entry's figures are the fallback. Each override below needs a nonzero value in the
  // configuration, so 0 there means "not stated" and keeps the entry's figure.
  RecordSoundFields fields{track->GetChannelCount(), track->GetSampleSize(), track->GetSampleRate()};
  DecoderConfig config;
  if (!ReadDecoderConfig(track, &config)) return fields;
  if (config.statedSampleRate) fields.sampleRate = config.statedSampleRate;
  // The record holds 16 bits of channel count. A larger figure is ignored rather than cut down:
  // 65,537 would otherwise turn into 1 channel.
  if (config.statedChannels && config.statedChannels <= 0xFFFF)
    fields.channelCount = static_cast<uint16_t>(config.statedChannels);
  // A stated sample size wins for any codec. The plain bitsPerSample counts for PCM only, so for
  // other codecs without a stated size the entry's value stands.
  if (config.statedBitsPerSample) {
    fields.sampleSize = config.statedBitsPerSample;
  } else if (config.codec == DecoderCodec::Pcm && config.bitsPerSample) {
    fields.sampleSize = config.bitsPerSample;
  }
  return fields;
}

StreamInfoStatus GetAudioStreamInfo(const CMovieFile* file, const SessionFigures* session,
                                    AudioStreamInfo* info) {
  return GetAudioStreamInfo(file, nullptr, session, info);
}

StreamInfoStatus GetAudioStreamInfo(const CMovieFile* file, CTrack* chosen, const SessionFigures* session,
                                    AudioStreamInfo* info) {
  std::memset(info, 0, sizeof *info);
  CMovie* movie = file ? file->GetMovie() : nullptr;
  if (!movie) return StreamInfoNoMovie;
  // The cast gives null both for a missing track and for one of another class, so choosing a video
  // track here answers StreamInfoNoTrack just as a movie without sound does.
  auto* track = dynamic_cast<CAudioTrack*>(chosen ? chosen : movie->GetAudioTrack());
  if (!track) return StreamInfoNoTrack;
  FillTrackFields(*track, info);
  // The session counts bytes and the record bits: 16,000 bytes a second become 128,000. Without a
  // session the track supplies its own rate.
  info->bitRate = session ? 8 * session->audioBytesPerSecond : track->GetBitRate();
  info->sampleCount = track->GetSampleCount();
  info->format = track->GetFormat();
  const RecordSoundFields sound = GetRecordSoundFields(track);
  info->channelCount = sound.channelCount;
  info->sampleSize = sound.sampleSize;
  info->sampleRate = sound.sampleRate;
  info->audioCodecClass = track->GetAudioCodecClass();
  info->fixedSampleSize = track->HasFixedSampleSize() ? 1 : 0;
  return StreamInfoOk;
}

StreamInfoStatus GetVideoStreamInfo(const CMovieFile* file, VideoStreamInfo* info) {
  return GetVideoStreamInfo(file, nullptr, info);
}

StreamInfoStatus GetVideoStreamInfo(const CMovieFile* file, CTrack* chosen, VideoStreamInfo* info) {
  std::memset(info, 0, sizeof *info);
  CMovie* movie = file ? file->GetMovie() : nullptr;
  if (!movie) return StreamInfoNoMovie;
  auto* track = dynamic_cast<CVideoTrack*>(chosen ? chosen : movie->GetVideoTrack());
  if (!track) return StreamInfoNoTrack;
  FillTrackFields(*track, info);
  info->bitRate = track->GetBitRate();
  info->sampleCount = track->GetSampleCount();
  info->format = track->GetFormat();
  info->pictureWidth = track->GetPictureWidth();
  info->pictureHeight = track->GetPictureHeight();
  info->frameRate = track->GetFrameRate();
  // Both start at 0, which is what the record shows if the call leaves them unset. Passing locals
  // also avoids handing out pointers to members of a packed struct, which need not be aligned.
  int32_t profile = 0;
  float level = 0.0f;
  info->videoCodecClass = track->GetVideoCodecClass(&profile, &level);
  info->profile = profile;
  info->level = level;
  return StreamInfoOk;
}

StreamInfoStatus GetMovieInfo(const CMovieFile* file, const SessionFigures* session, MovieInfo* info) {
  std::memset(info, 0, sizeof *info);
  CMovie* movie = file ? file->GetMovie() : nullptr;
  if (!movie) return StreamInfoNoMovie;
  // A track without 'hdlr' has the unknown kind and is counted under otherTracks, so the three
  // counters together cover every track.
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) {
    switch (movie->GetTrack(i)->GetKind()) {
      case TrackKindAudio: ++info->audioTracks; break;
      case TrackKindVideo: ++info->videoTracks; break;
      default: ++info->otherTracks; break;
    }
  }
  info->movieDuration = movie->GetMovieDuration(kReferenceTimeScale);
  // Without a session the movie box stays 0 by 0 from the clearing above.
  if (session) {
    info->movieWidth = session->movieBoxWidth;
    info->movieHeight = session->movieBoxHeight;
  }
  return StreamInfoOk;
}

const char* VideoCodecClassName(uint32_t codecClass) {
  // Every class below 0x100 gets this one name, whatever its value: 0x01 and 0xF5 both end here,
  // while 0x8000F5 goes on to the switch and gives H.264/AVC.
  if (codecClass < 0x100) return "MPEG-4 Visual";
  switch (codecClass) {
    case 0x8000F2: return "H.263";
    case 0x8000F4: return "Sorenson Video 3";
    case 0x8000F5: return "H.264/AVC";
    case 0x8000F6: return "MPEG-4 Visual (profile unknown)";
    case 0x800060: return "MPEG-2 Video Simple";
    case 0x800061: return "MPEG-2 Video Main";
    case 0x800062: return "MPEG-2 Video SNR";
    case 0x800063: return "MPEG-2 Video Spatial";
    case 0x800064: return "MPEG-2 Video High";
    case 0x800065: return "MPEG-2 Video 4:2:2";
    case 0x80006A: return "MPEG-1 Video";
    case 0x80006C: return "JPEG";
    case 0x8000F0: return "object type 0xF0";
    case 0x8000F3: return "object type 0xF3";
    default: return "unknown";
  }
}

const char* AudioCodecClassName(uint32_t codecClass) {
  // MPEG-4 audio object types 1 to 27 are classes 0 to 26.
  static const char* const kObjectTypes[] = {
      "AAC Main", "AAC LC", "AAC SSR", "AAC LTP", "HE-AAC (SBR)", "AAC Scalable", "TwinVQ", "CELP",
      "HVXC", nullptr, nullptr, "TTSI", "Main synthetic", "Wavetable synthesis", "General MIDI",
      "Algorithmic synthesis", "ER AAC LC", nullptr, "ER AAC LTP", "ER AAC Scalable", "ER TwinVQ",
      "ER BSAC", "ER AAC LD", "ER CELP", "ER HVXC", "ER HILN", "ER Parametric"};
  // The index is the object type less one, so class 1 is object type 2, AAC LC. The bound must
  // match the table's length. Null entries (9, 10 and 17) fall through to the switch, which has no
  // case for them and answers "unknown".
  if (codecClass < 27 && kObjectTypes[codecClass]) return kObjectTypes[codecClass];
  switch (codecClass) {
    case 0x66: return "MPEG-2 AAC Main";
    case 0x67: return "MPEG-2 AAC LC";
    case 0x69: return "MPEG-2 Audio (MP3)";
    case 0x6B: return "MPEG-1 Audio (MP3)";
    case 0xE0: case 0xE1: case 0xE3: case 0xE4: case 0xE5: case 0xE6: return "private object type";
    case 0xE7: return "MPEG-4 Audio (object type unknown)";
    case 0xE8: return "MPEG-4 Audio (no configuration)";
    case 0xE9: return "AMR-NB";
    case 0xEA: return "AMR-WB";
    case 0xEB: return "forbidden object type";
    default: return "unknown";
  }
}
