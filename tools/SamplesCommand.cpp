// One CSV line per sample of a track, written through one large buffer.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "movie/MovieFile.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"
#include "tools/TrackFacts.h"

namespace {

std::string SampleError(uint32_t trackIndex, uint32_t sample, const char* what, int32_t status) {
  char text[160];
  std::snprintf(text, sizeof text, "track %u, sample %u: %s (status %" PRId32 ")", trackIndex, sample, what, status);
  return text;
}

}  // namespace

int RunSamples(const SamplesOptions& options) {
  std::string reason;
  const std::unique_ptr<CMovieFile> file = OpenMovieFile(options.file, &reason);
  if (!file) {
    ReportFileError(options.file, reason);
    return kExitFailure;
  }
  const CMovie* movie = file->GetMovie();

  uint32_t index;
  if (options.hasTrack) {
    index = options.track;
    if (index >= movie->GetTrackCount()) {
      ReportFileError(options.file, "no such track: " + std::to_string(index) + " (the movie has " +
                                        std::to_string(movie->GetTrackCount()) + " tracks, numbered from 0)");
      return kExitFailure;
    }
  } else {
    index = FindTrackIndex(movie, movie->GetVideoTrack());
    if (index == 0xFFFFFFFF) index = FindTrackIndex(movie, movie->GetAudioTrack());
    if (index == 0xFFFFFFFF) {
      ReportFileError(options.file, "no such track: the movie has no video or audio track (choose one with --track N)");
      return kExitFailure;
    }
  }
  CTrack* track = movie->GetTrack(index);
  const uint32_t scale = track->GetTimeScale();
  // Without a size table the track has no samples to list.
  const uint32_t count = track->HasSampleTable() ? track->GetSampleCount() : 0;

  COutputBuffer out(stdout);
  out.Append("index,offset,size,dts,pts,duration,sync\n");
  std::string error;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t status = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    track->LocateSample(i, &offset, &size, &status);
    if (status < 0) {
      error = SampleError(index, i, "cannot locate the sample", status);
      break;
    }
    status = 0;
    const int64_t time = track->GetSampleTime(i, scale, &status);
    if (status < 0) {
      error = SampleError(index, i, "no decode time", status);
      break;
    }
    // Where the edit list places the sample; its decode time when nothing can.
    status = 0;
    int64_t presentation = track->GetPresentationTime(i, scale, &status);
    if (status < 0) presentation = time;
    status = 0;
    const int64_t duration = track->GetSampleDuration(i, scale, &status);
    if (status < 0) {
      error = SampleError(index, i, "no duration", status);
      break;
    }
    const bool sync = track->IsSyncSample(i);

    out.Reserve(6 * 21 + 3);
    out.AppendUnsigned(i);
    out.AppendCharUnchecked(',');
    out.AppendUnsigned(offset);
    out.AppendCharUnchecked(',');
    out.AppendUnsigned(size);
    out.AppendCharUnchecked(',');
    out.AppendSigned(time);
    out.AppendCharUnchecked(',');
    out.AppendSigned(presentation);
    out.AppendCharUnchecked(',');
    out.AppendSigned(duration);
    out.AppendCharUnchecked(',');
    out.AppendCharUnchecked(sync ? '1' : '0');
    out.AppendCharUnchecked('\n');
    if (out.Failed()) break;
  }
  const bool written = out.Flush();
  if (!error.empty()) {
    ReportFileError(options.file, error);
    return kExitFailure;
  }
  if (!written) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
