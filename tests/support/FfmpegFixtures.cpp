/*
 * Makes small test movies with ffmpeg, describes them with ffprobe and pairs that description with
 * what the movie parser sees. GetMovie has MakeFile encode, remux or rewrite a catalogue movie
 * once, then probes it twice, with edit lists ignored and applied; FindProbedTrack lines up the
 * two packet lists sample by sample. Two byte-level rewriters alter finished files: one moves the
 * media data past 4 GiB, the other changes sample timing or edit lists. The files share one
 * temporary folder, and results are cached in statics that GetMovie guards with its lock.
 */
#include "tests/support/FfmpegFixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/WidePath.h"

// The environment of this process, handed to posix_spawnp unchanged so that the tools see the same
// PATH and settings as the test.
extern char** environ;

namespace ffmpeg_fixtures {
namespace {

// ---------------------------------------------------------------------------
// Running the tools.

struct ProcessResult {
  // A program that ran gives 0 to 255, or 128 plus the signal number if a signal ended it, so a
  // negative value can only mean that it never started. GetMovie relies on this to tell a missing
  // tool from a failing one.
  int exitCode = -1;  // -1 when the program could not be started
  std::string out;
  std::string err;
};

std::string ProgramFromEnvironment(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  // A variable that is set but empty counts as unset and gives the fallback.
  return value && *value ? value : fallback;
}

const std::string& FfmpegProgram() {
  // Read from the environment once, on the first call; changing FFMPEG later in the process has no
  // effect.
  static const std::string program = ProgramFromEnvironment("FFMPEG", "ffmpeg");
  return program;
}

const std::string& FfprobeProgram() {
  static const std::string program = ProgramFromEnvironment("FFPROBE", "ffprobe");
  return program;
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty text, the same as an empty file. The rewriters
  // then stop because they find no 'moov' or 'mdat' in it.
  if (!file) return text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// Runs argv[0] (found on PATH) with stdin from /dev/null, stdout captured
// through a pipe and stderr through a file in the temporary folder.
ProcessResult Run(const std::vector<std::string>& argv) {
  ProcessResult result;
  // Numbers the stderr files, so that runs on several threads at once do not write into one
  // another's file.
  static std::atomic<int> serial{0};
  const std::string errPath = TemporaryFolder().empty()
                                  ? std::string("/dev/null")
                                  : TemporaryFolder() + "/stderr-" + std::to_string(serial++) + ".txt";

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    result.err = "pipe failed";
    return result;
  }
  // The child carries these actions out in the order they are added: the pipe's write end must be
  // copied onto descriptor 1 before both original pipe descriptors are closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);

  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The cast is needed
  // only because posix_spawnp takes pointers to non-const characters.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its copy of the write end before it reads. While any write end stays
  // open the pipe never reports its end, and the read loop below would wait forever.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    // posix_spawnp returns the error number instead of setting errno, so the text is made from the
    // returned value.
    result.err = "cannot start " + argv[0] + ": " + strerror(spawned);
    return result;
  }
  char buffer[65536];
  // The pipe is drained before waiting for the child. In the other order, a child with more output
  // than the pipe holds would block on writing while the parent blocked on waiting. A read
  // interrupted by a signal is tried again; zero bytes or another error ends the loop.
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.out.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipeFds[0]);
  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal is reported the way shells do it: signal 9 gives 137, which callers
  // treat as a failure like any other non-zero code.
  result.exitCode = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  if (errPath != "/dev/null") {
    result.err = ReadWholeFile(errPath);
    unlink(errPath.c_str());
  }
  return result;
}

