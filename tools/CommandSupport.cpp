#include "tools/CommandSupport.h"

#include <cinttypes>
#include <cstdio>

#include "filter/MovieErrors.h"
#include "platform/WidePath.h"
#include "decoded/DecodedSource.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"

std::string HResultHex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(hr));
  return text;
}

int WalkCommandLine(const std::vector<std::string_view>& args, std::vector<std::string_view>* files,
                    const std::function<int(size_t* i)>& option) {
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      files->push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else {
      const int status = option(&i);
      if (status != kNextArgument) return status;
    }
  }
  return kNextArgument;
}

int TakeOneFile(const std::vector<std::string_view>& files, const std::string& command, std::string* file) {
  if (files.empty()) return CommandLineError(command + " needs a FILE");
  if (files.size() > 1) return CommandLineError(command + " takes one FILE, not " + std::to_string(files.size()));
  *file = std::string(files[0]);
  return kNextArgument;
}

bool ConnectToSink(CGraphHost* host, IBaseFilter* source, IPin* pin, CSinkFilter* sink, HRESULT sinkStatus,
                   LPCWSTR sinkName, const std::string& pinName, std::string* error) {
  HRESULT hr = S_OK;
  if (FAILED(sinkStatus) || FAILED(hr = host->AddFilter(source, u"source")) ||
      FAILED(hr = host->AddFilter(sink, sinkName))) {
    *error = "cannot build the graph (" + HResultHex(FAILED(sinkStatus) ? sinkStatus : hr) + ")";
    return false;
  }
  hr = host->Connect(pin, sink->GetPin(0));
  if (FAILED(hr)) {
    *error = pinName + " does not connect to the sink (" + HResultHex(hr) + ")";
    return false;
  }
  return true;
}

HRESULT StreamToEnd(CGraphHost* host, CSinkFilter* sink, std::string* error, const StreamToEndOptions& options) {
  HRESULT hr = host->Run();
  if (FAILED(hr)) {
    *error = "the pin cannot start streaming (" + HResultHex(hr) + ")";
    return hr;
  }
  size_t seen = 0;
  for (;;) {
    hr = host->WaitForEndOfStream(kStallMilliseconds);
    if (hr != VFW_E_TIMEOUT) break;
    const size_t now = sink->SampleCount();
    if (now == seen) {
      *error = std::string("the stream stalled: ") + options.missing + " for " +
               std::to_string(kStallMilliseconds / 1000) + " s after " + std::to_string(now) + " samples";
      break;
    }
    seen = now;
  }
  const HRESULT stopped = host->Stop();
  // An error that ended the stream is reported after its end of stream: look
  // at the graph's events once the pin has stopped.
  if (options.errorEvents && SUCCEEDED(hr)) {
    for (const GraphEvent& event : host->Events()) {
      if (event.code == EC_ERRORABORT && FAILED(static_cast<HRESULT>(event.param1))) {
        hr = static_cast<HRESULT>(event.param1);
        break;
      }
    }
  }
  if (SUCCEEDED(hr) && FAILED(stopped)) {
    *error = "the graph did not stop (" + HResultHex(stopped) + ")";
    hr = stopped;
  } else if (FAILED(hr) && error->empty()) {
    *error = "streaming failed (" + HResultHex(hr) + ")";
  }
  return hr;
}

std::string ToolboxOpenFailure(HRESULT hr) {
  if (hr == E_MOVIE_QT_OPEN) return "the movie toolbox cannot open it as a movie";
  return "the movie toolbox cannot decode it (" + HResultHex(hr) + ")";
}

CDecodedSource* OpenDecodedSource(const std::string& path) {
  const std::u16string widePath = Utf8ToUtf16(path);
  HRESULT hr = S_OK;
  CDecodedSource* source = new CDecodedSource(CreateFfmpegToolbox(), widePath.c_str(), &hr);
  if (FAILED(hr)) {
    source->AddRef();
    source->Release();
    ReportFileError(path, ToolboxOpenFailure(hr));
    return nullptr;
  }
  return source;
}
