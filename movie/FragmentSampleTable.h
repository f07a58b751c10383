// The samples that a track's movie fragments add, after those of its 'stbl'.
//
// Per sample the table keeps its size, packed at the width of the largest
// (1 to 4 bytes); durations are kept as runs of equal values, as 'stts' keeps
// them, and composition offsets in the smaller of runs and one code a sample
// (CCompositionTable); the sync samples as a list of numbers, as 'stss' keeps
// them, unless every sample is one. Every kSamplesPerRecord samples, and at the start of each
// 'trun', a record holds the file offset and decode time of its first sample
// and the sample description it uses (24 bytes: under one byte a sample
// for long runs). So the index costs no more a sample than an 'stbl' track's.
//
// Lookups: a sample's record is found in logarithmic time (constant time when
// samples are visited in order); its offset and decode time add up fewer
// than kSamplesPerRecord sizes and durations from there. A search by time
// bisects the records by decode time.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "movie/SampleIndex.h"
#include "parser/FragmentAtoms.h"

struct ByteRange {
  uint64_t offset;
  uint64_t size;
};

class CFragmentSampleTable {
 public:
  static constexpr uint32_t kSamplesPerRecord = 32;
  // A track keeps no more fragment samples than this: three days of 60 fps
  // video or four of 48 kHz AAC, at most about 100 MB of index. Samples past
  // it are not added.
  static constexpr uint32_t kMaxSamples = 1u << 24;

  // startTime: the decode time where fragments without 'tfdt' continue, and
  // before which none starts (the end of the stored samples).
  explicit CFragmentSampleTable(uint64_t startTime) : nextDecodeTime_(startTime) {}

  // Appends the samples of one 'traf'. moofOffset: of its 'moof'; implicitBase
  // in: where its data starts without an explicit base (the 'moof', or the end
  // of the data of the 'traf' before it in the same 'moof'), out: the end of
  // its data. headers: the byte ranges of the movie's headers ('moov', every
  // 'moof'), in file order. A fragment whose data overlaps a header, or starts
  // outside the file, is refused (false) and adds nothing; samples whose bytes
  // run past the end of the file (a recording cut short) are left out with
  // every sample after them in that fragment.
  bool Append(const TrackFragment& traf, uint64_t moofOffset, uint64_t* implicitBase, uint64_t fileSize,
              const std::vector<ByteRange>& headers);
  // Builds the lookup indexes; no Append after it.
  void Finish();

  uint32_t GetCount() const { return static_cast<uint32_t>(sizes_.size()); }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  uint32_t GetMaxSize() const { return maxSize_; }
  bool HasFixedSize() const { return fixedSize_; }
  bool HasCompositionOffsets() const { return hasCompositionOffsets_; }
  int32_t GetMinCompositionOffset() const { return minOffset_; }
  int32_t GetMaxCompositionOffset() const { return maxOffset_; }
  uint32_t GetMaxDelta() const { return maxDelta_; }
  bool HasSyncTable() const { return !allSync_; }
  // The decode time after the last sample.
  uint64_t GetEndTime() const { return nextDecodeTime_; }
  // Bytes the index takes, allocations included.
  uint64_t GetIndexBytes() const;

  // 0-based sample index within the table for all of these.
  bool GetTimes(uint32_t index, uint64_t* decodeTime, uint32_t* delta, int32_t* offset) const;
  bool Locate(uint32_t index, uint64_t* offset, uint32_t* size) const;
  uint32_t GetDescriptionIndex(uint32_t index) const;
  bool IsSync(uint32_t index) const;
  // The last sync sample at or before index; false when there is none.
  bool FindSyncAtOrBefore(uint32_t index, uint32_t* sync) const;
  // The sample whose decode interval holds t, else the last one that starts
  // before t (in a gap between fragments); false before the first sample and
  // at or after the end.
  bool FindTime(uint64_t t, uint32_t* index) const;
  uint64_t GetStartTime() const { return records_.empty() ? 0 : records_.front().decodeTime; }

 private:
  struct Record {
    uint64_t offset;      // file offset of the first sample
    uint64_t decodeTime;  // decode time of the first sample
    uint32_t first;       // its first sample
    uint32_t descriptionIndex;
  };
  // The record that holds index (the cursor's, or found by bisection).
  const Record& FindRecord(uint32_t index) const;
  void AddDelta(uint32_t delta);
  void AddOffset(int32_t offset);

  CPackedArray sizes_;
  std::vector<TimeRun> deltas_;
  std::vector<TimeRun> offsets_;  // while fragments are added; then offsetTable_
  CCompositionTable offsetTable_;
  std::vector<uint32_t> syncNumbers_;  // 1-based, ascending
  std::vector<Record> records_;
  CTimeRunIndex deltaIndex_;
  CCompositionIndex offsetIndex_;
  CSyncSampleIndex syncIndex_;
  // The record of the last sample asked for. Lookups may come from several
  // threads at once: each reads it once and writes it once, whole, and one
  // that reads another's checks it before it relies on it.
  mutable std::atomic<size_t> cursor_{0};

  uint64_t nextDecodeTime_;
  uint64_t totalBytes_ = 0;
  uint32_t maxSize_ = 0;
  bool fixedSize_ = true;
  bool allSync_ = true;
  bool hasCompositionOffsets_ = false;
  int32_t minOffset_ = 0, maxOffset_ = 0;
  uint32_t maxDelta_ = 0;
};
