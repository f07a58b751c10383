// The readable and the JSON form of the info command's report.
#pragma once
#include <string>

#include "movie/MovieFile.h"

struct FilterFacts;

// The filter's part of the report: what the filter reports through the
// module, or why that is missing.
struct FilterPart {
  const FilterFacts* facts = nullptr;
  std::string missing;  // when facts is null
};

// file: null when the parser could not read the movie (parserError says why).
std::string FormatInfoText(const std::string& path, const CMovieFile* file, const std::string& parserError,
                           const FilterPart& filter);
std::string FormatInfoJson(const std::string& path, const CMovieFile* file, const std::string& parserError,
                           const FilterPart& filter);
