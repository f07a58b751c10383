#include "parser/SampleTableAtoms.h"

#include <algorithm>
#include <bit>
#include <cstring>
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
// Tables with an entry a sample are read this many 32-bit words at a time
// (32 KiB, on the stack), so that no copy of the stored table is ever whole.
constexpr uint32_t kBlockWords = 8192;

// Reads count entries of entryWords big-endian 32-bit words each, a block of
// whole entries at a time, and hands each block to visit(words, entries),
// which returns whether to read on. False when the entries are not there.
template <typename Visit>
bool ReadEntriesInBlocks(CAtomReader& r, uint64_t count, uint32_t entryWords, Visit&& visit) {
  RCHECK(r.HasEntries(count, uint64_t{4} * entryWords));
  uint32_t block[kBlockWords];
  const uint32_t perBlock = kBlockWords / entryWords;
  for (uint64_t done = 0; done < count;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count - done, perBlock));
    RCHECK(r.ReadU32s(block, uint64_t{n} * entryWords));
    if (!visit(static_cast<const uint32_t*>(block), n)) break;
    done += n;
  }
  return true;
}

// Distinct 32-bit values numbered 0, 1, ... in the order they first come, up
// to a limit: an open-addressed table of (value, number + 1), at most half full.
class CValueCodes {
 public:
  explicit CValueCodes(uint32_t limit) : limit_(limit) {}

  // The number of value, given to it now when it is new; false when it is
  // new and the limit is reached (or no memory is left for it).
  bool Code(uint32_t value, uint32_t* code) {
    if (slots_.empty() && !Rehash(64)) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Slot(value);; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) break;
      if (static_cast<uint32_t>(slot >> 32) == value) {
        *code = static_cast<uint32_t>(slot) - 1;
        return true;
      }
    }
    if (values_.size() >= limit_) return false;
    if (2 * (values_.size() + 1) > slots_.size() && !Rehash(2 * slots_.size())) return false;
    try {
      values_.push_back(value);
    } catch (const std::bad_alloc&) {
      return false;
    }
    *code = static_cast<uint32_t>(values_.size() - 1);
    Insert(value, *code);
    return true;
  }
  size_t GetCount() const { return values_.size(); }
  const std::vector<uint32_t>& GetValues() const { return values_; }
  std::vector<uint32_t> TakeValues() {
    values_.shrink_to_fit();
    return std::move(values_);
  }

 private:
  size_t Slot(uint32_t value) const {
    return static_cast<size_t>((value * 0x9E3779B1u) >> shift_) & (slots_.size() - 1);
  }
  void Insert(uint32_t value, uint32_t code) {
    size_t i = Slot(value);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = uint64_t{value} << 32 | (uint64_t{code} + 1);
  }
  bool Rehash(size_t slots) {
    std::vector<uint64_t> old;
    old.swap(slots_);
    if (!ResizeTable(&slots_, slots)) return false;
    shift_ = 32;
    for (size_t s = slots; s > 1; s >>= 1) --shift_;
    for (const uint64_t slot : old)
      if (slot != 0) Insert(static_cast<uint32_t>(slot >> 32), static_cast<uint32_t>(slot) - 1);
    return true;
  }

  uint32_t limit_;
  uint32_t shift_ = 32;
  std::vector<uint64_t> slots_;
  std::vector<uint32_t> values_;
};

// Whether one code a sample takes fewer bytes than the runs: samples codes of
// the width that distinct values need, and the values themselves, against 8
// bytes a run. Samples are numbered in 32 bits, so more are never coded.
bool CodesAreSmaller(uint64_t runs, uint64_t samples, uint64_t distinct) {
  if (distinct == 0 || distinct > CCompositionTable::kMaxCodedValues || samples > UINT32_MAX) return false;
  const uint64_t width = distinct <= 256 ? 1 : 2;
  return samples * width + distinct * sizeof(uint32_t) < runs * sizeof(TimeRun);
}

