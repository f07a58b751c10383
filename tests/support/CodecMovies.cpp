/*
 * Encodes short test movies with ffmpeg on demand and remembers each outcome for the life of the
 * process. CodecRecipes holds the table of encoder arguments; GetCodecMovie checks the tools,
 * joins a synthetic input with the recipe's arguments, runs ffmpeg and stores either the path or
 * the reason there is none. The cache is keyed by the recipe's name alone, so two recipes must not
 * share a name.
 */
#include "tests/support/CodecMovies.h"

#include <map>
#include <mutex>

#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ToolRunner.h"

namespace codec_movies {

namespace {

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=25:duration=1"};
const std::vector<std::string> kSound = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
// Two channels of different tones.
const std::vector<std::string> kStereo = {"-f", "lavfi", "-i",
                                          "aevalsrc=0.5*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=48000:d=1"};

}  // namespace

const std::vector<CodecRecipe>& CodecRecipes() {
  // The DV recipe scales the 128x96 test picture to 720x576 because that encoder takes only fixed
  // frame sizes, and it stops at 0.4 s, which is 10 frames at 25 per second.
  static const std::vector<CodecRecipe> recipes = {
      {"hevc_hvc1", "hevc-hvc1.mp4", true, "libx265",
       {"-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none:bframes=2"}},
      {"hevc_hev1", "hevc-hev1.mp4", true, "libx265",
       {"-c:v", "libx265", "-tag:v", "hev1", "-pix_fmt", "yuv420p", "-x265-params", "log-level=none"}},
      {"av1", "av1.mp4", true, "libaom-av1", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "100k"}},
      {"vp9", "vp9.mp4", true, "libvpx-vp9", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-b:v", "100k"}},
      {"mjpeg", "mjpeg.mov", true, "mjpeg", {"-c:v", "mjpeg"}},
      {"prores", "prores.mov", true, "prores_ks", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}},
      {"dv", "dv.mov", true, "dvvideo",
       {"-vf", "scale=720:576", "-r", "25", "-t", "0.4", "-c:v", "dvvideo", "-pix_fmt", "yuv420p"}},
      {"ac3", "ac3.mp4", false, "ac3", {"-c:a", "ac3"}},
      {"eac3", "eac3.mp4", false, "eac3", {"-c:a", "eac3"}},
      {"alac16", "alac16.m4a", false, "alac", {"-c:a", "alac", "-sample_fmt", "s16p"}},
      {"alac24", "alac24.m4a", false, "alac", {"-c:a", "alac", "-sample_fmt", "s32p"}},
      {"flac16", "flac16.mp4", false, "flac", {"-c:a", "flac", "-strict", "-2"}},
      {"flac24", "flac24.mp4", false, "flac", {"-c:a", "flac", "-sample_fmt", "s32", "-strict", "-2"}},
      {"opus", "opus.mp4", false, "libopus", {"-c:a", "libopus"}},
      {"pcm_s16be", "pcm-s16be.mov", false, "pcm_s16be", {"-c:a", "pcm_s16be"}},
      {"pcm_s16le", "pcm-s16le.mov", false, "pcm_s16le", {"-c:a", "pcm_s16le"}},
      {"pcm_s24be", "pcm-s24be.mov", false, "pcm_s24be", {"-c:a", "pcm_s24be"}},
      {"pcm_s32be", "pcm-s32be.mov", false, "pcm_s32be", {"-c:a", "pcm_s32be"}},
      {"pcm_f32be", "pcm-f32be.mov", false, "pcm_f32be", {"-c:a", "pcm_f32be"}},
      {"pcm_f64be", "pcm-f64be.mov", false, "pcm_f64be", {"-c:a", "pcm_f64be"}},
      {"mulaw", "mulaw.mov", false, "pcm_mulaw", {"-c:a", "pcm_mulaw"}},
      {"alaw", "alaw.mov", false, "pcm_alaw", {"-c:a", "pcm_alaw"}},
      {"ima4", "ima4.mov", false, "adpcm_ima_qt", {"-c:a", "adpcm_ima_qt"}},
  };
  return recipes;
}

MovieState GetCodecMovie(const CodecRecipe& recipe, std::string* path, std::string* message) {
  static std::mutex lock;
  static std::map<std::string, std::pair<MovieState, std::string>> made;  // name: state, path or message
  // Held while ffmpeg runs too: a second caller for the same recipe waits and then finds the
  // finished entry, instead of encoding into the same file at the same time.
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(recipe.name);
  if (found == made.end()) {
    std::string why;
    std::pair<MovieState, std::string> result{MovieState::Failed, ""};
    if (!ffmpeg_fixtures::ToolsAvailable(&why)) {
      result = {MovieState::Unavailable, why};
    } else if (!ffmpeg_fixtures::HasEncoder(recipe.encoder)) {
      result = {MovieState::Unavailable, std::string("ffmpeg has no encoder ") + recipe.encoder};
    } else {
      const std::string folder = ffmpeg_fixtures::TemporaryFolder();
      const std::string file = folder + "/codec-" + recipe.file;
      std::vector<std::string> command = {"ffmpeg", "-y", "-v", "error"};
      // The choice goes by the recipe's name, not its encoder: "pcm_s16be" starts with "pcm" and
      // gets two channels, while "mulaw" gets the one-channel sine although its encoder is
      // pcm_mulaw.
      const bool stereo = std::string(recipe.name).rfind("pcm", 0) == 0 || recipe.name == std::string("ac3");
      const std::vector<std::string>& input = recipe.video ? kPicture : stereo ? kStereo : kSound;
      command.insert(command.end(), input.begin(), input.end());
      // The recipe's arguments must come after the input and before the file name, since ffmpeg
      // applies output options to the output that follows them.
      command.insert(command.end(), recipe.arguments.begin(), recipe.arguments.end());
      command.push_back(file);
      const tool_runner::ProcessResult run = tool_runner::RunProcess(command, folder);
      if (run.exitCode == 0)
        result = {MovieState::Ready, file};
      else
        result = {MovieState::Failed, "ffmpeg could not make " + file + ": " + run.err};
    }
    // Failed and Unavailable results are stored as well, so a recipe that cannot be made costs one
    // attempt per process.
    found = made.emplace(recipe.name, result).first;
  }
  // Just one of the two outputs is written: the path when Ready, otherwise the message. The other
  // string keeps whatever the caller had in it.
  if (found->second.first == MovieState::Ready)
    *path = found->second.second;
  else
    *message = found->second.second;
  return found->second.first;
}

}  // namespace codec_movies
