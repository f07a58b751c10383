// Sample tables of 'stbl', decoded whole when the atom is created. Every
// count is bounded by the bytes of its own atom that hold its entries before
// it sizes an allocation: a table that claims more is refused.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "parser/Atom.h"

// 'stco' (32-bit) and 'co64' (64-bit) chunk offsets; the count is bounded by the atom.
class CStcoAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStcoAtom> Create(const AtomPlace& place);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(offsets_.size()); }
  const uint32_t* GetEntries() const { return offsets_.data(); }

 private:
  explicit CStcoAtom(const AtomPlace& place) : CAtom(place) {}
  std::vector<uint32_t> offsets_;
};

class CCo64Atom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CCo64Atom> Create(const AtomPlace& place);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(offsets_.size()); }
  const uint64_t* GetEntries() const { return offsets_.data(); }

 private:
  explicit CCo64Atom(const AtomPlace& place) : CAtom(place) {}
  std::vector<uint64_t> offsets_;
};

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

// 'stsz': a fixed sample size, or one size per sample.
class CStszAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStszAtom> Create(const AtomPlace& place);
  uint32_t GetSampleSize() const { return sampleSize_; }
  uint32_t GetSampleCount() const { return sampleCount_; }
  uint32_t GetMaxSampleSize() const { return maxSampleSize_; }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  // Per-sample sizes; empty when the size is fixed.
  const std::vector<uint32_t>& GetSizes() const { return sizes_; }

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
  std::vector<uint32_t> sizes_;
};

struct TimeRun {
  uint32_t sampleCount;
  uint32_t value;  // 'stts': sample delta; 'ctts': composition offset
};

// 'stts' and 'ctts' share one decoder: a list of (sample count, value) pairs.
class CTimeRunAtom : public CAtom {
 public:
  const std::vector<TimeRun>& GetRuns() const { return runs_; }
  std::vector<TimeRun>& GetMutableRuns() { return runs_; }

 protected:
  explicit CTimeRunAtom(const AtomPlace& place) : CAtom(place) {}
  // The atom of type T (CSttsAtom or CCttsAtom), or null when its body does
  // not hold the runs it declares.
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
class CCttsAtom : public CTimeRunAtom {
 public:
  static std::unique_ptr<CCttsAtom> Create(const AtomPlace& place) { return ReadRuns<CCttsAtom>(place); }

 private:
  friend class CTimeRunAtom;
  explicit CCttsAtom(const AtomPlace& place) : CTimeRunAtom(place) {}
};

struct ChunkRun {
  uint32_t firstChunk;         // 1-based
  uint32_t firstSample;        // 1-based number of the run's first sample
  uint32_t chunkCount;         // 0 for the last run, which lasts to the last chunk
  uint32_t samplesPerChunk;
  uint32_t sampleDescriptionIndex;
};

// 'stsc': sample-to-chunk runs, with the cursor that lookups start from.
class CStscAtom : public CAtom {
 public:
  // The atom, or null when its body does not hold what it declares.
  static std::unique_ptr<CStscAtom> Create(const AtomPlace& place);
  std::vector<ChunkRun>& GetRuns() { return runs_; }
  const std::vector<ChunkRun>& GetRuns() const { return runs_; }
  uint32_t cursor = 0;

 private:
  explicit CStscAtom(const AtomPlace& place) : CAtom(place) {}
  std::vector<ChunkRun> runs_;
};
