// The child boxes of a sample description's bytes (a sample entry's
// extensions: 'avcC', 'esds', 'pasp', 'colr', 'chan', 'wave', ...).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "parser/FourCC.h"

struct DescriptionBox {
  FourCC type = 0;
  size_t body = 0;  // first byte after the header
  size_t end = 0;
};

// The boxes one after another in [begin, end) of the bytes (end clamped to
// their size), with 32-bit, 64-bit and to-the-end sizes; stops at the first
// box that does not fit.
std::vector<DescriptionBox> ListDescriptionBoxes(const std::vector<uint8_t>& bytes, size_t begin, size_t end);
