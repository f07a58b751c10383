// The readable report: the movie, each track in file order, then the filter's
// records and pins as a client of the module sees them.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "movie/StreamInfo.h"
#include "tools/InfoMetadata.h"
#include "tools/InfoReport.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"
#include "tools/TrackFacts.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return length < 0 ? std::string() : std::string(text, std::min<size_t>(length, sizeof text - 1));
}

void AddLine(std::string* out, const char* label, const std::string& value) {
  *out += Format("  %-22s %s\n", label, value.c_str());
}

std::string Duration(int64_t duration) {
  if (duration < 0) return "unknown";
  return Format("%.3f s (%" PRId64 " x 100 ns)", static_cast<double>(duration) / 1e7, duration);
}

std::string Unsigned(uint64_t value) { return Format("%" PRIu64, value); }

// Values that a missing atom leaves at all ones read as "unknown".
std::string Unsigned32(uint32_t value) { return value == 0xFFFFFFFF ? "unknown" : Unsigned(value); }
std::string Unsigned16(uint16_t value) { return value == 0xFFFF ? "unknown" : Unsigned(value); }

std::string Quoted(FourCC code) { return "'" + FourCCToString(code) + "'"; }

std::string ChosenTrack(const CMovie* movie, const CTrack* track) {
  const uint32_t index = FindTrackIndex(movie, track);
  return index == 0xFFFFFFFF ? "none" : Format("track %u", index);
}

std::string ProfileLevel(uint8_t value) { return value == 0xFF ? "none" : Format("0x%02X", value); }

// The edit list, one line an edit; a long list ends with a count of the rest.
void AddEdits(std::string* out, const TrackFacts& t) {
  constexpr size_t kShown = 16;
  if (t.edits.empty()) {
    AddLine(out, "edits", "none");
    return;
  }
  AddLine(out, "edits", Format("%zu", t.edits.size()));
  for (size_t i = 0; i < t.edits.size() && i < kShown; ++i) {
    const TrackFacts::Edit& e = t.edits[i];
    std::string what = Format("at %.3f s for %.3f s: ", static_cast<double>(e.start) / 1e7,
                              static_cast<double>(e.duration) / 1e7);
    if (e.mediaTime < 0)
      what += "empty";
    else
      what += Format("media time %" PRId64 "%s", e.mediaTime,
                     e.rate == 0 ? ", held (rate 0)" : e.rate == 1 ? "" : Format(", rate %g", e.rate).c_str());
    AddLine(out, Format("  edit %zu", i).c_str(), what);
  }
  if (t.edits.size() > kShown) AddLine(out, "  ...", Format("%zu more", t.edits.size() - kShown));
}

