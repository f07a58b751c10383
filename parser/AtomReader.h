// A reader over one atom's own bytes: big-endian reads that say whether the
// bytes were there and never read past the atom's end, so that a typed atom
// reads as its layout does:
//
//   RCHECK(r.ReadFullHeader(&version, &flags) && r.ReadU32(&count));
//
// It reads from memory (an atom read whole, as fragment headers are), or
// through the byte stream over an atom's body as far as both the atom and
// the stream go. A stream reader owns the stream's position from one of its
// reads to the next: its user holds the stream's unit (CStreamUnit) and reads
// nothing else from the stream while the reader is in use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "parser/ByteStream.h"
#include "parser/FourCC.h"

class CAtom;

// Ends the enclosing function with false (or null, for a function that
// returns a pointer) when the chained reads of condition do not all succeed.
#define RCHECK(condition)        \
  do {                           \
    if (!(condition)) return {}; \
  } while (0)

// a * b, or false when the product does not fit in 64 bits.
[[nodiscard]] inline bool CheckedMultiply(uint64_t a, uint64_t b, uint64_t* product) {
  if (b != 0 && a > UINT64_MAX / b) return false;
  *product = a * b;
  return true;
}

// Resizes a table to count entries; false when it cannot be had.
template <typename T>
[[nodiscard]] bool ResizeTable(std::vector<T>* table, uint64_t count) {
  if (count > table->max_size()) return false;
  try {
    table->resize(static_cast<size_t>(count));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

class CAtomReader {
 public:
  // Over length bytes in memory, which outlive the reader.
  CAtomReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  // Over the bytes from start to end of the stream (end clamped to the
  // stream's size); positions the stream at start.
  CAtomReader(CByteStream* stream, uint64_t start, uint64_t end);
  // Over the body of atom (its bytes after the header) in its stream.
  static CAtomReader OverBody(const CAtom& atom);

  // Whether count more bytes are there.
  bool HasBytes(uint64_t count) const { return count <= length_ - at_; }
  // Whether count entries of entryBytes each are there (the product checked).
  bool HasEntries(uint64_t count, uint64_t entryBytes) const {
    uint64_t bytes = 0;
    return CheckedMultiply(count, entryBytes, &bytes) && HasBytes(bytes);
  }
  uint64_t GetRemaining() const { return length_ - at_; }
  // Bytes read or skipped so far.
  uint64_t GetPosition() const { return at_; }

  [[nodiscard]] bool ReadU8(uint8_t* value) { return ReadBigEndian(1, value); }
  [[nodiscard]] bool ReadU16(uint16_t* value) { return ReadBigEndian(2, value); }
  [[nodiscard]] bool ReadU24(uint32_t* value) { return ReadBigEndian(3, value); }
  [[nodiscard]] bool ReadU32(uint32_t* value) { return ReadBigEndian(4, value); }
  [[nodiscard]] bool ReadU64(uint64_t* value) { return ReadBigEndian(8, value); }
  // A 32-bit field (version 0) or a 64-bit one (version 1) into 64 bits.
  [[nodiscard]] bool ReadU32OrU64(bool wide, uint64_t* value);
  // Unsigned 16.16 fixed point.
  [[nodiscard]] bool ReadFixed16_16(double* value);
  // Four characters as they stand in the file (FourCC.h).
  [[nodiscard]] bool ReadFourCC(FourCC* value);
  // The version byte and 24 bits of flags of a full atom.
  [[nodiscard]] bool ReadFullHeader(uint8_t* version, uint32_t* flags) {
    uint32_t word = 0;
    if (!ReadU32(&word)) return false;
    *version = static_cast<uint8_t>(word >> 24);
    *flags = word & 0xFFFFFF;
    return true;
  }
  [[nodiscard]] bool ReadBytes(void* destination, uint64_t count);
  // count bytes into bytes, which is sized only once the bytes are known to be there.
  [[nodiscard]] bool ReadBytes(std::vector<uint8_t>* bytes, uint64_t count);
  [[nodiscard]] bool Skip(uint64_t count);

  // count big-endian 32-bit (or 64-bit) words in one read.
  [[nodiscard]] bool ReadU32s(uint32_t* destination, uint64_t count);
  [[nodiscard]] bool ReadU64s(uint64_t* destination, uint64_t count);
  // A table of count entries: checked against the bytes there are before it
  // is sized, then read in one read. An entry is a uint64_t or a struct of
  // uint32_t fields in file order.
  template <typename T>
  [[nodiscard]] bool ReadTable(std::vector<T>* table, uint64_t count) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 4 == 0);
    if (!HasEntries(count, sizeof(T)) || !ResizeTable(table, count)) return false;
    if constexpr (std::is_same_v<T, uint64_t>)
      return ReadU64s(table->data(), count);
    else
      return ReadU32s(reinterpret_cast<uint32_t*>(table->data()), count * (sizeof(T) / 4));
  }

  // In memory only: the next child atom, its type and a reader over its body;
  // false at the end or at a header that does not fit (the rest of the
  // parent is then not read). A size of 0 runs to the end of the parent.
  [[nodiscard]] bool NextChild(FourCC* type, CAtomReader* body);

 private:
  template <typename T>
  bool ReadBigEndian(size_t count, T* value) {
    if (!HasBytes(count)) return false;
    uint64_t v = 0;
    if (!stream_) {
      for (size_t i = 0; i < count; ++i) v = v << 8 | data_[at_ + i];
      at_ += count;
    } else {
      uint8_t b[8];
      if (!ReadFromStream(b, count)) return false;
      for (size_t i = 0; i < count; ++i) v = v << 8 | b[i];
    }
    *value = static_cast<T>(v);
    return true;
  }
  bool ReadFromStream(void* destination, uint64_t count);

  const uint8_t* data_ = nullptr;
  CByteStream* stream_ = nullptr;  // null for a reader in memory
  uint64_t start_ = 0;  // of a stream reader, in the stream
  uint64_t length_ = 0;
  uint64_t at_ = 0;
  bool positioned_ = false;  // a stream reader's stream stands at start_ + at_
};
