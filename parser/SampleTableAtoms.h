// Sample tables of 'stbl', decoded whole when the atom is created. Every
// count is bounded by the bytes of its own atom that hold its entries before
// it sizes an allocation: a table that claims more is refused. The tables
// that have an entry a sample ('stsz', 'ctts') are read in blocks straight
// into their packed forms, with no copy of the table as stored on the way.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "parser/Atom.h"

// 'stss': 1-based sync sample numbers as stored.
class CStssAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStssAtom> Create(const AtomPlace& place);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(numbers_.size()); }
  const uint32_t* GetEntries() const { return numbers_.data(); }

 private:
  explicit CStssAtom(const AtomPlace& place) : CAtom(place) {}
  std::vector<uint32_t> numbers_;
};

// Unsigned 32-bit values packed at the width the largest of them needs (1, 2,
// 3 or 4 bytes each, little-endian): a table of sizes below 64 KiB costs 2
// bytes an entry instead of 4. Reads are constant time whatever the width.
class CPackedArray {
 public:
  // The bytes a value needs, 1 to 4.
  static uint32_t WidthFor(uint32_t value) {
    return value < 0x100u ? 1 : value < 0x10000u ? 2 : value < 0x1000000u ? 3 : 4;
  }

  // count entries of width bytes, all 0; false (and empty) when they cannot be had.
  [[nodiscard]] bool Assign(uint64_t count, uint32_t width);
  // count entries at the present width, the first ones kept and any new ones
  // 0; false (and unchanged) when out of memory.
  [[nodiscard]] bool Resize(uint64_t count);
  // Room for count entries of width bytes (at least the present width) with
  // no allocation: PushBack and Widen to that width cannot fail after it.
  [[nodiscard]] bool Reserve(uint64_t count, uint32_t width);
  // Every entry rewritten at width bytes (no narrower than now); false when out of memory.
  [[nodiscard]] bool Widen(uint32_t width) { return width <= width_ || Rewrite(width); }
  // Appends value, widening every entry first when it does not fit.
  [[nodiscard]] bool PushBack(uint32_t value);
  void ShrinkToFit() { bytes_.shrink_to_fit(); }
  // Empties the array and gives its memory back.
  void Clear() {
    std::vector<uint8_t>().swap(bytes_);
    count_ = 0;
    width_ = 1;
  }

  size_t size() const { return count_; }
  // The entries' bytes, for filling many at once (until the next Assign, Resize or Widen).
  uint8_t* GetMutableBytes() { return bytes_.data(); }
  bool empty() const { return count_ == 0; }
  uint32_t GetWidth() const { return width_; }
  // Bytes held, allocation included.
  uint64_t GetAllocatedBytes() const { return bytes_.capacity(); }

  uint32_t operator[](size_t i) const {
    const uint8_t* b = bytes_.data() + i * width_;
    switch (width_) {
      case 1: return b[0];
      case 2: return uint32_t{b[0]} | uint32_t{b[1]} << 8;
      case 3: return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
      default: return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
  }
  // Stores value, which fits the width, at entry i.
  void Set(size_t i, uint32_t value) {
    uint8_t* b = bytes_.data() + i * width_;
    for (uint32_t k = 0; k < width_; ++k) b[k] = static_cast<uint8_t>(value >> (8 * k));
  }
  // Stores value, which fits the width, at entries [first, first + count).
  void Fill(size_t first, size_t count, uint32_t value) {
    if (count == 0) return;
    if (width_ == 1) {
      // Mostly one entry (a 'ctts' run of one sample): no loop to mispredict.
      uint8_t* b = bytes_.data() + first;
      b[0] = static_cast<uint8_t>(value);
      if (count > 1) std::memset(b + 1, static_cast<int>(value), count - 1);
      return;
    }
    for (size_t i = first; i < first + count; ++i) Set(i, value);
  }
  // Stores count values from entry first on, each cut to the width, and
  // gives the largest of them (which fit when its width is no wider).
  uint32_t Store(size_t first, const uint32_t* values, size_t count);
  // Entries [first, end) summed (below 2^64 for any 2^32 of them).
  uint64_t Sum(size_t first, size_t end) const;

 private:
  bool Rewrite(uint32_t width);

  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
  uint32_t width_ = 1;
};

// Chunk offsets ('stco', 'co64'). Where each chunk lies at or after the one
// before it (as the chunks of one track do in the files muxers write), the
// table keeps for every kChunksPerBase chunks the first one's offset and the
// steps from each chunk to the next, packed at the width of that run's
// largest step: 2 bytes a chunk where a chunk and what lies between it and
// the next take less than 64 KiB, and one large step widens only its own
// run. Otherwise it keeps every offset as stored. A lookup adds at most
// kChunksPerBase - 1 steps.
class CChunkOffsetTable {
 public:
  static constexpr uint32_t kChunksPerBase = 64;

