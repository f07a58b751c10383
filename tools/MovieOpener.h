// Opening the movie file named on the command line, with a reason the user
// can act on when it fails.
#pragma once
#include <memory>
#include <string>

#include "movie/MovieFile.h"

// path: UTF-8. Null on failure, with reason set ("cannot open: ...", "not a movie: ...").
std::unique_ptr<CMovieFile> OpenMovieFile(const std::string& path, std::string* reason);

// The path as it may be shown on one line: control bytes become \xNN.
std::string DisplayName(const std::string& path);

// "halvane: NAME: MESSAGE" on stderr, one line.
void ReportFileError(const std::string& path, const std::string& message);
