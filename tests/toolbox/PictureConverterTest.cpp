// The picture converter's red-first road: pictures of every format it takes
// that road for come out as libswscale's blue-first conversion (ffmpeg's
// bgr24) with each pixel's bytes reversed, and so do the formats that keep to
// the blue-first road; a picture of another size than the buffer's too.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "toolbox/ffmpeg/FfmpegPictureConverter.h"

namespace {

struct FramePtr {
  AVFrame* frame = av_frame_alloc();
  ~FramePtr() { av_frame_free(&frame); }
};

// A picture of noise (every plane's bytes random, palettes too).
bool MakeNoise(AVPixelFormat format, int width, int height, uint32_t seed, AVFrame* frame) {
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame, 0) < 0) return false;
  std::mt19937 random(seed);
  for (AVBufferRef* buffer : frame->buf) {
    if (buffer == nullptr) continue;
    for (size_t i = 0; i < buffer->size; ++i) buffer->data[i] = static_cast<uint8_t>(random());
  }
  // 10- and 12-bit samples kept within their bits.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d->comp[0].depth > 8 && d->comp[0].depth < 16) {
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
      const int rows = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
      for (int y = 0; y < rows; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p]);
        for (int x = 0; x < frame->linesize[p] / 2; ++x) row[x] &= static_cast<uint16_t>((1 << d->comp[0].depth) - 1);
      }
    }
  }
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  return true;
}

// libswscale's blue, green, red picture of outWidth x outHeight, as ffmpeg's
// command line sets it up for the picture's matrix and range.
std::vector<uint8_t> BlueFirst(const AVFrame& frame, int outWidth, int outHeight) {
  SwsContext* scaler = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), outWidth,
                                      outHeight, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return {};
  int *inverse = nullptr, *table = nullptr;
  int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler, &inverse, &sourceFull, &table, &destinationFull, &brightness, &contrast,
                               &saturation) >= 0) {
    const int* coefficients = sws_getCoefficients(frame.colorspace);
    sws_setColorspaceDetails(scaler, coefficients, frame.color_range == AVCOL_RANGE_JPEG, coefficients,
                             destinationFull, brightness, contrast, saturation);
  }
  const int stride = FFALIGN(outWidth * 3, 64);
  std::vector<uint8_t> out(static_cast<size_t>(stride) * outHeight + 64);
  uint8_t* planes[4] = {out.data(), nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
  sws_freeContext(scaler);
  // Without the row padding.
  std::vector<uint8_t> rows;
  for (int y = 0; y < outHeight; ++y) {
    rows.insert(rows.end(), out.begin() + static_cast<ptrdiff_t>(y) * stride,
                out.begin() + static_cast<ptrdiff_t>(y) * stride + outWidth * 3);
  }
  return rows;
}

struct ConvertCase {
  AVPixelFormat format;
  int width, height;        // the picture's
  int outWidth, outHeight;  // the buffer's
};

class PictureConverterRoads : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(PictureConverterRoads, RedFirstIsBlueFirstReversed) {
  const ConvertCase& c = GetParam();
  FramePtr picture;
  ASSERT_TRUE(MakeNoise(c.format, c.width, c.height, static_cast<uint32_t>(c.width * 31 + c.format), picture.frame));
  const std::vector<uint8_t> expected = BlueFirst(*picture.frame, c.outWidth, c.outHeight);
  ASSERT_FALSE(expected.empty());

  ffmpeg_toolbox::CPictureConverter converter(c.outWidth, c.outHeight, PictureGeometry{}, c.width, c.height);
  // Twice: the second picture goes through the converter set up by the first.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(converter.Convert(*picture.frame), qt::noErr);
    const ffmpeg_toolbox::PixelBufferState* buffer = converter.GetBuffer();
    ASSERT_EQ(buffer->width, c.outWidth);
    ASSERT_EQ(buffer->height, c.outHeight);
    size_t differing = 0;
    for (int y = 0; y < c.outHeight; ++y) {
      const uint8_t* row = buffer->base + static_cast<ptrdiff_t>(y) * buffer->bytesPerRow;
      const uint8_t* want = expected.data() + static_cast<ptrdiff_t>(y) * c.outWidth * 3;
      for (int x = 0; x < c.outWidth; ++x) {
        if (row[3 * x] != want[3 * x + 2] || row[3 * x + 1] != want[3 * x + 1] || row[3 * x + 2] != want[3 * x]) {
          ++differing;
        }
      }
    }
    EXPECT_EQ(differing, 0u) << av_get_pix_fmt_name(c.format) << " pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PictureConverterRoads,
    ::testing::Values(
        // Converted red first (odd sizes: the last chroma column and row, and
        // rows that are no multiple of the converter's vector width).
        ConvertCase{AV_PIX_FMT_YUV420P, 1280, 720, 1280, 720}, ConvertCase{AV_PIX_FMT_YUV420P, 33, 17, 33, 17},
        ConvertCase{AV_PIX_FMT_YUVJ420P, 318, 238, 318, 238}, ConvertCase{AV_PIX_FMT_YUV422P, 35, 20, 35, 20},
        ConvertCase{AV_PIX_FMT_YUVJ422P, 160, 120, 160, 120}, ConvertCase{AV_PIX_FMT_YUV444P, 37, 9, 37, 9},
        ConvertCase{AV_PIX_FMT_YUVJ444P, 64, 64, 64, 64}, ConvertCase{AV_PIX_FMT_GRAY8, 41, 7, 41, 7},
        // Blue first, then reversed: scaled, semi-planar, high bit depth, packed.
        ConvertCase{AV_PIX_FMT_YUV420P, 160, 120, 96, 64}, ConvertCase{AV_PIX_FMT_NV12, 64, 48, 64, 48},
        ConvertCase{AV_PIX_FMT_YUV420P10LE, 66, 34, 66, 34}, ConvertCase{AV_PIX_FMT_YUYV422, 40, 10, 40, 10}));

}  // namespace
