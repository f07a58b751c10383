#include "toolbox/ffmpeg/FfmpegPictureConverter.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ffmpeg_toolbox {

namespace {

// The flags of ffmpeg's command line for its automatic conversions.
constexpr int kScalerFlags = SWS_BICUBIC;
constexpr int kMaxSide = 16384;
// Rows aligned as FFmpeg aligns its own pictures (libswscale keeps to its
// exact paths only on aligned rows), and slack after the last row for the
// converter's wide stores.
constexpr int kRowAlignment = 64;

// Where the shown pixel (x, y) of a shown picture lies in the stored one of
// width x height (see PictureTurn).
inline void SourceOf(const PictureTurn& turn, int x, int y, int width, int height, int* row, int* column) {
  if (turn.transpose) {
    *row = turn.reverseRows ? height - 1 - x : x;
    *column = turn.reverseColumns ? width - 1 - y : y;
  } else {
    *row = turn.reverseRows ? height - 1 - y : y;
    *column = turn.reverseColumns ? width - 1 - x : x;
  }
}

// Whether ffmpeg's filters for the turn take pictures of the format as they
// are: transpose wants chroma subsampled alike across and down, the mirrors
// a format whose samples lie in planes of whole pixels; none takes palettes,
// bit-packed or hardware pictures.
bool TurnsInPlace(const PictureTurn& turn, const AVPixFmtDescriptor* d) {
  if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
    return false;
  }
  if (turn.transpose) return d->log2_chroma_w == d->log2_chroma_h;
  return !(d->log2_chroma_w != d->log2_chroma_h && d->nb_components > 1 && d->comp[0].plane == d->comp[1].plane);
}

void Free(uint8_t** block) {
  av_free(*block);
  *block = nullptr;
}

// Pictures whose conversion (without scaling) libswscale writes red first
// byte for byte as it writes blue first with the sides swapped: 8-bit planar
// YUV and grey, which go through its one table-driven path for either order.
// Other formats (semi-planar, packed, high bit depth) take other paths that
// round each order on its own, and are converted blue first as ffmpeg does.
bool ConvertsRedFirstExactly(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_GRAY8:
      return true;
    default:
      return false;
  }
}

// Blue, green, red rows to red, green, blue ones of the same size.
void SwapRows(uint8_t* out, int32_t outBytesPerRow, const uint8_t* in, int32_t inBytesPerRow, int width,
              int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = in + static_cast<ptrdiff_t>(y) * inBytesPerRow;
    uint8_t* d = out + static_cast<ptrdiff_t>(y) * outBytesPerRow;
    for (int x = 0; x < width; ++x, s += 3, d += 3) {
      const uint8_t blue = s[0];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = blue;
    }
  }
}

}  // namespace

CPictureConverter::CPictureConverter(int32_t width, int32_t height, const PictureGeometry& geometry,
                                   int32_t storedWidth, int32_t storedHeight)
    : width_(width), height_(height), geometry_(geometry) {
  if (geometry_.turn.transpose && width == storedWidth && height == storedHeight) width_ = height_ = 0;
}

CPictureConverter::~CPictureConverter() {
  sws_freeContext(scaler_);
  av_frame_free(&turned_);
  av_free(converted_);
  av_free(pixels_);
}

