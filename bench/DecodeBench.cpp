// Throughput of the decoded video pin: a 1920x1080 H.264 movie streamed
// through CDecodedVideoPin (over the FFmpeg toolbox) in the graph host into a
// sink that only counts, against `ffmpeg -i F -map 0:v:0 -pix_fmt bgr24 -f
// null -` on the same file in the same run: the same decode and the same
// conversion to 24-bit BGR, without a graph. Both timings include opening the
// movie. Two movies: one with B-frames (the pin's slot mode, its own decode
// thread) and one without (sequential mode, through the decode worker, its
// toolbox reading ahead on frame threads); each also against ffmpeg decoding
// on one thread.
//
//   halvane_decode_bench [--seconds=N] [--repeat=N]
//     --seconds  length of the 25 frames/s movies (default 4)
//     --repeat   runs of each measurement; the best is reported (default 3)
//
// The movies are encoded once under $TMPDIR or /tmp and reused.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "host/GraphHost.h"
#include "platform/WidePath.h"
#include "decoded/DecodedSource.h"
#include "decoded/DecodedVideoPin.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "decoding/QuickTimeSession.h"

namespace {

// A renderer that counts what it receives and does nothing else.
class CNullSink : public CBaseRenderer {
 public:
  CNullSink() : CBaseRenderer(kClsid, nullptr, nullptr, nullptr) {}
  uint64_t Samples() const { return samples_.load(); }

 protected:
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample*) override {
    samples_.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }

 private:
  static constexpr GUID kClsid = GuidFromText("0E5B3C7A-91D2-4F08-A6B4-2C8D7E9F1A35");
  std::atomic<uint64_t> samples_{0};
};

struct PinRun {
  bool ok = false;
  std::string error;
  double seconds = 0;  // open, connect and stream to the end
  uint64_t frames = 0;
  bool slotMode = false;
};

PinRun StreamThroughPin(const std::string& path) {
  PinRun run;
  const auto started = Clock::now();
  const std::u16string wide = Utf8ToUtf16(path);
  HRESULT hr = E_FAIL;
  auto* source = new CDecodedSource(CreateFfmpegToolbox(), wide.c_str(), &hr);
  auto* sink = new CNullSink;
  source->AddRef();
  sink->AddRef();
  {
    CGraphHost host;
    host.AddFilter(source, WIDE("source"));
    host.AddFilter(sink, WIDE("sink"));
    if (FAILED(hr) || !source->GetVideoPin() || FAILED(host.Connect(source->GetVideoPin(), sink->GetPin(0)))) {
      run.error = "the movie did not open, or its video pin did not connect";
    } else {
      run.slotMode = source->GetVideoPin()->IsSlotMode();
      hr = host.Run();
      if (SUCCEEDED(hr)) hr = host.WaitForEndOfStream(INFINITE);
      host.Stop();
      run.seconds = SecondsSince(started);
      run.frames = sink->Samples();
      const uint64_t expected = source->GetSession()->GetProperties().videoSampleCount;
      if (FAILED(hr)) {
        run.error = "streaming failed";
      } else if (run.frames != expected) {
        run.error = "the pin delivered " + std::to_string(run.frames) + " frames of " + std::to_string(expected);
      } else {
        run.ok = true;
      }
    }
  }
  sink->Release();
  source->Release();
  return run;
}

// A 1080p movie of `seconds` at 25 frames/s, made once and reused.
bool EnsureMovie(uint32_t seconds, bool bframes, std::string* path, std::string* error) {
  *path = TemporaryFolder() + "/halvane-decodebench-1080p-" + std::to_string(seconds) + "s" +
          (bframes ? "-bframes" : "-plain") + ".mp4";
  struct stat st {};
  if (stat(path->c_str(), &st) == 0 && st.st_size > 0) return true;
  const std::string partial = *path + ".partial.mp4";
  const int code = RunQuiet({FfmpegProgram(),
                             "-v",
                             "error",
                             "-y",
                             "-nostdin",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds),
                             "-c:v",
                             "libx264",
                             "-preset",
                             "veryfast",
                             "-pix_fmt",
                             "yuv420p",
                             "-g",
                             "50",
                             "-bf",
                             bframes ? "3" : "0",
                             "-b:v",
                             "8M",
                             partial});
  if (code != 0 || std::rename(partial.c_str(), path->c_str()) != 0) {
    std::remove(partial.c_str());
    *error = "ffmpeg could not encode the 1080p movie (is ffmpeg with libx264 installed?)";
    return false;
  }
  return true;
}

