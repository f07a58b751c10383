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

// The MD5s of up to kMd5Lanes strings of one length, worked out side by side,
// each string in its own lane of the machine's vector registers: four cost
// about as much time as CMd5 takes for one. digests[i] is that of strings[i].
constexpr size_t kMd5Lanes = 4;
void Md5Lanes(const uint8_t* const* strings, size_t count, size_t length, std::array<uint8_t, 16>* digests);
