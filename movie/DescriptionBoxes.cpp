#include "movie/DescriptionBoxes.h"

#include <algorithm>

namespace {

uint64_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(b[at]) << 24 | static_cast<uint64_t>(b[at + 1]) << 16 |
         static_cast<uint64_t>(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

std::vector<DescriptionBox> ListDescriptionBoxes(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
  std::vector<DescriptionBox> boxes;
  end = std::min(end, bytes.size());
  size_t at = begin;
  while (at + 8 <= end) {
    uint64_t size = ReadU32(bytes, at);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > end) break;
      size = ReadU32(bytes, at + 8) << 32 | ReadU32(bytes, at + 12);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) break;
    const FourCC type = MakeFourCC(static_cast<char>(bytes[at + 4]), static_cast<char>(bytes[at + 5]),
                                   static_cast<char>(bytes[at + 6]), static_cast<char>(bytes[at + 7]));
    boxes.push_back(DescriptionBox{type, at + header, at + static_cast<size_t>(size)});
    at += static_cast<size_t>(size);
  }
  return boxes;
}
