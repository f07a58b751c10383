// What ffmpeg and ffprobe make of a movie, with libavformat's default options
// (edit lists applied), for checking the FFmpeg movie toolbox against the
// tools built on the same libraries; the movies the checks run on; and a
// movie opened through the toolbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/Md5.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "tests/support/FfmpegFixtures.h"

namespace toolbox_test {

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string Program(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return Quote(value != nullptr && *value != '\0' ? value : fallback);
}

// The standard output of a shell command (its errors discarded); false when
// it did not exit with 0. Each command runs once per test program.
inline bool Capture(const std::string& command, std::string* out) {
  static std::mutex lock;
  static std::map<std::string, std::pair<bool, std::string>> ran;
  std::lock_guard<std::mutex> hold(lock);
  const auto found = ran.find(command);
  if (found != ran.end()) {
    *out = found->second.second;
    return found->second.first;
  }
  out->clear();
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, got);
  const bool succeeded = pclose(pipe) == 0;
  ran[command] = {succeeded, *out};
  return succeeded;
}

// The fields of a line of ffprobe's compact output ("a=1|b=2").
inline std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::stringstream parts(line);
  std::string part;
  while (std::getline(parts, part, '|')) {
    const size_t equals = part.find('=');
    if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
  }
  return fields;
}

inline int64_t Number(const std::map<std::string, std::string>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end() || found->second.empty() || found->second == "N/A") return -1;
  return std::strtoll(found->second.c_str(), nullptr, 10);
}

struct Packet {
  int64_t pts = 0, dts = 0, duration = 0, size = 0, pos = 0;
  bool key = false;
  bool discard = false;  // left out by the edit list: decoded, not shown
};

// The packets of one stream, in the order the demuxer reads them.
// With editLists false the times are the stored ones (-ignore_editlist 1).
inline bool ProbePackets(const std::string& path, int stream, std::vector<Packet>* packets, bool editLists = true) {
  std::string out;
  if (!Capture(Program("FFPROBE", "ffprobe") + (editLists ? "" : " -ignore_editlist 1") +
                   " -v error -show_entries packet=stream_index,pts,dts,duration,size,pos,flags -of compact=p=0 " +
                   Quote(path),
               &out)) {
    return false;
  }
  packets->clear();
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = Fields(line);
    if (fields.count("pts") == 0 || Number(fields, "stream_index") != stream) continue;
    Packet packet;
    packet.pts = Number(fields, "pts");
    packet.dts = Number(fields, "dts");
    packet.duration = Number(fields, "duration");
    packet.size = Number(fields, "size");
    packet.pos = Number(fields, "pos");
    packet.key = fields.at("flags").find('K') != std::string::npos;
    packet.discard = fields.at("flags").find('D') != std::string::npos;
    packets->push_back(packet);
  }
  return true;
}

struct StreamFacts {
  std::string type, tag, handlerName;
  int64_t timeBaseDen = 0, durationTs = 0, startPts = 0, width = 0, height = 0, sampleRate = 0, channels = 0;
  bool enabled = false;
};

inline bool ProbeStreams(const std::string& path, std::vector<StreamFacts>* streams, double* formatSeconds) {
  std::string out;
  if (!Capture(Program("FFPROBE", "ffprobe") +
                   " -v error -show_entries stream=index,codec_type,codec_tag_string,time_base,duration_ts,start_pts,"
                   "width,height,sample_rate,channels:stream_disposition=default:stream_tags=handler_name:format=duration "
                   "-of compact=p=0 " +
                   Quote(path),
               &out)) {
    return false;
  }
  streams->clear();
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto fields = Fields(line);
    if (fields.count("index") == 0) {
      if (fields.count("duration") != 0) *formatSeconds = std::strtod(fields.at("duration").c_str(), nullptr);
      continue;
    }
    StreamFacts facts;
    facts.type = fields.at("codec_type");
    facts.tag = fields.count("codec_tag_string") ? fields.at("codec_tag_string") : "";
    const std::string base = fields.count("time_base") ? fields.at("time_base") : "";
    facts.timeBaseDen = base.find('/') != std::string::npos ? std::strtoll(base.c_str() + base.find('/') + 1, nullptr, 10) : 0;
    facts.durationTs = Number(fields, "duration_ts");
    facts.startPts = Number(fields, "start_pts");
    facts.width = Number(fields, "width");
    facts.height = Number(fields, "height");
    facts.sampleRate = Number(fields, "sample_rate");
    facts.channels = Number(fields, "channels");
    facts.enabled = Number(fields, "disposition:default") == 1;
    if (fields.count("tag:handler_name") != 0) facts.handlerName = fields.at("tag:handler_name");
    streams->push_back(facts);
  }
  return true;
}

