#include "parser/EditListAtom.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint64_t kFullAtomFields = 8;  // version, flags, entry count
// Segment duration and media time (4 bytes each in version 0, 8 in version
// 1), then the rate.
constexpr uint32_t kEntryBytes[] = {12, 20};

}  // namespace

// 'elst' (ISO/IEC 14496-12, 8.6.6). The entries kept are those the atom has
// room for, up to kMaxEntries.
std::unique_ptr<CElstAtom> CElstAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CElstAtom> atom(new (std::nothrow) CElstAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint8_t version = 0;
  uint32_t flags = 0, count = 0;
  RCHECK(r.ReadFullHeader(&version, &flags) && version <= 1 && r.ReadU32(&count));
  atom->version_ = version;
  atom->declaredCount_ = count;
  const uint64_t body = atom->GetSize() - atom->GetHeaderSize();
  const uint64_t room = body > kFullAtomFields ? (body - kFullAtomFields) / kEntryBytes[version] : 0;
  const auto kept = static_cast<uint32_t>(std::min<uint64_t>({count, room, kMaxEntries}));
  RCHECK(atom->ReadEntries(r, kept));
  return atom;
}

bool CElstAtom::ReadEntries(CAtomReader& r, uint32_t kept) {
  RCHECK(ResizeTable(&entries_, kept));
  const bool wide = version_ == 1;
  for (EditEntry& entry : entries_) {
    uint64_t mediaTime = 0;
    uint16_t rateInteger = 0;
    RCHECK(r.ReadU32OrU64(wide, &entry.segmentDuration) && r.ReadU32OrU64(wide, &mediaTime) &&
           r.ReadU16(&rateInteger) && r.ReadU16(&entry.rateFraction));
    entry.mediaTime = wide ? static_cast<int64_t>(mediaTime)
                           : static_cast<int32_t>(static_cast<uint32_t>(mediaTime));
    entry.rateInteger = static_cast<int16_t>(rateInteger);
  }
  return true;
}
