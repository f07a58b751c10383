// halvane dump FILE -o DIR [--compressed] [--start SECONDS] [--stop SECONDS]
//
// Loads the movie into the filter through the module, connects each of the
// filter's pins to a sink that writes what it receives (tools/StreamWriters.h),
// seeks every pin to the start and stop asked for, runs the graph to the end
// (or the stop) and sums up what was written.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host/GraphHost.h"
#include "platform/WidePath.h"
#include "tools/CommandSupport.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"
#include "tools/StreamWriters.h"
#include "dshow/PlayerInterfaces.h"

namespace {

// The stream is given up for stalled when no sample arrives for this long.
constexpr auto kStall = std::chrono::seconds(60);
constexpr DWORD kPollMilliseconds = 200;

struct DumpOptions {
  std::string file;
  std::string dir;
  std::string module;
  bool compressed = false;
  bool hasStart = false, hasStop = false;
  int64_t start = 0;  // 100 ns
  int64_t stop = INT64_MAX;
};

int64_t SecondsToReference(double seconds) { return static_cast<int64_t>(std::llround(seconds * 1e7)); }

// One pin with its sink and writer.
struct Stream {
  FilterPin pin;
  std::string base;  // "video", "audio", ...
  CComRef<IMediaSeeking> seeking;
  int64_t duration = 0;
  std::unique_ptr<CStreamWriter> writer;
  CComRef<CWriterSink> sink;  // released before the writer it feeds
};

std::string Seconds(int64_t reference) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(reference) / 1e7);
  return text;
}

// The base name of a pin's files: by the major type it offers first.
std::string BaseName(const FilterPin& pin, std::vector<std::string>* used) {
  std::string base = "stream";
  CComRef<IEnumMediaTypes> types;
  if (SUCCEEDED(pin.pin->EnumMediaTypes(types.Out())) && types) {
    AM_MEDIA_TYPE* type = nullptr;
    if (types->Next(1, &type, nullptr) == S_OK && type) {
      if (type->majortype == MEDIATYPE_Video) base = "video";
      if (type->majortype == MEDIATYPE_Audio) base = "audio";
      if (type->majortype == kMediaTypeSubtitle) base = "subtitles";
      DeleteMediaType(type);
    }
  }
  std::string name = base;
  for (int n = 2; std::find(used->begin(), used->end(), name) != used->end(); ++n) name = base + std::to_string(n);
  used->push_back(name);
  return name;
}

class CProgress {
 public:
  explicit CProgress(int64_t total) : enabled_(isatty(STDERR_FILENO) == 1), total_(total) {}
  void Show(int64_t done) {
    if (!enabled_ || total_ <= 0) return;
    const double fraction = std::clamp(static_cast<double>(done) / static_cast<double>(total_), 0.0, 1.0);
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f s of %.1f s", bar, static_cast<int>(fraction * 100),
                 static_cast<double>(std::max<int64_t>(done, 0)) / 1e7, static_cast<double>(total_) / 1e7);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", 72, "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  int64_t total_;
  bool shown_ = false;
};

int ParseDumpOptions(const std::vector<std::string_view>& args, DumpOptions* options) {
  std::vector<std::string_view> files;
  std::string error;
  int status = WalkCommandLine(args, &files, [&](size_t* at) {
    size_t& i = *at;
    const std::string_view arg = args[i];
    std::string value;
    if (arg == "--compressed") {
      options->compressed = true;
    } else if (TakeModuleOption(args, &i, &options->module, &error)) {
      if (!error.empty()) return CommandLineError(error);
    } else if (TakeOptionValue(args, &i, {"-o", "--output"}, &value, &error)) {
      if (!error.empty() || value.empty()) return CommandLineError("-o needs the folder to write into");
      options->dir = value;
    } else if (TakeOptionValue(args, &i, {"--start", "--stop"}, &value, &error)) {
      const bool start = arg.substr(0, 7) == "--start";
      const char* name = start ? "--start" : "--stop";
      double seconds = 0;
      if (!error.empty() || !ParseSeconds(value, &seconds)) {
        return CommandLineError(std::string(name) + " needs a time in seconds (such as 1.5), not '" + value + "'");
      }
      (start ? options->hasStart : options->hasStop) = true;
      (start ? options->start : options->stop) = SecondsToReference(seconds);
    } else {
      return CommandLineError("unknown option '" + std::string(arg) + "' for dump");
    }
    return kNextArgument;
  });
  if (status == kNextArgument) status = TakeOneFile(files, "dump", &options->file);
  if (status != kNextArgument) return status;
  if (options->dir.empty()) return CommandLineError("dump needs -o DIR, the folder to write into");
  if (options->hasStop && options->stop <= options->start) {
    return CommandLineError("--stop must come after --start");
  }
  return kExitOk;
}

