#include <new>

#include "parser/Atom.h"
#include "parser/DescriptionAtoms.h"
#include "parser/EditListAtom.h"
#include "parser/SampleTableAtoms.h"

CAtomFactory g_atomFactory;

CAtom* CAtomFactory::CreateAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type,
                                CAtom* parent, CAtom* previousSibling, CByteStream* stream) {
  if (!stream) return nullptr;
  const AtomPlace place{size, declaredSize, offset, type, parent, previousSibling, stream};
  CStreamUnit unit(stream);  // typed atoms decode their body from the stream
  switch (type) {
    case "moov"_4cc: return CMoovAtom::Create(place).release();
    case "dcom"_4cc: return CDcomAtom::Create(place).release();
    case "stsd"_4cc: return CStsdAtom::Create(place).release();
    case "stts"_4cc: return CSttsAtom::Create(place).release();
    case "ctts"_4cc: return CCttsAtom::Create(place).release();
    case "stsc"_4cc: return CStscAtom::Create(place).release();
    case "stsz"_4cc: return CStszAtom::Create(place).release();
    case "stco"_4cc: return CStcoAtom::Create(place).release();
    case "co64"_4cc: return CCo64Atom::Create(place).release();
    case "elst"_4cc: return CElstAtom::Create(place).release();
    case "stss"_4cc: return CStssAtom::Create(place).release();
    case "tkhd"_4cc: return CTkhdAtom::Create(place).release();
    case "mdhd"_4cc: return CMdhdAtom::Create(place).release();
    case "hdlr"_4cc: return CHdlrAtom::Create(place).release();
    case "avcC"_4cc: return CAvcCAtom::Create(place).release();
    case "esds"_4cc: return CEsdsAtom::Create(place).release();
    default:
      return new (std::nothrow) CAtom(place);
  }
}
