// The JSON report: the three stream-information records as the parser gives
// them (no decoding session), every track in file order, then the filter's
// part: its records and pins as a client of the module sees them.
#include "movie/StreamInfo.h"
#include "platform/GuidText.h"
#include "tools/InfoMetadata.h"
#include "tools/InfoReport.h"
#include "tools/JsonWriter.h"
#include "tools/ModuleClient.h"
#include "tools/TrackFacts.h"

namespace {

void WriteMovieFields(CJsonWriter* json, const MovieInfo& info) {
  json->Field("audio_tracks", info.audioTracks);
  json->Field("video_tracks", info.videoTracks);
  json->Field("other_tracks", info.otherTracks);
  json->Field("movie_duration", info.movieDuration);
  json->Field("movie_width", info.movieWidth);
  json->Field("movie_height", info.movieHeight);
}

void WriteMovieRecord(CJsonWriter* json, const CMovieFile& file) {
  MovieInfo info{};
  if (GetMovieInfo(&file, nullptr, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  WriteMovieFields(json, info);
  json->Field("track_count", file.GetTrackCount());
  json->Field("visual_profile_level", file.GetMovie()->GetVisualProfileLevel());
  json->Field("audio_profile_level", file.GetMovie()->GetAudioProfileLevel());
  json->EndObject();
}

void WriteVideoFields(CJsonWriter* json, const VideoStreamInfo& info);

void WriteVideoRecord(CJsonWriter* json, const CMovieFile& file) {
  VideoStreamInfo info{};
  if (GetVideoStreamInfo(&file, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  WriteVideoFields(json, info);
  // The level as the stream states it, beside the record's whole number.
  CMovie* movie = file.GetMovie();
  const TrackFacts t = CollectTrackFacts(movie, FindTrackIndex(movie, movie->GetVideoTrack()));
  json->Field("stream_level", t.streamLevel.empty() ? nullptr : t.streamLevel.c_str());
  json->EndObject();
}

void WriteVideoFields(CJsonWriter* json, const VideoStreamInfo& info) {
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
}

void WriteAudioFields(CJsonWriter* json, const AudioStreamInfo& info);

void WriteAudioRecord(CJsonWriter* json, const CMovieFile& file) {
  AudioStreamInfo info{};
  if (GetAudioStreamInfo(&file, nullptr, &info) != StreamInfoOk) {
    json->Null();
    return;
  }
  json->BeginObject();
  WriteAudioFields(json, info);
  json->EndObject();
}

void WriteAudioFields(CJsonWriter* json, const AudioStreamInfo& info) {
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
}

void WriteTrack(CJsonWriter* json, CMovie* movie, uint32_t index) {
  const TrackFacts t = CollectTrackFacts(movie, index);
  json->BeginObject();
  json->Field("index", t.index);
  json->Field("kind", TrackKindName(t.kind));
  json->Field("track_id", t.trackId);
  json->Field("handler_type", FourCCToString(t.handlerType));
  WriteTrackLabelJson(json, movie, index);
  json->Field("duration", t.duration);
  json->Field("media_duration", t.mediaDuration);
  json->Field("time_scale", t.timeScale);
  json->Key("edits");
  json->BeginArray();
  for (const TrackFacts::Edit& e : t.edits) {
    json->BeginObject();
    json->Field("start", e.start);
    json->Field("duration", e.duration);
    json->Field("media_time", e.mediaTime);
    json->Field("rate", e.rate);
    json->EndObject();
  }
  json->EndArray();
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
    json->Field("stream_level", t.streamLevel.empty() ? nullptr : t.streamLevel.c_str());
    json->Field("codec_name", t.codecName.empty() ? nullptr : t.codecName.c_str());
  } else if (t.isAudio) {
    json->Field("format", FourCCToString(t.format));
    json->Field("channel_count", t.channelCount);
    json->Field("sample_size", t.sampleSize);
    json->Field("sample_rate", t.sampleRate);
    json->Field("entry_channel_count", t.entryChannelCount);
    json->Field("entry_sample_size", t.entrySampleSize);
    json->Field("entry_sample_rate", t.entrySampleRate);
    json->Field("channel_mask", t.channelMask);
    json->Field("audio_codec_class", t.audioCodecClass);
    json->Field("audio_codec_name", AudioCodecClassName(t.audioCodecClass));
    json->Field("codec_name", t.codecName.empty() ? nullptr : t.codecName.c_str());
    json->Field("sound_description_version", t.soundDescriptionVersion);
    json->Field("samples_per_packet", t.samplesPerPacket);
    json->Field("bytes_per_packet", t.bytesPerPacket);
    json->Field("bytes_per_frame", t.bytesPerFrame);
    json->Field("bytes_per_sample", t.bytesPerSample);
  }
  json->Field("chosen", t.chosen);
  json->EndObject();
}

// ---------------------------------------------------------------- the filter's part

// A record the filter filled, or null when its call failed; then the call's result.
template <class Record, class Writer>
void WriteFilterRecord(CJsonWriter* json, const char* key, HRESULT result, const Record& record, Writer write) {
  json->Key(key);
  if (FAILED(result)) {
    json->Null();
  } else {
    json->BeginObject();
    write(json, record);
    json->EndObject();
  }
  json->Field(std::string(key) + "_result", HResultShortText(result));
}

void WriteMediaType(CJsonWriter* json, const MediaTypeFacts& type) {
  json->BeginObject();
  json->Field("major", MediaGuidName(type.major));
  json->Field("subtype", MediaGuidName(type.subtype));
  json->Field("format", MediaGuidName(type.format));
  json->Field("major_guid", GuidToString(type.major));
  json->Field("subtype_guid", GuidToString(type.subtype));
  json->Field("format_guid", GuidToString(type.format));
  json->Field("fixed_size_samples", type.fixedSizeSamples);
  json->Field("temporal_compression", type.temporalCompression);
  json->Field("sample_size", type.sampleSize);
  json->Field("format_size", static_cast<uint64_t>(type.block.size()));
  for (const FormatField& field : DescribeFormatBlock(type)) {
    if (field.isText) {
      json->Field(field.key, field.text);
    } else {
      json->Field(field.key, field.number);
    }
  }
  json->EndObject();
}

void WritePins(CJsonWriter* json, const std::vector<PinFacts>& pins) {
  json->BeginArray();
  for (const PinFacts& pin : pins) {
    json->BeginObject();
    json->Field("name", pin.name);
    json->Key("media_types");
    json->BeginArray();
    for (const MediaTypeFacts& type : pin.mediaTypes) WriteMediaType(json, type);
    json->EndArray();
    if (FAILED(pin.enumResult)) json->Field("media_types_result", HResultShortText(pin.enumResult));
    json->EndObject();
  }
  json->EndArray();
}

void WriteFilter(CJsonWriter* json, const FilterPart& filter) {
  json->Key("filter");
  if (!filter.facts) {
    json->Null();
    json->Field("filter_error", filter.missing);
    return;
  }
  const FilterFacts& facts = *filter.facts;
  json->BeginObject();
  json->Field("module", facts.modulePath);
  WriteFilterRecord(json, "movie_info", facts.movieResult, facts.movie, WriteMovieFields);
  WriteFilterRecord(json, "video_stream_info", facts.videoResult, facts.video, WriteVideoFields);
  WriteFilterRecord(json, "audio_stream_info", facts.audioResult, facts.audio, WriteAudioFields);
  json->Key("pins");
  WritePins(json, facts.pins);
  if (facts.compressedAsked) {
    json->Field("compressed_pins_result", HResultShortText(facts.compressedResult));
    json->Key("compressed_pins");
    if (SUCCEEDED(facts.compressedResult)) {
      WritePins(json, facts.compressedPins);
    } else {
      json->Null();
    }
  }
  json->EndObject();
}

}  // namespace

std::string FormatInfoJson(const std::string& path, const CMovieFile* file, const std::string& parserError,
                           const FilterPart& filter) {
  std::string out;
  CJsonWriter json(&out);
  json.BeginObject();
  json.Field("file", path);
  if (!file) json.Field("parser_error", parserError);
  json.Key("movie");
  file ? WriteMovieRecord(&json, *file) : json.Null();
  json.Key("video");
  file ? WriteVideoRecord(&json, *file) : json.Null();
  json.Key("audio");
  file ? WriteAudioRecord(&json, *file) : json.Null();
  json.Key("tracks");
  json.BeginArray();
  if (file) {
    CMovie* movie = file->GetMovie();
    for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) WriteTrack(&json, movie, i);
  }
  json.EndArray();
  if (file) WriteMetadataJson(&json, file->GetMovie());
  WriteFilter(&json, filter);
  json.EndObject();
  return out;
}
