/*
 * Keeps one stream's samples in decode order as parallel arrays and answers lookups by time, by
 * index or by byte range, mostly through binary search. Build fills the arrays from libavformat's
 * index and Assign from given vectors; both end in Finish, which makes the decode times
 * non-decreasing and works out the last sample's duration, and the lookups rely on that. Indexes
 * start at 0, and a range includes its first index but not its end.
 */
#include "quicktime/FfmpegSampleTable.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ffmpeg_toolbox {

void SampleTable::Build(const AVStream* stream) {
  decodeTimes_.clear();
  positions_.clear();
  // A running total with one entry more than there are samples: sizes 10, 20 and 5 give 0, 10, 30,
  // 35. The leading 0 lets BytesOf work on an empty table too.
  bytesBefore_.assign(1, 0);
  syncSamples_.clear();
  allSync_ = true;
  // The count is the demuxer's own, held in memory it already allocated.
  const int count = std::max(0, avformat_index_get_entries_count(stream));
  decodeTimes_.reserve(static_cast<size_t>(count));
  positions_.reserve(static_cast<size_t>(count));
  bytesBefore_.reserve(static_cast<size_t>(count) + 1);
  std::vector<bool> sync;
  sync.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
    // Stopping before the pushes keeps the arrays the same length.
    if (entry == nullptr) break;
    decodeTimes_.push_back(entry->timestamp);
    positions_.push_back(entry->pos);
    bytesBefore_.push_back(bytesBefore_.back() + std::max(0, static_cast<int>(entry->size)));
    sync.push_back((entry->flags & AVINDEX_KEYFRAME) != 0);
  }
  for (size_t i = 0; i < sync.size(); ++i) {
    if (!sync[i]) allSync_ = false;
  }
  // The list is filled only when some sample is not a sync sample; otherwise allSync_ answers for
  // it and the list stays empty.
  if (!allSync_) {
    for (size_t i = 0; i < sync.size(); ++i) {
      if (sync[i]) syncSamples_.push_back(static_cast<int64_t>(i));
    }
  }
  Finish(stream->duration != AV_NOPTS_VALUE ? stream->duration : -1);
}

void SampleTable::Assign(std::vector<int64_t> decodeTimes, std::vector<int64_t> positions, std::vector<int64_t> sizes,
                         std::vector<bool> sync, int64_t streamDuration) {
  // Vectors of unequal length are cut to the shortest, so that an index is valid in each of them.
  const size_t count = std::min({decodeTimes.size(), positions.size(), sizes.size(), sync.size()});
  decodeTimes.resize(count);
  positions.resize(count);
  decodeTimes_ = std::move(decodeTimes);
  positions_ = std::move(positions);
  bytesBefore_.assign(1, 0);
  for (size_t i = 0; i < count; ++i) bytesBefore_.push_back(bytesBefore_.back() + std::max<int64_t>(0, sizes[i]));
  syncSamples_.clear();
  allSync_ = std::all_of(sync.begin(), sync.begin() + static_cast<std::ptrdiff_t>(count), [](bool s) { return s; });
  if (!allSync_) {
    for (size_t i = 0; i < count; ++i) {
      if (sync[i]) syncSamples_.push_back(static_cast<int64_t>(i));
    }
  }
  Finish(streamDuration);
}

void SampleTable::Finish(int64_t streamDuration) {
  // Lookups search the decode times, so they must not go back; a hostile
  // table that does is flattened where it steps back.
  for (size_t i = 1; i < decodeTimes_.size(); ++i) decodeTimes_[i] = std::max(decodeTimes_[i], decodeTimes_[i - 1]);
  lastDuration_ = 0;
  const size_t count = decodeTimes_.size();
  if (count == 0) return;
  const int64_t last = decodeTimes_[count - 1];
  // -1 marks an end that is unknown or not after the last sample.
  const int64_t toEnd = streamDuration > 0 && last < streamDuration ? streamDuration - last : -1;
  if (count == 1) {
    lastDuration_ = std::max<int64_t>(toEnd, 0);
    return;
  }
  const int64_t previous = last - decodeTimes_[count - 2];
  // The last sample has no successor to measure against, so it repeats the previous duration, cut
  // at the stream's end. Times 0, 100 and 200 give 50 when the stream ends at 250 and 100 when it
  // ends at 1000.
  lastDuration_ = toEnd > 0 ? std::min(previous, toEnd) : previous;
}

