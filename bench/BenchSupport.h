// What the benchmark programs share: the clock, running ffmpeg quietly, the
// folder for the movies they make, the best of repeated timings and the
// --name=value arguments.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program (searched in PATH) with no input and its output discarded;
// its exit code, or -1.
int RunQuiet(const std::vector<std::string>& command);

// The ffmpeg to run: $FFMPEG, else ffmpeg from PATH.
std::string FfmpegProgram();

// $TMPDIR, else /tmp.
std::string TemporaryFolder();

// The shortest of repeated timings; a negative one (a failed run) is not counted.
struct Best {
  double seconds = -1;
  void Add(double s) {
    if (s >= 0 && (seconds < 0 || s < seconds)) seconds = s;
  }
};

// Takes --name=N off the argument list into *value; false when it is not there.
bool TakeValue(int* argc, char** argv, const char* name, uint32_t* value);
// Takes the flag name off the argument list; false when it is not there.
bool TakeFlag(int* argc, char** argv, const char* name);
