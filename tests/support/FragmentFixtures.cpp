#include "tests/support/FragmentFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "movie/Track.h"
#include "tests/support/FfmpegFixtures.h"

namespace fragment_fixtures {

namespace {

std::string Program(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  return set && *set ? set : fallback;
}

// Runs a shell command; its standard output in output. False on a failing exit status.
bool Run(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    if (output) output->append(buffer, got);
  return pclose(pipe) == 0;
}

std::string Quote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr const char* kVideoInput = "-f lavfi -i testsrc=size=64x48:rate=25:duration=2";
constexpr const char* kAudioInput = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2";
constexpr const char* kVideoCodec = "-c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p";
constexpr const char* kAudioCodec = "-c:a aac -b:a 48k";

}  // namespace

const std::vector<FfmpegLayout>& FfmpegLayouts() {
  static const std::vector<FfmpegLayout> layouts = {
      {"KeyframeEmptyMoov", "-f mp4 -movflags frag_keyframe+empty_moov", true},
      {"DefaultBaseMoof", "-f mp4 -movflags frag_keyframe+empty_moov+default_base_moof", true},
      {"Dash", "-f mp4 -movflags dash", true},
      {"CmafGlobalSidx", "-f mp4 -movflags cmaf+global_sidx", true},
      {"EveryFrame", "-f mp4 -movflags frag_every_frame+empty_moov", false},
      {"Ismv", "-f ismv", true},
      {"SkipTrailer", "-f mp4 -movflags frag_keyframe+empty_moov+skip_trailer", true},
      {"FirstPartInMoov", "-f mp4 -movflags frag_custom+frag_keyframe -frag_duration 500000 -min_frag_duration 500000", true},
      {"QuickTimeFragmented", "-f mov -movflags frag_keyframe+empty_moov", true},
      {"DelayedMoovWithEditLists", "-f mp4 -movflags frag_keyframe+delay_moov", true},
  };
  return layouts;
}

bool MakeWithFfmpeg(const std::string& name, const std::string& arguments, std::string* path, std::string* message) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> hold(lock);
  const auto found = made.find(name);
  if (found != made.end()) {
    *path = found->second;
    return true;
  }
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) {
    *message = why;
    return false;
  }
  const std::string out = ffmpeg_fixtures::TemporaryFolder() + "/" + name;
  const std::string command = Program("FFMPEG", "ffmpeg") + " -nostdin -y -loglevel error " + arguments + " " +
                              Quote(out) + " 2>&1";
  std::string output;
  if (!Run(command, &output)) {
    *message = "ffmpeg failed: " + command + "\n" + output;
    return false;
  }
  made[name] = out;
  *path = out;
  return true;
}

bool MakeLayout(const FfmpegLayout& layout, std::string* path, std::string* message) {
  std::string arguments = std::string(kVideoInput) + " ";
  if (layout.withAudio) arguments += std::string(kAudioInput) + " ";
  arguments += std::string(kVideoCodec) + " ";
  if (layout.withAudio) arguments += std::string(kAudioCodec) + " ";
  arguments += layout.options;
  const std::string extension = std::string(layout.options).find("-f mov") != std::string::npos ? ".mov"
                                : std::string(layout.options).find("ismv") != std::string::npos ? ".ismv"
                                                                                                 : ".mp4";
  return MakeWithFfmpeg(std::string("fragmented-") + layout.name + extension, arguments, path, message);
}

bool MakeWithGstreamer(const std::string& name, const std::string& muxer, std::string* path, std::string* message,
                       bool* failed) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> hold(lock);
  *failed = false;
  const auto found = made.find(name);
  if (found != made.end()) {
    *path = found->second;
    return true;
  }
  const std::string element = muxer.substr(0, muxer.find(' '));
  for (const std::string& needed : {std::string("openh264enc"), std::string("avenc_aac"), std::string("h264parse"),
                                    std::string("aacparse"), element}) {
    if (!Run("gst-inspect-1.0 " + needed + " >/dev/null 2>&1", nullptr)) {
      *message = "GStreamer's " + needed + " (gst-inspect-1.0) is not installed";
      return false;
    }
  }
  const std::string out = ffmpeg_fixtures::TemporaryFolder() + "/" + name;
  const std::string command =
      "gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! "
      "openh264enc gop-size=12 ! h264parse ! " + muxer + " name=mux ! filesink location=" + Quote(out) +
      " audiotestsrc num-buffers=100 ! audio/x-raw,rate=48000 ! avenc_aac ! aacparse ! mux. 2>&1";
  std::string output;
  if (!Run(command, &output) || FileSize(out) == 0) {
    *message = "gst-launch-1.0 failed: " + command + "\n" + output;
    *failed = true;
    return false;
  }
  made[name] = out;
  *path = out;
  return true;
}

