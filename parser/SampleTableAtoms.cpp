#include "parser/SampleTableAtoms.h"

#include <new>

#include "parser/AtomReader.h"

namespace {

// A chunk offset table's capacity counts its whole body, version, flags and
// entry count included, as the format's readers always have ((size - header
// size) / entry size): its last two 32-bit entries may lie in the bytes
// right after the atom. Every other table ends with its atom.
constexpr uint64_t kChunkOffsetReachPastAtom = 8;
// Version and flags, then the entry count.
constexpr uint64_t kCountedTableFields = 8;

// 'stco' and 'co64' (ISO/IEC 14496-12, 8.7.5): version and flags, a count,
// the offsets; the count is cut to the table's capacity.
template <typename T>
bool ReadChunkOffsets(const CAtom& atom, std::vector<T>* offsets) {
  CAtomReader r = CAtomReader::OverBody(atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count));
  const uint64_t capacity = (atom.GetSize() - atom.GetHeaderSize()) / sizeof(T);
  if (capacity < count) count = static_cast<uint32_t>(capacity);
  const uint64_t start = atom.GetOffset() + atom.GetHeaderSize() + kCountedTableFields;
  const uint64_t room = UINT64_MAX - atom.GetOffset() - kChunkOffsetReachPastAtom;
  const uint64_t end =
      atom.GetSize() > room ? UINT64_MAX : atom.GetOffset() + atom.GetSize() + kChunkOffsetReachPastAtom;
  CAtomReader entries(atom.GetByteStream(), start, end);
  return entries.ReadTable(offsets, count);
}

}  // namespace

std::unique_ptr<CStcoAtom> CStcoAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStcoAtom> atom(new (std::nothrow) CStcoAtom(place));
  RCHECK(atom && ReadChunkOffsets(*atom, &atom->offsets_));
  return atom;
}

std::unique_ptr<CCo64Atom> CCo64Atom::Create(const AtomPlace& place) {
  std::unique_ptr<CCo64Atom> atom(new (std::nothrow) CCo64Atom(place));
  RCHECK(atom && ReadChunkOffsets(*atom, &atom->offsets_));
  return atom;
}

// 'stss' (8.6.2): version and flags, a count, the sync sample numbers.
std::unique_ptr<CStssAtom> CStssAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStssAtom> atom(new (std::nothrow) CStssAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count) && r.ReadTable(&atom->numbers_, count));
  return atom;
}

// 'stsz' (8.7.3): version and flags, a fixed sample size, a count, and one
// size per sample only when the fixed size is 0.
std::unique_ptr<CStszAtom> CStszAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStszAtom> atom(new (std::nothrow) CStszAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t sampleSize = 0, count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&sampleSize) && r.ReadU32(&count));
  atom->sampleSize_ = sampleSize;
  atom->maxSampleSize_ = sampleSize;
  atom->sampleCount_ = count;
  if (sampleSize != 0) {
    atom->totalBytes_ = uint64_t{count} * sampleSize;
    return atom;
  }
  RCHECK(r.ReadTable(&atom->sizes_, count));
  uint64_t total = 0;
  uint32_t largest = 0;
  for (const uint32_t s : atom->sizes_) {
    total += s;
    if (s > largest) largest = s;
  }
  atom->totalBytes_ = total;
  atom->maxSampleSize_ = largest;
  return atom;
}

// 'stts' (8.6.1.2) and 'ctts' (8.6.1.3): version and flags, a count, then
// (sample count, value) pairs.
bool CTimeRunAtom::ReadBody() {
  static_assert(sizeof(TimeRun) == 8);  // two 32-bit fields, in file order
  CAtomReader r = CAtomReader::OverBody(*this);
  uint32_t count = 0;
  return r.Skip(4) && r.ReadU32(&count) && r.ReadTable(&runs_, count);
}

namespace {

// An 'stsc' entry as stored.
struct StscEntry {
  uint32_t firstChunk;
  uint32_t samplesPerChunk;
  uint32_t sampleDescriptionIndex;
};

}  // namespace

// 'stsc' (8.7.4): version and flags, a count, then (first chunk, samples per
// chunk, sample description index) entries, made into runs.
std::unique_ptr<CStscAtom> CStscAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStscAtom> atom(new (std::nothrow) CStscAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t count = 0;
  std::vector<StscEntry> entries;
  RCHECK(r.Skip(4) && r.ReadU32(&count) && r.ReadTable(&entries, count));
  std::vector<ChunkRun>& runs = atom->runs_;
  RCHECK(ResizeTable(&runs, count));
  // Unsigned 32-bit arithmetic throughout, as the table is defined.
  uint32_t firstSample = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const StscEntry& e = entries[i];
    if (i > 0) {
      ChunkRun& last = runs[i - 1];
      last.chunkCount = e.firstChunk - last.firstChunk;
      firstSample += last.samplesPerChunk * last.chunkCount;
    }
    runs[i] = ChunkRun{e.firstChunk, firstSample, 0, e.samplesPerChunk, e.sampleDescriptionIndex};
  }
  return atom;
}