// 'stco' and 'co64' (ISO/IEC 14496-12, 8.7.5): version and flags, a count,
// the offsets; the count is cut to the table's capacity.
bool ReadChunkOffsets(const CAtom& atom, uint32_t entryBytes, CChunkOffsetTable* offsets) {
  CAtomReader r = CAtomReader::OverBody(atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count));
  const uint64_t capacity = (atom.GetSize() - atom.GetHeaderSize()) / entryBytes;
  if (capacity < count) count = static_cast<uint32_t>(capacity);
  const uint64_t start = atom.GetOffset() + atom.GetHeaderSize() + kCountedTableFields;
  const uint64_t room = UINT64_MAX - atom.GetOffset() - kChunkOffsetReachPastAtom;
  const uint64_t end =
      atom.GetSize() > room ? UINT64_MAX : atom.GetOffset() + atom.GetSize() + kChunkOffsetReachPastAtom;
  return offsets->Read(atom.GetByteStream(), start, end, count, entryBytes / 4);
}

}  // namespace

std::unique_ptr<CStcoAtom> CStcoAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStcoAtom> atom(new (std::nothrow) CStcoAtom(place));
  RCHECK(atom && ReadChunkOffsets(*atom, 4, &atom->offsets_));
  return atom;
}

std::unique_ptr<CCo64Atom> CCo64Atom::Create(const AtomPlace& place) {
  std::unique_ptr<CCo64Atom> atom(new (std::nothrow) CCo64Atom(place));
  RCHECK(atom && ReadChunkOffsets(*atom, 8, &atom->offsets_));
  return atom;
}

bool CChunkOffsetTable::Read(CByteStream* stream, uint64_t start, uint64_t end, uint32_t count,
                             uint32_t entryWords) {
  auto offsetAt = [entryWords](const uint32_t* words, uint32_t i) {
    return entryWords == 1 ? words[i] : uint64_t{words[2 * i]} << 32 | words[2 * i + 1];
  };
  // One reading: each group's offsets gathered, then its steps appended at
  // the width of its largest. A chunk before the one before it in its group
  // ends it, and the offsets are read again as stored.
  CAtomReader r(stream, start, end);
  RCHECK(r.HasEntries(count, uint64_t{4} * entryWords));
  RCHECK(ResizeTable(&groups_, (uint64_t{count} + kChunksPerBase - 1) / kChunksPerBase));
  try {
    steps_.reserve(size_t{count} * 2);  // 2 bytes a step, as most tables take
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint64_t offsets[kChunksPerBase];
  uint32_t k = 0;  // offsets gathered of the group
  size_t group = 0;
  bool ordered = true, stored = true;
  auto addGroup = [&] {
    uint64_t bits = 0;
    for (uint32_t j = 1; j < k; ++j) bits |= offsets[j] - offsets[j - 1];
    const uint32_t width = CPackedArray::WidthFor(static_cast<uint32_t>(bits));
    const size_t at = steps_.size();
    groups_[group++] = Group{offsets[0], uint64_t{at} << 3 | width};
    try {
      steps_.resize(at + size_t{k - 1} * width);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint8_t* out = steps_.data() + at;
    for (uint32_t j = 1; j < k; ++j, out += width) {
      const uint64_t step = offsets[j] - offsets[j - 1];
      switch (width) {
        case 4: out[3] = static_cast<uint8_t>(step >> 24); [[fallthrough]];
        case 3: out[2] = static_cast<uint8_t>(step >> 16); [[fallthrough]];
        case 2: out[1] = static_cast<uint8_t>(step >> 8); [[fallthrough]];
        default: out[0] = static_cast<uint8_t>(step);
      }
    }
    k = 0;
    return true;
  };
  RCHECK(ReadEntriesInBlocks(r, count, entryWords, [&](const uint32_t* words, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
      const uint64_t offset = offsetAt(words, i);
      if (k > 0 && (offset < offsets[k - 1] || offset - offsets[k - 1] > UINT32_MAX)) {
        ordered = false;
        return false;
      }
      offsets[k++] = offset;
      if (k == kChunksPerBase && !(stored = addGroup())) return false;
    }
    return true;
  }));
  RCHECK(stored && (!ordered || k == 0 || addGroup()));
  if (ordered) {
    if (steps_.capacity() - steps_.size() > steps_.size() / 8) steps_.shrink_to_fit();
    count_ = count;
    return true;
  }
  // Kept as stored.
  std::vector<Group>().swap(groups_);
  std::vector<uint8_t>().swap(steps_);
  RCHECK(ResizeTable(&offsets_, count));
  CAtomReader again(stream, start, end);
  size_t n = 0;
  RCHECK(ReadEntriesInBlocks(again, count, entryWords, [&](const uint32_t* words, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) offsets_[n++] = offsetAt(words, i);
    return true;
  }));
  count_ = count;
  return true;
}

