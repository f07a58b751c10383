// 'esds': the MPEG-4 elementary stream descriptor, read as far as it goes.
#include <new>

#include "parser/DescriptionAtoms.h"

uint32_t ReadDescriptorLength(CAtom* atom) {
  CByteStream* stream = atom->GetByteStream();
  int32_t status = 0;
  uint8_t b = stream->ReadU8(&status);
  if (status < 0) return 0xFFFFFFFF;
  uint32_t length = b & 0x7F;
  for (int read = 1; (b & 0x80) && read < 4; ++read) {
    b = stream->ReadU8(&status);
    if (status < 0) return 0xFFFFFFFF;
    length = length << 7 | (b & 0x7F);
  }
  return length;
}

namespace {

// Reads a descriptor's bytes; a length beyond the end of the stream fails the
// read before anything is allocated for it.
// Returns false when the read fails; leaves bytes empty when they cannot be had.
bool ReadDescriptorBytes(CByteStream* stream, uint32_t length, uint64_t available,
                         std::vector<uint8_t>* bytes, int32_t* status) {
  if (length > available) {
    *status = -1;
    return false;
  }
  try {
    bytes->resize(length);
  } catch (const std::bad_alloc&) {
    bytes->clear();
    return true;
  }
  if (length) stream->Read(bytes->data(), length, status);
  return *status >= 0;
}

}  // namespace

CEsdsAtom::CEsdsAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  SeekBody(0, status);
  if (*status < 0) return;
  auto available = [&]() { return stream->Remaining(); };
  auto length = [&]() {
    const uint32_t value = ReadDescriptorLength(this);
    if (value == 0xFFFFFFFF) *status = -1;
    return value;
  };

  version_ = stream->ReadU8(status);
  if (*status < 0) return;
  flags_ = stream->ReadU24(status);
  if (*status < 0) return;

  uint8_t tag = stream->ReadU8(status);
  if (*status < 0) return;
  if (tag == 3) {
    const uint32_t esLength = length();
    if (*status < 0) return;
    esId_ = stream->ReadU16(status);
    if (*status < 0) return;
    esFlags_ = stream->ReadU8(status);
    if (*status < 0) return;
    if (esLength < 20) {
      *status = 0;
      return;
    }
  } else {
    esId_ = stream->ReadU16(status);
    if (*status < 0) return;
  }

  tag = stream->ReadU8(status);
  if (*status < 0) return;
  if (tag != 4) {
    *status = 0;
    return;
  }
  const uint32_t configLength = length();
  if (*status < 0) return;
  objectTypeIndication_ = stream->ReadU8(status);
  if (*status < 0) return;
  streamType_ = stream->ReadU8(status);
  if (*status < 0) return;
  bufferSize_ = stream->ReadU24(status);
  if (*status < 0) return;
  maxBitRate_ = stream->ReadU32(status);
  if (*status < 0) return;
  avgBitRate_ = stream->ReadU32(status);
  if (*status < 0) return;
  if (configLength < 15) {
    *status = 0;
    return;
  }

  tag = stream->ReadU8(status);
  if (*status < 0) return;
  if (tag != 5) {
    *status = 0;
    return;
  }
  const uint32_t infoLength = length();
  if (*status < 0) return;
  if (!ReadDescriptorBytes(stream, infoLength, available(), &decoderSpecificInfo_, status)) return;

  tag = stream->ReadU8(status);
  if (*status < 0) return;
  if (tag != 6) {
    *status = 0;
    return;
  }
  const uint32_t slLength = length();
  if (*status < 0) return;
  if (!ReadDescriptorBytes(stream, slLength, available(), &slConfig_, status)) return;
  *status = 0;
}
