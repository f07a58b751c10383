// The whole filter's load against ffprobe -show_streams on the same movie,
// each as a process of its own, side by side in one run: wall time (mean of
// the runs) and peak resident memory (the largest of the runs), and their
// ratios.
//
// The filter's load is what a client does to open a movie: load the module
// MERLOX.ax, create the source filter through DllGetClassObject, load the
// file through IFileSourceFilter, read the three stream-information records
// and walk the pins; then release it all.
//
//   halvane_load_bench MODULE MOVIE [--runs=N]
//   halvane_load_bench --load-once MODULE MOVIE   (one load: the measured child)
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "dshow/Streams.h"
#include "filter/MovieStreamInfo.h"
#include "platform/WidePath.h"

namespace {

constexpr CLSID kMovieSourceClsid = GuidFromText("B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2");

int LoadOnce(const char* module, const char* movie) {
  void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", module, dlerror());
    return 2;
  }
  using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!getClassObject) return 2;
  IClassFactory* factory = nullptr;
  if (FAILED(getClassObject(kMovieSourceClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return 2;
  IBaseFilter* filter = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
  factory->Release();
  if (FAILED(hr)) return 2;
  IFileSourceFilter* source = nullptr;
  IMovieStreamInfo* info = nullptr;
  filter->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source));
  filter->QueryInterface(IID_IMovieStreamInfo, reinterpret_cast<void**>(&info));
  const std::u16string wide = Utf8ToUtf16(movie);
  hr = source ? source->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr) : E_NOINTERFACE;
  int pins = 0;
  if (SUCCEEDED(hr) && info) {
    VideoStreamInfo video{};
    AudioStreamInfo audio{};
    MovieInfo whole{};
    info->GetVideoStreamInfo(&video);
    info->GetAudioStreamInfo(&audio);
    info->GetMovieInfo(&whole);
    IEnumPins* each = nullptr;
    if (SUCCEEDED(filter->EnumPins(&each)) && each) {
      IPin* pin = nullptr;
      while (each->Next(1, &pin, nullptr) == S_OK) {
        ++pins;
        pin->Release();
      }
      each->Release();
    }
  }
  if (info) info->Release();
  if (source) source->Release();
  filter->Release();
  if (FAILED(hr)) {
    std::fprintf(stderr, "the filter's load failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  return pins > 0 ? 0 : 1;
}

struct Measure {
  double seconds = 0;  // sum over the runs
  long peakKilobytes = 0;
  int failures = 0;
};

// Runs the command as a child process: wall time and its peak resident memory.
void RunMeasured(const std::vector<std::string>& command, Measure* measure) {
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    ++measure->failures;
    return;
  }
  measure->seconds += SecondsSince(start);
  measure->peakKilobytes = std::max(measure->peakKilobytes, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++measure->failures;
}

std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "halvane_load_bench";
  path[length] = 0;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--load-once") == 0) return LoadOnce(argv[2], argv[3]);
  uint32_t runs = 10;
  TakeValue(&argc, argv, "--runs", &runs);
  if (argc != 3 || runs == 0) {
    std::fprintf(stderr, "usage: halvane_load_bench MODULE MOVIE [--runs=N]\n");
    return 2;
  }
  const std::string self = SelfPath(), module = argv[1], movie = argv[2];
  const char* ffprobe = std::getenv("FFPROBE");
  const std::string probe = ffprobe && *ffprobe ? ffprobe : "ffprobe";
  Measure filter, reference;
  // One of each first, so that both read the file from the page cache.
  Measure warm;
  RunMeasured({self, "--load-once", module, movie}, &warm);
  RunMeasured({probe, "-v", "error", "-show_streams", movie}, &warm);
  for (uint32_t i = 0; i < runs; ++i) {
    RunMeasured({self, "--load-once", module, movie}, &filter);
    RunMeasured({probe, "-v", "error", "-show_streams", movie}, &reference);
  }
  const double filterMs = filter.seconds / runs * 1000, referenceMs = reference.seconds / runs * 1000;
  std::printf("  %-26s %8.1f ms %8ld KiB peak (mean of %u runs%s)\n", "the filter's load", filterMs,
              filter.peakKilobytes, runs, filter.failures ? ", some failed" : "");
  std::printf("  %-26s %8.1f ms %8ld KiB peak (mean of %u runs%s)\n", "ffprobe -show_streams", referenceMs,
              reference.peakKilobytes, runs, reference.failures ? ", some failed: its samples are holes" : "");
  if (filterMs > 0 && filter.peakKilobytes > 0) {
    std::printf("  the filter's load is %.2f times as fast, with %.2f of the memory\n", referenceMs / filterMs,
                static_cast<double>(filter.peakKilobytes) / static_cast<double>(reference.peakKilobytes));
  }
  return filter.failures ? 1 : 0;
}
