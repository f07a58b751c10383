#include "parser/TextEncoding.h"

namespace text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Appends a scalar value; false (nothing appended) when it would pass limit.
bool Append(std::string* out, char32_t c, size_t limit) {
  char bytes[4];
  size_t n;
  if (c < 0x80) {
    bytes[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  if (out->size() + n > limit) return false;
  out->append(bytes, n);
  return true;
}

// Decodes one UTF-8 sequence at data[*i]; an ill-formed one gives U+FFFD and
// moves past its longest well-formed prefix (at least one byte).
char32_t DecodeUtf8(const uint8_t* data, size_t length, size_t* i) {
  const uint8_t lead = data[*i];
  ++*i;
  if (lead < 0x80) return lead;
  size_t count;
  char32_t c;
  uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return kReplacement;
  }
  for (size_t k = 0; k < count; ++k) {
    if (*i >= length) return kReplacement;
    const uint8_t b = data[*i];
    if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF)) return kReplacement;
    c = (c << 6) | (b & 0x3F);
    ++*i;
  }
  return c;
}

// Mac OS Roman, bytes 0x80 to 0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

}  // namespace

std::string FromUtf8(const uint8_t* data, size_t length, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < length && data[i] != 0) {
    if (!Append(&out, DecodeUtf8(data, length, &i), limit)) break;
  }
  return out;
}

std::string FromUtf16(const uint8_t* data, size_t length, bool bigEndian, size_t limit) {
  std::string out;
  const size_t units = length / 2;
  auto unit = [&](size_t k) -> char32_t {
    return bigEndian ? (char32_t{data[2 * k]} << 8 | data[2 * k + 1]) : (char32_t{data[2 * k + 1]} << 8 | data[2 * k]);
  };
  for (size_t k = 0; k < units; ++k) {
    char32_t c = unit(k);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units) {
      const char32_t next = unit(k + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++k;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    if (!Append(&out, c, limit)) return out;
  }
  if (length % 2 != 0 && (units == 0 || unit(units - 1) != 0)) Append(&out, kReplacement, limit);  // a cut unit
  return out;
}

std::string FromMacRoman(const uint8_t* data, size_t length, size_t limit) {
  std::string out;
  for (size_t i = 0; i < length && data[i] != 0; ++i) {
    const char32_t c = data[i] < 0x80 ? data[i] : kMacRomanHigh[data[i] - 0x80];
    if (!Append(&out, c, limit)) break;
  }
  return out;
}

std::string FromUtf8OrUtf16(const uint8_t* data, size_t length, size_t limit) {
  if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF) return FromUtf16(data + 2, length - 2, true, limit);
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE) return FromUtf16(data + 2, length - 2, false, limit);
  if (length >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) return FromUtf8(data + 3, length - 3, limit);
  return FromUtf8(data, length, limit);
}

std::string FromUtf8OrMacRoman(const uint8_t* data, size_t length, size_t limit) {
  size_t end = 0;
  while (end < length && data[end] != 0) ++end;
  return IsWellFormedUtf8(data, end) ? FromUtf8(data, end, limit) : FromMacRoman(data, end, limit);
}

bool IsWellFormedUtf8(const uint8_t* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (data[i] == 0) return false;
    const uint8_t lead = data[i];
    const size_t before = i;
    const char32_t c = DecodeUtf8(data, length, &i);
    // A real U+FFFD is three bytes EF BF BD; a replacement for a bad sequence is not.
    if (c == kReplacement && !(lead == 0xEF && i - before == 3)) return false;
  }
  return true;
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u16string out;
  const auto* data = reinterpret_cast<const uint8_t*>(utf8.data());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = DecodeUtf8(data, utf8.size(), &i);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace text
