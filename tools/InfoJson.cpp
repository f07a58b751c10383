// The JSON report: the three stream-information records as the filter hands
// them out (no decoding session), then every track in file order.
#include "movie/StreamInfo.h"
#include "tools/InfoReport.h"
#include "tools/JsonWriter.h"
#include "tools/TrackFacts.h"

namespace {

void WriteMovieRecord(CJsonWriter* json, const CMovieFile& file) {
  MovieInfo info{};
  if (GetMovieInfo(&file, nullptr, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  json->Field("audio_tracks", info.audioTracks);
  json->Field("video_tracks", info.videoTracks);
  json->Field("other_tracks", info.otherTracks);
  json->Field("movie_duration", info.movieDuration);
  json->Field("movie_width", info.movieWidth);
  json->Field("movie_height", info.movieHeight);
  json->Field("track_count", file.GetTrackCount());
  json->Field("visual_profile_level", file.GetMovie()->GetVisualProfileLevel());
  json->Field("audio_profile_level", file.GetMovie()->GetAudioProfileLevel());
  json->EndObject();
}

void WriteVideoRecord(CJsonWriter* json, const CMovieFile& file) {
  VideoStreamInfo info{};
  if (GetVideoStreamInfo(&file, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  json->Field("track_id", info.trackId);
  json->Field("duration", info.duration);
  json->Field("track_width", info.trackWidth);
  json->Field("track_height", info.trackHeight);
  json->Field("kind", info.kind);
  json->Field("handler_type", FourCCToString(info.handlerType));
  json->Field("bit_rate", info.bitRate);
  json->Field("sample_count", info.sampleCount);
  json->Field("format", FourCCToString(info.format));
  json->Field("picture_width", info.pictureWidth);
  json->Field("picture_height", info.pictureHeight);
  json->Field("frame_rate", info.frameRate);
  json->Field("video_codec_class", info.videoCodecClass);
  json->Field("video_codec_name", VideoCodecClassName(info.videoCodecClass));
  json->Field("profile", info.profile);
  json->Field("profile_name", info.videoCodecClass == kH264CodecClass ? H264ProfileName(info.profile) : nullptr);
  json->Field("level", info.level);
  json->EndObject();
}

void WriteAudioRecord(CJsonWriter* json, const CMovieFile& file) {
  AudioStreamInfo info{};
  if (GetAudioStreamInfo(&file, nullptr, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  json->Field("track_id", info.trackId);
  json->Field("duration", info.duration);
  json->Field("track_width", info.trackWidth);
  json->Field("track_height", info.trackHeight);
  json->Field("kind", info.kind);
  json->Field("handler_type", FourCCToString(info.handlerType));
  json->Field("bit_rate", info.bitRate);
  json->Field("sample_count", info.sampleCount);
  json->Field("format", FourCCToString(info.format));
  json->Field("channel_count", info.channelCount);
  json->Field("sample_size", info.sampleSize);
  json->Field("sample_rate", info.sampleRate);
  json->Field("audio_codec_class", info.audioCodecClass);
  json->Field("audio_codec_name", AudioCodecClassName(info.audioCodecClass));
  json->Field("fixed_sample_size", info.fixedSampleSize);
  json->EndObject();
}

void WriteTrack(CJsonWriter* json, CMovie* movie, uint32_t index) {
  const TrackFacts t = CollectTrackFacts(movie, index);
  json->BeginObject();
  json->Field("index", t.index);
  json->Field("kind", TrackKindName(t.kind));
  json->Field("track_id", t.trackId);
  json->Field("handler_type", FourCCToString(t.handlerType));
  json->Field("duration", t.duration);
  json->Field("time_scale", t.timeScale);
  json->Field("sample_count", t.sampleCount);
  json->Field("bit_rate", t.bitRate);
  json->Field("track_width", t.trackWidth);
  json->Field("track_height", t.trackHeight);
  json->Field("max_sample_size", t.maxSampleSize);
  json->Field("total_sample_bytes", t.totalSampleBytes);
  json->Field("fixed_sample_size", static_cast<uint8_t>(t.fixedSampleSize ? 1 : 0));
  if (t.isVideo) {
    json->Field("format", FourCCToString(t.format));
    json->Field("picture_width", t.pictureWidth);
    json->Field("picture_height", t.pictureHeight);
    json->Field("frame_rate", t.frameRate);
    json->Field("video_codec_class", t.videoCodecClass);
    json->Field("video_codec_name", VideoCodecClassName(t.videoCodecClass));
    json->Field("profile", t.profile);
    json->Field("profile_name", t.videoCodecClass == kH264CodecClass ? H264ProfileName(t.profile) : nullptr);
    json->Field("level", t.level);
  } else if (t.isAudio) {
    json->Field("format", FourCCToString(t.format));
    json->Field("channel_count", t.channelCount);
    json->Field("sample_size", t.sampleSize);
    json->Field("sample_rate", t.sampleRate);
    json->Field("audio_codec_class", t.audioCodecClass);
    json->Field("audio_codec_name", AudioCodecClassName(t.audioCodecClass));
    json->Field("sound_description_version", t.soundDescriptionVersion);
    json->Field("samples_per_packet", t.samplesPerPacket);
    json->Field("bytes_per_packet", t.bytesPerPacket);
    json->Field("bytes_per_frame", t.bytesPerFrame);
    json->Field("bytes_per_sample", t.bytesPerSample);
  }
  json->Field("chosen", t.chosen);
  json->EndObject();
}

}  // namespace

std::string FormatInfoJson(const std::string& path, const CMovieFile& file) {
  std::string out;
  CJsonWriter json(&out);
  json.BeginObject();
  json.Field("file", path);
  json.Key("movie");
  WriteMovieRecord(&json, file);
  json.Key("video");
  WriteVideoRecord(&json, file);
  json.Key("audio");
  WriteAudioRecord(&json, file);
  json.Key("tracks");
  json.BeginArray();
  CMovie* movie = file.GetMovie();
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) WriteTrack(&json, movie, i);
  json.EndArray();
  json.EndObject();
  return out;
}
