// Reads a byte string as bits, most significant bit of each byte first: the
// bit fields of codec configurations (AudioSpecificConfig, 'dac3', 'dec3')
// and of frame headers. It never reads outside the bytes it is given.
#pragma once
#include <cstddef>
#include <cstdint>

class CBitReader {
 public:
  CBitReader(const uint8_t* bytes, size_t length) : bytes_(bytes), length_(bytes ? length : 0) {}

  // The next n bits (1 to 64); 0 when fewer than n remain, and then nothing
  // is taken. With peek the bits stay; with reset the reader starts again at
  // byte 0 first.
  uint64_t ReadBits(uint32_t n, bool peek = false, bool reset = false);
  // The next n bits (0 to 32) into *value; false, and nothing taken, when
  // fewer than n remain.
  [[nodiscard]] bool Read(uint32_t n, uint32_t* value);
  // Passes over n bits; false when fewer remain.
  [[nodiscard]] bool Skip(uint64_t n);
  // Moves on to the next byte boundary (counted from the first byte).
  void AlignToByte() { position_ = (position_ + 7) / 8 * 8; if (position_ > 8 * uint64_t{length_}) position_ = 8 * uint64_t{length_}; }

  uint64_t GetBitsLeft() const { return 8 * uint64_t{length_} - position_; }
  uint64_t Position() const { return position_; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  uint64_t position_ = 0;  // in bits
};
