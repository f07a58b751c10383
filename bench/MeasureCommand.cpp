// Times a command as a process of its own: the median wall time of its runs
// after one warm-up run, and the largest peak resident memory of the runs.
// The benchmark script runs each program and its peer through it, so that
// both are measured alike.
//
//   halvane_measure [--runs=N] -- COMMAND [ARGUMENTS...]
//
// Prints one line: "<median ms> <peak KiB> <failed runs>". The command's own
// output is discarded.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace {

struct Run {
  double seconds = -1;
  long peakKilobytes = 0;
  bool ok = false;
};

Run RunOnce(const std::vector<char*>& arguments) {
  Run run;
  const auto started = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return run;
  run.seconds = SecondsSince(started);
  run.peakKilobytes = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t runs = 3;
  TakeValue(&argc, argv, "--runs", &runs);
  int first = 1;
  while (first < argc && std::strcmp(argv[first], "--") != 0) ++first;
  if (first + 1 >= argc || runs == 0) {
    std::fprintf(stderr, "usage: halvane_measure [--runs=N] -- COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  std::vector<char*> arguments(argv + first + 1, argv + argc);
  arguments.push_back(nullptr);
  RunOnce(arguments);  // the file in the page cache, the libraries loaded once
  std::vector<double> times;
  long peak = 0;
  int failed = 0;
  for (uint32_t i = 0; i < runs; ++i) {
    const Run run = RunOnce(arguments);
    if (!run.ok) ++failed;
    if (run.seconds >= 0) times.push_back(run.seconds);
    peak = std::max(peak, run.peakKilobytes);
  }
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? -1 : times[times.size() / 2];
  std::printf("%.1f %ld %d\n", median * 1e3, peak, failed);
  return 0;
}
