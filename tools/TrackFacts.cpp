#include "tools/TrackFacts.h"

#include "movie/AudioTrack.h"
#include "movie/DecoderConfig.h"
#include "movie/SoundConfig.h"
#include "movie/StreamInfo.h"
#include "movie/ScaleTime.h"
#include "movie/VideoTrack.h"

namespace {

std::string CodecName(const DecoderConfig& config) {
  const std::string name = DecoderCodecName(config.codec);
  if (config.codec != DecoderCodec::Aac) return name;
  static const char* const kCores[] = {nullptr, "AAC Main", "AAC LC", "AAC SSR", "AAC LTP"};
  const char* core = config.aacObjectType < 5 ? kCores[config.aacObjectType] : nullptr;
  const std::string coreName = core ? core : "AAC";
  if (config.aacPs) return "HE-AAC v2 (" + coreName + ", SBR, PS)";
  if (config.aacSbr) return "HE-AAC (" + coreName + ", SBR)";
  return coreName;
}

}  // namespace

std::string H264StreamLevel(const std::vector<uint8_t>& avcC) {
  // configurationVersion, AVCProfileIndication, profile_compatibility, AVCLevelIndication.
  if (avcC.size() < 4) return {};
  const unsigned level = avcC[3];
  return std::to_string(level / 10) + "." + std::to_string(level % 10);
}

TrackFacts CollectTrackFacts(CMovie* movie, uint32_t index) {
  TrackFacts facts;
  facts.index = index;
  CTrack* track = movie->GetTrack(index);
  if (!track) return facts;
  facts.kind = track->GetKind();
  facts.chosen = track == movie->GetVideoTrack() || track == movie->GetAudioTrack();
  facts.trackId = track->GetTrackId();
  facts.handlerType = track->GetHandlerType();
  facts.duration = track->GetDuration(kReferenceTimeScale);
  facts.mediaDuration = track->GetMediaDuration(kReferenceTimeScale);
  facts.timeScale = track->GetTimeScale();
  const CPresentationTimeline& timeline = track->GetTimeline();
  uint64_t at = 0;  // movie time scale
  for (const EditEntry& entry : timeline.GetEdits()) {
    TrackFacts::Edit edit;
    const uint32_t scale = timeline.GetMovieTimeScale();
    edit.start = ScaleTime(at > INT64_MAX ? INT64_MAX : static_cast<int64_t>(at), scale, kReferenceTimeScale);
    edit.duration = ScaleTime(entry.segmentDuration > INT64_MAX ? INT64_MAX : static_cast<int64_t>(entry.segmentDuration),
                              scale, kReferenceTimeScale);
    edit.mediaTime = entry.mediaTime;
    edit.rate = entry.rateInteger + entry.rateFraction / 65536.0;
    at = entry.segmentDuration > UINT64_MAX - at ? UINT64_MAX : at + entry.segmentDuration;
    facts.edits.push_back(edit);
  }
  facts.sampleCount = track->GetSampleCount();
  facts.bitRate = track->GetBitRate();
  facts.trackWidth = track->GetWidth();
  facts.trackHeight = track->GetHeight();
  facts.maxSampleSize = track->GetMaxSampleSize();
  facts.totalSampleBytes = track->GetTotalSampleBytes();
  facts.fixedSampleSize = track->HasFixedSampleSize();

  DecoderConfig config;
  const bool configured = ReadDecoderConfig(track, &config);
  if (configured) facts.codecName = CodecName(config);
  if (const auto* video = dynamic_cast<const CVideoTrack*>(track)) {
    facts.isVideo = true;
    facts.format = video->GetFormat();
    facts.pictureWidth = video->GetPictureWidth();
    facts.pictureHeight = video->GetPictureHeight();
    facts.frameRate = video->GetFrameRate();
    facts.videoCodecClass = video->GetVideoCodecClass(&facts.profile, &facts.level);
    if (configured && config.codec == DecoderCodec::H264) facts.streamLevel = H264StreamLevel(config.extradata);
  } else if (auto* audio = dynamic_cast<CAudioTrack*>(track)) {
    facts.isAudio = true;
    facts.format = audio->GetFormat();
    const RecordSoundFields sound = GetRecordSoundFields(audio);
    facts.channelCount = sound.channelCount;
    facts.sampleSize = sound.sampleSize;
    facts.sampleRate = sound.sampleRate;
    facts.entryChannelCount = audio->GetChannelCount();
    facts.entrySampleSize = audio->GetSampleSize();
    facts.entrySampleRate = audio->GetSampleRate();
    if (configured) facts.channelMask = config.channelMask ? config.channelMask : DefaultChannelMask(config.channels);
    facts.samplesPerPacket = audio->GetSamplesPerPacket();
    facts.bytesPerPacket = audio->GetBytesPerPacket();
    facts.bytesPerFrame = audio->GetBytesPerFrame();
    facts.bytesPerSample = audio->GetBytesPerSample();
    facts.soundDescriptionVersion = audio->GetSoundDescriptionVersion();
    facts.audioCodecClass = audio->GetAudioCodecClass();
  }
  return facts;
}

const char* TrackKindName(TrackKind kind) {
  switch (kind) {
    case TrackKindVideo: return "video";
    case TrackKindAudio: return "audio";
    case TrackKindOther: return "other";
    default: return "unknown";
  }
}

const char* H264ProfileName(int32_t profile) {
  switch (profile) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 144: return "High 4:4:4";
    case 145: return "other";
    default: return nullptr;
  }
}

uint32_t FindTrackIndex(const CMovie* movie, const CTrack* track) {
  if (!track) return 0xFFFFFFFF;
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) {
    if (movie->GetTrack(i) == track) return i;
  }
  return 0xFFFFFFFF;
}