struct Frame {
  int64_t pts = 0;
  std::string md5;
};
struct FrameList {
  int64_t tbNum = 0, tbDen = 1;
  std::vector<Frame> frames;
  double Milliseconds(int64_t pts) const { return double(pts) * 1000.0 * double(tbNum) / double(tbDen); }
};

// `ffmpeg -i F -map 0:v:0 [-vf FILTER] -pix_fmt bgr24 -f framemd5 -`: each
// frame's presentation time and the MD5 of its rows.
inline bool DecodedFrames(const std::string& path, FrameList* list, const std::string& filter = "") {
  std::string out;
  if (!Capture(Program("FFMPEG", "ffmpeg") + " -v error -nostdin -i " + Quote(path) + " -map 0:v:0" +
                   (filter.empty() ? "" : " -vf " + Quote(filter)) + " -pix_fmt bgr24 -f framemd5 -",
               &out)) {
    return false;
  }
  list->frames.clear();
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    long long a = 0, b = 0, c = 0, d = 0, e = 0;
    char hash[64] = {0};
    if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &a, &b) == 2) {
      list->tbNum = a;
      list->tbDen = b;
    } else if (line[0] != '#' &&
               std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &a, &b, &c, &d, &e, hash) == 6) {
      list->frames.push_back(Frame{b, hash});
    }
  }
  return true;
}

// `ffmpeg -i F -map 0:a:N [-ac C] -f s16le -`, interleaved.
inline bool DecodedSound(const std::string& path, int soundTrack, int channels, std::vector<int16_t>* samples) {
  std::string out;
  const std::string mix = channels > 0 ? " -ac " + std::to_string(channels) : "";
  if (!Capture(Program("FFMPEG", "ffmpeg") + " -v error -nostdin -i " + Quote(path) + " -map 0:a:" +
                   std::to_string(soundTrack) + mix + " -f s16le -",
               &out)) {
    return false;
  }
  samples->resize(out.size() / 2);
  std::memcpy(samples->data(), out.data(), samples->size() * 2);
  return true;
}