uint64_t CChunkOffsetTable::SumSteps(const Group& group, uint32_t steps) const {
  const uint8_t* b = steps_.data() + (group.place >> 3);
  uint64_t sum = 0;
  switch (group.place & 7) {
    case 1:
      for (uint32_t i = 0; i < steps; ++i) sum += b[i];
      break;
    case 2:
      for (uint32_t i = 0; i < steps; ++i) sum += uint32_t{b[2 * i]} | uint32_t{b[2 * i + 1]} << 8;
      break;
    case 3:
      for (uint32_t i = 0; i < steps; ++i)
        sum += uint32_t{b[3 * i]} | uint32_t{b[3 * i + 1]} << 8 | uint32_t{b[3 * i + 2]} << 16;
      break;
    default:
      for (uint32_t i = 0; i < steps; ++i)
        sum += uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
               uint32_t{b[4 * i + 3]} << 24;
      break;
  }
  return sum;
}

uint32_t CChunkOffsetTable::GetStepWidth() const {
  uint32_t widest = 0;
  for (const Group& group : groups_) widest = std::max(widest, static_cast<uint32_t>(group.place & 7));
  return widest;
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
// size per sample only when the fixed size is 0. The sizes are read twice in
// blocks: for the largest (which sets the packed width), then into the table.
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
  const uint64_t tableStart = r.GetPosition();
  // One reading, at the width of the first block's largest size; a larger
  // size further on reads the table again at its width (three times at most).
  CPackedArray& packed = atom->sizes_;
  uint32_t width = 0;  // 0 until the first block
  uint64_t total = 0;
  uint32_t largest = 0;
  for (bool again = false;; again = true) {
    CAtomReader from = again ? CAtomReader::OverBody(*atom) : r;
    RCHECK(!again || from.Skip(tableStart));
    bool wider = false, allocated = true;
    size_t at = 0;
    total = 0;
    largest = 0;
    RCHECK(ReadEntriesInBlocks(from, count, 1, [&](const uint32_t* sizes, uint32_t n) {
      if (width == 0) {
        width = CPackedArray::WidthFor(*std::max_element(sizes, sizes + n));
        allocated = packed.Assign(count, width);
        if (!allocated) return false;
      }
      const uint32_t blockLargest = packed.Store(at, sizes, n);
      if (CPackedArray::WidthFor(blockLargest) > width) {
        width = CPackedArray::WidthFor(blockLargest);
        wider = true;
        return false;
      }
      uint64_t blockTotal = 0;
      for (uint32_t i = 0; i < n; ++i) blockTotal += sizes[i];
      at += n;
      total += blockTotal;
      largest = std::max(largest, blockLargest);
      return true;
    }));
    RCHECK(allocated);
    if (!wider) break;
    packed.Clear();  // before the wider table is had
    RCHECK(packed.Assign(count, width));
  }
  atom->totalBytes_ = total;
  atom->maxSampleSize_ = largest;
  return atom;
}

// 'stts' (8.6.1.2): version and flags, a count, then (sample count, delta) pairs.
bool CTimeRunAtom::ReadBody() {
  static_assert(sizeof(TimeRun) == 8);  // two 32-bit fields, in file order
  CAtomReader r = CAtomReader::OverBody(*this);
  uint32_t count = 0;
  return r.Skip(4) && r.ReadU32(&count) && r.ReadTable(&runs_, count);
}

