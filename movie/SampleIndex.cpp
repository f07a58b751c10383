#include "movie/SampleIndex.h"

#include <algorithm>
#include <new>

void CTimeRunIndex::Build(const std::vector<TimeRun>& runs) {
  runs_ = &runs;
  checkpoints_.clear();
  made_.store(false, std::memory_order_release);
  CCursorHold hold(cursorBusy_);
  cursor_ = Found{0, {}};
}

void CTimeRunIndex::EnsureCheckpoints() const {
  if (made_.load(std::memory_order_acquire)) return;
  while (making_.test_and_set(std::memory_order_acquire)) {
  }
  if (!made_.load(std::memory_order_relaxed)) {
    MakeCheckpoints();
    made_.store(true, std::memory_order_release);
  }
  making_.clear(std::memory_order_release);
}

void CTimeRunIndex::MakeCheckpoints() const {
  const std::vector<TimeRun>& runs = *runs_;
  try {
    checkpoints_.reserve((runs.size() + kRunsPerCheckpoint - 1) / kRunsPerCheckpoint);
  } catch (const std::bad_alloc&) {
    checkpoints_.clear();
  }
  const bool keep = checkpoints_.capacity() * kRunsPerCheckpoint >= runs.size();
  Position at;
  timeMonotonic_ = true;
  endTime_ = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (keep && i % kRunsPerCheckpoint == 0) checkpoints_.push_back(at);
    const uint64_t span = uint64_t{runs[i].sampleCount} * runs[i].value;  // below 2^64
    const uint64_t next = at.timeBefore + span;
    if (next < at.timeBefore) timeMonotonic_ = false;
    at.timeBefore = next;
    at.samplesBefore += runs[i].sampleCount;
    endTime_ = span > UINT64_MAX - endTime_ ? UINT64_MAX : endTime_ + span;
  }
}

void CTimeRunIndex::StepForward(uint32_t* run, Position* at) const {
  const TimeRun& r = (*runs_)[*run];
  at->samplesBefore += r.sampleCount;
  at->timeBefore += uint64_t{r.sampleCount} * r.value;
  ++*run;
}

void CTimeRunIndex::StepBack(uint32_t* run, Position* at) const {
  --*run;
  const TimeRun& r = (*runs_)[*run];
  at->samplesBefore -= r.sampleCount;
  at->timeBefore -= uint64_t{r.sampleCount} * r.value;  // the sums wrap alike both ways
}

bool CTimeRunIndex::FindFromCheckpoints(uint64_t n, Found* found) const {
  EnsureCheckpoints();
  if (checkpoints_.empty()) {
    for (Found f{0, {}}; f.run < runs_->size(); StepForward(&f.run, &f.at)) {
      if (Holds(f.run, f.at, n)) {
        *found = f;
        return true;
      }
    }
    return false;
  }
  // The last checkpoint with fewer samples before it than n: no run before it
  // reaches n, and the run that holds n (if any) lies before the next one.
  const auto after = std::partition_point(checkpoints_.begin(), checkpoints_.end(),
                                          [n](const Position& p) { return p.samplesBefore < n; });
  if (after == checkpoints_.begin()) return false;
  const auto j = static_cast<size_t>(after - checkpoints_.begin()) - 1;
  Found f{static_cast<uint32_t>(j * kRunsPerCheckpoint), checkpoints_[j]};
  const size_t end = std::min(runs_->size(), (j + 1) * kRunsPerCheckpoint);
  for (; f.run < end; StepForward(&f.run, &f.at)) {
    if (Holds(f.run, f.at, n)) {
      *found = f;
      return true;
    }
  }
  return false;
}

bool CTimeRunIndex::Find(uint64_t n, Found* found) const {
  if (n == 0 || !runs_ || runs_->empty()) return false;
  CCursorHold hold(cursorBusy_);
  if (!hold.Owns()) return FindFromCheckpoints(n, found);
  Found c = cursor_;
  const size_t count = runs_->size();
  for (uint32_t step = 0; step <= kCursorSteps; ++step) {
    if (Holds(c.run, c.at, n)) {
      *found = cursor_ = c;
      return true;
    }
    if (n > c.at.samplesBefore) {
      // Past the cursor's run: past every run when it is the last.
      if (c.run + size_t{1} >= count) return false;
      StepForward(&c.run, &c.at);
    } else {
      if (c.run == 0) return false;
      StepBack(&c.run, &c.at);
    }
  }
  if (!FindFromCheckpoints(n, &c)) return false;
  *found = cursor_ = c;
  return true;
}

