// Colour conversion of Media Foundation's video frames into 24-bit RGB (see
// MediaFoundationPictures.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationPictures.h"

#include <algorithm>
#include <cmath>

namespace mf_toolbox {

namespace {

// Kernel overshoot aside, colours outside the RGB cube are normal in YUV data, so each channel is
// limited instead of wrapping around.
inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Integer arithmetic with coefficients in 1/256 units: adding 128 before the shift by 8 rounds to
// nearest. Luma counts from 16 and chroma from 128, so y = 16 with u = v = 128 gives 0, 0, 0 under
// any matrix. The matrix entries carry their own signs, as all terms are added.
inline void YuvToRgb(const Matrix& m, int y, int u, int v, uint8_t* out) {
  const int c = (y - 16) * m.ry;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = Clip((c + m.rv * e + 128) >> 8);
  out[1] = Clip((c + m.gu * d + m.gv * e + 128) >> 8);
  out[2] = Clip((c + m.bu * d + 128) >> 8);
}

// Each subtype is paired with the memory layout ConvertFrame reads and the bytes one pixel takes
// in a row of the first plane. Subtypes that differ only in name or in the use of the fourth byte
// share a layout.
const FormatChoice kFormats[] = {
    {MFVideoFormat_NV12, PixelLayout::NV12, 1},   {MFVideoFormat_I420, PixelLayout::I420, 1},
    {MFVideoFormat_IYUV, PixelLayout::I420, 1},   {MFVideoFormat_YV12, PixelLayout::YV12, 1},
    {MFVideoFormat_YUY2, PixelLayout::YUY2, 2},   {MFVideoFormat_RGB32, PixelLayout::RGB32, 4},
    {MFVideoFormat_ARGB32, PixelLayout::RGB32, 4}, {MFVideoFormat_RGB24, PixelLayout::RGB24, 3},
};

// The cubic convolution kernel of a = -0.6 (reaching two pixels either way).
double Cubic(double x) {
  // The curve is 1 at 0 and falls to 0 at distances 1 and 2. A point halfway between two pixels
  // weighs its four neighbours -0.075, 0.575, 0.575 and -0.075, which add up to 1; the negative
  // parts keep edges sharp.
  constexpr double a = -0.6;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
  return 0;
}

// The source pixels (clamped to the edges) and weights of each output pixel
// along one axis of `in` pixels scaled to `out`.
struct Taps {
  // May be negative or run past the last pixel; ScalePicture clamps each index when it reads.
  std::vector<int32_t> first;  // per output pixel
  int32_t count = 0;           // taps per output pixel
  std::vector<float> weights;  // count per output pixel
};

Taps MakeTaps(int32_t in, int32_t out) {
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel widens with the ratio so that each source pixel contributes; when
  // enlarging it keeps its natural width.
  const double stretch = std::max(1.0, scale);
  Taps taps;
  // Halving a line gives a stretch of 2 and 9 taps, enlarging gives 5. Taps that fall outside the
  // kernel simply get a weight of 0.
  taps.count = static_cast<int32_t>(std::ceil(2 * stretch)) * 2 + 1;
  taps.first.resize(static_cast<size_t>(out));
  taps.weights.resize(static_cast<size_t>(out) * taps.count);
  for (int32_t o = 0; o < out; ++o) {
    // Maps pixel centres, not left edges, so the picture does not drift sideways. At half size,
    // output pixel 0 is centred on 0.5, between source pixels 0 and 1, and its taps start at -3.
    const double centre = (o + 0.5) * scale - 0.5;
    const int32_t first = static_cast<int32_t>(std::floor(centre - 2 * stretch)) + 1;
    taps.first[o] = first;
    float* w = &taps.weights[static_cast<size_t>(o) * taps.count];
    double sum = 0;
    for (int32_t k = 0; k < taps.count; ++k) sum += w[k] = static_cast<float>(Cubic((first + k - centre) / stretch));
    // Dividing by the sum makes the weights add up to 1, so an even area keeps its brightness.
    for (int32_t k = 0; k < taps.count; ++k) w[k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return taps;
}

}  // namespace

void ScalePicture(int32_t width, int32_t height, PixelBufferState* picture) {
  const int32_t inWidth = picture->width, inHeight = picture->height;
  if (width <= 0 || height <= 0 || inWidth <= 0 || inHeight <= 0 || (width == inWidth && height == inHeight)) return;
  // The middle step, new width by old height, can be larger than either picture, so it is measured
  // too.
  const int64_t largest = std::max({int64_t{width} * height, int64_t{inWidth} * inHeight, int64_t{width} * inHeight});
  // The picture is left at its old size without an error, so a caller must read the size from the
  // picture afterwards.
  if (largest > kMaxScaledPixels) return;
  const Taps columns = MakeTaps(inWidth, width), rows = MakeTaps(inHeight, height);
  // Across first, into rows of the new width; then down.
  std::vector<float> across(static_cast<size_t>(width) * 3 * inHeight);
  for (int32_t y = 0; y < inHeight; ++y) {
    const uint8_t* line = picture->pixels.data() + static_cast<size_t>(y) * picture->bytesPerRow;
    float* out = &across[static_cast<size_t>(y) * width * 3];
    for (int32_t x = 0; x < width; ++x, out += 3) {
      const float* w = &columns.weights[static_cast<size_t>(x) * columns.count];
      float r = 0, g = 0, b = 0;
      for (int32_t k = 0; k < columns.count; ++k) {
        // Positions beyond an edge repeat the edge pixel.
        const uint8_t* in = line + std::clamp(columns.first[x] + k, 0, inWidth - 1) * 3;
        r += w[k] * in[0];
        g += w[k] * in[1];
        b += w[k] * in[2];
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
    }
  }
  // Rounding waits for this second pass: the rows in between stay in floating point, where values
  // below 0 or above 255 can still cancel out.
  std::vector<uint8_t> scaled(static_cast<size_t>(width) * 3 * height);
  const size_t rowValues = static_cast<size_t>(width) * 3;
  for (int32_t y = 0; y < height; ++y) {
    const float* w = &rows.weights[static_cast<size_t>(y) * rows.count];
    uint8_t* out = &scaled[static_cast<size_t>(y) * rowValues];
    for (size_t i = 0; i < rowValues; ++i) {
      float v = 0;
      for (int32_t k = 0; k < rows.count; ++k) {
        v += w[k] * across[static_cast<size_t>(std::clamp(rows.first[y] + k, 0, inHeight - 1)) * rowValues + i];
      }
      out[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  // Swapped in only once the source has been fully read; the size fields must change with it.
  picture->pixels.swap(scaled);
  picture->width = width;
  picture->height = height;
  picture->bytesPerRow = width * 3;
}

// Reads height rows, but finds the chroma planes by frameHeight, the rows really stored. A picture
// of 1080 rows in a frame of 1088 with a pitch of 1920 has its chroma at byte 2088960. No bounds
// are checked here: the memory must hold what GetFrameBytes gives for frameHeight.
void ConvertFrame(PixelLayout layout, const Matrix& m, const uint8_t* base, int64_t pitch, int32_t width,
                  int32_t height, int32_t frameHeight, PixelBufferState* out) {
  out->width = width;
  out->height = height;
  out->bytesPerRow = width * 3;
  out->pixels.resize(static_cast<size_t>(out->bytesPerRow) * height);
  const int64_t lumaBytes = pitch * frameHeight;
  for (int32_t row = 0; row < height; ++row) {
    uint8_t* d = out->pixels.data() + static_cast<size_t>(row) * out->bytesPerRow;
    const uint8_t* line = base + row * pitch;
    switch (layout) {
      case PixelLayout::NV12: {
        const uint8_t* uv = base + lumaBytes + (row / 2) * pitch;
        // Two columns and two rows share one U and V pair: columns 4 and 5 both read bytes 4 and 5
        // of the chroma row.
        for (int32_t x = 0; x < width; ++x) YuvToRgb(m, line[x], uv[x & ~1], uv[x | 1], d + x * 3);
        break;
      }
      case PixelLayout::I420:
      case PixelLayout::YV12: {
        const int64_t chromaPitch = pitch / 2;
        // An odd number of rows still needs a last chroma row, hence the rounding up: 5 rows have
        // 3.
        const int64_t chromaBytes = chromaPitch * ((frameHeight + 1) / 2);
        const uint8_t* first = base + lumaBytes + (row / 2) * chromaPitch;
        const uint8_t* second = first + chromaBytes;
        // The two layouts differ only in which chroma plane comes first: U in I420, V in YV12.
        const uint8_t* u = layout == PixelLayout::I420 ? first : second;
        const uint8_t* v = layout == PixelLayout::I420 ? second : first;
        for (int32_t x = 0; x < width; ++x) YuvToRgb(m, line[x], u[x / 2], v[x / 2], d + x * 3);
        break;
      }
      case PixelLayout::YUY2:
        for (int32_t x = 0; x < width; ++x) {
          // Four bytes hold two pixels as Y, U, Y, V. Pixel 3 uses the second group, with its luma
          // in byte 6 of the line and the chroma in bytes 5 and 7.
          const uint8_t* pair = line + (x / 2) * 4;
          YuvToRgb(m, pair[(x & 1) * 2], pair[1], pair[3], d + x * 3);
        }
        break;
      case PixelLayout::RGB32:
        for (int32_t x = 0; x < width; ++x) {
          // The source stores blue first and the output red first; the fourth byte is dropped.
          d[x * 3] = line[x * 4 + 2];
          d[x * 3 + 1] = line[x * 4 + 1];
          d[x * 3 + 2] = line[x * 4];
        }
        break;
      case PixelLayout::RGB24:
        for (int32_t x = 0; x < width; ++x) {
          d[x * 3] = line[x * 3 + 2];
          d[x * 3 + 1] = line[x * 3 + 1];
          d[x * 3 + 2] = line[x * 3];
        }
        break;
    }
  }
}

void TurnPicture(const PictureTurn& turn, PixelBufferState* picture) {
  if (turn.IsIdentity() || picture->width <= 0 || picture->height <= 0) return;
  const int32_t width = picture->width, height = picture->height;
  int32_t shownWidth = 0, shownHeight = 0;
  // The size must match the loops below: a transposing turn needs width and height exchanged, or
  // the computed rows and columns would leave the source.
  ShownPictureSize(turn, width, height, &shownWidth, &shownHeight);
  std::vector<uint8_t> turned(static_cast<size_t>(shownWidth) * 3 * shownHeight);
  for (int32_t y = 0; y < shownHeight; ++y) {
    uint8_t* out = turned.data() + static_cast<size_t>(y) * shownWidth * 3;
    for (int32_t x = 0; x < shownWidth; ++x, out += 3) {
      int32_t row = 0, column = 0;
      if (turn.transpose) {
        // Works backwards from each output pixel to its source. With transpose and reverseRows on
        // a picture 4 wide and 2 high, the output's top left pixel comes from row 1, column 0,
        // which is a quarter turn clockwise.
        row = turn.reverseRows ? height - 1 - x : x;
        column = turn.reverseColumns ? width - 1 - y : y;
      } else {
        row = turn.reverseRows ? height - 1 - y : y;
        column = turn.reverseColumns ? width - 1 - x : x;
      }
      const uint8_t* in = picture->pixels.data() + static_cast<size_t>(row) * picture->bytesPerRow + column * 3;
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
  picture->pixels.swap(turned);
  picture->width = shownWidth;
  picture->height = shownHeight;
  picture->bytesPerRow = shownWidth * 3;
}

int64_t GetFrameBytes(PixelLayout layout, int64_t pitch, int32_t height) {
  switch (layout) {
    case PixelLayout::NV12:
      // A frame of 1080 rows at a pitch of 1920 takes 2073600 bytes of luma and 1036800 of chroma.
      // The planar layouts reach the same total with two planes of half the pitch.
      return pitch * height + pitch * ((height + 1) / 2);
    case PixelLayout::I420:
    case PixelLayout::YV12:
      return pitch * height + 2 * (pitch / 2) * ((height + 1) / 2);
    default:
      return pitch * height;
  }
}

std::span<const FormatChoice> Formats() { return kFormats; }

// The pointer leads into the constant table, so it stays valid and is not freed. Null means that
// ConvertFrame has no layout for the subtype.
const FormatChoice* FindFormat(REFGUID subtype) {
  for (const FormatChoice& f : kFormats) {
    if (f.subtype == subtype) return &f;
  }
  return nullptr;
}

}  // namespace mf_toolbox

#endif  // _WIN32
