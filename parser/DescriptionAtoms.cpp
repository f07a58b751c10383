#include "parser/DescriptionAtoms.h"

#include <new>

namespace {

// The creation and modification times of 'tkhd' and 'mdhd' after their
// version and flags: 32-bit each in version 0, 64-bit in version 1.
uint64_t CreationAndModificationBytes(bool wide) { return wide ? 16 : 8; }
// 'tkhd' between its duration and its matrix: reserved (8), layer (2),
// alternate group (2), volume (2), reserved (2).
constexpr uint64_t kTkhdFieldsBeforeMatrix = 16;

}  // namespace

// 'stsd' (ISO/IEC 14496-12, 8.5.2): version and flags and an entry count,
// which the entries themselves overrule; then the entries, each an atom.
std::unique_ptr<CStsdAtom> CStsdAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStsdAtom> atom(new (std::nothrow) CStsdAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count));
  for (CAtom* entry = atom->GetFirstChild(8); entry; entry = entry->GetNextSibling()) {
    try {
      atom->entries_.push_back(entry);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return atom;
}

CStsdAtom::~CStsdAtom() {
  // Last first: each entry detaches itself from the one before it.
  while (!entries_.empty()) {
    delete entries_.back();
    entries_.pop_back();
  }
}

void CStsdAtom::CopySampleEntries(void* buffer, uint32_t* length, int32_t* status) {
  const auto needed = static_cast<uint32_t>(GetSize() > 16 ? GetSize() - 16 : 0);
  // Entries that run past the end of the stream cannot be copied: fail before
  // a caller sizes a buffer by what the atom claims.
  const uint64_t streamSize = GetByteStream()->GetSize();
  if (GetOffset() > streamSize || uint64_t{16} + needed > streamSize - GetOffset()) {
    *status = ParseFailed;
    return;
  }
  if (*length < needed) {
    *length = needed;
    *status = ParseBufferTooSmall;
    return;
  }
  if (!buffer) {
    *status = ParseFailed;
    return;
  }
  CStreamUnit unit(GetByteStream());
  GetByteStream()->SeekTo(GetOffset() + 16, status);
  if (*status < 0) return;
  GetByteStream()->Read(buffer, needed, status);
  *length = needed;
  if (*status >= 0) *status = ParseOk;
}

// 'tkhd' (8.3.2): version and flags, two times, the track ID, reserved,
// the duration, the fields before the matrix, the matrix, width and height.
std::unique_ptr<CTkhdAtom> CTkhdAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CTkhdAtom> atom(new (std::nothrow) CTkhdAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint8_t version = 0;
  uint32_t flags = 0;
  RCHECK(r.ReadFullHeader(&version, &flags));
  const bool wide = version == 1;
  double width = 0, height = 0;
  static_assert(sizeof(atom->matrix_) == 9 * sizeof(uint32_t));
  RCHECK(r.Skip(CreationAndModificationBytes(wide)) && r.ReadU32(&atom->trackId_) && r.Skip(4) &&
         r.ReadU32OrU64(wide, &atom->duration_) && r.Skip(kTkhdFieldsBeforeMatrix) &&
         r.ReadU32s(reinterpret_cast<uint32_t*>(atom->matrix_.data()), atom->matrix_.size()) &&
         r.ReadFixed16_16(&width) && r.ReadFixed16_16(&height));
  atom->width_ = static_cast<float>(width);
  atom->height_ = static_cast<float>(height);
  return atom;
}

// 'mdhd' (8.4.2): version and flags, two times, the time scale, the duration.
std::unique_ptr<CMdhdAtom> CMdhdAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CMdhdAtom> atom(new (std::nothrow) CMdhdAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint8_t version = 0;
  uint32_t flags = 0;
  RCHECK(r.ReadFullHeader(&version, &flags));
  const bool wide = version == 1;
  RCHECK(r.Skip(CreationAndModificationBytes(wide)) && r.ReadU32(&atom->timeScale_) &&
         r.ReadU32OrU64(wide, &atom->duration_));
  return atom;
}

// 'hdlr' (8.4.3): version and flags, the component type (QuickTime; 0 in
// MPEG-4 files), the handler type.
std::unique_ptr<CHdlrAtom> CHdlrAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CHdlrAtom> atom(new (std::nothrow) CHdlrAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  RCHECK(r.Skip(8) && r.ReadFourCC(&atom->handlerType_));
  return atom;
}

// 'dcom': the compressor of a compressed movie header, four characters.
std::unique_ptr<CDcomAtom> CDcomAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CDcomAtom> atom(new (std::nothrow) CDcomAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  FourCC compressor = 0;
  if (r.ReadFourCC(&compressor)) atom->compressor_ = compressor;
  return atom;
}

// 'avcC' (ISO/IEC 14496-15, 5.3.3.1): configuration version, profile,
// profile compatibility, level, then the NAL length size - 1 in the low two bits.
std::unique_ptr<CAvcCAtom> CAvcCAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CAvcCAtom> atom(new (std::nothrow) CAvcCAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint8_t lengthSize = 0;
  RCHECK(r.Skip(1) && r.ReadU8(&atom->profile_) && r.Skip(1) && r.ReadU8(&atom->level_) &&
         r.ReadU8(&lengthSize));
  atom->nalLengthSize_ = static_cast<uint8_t>((lengthSize & 3) + 1);
  return atom;
}
