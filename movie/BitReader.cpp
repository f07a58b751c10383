#include "movie/BitReader.h"

uint64_t CBitReader::ReadBits(uint32_t n, bool peek, bool reset) {
  if (reset) position_ = 0;
  if (n == 0 || n > 64 || GetBitsLeft() < n) return 0;
  uint64_t value = 0;
  uint64_t at = position_;
  uint32_t left = n;
  while (left > 0) {
    const uint32_t offset = static_cast<uint32_t>(at % 8);
    const uint32_t take = left < 8 - offset ? left : 8 - offset;
    const uint32_t byte = bytes_[at / 8];
    value = value << take | ((byte >> (8 - offset - take)) & ((1u << take) - 1));
    at += take;
    left -= take;
  }
  if (!peek) position_ = at;
  return value;
}

bool CBitReader::Read(uint32_t n, uint32_t* value) {
  if (n > 32 || GetBitsLeft() < n) return false;
  *value = n == 0 ? 0 : static_cast<uint32_t>(ReadBits(n));
  return true;
}

bool CBitReader::Skip(uint64_t n) {
  if (GetBitsLeft() < n) return false;
  position_ += n;
  return true;
}
