// The movie toolbox over FFmpeg's libraries: libavformat opens the movie and
// reads its samples, libavcodec decodes them, libswscale turns pictures into
// 24-bit RGB and libswresample makes the extracted audio 16-bit PCM.
#pragma once

#include <memory>

#include "toolbox/MovieToolbox.h"

std::unique_ptr<qt::IMovieToolbox> CreateFfmpegToolbox();