  uint32_t GetCount() const { return count_; }
  // The offset of 0-based chunk i (below GetCount()).
  uint64_t operator[](uint32_t i) const {
    if (groups_.empty()) return offsets_[i];
    const Group& group = groups_[i / kChunksPerBase];
    const uint32_t steps = i % kChunksPerBase;
    return steps == 0 ? group.offset : group.offset + SumSteps(group, steps);
  }
  bool IsStepped() const { return !groups_.empty(); }
  // Bytes of the widest step (1 to 4); 0 for a table kept as stored.
  uint32_t GetStepWidth() const;
  uint64_t GetAllocatedBytes() const {
    return groups_.capacity() * sizeof(Group) + steps_.capacity() + offsets_.capacity() * sizeof(uint64_t);
  }

  // Reads count offsets of entryWords 32-bit words each (1 or 2) from the
  // bytes [start, end) of stream, in blocks, once as steps; again as stored
  // when the offsets go back.
  [[nodiscard]] bool Read(CByteStream* stream, uint64_t start, uint64_t end, uint32_t count, uint32_t entryWords);

 private:
  // kChunksPerBase chunks: the first one's offset, and where the steps to
  // the others start in steps_ (place >> 3) and their width (place & 7).
  struct Group {
    uint64_t offset;
    uint64_t place;
  };
  // The first steps of the group, added up.
  uint64_t SumSteps(const Group& group, uint32_t steps) const;

  std::vector<Group> groups_;
  std::vector<uint8_t> steps_;    // little-endian, kChunksPerBase - 1 a group
  std::vector<uint64_t> offsets_;  // every offset, for a table kept as stored
  uint32_t count_ = 0;
};

// 'stco' (32-bit) and 'co64' (64-bit) chunk offsets; the count is bounded by the atom.
class CStcoAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStcoAtom> Create(const AtomPlace& place);
  uint32_t GetEntryCount() const { return offsets_.GetCount(); }
  const CChunkOffsetTable& GetEntries() const { return offsets_; }

 private:
  explicit CStcoAtom(const AtomPlace& place) : CAtom(place) {}
  CChunkOffsetTable offsets_;
};

class CCo64Atom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CCo64Atom> Create(const AtomPlace& place);
  uint32_t GetEntryCount() const { return offsets_.GetCount(); }
  const CChunkOffsetTable& GetEntries() const { return offsets_; }

 private:
  explicit CCo64Atom(const AtomPlace& place) : CAtom(place) {}
  CChunkOffsetTable offsets_;
};