void AddTrack(std::string* out, CMovie* movie, uint32_t index) {
  const TrackFacts t = CollectTrackFacts(movie, index);
  const CTrack* track = movie->GetTrack(index);
  const char* chosen = !t.chosen                          ? ""
                       : track == movie->GetVideoTrack() ? ", the chosen video track"
                                                          : ", the chosen audio track";
  *out += Format("track %u: %s%s\n", t.index, TrackKindName(t.kind), chosen);
  AddLine(out, "track id", Unsigned32(t.trackId));
  AddLine(out, "handler", Quoted(t.handlerType));
  *out += FormatTrackLabelText(movie, index);
  AddLine(out, "duration", Duration(t.duration));
  if (!t.edits.empty()) AddLine(out, "media duration", Duration(t.mediaDuration));
  AddLine(out, "time scale", Unsigned32(t.timeScale));
  AddEdits(out, t);
  AddLine(out, "samples", Unsigned32(t.sampleCount));
  AddLine(out, "sample bytes", Format("%" PRIu64 " in all, %u at most%s", t.totalSampleBytes, t.maxSampleSize,
                                      t.fixedSampleSize ? ", fixed size" : ""));
  AddLine(out, "bit rate", Format("%u bit/s", t.bitRate));
  AddLine(out, "track size", Format("%g x %g", t.trackWidth, t.trackHeight));
  if (t.isVideo) {
    AddLine(out, "format", Quoted(t.format));
    AddLine(out, "codec", Format("%s (class 0x%X)", VideoCodecClassName(t.videoCodecClass), t.videoCodecClass));
    if (!t.codecName.empty()) AddLine(out, "stream codec", t.codecName);
    if (t.videoCodecClass == kH264CodecClass) {
      const char* name = H264ProfileName(t.profile);
      AddLine(out, "profile", name ? Format("%d (%s)", t.profile, name) : Format("%d", t.profile));
      std::string level = t.level < 0 ? std::string("unknown") : Format("%g", t.level);
      if (!t.streamLevel.empty()) level += " (the stream's: " + t.streamLevel + ")";
      AddLine(out, "level", level);
    }
    AddLine(out, "picture size", Format("%s x %s", Unsigned16(t.pictureWidth).c_str(),
                                        Unsigned16(t.pictureHeight).c_str()));
    AddLine(out, "frame rate", Format("%g frames/s", t.frameRate));
  } else if (t.isAudio) {
    AddLine(out, "format", Quoted(t.format));
    AddLine(out, "codec", Format("%s (class %u)", AudioCodecClassName(t.audioCodecClass), t.audioCodecClass));
    if (!t.codecName.empty()) AddLine(out, "stream codec", t.codecName);
    // The codec's configuration wins where the entry says otherwise; the entry's value beside it.
    auto entry = [](uint32_t record, uint32_t stored, const char* unit) {
      return record == stored ? std::string() : Format(" (the sample entry says %u%s)", stored, unit);
    };
    AddLine(out, "channels", Unsigned16(t.channelCount) + entry(t.channelCount, t.entryChannelCount, ""));
    if (t.channelMask != 0) AddLine(out, "speaker positions", Format("0x%X", t.channelMask));
    AddLine(out, "sample size", t.sampleSize == 0xFFFF ? "unknown"
                                                       : Format("%u bits", t.sampleSize) +
                                                             entry(t.sampleSize, t.entrySampleSize, " bits"));
    AddLine(out, "sample rate", Format("%u Hz", t.sampleRate) + entry(t.sampleRate, t.entrySampleRate, " Hz"));
    AddLine(out, "sound description", Format("version %u", t.soundDescriptionVersion));
    if (t.soundDescriptionVersion == 1) {
      AddLine(out, "packets", Format("%u samples, %u bytes per packet; %u bytes per frame, %u per sample",
                                     t.samplesPerPacket, t.bytesPerPacket, t.bytesPerFrame, t.bytesPerSample));
    }
  }
}

// ---------------------------------------------------------------- the filter's part

std::string Result(HRESULT hr) { return HResultText(hr); }

void AddFilterMovie(std::string* out, const FilterFacts& facts) {
  AddLine(out, "movie info", Result(facts.movieResult));
  if (FAILED(facts.movieResult)) return;
  const MovieInfo& m = facts.movie;
  AddLine(out, "  duration", Duration(m.movieDuration));
  AddLine(out, "  tracks", Format("%u video, %u audio, %u other", m.videoTracks, m.audioTracks, m.otherTracks));
  AddLine(out, "  movie box", Format("%d x %d", m.movieWidth, m.movieHeight));
}

void AddFilterVideo(std::string* out, const FilterFacts& facts) {
  AddLine(out, "video stream info", Result(facts.videoResult));
  if (FAILED(facts.videoResult)) return;
  const VideoStreamInfo& v = facts.video;
  AddLine(out, "  track id", Unsigned32(v.trackId));
  AddLine(out, "  format", Quoted(v.format));
  AddLine(out, "  codec", Format("%s (class 0x%X)", VideoCodecClassName(v.videoCodecClass), v.videoCodecClass));
  if (v.videoCodecClass == kH264CodecClass) AddLine(out, "  profile, level", Format("%d, %g", v.profile, v.level));
  AddLine(out, "  duration", Duration(v.duration));
  AddLine(out, "  samples", Unsigned32(v.sampleCount));
  AddLine(out, "  bit rate", Format("%u bit/s", v.bitRate));
  AddLine(out, "  picture size",
          Format("%s x %s", Unsigned16(v.pictureWidth).c_str(), Unsigned16(v.pictureHeight).c_str()));
  AddLine(out, "  frame rate", Format("%g frames/s", v.frameRate));
}

