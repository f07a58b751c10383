#include "movie/PictureGeometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "movie/DescriptionBoxes.h"
#include "movie/Track.h"
#include "movie/VideoTrack.h"
#include "parser/DescriptionAtoms.h"

namespace {

// A sample entry beyond this is not read (as for the decoder configuration).
constexpr uint64_t kMaxSampleEntryBytes = 1u << 20;
// Body bytes of the visual sample entry's fixed fields, before its atoms.
constexpr size_t kVisualChildren = 78;
// 'colr': the parameter type (4), then primaries, transfer and matrix (2
// each); 'nclx' adds a byte whose top bit is the full-range flag.
constexpr size_t kColourNumbersBytes = 10;
constexpr size_t kColourRangeByte = 10;
// Numbers of ISO/IEC 23091-2 above these are reserved: read as unspecified.
constexpr uint16_t kLastPrimaries = 22, kLastTransfer = 18, kLastMatrix = 14;
constexpr uint16_t kUnspecified = 2;
constexpr double kDegreesPerRadian = 57.29577951308232;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint16_t Known(uint16_t value, uint16_t last) { return value <= last ? value : kUnspecified; }

// ISO/IEC 14496-12 12.1.4: 'pasp' holds hSpacing and vSpacing (32 bits each).
void ReadPixelAspect(const std::vector<uint8_t>& b, size_t body, size_t end, PictureGeometry* g) {
  if (end - body < 8 || g->pixelWidth != 0) return;
  const uint32_t h = U32(b, body), v = U32(b, body + 4);
  if (h == 0 || v == 0) return;
  g->pixelWidth = h;
  g->pixelHeight = v;
}

// ISO/IEC 14496-12 12.1.5 ('nclx') and QuickTime's 'nclc': the colour numbers
// and, for 'nclx', the range. An ICC profile ('prof', 'rICC') states no matrix.
void ReadColour(const std::vector<uint8_t>& b, size_t body, size_t end, PictureGeometry* g) {
  if (end - body < kColourNumbersBytes || g->hasColour) return;
  const FourCC kind = MakeFourCC(static_cast<char>(b[body]), static_cast<char>(b[body + 1]),
                                 static_cast<char>(b[body + 2]), static_cast<char>(b[body + 3]));
  if (kind != "nclx"_4cc && kind != "nclc"_4cc) return;
  g->hasColour = true;
  g->colour.primaries = Known(U16(b, body + 4), kLastPrimaries);
  g->colour.transfer = Known(U16(b, body + 6), kLastTransfer);
  g->colour.matrix = Known(U16(b, body + 8), kLastMatrix);
  g->colour.fullRange = -1;
  if (kind == "nclx"_4cc && end - body > kColourRangeByte) g->colour.fullRange = (b[body + kColourRangeByte] >> 7) != 0;
}

uint64_t Gcd(uint64_t a, uint64_t b) { return std::gcd(a, b); }

}  // namespace

PictureTurn PictureTurnOfMatrix(const std::array<int32_t, 9>& m) {
  // The angle as ffmpeg's command line reads it: the rotation of the first
  // column against the second, whole degrees counter-clockwise, 0 to 360.
  const double a = m[0] / 65536.0, b = m[1] / 65536.0, c = m[3] / 65536.0, d = m[4] / 65536.0;
  const double scaleX = std::hypot(a, c), scaleY = std::hypot(b, d);
  PictureTurn turn;
  if (scaleX == 0.0 || scaleY == 0.0) return turn;
  double theta = std::round(std::atan2(b / scaleY, a / scaleX) * kDegreesPerRadian);
  theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
  if (std::fabs(theta - 90.0) < 1.0) {
    // Clockwise, or a transpose alone when the matrix mirrors too.
    turn.transpose = true;
    turn.reverseRows = !(m[3] > 0);
  } else if (std::fabs(theta - 180.0) < 1.0) {
    turn.reverseColumns = m[0] < 0;
    turn.reverseRows = m[4] < 0;
  } else if (std::fabs(theta - 270.0) < 1.0) {
    // Counter-clockwise, or clockwise then mirrored when the matrix mirrors.
    turn.transpose = true;
    turn.reverseColumns = true;
    turn.reverseRows = m[3] < 0;
  } else if (std::fabs(theta) < 1.0) {
    turn.reverseRows = m[4] < 0;
  }
  return turn;
}

void ReadPictureExtensions(const std::vector<uint8_t>& bytes, size_t begin, size_t end, PictureGeometry* geometry) {
  for (const DescriptionBox& box : ListDescriptionBoxes(bytes, begin, end)) {
    if (box.type == "pasp"_4cc) ReadPixelAspect(bytes, box.body, box.end, geometry);
    if (box.type == "colr"_4cc) ReadColour(bytes, box.body, box.end, geometry);
  }
}

PictureGeometry ReadPictureGeometry(CTrack* track) {
  PictureGeometry geometry;
  if (!track) return geometry;
  if (CTkhdAtom* header = track->GetTrackHeader()) geometry.turn = PictureTurnOfMatrix(header->GetMatrix());
  auto* video = dynamic_cast<CVideoTrack*>(track);
  CAtom* entry = video ? video->GetSampleEntryAtom() : nullptr;
  if (!entry || entry->GetSize() > kMaxSampleEntryBytes || entry->GetSize() < entry->GetHeaderSize()) return geometry;
  std::vector<uint8_t> bytes(static_cast<size_t>(entry->GetSize()));
  uint32_t length = static_cast<uint32_t>(bytes.size());
  entry->ReadData(bytes.data(), 0, &length);
  bytes.resize(length);
  ReadPictureExtensions(bytes, entry->GetHeaderSize() + kVisualChildren, bytes.size(), &geometry);
  return geometry;
}

void ShownPictureSize(const PictureTurn& turn, int32_t width, int32_t height, int32_t* shownWidth,
                      int32_t* shownHeight) {
  *shownWidth = turn.transpose ? height : width;
  *shownHeight = turn.transpose ? width : height;
}

bool PictureAspectRatio(const PictureGeometry& geometry, int32_t width, int32_t height, uint32_t* x, uint32_t* y) {
  if (width <= 0 || height <= 0) return false;
  const bool square = geometry.pixelWidth == 0 || geometry.pixelHeight == 0;
  // The stored picture's shape in units of pixel spacing; a turn swaps it.
  uint64_t across = static_cast<uint64_t>(width) * (square ? 1 : geometry.pixelWidth);
  uint64_t down = static_cast<uint64_t>(height) * (square ? 1 : geometry.pixelHeight);
  if (geometry.turn.transpose) std::swap(across, down);
  const uint64_t common = Gcd(across, down);
  across /= common;
  down /= common;
  while (across > UINT32_MAX || down > UINT32_MAX) {
    across = std::max<uint64_t>(across >> 1, 1);
    down = std::max<uint64_t>(down >> 1, 1);
  }
  *x = static_cast<uint32_t>(across);
  *y = static_cast<uint32_t>(down);
  return true;
}