// Runs the graph until every stream has ended or passed the stop. The error
// that ended the streaming, if any.
HRESULT RunToEnd(CGraphHost* host, std::vector<Stream>* streams, const DumpOptions& options, bool relativeStamps,
                 std::string* error) {
  int64_t total = 0;
  for (const Stream& s : *streams) total = std::max(total, std::min(s.duration, options.stop) - options.start);
  CProgress progress(total);

  HRESULT hr = host->Run();
  if (FAILED(hr)) {
    *error = "the graph cannot run: " + HResultText(hr);
    return hr;
  }
  auto lastChange = std::chrono::steady_clock::now();
  size_t lastCount = 0;
  for (;;) {
    hr = host->WaitForEndOfStream(kPollMilliseconds);
    if (hr != VFW_E_TIMEOUT) break;
    // The slowest stream still going tells how far the dump has come.
    bool allDone = true;
    int64_t done = INT64_MAX;
    size_t count = 0;
    for (const Stream& s : *streams) {
      count += s.sink->SampleCount();
      if (s.sink->EndOfStreamSeen() || s.sink->PassedStop()) continue;
      allDone = false;
      const int64_t reached = s.sink->Reached();
      done = std::min(done, reached == INT64_MIN ? 0 : (relativeStamps ? reached : reached - options.start));
    }
    if (allDone) {
      hr = S_OK;
      break;
    }
    progress.Show(done);
    const auto now = std::chrono::steady_clock::now();
    if (count != lastCount) {
      lastCount = count;
      lastChange = now;
    } else if (now - lastChange > kStall) {
      *error = "the streams stalled: nothing for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStall).count()) + " s after " +
               std::to_string(count) + " samples";
      hr = VFW_E_TIMEOUT;
      break;
    }
  }
  progress.Clear();
  const HRESULT stopped = host->Stop();
  if (FAILED(hr) && error->empty()) *error = "streaming failed: " + HResultText(hr);
  if (SUCCEEDED(hr) && FAILED(stopped)) {
    *error = "the graph did not stop: " + HResultText(stopped);
    hr = stopped;
  }
  return hr;
}

void PrintSummary(const DumpOptions& options, const std::vector<Stream>& streams, bool relativeStamps) {
  std::printf("dumped %s into %s\n", DisplayName(options.file).c_str(), DisplayName(options.dir).c_str());
  uint64_t files = 0, bytes = 0, samples = 0;
  for (const Stream& s : streams) {
    const CStreamWriter& w = *s.writer;
    int64_t first = 0, last = 0;
    std::string span = "nothing written";
    if (w.Span(&first, &last)) {
      const int64_t shift = relativeStamps ? options.start : 0;
      span = Seconds(first + shift) + " to " + Seconds(last + shift) + " (" + Seconds(last - first) + ")";
    }
    std::printf("  %s (%s, pin \"%s\"): %" PRIu64 " samples, %s\n", w.Description().c_str(), s.base.c_str(),
                DisplayName(s.pin.name).c_str(), w.GetSamplesWritten(), span.c_str());
    if (w.GetSamplesDropped()) {
      std::printf("    %" PRIu64 " samples could not be converted and were left out\n", w.GetSamplesDropped());
    }
    for (const WrittenFile& f : w.Files()) {
      std::printf("    %-40s %12" PRIu64 " bytes\n", DisplayName(f.path).c_str(), f.bytes);
      ++files;
      bytes += f.bytes;
    }
    samples += w.GetSamplesWritten();
  }
  std::printf("in all: %" PRIu64 " files, %" PRIu64 " bytes, %" PRIu64 " samples\n", files, bytes, samples);
}

