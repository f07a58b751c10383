// Indexes over the decoded sample tables that answer lookups in constant
// time when samples are visited in order and in logarithmic time otherwise,
// with exactly the results of walking the tables from their start.
#pragma once
#include <cstdint>
#include <vector>

#include "parser/SampleTableAtoms.h"

// Runs of (sample count, value): 'stts' deltas or 'ctts' offsets.
class CTimeRunIndex {
 public:
  void Build(const std::vector<TimeRun>& runs);

  // The run that holds 1-based sample n; false past the last run.
  bool FindRun(uint64_t n, uint32_t* run) const;
  // Sum of count × value over the runs before n's run, plus (n - 1 - samples before) × value.
  bool GetStart(uint64_t n, uint64_t* start) const;
  bool GetValue(uint64_t n, uint32_t* value) const;
  // 0-based sample whose interval [start, start + delta) holds time t.
  bool FindTime(uint64_t t, uint32_t* index) const;

 private:
  const std::vector<TimeRun>* runs_ = nullptr;
  std::vector<uint64_t> samplesBefore_;  // per run: samples in the runs before it
  std::vector<uint64_t> timeBefore_;     // per run: time of the runs before it
  bool timeMonotonic_ = true;            // false when the sums wrap
  mutable uint32_t cursor_ = 0;
};

// 'stss': n is a sync sample when it appears before the first entry above n.
class CSyncSampleIndex {
 public:
  void Build(const uint32_t* numbers, uint32_t count);
  bool IsSync(uint32_t n) const;
  // The largest sync sample number m <= n, as IsSync decides; 0 when there is none.
  uint32_t LastSyncAtOrBefore(uint32_t n) const;

 private:
  const uint32_t* numbers_ = nullptr;
  uint32_t count_ = 0;
  std::vector<uint32_t> prefixMax_;  // only for tables that are not in order
  mutable uint32_t cursor_ = 0;      // first entry above the last n asked for
};
