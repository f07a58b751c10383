// Throughput of the compressed stream pin: every sample of a large H.264
// movie streamed through a CCompressedStreamPin in the graph host into a sink
// that only counts, against reading the same bytes straight from the file,
// and against `ffmpeg -i F -map 0 -c copy -f null -` on the same file, in the
// same run. Two synthetic movies whose tables differ twenty-fold in size show
// whether the cost of a sample grows with the size of the tables.
//
//   halvane_pin_bench [--minutes=N] [--small=N] [--large=N] [--repeat=N] [--no-ffmpeg]
//   halvane_pin_bench --movie=PATH [--movie=PATH ...] [--repeat=N]
//     --minutes  length of the ffmpeg-made 320x240, 25 frames/s movie (default 120)
//     --small, --large  samples of the two synthetic movies (default 200000, 4000000)
//     --repeat   runs of each measurement; the best is reported (default 3)
//     --movie    only these movies: one line each, "<pin ms> <read ms> <samples> <bytes>"
//
// The ffmpeg-made movie is encoded once (one minute, then repeated by stream
// copy) under $TMPDIR or /tmp and reused; the synthetic movies are sparse files
// whose samples are holes (see SyntheticMovie.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SyntheticMovie.h"
#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "movie/MovieFile.h"
#include "movie/Track.h"
#include "platform/WidePath.h"

namespace {

// A renderer that counts what it receives and does nothing else.
class CCountingSink : public CBaseRenderer {
 public:
  CCountingSink() : CBaseRenderer(kClsid, nullptr, nullptr, nullptr) {}
  uint64_t Samples() const { return samples_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }

 protected:
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample* sample) override {
    samples_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(static_cast<uint64_t>(sample->GetActualDataLength()), std::memory_order_relaxed);
    return S_OK;
  }

 private:
  static constexpr GUID kClsid = GuidFromText("5C1E8B2D-3F4A-4D6B-8E9C-0A1B2C3D4E5F");
  std::atomic<uint64_t> samples_{0};
  std::atomic<uint64_t> bytes_{0};
};

struct PinRun {
  bool ok = false;
  std::string error;
  double openSeconds = 0;    // opening the movie, building and connecting the graph
  double streamSeconds = 0;  // run to end of stream
  uint64_t samples = 0;
  uint64_t bytes = 0;
};

// Streams the movie's video track from the first sample to the last.
PinRun StreamThroughPin(const std::string& path) {
  PinRun run;
  const auto opened = Clock::now();
  const std::u16string wide = Utf8ToUtf16(path);
  int32_t status = -1;
  auto* source = new CTrackSource(wide.c_str(), &status);
  auto* sink = new CCountingSink;
  source->AddRef();
  sink->AddRef();
  {
    CGraphHost host;
    host.AddFilter(source, WIDE("source"));
    host.AddFilter(sink, WIDE("sink"));
    CMovie* movie = source->GetMovieFile() ? source->GetMovieFile()->GetMovie() : nullptr;
    CTrack* video = movie ? movie->GetVideoTrack() : nullptr;
    uint32_t index = 0;
    while (video && movie->GetTrack(index) != video) ++index;
    HRESULT hr = E_FAIL;
    CCompressedStreamPin* pin = video ? source->AddTrackPin(index, &hr) : nullptr;
    if (status < 0 || !pin || FAILED(host.Connect(pin, sink->GetPin(0)))) {
      run.error = "the movie did not open, or its video pin did not connect";
    } else {
      run.openSeconds = SecondsSince(opened);
      const auto started = Clock::now();
      hr = host.Run();
      if (SUCCEEDED(hr)) hr = host.WaitForEndOfStream(INFINITE);
      run.streamSeconds = SecondsSince(started);
      host.Stop();
      run.samples = sink->Samples();
      run.bytes = sink->Bytes();
      const uint64_t expected = video->GetTotalSampleBytes();
      if (FAILED(hr)) {
        run.error = "streaming failed";
      } else if (run.samples != video->GetSampleCount() || run.bytes != expected) {
        run.error = "the pin delivered " + std::to_string(run.samples) + " samples, " + std::to_string(run.bytes) +
                    " bytes; the track has " + std::to_string(video->GetSampleCount()) + ", " +
                    std::to_string(expected);
      } else {
        run.ok = true;
      }
    }
  }
  sink->Release();
  source->Release();
  return run;
}

struct Extent {
  uint64_t offset;
  uint32_t size;
};

// Where every sample of the video track lies, from the movie model (not timed).
bool SampleExtents(const std::string& path, std::vector<Extent>* extents, uint32_t* largest) {
  int32_t status = -1;
  const std::u16string wide = Utf8ToUtf16(path);
  CMovieFile file(wide.c_str(), &status);
  CTrack* video = file.GetMovie() ? file.GetMovie()->GetVideoTrack() : nullptr;
  if (status < 0 || !video) return false;
  extents->resize(video->GetSampleCount());
  for (uint32_t i = 0; i < video->GetSampleCount(); ++i) {
    video->LocateSample(i, &(*extents)[i].offset, &(*extents)[i].size, &status);
    if (status < 0) return false;
  }
  *largest = video->GetMaxSampleSize();
  return true;
}

