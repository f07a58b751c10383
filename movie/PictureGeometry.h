// How a video track's pictures are shown: the turn its display matrix
// ('tkhd') asks for, the pixel aspect ratio of its sample entry ('pasp') and
// the colour description ('colr', 'nclx' or 'nclc'). Plain values: the
// toolboxes turn and convert their pictures by them, media types describe
// the stream with them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class CTrack;

// A turn of the picture by quarter turns and mirrors, as source coordinates
// of each shown pixel (x, y), for a stored picture of W x H:
//   transpose: the source row is x, the source column y (the shown picture is
//     H wide and W high); reverseRows reads row H-1-x, reverseColumns column W-1-y;
//   otherwise: row y (H-1-y with reverseRows), column x (W-1-x with reverseColumns).
struct PictureTurn {
  bool transpose = false;
  bool reverseRows = false;
  bool reverseColumns = false;

  bool IsIdentity() const { return !transpose && !reverseRows && !reverseColumns; }
  bool operator==(const PictureTurn&) const = default;
};

// The turn for a display matrix as stored (a, b, u, c, d, v, x, y, w): the
// quarter turns and mirrors that ffmpeg's players apply for it. A matrix of
// another angle, or one that scales a direction to nothing, shows the picture
// as stored.
PictureTurn PictureTurnOfMatrix(const std::array<int32_t, 9>& matrix);

// The colour description of 'colr' in the numbers of ISO/IEC 23091-2 (ITU-T
// H.273), which 'nclc' and 'nclx' share.
struct ColourDescription {
  uint16_t primaries = 2;  // 2: unspecified
  uint16_t transfer = 2;
  uint16_t matrix = 2;
  // 'nclx' states the range: 1 full (0-255), 0 limited; -1 when not stated ('nclc').
  int8_t fullRange = -1;
};

struct PictureGeometry {
  PictureTurn turn;
  // 'pasp': the width and height of a pixel; 0 x 0 without a usable one.
  uint32_t pixelWidth = 0;
  uint32_t pixelHeight = 0;
  bool hasColour = false;
  ColourDescription colour;
};

// The geometry of the track's display matrix and first sample entry; the
// identity without a track header or sample entry.
PictureGeometry ReadPictureGeometry(CTrack* track);

// 'pasp' and 'colr' among the atoms of bytes [begin, end) (a sample entry's
// children); the first usable one of each counts, the turn is left as it is.
void ReadPictureExtensions(const std::vector<uint8_t>& bytes, size_t begin, size_t end, PictureGeometry* geometry);

// The size of the shown picture for a stored one of width x height.
void ShownPictureSize(const PictureTurn& turn, int32_t width, int32_t height, int32_t* shownWidth,
                      int32_t* shownHeight);

// The picture aspect ratio of width x height stored pixels of the geometry's
// shape, after its turn, in lowest terms that fit 32 bits; false for a size
// that is not positive.
bool PictureAspectRatio(const PictureGeometry& geometry, int32_t width, int32_t height, uint32_t* x, uint32_t* y);
