#include "movie/FragmentSampleTable.h"

#include <algorithm>
#include <new>

namespace {

// Whether [start, end) overlaps one of the sorted, disjoint ranges.
bool OverlapsHeader(uint64_t start, uint64_t end, const std::vector<ByteRange>& headers) {
  if (start >= end) return false;
  // The first range that ends after start; ranges are disjoint, so their ends are in order too.
  const auto it = std::partition_point(headers.begin(), headers.end(), [&](const ByteRange& r) {
    return r.offset + r.size <= start;
  });
  return it != headers.end() && it->offset < end;
}

bool AddSigned(uint64_t base, int32_t delta, uint64_t* sum) {
  if (delta >= 0) return !__builtin_add_overflow(base, static_cast<uint64_t>(delta), sum);
  const uint64_t magnitude = static_cast<uint64_t>(-static_cast<int64_t>(delta));
  if (magnitude > base) return false;
  *sum = base - magnitude;
  return true;
}

// Room for more elements, growing geometrically as push_back would.
template <typename T>
void Grow(std::vector<T>* v, size_t more) {
  const size_t needed = v->size() + more;
  if (needed > v->capacity()) v->reserve(std::max(needed, 2 * v->capacity()));
}

}  // namespace

void CFragmentSampleTable::AddDelta(uint32_t delta) {
  if (!deltas_.empty() && deltas_.back().value == delta && deltas_.back().sampleCount != UINT32_MAX)
    ++deltas_.back().sampleCount;
  else
    deltas_.push_back(TimeRun{1, delta});
}

void CFragmentSampleTable::AddOffset(int32_t offset) {
  const auto value = static_cast<uint32_t>(offset);
  if (!offsets_.empty() && offsets_.back().value == value && offsets_.back().sampleCount != UINT32_MAX)
    ++offsets_.back().sampleCount;
  else
    offsets_.push_back(TimeRun{1, value});
}

