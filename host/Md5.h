// MD5 (RFC 1321) of byte strings, for checking delivered samples against other
// tools' per-packet hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CMd5 {
 public:
  CMd5();
  void Update(const void* data, size_t length);
  // The digest; the object is then spent (start a new one for the next string).
  std::array<uint8_t, 16> Final();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes so far
  uint8_t buffer_[64];
};

// Lower-case hex of the MD5 of data.
std::string Md5Hex(const void* data, size_t length);
