// ffmpeg's decode of one sound stream of a movie, the oracle of the tests
// that switch or choose sound tracks.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ToolRunner.h"

namespace ffmpeg_sound {

// `ffmpeg -i PATH -map 0:a:STREAM -f s16le`: 16-bit samples, interleaved;
// empty when ffmpeg fails.
inline std::vector<int16_t> DecodedPcm(const std::string& path, int stream) {
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string out = folder + "/sound-" + std::to_string(std::hash<std::string>{}(path)) + "-a" +
                          std::to_string(stream) + ".raw";
  const tool_runner::ProcessResult run = tool_runner::RunProcess(
      {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", path, "-map", "0:a:" + std::to_string(stream), "-f", "s16le", out},
      folder);
  if (run.exitCode != 0) return {};
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return pcm;
}

}  // namespace ffmpeg_sound