// 'stsz': a fixed sample size, or one size per sample.
class CStszAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStszAtom> Create(const AtomPlace& place);
  uint32_t GetSampleSize() const { return sampleSize_; }
  uint32_t GetSampleCount() const { return sampleCount_; }
  uint32_t GetMaxSampleSize() const { return maxSampleSize_; }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  // Per-sample sizes, packed at the width of the largest; empty when the size is fixed.
  const CPackedArray& GetSizes() const { return sizes_; }

  // Sound tracks regroup their samples into packets once (see CAudioTrack).
  void RegroupIntoPackets(uint32_t sampleCount, uint32_t packetSize) {
    sampleCount_ = sampleCount;
    sampleSize_ = packetSize;
    maxSampleSize_ = packetSize;
  }

 private:
  explicit CStszAtom(const AtomPlace& place) : CAtom(place) {}
  uint32_t sampleSize_ = 0;
  uint32_t sampleCount_ = 0;
  uint32_t maxSampleSize_ = 0;
  uint64_t totalBytes_ = 0;
  CPackedArray sizes_;
};

struct TimeRun {
  uint32_t sampleCount;
  uint32_t value;  // 'stts': sample delta; 'ctts': composition offset
};

// 'stts': a list of (sample count, sample delta) pairs.
class CTimeRunAtom : public CAtom {
 public:
  const std::vector<TimeRun>& GetRuns() const { return runs_; }
  std::vector<TimeRun>& GetMutableRuns() { return runs_; }

 protected:
  explicit CTimeRunAtom(const AtomPlace& place) : CAtom(place) {}
  // The atom of type T, or null when its body does not hold the runs it declares.
  template <typename T>
  static std::unique_ptr<T> ReadRuns(const AtomPlace& place) {
    std::unique_ptr<T> atom(new (std::nothrow) T(place));
    if (!atom || !atom->ReadBody()) return nullptr;
    return atom;
  }

 private:
  bool ReadBody();

  std::vector<TimeRun> runs_;
};

class CSttsAtom : public CTimeRunAtom {
 public:
  static std::unique_ptr<CSttsAtom> Create(const AtomPlace& place) { return ReadRuns<CSttsAtom>(place); }

 private:
  friend class CTimeRunAtom;
  explicit CSttsAtom(const AtomPlace& place) : CTimeRunAtom(place) {}
};

// Composition offsets of samples 1, 2, ... in one of two forms, whichever is
// smaller: runs of (sample count, offset) as 'ctts' stores them, or, where
// B-frames make about one run a sample, one code a sample (1 byte for up to
// 256 distinct offsets, 2 for up to 65536) into the table of distinct offsets.
// Offsets are unsigned 32-bit values as stored (version 1 tables hold signed ones).
class CCompositionTable {
 public:
  // At most this many distinct offsets are coded (in 2 bytes a sample).
  static constexpr uint32_t kMaxCodedValues = 1u << 16;

  // The runs as given, or their codes when those take fewer bytes (and the
  // memory for them can be had).
  void Assign(std::vector<TimeRun>&& runs);
  // The runs as given, in the runs form.
  void AssignStoredRuns(std::vector<TimeRun>&& runs);
  // The coded form from values (at most kMaxCodedValues) and one code a
  // sample into them, made by the caller.
  void AssignCoded(std::vector<uint32_t>&& values, CPackedArray&& codes);
  void Clear();

  bool IsCoded() const { return !values_.empty(); }
  // Bytes a sample of the coded form (1 or 2); 0 in the runs form.
  uint32_t GetCodeWidth() const { return IsCoded() ? codes_.GetWidth() : 0; }
  // The samples the table gives an offset (the sum of its runs), and the
  // least and the largest of their offsets as signed values (0 when none).
  uint64_t GetSampleCount() const { return sampleCount_; }
  int32_t GetMinOffset() const { return minOffset_; }
  int32_t GetMaxOffset() const { return maxOffset_; }
  // The runs, in the runs form.
  const std::vector<TimeRun>& GetStoredRuns() const { return runs_; }
  // In the coded form: the offset of 1-based sample n, false past the last coded one.
  bool GetCodedValue(uint64_t n, uint32_t* value) const {
    if (n == 0 || n > codes_.size()) return false;
    *value = values_[codes_[static_cast<size_t>(n - 1)]];
    return true;
  }
  uint64_t GetAllocatedBytes() const {
    return runs_.capacity() * sizeof(TimeRun) + values_.capacity() * sizeof(uint32_t) + codes_.GetAllocatedBytes();
  }