int Dump(const DumpOptions& options, CModuleClient* client) {
  if (!OpenThroughModule(client, options.module, options.file)) return kExitFailure;
  if (options.compressed) {
    const HRESULT hr = client->GetStreamInfo()->CreateCompressedPins(TRUE, TRUE);
    if (FAILED(hr)) {
      ReportFileError(options.file, std::string(hr == E_MOVIE_NOT_PARSED ? "the filter's parser cannot read it, so "
                                                                          "it has no compressed pins"
                                                                        : "no compressed pins") +
                                        ": CreateCompressedPins returned " + HResultText(hr));
      return kExitFailure;
    }
  }

  std::vector<Stream> streams;
  std::vector<std::string> names;
  std::vector<std::string> skipped;
  for (FilterPin& pin : client->GetPins()) {
    Stream s;
    s.base = BaseName(pin, &names);
    s.pin = std::move(pin);
    HRESULT hr = s.pin.pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(s.seeking.Out()));
    if (FAILED(hr) || !s.seeking) {
      ReportFileError(options.file, "pin \"" + s.pin.name + "\" does not answer IMediaSeeking: " + HResultText(hr));
      return kExitFailure;
    }
    LONGLONG duration = 0;
    if (FAILED(s.seeking->GetDuration(&duration))) duration = 0;
    s.duration = duration;
    if (options.start > 0 && options.start >= s.duration) {
      skipped.push_back(s.pin.name);
      continue;
    }
    streams.push_back(std::move(s));
  }
  if (streams.empty()) {
    ReportFileError(options.file, options.start > 0 ? "--start " + Seconds(options.start) +
                                                          " is at or after the end of every stream"
                                                    : std::string("the filter offers no pins"));
    return kExitFailure;
  }

  std::error_code made;
  std::filesystem::create_directories(options.dir, made);
  if (made || !std::filesystem::is_directory(options.dir, made)) {
    ReportFileError(options.dir, "cannot create the folder" + (made ? ": " + made.message() : std::string()));
    return kExitOutputFailed;
  }

  // The graph is destroyed before the pins and the filter are released.
  const bool relativeStamps = options.compressed;
  int status = kExitOk;
  {
    CGraphHost host;
    HRESULT hr = host.AddFilter(client->Filter(), u"source");
    if (FAILED(hr)) {
      ReportFileError(options.file, "cannot build the graph: " + HResultText(hr));
      return kExitFailure;
    }
    for (Stream& s : streams) {
      HRESULT created = S_OK;
      auto* sink = new CWriterSink(GUID_NULL, &created);
      sink->AddRef();
      s.sink = CComRef<CWriterSink>(sink);
      const std::u16string sinkName = u"write " + Utf8ToUtf16(s.base);
      if (FAILED(created) || FAILED(hr = host.AddFilter(sink, sinkName.c_str()))) {
        ReportFileError(options.file, "cannot build the graph: " + HResultText(FAILED(created) ? created : hr));
        return kExitFailure;
      }
      hr = host.Connect(s.pin.pin.get(), sink->GetPin(0));
      if (FAILED(hr)) {
        ReportFileError(options.file, "pin \"" + s.pin.name + "\" does not connect: " + HResultText(hr));
        return kExitFailure;
      }
      // Decoded streams are cut at the stop here; compressed pins end there themselves.
      const int64_t cut = relativeStamps ? INT64_MAX : options.stop;
      s.writer = CreateStreamWriter(sink->GetConnectionType(), options.dir + "/" + s.base, cut);
      std::string error;
      if (!s.writer->Open(&error)) {
        std::fprintf(stderr, "halvane: %s\n", DisplayName(error).c_str());
        return kExitOutputFailed;
      }
      sink->SetWriter(s.writer.get(), cut);
    }

    for (Stream& s : streams) {
      if (!options.hasStart && !options.hasStop) break;
      LONGLONG start = options.start, stop = options.stop;
      hr = s.seeking->SetPositions(&start, options.hasStart ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning,
                                   &stop, options.hasStop ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning);
      if (FAILED(hr)) {
        ReportFileError(options.file, "pin \"" + s.pin.name + "\" cannot seek to " + Seconds(options.start) + ": " +
                                          HResultText(hr));
        return kExitFailure;
      }
    }

    std::string error;
    hr = RunToEnd(&host, &streams, options, relativeStamps, &error);
    for (Stream& s : streams) {
      std::string writeError;
      if (s.sink->WriteFailed() && status == kExitOk) {
        ReportFileError(options.dir, "out of memory while writing " + s.base);
        status = kExitOutputFailed;
      }
      if (!s.writer->Finish(&writeError) && status == kExitOk) {
        std::fprintf(stderr, "halvane: %s\n", DisplayName(writeError).c_str());
        status = kExitOutputFailed;
      }
    }
    if (FAILED(hr)) {
      ReportFileError(options.file, error);
      if (status == kExitOk) status = kExitFailure;
    }
  }
  if (status == kExitOk || status == kExitFailure) PrintSummary(options, streams, relativeStamps);
  for (const std::string& name : skipped) {
    std::printf("  pin \"%s\" left out: it ends before %s\n", DisplayName(name).c_str(), Seconds(options.start).c_str());
  }
  if (std::fflush(stdout) != 0 && status == kExitOk) status = kExitOutputFailed;
  return status;
}

}  // namespace

int RunDump(const std::vector<std::string_view>& args) {
  DumpOptions options;
  if (const int bad = ParseDumpOptions(args, &options); bad != kExitOk) return bad;
  int status;
  {
    CModuleClient client;
    status = Dump(options, &client);
    // The pins and sinks went with the streams; the client releases the filter and unloads.
  }
  return status;
}