// Movies of this test program beyond the shared catalogue: the encoder each
// needs and the arguments that make it.
struct ExtraRecipe {
  const char* encoder;
  const char* arguments;
};
inline const std::map<std::string, ExtraRecipe>& ExtraRecipes() {
  static const std::map<std::string, ExtraRecipe> recipes = {
      // Six channels, each its own tone, as AAC.
      {"aac-5.1.mp4",
       {"aac",
        "-f lavfi -i aevalsrc='0.5*sin(440*2*PI*t)|0.4*sin(550*2*PI*t)|0.3*sin(660*2*PI*t)|0.2*sin(110*2*PI*t)|"
        "0.5*sin(770*2*PI*t)|0.4*sin(880*2*PI*t)':s=48000:d=1:c=5.1 -c:a aac -b:a 128k"}},
      // Full-range BT.709 pictures: the colour conversion follows the stream's own description.
      {"h264-709-full.mp4",
       {"libx264",
        "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuvj420p "
        "-colorspace bt709 -color_range pc -bf 2 -g 10"}},
      // Long enough that positions past the first minute are reached by seeking.
      {"aac-70s.mp4", {"aac", "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=70 -c:a aac -b:a 32k"}},
      {"mp3-70s.mp4",
       {"libmp3lame", "-f lavfi -i sine=frequency=330:sample_rate=22050:duration=70 -c:a libmp3lame -b:a 32k"}},
      // Codecs named by their sample entries, each decoded from the parameters
      // the movie model reads from the entry (configuration records, the sound
      // description's fields).
      {"hevc.mp4",
       {"libx265",
        "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libx265 -x265-params log-level=0 -pix_fmt yuv420p"}},
      {"vp9.mp4", {"libvpx-vp9", "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libvpx-vp9 -b:v 200k"}},
      {"av1.mp4",
       {"libaom-av1", "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libaom-av1 -cpu-used 8 -b:v 200k"}},
      {"mjpeg.mov", {"mjpeg", "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v mjpeg"}},
      {"prores.mov", {"prores_ks", "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v prores_ks"}},
      // Every sample a sync sample (no 'stss'): PNG takes any other for a difference to the last picture.
      {"png.mov", {"png", "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v png"}},
      {"alac.m4a", {"alac", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a alac"}},
      {"alac.mov", {"alac", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a alac"}},
      {"opus.mp4", {"libopus", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a libopus"}},
      {"ac3.mp4", {"ac3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a ac3"}},
      {"mp2.mp4", {"mp2", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a mp2"}},
      {"ulaw.mov", {"pcm_mulaw", "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_mulaw"}},
      {"s24le.mov", {"pcm_s24le", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a pcm_s24le"}},
      {"f32le.mov", {"pcm_f32le", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a pcm_f32le"}},
      {"s32be.mov",
       {"pcm_s32be", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a pcm_s32be"}},
      {"u8.mov", {"pcm_u8", "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 -c:a pcm_u8"}},
      // B-frames without an edit list: display times start after decode times.
      {"h264-bframes-no-edits.mp4",
       {"libx264",
        "-f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 2 "
        "-g 10 -use_editlist 0"}},
  };
  return recipes;
}

// The path of a movie of the catalogue or of ExtraRecipes, made on first use;
// false with a message when it cannot be had (*missing: the tools or an
// encoder are not there).
inline bool GetMoviePath(const std::string& name, std::string* path, bool* missing, std::string* message) {
  *missing = false;
  const auto extra = ExtraRecipes().find(name);
  if (extra == ExtraRecipes().end()) {
    const ffmpeg_fixtures::GeneratedMovie* movie = nullptr;
    const auto status = ffmpeg_fixtures::GetMovie(name, &movie, message);
    *missing = status == ffmpeg_fixtures::MovieStatus::Unavailable;
    if (status != ffmpeg_fixtures::MovieStatus::Ready) return false;
    *path = movie->path;
    return true;
  }
  static std::mutex lock;
  static std::map<std::string, bool> made;
  std::lock_guard<std::mutex> hold(lock);
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why) || !ffmpeg_fixtures::HasEncoder(extra->second.encoder)) {
    *missing = true;
    *message = why.empty() ? std::string("ffmpeg has no encoder ") + extra->second.encoder : why;
    return false;
  }
  *path = ffmpeg_fixtures::TemporaryFolder() + "/toolbox-" + name;
  if (made.count(name) == 0) {
    std::string out;
    made[name] = Capture(
        Program("FFMPEG", "ffmpeg") + " -v error -nostdin -y " + extra->second.arguments + " " + Quote(*path), &out);
  }
  if (!made[name]) *message = "ffmpeg could not make " + name;
  return made[name];
}

#define TOOLBOX_MOVIE(path, name)                                                   \
  std::string path;                                                                 \
  do {                                                                              \
    bool toolbox_missing_ = false;                                                  \
    std::string toolbox_message_;                                                   \
    if (!::toolbox_test::GetMoviePath(name, &path, &toolbox_missing_, &toolbox_message_)) { \
      if (toolbox_missing_) GTEST_SKIP() << toolbox_message_;                       \
      FAIL() << toolbox_message_;                                                   \
    }                                                                               \
  } while (0)

// A movie opened through a toolbox of its own; the movie is disposed with it.
struct OpenedMovie {
  std::unique_ptr<qt::IMovieToolbox> toolbox = CreateFfmpegToolbox();
  qt::Movie movie = nullptr;
  qt::OSErr status = qt::paramErr;

  explicit OpenedMovie(const std::string& path) {
    toolbox->InitializeMediaLayer(0);
    toolbox->EnterMovies();
    int16_t fileRef = 0;
    status = toolbox->OpenMovieFile(path.c_str(), &fileRef, 1);
    if (status != qt::noErr) return;
    status = toolbox->NewMovieFromFile(&movie, fileRef, 1);
    toolbox->CloseMovieFile(fileRef);
  }
  ~OpenedMovie() {
    if (movie != nullptr) toolbox->DisposeMovie(movie);
    toolbox->ExitMovies();
    toolbox->TerminateMediaLayer();
  }
  OpenedMovie(const OpenedMovie&) = delete;
  OpenedMovie& operator=(const OpenedMovie&) = delete;

  qt::Track Track(int index) const { return toolbox->GetMovieIndTrack(movie, index); }
  qt::Media Media(int index) const { return toolbox->GetTrackMedia(Track(index)); }
  // The media of the first track of this handler type, or null.
  qt::Media FirstMedia(qt::FourCharCode type) const {
    for (int i = 1; i <= toolbox->GetMovieTrackCount(movie); ++i) {
      qt::FourCharCode handler = 0;
      toolbox->GetMediaHandlerDescription(Media(i), &handler, nullptr, nullptr);
      if (handler == type) return Media(i);
    }
    return nullptr;
  }
};

}  // namespace toolbox_test
