// The conversion of decoded pictures to the pixel buffers the FFmpeg
// toolbox hands out: 24-bit RGB (bytes red, green, blue) of a fixed size,
// with the colour conversion and scaler that ffmpeg's own command line uses.
#pragma once

#include <cstdint>

#include "toolbox/MovieToolbox.h"

struct AVFrame;
struct SwsContext;

namespace ffmpeg_toolbox {

// The pixel buffer of an emitted frame; valid on the emitting thread during
// the tracking callback only.
struct PixelBufferState {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  uint8_t* base = nullptr;
};

class PictureConverter {
 public:
  // Pictures of width x height; 0 x 0 takes the first picture's size.
  PictureConverter(int32_t width, int32_t height) : width_(width), height_(height) {}
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // Converts the picture into Buffer(); codecErr for a picture that cannot
  // be converted, memFullErr when the buffer cannot be had.
  qt::OSStatus Convert(const AVFrame& frame);
  PixelBufferState* Buffer() { return &buffer_; }

 private:
  int32_t width_ = 0;  // of the pixel buffers; 0 until known
  int32_t height_ = 0;
  // The converter, for pictures of this size, format and colour description.
  SwsContext* scaler_ = nullptr;
  int scalerWidth_ = 0;
  int scalerHeight_ = 0;
  int scalerFormat_ = -1;
  int scalerColourSpace_ = -1;
  int scalerRange_ = -1;
  uint8_t* pixels_ = nullptr;  // av_malloc'd
  PixelBufferState buffer_;
};

}  // namespace ffmpeg_toolbox