  // The table as runs in either form (the coded form gives its longest runs
  // of one offset), for those that look at the offsets as a whole:
  //   for (const TimeRun& run : table.GetRuns()) ...
  class RunIterator {
   public:
    RunIterator(const CCompositionTable* table, size_t at) : table_(table), at_(at) { Load(); }
    const TimeRun& operator*() const { return run_; }
    RunIterator& operator++() {
      at_ += table_->IsCoded() ? run_.sampleCount : 1;
      Load();
      return *this;
    }
    bool operator!=(const RunIterator& other) const { return at_ != other.at_; }
    bool operator==(const RunIterator& other) const { return at_ == other.at_; }

   private:
    void Load();
    const CCompositionTable* table_;
    size_t at_;  // a run (runs form) or a sample (coded form)
    TimeRun run_{0, 0};
  };
  class Runs {
   public:
    explicit Runs(const CCompositionTable* table) : table_(table) {}
    RunIterator begin() const { return RunIterator(table_, 0); }
    RunIterator end() const { return RunIterator(table_, table_->IsCoded() ? table_->codes_.size() : table_->runs_.size()); }
    bool empty() const { return !(begin() != end()); }

   private:
    const CCompositionTable* table_;
  };
  Runs GetRuns() const { return Runs(this); }

 private:
  // Counts samples of a value into the summary.
  void Summarize(uint32_t value, uint64_t samples);

  std::vector<TimeRun> runs_;
  std::vector<uint32_t> values_;  // the coded form's distinct offsets
  CPackedArray codes_;            // one a sample, into values_
  uint64_t sampleCount_ = 0;
  int32_t minOffset_ = 0, maxOffset_ = 0;
  bool summarized_ = false;
};

// 'ctts': composition offsets, read into the smaller form (see CCompositionTable).
class CCttsAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold the runs it declares.
  static std::unique_ptr<CCttsAtom> Create(const AtomPlace& place);
  const CCompositionTable& GetTable() const { return table_; }
  CCompositionTable::Runs GetRuns() const { return table_.GetRuns(); }

 private:
  explicit CCttsAtom(const AtomPlace& place) : CAtom(place) {}
  CCompositionTable table_;
};

struct ChunkRun {
  uint32_t firstChunk;   // 1-based
  uint32_t firstSample;  // 1-based number of the run's first sample
  uint32_t samplesPerChunk;
};

// 'stsc': sample-to-chunk runs, with the cursor that lookups start from. A
// run's chunk count is the next run's first chunk less its own (in 32-bit
// arithmetic), and 0 for the last run, which lasts to the last chunk; the
// sample description indexes are kept once when every run names the same.
class CStscAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStscAtom> Create(const AtomPlace& place);
  std::vector<ChunkRun>& GetRuns() { return runs_; }
  const std::vector<ChunkRun>& GetRuns() const { return runs_; }
  uint32_t GetChunkCount(size_t run) const {
    return run + 1 < runs_.size() ? runs_[run + 1].firstChunk - runs_[run].firstChunk : 0;
  }
  uint32_t GetDescriptionIndex(size_t run) const {
    return descriptions_.empty() ? sharedDescription_ : descriptions_[run];
  }
  uint64_t GetAllocatedBytes() const {
    return runs_.capacity() * sizeof(ChunkRun) + descriptions_.capacity() * sizeof(uint32_t);
  }
  uint32_t cursor = 0;

 private:
  explicit CStscAtom(const AtomPlace& place) : CAtom(place) {}
  std::vector<ChunkRun> runs_;
  std::vector<uint32_t> descriptions_;  // one a run; empty when every run names sharedDescription_
  uint32_t sharedDescription_ = 0;
};
