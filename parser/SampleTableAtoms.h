// Sample tables of 'stbl', decoded whole when the atom is created. Every
// count is bounded by the bytes that can hold its entries before it sizes
// an allocation.
#pragma once
#include <cstdint>
#include <vector>

#include "parser/Atom.h"

// 'stco' (32-bit) and 'co64' (64-bit) chunk offsets; the count is bounded by the atom.
class CStcoAtom : public CAtom {
 public:
  CStcoAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
            CAtom* previousSibling, CByteStream* stream, int32_t* status);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(offsets_.size()); }
  const uint32_t* GetEntries() const { return offsets_.data(); }

 private:
  std::vector<uint32_t> offsets_;
};

class CCo64Atom : public CAtom {
 public:
  CCo64Atom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
            CAtom* previousSibling, CByteStream* stream, int32_t* status);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(offsets_.size()); }
  const uint64_t* GetEntries() const { return offsets_.data(); }

 private:
  std::vector<uint64_t> offsets_;
};

// 'stss': 1-based sync sample numbers as stored.
class CStssAtom : public CAtom {
 public:
  CStssAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
            CAtom* previousSibling, CByteStream* stream, int32_t* status);
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(numbers_.size()); }
  const uint32_t* GetEntries() const { return numbers_.data(); }

 private:
  std::vector<uint32_t> numbers_;
};

// 'stsz': a fixed sample size, or one size per sample.
class CStszAtom : public CAtom {
 public:
  CStszAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
            CAtom* previousSibling, CByteStream* stream, int32_t* status);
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
  CTimeRunAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
               CAtom* previousSibling, CByteStream* stream, int32_t* status);
  const std::vector<TimeRun>& GetRuns() const { return runs_; }
  std::vector<TimeRun>& GetMutableRuns() { return runs_; }

 private:
  std::vector<TimeRun> runs_;
};

class CSttsAtom : public CTimeRunAtom {
  using CTimeRunAtom::CTimeRunAtom;
};
class CCttsAtom : public CTimeRunAtom {
  using CTimeRunAtom::CTimeRunAtom;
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
  CStscAtom(uint64_t size, uint32_t declaredSize, uint64_t offset, FourCC type, CAtom* parent,
            CAtom* previousSibling, CByteStream* stream, int32_t* status);
  std::vector<ChunkRun>& GetRuns() { return runs_; }
  const std::vector<ChunkRun>& GetRuns() const { return runs_; }
  uint32_t cursor = 0;

 private:
  std::vector<ChunkRun> runs_;
};
