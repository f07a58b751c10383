#include "parser/SampleTableAtoms.h"

#include <new>

namespace {

// A table of count entries of entryBytes each must fit in what remains of the
// stream before anything is allocated for it.
bool FitsInStream(CByteStream* stream, uint32_t count, uint32_t entryBytes) {
  return uint64_t{count} * entryBytes <= stream->Remaining();
}

template <typename T>
bool Allocate(std::vector<T>& table, size_t count) {
  try {
    table.resize(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads count entries at the stream's position, once the stream is known to
// hold them.
template <typename T>
void ReadEntries(CByteStream* stream, uint32_t count, std::vector<T>* table, int32_t* status) {
  if (!FitsInStream(stream, count, sizeof(T)) || !Allocate(*table, count)) {
    *status = -1;
    return;
  }
  if constexpr (sizeof(T) == 8)
    stream->ReadU64Array(table->data(), count, status);
  else
    stream->ReadU32Array(table->data(), count, status);
  if (*status >= 0) *status = 0;
}

// Chunk offset tables keep no more entries than the atom has room for.
template <typename T>
void ReadChunkOffsets(CAtom* atom, uint32_t count, std::vector<T>* table, int32_t* status) {
  const uint64_t capacity = (atom->GetSize() - atom->GetHeaderSize()) / sizeof(T);
  if (capacity < count) count = static_cast<uint32_t>(capacity);
  ReadEntries(atom->GetByteStream(), count, table, status);
}

}  // namespace

CStcoAtom::CStcoAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t count = ReadBodyU32(4, status);
  if (*status >= 0) ReadChunkOffsets(this, count, &offsets_, status);
}

CCo64Atom::CCo64Atom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t count = ReadBodyU32(4, status);
  if (*status >= 0) ReadChunkOffsets(this, count, &offsets_, status);
}

CStssAtom::CStssAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t count = ReadBodyU32(4, status);
  if (*status >= 0) ReadEntries(stream, count, &numbers_, status);
}

CStszAtom::CStszAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t sampleSize = ReadBodyU32(4, status);
  if (*status < 0) return;
  maxSampleSize_ = sampleSize;
  const uint32_t count = stream->ReadU32(status);
  if (*status < 0) return;
  sampleSize_ = sampleSize;
  sampleCount_ = count;
  if (sampleSize != 0) {
    totalBytes_ = uint64_t{count} * sampleSize;
    *status = 0;
    return;
  }
  if (!FitsInStream(stream, count, 4) || !Allocate(sizes_, count)) {
    *status = -1;
    return;
  }
  stream->ReadU32Array(sizes_.data(), count, status);
  if (*status < 0) return;
  uint64_t total = 0;
  uint32_t largest = maxSampleSize_;
  for (const uint32_t s : sizes_) {
    total += s;
    if (s > largest) largest = s;
  }
  totalBytes_ = total;
  maxSampleSize_ = largest;
  *status = 0;
}

CTimeRunAtom::CTimeRunAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                           CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t count = ReadBodyU32(4, status);
  if (*status < 0) return;
  if (count > 0x7FFFFFFF || !FitsInStream(stream, count, 8) || !Allocate(runs_, count)) {
    *status = -1;
    return;
  }
  // A run is two 32-bit fields, in file order.
  static_assert(sizeof(TimeRun) == 8);
  stream->ReadU32Array(reinterpret_cast<uint32_t*>(runs_.data()), count * 2, status);
  if (*status >= 0) *status = 0;
}

CStscAtom::CStscAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
                     CAtom* previousSibling, CByteStream* stream, int32_t* status)
    : CAtom(size, declaredSize, offset, type, parent, previousSibling, stream) {
  const uint32_t count = ReadBodyU32(4, status);
  if (*status < 0) return;
  std::vector<uint32_t> fields;
  if (count > 0x3FFFFFFF || !FitsInStream(stream, count, 12) || !Allocate(fields, size_t{count} * 3)) {
    *status = -1;
    return;
  }
  stream->ReadU32Array(fields.data(), count * 3, status);
  if (*status < 0) return;
  if (!Allocate(runs_, count)) {
    *status = -1;
    return;
  }
  // Unsigned 32-bit arithmetic throughout, as the table is defined.
  uint32_t firstSample = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t firstChunk = fields[3 * i];
    if (i > 0) {
      ChunkRun& last = runs_[i - 1];
      last.chunkCount = firstChunk - last.firstChunk;
      firstSample += last.samplesPerChunk * last.chunkCount;
    }
    runs_[i] = ChunkRun{firstChunk, firstSample, 0, fields[3 * i + 1], fields[3 * i + 2]};
  }
  *status = 0;
}