bool StreamCopyHashes(const std::string& path, const std::string& stream, std::vector<std::string>* md5s,
                      std::string* message, const std::string& inputOptions) {
  const std::string command = Program("FFMPEG", "ffmpeg") + " -nostdin -loglevel error " + inputOptions + " -i " +
                              Quote(path) +
                              " -map 0:" + stream + " -c copy -f framemd5 - 2>/dev/null";
  std::string output;
  if (!Run(command, &output)) {
    *message = "ffmpeg framemd5 failed: " + command;
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    while (!md5.empty() && md5.front() == ' ') md5.erase(md5.begin());
    md5s->push_back(md5);
  }
  return true;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

uint64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

bool WriteCut(const std::string& source, uint64_t length, const std::string& destination) {
  const Bytes bytes = ffmpeg_fixtures::ReadFileRange(source, 0, length);
  return bytes.size() == length && WriteFile(destination, bytes);
}

bool WriteTwoDescriptionMovie(const std::string& first, const std::string& second, const std::string& destination,
                              uint32_t* partSamples, std::string* message) {
  Bytes mediaData;
  std::vector<uint32_t> sizes, offsets, syncs;
  fixture::Runs deltas, compositionOffsets;
  Bytes entries[2];
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  double width = 0, height = 0;
  bool sound = false;
  uint32_t n = 0;
  for (int part = 0; part < 2; ++part) {
    const std::string& path = part == 0 ? first : second;
    int32_t status = -1;
    std::unique_ptr<CMovieFile> file = ffmpeg_fixtures::OpenMovieFile(path, &status);
    CTrack* track = file ? file->GetTrack(0) : nullptr;
    if (status < 0 || !track || !track->GetSampleEntry(1)) {
      *message = "cannot read " + path;
      return false;
    }
    if (part == 0) {
      timeScale = track->GetTimeScale();
      sound = track->GetKind() == TrackKindAudio;
      width = track->GetWidth();
      height = track->GetHeight();
    }
    // The second's times in the first's scale, where that is exact (sound
    // tracks count in their sample rates).
    const uint32_t scaleOfPart = track->GetTimeScale();
    if (scaleOfPart == 0 || (timeScale % scaleOfPart != 0 && scaleOfPart % timeScale != 0)) {
      *message = "the two movies' time scales do not divide each other";
      return false;
    }
    CAtom* entry = track->GetSampleEntry(1);
    entries[part] = ffmpeg_fixtures::ReadFileRange(path, entry->GetOffset(), entry->GetSize());
    for (uint32_t i = 0; i < track->GetSampleCount(); ++i, ++n) {
      uint64_t offset, decode;
      uint32_t size, delta;
      int32_t composition;
      track->LocateSample(i, &offset, &size, &status);
      if (status < 0 || !track->GetMediaSampleTimes(i, &decode, &delta, &composition)) {
        *message = "cannot read sample " + std::to_string(i) + " of " + path;
        return false;
      }
      const Bytes bytes = ffmpeg_fixtures::ReadFileRange(path, offset, size);
      offsets.push_back(static_cast<uint32_t>(fixture::kMediaDataOffset + mediaData.size()));
      mediaData.insert(mediaData.end(), bytes.begin(), bytes.end());
      sizes.push_back(size);
      const auto inFirstScale = [&](int64_t value) {
        return static_cast<uint32_t>(value * timeScale / scaleOfPart);
      };
      if (uint64_t{delta} * timeScale % scaleOfPart != 0) {
        *message = "a duration of " + path + " has no exact time in the first's scale";
        return false;
      }
      delta = inFirstScale(delta);
      deltas.push_back({1, delta});
      compositionOffsets.push_back({1, inFirstScale(composition)});
      if (track->IsSyncSample(i)) syncs.push_back(n + 1);
      duration += delta;
    }
    if (part == 0) *partSamples = n;
  }
  Atom stsd = Atom::Full("stsd").U32(2).Raw(entries[0]).Raw(entries[1]);
  fixture::MoviePlan plan;
  plan.timeScale = timeScale;
  plan.duration = duration;
  fixture::TrackPlan t;
  if (sound) t.handler = "soun";
  t.timeScale = timeScale;
  t.duration = duration;
  t.tkhdDuration = duration;
  t.width = width;
  t.height = height;
  t.withStsd = false;
  t.extraStbl = {stsd};
  t.stts = fixture::Stts(deltas);
  // Composition offsets only where a part has them, as a muxer writes them.
  if (std::any_of(compositionOffsets.begin(), compositionOffsets.end(), [](const auto& run) { return run.second != 0; }))
    t.ctts = fixture::Ctts(compositionOffsets);
  t.stsc = fixture::Stsc({{1, 1, 1}, {*partSamples + 1, 1, 2}});
  t.stsz = fixture::Stsz(sizes);
  t.stco = fixture::Stco(offsets);
  t.stss = fixture::Stss(syncs);
  plan.tracks = {t};
  return WriteFile(destination, fixture::MovieFileBytes(mediaData, fixture::Moov(plan).Build()));
}

Atom Trun(uint32_t flags, const std::vector<Sample>& samples, int32_t dataOffset, uint32_t firstSampleFlags,
          uint8_t version, std::optional<uint32_t> declaredCount) {
  Atom trun = Atom::Full("trun", version, flags);
  trun.U32(declaredCount ? *declaredCount : static_cast<uint32_t>(samples.size()));
  if (flags & 0x1) trun.U32(static_cast<uint32_t>(dataOffset));
  if (flags & 0x4) trun.U32(firstSampleFlags);
  for (const Sample& s : samples) {
    if (flags & 0x100) trun.U32(s.duration);
    if (flags & 0x200) trun.U32(s.size);
    if (flags & 0x400) trun.U32(s.flags);
    if (flags & 0x800) trun.U32(static_cast<uint32_t>(s.compositionOffset));
  }
  return trun;
}

Atom Tfhd(const TfhdFields& f) {
  Atom tfhd = Atom::Full("tfhd", 0, f.flags);
  tfhd.U32(f.trackId);
  if (f.flags & 0x1) tfhd.U64(f.baseDataOffset);
  if (f.flags & 0x2) tfhd.U32(f.descriptionIndex);
  if (f.flags & 0x8) tfhd.U32(f.defaultDuration);
  if (f.flags & 0x10) tfhd.U32(f.defaultSize);
  if (f.flags & 0x20) tfhd.U32(f.defaultFlags);
  return tfhd;
}

Atom Tfdt(uint64_t time, uint8_t version) {
  Atom tfdt = Atom::Full("tfdt", version);
  if (version == 1)
    tfdt.U64(time);
  else
    tfdt.U32(static_cast<uint32_t>(time));
  return tfdt;
}

Atom Trex(uint32_t trackId, uint32_t descriptionIndex, uint32_t duration, uint32_t size, uint32_t flags) {
  return Atom::Full("trex").U32(trackId).U32(descriptionIndex).U32(duration).U32(size).U32(flags);
}

Atom Mvex(const std::vector<Atom>& children) {
  Atom mvex("mvex");
  for (const Atom& child : children) mvex.Add(child);
  return mvex;
}

namespace {

Bytes MovieHeader(const Atom& trex) {
  fixture::MoviePlan plan;
  plan.timeScale = 1000;
  plan.duration = 0;
  fixture::TrackPlan t;
  t.timeScale = 1000;
  t.duration = 0;
  t.tkhdDuration = 0;
  t.sampleEntries = {fixture::VisualEntry("avc1", 64, 48, {fixture::AvcC(66, 30)})};
  t.stts = fixture::Stts({});
  t.stsc = fixture::Stsc({});
  t.stsz = fixture::Stsz(std::vector<uint32_t>{});
  t.stco = fixture::Stco({});
  plan.tracks = {t};
  plan.extraMoov = {Mvex({trex})};
  return fixture::Concat({Atom("ftyp").Type("isom").U32(0x200).Type("isom").Build(), fixture::Moov(plan).Build()});
}

}  // namespace

Bytes FragmentedMovie(const std::vector<Bytes>& after, const Atom& trex) {
  Bytes bytes = MovieHeader(trex);
  for (const Bytes& atom : after) bytes.insert(bytes.end(), atom.begin(), atom.end());
  return bytes;
}

size_t FragmentedMovieHeaderSize() { return MovieHeader(Trex(1)).size(); }

}  // namespace fragment_fixtures