int64_t SampleTable::DecodeDuration(int64_t index) const {
  if (index < 0 || index >= Count()) return 0;
  // Cannot be negative, because Finish has removed backward steps.
  if (index + 1 < Count()) return DecodeTime(index + 1) - DecodeTime(index);
  return lastDuration_;
}

bool SampleTable::IsSync(int64_t index) const {
  if (index < 0 || index >= Count()) return false;
  if (allSync_) return true;
  return std::binary_search(syncSamples_.begin(), syncSamples_.end(), index);
}

int64_t SampleTable::AtDecodeTime(int64_t t, int64_t previous) const {
  const int64_t count = Count();
  if (count == 0) return -1;
  // Steps through samples with equal times: when the previous sample and its successor are both at
  // t, the successor is returned. Otherwise the search below finds the first of the group again.
  if (previous >= 0 && previous + 1 < count && DecodeTime(previous) == t && DecodeTime(previous + 1) == t) {
    return previous + 1;
  }
  const auto after = std::upper_bound(decodeTimes_.begin(), decodeTimes_.end(), t);
  if (after == decodeTimes_.begin()) return -1;
  // The first of the samples that share the time found.
  const auto first = std::lower_bound(decodeTimes_.begin(), after, *(after - 1));
  return static_cast<int64_t>(first - decodeTimes_.begin());
}

// Unlike AtDecodeTime this gives the last of several samples that share a time, and -1 when t
// comes before them all.
int64_t SampleTable::LastAtOrBefore(int64_t t) const {
  const auto after = std::upper_bound(decodeTimes_.begin(), decodeTimes_.end(), t);
  return static_cast<int64_t>(after - decodeTimes_.begin()) - 1;
}

// With sync samples 0, 12 and 24, index 13 gives 12. The result is 0 when none lies at or before
// index, and also for an empty table, where 0 is no valid sample.
int64_t SampleTable::PreviousSync(int64_t index) const {
  if (index < 0) return 0;
  if (allSync_) return std::min(index, std::max<int64_t>(Count() - 1, 0));
  const auto after = std::upper_bound(syncSamples_.begin(), syncSamples_.end(), index);
  return after == syncSamples_.begin() ? 0 : *(after - 1);
}

// Looks strictly after index: with sync samples 0, 12 and 24, 12 gives 24, and 24 gives Count(),
// which means none.
int64_t SampleTable::NextSync(int64_t index) const {
  if (allSync_) return std::min(std::max<int64_t>(index + 1, 0), Count());
  const auto after = std::upper_bound(syncSamples_.begin(), syncSamples_.end(), index);
  return after == syncSamples_.end() ? Count() : *after;
}

int64_t SampleTable::BytesOf(int64_t from, int64_t to) const {
  from = std::clamp<int64_t>(from, 0, Count());
  // Clamping to no lower than from turns a reversed range into an empty one of 0 bytes.
  to = std::clamp<int64_t>(to, from, Count());
  return bytesBefore_[static_cast<size_t>(to)] - bytesBefore_[static_cast<size_t>(from)];
}

void SampleTable::InDecodeRange(int64_t start, int64_t end, int64_t* from, int64_t* to) const {
  const auto first = std::lower_bound(decodeTimes_.begin(), decodeTimes_.end(), start);
  // Searching on from first keeps *to from falling below *from. Times 0, 100, 100 and 200 with the
  // range [100, 200) give 1 and 3.
  const auto last = end <= start ? first : std::lower_bound(first, decodeTimes_.end(), end);
  *from = static_cast<int64_t>(first - decodeTimes_.begin());
  *to = static_cast<int64_t>(last - decodeTimes_.begin());
}

}  // namespace ffmpeg_toolbox
