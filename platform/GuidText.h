// GUIDs in their registry text form, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
// (hex digits of either case, optionally in braces). Parsing is constexpr so that
// constants can be written in the form their documentation gives.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Guid.h"

namespace guid_text {
constexpr int HexValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
}  // namespace guid_text

// Parses exactly one GUID occupying all of text[0, length). Returns false (and
// leaves *out untouched) for anything else.
constexpr bool ParseGuid(const char* text, size_t length, GUID* out) {
  if (!text || !out) return false;
  if (length == 38 && text[0] == '{' && text[37] == '}') {
    ++text;
    length = 36;
  }
  if (length != 36) return false;
  unsigned char bytes[16] = {};
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = guid_text::HexValue(text[i]);
    const int low = guid_text::HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[n++] = static_cast<unsigned char>(high * 16 + low);
    i += 2;
  }
  GUID g{};
  g.Data1 = (static_cast<DWORD>(bytes[0]) << 24) | (static_cast<DWORD>(bytes[1]) << 16) |
            (static_cast<DWORD>(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
  for (int k = 0; k < 8; ++k) g.Data4[k] = bytes[8 + k];
  *out = g;
  return true;
}

inline bool GuidFromString(const std::string& text, GUID* out) {
  return ParseGuid(text.data(), text.size(), out);
}

// A GUID constant from its text; malformed text fails to compile when the call
// is evaluated as a constant.
template <size_t N>
constexpr GUID GuidFromText(const char (&text)[N]) {
  GUID g{};
  if (!ParseGuid(text, N - 1, &g)) throw "malformed GUID text";
  return g;
}

// Upper-case text form without braces.
std::string GuidToString(REFGUID guid);