// 'ctts' (8.6.1.3): version and flags, a count, then (sample count, offset)
// pairs, read once in blocks into one code a sample while the codes stay
// smaller than the runs; a table where they do not (few long runs, or more
// distinct offsets than two bytes code) is read again as the runs stored.
std::unique_ptr<CCttsAtom> CCttsAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CCttsAtom> atom(new (std::nothrow) CCttsAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count) && r.HasEntries(count, sizeof(TimeRun)));
  const uint64_t tableStart = r.GetPosition();
  CValueCodes codes(CCompositionTable::kMaxCodedValues);
  CPackedArray packed;
  // Room for a little more than a sample a run, as B-frames make them.
  bool coded = packed.Assign(uint64_t{count} + count / 8 + 16, 1);
  uint64_t at = 0;
  size_t distinct = 0;
  // The samples the codes may hold and stay smaller than the runs, for the
  // width and values there are.
  auto sampleLimit = [&](size_t values) -> uint64_t {
    const uint64_t width = values <= 256 ? 1 : 2, runBytes = uint64_t{count} * sizeof(TimeRun);
    const uint64_t valueBytes = uint64_t{values} * sizeof(uint32_t);
    const uint64_t limit = runBytes > valueBytes ? (runBytes - valueBytes - 1) / width : 0;
    return std::min<uint64_t>(limit, UINT32_MAX);
  };
  constexpr uint32_t kRecentBits = 6, kNoCode = UINT32_MAX;
  struct RecentCode {
    uint32_t value, code;
  };
  RecentCode recentCodes[1u << kRecentBits];
  for (RecentCode& recent : recentCodes) recent = RecentCode{0, kNoCode};
  RCHECK(coded && ReadEntriesInBlocks(r, count, 2, [&](const uint32_t* words, uint32_t n) {
    // The state in locals for the block: stores through the bytes of the
    // codes would otherwise reload it at every run. Values are looked up
    // first in a small table of one entry a slot (filled as values come),
    // which the few offsets of B-frames mostly find at once.
    uint64_t filled = at;
    size_t values = distinct;
    uint64_t end = std::min<uint64_t>(sampleLimit(values), packed.size());
    uint8_t* bytes = packed.GetMutableBytes();
    uint32_t width = packed.GetWidth();
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t samplesInRun = words[2 * i], value = words[2 * i + 1];
      if (samplesInRun == 0) continue;
      RecentCode& recent = recentCodes[(value * 0x9E3779B1u) >> (32 - kRecentBits)];
      uint32_t code = recent.code;
      if (recent.value != value || code == kNoCode || filled + samplesInRun > end) {
        // Another value, more room, or codes that grow larger than the runs.
        bool ok = codes.Code(value, &code);
        recent = RecentCode{value, code};
        if (ok && codes.GetCount() != values) {
          values = codes.GetCount();
          ok = packed.Widen(CPackedArray::WidthFor(static_cast<uint32_t>(values - 1)));
        }
        ok = ok && filled + samplesInRun <= sampleLimit(values);
        if (ok && filled + samplesInRun > packed.size())
          ok = packed.Resize(std::max<uint64_t>(2 * uint64_t{packed.size()}, filled + samplesInRun));
        if (!ok) {
          coded = false;
          return false;
        }
        end = std::min<uint64_t>(sampleLimit(values), packed.size());
        bytes = packed.GetMutableBytes();
        width = packed.GetWidth();
      }
      if (width == 1) {
        bytes[filled] = static_cast<uint8_t>(code);
        if (samplesInRun > 1) std::memset(bytes + filled + 1, static_cast<int>(code), samplesInRun - 1);
      } else {
        packed.Fill(static_cast<size_t>(filled), samplesInRun, code);
      }
      filled += samplesInRun;
    }
    at = filled;
    distinct = values;
    return true;
  }));
  if (coded && distinct > 0 && packed.Resize(at)) {
    packed.ShrinkToFit();
    atom->table_.AssignCoded(codes.TakeValues(), std::move(packed));
    return atom;
  }
  packed.Clear();
  CAtomReader again = CAtomReader::OverBody(*atom);
  std::vector<TimeRun> runs;
  RCHECK(again.Skip(tableStart) && again.ReadTable(&runs, count));
  atom->table_.AssignStoredRuns(std::move(runs));
  return atom;
}

