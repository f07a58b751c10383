// Streams one track through a compressed stream pin (a subtitle track through
// the subtitle pin, as UTF-8 lines) into a hashing sink, as a decoder or
// renderer downstream of the filter would receive it, and prints one CSV line
// per delivered sample: the check to run against ffmpeg's framemd5 output.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "compressed/SubtitleStreamPin.h"
#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/MovieFile.h"
#include "movie/MovieMetadata.h"
#include "parser/FourCC.h"
#include "platform/WidePath.h"
#include "tools/CommandSupport.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"
#include "tools/TrackFacts.h"

namespace {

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

}  // namespace

int RunHash(const HashOptions& options) {
  const std::u16string widePath = Utf8ToUtf16(options.file);
  // The labels a subtitle pin names its track by: they outlive the source's pins.
  std::unique_ptr<CMovieMetadata> metadata;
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
    metadata = std::make_unique<CMovieMetadata>(movie);
    if (metadata->IsSubtitleTrack(index)) {
      hr = S_OK;
      auto* subtitles = new CSubtitleStreamPin(movie->GetTrack(index), movie, metadata.get(), source.get(),
                                               reinterpret_cast<LPCWSTR>(u"Subtitle Output"), &hr);
      if (SUCCEEDED(hr) && subtitles->BuildSubtitleTypes() > 0)
        pin = subtitles;
      else
        delete subtitles;  // leaves the source's pins
    }
  }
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
    if (!ConnectToSink(&host, source.get(), pin, sink.get(), sinkStatus, u"hash", trackName + ": the pin", &error)) {
      ReportFileError(options.file, error);
      return kExitFailure;
    }
    StreamToEndOptions streaming;
    streaming.missing = "no sample";
    streaming.errorEvents = false;
    if (FAILED(StreamToEnd(&host, sink.get(), &error, streaming))) {
      ReportFileError(options.file, trackName + ": " + error);
      return kExitFailure;
    }
    samples = sink->Samples();
  }

  static const std::string kEmptyMd5 = Md5Hex("", 0);
  COutputBuffer out(stdout);
  // index: the sample's number in its track; start and stop: presentation times.
  out.Append("index,start,stop,size,sync,preroll,md5\n");
  for (size_t i = 0; i < samples.size() && !out.Failed(); ++i) {
    const SinkSample& sample = samples[i];
    const std::string& md5 = sample.size > 0 ? sample.md5 : kEmptyMd5;
    const int64_t number = sample.mediaTimeResult == S_OK ? sample.mediaStart : static_cast<int64_t>(i);
    out.Reserve(4 * 20 + 6 + 4 + md5.size());  // four numbers, six commas, two digits, the newline
    out.AppendSigned(number);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.segmentStart + sample.start);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.segmentStart + sample.stop);
    out.AppendCharUnchecked(',');
    out.AppendSigned(sample.size);
    out.AppendCharUnchecked(',');
    out.AppendCharUnchecked(sample.sync ? '1' : '0');
    out.AppendCharUnchecked(',');
    out.AppendCharUnchecked(sample.preroll ? '1' : '0');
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
