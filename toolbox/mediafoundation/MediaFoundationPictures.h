// The frames of a Media Foundation video reader as 24-bit RGB pixel buffers
// (bytes red, green, blue): the uncompressed layouts the reader is asked for
// (NV12, I420, YV12, YUY2, RGB32, RGB24, in that order of preference), and the
// conversion of each, with the BT.601 limited-range matrix or BT.709's.
// Built only for Windows.
#pragma once

#include <windows.h>

#include <mfapi.h>

#include <cstdint>
#include <span>
#include <vector>

#include "movie/PictureGeometry.h"

namespace mf_toolbox {

struct PixelBufferState {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;  // 24-bit RGB, bytes red, green, blue
};

enum class PixelLayout { NV12, I420, YV12, YUY2, RGB32, RGB24 };

struct Matrix {
  int ry, rv, gu, gv, bu;  // 8.8 fixed-point factors of the luma and the two chroma differences
};
inline constexpr Matrix kBt601 = {298, 409, -100, -208, 516};
inline constexpr Matrix kBt709 = {298, 459, -55, -136, 541};

// Converts one frame of `layout` (planes from `base`, `pitch` bytes per luma
// or packed row; negative for bottom-up pictures) into the pixel buffer.
void ConvertFrame(PixelLayout layout, const Matrix& m, const uint8_t* base, int64_t pitch, int32_t width,
                  int32_t height, int32_t frameHeight, PixelBufferState* out);

// Scales a converted picture to width x height: a cubic filter (a = -0.6)
// over each axis in turn, widened by the ratio where the picture shrinks, so
// that every source pixel counts. A picture of more than kMaxScaledPixels,
// before or after, is left as it is (the scaler's buffer holds floats of
// the new width and the old height).
inline constexpr int64_t kMaxScaledPixels = int64_t{8192} * 4320;
void ScalePicture(int32_t width, int32_t height, PixelBufferState* picture);

// Turns a converted picture as the track's display matrix asks (the shown
// picture of a quarter turn is as wide as the stored one is high). The
// conversions here take each pixel's chroma as it lies, so turning after them
// gives the picture of turning before.
void TurnPicture(const PictureTurn& turn, PixelBufferState* picture);

// The bytes a frame of the layout needs, for a luma pitch (positive).
int64_t GetFrameBytes(PixelLayout layout, int64_t pitch, int32_t height);

struct FormatChoice {
  GUID subtype;
  PixelLayout layout;
  int bytesPerPixel;  // of the luma or packed plane
};

// The layouts converted here, in the order the reader is asked for them.
std::span<const FormatChoice> Formats();

// The layout of a reader's subtype; null when it is not converted here.
const FormatChoice* FindFormat(REFGUID subtype);

}  // namespace mf_toolbox
