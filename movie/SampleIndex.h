// Indexes over the decoded sample tables that answer lookups in constant
// time when samples are visited in order and in logarithmic time otherwise,
// with exactly the results of walking the tables from their start.
//
// The tables stay as the parser stored them; an index adds a checkpoint
// every kRunsPerCheckpoint runs and a cursor, so that it costs a fraction of
// a byte a run whatever the table's shape.
//
// Locking: a lookup may come from a streaming thread and from a thread that
// seeks at once. The cursor is taken with a try-lock: a lookup that finds it
// taken answers from the checkpoints without it, so none waits and none sees
// a cursor half written.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "parser/SampleTableAtoms.h"

// Held while the cursor it guards is read or moved; Owns() says whether it was had.
class CCursorHold {
 public:
  explicit CCursorHold(std::atomic_flag& busy) : busy_(busy), owns_(!busy.test_and_set(std::memory_order_acquire)) {}
  ~CCursorHold() {
    if (owns_) busy_.clear(std::memory_order_release);
  }
  CCursorHold(const CCursorHold&) = delete;
  CCursorHold& operator=(const CCursorHold&) = delete;
  bool Owns() const { return owns_; }

 private:
  std::atomic_flag& busy_;
  bool owns_;
};

// Runs of (sample count, value): 'stts' deltas or 'ctts' offsets.
class CTimeRunIndex {
 public:
  static constexpr uint32_t kRunsPerCheckpoint = 64;
  // In-order lookups step the cursor over at most this many runs (runs of no
  // samples, or a short jump) before they bisect the checkpoints instead.
  static constexpr uint32_t kCursorSteps = 8;

  // The runs outlive the index. The checkpoints are made at the first lookup
  // that needs them: reading in order from the start needs none.
  void Build(const std::vector<TimeRun>& runs);

  // Sum of count × value over the runs before n's run, plus (n - 1 - samples
  // before) × value, in 64-bit arithmetic that wraps as the table's sums do;
  // false when no run holds the 1-based sample n.
  bool GetStart(uint64_t n, uint64_t* start) const;
  bool GetValue(uint64_t n, uint32_t* value) const;
  // Both at once, with one lookup.
  bool GetStartAndValue(uint64_t n, uint64_t* start, uint32_t* value) const;
  // 0-based sample whose interval [start, start + delta) holds time t.
  bool FindTime(uint64_t t, uint32_t* index) const;
  // The end of the last run, stopping at 2^64 - 1 instead of wrapping.
  uint64_t GetEndTime() const {
    EnsureCheckpoints();
    return endTime_;
  }
  // Bytes the index adds to the runs (its checkpoints, once made).
  uint64_t GetAllocatedBytes() const {
    return made_.load(std::memory_order_acquire) ? checkpoints_.capacity() * sizeof(Position) : 0;
  }

 private:
  // Where a run starts: the samples and the (wrapping) time before it.
  struct Position {
    uint64_t samplesBefore = 0;
    uint64_t timeBefore = 0;
  };
  struct Found {
    uint32_t run;
    Position at;
  };
  bool Holds(uint32_t run, const Position& at, uint64_t n) const {
    return at.samplesBefore < n && n - at.samplesBefore <= (*runs_)[run].sampleCount;
  }
  // Makes the checkpoints, the end time and whether the sums wrap, once.
  void EnsureCheckpoints() const;
  void MakeCheckpoints() const;
  void StepForward(uint32_t* run, Position* at) const;
  void StepBack(uint32_t* run, Position* at) const;
  // The run that holds n, from the checkpoints alone.
  bool FindFromCheckpoints(uint64_t n, Found* found) const;
  // The run that holds n: the cursor's, one a few runs from it, or the checkpoints'.
  bool Find(uint64_t n, Found* found) const;

  const std::vector<TimeRun>* runs_ = nullptr;
  // Of runs 0, kRunsPerCheckpoint, 2 × kRunsPerCheckpoint, ...; none when
  // they could not be had, and lookups walk from the first run.
  mutable std::vector<Position> checkpoints_;
  mutable bool timeMonotonic_ = true;  // false when the sums wrap
  mutable uint64_t endTime_ = 0;
  mutable std::atomic<bool> made_{false};
  mutable std::atomic_flag making_;  // held while they are made (once, rarely waited for)
  mutable std::atomic_flag cursorBusy_;
  mutable Found cursor_{0, {}};  // the run of the last sample asked for
};

// 'stss': n is a sync sample when it appears before the first entry above n.
class CSyncSampleIndex {
 public:
  void Build(const uint32_t* numbers, uint32_t count);
  bool IsSync(uint32_t n) const;
  // The largest sync sample number m <= n, as IsSync decides; 0 when there is none.
  uint32_t LastSyncAtOrBefore(uint32_t n) const;
  // Bytes the index adds to the table.
  uint64_t GetAllocatedBytes() const { return prefixMax_.capacity() * sizeof(uint32_t); }

 private:
  const uint32_t* numbers_ = nullptr;
  uint32_t count_ = 0;
  std::vector<uint32_t> prefixMax_;  // only for tables that are not in order
  mutable std::atomic<uint32_t> cursor_{0};  // first entry above the last n asked for
};

// 'ctts' offsets (or a fragment table's) in either form of CCompositionTable:
// one code a sample is read in constant time, runs through a CTimeRunIndex.
class CCompositionIndex {
 public:
  // The table outlives the index; null for none.
  void Build(const CCompositionTable* table);
  // The offset of the 1-based sample n, as stored; false when the table does not reach n.
  bool GetValue(uint64_t n, uint32_t* value) const {
    if (!table_) return false;
    if (table_->IsCoded()) return table_->GetCodedValue(n, value);
    return runs_.GetValue(n, value);
  }
  // Bytes the index adds to the table.
  uint64_t GetAllocatedBytes() const { return runs_.GetAllocatedBytes(); }

 private:
  const CCompositionTable* table_ = nullptr;
  CTimeRunIndex runs_;
};