// Reads the same bytes in the same order, one pread per sample, into one buffer.
double ReadDirect(const std::string& path, const std::vector<Extent>& extents, uint32_t largest, uint64_t* bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<char> buffer(largest ? largest : 1);
  uint64_t total = 0;
  const auto started = Clock::now();
  for (const Extent& e : extents) {
    const ssize_t got = pread(fd, buffer.data(), e.size, static_cast<off_t>(e.offset));
    if (got != static_cast<ssize_t>(e.size)) {
      close(fd);
      return -1;
    }
    total += static_cast<uint64_t>(got);
  }
  const double seconds = SecondsSince(started);
  close(fd);
  *bytes = total;
  return seconds;
}

// A movie of `minutes` of 320x240 H.264 at 25 frames/s: one minute encoded,
// then repeated by stream copy. Reused when it is there.
bool EnsureFfmpegMovie(uint32_t minutes, std::string* path, std::string* error) {
  const std::string base = TemporaryFolder() + "/halvane-pinbench-320x240-";
  *path = base + std::to_string(minutes) + "min.mp4";
  struct stat st {};
  if (stat(path->c_str(), &st) == 0 && st.st_size > 0) return true;
  const std::string minute = base + "1min-source.mp4";
  const std::string partial = *path + ".partial.mp4";
  if (RunQuiet({"ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "lavfi", "-i",
                "testsrc=size=320x240:rate=25:duration=60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                "yuv420p", "-g", "50", "-b:v", "300k", minute}) != 0) {
    *error = "ffmpeg could not encode the one-minute movie (is ffmpeg with libx264 installed?)";
    return false;
  }
  const int copied = RunQuiet({"ffmpeg", "-v", "error", "-y", "-nostdin", "-stream_loop", std::to_string(minutes - 1),
                               "-i", minute, "-map", "0", "-c", "copy", partial});
  std::remove(minute.c_str());
  if (copied != 0 || std::rename(partial.c_str(), path->c_str()) != 0) {
    std::remove(partial.c_str());
    *error = "ffmpeg could not repeat the movie to " + std::to_string(minutes) + " minutes";
    return false;
  }
  return true;
}

void PrintRow(const char* what, double seconds, uint64_t samples, uint64_t bytes) {
  if (seconds < 0) {
    std::printf("  %-44s %10s\n", what, "failed");
    return;
  }
  std::printf("  %-44s %10.1f %12.0f %10.1f %10.1f\n", what, seconds * 1e3, double(samples) / seconds,
              double(bytes) / seconds / 1e6, seconds * 1e9 / double(samples));
}

void PrintHeader() {
  std::printf("  %-44s %10s %12s %10s %10s\n", "", "ms", "samples/s", "MB/s", "ns/sample");
}

// The pin and the direct read on one movie, best of `repeat`; false on failure.
bool Measure(const std::string& path, uint32_t repeat, Best* pinOpen, Best* pinStream, Best* direct,
             uint64_t* samples, uint64_t* bytes) {
  std::vector<Extent> extents;
  uint32_t largest = 0;
  if (!SampleExtents(path, &extents, &largest)) {
    std::fprintf(stderr, "halvane_pin_bench: %s: cannot locate the video samples\n", path.c_str());
    return false;
  }
  for (uint32_t r = 0; r < repeat; ++r) {
    const PinRun run = StreamThroughPin(path);
    if (!run.ok) {
      std::fprintf(stderr, "halvane_pin_bench: %s: %s\n", path.c_str(), run.error.c_str());
      return false;
    }
    pinOpen->Add(run.openSeconds + run.streamSeconds);
    pinStream->Add(run.streamSeconds);
    *samples = run.samples;
    *bytes = run.bytes;
    uint64_t read = 0;
    direct->Add(ReadDirect(path, extents, largest, &read));
    if (read != run.bytes) {
      std::fprintf(stderr, "halvane_pin_bench: %s: the direct read got %llu bytes, the pin %llu\n", path.c_str(),
                   static_cast<unsigned long long>(read), static_cast<unsigned long long>(run.bytes));
      return false;
    }
  }
  return true;
}

// Takes every --movie=PATH off the argument list.
std::vector<std::string> TakeMovies(int* argc, char** argv) {
  std::vector<std::string> movies;
  for (int i = 1; i < *argc;) {
    if (std::strncmp(argv[i], "--movie=", 8) == 0) {
      movies.emplace_back(argv[i] + 8);
      for (int k = i; k + 1 < *argc; ++k) argv[k] = argv[k + 1];
      --*argc;
    } else {
      ++i;
    }
  }
  return movies;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t minutes = 120, small = 200000, large = 4000000, repeat = 3;
  const std::vector<std::string> movies = TakeMovies(&argc, argv);
  if (!movies.empty()) {
    TakeValue(&argc, argv, "--repeat", &repeat);
    if (argc > 1 || repeat == 0) {
      std::fprintf(stderr, "usage: halvane_pin_bench --movie=PATH [--movie=PATH ...] [--repeat=N]\n");
      return 2;
    }
    int failures = 0;
    for (const std::string& path : movies) {
      Best open, stream, direct;
      uint64_t samples = 0, bytes = 0;
      if (!Measure(path, repeat, &open, &stream, &direct, &samples, &bytes)) {
        std::printf("failed\n");
        ++failures;
        continue;
      }
      std::printf("%.2f %.2f %llu %llu\n", stream.seconds * 1e3, direct.seconds * 1e3,
                  static_cast<unsigned long long>(samples), static_cast<unsigned long long>(bytes));
    }
    return failures ? 1 : 0;
  }
  TakeValue(&argc, argv, "--minutes", &minutes);
  TakeValue(&argc, argv, "--small", &small);
  TakeValue(&argc, argv, "--large", &large);
  TakeValue(&argc, argv, "--repeat", &repeat);
  const bool noFfmpeg = TakeFlag(&argc, argv, "--no-ffmpeg");
  if (argc > 1 || minutes == 0 || small == 0 || large == 0 || repeat == 0) {
    std::fprintf(stderr,
                 "usage: halvane_pin_bench [--minutes=N] [--small=N] [--large=N] [--repeat=N] [--no-ffmpeg]\n");
    return 2;
  }
  int failures = 0;

  // Synthetic movies: the same sample sizes and table shape, twenty times the entries.
  std::printf("== synthetic H.264 movies (sparse files: the samples are holes), best of %u\n", repeat);
  PrintHeader();
  double perSample[2] = {-1, -1};
  const uint32_t counts[2] = {small, large};
  for (int m = 0; m < 2; ++m) {
    SyntheticMovieParameters parameters;
    parameters.sampleCount = counts[m];
    parameters.timeRuns = std::max(1u, counts[m] / 50);  // runs of 50 samples
    std::string path, error;
    SyntheticMovieLayout layout;
    if (!EnsureSyntheticMovie(parameters, &path, &layout, &error)) {
      std::fprintf(stderr, "halvane_pin_bench: cannot write the synthetic movie: %s\n", error.c_str());
      ++failures;
      continue;
    }
    Best open, stream, direct;
    uint64_t samples = 0, bytes = 0;
    if (!Measure(path, repeat, &open, &stream, &direct, &samples, &bytes)) {
      ++failures;
      continue;
    }
    const std::string label = std::to_string(counts[m]) + " samples, " + std::to_string(parameters.timeRuns) + " runs";
    PrintRow(("pin, " + label).c_str(), stream.seconds, samples, bytes);
    PrintRow(("direct pread, " + label).c_str(), direct.seconds, samples, bytes);
    perSample[m] = stream.seconds / double(samples);
  }
  if (perSample[0] > 0 && perSample[1] > 0)
    std::printf("  per-sample cost of the pin, large tables / small tables: %.2f\n", perSample[1] / perSample[0]);

  // An ffmpeg-made movie, against ffmpeg on the same file.
  if (!noFfmpeg) {
    std::string path, error;
    if (!EnsureFfmpegMovie(minutes, &path, &error)) {
      std::fprintf(stderr, "halvane_pin_bench: %s\n", error.c_str());
      ++failures;
    } else {
      Best open, stream, direct, ffmpeg;
      uint64_t samples = 0, bytes = 0;
      if (!Measure(path, repeat, &open, &stream, &direct, &samples, &bytes)) {
        ++failures;
      } else {
        for (uint32_t r = 0; r < repeat; ++r) {
          const auto started = Clock::now();
          const int code = RunQuiet({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0", "-c", "copy", "-f",
                                     "null", "-"});
          if (code == 0) ffmpeg.Add(SecondsSince(started));
        }
        std::printf("\n== ffmpeg-made H.264 movie: %u min of 320x240 at 25 frames/s, %llu samples, %.1f MB, best of %u\n",
                    minutes, static_cast<unsigned long long>(samples), double(bytes) / 1e6, repeat);
        std::printf("   %s\n", path.c_str());
        PrintHeader();
        PrintRow("pin: open, connect and stream", open.seconds, samples, bytes);
        PrintRow("pin: stream only", stream.seconds, samples, bytes);
        PrintRow("direct pread of the same bytes", direct.seconds, samples, bytes);
        PrintRow("ffmpeg -i F -map 0 -c copy -f null -", ffmpeg.seconds, samples, bytes);
        if (direct.seconds > 0) std::printf("  pin stream / direct read: %.2f\n", stream.seconds / direct.seconds);
        if (ffmpeg.seconds > 0) {
          std::printf("  pin open+stream / ffmpeg: %.2f\n", open.seconds / ffmpeg.seconds);
        } else {
          std::fprintf(stderr, "halvane_pin_bench: ffmpeg -c copy -f null failed on %s\n", path.c_str());
          ++failures;
        }
      }
    }
  }
  return failures ? 1 : 0;
}
