// Four-character codes as they stand in the file: the four bytes loaded as a
// little-endian word, so the first character is the lowest byte. Never swapped.
#pragma once
#include <cstdint>
#include <string>

using FourCC = uint32_t;

constexpr FourCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr FourCC operator""_4cc(const char* s, size_t n) {
  return n == 4 ? MakeFourCC(s[0], s[1], s[2], s[3]) : 0;
}

// The Windows wave format atom type inside 'wave': 'm' 's' 0x00 'U'.
constexpr FourCC kFourCCMsWave = MakeFourCC('m', 's', '\0', 'U');

// Four printable characters; other bytes become \xNN.
std::string FourCCToString(FourCC code);
