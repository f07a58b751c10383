#include "parser/FragmentIndexAtoms.h"

#include <algorithm>
#include <functional>
#include <new>
#include <queue>
#include <unordered_set>

#include "parser/AtomReader.h"
#include "parser/ParseStatus.h"

namespace {

// An unsigned field of 1 to 4 bytes.
bool ReadNumber(CAtomReader* r, uint8_t bytes, uint32_t* value) {
  switch (bytes) {
    case 1: {
      uint8_t v;
      if (!r->ReadU8(&v)) return false;
      *value = v;
      return true;
    }
    case 2: {
      uint16_t v;
      if (!r->ReadU16(&v)) return false;
      *value = v;
      return true;
    }
    case 3: return r->ReadU24(value);
    default: return r->ReadU32(value);
  }
}

// 'tfra' (8.8.10): the entry count bounded by the bytes that hold the entries.
bool ParseTfra(CAtomReader r, TrackRandomAccess* track) {
  uint32_t flags, lengths, count;
  RCHECK(r.ReadFullHeader(&track->version, &flags) && track->version <= 1 && r.ReadU32(&track->trackId) &&
         r.ReadU32(&lengths) && r.ReadU32(&count));
  track->trafNumberBytes = static_cast<uint8_t>((lengths >> 4 & 3) + 1);
  track->trunNumberBytes = static_cast<uint8_t>((lengths >> 2 & 3) + 1);
  track->sampleNumberBytes = static_cast<uint8_t>((lengths & 3) + 1);
  const bool wide = track->version == 1;
  const uint64_t entryBytes =
      (wide ? 16 : 8) + uint64_t{track->trafNumberBytes} + track->trunNumberBytes + track->sampleNumberBytes;
  const uint64_t kept = std::min<uint64_t>({count, r.GetRemaining() / entryBytes, kMaxRandomAccessEntries});
  RCHECK(ResizeTable(&track->entries, kept));
  for (RandomAccessEntry& e : track->entries) {
    RCHECK(r.ReadU32OrU64(wide, &e.time) && r.ReadU32OrU64(wide, &e.moofOffset) &&
           ReadNumber(&r, track->trafNumberBytes, &e.trafNumber) &&
           ReadNumber(&r, track->trunNumberBytes, &e.trunNumber) &&
           ReadNumber(&r, track->sampleNumberBytes, &e.sampleNumber));
  }
  return true;
}

// A top-level atom's header at offset: its type, size and the size of the
// header itself. False when the header does not lie within the stream, or
// its size is smaller than the header. The caller holds the stream's unit.
bool ReadHeaderAt(CByteStream* stream, uint64_t offset, TopLevelAtom* atom, uint32_t* headerSize) {
  const uint64_t fileSize = stream->GetSize();
  if (offset >= fileSize || fileSize - offset < 8) return false;
  uint8_t header[16];
  const uint32_t want = fileSize - offset >= 16 ? 16 : 8;
  int32_t status = ParseOk;
  stream->SeekTo(offset, &status);
  if (status < 0) return false;
  stream->Read(header, want, &status);
  if (status < 0) return false;
  CAtomReader r(header, want);
  uint32_t size32 = 0;
  RCHECK(r.ReadU32(&size32) && r.ReadFourCC(&atom->type));
  atom->offset = offset;
  atom->size = size32;
  atom->runsToEnd = size32 == 0;
  *headerSize = 8;
  if (size32 == 1) {
    RCHECK(r.ReadU64(&atom->size));
    *headerSize = 16;
  } else if (size32 == 0) {
    atom->size = fileSize - offset;
  }
  return atom->size >= *headerSize;
}

// Whether the atom lies whole within the stream.
bool Fits(CByteStream* stream, const TopLevelAtom& atom) {
  const uint64_t fileSize = stream->GetSize();
  return atom.offset <= fileSize && atom.size <= fileSize - atom.offset;
}

// The 'moof' positions of a file's indexes, taken in file order; each is
// taken once, however many indexes list it.
class CIndexedPositions {
 public:
  explicit CIndexedPositions(CByteStream* stream, FragmentIndexUse* use) : stream_(stream), use_(use) {}

  // The positions of the 'sidx' at offset and, through its references of
  // type 1, of every 'sidx' below it.
  void AddSegmentIndex(uint64_t offset);
  // The positions of the file's 'mfra', found through its 'mfro'.
  void AddRandomAccess(std::vector<TrackRandomAccess>* tracks);
  // The first position after `after` that holds a whole 'moof' atom; false
  // when none is left. Every position up to it is dropped.
  bool NextFragmentAfter(uint64_t after, TopLevelAtom* moof);

