#include "parser/EditListAtom.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint32_t kFullAtomFields = 8;  // version, flags, entry count

}  // namespace

CElstAtom::CElstAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(0, status);
  if (*status < 0) return;
  const uint8_t version = stream->ReadU8(status);
  if (*status < 0) return;
  if (version > 1) {
    *status = -1;
    return;
  }
  const uint32_t count = ReadBodyU32(4, status);
  if (*status < 0) return;
  version_ = version;
  declaredCount_ = count;
  // Entries: duration and media time (4 or 8 bytes each), then the rate.
  const uint32_t entryBytes = version == 1 ? 20 : 12;
  const uint64_t body = GetSize() - GetHeaderSize();
  const uint64_t room = body > kFullAtomFields ? (body - kFullAtomFields) / entryBytes : 0;
  const auto kept = static_cast<uint32_t>(std::min<uint64_t>({count, room, kMaxEntries}));
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t{kept} * entryBytes);
    entries_.resize(kept);
  } catch (const std::bad_alloc&) {
    *status = -1;
    return;
  }
  if (kept > 0) {
    stream->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), status);
    if (*status < 0) return;
  }
  auto be = [&](size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
  };
  for (uint32_t i = 0; i < kept; ++i) {
    const size_t at = size_t{i} * entryBytes;
    EditEntry& entry = entries_[i];
    if (version == 1) {
      entry.segmentDuration = be(at, 8);
      entry.mediaTime = static_cast<int64_t>(be(at + 8, 8));
    } else {
      entry.segmentDuration = be(at, 4);
      entry.mediaTime = static_cast<int32_t>(static_cast<uint32_t>(be(at + 4, 4)));
    }
    const size_t rate = at + entryBytes - 4;
    entry.rateInteger = static_cast<int16_t>(static_cast<uint16_t>(be(rate, 2)));
    entry.rateFraction = static_cast<uint16_t>(be(rate + 2, 2));
  }
  *status = 0;
}
