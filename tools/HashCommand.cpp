// Streams one track through a compressed stream pin into a hashing sink, as a
// decoder downstream of the filter would receive it, and prints one CSV line
// per delivered sample: the check to run against ffmpeg's framemd5 output.
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/MovieFile.h"
#include "parser/FourCC.h"
#include "platform/WidePath.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"
#include "tools/TrackFacts.h"

namespace {

// The stream is given up for stalled when no sample arrives for this long.
constexpr DWORD kStallMilliseconds = 60000;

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

// Why the file gave no movie, in the words the other commands use.
std::string OpenFailure(const std::string& path) {
  std::string reason;
  if (OpenMovieFile(path, &reason)) reason = "not a movie: no readable 'moov' atom";
  return reason;
}

// The track to stream: the one asked for, else the chosen video track, else the
// chosen audio track. All ones (with *error set) when there is none.
uint32_t ChooseTrack(const CMovie* movie, const HashOptions& options, std::string* error) {
  if (options.hasTrack) {
    if (options.track < movie->GetTrackCount()) return options.track;
    *error = "no such track: " + std::to_string(options.track) + " (the movie has " +
             std::to_string(movie->GetTrackCount()) + " tracks, numbered from 0)";
    return 0xFFFFFFFF;
  }
  uint32_t index = FindTrackIndex(movie, movie->GetVideoTrack());
  if (index == 0xFFFFFFFF) index = FindTrackIndex(movie, movie->GetAudioTrack());
  if (index == 0xFFFFFFFF) *error = "no such track: the movie has no video or audio track (choose one with --track N)";
  return index;
}

// Runs the graph until the sink has seen the end of the stream. Gives up when
// no sample arrives for kStallMilliseconds.
HRESULT StreamToEnd(CGraphHost* host, CHashSink* sink, std::string* error) {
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
      *error = "the stream stalled: no sample for " + std::to_string(kStallMilliseconds / 1000) + " s after " +
               std::to_string(now) + " samples";
      break;
    }
    seen = now;
  }
  const HRESULT stopped = host->Stop();
  if (SUCCEEDED(hr) && FAILED(stopped)) {
    *error = "the graph did not stop (" + HResultText(stopped) + ")";
    hr = stopped;
  } else if (FAILED(hr) && error->empty()) {
    *error = "streaming failed (" + HResultText(hr) + ")";
  }
  return hr;
}

}  // namespace

int RunHash(const HashOptions& options) {
  const std::u16string widePath = Utf8ToUtf16(options.file);
  int32_t status = 0;
  CHeld<CTrackSource> source(new CTrackSource(widePath.c_str(), &status));
  CMovie* movie = source->GetMovieFile() ? source->GetMovieFile()->GetMovie() : nullptr;
  if (status < 0 || !movie) {
    ReportFileError(options.file, OpenFailure(options.file));
    return kExitFailure;
  }

  std::string error;
  const uint32_t index = ChooseTrack(movie, options, &error);
  if (index == 0xFFFFFFFF) {
    ReportFileError(options.file, error);
    return kExitFailure;
  }
  const std::string trackName = "track " + std::to_string(index);

  HRESULT hr = S_OK;
  CCompressedStreamPin* pin = source->AddTrackPin(index, &hr);
  if (!pin) {
    const TrackFacts facts = CollectTrackFacts(movie, index);
    std::string what = trackName + " (" + TrackKindName(facts.kind);
    if (facts.format != 0) what += ", '" + FourCCToString(facts.format) + "'";
    ReportFileError(options.file, what + "): no media type describes its codec, so it cannot be streamed");
    return kExitFailure;
  }

  HRESULT sinkStatus = S_OK;
  CHeld<CHashSink> sink(new CHashSink(GUID_NULL, &sinkStatus));
  std::vector<SinkSample> samples;
  {
    CGraphHost host;
    if (FAILED(sinkStatus) || FAILED(hr = host.AddFilter(source.get(), u"source")) ||
        FAILED(hr = host.AddFilter(sink.get(), u"hash"))) {
      ReportFileError(options.file, "cannot build the graph (" + HResultText(FAILED(sinkStatus) ? sinkStatus : hr) + ")");
      return kExitFailure;
    }
    hr = host.Connect(pin, sink->GetPin(0));
    if (FAILED(hr)) {
      ReportFileError(options.file, trackName + ": the pin does not connect to the sink (" + HResultText(hr) + ")");
      return kExitFailure;
    }
    if (FAILED(StreamToEnd(&host, sink.get(), &error))) {
      ReportFileError(options.file, trackName + ": " + error);
      return kExitFailure;
    }
    samples = sink->Samples();
  }

  static const std::string kEmptyMd5 = Md5Hex("", 0);
  COutputBuffer out(stdout);
  out.Append("index,start,stop,size,sync,md5\n");
  for (size_t i = 0; i < samples.size() && !out.Failed(); ++i) {
    const SinkSample& sample = samples[i];
    const std::string& md5 = sample.size > 0 ? sample.md5 : kEmptyMd5;
    out.Reserve(4 * 20 + 5 + 2 + md5.size());  // four numbers, five commas, the sync digit, the newline
    out.AppendUnsigned(i);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.start);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.stop);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.size);
    out.AppendCharUnchecked(',');
    out.AppendCharUnchecked(sample.sync ? '1' : '0');
    out.AppendCharUnchecked(',');
    out.Append(md5);
    out.AppendCharUnchecked('\n');
  }
  if (!out.Flush()) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
