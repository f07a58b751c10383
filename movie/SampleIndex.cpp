#include "movie/SampleIndex.h"

#include <algorithm>

void CTimeRunIndex::Build(const std::vector<TimeRun>& runs) {
  runs_ = &runs;
  samplesBefore_.resize(runs.size());
  timeBefore_.resize(runs.size());
  uint64_t samples = 0, time = 0;
  timeMonotonic_ = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    samplesBefore_[i] = samples;
    timeBefore_[i] = time;
    samples += runs[i].sampleCount;
    const uint64_t next = time + uint64_t{runs[i].sampleCount} * runs[i].value;
    if (next < time) timeMonotonic_ = false;
    time = next;
  }
  cursor_ = 0;
}

bool CTimeRunIndex::FindRun(uint64_t n, uint32_t* run) const {
  const size_t count = samplesBefore_.size();
  if (n == 0 || count == 0) return false;
  // Reading in order: the cursor's run or the next one holds n.
  auto holds = [&](size_t i) {
    return samplesBefore_[i] < n && n <= samplesBefore_[i] + (*runs_)[i].sampleCount;
  };
  for (size_t i = cursor_; i < count && i <= size_t{cursor_} + 1; ++i) {
    if (holds(i)) {
      cursor_ = static_cast<uint32_t>(i);
      *run = cursor_;
      return true;
    }
  }
  // Otherwise the first run whose end reaches n (runs of no samples never hold one).
  const auto it = std::lower_bound(samplesBefore_.begin(), samplesBefore_.end(), n);
  size_t i = static_cast<size_t>(it - samplesBefore_.begin());
  if (i == 0) return false;
  --i;  // the last run that starts before n
  if (!holds(i)) return false;
  cursor_ = static_cast<uint32_t>(i);
  *run = cursor_;
  return true;
}

bool CTimeRunIndex::GetStart(uint64_t n, uint64_t* start) const {
  uint32_t i;
  if (!FindRun(n, &i)) return false;
  *start = timeBefore_[i] + (n - samplesBefore_[i] - 1) * (*runs_)[i].value;
  return true;
}

bool CTimeRunIndex::GetValue(uint64_t n, uint32_t* value) const {
  uint32_t i;
  if (!FindRun(n, &i)) return false;
  *value = (*runs_)[i].value;
  return true;
}

bool CTimeRunIndex::FindTime(uint64_t t, uint32_t* index) const {
  const std::vector<TimeRun>& runs = *runs_;
  const size_t count = runs.size();
  auto end = [&](size_t i) { return timeBefore_[i] + uint64_t{runs[i].sampleCount} * runs[i].value; };
  size_t i = 0;
  if (timeMonotonic_) {
    // The first run whose end lies beyond t.
    size_t lo = 0, hi = count;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (end(mid) > t) hi = mid; else lo = mid + 1;
    }
    i = lo;
  } else {
    // Sums that wrap around 64 bits: walk as the table is defined.
    while (i < count && !(t < end(i))) ++i;
  }
  if (i >= count || !(t < end(i))) return false;
  *index = static_cast<uint32_t>(samplesBefore_[i] + (t - timeBefore_[i]) / runs[i].value);
  return true;
}

void CSyncSampleIndex::Build(const uint32_t* numbers, uint32_t count) {
  numbers_ = numbers;
  count_ = count;
  cursor_ = 0;
  prefixMax_.clear();
  if (std::is_sorted(numbers, numbers + count)) return;
  prefixMax_.resize(count);
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) prefixMax_[i] = largest = std::max(largest, numbers[i]);
}

uint32_t CSyncSampleIndex::LastSyncAtOrBefore(uint32_t n) const {
  if (count_ == 0) return n;
  // The sync samples are the values the running maximum takes.
  const uint32_t* maxima = prefixMax_.empty() ? numbers_ : prefixMax_.data();
  const auto j = static_cast<uint32_t>(std::upper_bound(maxima, maxima + count_, n) - maxima);
  return j > 0 ? maxima[j - 1] : 0;
}

bool CSyncSampleIndex::IsSync(uint32_t n) const {
  if (count_ == 0) return true;
  // The scan stops at the first entry above n; n is sync when an entry before it
  // equals n, that is when the largest entry before it is n.
  const uint32_t* maxima = prefixMax_.empty() ? numbers_ : prefixMax_.data();
  uint32_t j = cursor_;
  if (j > count_ || (j > 0 && maxima[j - 1] > n)) {
    j = static_cast<uint32_t>(std::upper_bound(maxima, maxima + count_, n) - maxima);
  } else {
    while (j < count_ && maxima[j] <= n) ++j;
  }
  cursor_ = j;
  return j > 0 && maxima[j - 1] == n;
}
