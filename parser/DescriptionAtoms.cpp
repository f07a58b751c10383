#include "parser/DescriptionAtoms.h"

namespace {

// The version byte of a full atom; the body layout of 'tkhd' and 'mdhd' depends on it.
uint8_t ReadVersion(CByteStream* stream, int32_t* status) { return stream->ReadU8(status); }

}  // namespace

CStsdAtom::CStsdAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(4, status);
  if (*status < 0) return;
  stream->ReadU32(status);  // the entry count; the entries themselves decide
  if (*status < 0) return;
  for (CAtom* entry = GetFirstChild(8); entry; entry = entry->GetNextSibling()) entries_.push_back(entry);
  *status = 0;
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
    *status = -1;
    return;
  }
  if (*length < needed) {
    *length = needed;
    *status = -2;
    return;
  }
  if (!buffer) {
    *status = -1;
    return;
  }
  CStreamUnit unit(GetByteStream());
  GetByteStream()->SeekTo(GetOffset() + 16, status);
  if (*status < 0) return;
  GetByteStream()->Read(buffer, needed, status);
  *length = needed;
  if (*status >= 0) *status = 0;
}

CTkhdAtom::CTkhdAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(0, status);
  if (*status < 0) return;
  const bool wide = ReadVersion(stream, status) == 1;
  if (*status < 0) return;
  SeekBody(wide ? 20 : 12, status);
  if (*status < 0) return;
  const uint32_t trackId = stream->ReadU32(status);
  if (*status < 0) return;
  stream->Seek(4, SeekOriginCurrent, status);
  if (*status < 0) return;
  const uint64_t duration = wide ? stream->ReadU64(status) : stream->ReadU32(status);
  if (*status < 0) return;
  stream->Seek(16, SeekOriginCurrent, status);  // reserved, layer, group, volume, reserved
  if (*status < 0) return;
  std::array<int32_t, 9> matrix{};
  for (int32_t& value : matrix) {
    value = static_cast<int32_t>(stream->ReadU32(status));
    if (*status < 0) return;
  }
  const double width = stream->ReadFixed16_16(status);
  if (*status < 0) return;
  const double height = stream->ReadFixed16_16(status);
  if (*status < 0) return;
  trackId_ = trackId;
  duration_ = duration;
  matrix_ = matrix;
  width_ = static_cast<float>(width);
  height_ = static_cast<float>(height);
  *status = 0;
}

CMdhdAtom::CMdhdAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(0, status);
  if (*status < 0) return;
  const bool wide = ReadVersion(stream, status) == 1;
  if (*status < 0) return;
  SeekBody(wide ? 20 : 12, status);
  if (*status < 0) return;
  const uint32_t timeScale = stream->ReadU32(status);
  if (*status < 0) return;
  const uint64_t duration = wide ? stream->ReadU64(status) : stream->ReadU32(status);
  if (*status < 0) return;
  timeScale_ = timeScale;
  duration_ = duration;
  *status = 0;
}

CHdlrAtom::CHdlrAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(8, status);
  if (*status < 0) return;
  FourCC handler = 0;
  stream->Read(&handler, 4, status);
  if (*status < 0) return;
  handlerType_ = handler;
  *status = 0;
}

CDcomAtom::CDcomAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(0, status);
  if (*status < 0) return;
  FourCC compressor = 0;
  stream->Read(&compressor, 4, status);
  if (*status >= 0) compressor_ = compressor;
  *status = 0;  // an unreadable compressor code is not an error: it names no compressor
}

CAvcCAtom::CAvcCAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(1, status);
  if (*status < 0) return;
  const uint8_t profile = stream->ReadU8(status);
  if (*status < 0) return;
  stream->ReadU8(status);  // profile compatibility
  if (*status < 0) return;
  const uint8_t level = stream->ReadU8(status);
  if (*status < 0) return;
  const uint8_t lengthSize = stream->ReadU8(status);
  if (*status < 0) return;
  profile_ = profile;
  level_ = level;
  nalLengthSize_ = static_cast<uint8_t>((lengthSize & 3) + 1);
  *status = 0;
}
