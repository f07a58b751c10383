// Streams a movie's video through the decoded video pin (over the FFmpeg
// toolbox) into a hashing sink and prints one CSV line per delivered frame:
// its index, start and stop time (100 ns) and the MD5 of its picture as
// top-down blue, green, red rows without the padding that rounds each row to
// 4 bytes: the check to run against `ffmpeg -i F -map 0:v:0 -pix_fmt bgr24
// -f framemd5 -`.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "quicktime/DecodedSource.h"
#include "quicktime/DecodedVideoPin.h"
#include "quicktime/FfmpegToolbox.h"
#include "quicktime/QuickTimeSession.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"

namespace {

// The stream is given up for stalled when no frame arrives for this long.
constexpr DWORD kStallMilliseconds = 60000;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "halvane: %s\n", message.c_str());
  PrintUsage(stderr);
  return kExitFailure;
}

std::string HResultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(hr));
  return text;
}

// Holds one reference to a COM object for the scope.
template <class T>
class CHeld {
 public:
  explicit CHeld(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ~CHeld() {
    if (object_) object_->Release();
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_;
};

std::string OpenFailure(HRESULT hr) {
  if (hr == static_cast<HRESULT>(0x80050002u)) return "the movie toolbox cannot open it as a movie";
  return "the movie toolbox cannot decode it (" + HResultText(hr) + ")";
}

// Runs the graph until the sink has seen the end of the stream; gives up when
// no sample arrives for kStallMilliseconds.
HRESULT StreamToEnd(CGraphHost* host, CSinkFilter* sink, std::string* error) {
  HRESULT hr = host->Run();
  if (FAILED(hr)) {
    *error = "the pin cannot start streaming (" + HResultText(hr) + ")";
    return hr;
  }
  size_t seen = 0;
  for (;;) {
    hr = host->WaitForEndOfStream(kStallMilliseconds);
    if (hr != VFW_E_TIMEOUT) break;
    const size_t now = sink->SampleCount();
    if (now == seen) {
      *error = "the stream stalled: nothing for " + std::to_string(kStallMilliseconds / 1000) + " s after " +
               std::to_string(now) + " samples";
      break;
    }
    seen = now;
  }
  const HRESULT stopped = host->Stop();
  // An error that ended the stream is reported after its end of stream: look
  // at the graph's events once the pin has stopped.
  if (SUCCEEDED(hr)) {
    for (const GraphEvent& event : host->Events()) {
      if (event.code == EC_ERRORABORT && FAILED(static_cast<HRESULT>(event.param1))) {
        hr = static_cast<HRESULT>(event.param1);
        break;
      }
    }
  }
  if (SUCCEEDED(hr) && FAILED(stopped)) {
    *error = "the graph did not stop (" + HResultText(stopped) + ")";
    hr = stopped;
  } else if (FAILED(hr) && error->empty()) {
    *error = "streaming failed (" + HResultText(hr) + ")";
  }
  return hr;
}

// Hashes each frame's rows without their padding.
class CRowHashSink : public CSinkFilter {
 public:
  CRowHashSink(int32_t width, int32_t height, HRESULT* status)
      : CSinkFilter(MEDIATYPE_Video, status), rowBytes_(int64_t{width} * 3), height_(height) {}

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    const int64_t stride = AlignTo4(rowBytes_);
    if (rowBytes_ <= 0 || height_ <= 0 || length < stride * height_) {
      record->md5 = Md5Hex(data, static_cast<size_t>(length));
      return;
    }
    CMd5 md5;
    for (int32_t row = 0; row < height_; ++row) md5.Update(data + row * stride, static_cast<size_t>(rowBytes_));
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (const uint8_t byte : md5.Final()) {
      hex += kHex[byte >> 4];
      hex += kHex[byte & 15];
    }
    record->md5 = std::move(hex);
  }

 private:
  int64_t rowBytes_;
  int32_t height_;
};

}  // namespace

int RunFrames(const std::vector<std::string_view>& args) {
  // frames FILE
  std::vector<std::string_view> files;
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else {
      return UsageError("unknown option '" + std::string(arg) + "' for frames");
    }
  }
  if (files.size() != 1) {
    return UsageError(files.empty() ? "frames needs a FILE"
                                    : "frames takes one FILE, not " + std::to_string(files.size()));
  }
  const std::string file(files[0]);

  const std::u16string widePath = Utf8ToUtf16(file);
  HRESULT hr = S_OK;
  CHeld<CDecodedSource> source(new CDecodedSource(CreateFfmpegToolbox(), widePath.c_str(), &hr));
  if (FAILED(hr)) {
    ReportFileError(file, OpenFailure(hr));
    return kExitFailure;
  }
  CDecodedVideoPin* pin = source->VideoPin();
  if (!pin) {
    ReportFileError(file, "no video track to decode");
    return kExitFailure;
  }
  const MovieProperties& properties = source->Session()->Properties();
  HRESULT sinkStatus = S_OK;
  CHeld<CRowHashSink> sink(new CRowHashSink(properties.width, properties.height, &sinkStatus));
  std::vector<SinkSample> samples;
  {
    CGraphHost host;
    if (FAILED(sinkStatus) || FAILED(hr = host.AddFilter(source.get(), u"source")) ||
        FAILED(hr = host.AddFilter(sink.get(), u"frames"))) {
      ReportFileError(file, "cannot build the graph (" + HResultText(FAILED(sinkStatus) ? sinkStatus : hr) + ")");
      return kExitFailure;
    }
    hr = host.Connect(pin, sink->GetPin(0));
    if (FAILED(hr)) {
      ReportFileError(file, "the video pin does not connect to the sink (" + HResultText(hr) + ")");
      return kExitFailure;
    }
    std::string error;
    if (FAILED(StreamToEnd(&host, sink.get(), &error))) {
      ReportFileError(file, "video: " + error);
      return kExitFailure;
    }
    samples = sink->Samples();
  }

  COutputBuffer out(stdout);
  out.Append("index,start,stop,md5\n");
  for (size_t i = 0; i < samples.size() && !out.Failed(); ++i) {
    const SinkSample& sample = samples[i];
    out.Reserve(3 * 20 + 3 + 1 + sample.md5.size());
    out.AppendUnsigned(i);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.start);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.stop);
    out.AppendCharUnchecked(',');
    out.Append(sample.md5);
    out.AppendCharUnchecked('\n');
  }
  if (!out.Flush()) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