// 'stsc' (8.7.4): version and flags, a count, then (first chunk, samples per
// chunk, sample description index) entries, made into runs.
std::unique_ptr<CStscAtom> CStscAtom::Create(const AtomPlace& place) {
  std::unique_ptr<CStscAtom> atom(new (std::nothrow) CStscAtom(place));
  RCHECK(atom);
  CAtomReader r = CAtomReader::OverBody(*atom);
  uint32_t count = 0;
  RCHECK(r.Skip(4) && r.ReadU32(&count) && r.HasEntries(count, 12));
  std::vector<ChunkRun>& runs = atom->runs_;
  std::vector<uint32_t>& descriptions = atom->descriptions_;
  RCHECK(ResizeTable(&runs, count));
  // Unsigned 32-bit arithmetic throughout, as the table is defined.
  uint32_t firstSample = 1;
  size_t i = 0;
  bool failed = false;
  RCHECK(ReadEntriesInBlocks(r, count, 3, [&](const uint32_t* words, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k, ++i) {
      const uint32_t firstChunk = words[3 * k], samplesPerChunk = words[3 * k + 1], description = words[3 * k + 2];
      if (i > 0) {
        const ChunkRun& last = runs[i - 1];
        firstSample += last.samplesPerChunk * (firstChunk - last.firstChunk);
      } else {
        atom->sharedDescription_ = description;
      }
      runs[i] = ChunkRun{firstChunk, firstSample, samplesPerChunk};
      if (description != atom->sharedDescription_ && descriptions.empty()) {
        // The first run of another description: from now on one a run.
        failed = !ResizeTable(&descriptions, count);
        if (failed) return false;
        std::fill(descriptions.begin(), descriptions.begin() + static_cast<long>(i), atom->sharedDescription_);
      }
      if (!descriptions.empty()) descriptions[i] = description;
    }
    return true;
  }));
  RCHECK(!failed);
  return atom;
}

// ---- packed arrays ------------------------------------------------------------

bool CPackedArray::Assign(uint64_t count, uint32_t width) {
  Clear();
  uint64_t bytes = 0;
  if (!CheckedMultiply(count, width, &bytes) || !ResizeTable(&bytes_, bytes)) {
    Clear();
    return false;
  }
  bytes_.shrink_to_fit();
  count_ = static_cast<size_t>(count);
  width_ = width;
  return true;
}

bool CPackedArray::Resize(uint64_t count) {
  if (!ResizeTable(&bytes_, count * width_)) return false;
  count_ = static_cast<size_t>(count);
  return true;
}

bool CPackedArray::Reserve(uint64_t count, uint32_t width) {
  width = std::max(width, width_);
  uint64_t bytes = 0;
  if (!CheckedMultiply(std::max<uint64_t>(count, count_), width, &bytes) || bytes > bytes_.max_size()) return false;
  try {
    bytes_.reserve(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CPackedArray::Rewrite(uint32_t width) {
  const uint32_t old = width_;
  if (!ResizeTable(&bytes_, uint64_t{count_} * width)) return false;
  // From the last entry back, so that none is overwritten before it moves.
  uint8_t* b = bytes_.data();
  for (size_t i = count_; i-- > 0;) {
    uint8_t entry[4] = {0, 0, 0, 0};
    std::memcpy(entry, b + i * old, old);
    std::memcpy(b + i * width, entry, width);
  }
  width_ = width;
  return true;
}

bool CPackedArray::PushBack(uint32_t value) {
  if (!Widen(WidthFor(value))) return false;
  if (bytes_.size() + width_ > bytes_.capacity()) {
    // Growing geometrically, as a vector's push_back would.
    try {
      bytes_.reserve(std::max(bytes_.size() + width_, 2 * bytes_.capacity()));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  bytes_.resize(bytes_.size() + width_);
  Set(count_++, value);
  return true;
}

uint32_t CPackedArray::Store(size_t first, const uint32_t* values, size_t count) {
  uint8_t* b = bytes_.data() + first * width_;
  uint32_t largest = 0;
  switch (width_) {
    case 1:
      for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, values[i]);
        b[i] = static_cast<uint8_t>(values[i]);
      }
      break;
    case 2:
      for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, values[i]);
        b[2 * i] = static_cast<uint8_t>(values[i]);
        b[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
      }
      break;
    case 3:
      for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, values[i]);
        b[3 * i] = static_cast<uint8_t>(values[i]);
        b[3 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        b[3 * i + 2] = static_cast<uint8_t>(values[i] >> 16);
      }
      break;
    default:
      for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, values[i]);
        b[4 * i] = static_cast<uint8_t>(values[i]);
        b[4 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        b[4 * i + 2] = static_cast<uint8_t>(values[i] >> 16);
        b[4 * i + 3] = static_cast<uint8_t>(values[i] >> 24);
      }
      break;
  }
  return largest;
}

