#include "toolbox/ffmpeg/FfmpegPictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ffmpeg_toolbox {

namespace {

// The flags of ffmpeg's command line for its automatic conversions.
constexpr int kScalerFlags = SWS_BICUBIC;
constexpr int kMaxSide = 16384;

}  // namespace

PictureConverter::~PictureConverter() {
  sws_freeContext(scaler_);
  av_free(pixels_);
}

qt::OSStatus PictureConverter::Convert(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) return qt::codecErr;
  if (width_ == 0 || height_ == 0) {
    if (frame.width > kMaxSide || frame.height > kMaxSide) return qt::codecErr;
    width_ = frame.width;
    height_ = frame.height;
  }
  if (pixels_ == nullptr) {
    // Rows aligned as FFmpeg aligns its own pictures, and slack after the
    // last row for the converter's wide stores.
    const int32_t bytesPerRow = FFALIGN(width_ * 3, 64);
    pixels_ = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytesPerRow) * height_ + 64));
    if (pixels_ == nullptr) return qt::memFullErr;
    buffer_.width = width_;
    buffer_.height = height_;
    buffer_.bytesPerRow = bytesPerRow;
    buffer_.base = pixels_;
  }
  // A converter of its own for each kind of picture (sws_getCachedContext
  // would make a new one for every full-range picture, losing the details).
  if (scaler_ == nullptr || frame.width != scalerWidth_ || frame.height != scalerHeight_ ||
      frame.format != scalerFormat_ || frame.colorspace != scalerColourSpace_ || frame.color_range != scalerRange_) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width_, height_,
                             AV_PIX_FMT_RGB24, kScalerFlags, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return qt::codecErr;
    scalerWidth_ = frame.width;
    scalerHeight_ = frame.height;
    scalerFormat_ = frame.format;
    scalerColourSpace_ = frame.colorspace;
    scalerRange_ = frame.color_range;
    // As ffmpeg's scale filter does: the picture's own matrix, and its own
    // range when it states one.
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler_, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                                 &saturation) >= 0) {
      const int* coefficients = sws_getCoefficients(frame.colorspace);
      if (frame.color_range != AVCOL_RANGE_UNSPECIFIED) sourceFull = frame.color_range == AVCOL_RANGE_JPEG;
      sws_setColorspaceDetails(scaler_, coefficients, sourceFull, coefficients, destinationFull, brightness, contrast,
                               saturation);
    }
  }
  uint8_t* planes[4] = {pixels_, nullptr, nullptr, nullptr};
  int strides[4] = {buffer_.bytesPerRow, 0, 0, 0};
  const int rows = sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, planes, strides);
  return rows > 0 ? qt::noErr : qt::codecErr;
}

}  // namespace ffmpeg_toolbox
