// 'esds': the MPEG-4 elementary stream descriptor, read as far as it goes
// (ISO/IEC 14496-1, 7.2.6).
#include <new>

#include "parser/DescriptionAtoms.h"

namespace {

// The expandable size of a descriptor takes at most four bytes (28 bits).
constexpr int kMaxDescriptorLengthBytes = 4;
// An ES descriptor shorter than this holds no decoder configuration to read
// (ES ID, flags, and a decoder configuration descriptor with its header).
constexpr uint32_t kMinEsDescriptorWithConfig = 20;
// A decoder configuration shorter than this has no room for the
// decoder-specific info after its 13 bytes of fixed fields.
constexpr uint32_t kMinDecoderConfigWithInfo = 15;

}  // namespace

uint32_t ReadDescriptorLength(CAtom* atom) {
  CByteStream* stream = atom->GetByteStream();
  int32_t status = ParseOk;
  uint8_t b = stream->ReadU8(&status);
  if (status < 0) return 0xFFFFFFFF;
  uint32_t length = b & 0x7F;
  for (int read = 1; (b & 0x80) && read < kMaxDescriptorLengthBytes; ++read) {
    b = stream->ReadU8(&status);
    if (status < 0) return 0xFFFFFFFF;
    length = length << 7 | (b & 0x7F);
  }
  return length;
}

bool ReadDescriptorLength(CAtomReader& r, uint32_t* length) {
  uint8_t b = 0;
  RCHECK(r.ReadU8(&b));
  uint32_t value = b & 0x7F;
  for (int read = 1; (b & 0x80) && read < kMaxDescriptorLengthBytes; ++read) {
    RCHECK(r.ReadU8(&b));
    value = value << 7 | (b & 0x7F);
  }
  *length = value;
  return true;
}

// Version and flags, then the ES descriptor, the decoder configuration, the
// decoder-specific info and the SL configuration, each only after the one
// before it and only under its own tag.
std::unique_ptr<CEsdsAtom> CEsdsAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CEsdsAtom> atom(new (std::nothrow) CEsdsAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint8_t tag = 0;
  bool more = false;
  RCHECK(r.ReadU8(&atom->version_) && r.ReadU24(&atom->flags_) && r.ReadU8(&tag) &&
         atom->ReadEsDescriptor(r, tag, &more));
  if (!more) return atom;
  RCHECK(r.ReadU8(&tag));
  if (tag != DecoderConfigDescrTag) return atom;
  RCHECK(atom->ReadDecoderConfig(r, &more));
  if (!more) return atom;
  RCHECK(r.ReadU8(&tag));
  if (tag != DecSpecificInfoTag) return atom;
  RCHECK(ReadDescriptorBytes(r, &atom->decoderSpecificInfo_, &more));
  if (!more) return atom;
  RCHECK(r.ReadU8(&tag));
  if (tag != SLConfigDescrTag) return atom;
  RCHECK(ReadDescriptorBytes(r, &atom->slConfig_, &more));
  return atom;
}

// ES_Descriptor: length, ES ID, flags. Without its tag the ES ID follows
// the tag byte directly, and the decoder configuration comes next.
bool CEsdsAtom::ReadEsDescriptor(CAtomReader& r, uint8_t tag, bool* more) {
  *more = true;
  if (tag != ES_DescrTag) return r.ReadU16(&esId_);
  uint32_t length = 0;
  RCHECK(ReadDescriptorLength(r, &length) && r.ReadU16(&esId_) && r.ReadU8(&esFlags_));
  *more = length >= kMinEsDescriptorWithConfig;
  return true;
}

// DecoderConfigDescriptor: length, object type indication, stream type byte,
// buffer size (24-bit), maximum and average bit rates.
bool CEsdsAtom::ReadDecoderConfig(CAtomReader& r, bool* more) {
  uint32_t length = 0;
  RCHECK(ReadDescriptorLength(r, &length) && r.ReadU8(&objectTypeIndication_) && r.ReadU8(&streamType_) &&
         r.ReadU24(&bufferSize_) && r.ReadU32(&maxBitRate_) && r.ReadU32(&avgBitRate_));
  *more = length >= kMinDecoderConfigWithInfo;
  return true;
}

// A descriptor of bytes: its length, then that many bytes, which must lie in
// the atom before anything is allocated for them. Bytes that cannot be
// allocated are left empty and end the reading there.
bool CEsdsAtom::ReadDescriptorBytes(CAtomReader& r, std::vector<uint8_t>* bytes, bool* more) {
  uint32_t length = 0;
  RCHECK(ReadDescriptorLength(r, &length) && r.HasBytes(length));
  *more = ResizeTable(bytes, length);
  if (!*more) {
    bytes->clear();
    return true;
  }
  return r.ReadBytes(bytes->data(), length);
}
