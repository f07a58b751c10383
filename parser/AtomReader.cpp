#include "parser/AtomReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "parser/Atom.h"

namespace {

// One stream read moves at most this many bytes (CByteStream::Read takes a
// 32-bit count and reports it in a signed status).
constexpr uint64_t kMaxStreamReadBytes = 1u << 30;

}  // namespace

CAtomReader::CAtomReader(CByteStream* stream, uint64_t start, uint64_t end) : stream_(stream), start_(start) {
  if (!stream) return;  // no bytes at all
  const uint64_t size = stream->GetSize();
  if (end > size) end = size;
  if (start >= end) return;  // nothing to read; the stream is left where it is
  int32_t status = ParseOk;
  stream->SeekTo(start, &status);
  if (status < 0) return;
  length_ = end - start;
  positioned_ = true;
}

CAtomReader CAtomReader::OverBody(const CAtom& atom) {
  const uint64_t start = atom.GetOffset() + atom.GetHeaderSize();
  const uint64_t end = atom.GetOffset() + atom.GetSize();
  // An atom whose size runs past 64 bits reads as far as 64 bits go.
  return CAtomReader(atom.GetByteStream(), start, end < atom.GetOffset() ? UINT64_MAX : end);
}

bool CAtomReader::ReadFromStream(void* destination, uint64_t count) {
  if (!positioned_) {
    int32_t status = ParseOk;
    stream_->SeekTo(start_ + at_, &status);
    if (status < 0) return false;
    positioned_ = true;
  }
  auto* out = static_cast<uint8_t*>(destination);
  for (uint64_t done = 0; done < count;) {
    const auto step = static_cast<uint32_t>(std::min(count - done, kMaxStreamReadBytes));
    int32_t status = ParseOk;
    stream_->Read(out + done, step, &status);
    if (status < 0) {
      positioned_ = false;
      return false;
    }
    done += step;
  }
  at_ += count;
  return true;
}

bool CAtomReader::ReadU32OrU64(bool wide, uint64_t* value) {
  if (wide) return ReadU64(value);
  uint32_t narrow = 0;
  RCHECK(ReadU32(&narrow));
  *value = narrow;
  return true;
}

bool CAtomReader::ReadFixed16_16(double* value) {
  uint16_t whole = 0, fraction = 0;
  RCHECK(ReadU16(&whole) && ReadU16(&fraction));
  *value = whole + fraction / 65536.0;
  return true;
}

bool CAtomReader::ReadFourCC(FourCC* value) {
  uint8_t b[4];
  RCHECK(ReadBytes(b, 4));
  *value = MakeFourCC(static_cast<char>(b[0]), static_cast<char>(b[1]), static_cast<char>(b[2]),
                      static_cast<char>(b[3]));
  return true;
}

bool CAtomReader::ReadBytes(void* destination, uint64_t count) {
  if (!HasBytes(count)) return false;
  if (count == 0) return true;
  if (stream_) return ReadFromStream(destination, count);
  std::memcpy(destination, data_ + at_, static_cast<size_t>(count));
  at_ += count;
  return true;
}

bool CAtomReader::ReadBytes(std::vector<uint8_t>* bytes, uint64_t count) {
  return HasBytes(count) && ResizeTable(bytes, count) && ReadBytes(bytes->data(), count);
}

bool CAtomReader::Skip(uint64_t count) {
  if (!HasBytes(count)) return false;
  at_ += count;
  if (count) positioned_ = false;  // a stream reader seeks before its next read
  return true;
}

bool CAtomReader::ReadU32s(uint32_t* destination, uint64_t count) {
  RCHECK(HasEntries(count, 4) && ReadBytes(destination, count * 4));
  // On a little-endian machine each word is swapped in place (a loop that
  // compilers make into wide byte swaps); on a big-endian one the bytes are
  // the words already.
  if constexpr (std::endian::native == std::endian::little)
    for (uint64_t i = 0; i < count; ++i) destination[i] = __builtin_bswap32(destination[i]);
  return true;
}

bool CAtomReader::ReadU64s(uint64_t* destination, uint64_t count) {
  RCHECK(HasEntries(count, 8) && ReadBytes(destination, count * 8));
  auto* bytes = reinterpret_cast<uint8_t*>(destination);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    for (int k = 0; k < 8; ++k) value = value << 8 | bytes[8 * i + static_cast<uint64_t>(k)];
    destination[i] = value;
  }
  return true;
}

bool CAtomReader::NextChild(FourCC* type, CAtomReader* body) {
  if (stream_ || !HasBytes(8)) return false;
  uint32_t size32 = 0;
  uint64_t size = 0;
  RCHECK(ReadU32(&size32) && ReadFourCC(type));
  uint64_t header = 8;
  size = size32;
  if (size32 == 1) {
    RCHECK(ReadU64(&size));
    header = 16;
  } else if (size32 == 0) {
    size = header + GetRemaining();  // to the end of the parent
  }
  if (size < header || size - header > GetRemaining()) return false;
  *body = CAtomReader(data_ + at_, static_cast<size_t>(size - header));
  at_ += size - header;
  return true;
}