// Joins the arguments with blanks for error messages. Nothing is quoted, so the text is for
// reading and not for passing to a shell.
std::string DescribeCommand(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// ---------------------------------------------------------------------------
// The temporary folder, removed at exit.

class TemporaryFolderHolder {
 public:
  TemporaryFolderHolder() {
    // The error_code overload keeps a missing temporary directory from throwing; the fallback is
    // /tmp.
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    if (error || base.empty()) base = "/tmp";
    std::string pattern = base + "/halvane-ffmpeg-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // If the folder cannot be made, path_ stays empty. Run then discards stderr, and MakeFile
    // reports a failure instead of writing elsewhere.
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~TemporaryFolderHolder() {
    if (!path_.empty()) {
      // remove_all is given an error_code because an exception leaving a destructor would end the
      // process.
      std::error_code error;
      std::filesystem::remove_all(path_, error);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// ffprobe output: -of compact, one line per section, "section|key=value|...".

int64_t ParseNumber(const std::map<std::string, std::string>& fields, const char* key) {
  auto found = fields.find(key);
  // Fields that are absent, empty or "N/A" all give -1, as does text that does not start with a
  // number or whose number is out of range.
  if (found == fields.end() || found->second.empty() || found->second == "N/A") return -1;
  const std::string& text = found->second;
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text.c_str(), &end, 0);  // "0x1" for stream ids
  if (errno != 0 || end == text.c_str()) return -1;
  return value;
}

// Splits at '|' that ffprobe did not escape with '\'.
std::vector<std::string> SplitCompactLine(const std::string& line) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < line.size(); ++i) {
    // The backslash is dropped and the character after it is taken literally, so "a\|b|c" gives
    // the two parts "a|b" and "c".
    if (line[i] == '\\' && i + 1 < line.size()) {
      current += line[++i];
    } else if (line[i] == '|') {
      parts.push_back(current);
      current.clear();
    } else {
      current += line[i];
    }
  }
  // The last part has no separator behind it and is added here. Even an empty line therefore gives
  // one part, which lets the caller read parts[0] without a check.
  parts.push_back(current);
  return parts;
}

std::string Field(const std::map<std::string, std::string>& fields, const char* key) {
  auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

// Reads the text line by line and turns each "packet" and "stream" section into a record in
// *result; other section names are ignored. Records are appended, so the caller passes an empty
// result. It fails if no stream was found or if the streams are not numbered 0, 1, 2 in the order
// they appear.
bool ParseProbeOutput(const std::string& text, ProbeResult* result, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> parts = SplitCompactLine(line);
    std::map<std::string, std::string> fields;
    for (size_t i = 1; i < parts.size(); ++i) {
      // Only the first equals sign separates key from value, so a value may contain further ones.
      const size_t equals = parts[i].find('=');
      if (equals == std::string::npos) continue;
      fields[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
    }
    const std::string& section = parts[0];
    if (section == "packet") {
      ProbePacket packet;
      packet.streamIndex = static_cast<int>(ParseNumber(fields, "stream_index"));
      packet.pts = ParseNumber(fields, "pts");
      packet.dts = ParseNumber(fields, "dts");
      packet.duration = ParseNumber(fields, "duration");
      packet.size = ParseNumber(fields, "size");
      packet.pos = ParseNumber(fields, "pos");
      // The flags are a short string of letters, of which two are looked for: K for a key frame
      // and D for a packet to be decoded but not presented.
      packet.keyframe = Field(fields, "flags").find('K') != std::string::npos;
      packet.discard = Field(fields, "flags").find('D') != std::string::npos;
      result->packets.push_back(packet);
    } else if (section == "stream") {
      ProbeStream stream;
      stream.index = static_cast<int>(ParseNumber(fields, "index"));
      stream.id = ParseNumber(fields, "id");
      stream.codecType = Field(fields, "codec_type");
      stream.codecName = Field(fields, "codec_name");
      stream.profile = Field(fields, "profile");
      stream.codecTag = Field(fields, "codec_tag_string");
      stream.level = ParseNumber(fields, "level");
      stream.width = ParseNumber(fields, "width");
      stream.height = ParseNumber(fields, "height");
      stream.sampleRate = ParseNumber(fields, "sample_rate");
      stream.channels = ParseNumber(fields, "channels");
      stream.bitsPerSample = ParseNumber(fields, "bits_per_sample");
      stream.nbFrames = ParseNumber(fields, "nb_frames");
      stream.bitRate = ParseNumber(fields, "bit_rate");
      stream.durationTs = ParseNumber(fields, "duration_ts");
      // The time base is a fraction: "1/15360" gives numerator 1 and denominator 15360. Without a
      // slash both fields keep their initial values, and FindProbedTrack rejects a stream in which
      // either is not positive.
      const std::string timeBase = Field(fields, "time_base");
      const size_t slash = timeBase.find('/');
      if (slash != std::string::npos) {
        stream.timeBaseNum = strtoll(timeBase.substr(0, slash).c_str(), nullptr, 10);
        stream.timeBaseDen = strtoll(timeBase.substr(slash + 1).c_str(), nullptr, 10);
      }
      // The map is moved only after all named fields have been read from it. It keeps the raw text
      // of each field for callers that need one.
      stream.fields = std::move(fields);
      result->streams.push_back(std::move(stream));
    } else if (section == "format") {
      const std::string duration = Field(fields, "duration");
      if (!duration.empty() && duration != "N/A") {
        // Seconds with six decimals: read the microseconds without floating point.
        const size_t dot = duration.find('.');
        std::string whole = duration.substr(0, dot);
        std::string fraction = dot == std::string::npos ? "" : duration.substr(dot + 1);
        // Pads or cuts to six digits, so "1.5" becomes "500000" and the total is 1500000. In
        // "1.024000" the fraction is parsed in base 10, which keeps the leading zero from
        // selecting octal and gives 1024000.
        fraction.resize(6, '0');
        result->formatDurationUs =
            strtoll(whole.c_str(), nullptr, 10) * 1000000 + strtoll(fraction.substr(0, 6).c_str(), nullptr, 10);
      }
    }
  }
  if (result->streams.empty()) {
    *error = "ffprobe reported no streams";
    return false;
  }
  // With the indices checked against their positions, streams[i] is the stream that packets with
  // stream_index i belong to.
  for (size_t i = 0; i < result->streams.size(); ++i) {
    if (result->streams[i].index != static_cast<int>(i)) {
      *error = "ffprobe streams out of order";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The catalogue.

struct Recipe {
  // The key that GetMovie and other recipes use for this movie. MakeFile's cache is keyed by it
  // too, so it must be unique in the catalogue.
  std::string name;
  // Name inside the shared temporary folder. It must be unique as well, and its extension tells
  // ffmpeg which container to write.
  std::string fileName;
  // All of these must be present in ffmpeg, or the movie is reported unavailable. Recipes made
  // from another movie leave the list empty, because making the source already checks its
  // encoders.
  std::vector<std::string> encoders;
  std::vector<std::string> args;  // "{source}" stands for the source movie's path
  std::string source;             // a catalogue movie this one is made from
  bool largeOffsets = false;      // made by WriteWithMediaDataAt from source
  // Made by ffmpeg, then its movie header rewritten in place (see RewriteTracks).
  enum class Rewrite { None, LastSampleDurationZero, SamplesPastDuration, EditsEndEarly } rewrite = Rewrite::None;
};

// Joins argument groups in the order given. The order matters to ffmpeg: inputs first, then the
// output options.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1"};
const std::vector<std::string> kVideo176 = {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15:duration=1"};
const std::vector<std::string> kAudio8k = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"};

// At most 10 frames from one key frame to the next, so the 15 frames of a one-second movie contain
// more than one sync sample. The arguments set the profile and the number of consecutive B-frames;
// "0" makes decoding and presentation order the same.
std::vector<std::string> X264(const char* profile, const char* bframes) {
  return {"-c:v",  "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-profile:v",
          profile, "-bf",     bframes,   "-g",       "10",       "-b:v",    "64k"};
}
const std::vector<std::string> kAac = {"-c:a", "aac", "-b:a", "24k"};

// The edit-list movies: 3 s, groups of 12 frames (0.8 s), so that cuts at
// 0.7 s and 1.3 s land inside a group.
const std::vector<std::string> kVideo3s = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=3"};
const std::vector<std::string> kAudio3s = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3"};
const std::vector<std::string> kVideo2s = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=2"};
const std::vector<std::string> kAudio2s = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=2"};

// Like X264 but with groups of at most 12 frames. At 15 frames per second the cut at 0.7 s falls
// at frame 10.5, inside frames 0 to 11, and the one at 1.3 s at frame 19.5, inside frames 12 to
// 23.
std::vector<std::string> X264Gop12(const char* profile, const char* bframes) {
  return {"-c:v",  "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-profile:v",
          profile, "-bf",     bframes,   "-g",       "12",       "-b:v",    "64k"};
}

// Fills the list through small lambdas, one per kind of recipe: encoded from synthetic inputs,
// stream-copied from another movie, cut, or rewritten. A source is given by name and looked up
// only when the file is made, so the order of entries does not matter, but sources must not form a
// circle, because MakeFile follows them by recursion.
std::vector<Recipe> BuildCatalogue() {
  std::vector<Recipe> recipes;
  auto add = [&](std::string name, std::string file, std::vector<std::string> encoders, std::vector<std::string> args) {
    Recipe recipe;
    recipe.name = std::move(name);
    recipe.fileName = std::move(file);
    recipe.encoders = std::move(encoders);
    recipe.args = std::move(args);
    recipes.push_back(std::move(recipe));
  };
  auto remux = [&](std::string name, std::string file, std::string source, std::vector<std::string> extra) {
    Recipe recipe;
    recipe.name = std::move(name);
    recipe.fileName = std::move(file);
    recipe.source = std::move(source);
    // Mapping input 0 as a whole keeps every track, where ffmpeg would by default choose one
    // stream of each type. The extra options follow the copy options and so apply to the output.
    recipe.args = Concat({{"-i", "{source}", "-map", "0", "-c", "copy"}, extra});
    recipes.push_back(std::move(recipe));
  };

  // H.264 with AAC beside it, so that the chunks of the two tracks interleave.
  add("h264-baseline", "h264-baseline.mp4", {"libx264", "aac"},
      Concat({kVideo, kAudio8k, X264("baseline", "0"), kAac}));
  add("h264-main", "h264-main.mp4", {"libx264", "aac"}, Concat({kVideo, kAudio8k, X264("main", "0"), kAac}));
  add("h264-main-bframes", "h264-main-bframes.mp4", {"libx264"}, Concat({kVideo, X264("main", "2")}));
  add("h264-high", "h264-high.mov", {"libx264", "aac"}, Concat({kVideo, kAudio8k, X264("high", "0"), kAac}));
  // Level 3.1 (level_idc 31) to see the level reported as 3.0.
  add("h264-high-bframes", "h264-high-bframes.mp4", {"libx264", "aac"},
      Concat({kVideo, kAudio8k, X264("high", "2"), {"-level:v", "3.1"}, kAac}));
  remux("h264-high-bframes-faststart", "h264-high-bframes-faststart.mp4", "h264-high-bframes",
        {"-movflags", "+faststart"});

  add("mpeg4-simple", "mpeg4-simple.mp4", {"mpeg4"}, Concat({kVideo, {"-c:v", "mpeg4", "-bf", "0", "-g", "10"}}));
  add("mpeg4-asp", "mpeg4-asp.mov", {"mpeg4", "aac"},
      Concat({kVideo, kAudio8k, {"-c:v", "mpeg4", "-bf", "2", "-g", "10"}, kAac}));
  // With an initial object descriptor: ffmpeg's own profile-levels (0xFE,
  // "no capability required") or the ones asked for.
  add("mpeg4-iods-default", "mpeg4-iods-default.mp4", {"mpeg4", "aac"},
      Concat({kVideo, kAudio8k, {"-c:v", "mpeg4", "-bf", "0", "-g", "10"}, kAac, {"-skip_iods", "0"}}));
  add("mpeg4-iods-given", "mpeg4-iods-given.mp4", {"mpeg4", "aac"},
      Concat({kVideo,
              kAudio8k,
              {"-c:v", "mpeg4", "-bf", "0", "-g", "10"},
              kAac,
              {"-skip_iods", "0", "-iods_video_profile", "2", "-iods_audio_profile", "41"}}));
  add("h263", "h263.3gp", {"h263", "aac"}, Concat({kVideo176, kAudio8k, {"-c:v", "h263", "-g", "10"}, kAac}));

  add("aac-mp4", "aac.mp4", {"aac"},
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-ac", "2", "-c:a", "aac", "-b:a",
       "32k"});
  add("aac-mov", "aac.mov", {"aac"}, Concat({kAudio8k, kAac}));
  add("aac-main-mov", "aac-main.mov", {"aac"},
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1", "-c:a", "aac", "-profile:a", "aac_main",
       "-b:a", "24k"});
  add("mp3-mp4", "mp3.mp4", {"libmp3lame"},
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-c:a", "libmp3lame", "-b:a", "32k"});
  add("mp3-44k-mp4", "mp3-44k.mp4", {"libmp3lame"},
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a", "libmp3lame", "-b:a", "64k"});
  add("mp3-mov", "mp3.mov", {"libmp3lame"},
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-c:a", "libmp3lame", "-b:a", "32k"});
  add("pcm-s16le-mov", "pcm-s16le.mov", {"pcm_s16le"}, Concat({kAudio8k, {"-c:a", "pcm_s16le"}}));
  add("pcm-s16be-mov", "pcm-s16be.mov", {"pcm_s16be"}, Concat({kAudio8k, {"-ac", "2", "-c:a", "pcm_s16be"}}));
  // One-byte samples in a version-0 sound description, and IMA ADPCM in
  // fixed 34-byte packets of 64 frames in a version-1 description.
  add("alaw-mov", "alaw.mov", {"pcm_alaw"}, Concat({kAudio8k, {"-c:a", "pcm_alaw"}}));
  add("ima4-mov", "ima4.mov", {"adpcm_ima_qt"}, Concat({kAudio8k, {"-c:a", "adpcm_ima_qt"}}));
  add("amr-nb-3gp", "amr-nb.3gp", {"libopencore_amrnb", "h263"},
      Concat({kVideo176,
              kAudio8k,
              {"-c:v", "h263", "-g", "10", "-c:a", "libopencore_amrnb", "-ar", "8000", "-ac", "1", "-b:a", "12.2k"}}));

  // Two video and two audio tracks, in the order video, audio, video, audio:
  // 1 s, 1 s, 2 s, 1 s, and 1 s, 1 s, 1 s, 2 s.
  auto twoByTwo = [&](const char* name, const char* file, const char* secondVideo, const char* secondAudio) {
    add(name, file, {"libx264", "aac"},
        Concat({kVideo,
                kAudio8k,
                {"-f", "lavfi", "-i", std::string("testsrc2=size=160x120:rate=15:duration=") + secondVideo},
                {"-f", "lavfi", "-i", std::string("sine=frequency=880:sample_rate=8000:duration=") + secondAudio},
                {"-map", "0", "-map", "1", "-map", "2", "-map", "3"},
                X264("baseline", "0"),
                kAac}));
  };
  twoByTwo("two-by-two", "two-by-two.mp4", "2", "1");
  twoByTwo("two-by-two-audio-longer", "two-by-two-audio-longer.mp4", "1", "2");
  // Video beside uncompressed sound, whose chunks of small samples interleave with the frames.
  add("h264-pcm-mov", "h264-pcm.mov", {"libx264", "pcm_s16le"},
      Concat({kVideo, kAudio8k, X264("main", "2"), {"-c:a", "pcm_s16le"}}));

  remux("non-ascii-path", "фильм-電影.mp4", "h264-baseline", {});

  // Edit lists as ffmpeg writes them. H.264 with B-frames: the video's edit
  // starts at the first composition time (the decode delay), the AAC's after
  // the encoder's priming frame.
  add("el-h264-bframes", "el-h264-bframes.mp4", {"libx264", "aac"},
      Concat({kVideo3s, kAudio3s, X264Gop12("high", "2"), kAac}));
  add("el-mpeg4-bframes", "el-mpeg4-bframes.mp4", {"mpeg4", "aac"},
      Concat({kVideo3s, kAudio3s, {"-c:v", "mpeg4", "-bf", "2", "-g", "12"}, kAac}));
  // Stream copies cut inside the first and the second group: each edit
  // starts between two frames, after the sync sample that decoding starts at.
  auto cut = [&](std::string name, std::string file, const char* at, const char* source = "el-h264-bframes") {
    Recipe recipe;
    recipe.name = std::move(name);
    recipe.fileName = std::move(file);
    recipe.source = source;
    // Placed before the input, -ss seeks in the source. With copied streams the output has to
    // begin at an earlier sync sample, and the distance to the cut is left to the edit list.
    recipe.args = {"-ss", at, "-i", "{source}", "-map", "0", "-c", "copy"};
    recipes.push_back(std::move(recipe));
  };
  cut("el-cut-0.7", "el-cut-0.7.mp4", "0.7");
  cut("el-cut-1.3", "el-cut-1.3.mp4", "1.3");
  // The same cut in a QuickTime file, and one of MPEG-4 Visual (whose sync
  // samples carry the decoder configuration in front).
  cut("el-cut-0.7-mov", "el-cut-0.7.mov", "0.7");
  cut("el-mpeg4-cut-1.3", "el-mpeg4-cut-1.3.mp4", "1.3", "el-mpeg4-bframes");
  // An empty first edit: the audio delayed by 1 s (less the AAC priming, which
  // ffmpeg lets play inside the delay), the video by 0.5 s (a stream copy).
  add("el-audio-delayed", "el-audio-delayed.mp4", {"libx264", "aac"},
      Concat({kVideo3s,
              {"-itsoffset", "1", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=2"},
              X264Gop12("baseline", "0"),
              kAac}));
  {
    Recipe recipe;
    recipe.name = "el-video-delayed";
    recipe.fileName = "el-video-delayed.mp4";
    recipe.source = "el-h264-bframes";
    // The source is opened twice because -itsoffset shifts only the input that follows it. Video
    // comes from the shifted input 0 and audio from the unshifted input 1.
    recipe.args = {"-itsoffset", "0.5", "-i", "{source}", "-i", "{source}", "-map", "0:v", "-map", "1:a", "-c", "copy"};
    recipes.push_back(std::move(recipe));
  }
  // Every track's last sample given duration 0 ('stts'), and the media
  // duration ('mdhd') made the sum of the durations, so that the last sample
  // starts where the media ends: with ffmpeg's edit lists, and with none.
  add("el-h264-baseline-2s", "el-h264-baseline-2s.mp4", {"libx264", "aac"},
      Concat({kVideo2s, kAudio2s, X264Gop12("baseline", "0"), kAac}));
  add("el-h264-baseline-2s-no-edits", "el-h264-baseline-2s-no-edits.mp4", {"libx264", "aac"},
      Concat({kVideo2s, kAudio2s, X264Gop12("baseline", "0"), kAac, {"-use_editlist", "0"}}));
  // These recipes have no ffmpeg arguments: MakeFile passes the source's file to RewriteTracks and
  // starts no encoder for them.
  auto rewritten = [&](std::string name, std::string file, std::string source, Recipe::Rewrite rewrite) {
    Recipe recipe;
    recipe.name = std::move(name);
    recipe.fileName = std::move(file);
    recipe.source = std::move(source);
    recipe.rewrite = rewrite;
    recipes.push_back(std::move(recipe));
  };
  rewritten("el-last-sample-zero", "el-last-sample-zero.mp4", "el-h264-baseline-2s",
            Recipe::Rewrite::LastSampleDurationZero);
  rewritten("el-last-sample-zero-no-edits", "el-last-sample-zero-no-edits.mp4", "el-h264-baseline-2s-no-edits",
            Recipe::Rewrite::LastSampleDurationZero);
  // No edit list, and a media duration ('mdhd') three samples short of the
  // samples' durations: the last three samples lie past the declared end.
  rewritten("el-samples-past-duration", "el-samples-past-duration.mp4", "el-h264-baseline-2s-no-edits",
            Recipe::Rewrite::SamplesPastDuration);
  // Edits that end 1.7 s into the B-frame movie, inside a picture, inside a
  // group and inside an AAC frame: the samples after them are left out.
  rewritten("el-edits-end-early", "el-edits-end-early.mp4", "el-h264-bframes", Recipe::Rewrite::EditsEndEarly);

  Recipe large;
  large.name = "large-offsets";
  large.fileName = "large-offsets.mp4";
  large.source = "h264-baseline";
  large.largeOffsets = true;
  recipes.push_back(std::move(large));
  return recipes;
}

const std::vector<Recipe>& Catalogue() {
  // Built once and not changed afterwards, so the pointer MakeFile keeps to a recipe stays valid
  // while it recurses for the source.
  static const std::vector<Recipe> recipes = BuildCatalogue();
  return recipes;
}

struct CatalogueEntry {
  MovieStatus status = MovieStatus::Failed;
  std::string message;
  // Set only when status is Ready. The entry owns the movie, and GetMovie hands out a plain
  // pointer to it.
  std::unique_ptr<GeneratedMovie> movie;
};

std::recursive_mutex& CatalogueLock() {
  // Recursive, so that a thread already holding the lock can enter GetMovie again without blocking
  // itself.
  static std::recursive_mutex lock;
  return lock;
}

// ---------------------------------------------------------------------------
// Rewriting 'stco' as 'co64' for the large-offset movie.

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened to 32 unsigned bits before the shift. A plain uint8_t would be promoted
  // to int, and shifting a value of 0x80 or more by 24 would reach its sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  // Most significant byte first: 0x01020304 is appended as 01 02 03 04. The shift count is signed
  // so that the loop can end by going below zero.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void PutU64(std::vector<uint8_t>* out, uint64_t value) {
  PutU32(out, static_cast<uint32_t>(value >> 32));
  PutU32(out, static_cast<uint32_t>(value));
}

// The children of a container body, rewritten; false when the layout is not
// the plain one that ffmpeg writes (32-bit sizes inside the movie header).
bool RewriteChildren(const uint8_t* body, size_t length, uint64_t shift, std::vector<uint8_t>* out,
                     std::string* error) {
  // Only the atoms on the way from 'moov' down to 'stco' are opened. Others, an edit list among
  // them, are copied whole by the last branch.
  static const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl"};
  size_t position = 0;
  while (position + 8 <= length) {
    const uint32_t size = GetU32(body + position);
    const std::string type(reinterpret_cast<const char*>(body + position + 4), 4);
    // A size below 8 cannot hold the atom's own header and would stop the loop from advancing. The
    // comparison subtracts from length, so it cannot overflow.
    if (size < 8 || size > length - position) {
      *error = "unexpected atom size inside 'moov' (" + type + ")";
      return false;
    }
    const uint8_t* atomBody = body + position + 8;
    const size_t bodyLength = size - 8;
    if (kContainers.count(type)) {
      std::vector<uint8_t> children;
      if (!RewriteChildren(atomBody, bodyLength, shift, &children, error)) return false;
      // The size is computed from the rebuilt children, because a table below may have grown. An
      // 'stco' of three entries takes 16 + 3 * 4 = 28 bytes and its 'co64' 16 + 3 * 8 = 40, so
      // each enclosing atom grows by 12.
      PutU32(out, static_cast<uint32_t>(children.size() + 8));
      out->insert(out->end(), type.begin(), type.end());
      out->insert(out->end(), children.begin(), children.end());
    } else if (type == "stco") {
      if (bodyLength < 8) {
        *error = "short 'stco'";
        return false;
      }
      const uint32_t count = GetU32(atomBody + 4);
      // Dividing the space that is there, instead of multiplying the count, keeps a huge count
      // from wrapping around and passing the check.
      if (count > (bodyLength - 8) / 4) {
        *error = "'stco' count beyond the atom";
        return false;
      }
      PutU32(out, 16 + count * 8);
      const std::string co64 = "co64";
      out->insert(out->end(), co64.begin(), co64.end());
      out->insert(out->end(), atomBody, atomBody + 8);  // version, flags, count
      // Chunk offsets count from the start of the file, so all of them move by the distance the
      // media data moves. The sum is formed in 64 bits, since shift is a uint64_t.
      for (uint32_t i = 0; i < count; ++i) PutU64(out, GetU32(atomBody + 8 + 4 * i) + shift);
    } else {
      out->insert(out->end(), body + position, body + position + size);
    }
    position += size;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Rewriting the sample tables of a movie that ffmpeg wrote: the movie header
// as a tree of atoms, changed and written back after the media data, whose
// chunk offsets therefore stay as they are.

struct Box {
  std::string type;
  // Decides which of the two members below is in use: children for a container, body for a leaf.
  // WriteBox looks at only that one.
  bool container = false;
  std::vector<uint8_t> body;  // a leaf's bytes after its header
  std::vector<Box> children;  // a container's atoms
};

// Reads the atoms into a tree, recursing into the container types. Unlike RewriteChildren it opens
// 'edts', so that ShortenEdits can reach 'elst', and it insists that the atoms fill the range
// exactly, since bytes left over would be lost when the tree is written back.
bool ParseBoxes(const uint8_t* data, size_t length, std::vector<Box>* boxes, std::string* error) {
  static const std::set<std::string> kContainers = {"moov", "trak", "edts", "mdia", "minf", "stbl"};
  size_t position = 0;
  while (position + 8 <= length) {
    const uint32_t size = GetU32(data + position);
    Box box;
    box.type.assign(reinterpret_cast<const char*>(data + position + 4), 4);
    if (size < 8 || size > length - position) {
      *error = "unexpected atom size inside 'moov' (" + box.type + ")";
      return false;
    }
    if (kContainers.count(box.type)) {
      box.container = true;
      if (!ParseBoxes(data + position + 8, size - 8, &box.children, error)) return false;
    } else {
      box.body.assign(data + position + 8, data + position + size);
    }
    boxes->push_back(std::move(box));
    position += size;
  }
  if (position != length) {
    *error = "bytes after the last atom inside 'moov'";
    return false;
  }
  return true;
}

void WriteBox(const Box& box, std::vector<uint8_t>* out) {
  const size_t at = out->size();
  // The size is not known yet, so four zero bytes hold its place and are overwritten at the end.
  // The place is remembered as an index, because appending may move the vector's storage and a
  // pointer would dangle.
  PutU32(out, 0);
  out->insert(out->end(), box.type.begin(), box.type.end());
  if (box.container) {
    for (const Box& child : box.children) WriteBox(child, out);
  } else {
    out->insert(out->end(), box.body.begin(), box.body.end());
  }
  const auto size = static_cast<uint32_t>(out->size() - at);
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

// Follows the path of types downwards from parent, whose own type is not compared, and returns
// null as soon as one step is missing. Of several children of the same type the last is taken. The
// pointer goes into a vector of the tree, so atoms must not be added or removed beside it while it
// is in use.
Box* FindBox(Box* parent, std::initializer_list<const char*> path) {
  Box* box = parent;
  for (const char* type : path) {
    Box* next = nullptr;
    for (Box& child : box->children)
      if (child.type == type) next = &child;
    if (!next) return nullptr;
    box = next;
  }
  return box;
}

// Overwrites four bytes in place. The caller has to make sure that at + 4 lies within the vector.
void SetU32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

void SetU64(std::vector<uint8_t>* bytes, size_t at, uint64_t value) {
  SetU32(bytes, at, static_cast<uint32_t>(value >> 32));
  SetU32(bytes, at + 4, static_cast<uint32_t>(value));
}

// The duration field of an 'mvhd', 'mdhd' (at 16 or 24) or 'tkhd' (at 20 or
// 28), by version; false when the atom is too short.
bool SetHeaderDuration(Box* box, size_t version0At, size_t version1At, uint64_t duration) {
  // The first body byte is the version and selects the offset and width of the field. A version
  // other than 0 or 1 gives false and leaves the atom as it was.
  if (box->body.empty()) return false;
  if (box->body[0] == 0 && box->body.size() >= version0At + 4) {
    SetU32(&box->body, version0At, static_cast<uint32_t>(duration));
    return true;
  }
  if (box->body[0] == 1 && box->body.size() >= version1At + 8) {
    SetU64(&box->body, version1At, duration);
    return true;
  }
  return false;
}

// Every edit of the track cut to end by limit (movie time scale); the
// track's duration ('tkhd') made the edits' sum, which *total gets.
bool ShortenEdits(Box* trak, uint64_t limit, uint64_t* total, std::string* error) {
  Box* elst = FindBox(trak, {"edts", "elst"});
  Box* tkhd = FindBox(trak, {"tkhd"});
  if (!elst || !tkhd || elst->body.size() < 8) {
    *error = "a track without 'elst' or 'tkhd'";
    return false;
  }
  const bool wide = elst->body[0] == 1;
  // An entry is duration, media time and rate: 4 + 4 + 4 bytes in version 0 and 8 + 8 + 4 in
  // version 1. The duration comes first, so overwriting it leaves the other two alone.
  const size_t entrySize = wide ? 20 : 12;
  const uint32_t count = GetU32(elst->body.data() + 4);
  // The size must match exactly. The count is widened to 64 bits first, so that a large one cannot
  // wrap to a matching value.
  if (elst->body.size() != 8 + uint64_t{count} * entrySize) {
    *error = "an 'elst' this rewrite does not handle";
    return false;
  }
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 8 + i * entrySize;
    uint64_t duration = wide ? GetU64(elst->body.data() + entry) : GetU32(elst->body.data() + entry);
    // With a limit of 1700, edits of 1000, 2000 and 500 become 1000, 700 and 0. Edits past the
    // limit stay in the list with duration 0, so the count and the size of the atom do not change.
    duration = at >= limit ? 0 : std::min(duration, limit - at);
    if (wide) {
      SetU64(&elst->body, entry, duration);
    } else {
      SetU32(&elst->body, entry, static_cast<uint32_t>(duration));
    }
    at += duration;
  }
  *total = at;
  if (!SetHeaderDuration(tkhd, 20, 28, at)) {
    *error = "a 'tkhd' this rewrite does not handle";
    return false;
  }
  return true;
}

// One track's 'stts' and 'mdhd' changed as the recipe says.
bool RewriteTrack(Box* trak, Recipe::Rewrite rewrite, std::string* error) {
  Box* stts = FindBox(trak, {"mdia", "minf", "stbl", "stts"});
  Box* mdhd = FindBox(trak, {"mdia", "mdhd"});
  if (!stts || !mdhd || stts->body.size() < 8) {
    *error = "a track without 'stts' or 'mdhd'";
    return false;
  }
  const uint32_t count = GetU32(stts->body.data() + 4);
  if (count == 0 || stts->body.size() != 8 + uint64_t{count} * 8) {
    *error = "an 'stts' this rewrite does not handle";
    return false;
  }
  // Decoded into pairs because the table can gain an entry below. The total of all durations is
  // added up in 64 bits at the same time.
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // sample count, delta
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    entries.emplace_back(GetU32(stts->body.data() + 8 + 8 * i), GetU32(stts->body.data() + 12 + 8 * i));
    total += uint64_t{entries.back().first} * entries.back().second;
  }
  uint64_t duration = total;
  if (rewrite == Recipe::Rewrite::LastSampleDurationZero) {
    duration -= entries.back().second;
    // The last run is split so that only its final sample changes: 30 samples of 512 become 29 of
    // 512 and 1 of 0, and the media duration falls from 15360 to 14848. A last run of a single
    // sample just has its delta set to 0.
    if (entries.back().first > 1) {
      --entries.back().first;
      entries.emplace_back(1, 0);
    } else {
      entries.back().second = 0;
    }
  } else {
    // Three samples short.
    uint32_t left = 3;
    // Walks the runs backwards, since the last three samples may span several. With runs of 28
    // samples at 512 and 1 at 256 it takes off 256 and then 2 * 512. The runs themselves are not
    // changed; only the declared duration is shortened.
    for (size_t i = entries.size(); i-- > 0 && left > 0;) {
      const uint32_t taken = std::min(left, entries[i].first);
      duration -= uint64_t{taken} * entries[i].second;
      left -= taken;
    }
  }
  // Keeps version, flags and count, and writes the table anew behind them. The atom may now be 8
  // bytes longer, which WriteBox accounts for when it works out the sizes.
  stts->body.resize(8);
  SetU32(&stts->body, 4, static_cast<uint32_t>(entries.size()));
  for (const auto& [samples, delta] : entries) {
    PutU32(&stts->body, samples);
    PutU32(&stts->body, delta);
  }
  // The duration is written into the field the atom's version provides, 32 bits at 16 or 64 bits
  // at 24. It is in the media time scale, the same as the deltas it was summed from.
  if (mdhd->body.size() >= 20 && mdhd->body[0] == 0) {
    SetU32(&mdhd->body, 16, static_cast<uint32_t>(duration));
  } else if (mdhd->body.size() >= 32 && mdhd->body[0] == 1) {
    SetU32(&mdhd->body, 24, static_cast<uint32_t>(duration >> 32));
    SetU32(&mdhd->body, 28, static_cast<uint32_t>(duration));
  } else {
    *error = "an 'mdhd' this rewrite does not handle";
    return false;
  }
  return true;
}

// Copies source to destination with every track (and for EditsEndEarly the
// movie's duration) rewritten.
bool RewriteTracks(const std::string& source, const std::string& destination, Recipe::Rewrite rewrite,
                   std::string* error) {
  const std::string text = ReadWholeFile(source);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The first pass over the top-level atoms only finds 'moov' and notes on which side of it media
  // data lies.
  size_t position = 0, moovAt = 0, moovSize = 0;
  bool mediaBefore = false, mediaAfter = false;
  while (position + 8 <= text.size()) {
    const uint32_t size = GetU32(bytes + position);
    const std::string type(text, position + 4, 4);
    if (size < 8 || size > text.size() - position) {
      *error = "source has an atom size the rewrite does not handle";
      return false;
    }
    if (type == "moov") {
      moovAt = position;
      moovSize = size;
    } else if (type == "mdat") {
      (moovSize ? mediaAfter : mediaBefore) = true;
    }
    position += size;
  }
  // Media data behind the movie header would move when the header changes size, and its chunk
  // offsets would be wrong. Only files with all 'mdat' atoms in front are therefore accepted.
  if (!moovSize || !mediaBefore || mediaAfter) {
    *error = "source does not have its media data before its movie header";
    return false;
  }
  std::vector<Box> top;
  if (!ParseBoxes(bytes + moovAt, moovSize, &top, error)) return false;
  int tracks = 0;
  // The range parsed is exactly the 'moov' atom, so the list holds that one box and its children
  // are the tracks and the movie header.
  Box* mvhd = FindBox(&top.at(0), {"mvhd"});
  // At least 24 bytes are asked for so that the time scale can be read at either place, 12 in
  // version 0 or 20 in version 1.
  if (!mvhd || mvhd->body.size() < 24) {
    *error = "source has no usable 'mvhd'";
    return false;
  }
  const uint32_t movieTimeScale = GetU32(mvhd->body.data() + (mvhd->body[0] == 1 ? 20 : 12));
  uint64_t movieDuration = 0;
  for (Box& child : top.at(0).children) {
    if (child.type != "trak") continue;
    if (rewrite == Recipe::Rewrite::EditsEndEarly) {
      uint64_t total = 0;
      // The limit is 1.7 s in movie time units: a time scale of 1000 gives 1000 * 17 / 10 = 1700.
      // Multiplying first, in 64 bits, avoids overflow and loses nothing but the final fraction.
      if (!ShortenEdits(&child, uint64_t{movieTimeScale} * 17 / 10, &total, error)) return false;
      // The movie lasts as long as its longest track, so the largest sum of edits goes into 'mvhd'
      // once all tracks are done.
      movieDuration = std::max(movieDuration, total);
    } else if (!RewriteTrack(&child, rewrite, error)) {
      return false;
    }
    ++tracks;
  }
  if (rewrite == Recipe::Rewrite::EditsEndEarly && !SetHeaderDuration(mvhd, 16, 24, movieDuration)) {
    *error = "an 'mvhd' this rewrite does not handle";
    return false;
  }
  if (tracks == 0) {
    *error = "source has no track";
    return false;
  }
  // Everything in front of the movie header is copied byte for byte, which keeps the chunk offsets
  // valid. The changed header and whatever followed the old one come after it.
  std::vector<uint8_t> out(bytes, bytes + moovAt);
  WriteBox(top[0], &out);
  out.insert(out.end(), bytes + moovAt + moovSize, bytes + text.size());
  FILE* file = fopen(destination.c_str(), "wb");
  bool written = file && fwrite(out.data(), 1, out.size(), file) == out.size();
  // fclose stands first in the condition so that the file is closed even after a failed write. Its
  // own result counts too, since buffered data may reach the disk only then.
  if (file) written = fclose(file) == 0 && written;
  if (!written) {
    unlink(destination.c_str());
    *error = "cannot write " + destination;
  }
  return written;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<ProbePacket> ProbeResult::PacketsOf(int streamIndex) const {
  // Copies the packets of one stream in the order ffprobe listed them. A stream number that does
  // not occur gives an empty list.
  std::vector<ProbePacket> selected;
  for (const ProbePacket& packet : packets)
    if (packet.streamIndex == streamIndex) selected.push_back(packet);
  return selected;
}

const std::string& TemporaryFolder() {
  // Created on the first call and removed with its contents when the process ends normally. The
  // path is empty if the folder could not be made, so callers have to check it.
  static TemporaryFolderHolder holder;
  return holder.path();
}

namespace {

// ffmpeg's encoder list; empty when ffmpeg cannot be run. Starting ffmpeg
// costs a good part of a test's time, so this one run also tells whether
// ffmpeg is there at all.
struct EncoderList {
  bool ran = false;
  std::set<std::string> names;
};

const EncoderList& Encoders() {
  static const EncoderList list = [] {
    EncoderList result;
    const ProcessResult listing = Run({FfmpegProgram(), "-hide_banner", "-encoders"});
    // A non-zero exit leaves ran false and the set empty: ToolsAvailable then names ffmpeg as
    // missing, and HasEncoder denies every encoder.
    if (listing.exitCode != 0) return result;
    result.ran = true;
    // Lines such as " V....D libx264  libx264 H.264 / AVC ...", after a "------" line.
    std::istringstream lines(listing.out);
    std::string line;
    // The legend above the dashed line has the same shape, six flag characters and a word, and
    // would put false names into the set. Lines count only once the dashes have been seen.
    bool inList = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string flags, name;
      words >> flags >> name;
      if (flags.rfind("---", 0) == 0) {
        inList = true;
        continue;
      }
      if (inList && flags.size() == 6 && !name.empty()) result.names.insert(name);
    }
    return result;
  }();
  return list;
}

std::string FfmpegMissing() { return "ffmpeg (" + FfmpegProgram() + ") is not available"; }
std::string FfprobeMissing() { return "ffprobe (" + FfprobeProgram() + ") is not available"; }

}  // namespace

bool ToolsAvailable(std::string* whyNot) {
  // The version call runs once per process and its answer is kept. The encoder list, also read
  // once, does the same job for ffmpeg.
  static const bool ffprobeFound = Run({FfprobeProgram(), "-hide_banner", "-version"}).exitCode == 0;
  if (!Encoders().ran) {
    *whyNot = FfmpegMissing();
    return false;
  }
  if (!ffprobeFound) {
    *whyNot = FfprobeMissing();
    return false;
  }
  return true;
}

bool HasEncoder(const std::string& encoder) { return Encoders().names.count(encoder) != 0; }

namespace {

bool RunProbe(const std::string& path, bool editLists, ProbeResult* result, std::string* error) {
  *result = ProbeResult();
  std::vector<std::string> command = {FfprobeProgram(), "-hide_banner", "-v", "error"};
  // An option of the demuxer, so it has to stand before the input path. With it the packets come
  // as the sample tables describe them; without it ffprobe applies the edits and may shift, flag
  // or leave out packets.
  if (!editLists) command.insert(command.end(), {"-ignore_editlist", "1"});
  command.insert(command.end(),
                 {"-show_entries",
                  "stream=index,id,codec_type,codec_name,profile,level,width,height,sample_rate,channels,"
                  "bits_per_sample,nb_frames,time_base,bit_rate,codec_tag_string,duration_ts"
                  ":packet=stream_index,pts,dts,duration,size,pos,flags:format=duration",
                  "-of", "compact", path});
  const ProcessResult probe = Run(command);
  // The captured stderr goes into the message, since with "-v error" it holds little besides the
  // reason for the failure.
  if (probe.exitCode != 0) {
    *error = DescribeCommand(command) + " failed (" + std::to_string(probe.exitCode) + "): " + probe.err;
    return false;
  }
  if (!ParseProbeOutput(probe.out, result, error)) {
    *error += " from " + DescribeCommand(command);
    return false;
  }
  return true;
}

}  // namespace

bool Probe(const std::string& path, ProbeResult* result, std::string* error) {
  return RunProbe(path, false, result, error);
}

bool ProbeWithEditLists(const std::string& path, ProbeResult* result, std::string* error) {
  return RunProbe(path, true, result, error);
}

std::vector<std::string> CatalogueNames() {
  std::vector<std::string> names;
  for (const Recipe& recipe : Catalogue()) names.push_back(recipe.name);
  return names;
}

namespace {

struct MadeFile {
  MovieStatus status = MovieStatus::Failed;
  // Filled when status is not Ready; path below is filled only when it is.
  std::string message;
  std::string path;
};

// Makes the file of a catalogue movie (and of the movie it is made from),
// once per process; probing is left to GetMovie, so that a movie that only
// serves as a source is not probed.
const MadeFile& MakeFile(const std::string& name) {
  static std::map<std::string, MadeFile> made;
  auto found = made.find(name);
  // A reference into a std::map stays valid when other entries are added, so results can be handed
  // out while the recursion for a source inserts its own.
  if (found != made.end()) return found->second;

  // Every way out goes through here, so failures are remembered like successes and a broken recipe
  // is not run again.
  auto finish = [&](MovieStatus status, std::string message, std::string path = "") -> const MadeFile& {
    MadeFile& stored = made[name];
    stored.status = status;
    stored.message = std::move(message);
    stored.path = std::move(path);
    return stored;
  };

  const Recipe* recipe = nullptr;
  for (const Recipe& candidate : Catalogue())
    if (candidate.name == name) recipe = &candidate;
  if (!recipe) return finish(MovieStatus::Failed, "no movie named '" + name + "' in the catalogue");
  // These checks run before anything is written, and they give Unavailable rather than Failed, so
  // that a test can tell a missing tool from a movie that could not be made.
  if (!Encoders().ran) return finish(MovieStatus::Unavailable, FfmpegMissing());
  for (const std::string& encoder : recipe->encoders)
    if (!HasEncoder(encoder))
      return finish(MovieStatus::Unavailable, "ffmpeg has no encoder " + encoder + " (needed for " + name + ")");
  if (TemporaryFolder().empty()) return finish(MovieStatus::Failed, "cannot create a temporary folder");

  std::string sourcePath;
  if (!recipe->source.empty()) {
    // Makes the source first, or takes it from the cache. If that did not work, its status and
    // message are passed on, so a missing encoder of the source makes this movie unavailable too.
    const MadeFile& source = MakeFile(recipe->source);
    if (source.status != MovieStatus::Ready) return finish(source.status, source.message);
    sourcePath = source.path;
  }

  const std::string path = TemporaryFolder() + "/" + recipe->fileName;
  if (recipe->largeOffsets) {
    std::string error;
    // The media data goes 65536 bytes past 4 GiB, so that no chunk offset fits in 32 bits. A
    // failure here counts as Unavailable because it may lie with the file system, which has to
    // keep the file sparse.
    if (!WriteWithMediaDataAt(sourcePath, path, 0x100000000ull + 0x10000, &error))
      return finish(MovieStatus::Unavailable, "cannot build " + name + ": " + error);
  } else if (recipe->rewrite != Recipe::Rewrite::None) {
    std::string error;
    if (!RewriteTracks(sourcePath, path, recipe->rewrite, &error))
      return finish(MovieStatus::Failed, "cannot build " + name + ": " + error);
  } else {
    std::vector<std::string> command = {FfmpegProgram(), "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    // The placeholder is replaced wherever it is a whole argument, also twice, as in the recipe
    // that opens its source two times.
    for (const std::string& arg : recipe->args) command.push_back(arg == "{source}" ? sourcePath : arg);
    command.push_back(path);
    const ProcessResult result = Run(command);
    if (result.exitCode != 0)
      return finish(MovieStatus::Failed,
                    DescribeCommand(command) + " failed (" + std::to_string(result.exitCode) + "): " + result.err);
  }
  return finish(MovieStatus::Ready, "", path);
}

}  // namespace

// Gives the movie with both of its probe results, made on the first request. The pointer belongs
// to the static cache and must not be deleted; it is null unless the status is Ready. The lock is
// held throughout, so that files are made and probed by one thread at a time.
MovieStatus GetMovie(const std::string& name, const GeneratedMovie** movie, std::string* message) {
  std::lock_guard<std::recursive_mutex> guard(CatalogueLock());
  static std::map<std::string, CatalogueEntry> probed;
  *movie = nullptr;
  auto found = probed.find(name);
  if (found == probed.end()) {
    CatalogueEntry entry;
    const MadeFile& file = MakeFile(name);
    entry.status = file.status;
    entry.message = file.message;
    if (file.status == MovieStatus::Ready) {
      auto generated = std::make_unique<GeneratedMovie>();
      generated->name = name;
      generated->path = file.path;
      std::string error;
      // Both views are needed: FindProbedTrack takes the complete list of samples from the first
      // and what the edit lists leave of it from the second.
      if (Probe(file.path, &generated->probe, &error) && ProbeWithEditLists(file.path, &generated->edited, &error)) {
        entry.movie = std::move(generated);
      } else {
        // ffprobe that cannot be started means a missing tool, not a broken movie.
        const bool started = Run({FfprobeProgram(), "-hide_banner", "-version"}).exitCode >= 0;
        entry.status = started ? MovieStatus::Failed : MovieStatus::Unavailable;
        entry.message = started ? error : FfprobeMissing();
      }
    }
    found = probed.emplace(name, std::move(entry)).first;
  }
  *movie = found->second.movie.get();
  *message = found->second.message;
  return found->second.status;
}

int64_t ProbedTrack::ToReferenceTime(int64_t t) const {
  // Converts from the stream's time base to units of 100 ns, rounding halves upwards, for negative
  // times too. With a time base of 1/15360, 512 gives 333333 and 1024 gives 666667.
  return static_cast<int64_t>(std::floor(double(t) * double(tbNum) * 1e7 / double(tbDen) + 0.5));
}

int64_t ProbedTrack::Duration(size_t k) const {
  // One sample has no following time to measure against, so its duration is 0.
  if (raw.size() < 2) return 0;
  // The last sample has no successor either and takes the duration of the one before it. With
  // three samples, k = 2 is reduced to 1.
  const size_t i = std::min(k, raw.size() - 2);
  // Both times are rounded before they are subtracted, so the durations add up to the rounded end
  // without drift. Times of 0, 512 and 1024 at 1/15360 give 333333 and then 333334.
  return ToReferenceTime(raw[i + 1].dts) - ToReferenceTime(raw[i].dts);
}

bool FindProbedTrack(const GeneratedMovie& movie, TrackKind kind, ProbedTrack* track, std::string* why) {
  *track = ProbedTrack();
  // Starts negative so that a status left untouched counts as a failure.
  int32_t status = -1;
  auto file = OpenMovieFile(movie.path, &status);
  if (!file || status < 0) {
    *why = "the parser cannot open " + movie.path;
    return false;
  }
  uint32_t trackId = 0;
  // Stops at the first track of the wanted kind. Track ID 0 stands for "none found yet", which
  // works because the format does not allow 0 as an ID.
  for (uint32_t i = 0; i < file->GetTrackCount() && trackId == 0; ++i) {
    if (file->GetTrack(i)->GetKind() != kind) continue;
    track->index = i;
    track->sampleCount = file->GetTrack(i)->GetSampleCount();
    track->timeScale = file->GetTrack(i)->GetTimeScale();
    trackId = file->GetTrack(i)->GetTrackId();
  }
  if (trackId == 0) {
    *why = "no track of kind " + std::to_string(kind) + " in " + movie.name;
    return false;
  }
  const ProbeStream* stream = nullptr;
  // Parser and ffprobe may number tracks differently, so they are matched by the track ID in the
  // file, which ffprobe shows as the stream's id.
  for (const ProbeStream& s : movie.edited.streams)
    if (s.id == int64_t{trackId}) stream = &s;
  if (!stream || stream->timeBaseNum <= 0 || stream->timeBaseDen <= 0) {
    *why = "ffprobe shows no stream for track ID " + std::to_string(trackId);
    return false;
  }
  track->tbNum = stream->timeBaseNum;
  track->tbDen = stream->timeBaseDen;
  track->raw = movie.probe.PacketsOf(stream->index);
  // The counts must agree before raw[k] can be taken as the packet of sample k, on which
  // everything below rests.
  if (track->raw.size() != track->sampleCount) {
    *why = "ffprobe shows " + std::to_string(track->raw.size()) + " packets for " +
           std::to_string(track->sampleCount) + " samples";
    return false;
  }
  // The file position identifies a sample in both probes, since edit lists change times and flags
  // but not where the data lies. That works only while no two samples share a position, hence the
  // check.
  std::map<int64_t, size_t> byPosition;
  for (size_t k = 0; k < track->raw.size(); ++k) {
    if (!byPosition.emplace(track->raw[k].pos, k).second) {
      *why = "two samples at one position " + std::to_string(track->raw[k].pos);
      return false;
    }
  }
  // Stands in for samples that the edited view leaves out: they are marked as discarded, and
  // listed stays false for them.
  ProbePacket missing;
  missing.discard = true;
  track->edited.assign(track->sampleCount, missing);
  track->listed.assign(track->sampleCount, false);
  // Packets may skip samples but not go back. If samples 0, 1 and 2 lie at 48, 900 and 1500 and
  // the edited view shows 900 and 1500, listed becomes false, true, true.
  size_t previous = 0;
  for (const ProbePacket& packet : movie.edited.PacketsOf(stream->index)) {
    const auto found = byPosition.find(packet.pos);
    // One edit of media (after an empty one or not): each sample at most
    // once, in sample order.
    if (found == byPosition.end() || track->listed[found->second] || (previous > found->second)) {
      *why = "ffprobe's packet at " + std::to_string(packet.pos) + " (edit lists applied) is not the next sample";
      return false;
    }
    previous = found->second;
    track->edited[found->second] = packet;
    track->listed[found->second] = true;
  }
  return true;
}

std::unique_ptr<CMovieFile> OpenMovieFile(const std::string& utf8Path, int32_t* status) {
  // The parser takes UTF-16 paths, so names outside ASCII, such as that of the "non-ascii-path"
  // movie, are converted here.
  const std::u16string widePath = Utf8ToUtf16(utf8Path);
  return std::make_unique<CMovieFile>(widePath.c_str(), status);
}

std::vector<uint8_t> ReadFileRange(const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return bytes;
  // fseeko with off_t is used because offsets in the large-offset movie lie beyond 4 GiB.
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0) {
    bytes.resize(length);
    // All or nothing: if fewer bytes than asked for can be read, the result is empty instead of
    // partly filled.
    if (length > 0 && fread(bytes.data(), 1, length, file) != length) bytes.clear();
  }
  fclose(file);
  return bytes;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return bytes;
  uint8_t block[65536];
  size_t got;
  while ((got = fread(block, 1, sizeof block, in)) > 0) bytes.insert(bytes.end(), block, block + got);
  fclose(in);
  return bytes;
}

std::vector<std::string> TopLevelAtomTypes(const std::string& path) {
  std::vector<std::string> types;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return types;
  struct stat info;
  if (fstat(fileno(file), &info) != 0) {
    fclose(file);
    return types;
  }
  // The file size bounds the walk and gives the length of an atom that runs to the end of the
  // file.
  const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  uint64_t position = 0;
  // Only headers are read and the bodies are skipped by seeking, so a file of several GiB costs no
  // more than a small one. The limit of 1000 atoms ends the walk early in a file made of tiny
  // ones.
  while (position + 8 <= fileSize && types.size() < 1000) {
    uint8_t header[16];
    if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0 || fread(header, 1, 8, file) != 8) break;
    uint64_t size = GetU32(header);
    types.emplace_back(reinterpret_cast<const char*>(header + 4), 4);
    // A declared size of 1 means that the real size follows the type as 64 bits. These are the
    // next 8 bytes, so no further seek is needed.
    if (size == 1) {
      if (fread(header + 8, 1, 8, file) != 8) break;
      size = static_cast<uint64_t>(GetU32(header + 8)) << 32 | GetU32(header + 12);
    } else if (size == 0) {
      size = fileSize - position;
    }
    // A size smaller than a header would keep the position from moving past the atom. Its type is
    // already in the list by then.
    if (size < 8) break;
    position += size;
  }
  fclose(file);
  return types;
}

FourCC FourCCFromTag(const std::string& tag) {
  // A tag that is not exactly four characters long has no code and gives 0.
  return tag.size() == 4 ? MakeFourCC(tag[0], tag[1], tag[2], tag[3]) : 0;
}

// Writes a copy of source whose media data starts at payloadPosition. The output is the remaining
// top-level atoms, the 'moov' with 64-bit chunk offsets, then an 'mdat' that begins right behind
// it and spans the unwritten gap up to the payload. The source needs its 'mdat' before its 'moov',
// since the shift is known only once the payload has been found.
bool WriteWithMediaDataAt(const std::string& source, const std::string& destination, uint64_t payloadPosition,
                          std::string* error) {
  const std::string bytesText = ReadWholeFile(source);
  const auto* bytes = reinterpret_cast<const uint8_t*>(bytesText.data());
  const size_t length = bytesText.size();

  // Top-level atoms of the source: copy everything but 'mdat' and 'moov' as
  // it is, then the rewritten 'moov', then the media data.
  std::vector<uint8_t> head;
  std::vector<uint8_t> moov;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  uint64_t payloadSourcePosition = 0;
  size_t position = 0;
  while (position + 8 <= length) {
    const uint32_t size = GetU32(bytes + position);
    const std::string type(reinterpret_cast<const char*>(bytes + position + 4), 4);
    if (size < 8 || size > length - position) {
      *error = "source has an atom size the rewrite does not handle";
      return false;
    }
    if (type == "mdat") {
      payload = bytes + position + 8;
      payloadLength = size - 8;
      payloadSourcePosition = position + 8;
    } else if (type == "moov") {
      if (payloadPosition < payloadSourcePosition || !payload) {
        *error = "source does not have its media data before its movie header";
        return false;
      }
      // If the payload began at byte 48 and is to begin at 4295032832, each chunk offset grows by
      // 4295032784.
      const uint64_t shift = payloadPosition - payloadSourcePosition;
      std::vector<uint8_t> children;
      if (!RewriteChildren(bytes + position + 8, size - 8, shift, &children, error)) return false;
      PutU32(&moov, static_cast<uint32_t>(children.size() + 8));
      moov.insert(moov.end(), type.begin(), type.end());
      moov.insert(moov.end(), children.begin(), children.end());
    } else if (type != "free" && type != "wide") {
      head.insert(head.end(), bytes + position, bytes + position + size);
    }
    position += size;
  }
  if (!payload || moov.empty()) {
    *error = "source lacks 'mdat' or 'moov'";
    return false;
  }

  std::vector<uint8_t> out = head;
  out.insert(out.end(), moov.begin(), moov.end());
  const uint64_t mdatPosition = out.size();
  // Size 1 announces the 64-bit size after the type, needed because this atom is longer than 32
  // bits can express when the payload lies past 4 GiB.
  PutU32(&out, 1);
  const std::string mdat = "mdat";
  out.insert(out.end(), mdat.begin(), mdat.end());
  // Counted from the first header byte to the end of the payload, gap included, so that the atom
  // ends exactly where the file does.
  PutU64(&out, payloadPosition + payloadLength - mdatPosition);
  // The headers must end at or before the payload, or writing the payload would overwrite them.
  if (out.size() > payloadPosition) {
    *error = "payload position too low";
    return false;
  }

  FILE* file = fopen(destination.c_str(), "wb");
  if (!file) {
    *error = "cannot create " + destination;
    return false;
  }
  // Seeking past the end and writing there leaves a hole, which file systems with sparse files
  // store without using disk blocks.
  bool written = fwrite(out.data(), 1, out.size(), file) == out.size() &&
                 fseeko(file, static_cast<off_t>(payloadPosition), SEEK_SET) == 0 &&
                 fwrite(payload, 1, payloadLength, file) == payloadLength;
  written = fclose(file) == 0 && written;
  if (!written) {
    unlink(destination.c_str());
    *error = "cannot write " + destination;
    return false;
  }
  struct stat info;
  // st_blocks counts 512-byte units actually allocated. More than 64 MiB means that the gap was
  // filled with real zeros, and the file is removed so that it does not take up over 4 GiB of
  // disk.
  if (stat(destination.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_blocks) * 512 > (64u << 20)) {
    unlink(destination.c_str());
    *error = "the file system does not keep the file sparse";
    return false;
  }
  return true;
}

}  // namespace ffmpeg_fixtures
