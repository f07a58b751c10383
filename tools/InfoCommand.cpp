#include <cstdio>

#include "tools/Commands.h"
#include "tools/InfoReport.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"

int RunInfo(const InfoOptions& options) {
  // The file as a client of the module sees it: the records, the pins the
  // load gives, and the pins that CreateCompressedPins puts in their place.
  // The module (loaded as a client loads it) parses the movie once for its
  // toolbox and its records and keeps no model this program could share, so
  // it goes before this program parses the file for the report: the two
  // models are never held at once.
  CModuleClient client;
  FilterFacts facts;
  FilterPart filter;
  if (OpenMovieThroughModule(&client, options.module, options.file, &filter.missing)) {
    facts = client.CollectFacts();
    facts.compressedAsked = true;
    facts.compressedResult = client.GetStreamInfo()->CreateCompressedPins(TRUE, TRUE);
    if (SUCCEEDED(facts.compressedResult)) facts.compressedPins = client.CollectPins();
    filter.facts = &facts;
  }
  client.Unload();

  std::string reason;
  const std::unique_ptr<CMovieFile> file = OpenMovieFile(options.file, &reason);

  if (!file && !filter.facts) {
    ReportFileError(options.file, reason + "; the filter: " + filter.missing);
    return kExitFailure;
  }
  const std::string report = options.json ? FormatInfoJson(options.file, file.get(), reason, filter)
                                          : FormatInfoText(options.file, file.get(), reason, filter);
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
