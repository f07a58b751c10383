#include <cstdio>

#include "tools/Commands.h"
#include "tools/InfoReport.h"
#include "tools/MovieOpener.h"

int RunInfo(const InfoOptions& options) {
  std::string reason;
  const std::unique_ptr<CMovieFile> file = OpenMovieFile(options.file, &reason);
  if (!file) {
    ReportFileError(options.file, reason);
    return kExitFailure;
  }
  const std::string report = options.json ? FormatInfoJson(options.file, *file) : FormatInfoText(options.file, *file);
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