 private:
  bool Add(uint64_t position) {
    if (use_->listed >= kMaxIndexedPositions) return false;
    try {
      positions_.push(position);
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++use_->listed;
    return true;
  }

  CByteStream* stream_;
  FragmentIndexUse* use_;
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> positions_;
  std::unordered_set<uint64_t> segmentIndexesRead_;  // their offsets: each 'sidx' is read once
  uint64_t bytesRead_ = 0;  // of the 'sidx' atoms read
};

void CIndexedPositions::AddSegmentIndex(uint64_t offset) {
  std::vector<uint64_t> pending = {offset};
  std::vector<uint8_t> bytes;
  while (!pending.empty()) {
    const uint64_t at = pending.back();
    pending.pop_back();
    if (use_->segmentIndexes >= kMaxSegmentIndexes) return;
    try {
      if (!segmentIndexesRead_.insert(at).second) continue;
    } catch (const std::bad_alloc&) {
      return;
    }
    TopLevelAtom atom;
    uint32_t headerSize = 0;
    {
      CStreamUnit unit(stream_);
      if (!ReadHeaderAt(stream_, at, &atom, &headerSize) || atom.type != "sidx"_4cc || !Fits(stream_, atom)) continue;
    }
    if (atom.size > kMaxSegmentIndexBytes || atom.size > kMaxSegmentIndexBytesRead - bytesRead_) continue;
    bytesRead_ += atom.size;
    ++use_->segmentIndexes;
    SegmentIndex index;
    if (!ReadWholeAtom(stream_, atom, kMaxSegmentIndexBytes, &bytes) ||
        !ParseSegmentIndex(bytes.data(), bytes.size(), at, &index))
      continue;
    const std::vector<uint64_t> starts = SegmentReferencePositions(index);
    for (size_t i = 0; i < starts.size(); ++i) {
      if (index.references[i].isIndex) {
        // Counted with the positions, so that a tree of indexes is bounded as they are.
        if (use_->listed >= kMaxIndexedPositions) return;
        ++use_->listed;
        try {
          pending.push_back(starts[i]);
        } catch (const std::bad_alloc&) {
          return;
        }
      } else if (!Add(starts[i])) {
        return;
      }
    }
  }
}

void CIndexedPositions::AddRandomAccess(std::vector<TrackRandomAccess>* tracks) {
  TopLevelAtom mfra;
  std::vector<uint8_t> bytes;
  if (!FindMovieFragmentRandomAccess(stream_, &mfra) || !ReadWholeAtom(stream_, mfra, kMaxRandomAccessBytes, &bytes) ||
      !ParseMovieFragmentRandomAccess(bytes.data(), bytes.size(), tracks))
    return;
  for (const TrackRandomAccess& track : *tracks)
    for (const RandomAccessEntry& e : track.entries)
      if (!Add(e.moofOffset)) return;
}

bool CIndexedPositions::NextFragmentAfter(uint64_t after, TopLevelAtom* moof) {
  CStreamUnit unit(stream_);
  while (!positions_.empty()) {
    const uint64_t at = positions_.top();
    while (!positions_.empty() && positions_.top() == at) positions_.pop();
    if (at <= after) continue;
    uint32_t headerSize = 0;
    if (ReadHeaderAt(stream_, at, moof, &headerSize) && moof->type == "moof"_4cc && Fits(stream_, *moof)) return true;
    ++use_->refused;
  }
  return false;
}

}  // namespace

bool ParseSegmentIndex(const uint8_t* bytes, size_t length, uint64_t offset, SegmentIndex* index) {
  CAtomReader outer(bytes, length);
  FourCC type;
  CAtomReader r(nullptr, 0);
  RCHECK(outer.NextChild(&type, &r) && type == "sidx"_4cc);
  index->offset = offset;
  index->size = outer.GetPosition();
  uint32_t flags;
  uint16_t reserved, count;
  RCHECK(r.ReadFullHeader(&index->version, &flags) && index->version <= 1 && r.ReadU32(&index->referenceId) &&
         r.ReadU32(&index->timeScale));
  const bool wide = index->version == 1;
  RCHECK(r.ReadU32OrU64(wide, &index->earliestPresentationTime) && r.ReadU32OrU64(wide, &index->firstOffset) &&
         r.ReadU16(&reserved) && r.ReadU16(&count));
  const uint64_t kept = std::min<uint64_t>(count, r.GetRemaining() / 12);
  RCHECK(ResizeTable(&index->references, kept));
  for (SegmentReference& ref : index->references) {
    uint32_t typeAndSize, sap;
    RCHECK(r.ReadU32(&typeAndSize) && r.ReadU32(&ref.duration) && r.ReadU32(&sap));
    ref.isIndex = (typeAndSize >> 31) != 0;
    ref.size = typeAndSize & 0x7FFFFFFF;
    ref.startsWithSap = (sap >> 31) != 0;
    ref.sapType = static_cast<uint8_t>(sap >> 28 & 7);
    ref.sapDeltaTime = sap & 0x0FFFFFFF;
  }
  return true;
}

std::vector<uint64_t> SegmentReferencePositions(const SegmentIndex& index) {
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  if (__builtin_add_overflow(index.offset, index.size, &at) || __builtin_add_overflow(at, index.firstOffset, &at))
    return starts;
  if (!ResizeTable(&starts, index.references.size())) return {};
  for (size_t i = 0; i < index.references.size(); ++i) {
    starts[i] = at;
    if (__builtin_add_overflow(at, uint64_t{index.references[i].size}, &at)) {
      starts.resize(i + 1);
      break;
    }
  }
  return starts;
}

bool ParseMovieFragmentRandomAccess(const uint8_t* bytes, size_t length, std::vector<TrackRandomAccess>* tracks) {
  CAtomReader outer(bytes, length);
  FourCC type;
  CAtomReader mfra(nullptr, 0);
  RCHECK(outer.NextChild(&type, &mfra) && type == "mfra"_4cc);
  CAtomReader child(nullptr, 0);
  while (mfra.NextChild(&type, &child)) {
    if (type != "tfra"_4cc) continue;
    TrackRandomAccess track;
    if (!ParseTfra(child, &track)) continue;
    try {
      tracks->push_back(std::move(track));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

bool FindMovieFragmentRandomAccess(CByteStream* stream, TopLevelAtom* mfra) {
  if (!stream) return false;
  CStreamUnit unit(stream);
  const uint64_t fileSize = stream->GetSize();
  if (fileSize < 16) return false;
  // 'mfro' (8.8.11): a full atom of 16 bytes whose one field is the size of the 'mfra' it ends.
  uint8_t bytes[16];
  int32_t status = ParseOk;
  stream->SeekTo(fileSize - 16, &status);
  if (status < 0) return false;
  stream->Read(bytes, 16, &status);
  if (status < 0) return false;
  CAtomReader r(bytes, 16);
  uint32_t size = 0, flags = 0, mfraSize = 0;
  FourCC type = 0;
  uint8_t version = 0;
  RCHECK(r.ReadU32(&size) && r.ReadFourCC(&type) && size == 16 && type == "mfro"_4cc &&
         r.ReadFullHeader(&version, &flags) && r.ReadU32(&mfraSize));
  if (mfraSize < 8 + 16 || mfraSize > fileSize) return false;
  uint32_t headerSize = 0;
  return ReadHeaderAt(stream, fileSize - mfraSize, mfra, &headerSize) && mfra->type == "mfra"_4cc &&
         mfra->size == mfraSize;
}

std::vector<TopLevelAtom> WalkFragmentedFile(CByteStream* stream, std::vector<uint8_t>* kept, FragmentIndexUse* use) {
  std::vector<TopLevelAtom> atoms;
  FragmentIndexUse unused;
  if (!use) use = &unused;
  *use = {};
  if (!stream) return atoms;
  const uint64_t fileSize = stream->GetSize();
  uint64_t brokeAt = ContinueTopLevelWalk(stream, 0, &atoms, kept);
  // A walk stopped by its limit on atoms does not go on either.
  if (brokeAt >= fileSize || atoms.size() >= kMaxTopLevelAtoms) return atoms;
  // The indexes are read only now: a whole walk has no use for them.
  use->brokeOff = true;
  use->brokeAt = brokeAt;
  CIndexedPositions positions(stream, use);
  positions.AddRandomAccess(&use->randomAccess);
  size_t looked = 0;  // atoms looked at for a 'sidx'
  while (brokeAt < fileSize && atoms.size() < kMaxTopLevelAtoms) {
    for (; looked < atoms.size(); ++looked)
      if (atoms[looked].type == "sidx"_4cc) positions.AddSegmentIndex(atoms[looked].offset);
    TopLevelAtom moof;
    if (!positions.NextFragmentAfter(brokeAt, &moof)) break;
    // The atom the walk broke off at (one that claims bytes past the end of
    // the file, or all the rest of it) ends where the walk goes on.
    if (!atoms.empty()) {
      TopLevelAtom& last = atoms.back();
      if (last.offset < moof.offset && last.size > moof.offset - last.offset) last.size = moof.offset - last.offset;
    }
    ++use->resumed;
    brokeAt = ContinueTopLevelWalk(stream, moof.offset, &atoms, kept);
  }
  return atoms;
}