const AVFrame* CPictureConverter::TurnDecoded(const AVFrame& frame) {
  const PictureTurn& turn = geometry_.turn;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (!TurnsInPlace(turn, d)) return nullptr;
  int shownWidth = 0, shownHeight = 0;
  ShownPictureSize(turn, frame.width, frame.height, &shownWidth, &shownHeight);
  if (turned_ == nullptr || turned_->width != shownWidth || turned_->height != shownHeight ||
      turned_->format != frame.format) {
    av_frame_free(&turned_);
    turned_ = av_frame_alloc();
    if (turned_ == nullptr) return nullptr;
    turned_->width = shownWidth;
    turned_->height = shownHeight;
    turned_->format = frame.format;
    if (av_frame_get_buffer(turned_, 0) < 0) {
      av_frame_free(&turned_);
      return nullptr;
    }
  }
  int steps[4] = {0, 0, 0, 0};
  av_image_fill_max_pixsteps(steps, nullptr, d);
  const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame.format));
  for (int p = 0; p < planes && p < 4; ++p) {
    if (frame.data[p] == nullptr || turned_->data[p] == nullptr) continue;
    const bool chroma = p == 1 || p == 2;
    const int width = chroma ? AV_CEIL_RSHIFT(frame.width, d->log2_chroma_w) : frame.width;
    const int height = chroma ? AV_CEIL_RSHIFT(frame.height, d->log2_chroma_h) : frame.height;
    int outWidth = 0, outHeight = 0;
    ShownPictureSize(turn, width, height, &outWidth, &outHeight);
    const int step = steps[p];
    for (int y = 0; y < outHeight; ++y) {
      uint8_t* out = turned_->data[p] + static_cast<ptrdiff_t>(y) * turned_->linesize[p];
      if (!turn.transpose && !turn.reverseColumns) {
        const int row = turn.reverseRows ? height - 1 - y : y;
        std::memcpy(out, frame.data[p] + static_cast<ptrdiff_t>(row) * frame.linesize[p],
                    static_cast<size_t>(width) * step);
        continue;
      }
      for (int x = 0; x < outWidth; ++x) {
        int row = 0, column = 0;
        SourceOf(turn, x, y, width, height, &row, &column);
        std::memcpy(out + static_cast<ptrdiff_t>(x) * step,
                    frame.data[p] + static_cast<ptrdiff_t>(row) * frame.linesize[p] +
                        static_cast<ptrdiff_t>(column) * step,
                    static_cast<size_t>(step));
      }
    }
  }
  turned_->colorspace = frame.colorspace;
  turned_->color_range = frame.color_range;
  return turned_;
}

bool CPictureConverter::PrepareScaler(const AVFrame& picture, int width, int height, bool redFirst) {
  // The track's 'colr' stands in for what the stream leaves unstated, as
  // ffmpeg's demuxer hands it to the decoder.
  int colourSpace = picture.colorspace;
  int range = picture.color_range;
  if (geometry_.hasColour) {
    if (colourSpace == AVCOL_SPC_UNSPECIFIED) colourSpace = geometry_.colour.matrix;
    if (range == AVCOL_RANGE_UNSPECIFIED && geometry_.colour.fullRange >= 0) {
      range = geometry_.colour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
  }
  // A converter of its own for each kind of picture (sws_getCachedContext
  // would make a new one for every full-range picture, losing the details).
  if (scaler_ != nullptr && picture.width == scalerWidth_ && picture.height == scalerHeight_ &&
      picture.format == scalerFormat_ && colourSpace == scalerColourSpace_ && range == scalerRange_ &&
      width == scalerOutWidth_ && height == scalerOutHeight_ && redFirst == scalerRedFirst_) {
    return true;
  }
  sws_freeContext(scaler_);
  scaler_ = sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), width, height,
                           redFirst ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24, kScalerFlags, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return false;
  scalerRedFirst_ = redFirst;
  scalerWidth_ = picture.width;
  scalerHeight_ = picture.height;
  scalerFormat_ = picture.format;
  scalerColourSpace_ = colourSpace;
  scalerRange_ = range;
  scalerOutWidth_ = width;
  scalerOutHeight_ = height;
  // As ffmpeg's scale filter does: the picture's own matrix, and its own
  // range when it states one.
  int* inverse = nullptr;
  int* table = nullptr;
  int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler_, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                               &saturation) >= 0) {
    const int* coefficients = sws_getCoefficients(colourSpace);
    if (range != AVCOL_RANGE_UNSPECIFIED) sourceFull = range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(scaler_, coefficients, sourceFull, coefficients, destinationFull, brightness, contrast,
                             saturation);
  }
  return true;
}

