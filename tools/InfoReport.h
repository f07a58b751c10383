// The readable and the JSON form of the info command's report.
#pragma once
#include <string>

#include "movie/MovieFile.h"

std::string FormatInfoText(const std::string& path, const CMovieFile& file);
std::string FormatInfoJson(const std::string& path, const CMovieFile& file);
