// The samples of one track as libavformat's QuickTime/MP4 demuxer indexes
// them once the movie header is read: per sample (from 0, in decode order) its
// file position, size, decode time (with the edit list applied, so the first
// may be negative) and whether it is a sync sample. The table is a copy, made
// at opening without reading any sample, and answers every lookup by decode
// time in logarithmic time.
//
// For uncompressed sound the demuxer indexes chunks, not single frames; a
// "sample" here is what the demuxer reads as one packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVStream;

namespace ffmpeg_toolbox {

class SampleTable {
 public:
  // Copies the stream's index entries; streamDuration is the stream's
  // duration in its time base (or <= 0 when unknown) and sizes the last
  // sample's duration.
  void Build(const AVStream* stream);
  // For tests: the entries themselves.
  void Assign(std::vector<int64_t> decodeTimes, std::vector<int64_t> positions, std::vector<int64_t> sizes,
              std::vector<bool> sync, int64_t streamDuration);

  int64_t Count() const { return static_cast<int64_t>(decodeTimes_.size()); }
  int64_t DecodeTime(int64_t index) const { return decodeTimes_[static_cast<size_t>(index)]; }
  int64_t Position(int64_t index) const { return positions_[static_cast<size_t>(index)]; }
  int64_t Size(int64_t index) const {
    return bytesBefore_[static_cast<size_t>(index) + 1] - bytesBefore_[static_cast<size_t>(index)];
  }
  // The time to the next sample's decode time; for the last sample the
  // stream's end when it lies no further than the previous sample's duration.
  int64_t DecodeDuration(int64_t index) const;
  bool IsSync(int64_t index) const;

  // The last sample whose decode time is at or before t; -1 when t comes
  // before them all. Among samples sharing that decode time, the one after
  // `previous` when `previous` has it too (successive reads step through
  // them), else the first of them.
  int64_t AtDecodeTime(int64_t t, int64_t previous = -1) const;
  // The last sample whose decode time is at or before t; -1 when none is.
  int64_t LastAtOrBefore(int64_t t) const;
  // The last sync sample at or before index (0 when there is none); the next
  // sync sample after index (Count() when there is none).
  int64_t PreviousSync(int64_t index) const;
  int64_t NextSync(int64_t index) const;
  // Bytes of the samples [from, to).
  int64_t BytesOf(int64_t from, int64_t to) const;
  // The samples whose decode time lies in [start, end): [*from, *to).
  void InDecodeRange(int64_t start, int64_t end, int64_t* from, int64_t* to) const;

 private:
  void Finish(int64_t streamDuration);

  std::vector<int64_t> decodeTimes_;
  std::vector<int64_t> positions_;
  std::vector<int64_t> bytesBefore_{0};  // Count() + 1 running sums
  std::vector<int64_t> syncSamples_;     // indexes, when not every sample is one
  bool allSync_ = true;
  int64_t lastDuration_ = 0;
};

}  // namespace ffmpeg_toolbox
