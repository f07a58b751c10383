// A seek on the decoded video pin to a time, to its first decoded frame:
// the movie opened (over the FFmpeg toolbox), the pin connected to a sink,
// the pin's start set to the time, the graph run until the first frame
// arrives. The benchmark script times this as a process against
// `ffmpeg -ss T -i F -frames:v 1 -f null -`.
//
//   halvane_seek_bench MOVIE SECONDS   (prints the milliseconds from the seek to the frame)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench/BenchSupport.h"
#include "decoded/DecodedSource.h"
#include "decoded/DecodedVideoPin.h"
#include "host/GraphHost.h"
#include "platform/WidePath.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"

namespace {

// A renderer that notes the first sample it receives.
class CFirstFrameSink : public CBaseRenderer {
 public:
  CFirstFrameSink() : CBaseRenderer(kClsid, nullptr, nullptr, nullptr) {}
  // Whether a frame came within the time.
  bool WaitForFrame(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, limit, [this] { return frames_ > 0; });
  }

 protected:
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample*) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++frames_;
    }
    arrived_.notify_all();
    return S_OK;
  }

 private:
  static constexpr GUID kClsid = GuidFromText("7D2E4B91-5A3C-4E6F-9B18-C4D5E6F70812");
  std::mutex lock_;
  std::condition_variable arrived_;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: halvane_seek_bench MOVIE SECONDS\n");
    return 2;
  }
  const std::u16string wide = Utf8ToUtf16(argv[1]);
  const auto start = static_cast<LONGLONG>(std::atof(argv[2]) * 1e7);
  HRESULT hr = E_FAIL;
  auto* source = new CDecodedSource(CreateFfmpegToolbox(), wide.c_str(), &hr);
  auto* sink = new CFirstFrameSink;
  source->AddRef();
  sink->AddRef();
  int code = 1;
  {
    CGraphHost host;
    host.AddFilter(source, WIDE("source"));
    host.AddFilter(sink, WIDE("sink"));
    IMediaSeeking* seeking = nullptr;
    if (SUCCEEDED(hr) && source->GetVideoPin() && SUCCEEDED(host.Connect(source->GetVideoPin(), sink->GetPin(0))) &&
        SUCCEEDED(source->GetVideoPin()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)))) {
      const auto sought = Clock::now();
      LONGLONG at = start, stop = 0;
      hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_NoPositioning);
      if (SUCCEEDED(hr)) hr = host.Run();
      if (SUCCEEDED(hr) && sink->WaitForFrame(std::chrono::seconds(60))) {
        std::printf("%.1f\n", SecondsSince(sought) * 1e3);
        code = 0;
      } else {
        std::fprintf(stderr, "halvane_seek_bench: no frame after the seek to %s s\n", argv[2]);
      }
      host.Stop();
      seeking->Release();
    } else {
      std::fprintf(stderr, "halvane_seek_bench: the movie did not open, or its video pin did not connect\n");
    }
  }
  sink->Release();
  source->Release();
  return code;
}
