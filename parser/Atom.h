// The lazily read atom tree. An atom reads its header when first asked for,
// and caches its first child and next sibling; an atom owns both.
#pragma once
#include <cstdint>

#include "parser/ByteStream.h"
#include "parser/FourCC.h"
#include "parser/ParseStatus.h"

class CAtom;

// Where an atom lies and what links to it, as its header was read: what
// every atom, plain or typed, is made from.
struct AtomPlace {
  uint64_t size = 0;
  uint32_t declaredSize = 0;
  uint64_t offset = 0;
  FourCC type = 0;
  CAtom* parent = nullptr;
  CAtom* previousSibling = nullptr;
  CByteStream* stream = nullptr;
};

class CAtom {
 public:
  CAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
        CAtom* previousSibling, CByteStream* stream);
  explicit CAtom(const AtomPlace& place)
      : CAtom(place.size, place.declaredSize, place.offset, place.type, place.parent, place.previousSibling,
              place.stream) {}
  virtual ~CAtom();
  CAtom(const CAtom&) = delete;
  CAtom& operator=(const CAtom&) = delete;

  uint64_t GetSize() const { return size_; }
  uint32_t GetDeclaredSize() const { return declaredSize_; }
  uint32_t GetHeaderSize() const { return declaredSize_ == 1 ? 16 : 8; }
  uint64_t GetOffset() const { return offset_; }
  FourCC GetType() const { return type_; }
  CByteStream* GetByteStream() const { return stream_; }
  CAtom* GetParent() const { return parent_; }

  // skip: body bytes of fixed fields before the first child. The first call
  // fixes it for good.
  CAtom* GetFirstChild(uint32_t skip);
  CAtom* GetNextSibling();
  CAtom* FindChild(FourCC type);
  // Dotted path below this atom: "mdia.minf.stbl.stsd", "trak[2]", "stsd.*.esds".
  CAtom* FindPath(const char* path);

  // Bytes of the atom from offset (header included); length in: wanted, out: copied.
  void ReadData(void* buffer, uint64_t offset, uint32_t* length);
  // Every byte after the header; ParseBufferTooSmall with the needed length
  // when the buffer is small, ParseFailed when the bytes cannot be read.
  void CopyPayload(void* buffer, uint32_t* length, int32_t* status);

 protected:
  // Points the atom at another stream (an inflated movie header) and drops its children.
  void Rebase(uint64_t size, uint32_t declaredSize, uint64_t offset, CByteStream* stream);

 private:
  CAtom* ReadHeaderAt(uint64_t position, CAtom* parent, CAtom* previous, CByteStream* keep);
  void Detach();

  uint64_t size_;
  uint32_t declaredSize_;
  uint64_t offset_;
  FourCC type_;
  CAtom* firstChild_ = nullptr;
  CAtom* parent_;
  CAtom* previousSibling_;
  CAtom* nextSibling_ = nullptr;
  CByteStream* stream_;
};

// Builds the typed atom class for a header, by type alone; null when the
// typed atom's Create refuses its body.
class CAtomFactory {
 public:
  CAtom* CreateAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                    CAtom* previousSibling, CByteStream* stream);
};
extern CAtomFactory g_atomFactory;

// The atom at position 0 of the stream, or null.
CAtom* ReadFirstAtom(CByteStream* stream);
