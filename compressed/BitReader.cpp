#include "compressed/BitReader.h"

uint64_t BitReader::ReadBits(uint32_t n, bool peek, bool reset) {
  if (reset) accumulator_ = 0, valid_ = 0, next_ = 0;
  if (n == 0 || n > 64) return 0;
  if (uint64_t{valid_} + 8 * uint64_t{length_ - next_} < n) {
    // Not enough bits: the bytes that remain are taken in, and the value is 0.
    while (next_ < length_ && valid_ <= 56) accumulator_ = accumulator_ << 8 | bytes_[next_++], valid_ += 8;
    return 0;
  }
  if (n > 56) {
    // In two parts, so that the accumulator never holds more than 64 bits.
    const uint64_t savedAccumulator = accumulator_;
    const uint32_t savedValid = valid_, savedNext = next_;
    const uint64_t high = ReadBits(n - 32);
    const uint64_t value = high << 32 | ReadBits(32);
    if (peek) accumulator_ = savedAccumulator, valid_ = savedValid, next_ = savedNext;
    return value;
  }
  while (valid_ < n) {
    accumulator_ = accumulator_ << 8 | bytes_[next_++];
    valid_ += 8;
  }
  const uint64_t value = accumulator_ >> (valid_ - n) & ((uint64_t{1} << n) - 1);
  if (!peek) {
    valid_ -= n;
    accumulator_ &= valid_ ? (uint64_t{1} << valid_) - 1 : 0;
  }
  return value;
}