bool CTimeRunIndex::GetStart(uint64_t n, uint64_t* start) const {
  uint32_t value;
  return GetStartAndValue(n, start, &value);
}

bool CTimeRunIndex::GetValue(uint64_t n, uint32_t* value) const {
  Found f;
  if (!Find(n, &f)) return false;
  *value = (*runs_)[f.run].value;
  return true;
}

bool CTimeRunIndex::GetStartAndValue(uint64_t n, uint64_t* start, uint32_t* value) const {
  Found f;
  if (!Find(n, &f)) return false;
  *value = (*runs_)[f.run].value;
  *start = f.at.timeBefore + (n - f.at.samplesBefore - 1) * *value;
  return true;
}

bool CTimeRunIndex::FindTime(uint64_t t, uint32_t* index) const {
  if (!runs_ || runs_->empty()) return false;
  EnsureCheckpoints();
  const std::vector<TimeRun>& runs = *runs_;
  auto end = [&](const Found& f) { return f.at.timeBefore + uint64_t{runs[f.run].sampleCount} * runs[f.run].value; };
  auto answer = [&](const Found& f) {
    *index = static_cast<uint32_t>(f.at.samplesBefore + (t - f.at.timeBefore) / runs[f.run].value);
    return true;
  };
  if (!timeMonotonic_ || checkpoints_.empty()) {
    // Sums that wrap around 64 bits: walk as the table is defined. A run of
    // no duration holds no time.
    for (Found f{0, {}}; f.run < runs.size(); StepForward(&f.run, &f.at))
      if (t < end(f) && runs[f.run].value != 0) return answer(f);
    return false;
  }
  // The first run whose end lies beyond t: the cursor's when it starts at or
  // before t (every run before it ends there), else one after the last
  // checkpoint at or before t.
  {
    CCursorHold hold(cursorBusy_);
    if (hold.Owns() && cursor_.at.timeBefore <= t && t < end(cursor_)) return answer(cursor_);
  }
  const auto after = std::partition_point(checkpoints_.begin(), checkpoints_.end(),
                                          [t](const Position& p) { return p.timeBefore <= t; });
  const auto j = static_cast<size_t>(after - checkpoints_.begin()) - 1;  // checkpoint 0 starts at 0
  Found f{static_cast<uint32_t>(j * kRunsPerCheckpoint), checkpoints_[j]};
  const size_t last = std::min(runs.size(), (j + 1) * kRunsPerCheckpoint);
  for (; f.run < last; StepForward(&f.run, &f.at))
    if (t < end(f)) return answer(f);
  return false;
}

void CSyncSampleIndex::Build(const uint32_t* numbers, uint32_t count) {
  numbers_ = numbers;
  count_ = count;
  cursor_.store(0, std::memory_order_relaxed);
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
  uint32_t j = cursor_.load(std::memory_order_relaxed);
  if (j > count_ || (j > 0 && maxima[j - 1] > n)) {
    j = static_cast<uint32_t>(std::upper_bound(maxima, maxima + count_, n) - maxima);
  } else {
    // In order: a few entries on from the last answer, else a bisection.
    uint32_t steps = 0;
    while (j < count_ && maxima[j] <= n && ++steps <= 8) ++j;
    if (j < count_ && maxima[j] <= n) j = static_cast<uint32_t>(std::upper_bound(maxima + j, maxima + count_, n) - maxima);
  }
  cursor_.store(j, std::memory_order_relaxed);
  return j > 0 && maxima[j - 1] == n;
}

void CCompositionIndex::Build(const CCompositionTable* table) {
  static const std::vector<TimeRun> kNoRuns;
  table_ = table;
  runs_.Build(table && !table->IsCoded() ? table->GetStoredRuns() : kNoRuns);
}
