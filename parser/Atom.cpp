#include "parser/Atom.h"

namespace {

uint64_t SaturatingEnd(uint64_t offset, uint64_t size) {
  return offset + size < offset ? UINT64_MAX : offset + size;
}

struct AtomHeader {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t declared = 0;
  FourCC type = 0;
};

// Reads the 8- or 16-byte header at position as one unit on the stream.
bool ReadHeader(CByteStream* stream, uint64_t position, AtomHeader* header) {
  CStreamUnit unit(stream);
  int32_t status = ParseOk;
  stream->SeekTo(position, &status);
  if (status < 0) return false;
  header->offset = stream->Tell(&status);
  if (status < 0) return false;
  header->declared = stream->ReadU32(&status);
  if (status < 0) return false;
  stream->Read(&header->type, 4, &status);
  if (status < 0) return false;
  header->size = header->declared;
  if (header->declared == 1) header->size = stream->ReadU64(&status);
  return status >= 0;
}

bool TooSmallForHeader(const AtomHeader& h) { return h.size < (h.declared == 1 ? 16u : 8u); }

}  // namespace

CAtom::CAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
             CAtom* previousSibling, CByteStream* stream)
    : size_(size),
      declaredSize_(declaredSize),
      offset_(offset),
      type_(type),
      parent_(parent),
      previousSibling_(previousSibling),
      stream_(stream) {}

CAtom::~CAtom() {
  // Iteratively, so that a list of a million atoms cannot exhaust the stack.
  while (CAtom* next = nextSibling_) {
    nextSibling_ = next->nextSibling_;
    next->nextSibling_ = nullptr;
    if (nextSibling_) nextSibling_->previousSibling_ = this;
    next->previousSibling_ = nullptr;
    delete next;
  }
  delete firstChild_;
  Detach();
}

void CAtom::Detach() {
  if (previousSibling_) {
    if (previousSibling_->nextSibling_ == this) previousSibling_->nextSibling_ = nullptr;
  } else if (parent_ && parent_->firstChild_ == this) {
    parent_->firstChild_ = nullptr;
  }
}

void CAtom::Rebase(uint64_t size, uint32_t declaredSize, uint64_t offset, CByteStream* stream) {
  delete firstChild_;
  firstChild_ = nullptr;
  size_ = size;
  declaredSize_ = declaredSize;
  offset_ = offset;
  stream_ = stream;
}

CAtom* CAtom::ReadHeaderAt(uint64_t position, CAtom* parent, CAtom* previous, CByteStream* keep) {
  AtomHeader h;
  if (!stream_ || !ReadHeader(stream_, position, &h)) return nullptr;
  // A size of 0, or one too small to hold its own header, ends the list.
  if (h.declared == 0 || TooSmallForHeader(h)) return nullptr;
  if (previous && h.type == 0) return nullptr;
  // The atom must end within its parent (ending exactly at the parent's end is fine).
  if (parent) {
    const uint64_t parentEnd = SaturatingEnd(parent->offset_, parent->size_);
    if (h.size > parentEnd || h.offset > parentEnd - h.size) return nullptr;
  }
  return g_atomFactory.CreateAtom(h.size, h.declared, h.offset, h.type, parent, previous, keep);
}

CAtom* CAtom::GetFirstChild(uint32_t skip) {
  CStreamUnit unit(stream_);
  if (firstChild_) return firstChild_;
  const uint64_t position = offset_ + GetHeaderSize() + uint64_t{skip};
  if (position < offset_) return nullptr;
  firstChild_ = ReadHeaderAt(position, this, nullptr, stream_);
  return firstChild_;
}

CAtom* CAtom::GetNextSibling() {
  CStreamUnit unit(stream_);
  if (nextSibling_) return nextSibling_;
  if (offset_ + size_ < offset_) return nullptr;  // the size runs past 64 bits
  CByteStream* keep = stream_;
  if (parent_) {
    keep = parent_->stream_;
  } else if (stream_ && stream_->GetOwner()) {
    int32_t status = ParseOk;
    keep = stream_->GetOwner()->GetStream(0, &status);
  }
  nextSibling_ = ReadHeaderAt(offset_ + size_, parent_, this, keep);
  return nextSibling_;
}

CAtom* CAtom::FindChild(FourCC type) {
  for (CAtom* child = GetFirstChild(0); child; child = child->GetNextSibling())
    if (child->GetType() == type) return child;
  return nullptr;
}

void CAtom::ReadData(void* buffer, uint64_t offset, uint32_t* length) {
  if (*length == 0) return;
  CStreamUnit unit(stream_);
  int32_t status = ParseOk;
  stream_->SeekTo(offset_ + offset, &status);
  if (status < 0) {
    *length = 0;
    return;
  }
  if (offset >= size_) {
    *length = 0;
    return;
  }
  if (*length > size_ - offset) *length = static_cast<uint32_t>(size_ - offset);
  stream_->Read(buffer, *length, &status);
  if (status < 0) *length = 0;
}

void CAtom::CopyPayload(void* buffer, uint32_t* length, int32_t* status) {
  const auto payload = static_cast<uint32_t>(size_ - GetHeaderSize());
  // A payload that runs past the end of the stream cannot be copied: fail
  // before a caller sizes a buffer by what the atom claims.
  const uint64_t streamSize = stream_ ? stream_->GetSize() : 0;
  if (offset_ > streamSize || uint64_t{GetHeaderSize()} + payload > streamSize - offset_) {
    *status = ParseFailed;
    return;
  }
  if (*length < payload) {
    *length = payload;
    *status = ParseBufferTooSmall;
    return;
  }
  CStreamUnit unit(stream_);
  stream_->SeekTo(offset_ + GetHeaderSize(), status);
  if (*status < 0) return;
  stream_->Read(buffer, payload, status);
  if (*status >= 0) *length = payload;
}

CAtom* ReadFirstAtom(CByteStream* stream) {
  AtomHeader h;
  if (!stream || !ReadHeader(stream, 0, &h)) return nullptr;
  // A size of 0 extends to the end of the stream; so does one too small for its
  // own header, which would otherwise never reach a sibling.
  if (h.declared == 0 || TooSmallForHeader(h)) h.size = stream->GetSize();
  return g_atomFactory.CreateAtom(h.size, h.declared, 0, h.type, nullptr, nullptr, stream);
}