uint64_t CPackedArray::Sum(size_t first, size_t end) const {
  uint64_t sum = 0;
  const uint8_t* b = bytes_.data();
  switch (width_) {
    case 1:
      for (size_t i = first; i < end; ++i) sum += b[i];
      break;
    case 2:
      for (size_t i = first; i < end; ++i) sum += uint32_t{b[2 * i]} | uint32_t{b[2 * i + 1]} << 8;
      break;
    default:
      for (size_t i = first; i < end; ++i) sum += (*this)[i];
      break;
  }
  return sum;
}

// ---- composition offsets --------------------------------------------------------

void CCompositionTable::Assign(std::vector<TimeRun>&& runs) {
  Clear();
  uint64_t samples = 0;
  CValueCodes codes(kMaxCodedValues);
  bool codable = true;
  for (const TimeRun& run : runs) {
    if (run.sampleCount == 0) continue;
    samples += run.sampleCount;
    uint32_t code;
    codable = codable && codes.Code(run.value, &code);
  }
  if (!codable || !CodesAreSmaller(runs.size(), samples, codes.GetCount())) {
    AssignStoredRuns(std::move(runs));
    return;
  }
  CPackedArray packed;
  if (!packed.Assign(samples, codes.GetCount() <= 256 ? 1 : 2)) {
    AssignStoredRuns(std::move(runs));
    return;
  }
  size_t at = 0;
  for (const TimeRun& run : runs) {
    uint32_t code = 0;
    if (run.sampleCount == 0 || !codes.Code(run.value, &code)) continue;
    packed.Fill(at, run.sampleCount, code);
    at += run.sampleCount;
  }
  std::vector<TimeRun>().swap(runs);
  AssignCoded(codes.TakeValues(), std::move(packed));
}

void CCompositionTable::AssignStoredRuns(std::vector<TimeRun>&& runs) {
  Clear();
  runs_ = std::move(runs);
  runs_.shrink_to_fit();
  for (const TimeRun& run : runs_)
    if (run.sampleCount != 0) Summarize(run.value, run.sampleCount);
}

void CCompositionTable::AssignCoded(std::vector<uint32_t>&& values, CPackedArray&& codes) {
  Clear();
  values_ = std::move(values);
  codes_ = std::move(codes);
  for (const uint32_t value : values_) Summarize(value, 0);
  sampleCount_ = codes_.size();
}

void CCompositionTable::Summarize(uint32_t value, uint64_t samples) {
  const auto offset = static_cast<int32_t>(value);
  minOffset_ = summarized_ ? std::min(minOffset_, offset) : offset;
  maxOffset_ = summarized_ ? std::max(maxOffset_, offset) : offset;
  summarized_ = true;
  sampleCount_ += samples;
}

void CCompositionTable::Clear() {
  std::vector<TimeRun>().swap(runs_);
  std::vector<uint32_t>().swap(values_);
  codes_ = CPackedArray();
  sampleCount_ = 0;
  minOffset_ = maxOffset_ = 0;
  summarized_ = false;
}

void CCompositionTable::RunIterator::Load() {
  if (!table_->IsCoded()) {
    if (at_ < table_->runs_.size()) run_ = table_->runs_[at_];
    return;
  }
  const CPackedArray& codes = table_->codes_;
  if (at_ >= codes.size()) return;
  const uint32_t code = codes[at_];
  size_t end = at_ + 1;
  while (end < codes.size() && codes[end] == code) ++end;  // at most 2^32 - 1 samples are coded
  run_ = TimeRun{static_cast<uint32_t>(end - at_), table_->values_[code]};
}
