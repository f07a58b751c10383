#include <new>

#include "parser/Atom.h"
#include "parser/DescriptionAtoms.h"
#include "parser/EditListAtom.h"
#include "parser/SampleTableAtoms.h"

CAtomFactory g_atomFactory;

namespace {

template <typename T>
CAtom* Decode(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
              CAtom* previousSibling, CByteStream* stream) {
  int32_t status = 0;
  T* atom = new (std::nothrow) T(size, declaredSize, offset, type, parent, previousSibling, stream, &status);
  if (atom && status < 0) {
    delete atom;
    return nullptr;
  }
  return atom;
}

}  // namespace

CAtom* CAtomFactory::CreateAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type,
                                CAtom* parent, CAtom* previousSibling, CByteStream* stream) {
  if (!stream) return nullptr;
  CStreamUnit unit(stream);  // typed atoms decode their body from the stream
  switch (type) {
    case "moov"_4cc: return Decode<CMoovAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "dcom"_4cc: return Decode<CDcomAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stsd"_4cc: return Decode<CStsdAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stts"_4cc: return Decode<CSttsAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "ctts"_4cc: return Decode<CCttsAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stsc"_4cc: return Decode<CStscAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stsz"_4cc: return Decode<CStszAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stco"_4cc: return Decode<CStcoAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "co64"_4cc: return Decode<CCo64Atom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "elst"_4cc: return Decode<CElstAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "stss"_4cc: return Decode<CStssAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "tkhd"_4cc: return Decode<CTkhdAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "mdhd"_4cc: return Decode<CMdhdAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "hdlr"_4cc: return Decode<CHdlrAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "avcC"_4cc: return Decode<CAvcCAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    case "esds"_4cc: return Decode<CEsdsAtom>(size, declaredSize, offset, type, parent, previousSibling, stream);
    default:
      return new (std::nothrow) CAtom(size, declaredSize, offset, type, parent, previousSibling, stream);
  }
}
