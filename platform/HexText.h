// Bytes as lower-case hex text: the one encoder for digests, dumps and
// stored binary values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline char HexDigit(unsigned nibble) { return "0123456789abcdef"[nibble & 15]; }

inline void AppendHex(std::string& out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += HexDigit(bytes[i] >> 4);
    out += HexDigit(bytes[i]);
  }
}

inline std::string HexText(const void* data, size_t size) {
  std::string text;
  text.reserve(size * 2);
  AppendHex(text, data, size);
  return text;
}
