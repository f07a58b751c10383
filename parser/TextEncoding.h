// Text as movies store it, turned into well-formed UTF-8: UTF-8 (checked),
// UTF-16 in either byte order, and Mac Roman, the encoding of QuickTime's
// classic text. Every ill-formed sequence (a stray continuation byte, an
// overlong form, a surrogate encoded in UTF-8, an unpaired UTF-16 surrogate,
// a code point past U+10FFFF, a sequence cut by the end) becomes one U+FFFD,
// and NUL characters end the text. Nothing is passed on as it was read
// without these checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace text {

// No text the metadata readers keep is longer than this many bytes of UTF-8
// (a title, a chapter name or one subtitle line; real ones are a few hundred
// bytes). Longer text is cut at a character boundary.
constexpr size_t kMaxTextBytes = 16 * 1024;

std::string FromUtf8(const uint8_t* data, size_t length, size_t limit = kMaxTextBytes);
std::string FromUtf16(const uint8_t* data, size_t length, bool bigEndian, size_t limit = kMaxTextBytes);
std::string FromMacRoman(const uint8_t* data, size_t length, size_t limit = kMaxTextBytes);
// UTF-16 with a byte-order mark when it starts with one (else big-endian),
// else UTF-8: the rule of 3GPP timed text and of the 'udta' text atoms.
std::string FromUtf8OrUtf16(const uint8_t* data, size_t length, size_t limit = kMaxTextBytes);
// UTF-8 when the bytes are well-formed UTF-8, else Mac Roman.
std::string FromUtf8OrMacRoman(const uint8_t* data, size_t length, size_t limit = kMaxTextBytes);

// Well-formed UTF-8 (as the functions above give) as UTF-16 code units;
// an ill-formed sequence still becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& utf8);

// Whether the bytes are well-formed UTF-8 with no NUL.
bool IsWellFormedUtf8(const uint8_t* data, size_t length);

}  // namespace text