qt::OSStatus CPictureConverter::Convert(const AVFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.format < 0) return qt::codecErr;
  if (frame.width > kMaxSide || frame.height > kMaxSide) return qt::codecErr;
  const PictureTurn& turn = geometry_.turn;
  if (width_ == 0 || height_ == 0) ShownPictureSize(turn, frame.width, frame.height, &width_, &height_);
  if (pixels_ == nullptr) {
    const int32_t bytesPerRow = FFALIGN(width_ * 3, kRowAlignment);
    pixels_ = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bytesPerRow) * height_ + kRowAlignment));
    if (pixels_ == nullptr) return qt::memFullErr;
    buffer_.width = width_;
    buffer_.height = height_;
    buffer_.bytesPerRow = bytesPerRow;
    buffer_.base = pixels_;
  }

  // Turned before the conversion where the format allows it; else the
  // conversion makes the picture of the size that the turn makes the buffer's.
  const AVFrame* picture = &frame;
  bool turnAfter = false;
  if (!turn.IsIdentity()) {
    picture = TurnDecoded(frame);
    turnAfter = picture == nullptr;
    if (turnAfter) picture = &frame;
  }
  int convertedWidth = width_, convertedHeight = height_;
  if (turnAfter) ShownPictureSize(turn, width_, height_, &convertedWidth, &convertedHeight);

  // Straight into the buffer where libswscale's red-first picture is its
  // blue-first one with the bytes in the buffer's order: a picture of the
  // buffer's size (scaling takes other paths).
  if (!turnAfter && picture->width == width_ && picture->height == height_ &&
      ConvertsRedFirstExactly(picture->format)) {
    if (!PrepareScaler(*picture, width_, height_, true)) return qt::codecErr;
    uint8_t* planes[4] = {pixels_, nullptr, nullptr, nullptr};
    int strides[4] = {buffer_.bytesPerRow, 0, 0, 0};
    const int rows = sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, planes, strides);
    return rows > 0 ? qt::noErr : qt::codecErr;
  }

  if (!PrepareScaler(*picture, convertedWidth, convertedHeight, false)) return qt::codecErr;
  const int32_t convertedBytesPerRow = FFALIGN(convertedWidth * 3, kRowAlignment);
  if (converted_ == nullptr || convertedBytesPerRow != convertedBytesPerRow_) {
    Free(&converted_);
    converted_ = static_cast<uint8_t*>(
        av_malloc(static_cast<size_t>(convertedBytesPerRow) * convertedHeight + kRowAlignment));
    if (converted_ == nullptr) return qt::memFullErr;
    convertedBytesPerRow_ = convertedBytesPerRow;
  }
  uint8_t* planes[4] = {converted_, nullptr, nullptr, nullptr};
  int strides[4] = {convertedBytesPerRow_, 0, 0, 0};
  const int rows = sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, planes, strides);
  if (rows <= 0) return qt::codecErr;

  // Blue, green, red to the buffer's red, green, blue, turned here when the
  // decoded picture could not be.
  if (!turnAfter) {
    SwapRows(pixels_, buffer_.bytesPerRow, converted_, convertedBytesPerRow_, width_, height_);
    return qt::noErr;
  }
  for (int y = 0; y < height_; ++y) {
    uint8_t* out = pixels_ + static_cast<ptrdiff_t>(y) * buffer_.bytesPerRow;
    for (int x = 0; x < width_; ++x, out += 3) {
      int row = 0, column = 0;
      SourceOf(turn, x, y, convertedWidth, convertedHeight, &row, &column);
      const uint8_t* in = converted_ + static_cast<ptrdiff_t>(row) * convertedBytesPerRow_ + column * 3;
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  return qt::noErr;
}

}  // namespace ffmpeg_toolbox