void AddFilterAudio(std::string* out, const FilterFacts& facts) {
  AddLine(out, "audio stream info", Result(facts.audioResult));
  if (FAILED(facts.audioResult)) return;
  const AudioStreamInfo& a = facts.audio;
  AddLine(out, "  track id", Unsigned32(a.trackId));
  AddLine(out, "  format", Quoted(a.format));
  AddLine(out, "  codec", Format("%s (class %u)", AudioCodecClassName(a.audioCodecClass), a.audioCodecClass));
  AddLine(out, "  duration", Duration(a.duration));
  AddLine(out, "  samples", Format("%s%s", Unsigned32(a.sampleCount).c_str(), a.fixedSampleSize ? ", fixed size" : ""));
  AddLine(out, "  bit rate", Format("%u bit/s", a.bitRate));
  AddLine(out, "  channels", Unsigned16(a.channelCount));
  AddLine(out, "  sample size", Format("%u bits", a.sampleSize));
  AddLine(out, "  sample rate", Format("%u Hz", a.sampleRate));
}

void AddPins(std::string* out, const char* title, const std::vector<PinFacts>& pins) {
  if (pins.empty()) {
    *out += Format("%s: none\n", title);
    return;
  }
  for (size_t i = 0; i < pins.size(); ++i) {
    const PinFacts& pin = pins[i];
    *out += Format("%s %zu: \"%s\", %zu media type%s\n", title, i, DisplayName(pin.name).c_str(),
                   pin.mediaTypes.size(), pin.mediaTypes.size() == 1 ? "" : "s");
    if (FAILED(pin.enumResult)) AddLine(out, "media types", Result(pin.enumResult));
    for (size_t t = 0; t < pin.mediaTypes.size(); ++t) {
      const MediaTypeFacts& type = pin.mediaTypes[t];
      std::string fields;
      for (const FormatField& field : DescribeFormatBlock(type)) {
        fields += " " + field.key + "=" + (field.isText ? field.text : std::to_string(field.number));
      }
      AddLine(out, Format("type %zu", t).c_str(),
              MediaGuidName(type.major) + " " + MediaGuidName(type.subtype) + " " + MediaGuidName(type.format) +
                  Format(", %zu format bytes", type.block.size()));
      if (!fields.empty()) AddLine(out, "", fields.substr(1));
    }
  }
}

void AddFilter(std::string* out, const FilterPart& filter) {
  if (!filter.facts) {
    *out += "filter: not available: " + DisplayName(filter.missing) + "\n";
    return;
  }
  const FilterFacts& facts = *filter.facts;
  *out += Format("filter (module %s)\n", DisplayName(facts.modulePath).c_str());
  AddFilterMovie(out, facts);
  AddFilterVideo(out, facts);
  AddFilterAudio(out, facts);
  AddPins(out, "pin", facts.pins);
  if (facts.compressedAsked) {
    if (FAILED(facts.compressedResult)) {
      *out += "compressed pins: " + Result(facts.compressedResult) + "\n";
    } else {
      AddPins(out, "compressed pin", facts.compressedPins);
    }
  }
}

}  // namespace

std::string FormatInfoText(const std::string& path, const CMovieFile* file, const std::string& parserError,
                           const FilterPart& filter) {
  std::string out;
  out += Format("file: %s\n", DisplayName(path).c_str());
  if (!file) {
    out += "parser: " + DisplayName(parserError) + "\n";
    AddFilter(&out, filter);
    return out;
  }
  CMovie* movie = file->GetMovie();
  MovieInfo info{};
  GetMovieInfo(file, nullptr, &info);
  out += "movie\n";
  AddLine(&out, "duration", Duration(info.movieDuration));
  AddLine(&out, "tracks", Format("%u: %u video, %u audio, %u other", movie->GetTrackCount(), info.videoTracks,
                                 info.audioTracks, info.otherTracks));
  AddLine(&out, "chosen video track", ChosenTrack(movie, movie->GetVideoTrack()));
  AddLine(&out, "chosen audio track", ChosenTrack(movie, movie->GetAudioTrack()));
  AddLine(&out, "visual profile-level", ProfileLevel(movie->GetVisualProfileLevel()));
  AddLine(&out, "audio profile-level", ProfileLevel(movie->GetAudioProfileLevel()));
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) AddTrack(&out, movie, i);
  out += FormatMetadataText(movie);
  AddFilter(&out, filter);
  return out;
}
