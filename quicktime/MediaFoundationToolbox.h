// The movie toolbox on Windows, over Media Foundation: a source reader opens
// the movie and decodes its video and audio; the project's own parser gives the
// sample tables the toolbox reports.
#pragma once

#include <memory>

#include "quicktime/MovieToolbox.h"

std::unique_ptr<qt::IMovieToolbox> CreateMediaFoundationToolbox();
