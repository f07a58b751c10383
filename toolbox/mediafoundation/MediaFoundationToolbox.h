// The movie toolbox on Windows, over Media Foundation: source readers of the
// file decode its video (into 24-bit RGB pixel buffers, converted here from
// the reader's NV12, I420, YV12, YUY2 or RGB frames) and its sound (16-bit
// PCM), and the project's own parser gives the tracks, media and sample tables
// the toolbox reports. What each call rests on is told at the top of
// MediaFoundationToolbox.cpp and of the MediaFoundation*.h files it names.
// Built only for Windows.
#pragma once

#include <memory>

#include "toolbox/MovieToolbox.h"

std::unique_ptr<qt::IMovieToolbox> CreateMediaFoundationToolbox();
