// Reads a byte string as bits, most significant first.
#pragma once
#include <cstdint>

class BitReader {
 public:
  BitReader(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}

  // The next n bits (1 to 64); 0 when the bytes run out. With peek the bits
  // stay; with reset the reader starts again at byte 0 first.
  uint64_t ReadBits(uint32_t n, bool peek = false, bool reset = false);

 private:
  const uint8_t* bytes_;
  uint32_t length_;
  uint64_t accumulator_ = 0;
  uint32_t valid_ = 0;
  uint32_t next_ = 0;
};
