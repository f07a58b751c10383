// The conversion of decoded pictures to the pixel buffers the FFmpeg
// toolbox hands out: 24-bit RGB (bytes red, green, blue) of a fixed size,
// turned as the track's display matrix asks, with the colour conversion that
// ffmpeg's own command line makes for bgr24 output.
//
// What ffmpeg does, and so this: the quarter turns and mirrors run on the
// decoded picture where its pixel format allows them (planar formats whose
// chroma is subsampled alike across and down), else on the converted RGB
// picture; libswscale converts to blue, green, red with the picture's own
// matrix and range (the track's 'colr' where the stream states none), and
// the bytes are put in the buffer's order afterwards (libswscale's red-first
// output rounds high-bit-depth pictures differently).
#pragma once

#include <cstdint>

#include "movie/PictureGeometry.h"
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

class CPictureConverter {
 public:
  // Pixel buffers of width x height as shown; 0 x 0 takes the first shown
  // picture's size, and so does the stored size (storedWidth x storedHeight)
  // of a track turned a quarter.
  CPictureConverter(int32_t width, int32_t height, const PictureGeometry& geometry, int32_t storedWidth,
                   int32_t storedHeight);
  ~CPictureConverter();
  CPictureConverter(const CPictureConverter&) = delete;
  CPictureConverter& operator=(const CPictureConverter&) = delete;

  // Converts the picture into GetBuffer(); codecErr for a picture that cannot
  // be converted, memFullErr when the buffer cannot be had.
  qt::OSStatus Convert(const AVFrame& frame);
  PixelBufferState* GetBuffer() { return &buffer_; }

 private:
  // The picture turned in its own pixel format, into turned_; null when the
  // format does not allow it (the turn then follows the conversion).
  const AVFrame* TurnDecoded(const AVFrame& frame);
  // A converter for the picture to width x height, red first or blue first.
  bool PrepareScaler(const AVFrame& picture, int width, int height, bool redFirst);

  int32_t width_ = 0;  // of the pixel buffers; 0 until known
  int32_t height_ = 0;
  PictureGeometry geometry_;
  AVFrame* turned_ = nullptr;  // the decoded picture turned, reused
  // The converter, for pictures of this size, format and colour description.
  SwsContext* scaler_ = nullptr;
  int scalerWidth_ = 0;
  int scalerHeight_ = 0;
  int scalerFormat_ = -1;
  int scalerColourSpace_ = -1;
  int scalerRange_ = -1;
  int scalerOutWidth_ = 0;
  int scalerOutHeight_ = 0;
  bool scalerRedFirst_ = false;
  // libswscale's blue, green, red picture, before the bytes are put in order.
  uint8_t* converted_ = nullptr;  // av_malloc'd
  int32_t convertedBytesPerRow_ = 0;
  uint8_t* pixels_ = nullptr;  // av_malloc'd
  PixelBufferState buffer_;
};

}  // namespace ffmpeg_toolbox