// threads: "0" lets ffmpeg choose (frame threads on every core), "1" decodes on one thread.
double TimeFfmpeg(const std::string& path, const char* threads) {
  const auto started = Clock::now();
  const int code = RunQuiet({FfmpegProgram(), "-v", "error", "-nostdin", "-threads", threads, "-i", path, "-map",
                             "0:v:0", "-pix_fmt", "bgr24", "-f", "null", "-"});
  return code == 0 ? SecondsSince(started) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seconds = 4, repeat = 3;
  TakeValue(&argc, argv, "--seconds", &seconds);
  TakeValue(&argc, argv, "--repeat", &repeat);
  if (argc > 1 || seconds == 0 || repeat == 0) {
    std::fprintf(stderr, "usage: halvane_decode_bench [--seconds=N] [--repeat=N]\n");
    return 2;
  }
  int failures = 0;
  std::printf("== 1920x1080 H.264, %u s at 25 frames/s, decoded to 24-bit BGR; best of %u, open included\n", seconds,
              repeat);
  std::printf("  %-34s %10s %10s %10s %10s\n", "", "pin ms", "ffmpeg ms", "pin fps", "overhead");
  for (const bool bframes : {true, false}) {
    std::string path, error;
    if (!EnsureMovie(seconds, bframes, &path, &error)) {
      std::fprintf(stderr, "halvane_decode_bench: %s\n", error.c_str());
      ++failures;
      continue;
    }
    Best pin, ffmpeg, single;
    uint64_t frames = 0;
    bool slotMode = false;
    bool ok = true;
    // Alternated, so that both see the same state of the machine.
    for (uint32_t r = 0; r < repeat && ok; ++r) {
      const PinRun run = StreamThroughPin(path);
      if (!run.ok) {
        std::fprintf(stderr, "halvane_decode_bench: %s: %s\n", path.c_str(), run.error.c_str());
        ok = false;
        break;
      }
      pin.Add(run.seconds);
      frames = run.frames;
      slotMode = run.slotMode;
      const double f = TimeFfmpeg(path, "0");
      const double f1 = TimeFfmpeg(path, "1");
      if (f < 0 || f1 < 0) {
        std::fprintf(stderr, "halvane_decode_bench: ffmpeg failed on %s\n", path.c_str());
        ok = false;
        break;
      }
      ffmpeg.Add(f);
      single.Add(f1);
    }
    if (!ok) {
      ++failures;
      continue;
    }
    const std::string label =
        std::string(bframes ? "B-frames" : "no B-frames") + (slotMode ? " (slot mode)" : " (sequential)");
    std::printf("  %-34s %10.1f %10.1f %10.1f %9.1f%%\n", label.c_str(), pin.seconds * 1e3, ffmpeg.seconds * 1e3,
                double(frames) / pin.seconds, (pin.seconds / ffmpeg.seconds - 1.0) * 100.0);
    std::printf("  %-34s %10s %10.1f %10s %9.1f%%\n", "  against ffmpeg -threads 1", "", single.seconds * 1e3, "",
                (pin.seconds / single.seconds - 1.0) * 100.0);
  }
  std::printf(
      "  (goal: overhead below 15%%, and the sequential mode as fast as the slot mode: its toolbox\n"
      "   reads samples ahead on frame threads, though each frame comes out of its own sample's call)\n");
  return failures ? 1 : 0;
}
