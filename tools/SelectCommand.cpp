// halvane select FILE --track N [--track M ...]: chooses tracks through the
// filter's IAMStreamSelect, as a player does, and streams the pin of each
// chosen track's kind (compressed video and audio, subtitles) into a hashing
// sink, printing track,index,start,stop,size,sync,preroll,md5 per sample: the
// lines of `hash` for that track, reached through the stream selection.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "dshow/PlayerInterfaces.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/Movie.h"
#include "movie/MovieMetadata.h"
#include "platform/WidePath.h"
#include "tools/CommandSupport.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"

namespace {

// The stream of IAMStreamSelect for each track of the file (all ones for
// tracks it does not list), and the pin name of its kind: the filter lists
// video and audio tracks and subtitle tracks, in file order.
struct Selectable {
  LONG stream = -1;
  const char16_t* pin = nullptr;
};

std::vector<Selectable> MapStreams(CMovie* movie) {
  const CMovieMetadata metadata(movie);
  std::vector<Selectable> map(movie->GetTrackCount());
  LONG next = 0;
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) {
    const TrackKind kind = movie->GetTrack(i)->GetKind();
    if (kind == TrackKindVideo) map[i] = {next++, u"Video Output"};
    else if (kind == TrackKindAudio) map[i] = {next++, u"Audio Output"};
    else if (metadata.IsSubtitleTrack(i)) map[i] = {next++, u"Subtitle Output"};
  }
  return map;
}

}  // namespace

int RunSelect(const std::vector<std::string_view>& args) {
  std::string file, module, error;
  std::vector<uint32_t> tracks;
  std::vector<std::string_view> files;
  int status = WalkCommandLine(args, &files, [&](size_t* at) {
    std::string value;
    if (TakeModuleOption(args, at, &module, &error)) return error.empty() ? kNextArgument : CommandLineError(error);
    if (TakeOptionValue(args, at, {"--track"}, &value, &error)) {
      if (!error.empty()) return CommandLineError(error);
      uint32_t n = 0;
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
        return CommandLineError("--track needs a track index (0, 1, ...), not '" + value + "'");
      tracks.push_back(n);
      return kNextArgument;
    }
    return CommandLineError("unknown option '" + std::string(args[*at]) + "' for select");
  });
  if (status == kNextArgument) status = TakeOneFile(files, "select", &file);
  if (status != kNextArgument) return status;
  if (tracks.empty()) return CommandLineError("select needs --track N, the tracks to choose");

  std::string reason;
  const std::unique_ptr<CMovieFile> parsed = OpenMovieFile(file, &reason);
  if (!parsed) {
    ReportFileError(file, reason);
    return kExitFailure;
  }
  const std::vector<Selectable> map = MapStreams(parsed->GetMovie());
  for (uint32_t track : tracks)
    if (track >= map.size() || map[track].stream < 0) {
      ReportFileError(file, "track " + std::to_string(track) + " is not a video, audio or subtitle track of the movie");
      return kExitFailure;
    }

  CModuleClient client;
  if (!OpenThroughModule(&client, module, file)) return kExitFailure;
  int exit = kExitOk;
  COutputBuffer out(stdout);
  {
    const HRESULT created = client.GetStreamInfo()->CreateCompressedPins(TRUE, TRUE);
    CComRef<IAMStreamSelect> select;
    if (FAILED(created) ||
        FAILED(client.Filter()->QueryInterface(kIidStreamSelect, reinterpret_cast<void**>(select.Out())))) {
      ReportFileError(file, "the filter offers no stream selection (" + HResultText(created) + ")");
      return kExitFailure;
    }
    out.Append("track,index,start,stop,size,sync,preroll,md5\n");
    for (uint32_t track : tracks) {
      const HRESULT enabled = select->Enable(map[track].stream, AMSTREAMSELECTENABLE_ENABLE);
      if (FAILED(enabled)) {
        ReportFileError(file, "track " + std::to_string(track) + ": Enable returned " + HResultText(enabled));
        exit = kExitFailure;
        break;
      }
      FilterPin* chosen = nullptr;
      std::vector<FilterPin> pins = client.GetPins();
      for (FilterPin& pin : pins)
        if (Utf8ToUtf16(pin.name) == map[track].pin) chosen = &pin;
      if (!chosen) {
        ReportFileError(file, "track " + std::to_string(track) + ": the filter has no pin for its kind");
        exit = kExitFailure;
        break;
      }
      HRESULT sinkStatus = S_OK;
      CHeld<CHashSink> sink(new CHashSink(GUID_NULL, &sinkStatus));
      std::vector<SinkSample> samples;
      {
        CGraphHost host;
        if (!ConnectToSink(&host, client.Filter(), chosen->pin.get(), sink.get(), sinkStatus, u"select",
                           "track " + std::to_string(track) + ": the pin", &error) ||
            FAILED(StreamToEnd(&host, sink.get(), &error))) {
          ReportFileError(file, error);
          exit = kExitFailure;
          break;
        }
        samples = sink->Samples();
      }
      for (size_t i = 0; i < samples.size(); ++i) {
        const SinkSample& s = samples[i];
        char line[160];
        std::snprintf(line, sizeof line, "%u,%lld,%lld,%lld,%ld,%d,%d,", track,
                      static_cast<long long>(s.mediaTimeResult == S_OK ? s.mediaStart : static_cast<LONGLONG>(i)),
                      static_cast<long long>(s.segmentStart + s.start), static_cast<long long>(s.segmentStart + s.stop),
                      static_cast<long>(s.size), s.sync ? 1 : 0, s.preroll ? 1 : 0);
        out.Append(line);
        out.Append(s.size > 0 ? s.md5 : Md5Hex("", 0));
        out.Append("\n");
      }
    }
  }
  if (!out.Flush()) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return exit;
}
