// The readable report: the movie, then each track in file order.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "movie/StreamInfo.h"
#include "tools/InfoReport.h"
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

void AddTrack(std::string* out, CMovie* movie, uint32_t index) {
  const TrackFacts t = CollectTrackFacts(movie, index);
  const CTrack* track = movie->GetTrack(index);
  const char* chosen = !t.chosen                          ? ""
                       : track == movie->GetVideoTrack() ? ", the chosen video track"
                                                          : ", the chosen audio track";
  *out += Format("track %u: %s%s\n", t.index, TrackKindName(t.kind), chosen);
  AddLine(out, "track id", Unsigned32(t.trackId));
  AddLine(out, "handler", Quoted(t.handlerType));
  AddLine(out, "duration", Duration(t.duration));
  AddLine(out, "time scale", Unsigned32(t.timeScale));
  AddLine(out, "samples", Unsigned32(t.sampleCount));
  AddLine(out, "sample bytes", Format("%" PRIu64 " in all, %u at most%s", t.totalSampleBytes, t.maxSampleSize,
                                      t.fixedSampleSize ? ", fixed size" : ""));
  AddLine(out, "bit rate", Format("%u bit/s", t.bitRate));
  AddLine(out, "track size", Format("%g x %g", t.trackWidth, t.trackHeight));
  if (t.isVideo) {
    AddLine(out, "format", Quoted(t.format));
    AddLine(out, "codec", Format("%s (class 0x%X)", VideoCodecClassName(t.videoCodecClass), t.videoCodecClass));
    if (t.videoCodecClass == kH264CodecClass) {
      const char* name = H264ProfileName(t.profile);
      AddLine(out, "profile", name ? Format("%d (%s)", t.profile, name) : Format("%d", t.profile));
      AddLine(out, "level", t.level < 0 ? std::string("unknown") : Format("%g", t.level));
    }
    AddLine(out, "picture size", Format("%s x %s", Unsigned16(t.pictureWidth).c_str(),
                                        Unsigned16(t.pictureHeight).c_str()));
    AddLine(out, "frame rate", Format("%g frames/s", t.frameRate));
  } else if (t.isAudio) {
    AddLine(out, "format", Quoted(t.format));
    AddLine(out, "codec", Format("%s (class %u)", AudioCodecClassName(t.audioCodecClass), t.audioCodecClass));
    AddLine(out, "channels", Unsigned16(t.channelCount));
    AddLine(out, "sample size", t.sampleSize == 0xFFFF ? "unknown" : Format("%u bits", t.sampleSize));
    AddLine(out, "sample rate", Format("%u Hz", t.sampleRate));
    AddLine(out, "sound description", Format("version %u", t.soundDescriptionVersion));
    if (t.soundDescriptionVersion == 1) {
      AddLine(out, "packets", Format("%u samples, %u bytes per packet; %u bytes per frame, %u per sample",
                                     t.samplesPerPacket, t.bytesPerPacket, t.bytesPerFrame, t.bytesPerSample));
    }
  }
}

}  // namespace

std::string FormatInfoText(const std::string& path, const CMovieFile& file) {
  std::string out;
  CMovie* movie = file.GetMovie();
  MovieInfo info{};
  GetMovieInfo(&file, nullptr, &info);
  out += Format("file: %s\n", DisplayName(path).c_str());
  out += "movie\n";
  AddLine(&out, "duration", Duration(info.movieDuration));
  AddLine(&out, "tracks", Format("%u: %u video, %u audio, %u other", movie->GetTrackCount(), info.videoTracks,
                                 info.audioTracks, info.otherTracks));
  AddLine(&out, "chosen video track", ChosenTrack(movie, movie->GetVideoTrack()));
  AddLine(&out, "chosen audio track", ChosenTrack(movie, movie->GetAudioTrack()));
  AddLine(&out, "visual profile-level", ProfileLevel(movie->GetVisualProfileLevel()));
  AddLine(&out, "audio profile-level", ProfileLevel(movie->GetAudioProfileLevel()));
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) AddTrack(&out, movie, i);
  return out;
}