bool CFragmentSampleTable::Append(const TrackFragment& traf, uint64_t moofOffset, uint64_t* implicitBase,
                                  uint64_t fileSize, const std::vector<ByteRange>& headers) {
  uint64_t base = *implicitBase;
  if (traf.flags & kTfhdBaseDataOffset)
    base = traf.baseDataOffset;
  else if (traf.flags & kTfhdDefaultBaseIsMoof)
    base = moofOffset;

  // First every run's place: a fragment that points at a header or outside
  // the file is refused whole, before any of its samples is added.
  struct Place {
    uint64_t start, end;
  };
  std::vector<Place> places;
  try {
    places.reserve(traf.runs.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint64_t dataEnd = base;
  for (const FragmentRun& run : traf.runs) {
    uint64_t start = dataEnd;
    if (run.hasDataOffset && !AddSigned(base, run.dataOffset, &start)) return false;
    if (start > fileSize) return false;
    uint64_t end = start;
    for (const FragmentSample& s : run.samples)
      if (__builtin_add_overflow(end, uint64_t{s.size}, &end)) return false;
    // Only the bytes within the file are ever read; a cut recording's last
    // fragment reaches past its end.
    if (OverlapsHeader(start, std::min(end, fileSize), headers)) return false;
    places.push_back(Place{start, end});
    dataEnd = end;
  }
  *implicitBase = dataEnd;

  uint64_t decode = traf.hasDecodeTime ? traf.baseMediaDecodeTime : nextDecodeTime_;
  // Decode times do not go back: a fragment that claims an earlier time than
  // the end of the one before (or of the stored samples) continues from that end.
  if (decode < nextDecodeTime_) decode = nextDecodeTime_;
  // Room for every sample first, so that adding them cannot fail halfway.
  size_t adding = 0;
  uint32_t largest = 0;
  for (const FragmentRun& run : traf.runs) {
    adding += run.samples.size();
    for (const FragmentSample& s : run.samples) largest = std::max(largest, s.size);
  }
  adding = std::min<size_t>(adding, kMaxSamples - sizes_.size());
  const size_t sizesNeeded = sizes_.size() + adding;
  const uint32_t width = std::max(sizes_.GetWidth(), CPackedArray::WidthFor(largest));
  if (uint64_t{sizesNeeded} * width > sizes_.GetAllocatedBytes() &&
      !sizes_.Reserve(std::max<uint64_t>(sizesNeeded, 2 * (sizes_.GetAllocatedBytes() / width)), width))
    return false;
  if (!sizes_.Widen(width)) return false;  // within the room reserved: cannot fail
  try {
    Grow(&deltas_, adding);
    Grow(&offsets_, adding);
    Grow(&syncNumbers_, adding);
    Grow(&records_, adding / kSamplesPerRecord + traf.runs.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  {
    for (size_t r = 0; r < traf.runs.size(); ++r) {
      const FragmentRun& run = traf.runs[r];
      uint64_t at = places[r].start;
      for (size_t i = 0; i < run.samples.size(); ++i) {
        const FragmentSample& s = run.samples[i];
        if (sizes_.size() >= kMaxSamples) return true;
        if (s.size > fileSize - at) {
          // Past the end of the file: the rest of this fragment is not there.
          nextDecodeTime_ = decode;
          return true;
        }
        const auto n = static_cast<uint32_t>(sizes_.size());
        if (i == 0 || i % kSamplesPerRecord == 0)
          records_.push_back(Record{at, decode, n, traf.descriptionIndex});
        if (!sizes_.empty() && s.size != sizes_[0]) fixedSize_ = false;
        if (!sizes_.PushBack(s.size)) return false;  // within the room reserved: cannot fail
        AddDelta(s.duration);
        AddOffset(s.compositionOffset);
        if (IsSyncSampleFlags(s.flags))
          syncNumbers_.push_back(n + 1);
        else
          allSync_ = false;
        if (s.compositionOffset != 0) {
          minOffset_ = hasCompositionOffsets_ ? std::min(minOffset_, s.compositionOffset) : s.compositionOffset;
          maxOffset_ = hasCompositionOffsets_ ? std::max(maxOffset_, s.compositionOffset) : s.compositionOffset;
          hasCompositionOffsets_ = true;
        }
        maxDelta_ = std::max(maxDelta_, s.duration);
        maxSize_ = std::max(maxSize_, s.size);
        totalBytes_ += s.size;
        // Times stop at the end of 64 bits: they never go back.
        decode = decode > UINT64_MAX - s.duration ? UINT64_MAX : decode + s.duration;
        at += s.size;
      }
    }
  }
  nextDecodeTime_ = decode;
  return true;
}

void CFragmentSampleTable::Finish() {
  if (hasCompositionOffsets_) {
    // The zero offsets count too: 0 lies within the range.
    minOffset_ = std::min(minOffset_, 0);
    maxOffset_ = std::max(maxOffset_, 0);
    // Negative offsets ('trun' version 1) compose some samples before their
    // decode time: every composition time moves later by the most negative
    // one, so that none comes before its decode time (ffmpeg plays them so).
    if (minOffset_ < 0) {
      const int64_t shift = -int64_t{minOffset_};
      const bool fits = int64_t{maxOffset_} + shift <= INT32_MAX;
      for (TimeRun& run : offsets_)
        run.value = static_cast<uint32_t>(
            fits ? static_cast<int32_t>(static_cast<int32_t>(run.value) + shift) : static_cast<int32_t>(run.value));
      if (fits) {
        maxOffset_ = static_cast<int32_t>(maxOffset_ + shift);
        minOffset_ = 0;
      }
    }
  } else {
    offsets_.clear();
  }
  offsetTable_.Assign(std::move(offsets_));
  std::vector<TimeRun>().swap(offsets_);
  // A list of every sample number says nothing: leave it out.
  if (allSync_) syncNumbers_.clear();
  sizes_.ShrinkToFit();
  deltas_.shrink_to_fit();
  syncNumbers_.shrink_to_fit();
  records_.shrink_to_fit();
  deltaIndex_.Build(deltas_);
  offsetIndex_.Build(&offsetTable_);
  syncIndex_.Build(syncNumbers_.data(), static_cast<uint32_t>(syncNumbers_.size()));
  cursor_.store(0, std::memory_order_relaxed);
}

uint64_t CFragmentSampleTable::GetIndexBytes() const {
  const size_t offsetRuns = offsetTable_.IsCoded() ? 0 : offsetTable_.GetStoredRuns().size();
  // Each table of runs adds a checkpoint of two 64-bit sums every CTimeRunIndex::kRunsPerCheckpoint runs.
  const size_t checkpoints = (deltas_.size() + offsetRuns + CTimeRunIndex::kRunsPerCheckpoint - 1) /
                             CTimeRunIndex::kRunsPerCheckpoint;
  return sizes_.GetAllocatedBytes() + deltas_.capacity() * sizeof(TimeRun) +
         offsetTable_.GetAllocatedBytes() + syncNumbers_.capacity() * sizeof(uint32_t) +
         records_.capacity() * sizeof(Record) + checkpoints * 2 * sizeof(uint64_t);
}

const CFragmentSampleTable::Record& CFragmentSampleTable::FindRecord(uint32_t index) const {
  const size_t count = records_.size();
  auto holds = [&](size_t r) { return records_[r].first <= index && (r + 1 == count || index < records_[r + 1].first); };
  const size_t cursor = cursor_.load(std::memory_order_relaxed);
  if (cursor < count && holds(cursor)) return records_[cursor];
  size_t found = cursor + 1;
  if (!(found < count && holds(found))) {
    const auto it = std::upper_bound(records_.begin(), records_.end(), index,
                                     [](uint32_t i, const Record& r) { return i < r.first; });
    found = static_cast<size_t>(it - records_.begin()) - 1;  // the first record starts at 0
  }
  cursor_.store(found, std::memory_order_relaxed);
  return records_[found];
}

bool CFragmentSampleTable::GetTimes(uint32_t index, uint64_t* decodeTime, uint32_t* delta, int32_t* offset) const {
  if (index >= sizes_.size()) return false;
  const Record& record = FindRecord(index);
  // The record's decode time plus the durations of the samples before this one in it.
  uint64_t before = 0, recordBefore = 0;
  if (index != record.first && !deltaIndex_.GetStart(uint64_t{record.first} + 1, &recordBefore)) return false;
  if (!deltaIndex_.GetStart(uint64_t{index} + 1, &before) || !deltaIndex_.GetValue(uint64_t{index} + 1, delta))
    return false;
  *decodeTime = record.decodeTime + (index != record.first ? before - recordBefore : 0);
  uint32_t stored = 0;
  *offset = hasCompositionOffsets_ && offsetIndex_.GetValue(uint64_t{index} + 1, &stored) ? static_cast<int32_t>(stored)
                                                                                        : 0;
  return true;
}

bool CFragmentSampleTable::Locate(uint32_t index, uint64_t* offset, uint32_t* size) const {
  if (index >= sizes_.size()) return false;
  const Record& record = FindRecord(index);
  const uint64_t at = record.offset + sizes_.Sum(record.first, index);  // within the file: checked on Append
  *offset = at;
  *size = sizes_[index];
  return true;
}

uint32_t CFragmentSampleTable::GetDescriptionIndex(uint32_t index) const {
  if (index >= sizes_.size()) return 0;
  return FindRecord(index).descriptionIndex;
}

bool CFragmentSampleTable::IsSync(uint32_t index) const {
  if (index >= sizes_.size()) return false;
  if (allSync_) return true;
  if (syncNumbers_.empty()) return false;
  return syncIndex_.IsSync(index + 1);
}

bool CFragmentSampleTable::FindSyncAtOrBefore(uint32_t index, uint32_t* sync) const {
  if (sizes_.empty()) return false;
  if (index >= sizes_.size()) index = static_cast<uint32_t>(sizes_.size() - 1);
  if (allSync_) {
    *sync = index;
    return true;
  }
  if (syncNumbers_.empty()) return false;
  const uint32_t n = syncIndex_.LastSyncAtOrBefore(index + 1);
  if (n == 0) return false;
  *sync = n - 1;
  return true;
}

bool CFragmentSampleTable::FindTime(uint64_t t, uint32_t* index) const {
  if (records_.empty() || t < records_.front().decodeTime || t >= nextDecodeTime_) return false;
  // The last record that starts at or before t.
  const auto it = std::upper_bound(records_.begin(), records_.end(), t,
                                   [](uint64_t time, const Record& r) { return time < r.decodeTime; });
  const size_t r = static_cast<size_t>(it - records_.begin()) - 1;
  const uint32_t end = r + 1 < records_.size() ? records_[r + 1].first : static_cast<uint32_t>(sizes_.size());
  uint32_t found = records_[r].first;
  for (uint32_t i = records_[r].first; i < end; ++i) {
    uint64_t decode;
    uint32_t delta;
    int32_t offset;
    if (!GetTimes(i, &decode, &delta, &offset) || decode > t) break;
    found = i;
    if (t - decode < delta) break;
  }
  *index = found;
  return true;
}
