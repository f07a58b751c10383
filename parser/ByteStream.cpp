#include "parser/ByteStream.h"

#include <cstring>

#include "parser/FourCC.h"

namespace {

uint64_t BigEndian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

std::string FourCCToString(FourCC code) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<uint8_t>(code >> (8 * i));
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

uint8_t CByteStream::ReadU8(int32_t* status) {
  uint8_t b[1];
  Read(b, 1, status);
  return *status < 0 ? 0 : b[0];
}

uint16_t CByteStream::ReadU16(int32_t* status) {
  uint8_t b[2];
  Read(b, 2, status);
  return *status < 0 ? 0 : static_cast<uint16_t>(BigEndian(b, 2));
}

uint32_t CByteStream::ReadU24(int32_t* status) {
  uint8_t b[3];
  Read(b, 3, status);
  return *status < 0 ? 0 : static_cast<uint32_t>(BigEndian(b, 3));
}

uint32_t CByteStream::ReadU32(int32_t* status) {
  uint8_t b[4];
  Read(b, 4, status);
  return *status < 0 ? 0 : static_cast<uint32_t>(BigEndian(b, 4));
}

uint64_t CByteStream::ReadU64(int32_t* status) {
  uint8_t b[8];
  Read(b, 8, status);
  return *status < 0 ? 0 : BigEndian(b, 8);
}

double CByteStream::ReadFixed8_8(int32_t* status) {
  const uint8_t whole = ReadU8(status);
  if (*status < 0) return 0.0;
  const uint8_t fraction = ReadU8(status);
  if (*status < 0) return 0.0;
  return whole + fraction / 256.0;
}

double CByteStream::ReadFixed16_16(int32_t* status) {
  const uint16_t whole = ReadU16(status);
  if (*status < 0) return 0.0;
  const uint16_t fraction = ReadU16(status);
  if (*status < 0) return 0.0;
  return whole + fraction / 65536.0;
}

float CByteStream::ReadFloat32(int32_t* status) {
  const uint32_t bits = ReadU32(status);
  if (*status < 0) return 0.0f;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double CByteStream::ReadFloat64(int32_t* status) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = ReadU8(status);
    if (*status < 0) return 0.0;
    bits = bits << 8 | b;
  }
  *status = 8;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t CByteStream::GetRemaining() {
  int32_t status = ParseOk;
  const uint64_t position = Tell(&status);
  const uint64_t size = GetSize();
  return status < 0 || position >= size ? 0 : size - position;
}
