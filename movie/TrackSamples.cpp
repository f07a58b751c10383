// Where a track's samples lie, when they are decoded and how long they last.
#include <algorithm>

#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Sentinels.h"
#include "movie/Track.h"
#include "parser/ParseStatus.h"

uint32_t CTrack::GetSampleAtTime(int64_t time, uint32_t scale, int32_t* status) {
  *status = ParseFailed;
  if ((!stts_ && !fragments_) || !mdhd_) return 0xFFFFFFFF;
  // A time that converts to a negative media time finds no sample.
  const int64_t media = ScaleTime(time, scale, mdhd_->GetTimeScale());
  const auto t = static_cast<uint64_t>(media);
  uint32_t index;
  if (stts_ && timeIndex_.FindTime(t, &index) && (!fragments_ || index < storedCount_)) {
    *status = ParseOk;
    return index;
  }
  if (!fragments_ || media < 0) return 0xFFFFFFFF;
  if (!fragments_->FindTime(t, &index)) {
    // Between the stored samples and the first fragment: the last stored sample.
    if (storedCount_ == 0 || fragments_->GetCount() == 0 || t >= fragments_->GetStartTime() ||
        t < GetStoredEndTime())
      return 0xFFFFFFFF;
    *status = ParseOk;
    return storedCount_ - 1;
  }
  *status = ParseOk;
  return storedCount_ + index;
}

int64_t CTrack::GetSampleTime(uint32_t index, uint32_t scale, int32_t* status) {
  *status = ParseFailed;
  uint64_t start;
  uint32_t delta;
  int32_t offset;
  if (!mdhd_ || !GetMediaSampleTimes(index, &start, &delta, &offset)) return kUnknownTime;
  *status = ParseOk;
  return ScaleTime(static_cast<int64_t>(start), mdhd_->GetTimeScale(), scale);
}

int64_t CTrack::GetSampleDuration(uint32_t index, uint32_t scale, int32_t* status) {
  *status = ParseFailed;
  uint64_t start;
  uint32_t delta;
  int32_t offset;
  if (!mdhd_ || !GetMediaSampleTimes(index, &start, &delta, &offset)) return kUnknownTime;
  *status = ParseOk;
  return ScaleTime(delta, mdhd_->GetTimeScale(), scale);
}

int64_t CTrack::GetCompositionOffset(uint32_t index, int32_t* status) {
  *status = ParseOk;
  if (index >= storedCount_ && fragments_) {
    uint64_t start;
    uint32_t delta;
    int32_t offset;
    if (!fragments_->GetTimes(index - storedCount_, &start, &delta, &offset)) {
      *status = ParseFailed;
      return 0;
    }
    return offset;
  }
  if (!ctts_) return 0;
  uint32_t offset;
  if (!compositionIndex_.GetValue(uint64_t{index} + 1, &offset)) {
    *status = ParseFailed;
    return 0;
  }
  // Version 1 tables hold signed offsets; in version 0 they do not exceed 31 bits.
  return static_cast<int32_t>(offset);
}

bool CTrack::HasCompositionOffsets() const {
  return (ctts_ && storedCount_ > 0) || (fragments_ && fragments_->HasCompositionOffsets());
}

bool CTrack::GetMediaSampleTimes(uint32_t index, uint64_t* decodeTime, uint32_t* delta, int32_t* offset) {
  if (fragments_ && index >= storedCount_) return fragments_->GetTimes(index - storedCount_, decodeTime, delta, offset);
  const uint64_t n = uint64_t{index} + 1;
  if (!stts_ || !timeIndex_.GetStartAndValue(n, decodeTime, delta)) return false;
  uint32_t stored = 0;
  // Version 1 tables hold signed offsets; in version 0 they do not exceed 31 bits.
  *offset = ctts_ && compositionIndex_.GetValue(n, &stored) ? static_cast<int32_t>(stored) : 0;
  return true;
}

uint64_t CTrack::GetStoredEndTime() const {
  // The end of the time table, whether or not the size table has as many
  // samples: fragment samples never take times that stored ones have.
  return stts_ ? timeIndex_.GetEndTime() : 0;
}

bool CTrack::IsSyncSample(uint32_t index) {
  if (index >= storedCount_ && fragments_) return fragments_->IsSync(index - storedCount_);
  if (!stss_) return true;
  return syncIndex_.IsSync(index + 1);
}

uint32_t CTrack::GetSyncSampleAtOrBefore(uint32_t index) {
  if (index >= storedCount_ && fragments_) {
    uint32_t sync;
    if (fragments_->FindSyncAtOrBefore(index - storedCount_, &sync)) return storedCount_ + sync;
    if (storedCount_ == 0) return 0;
    index = storedCount_ - 1;  // the stored samples before the fragments
  }
  if (index == 0 || IsSyncSample(index)) return index;
  // The samples before index have the numbers 1 to index.
  const uint32_t n = syncIndex_.LastSyncAtOrBefore(index);
  return n > 1 ? n - 1 : 0;
}

void CTrack::IndexChunkRuns() {
  chunkCursor_.store(0, std::memory_order_relaxed);
  chunkRunsOrdered_ = false;
  openChunkRun_ = 0;
  if (!stsc_) return;
  const std::vector<ChunkRun>& runs = stsc_->GetRuns();
  const auto count = static_cast<uint32_t>(runs.size());
  uint32_t i = 0;
  for (; i < count; ++i) {
    const uint32_t span = runs[i].samplesPerChunk * stsc_->GetChunkCount(i);  // 32-bit, as the table is defined
    if (span == 0) break;
    if (uint64_t{runs[i].firstSample} + span > UINT32_MAX) return;  // the walk's sums wrap
  }
  openChunkRun_ = i;
  chunkRunsOrdered_ = true;
}

bool CTrack::FindChunk(uint32_t n, uint32_t* chunk, uint32_t* positionInChunk, uint32_t* run) {
  const std::vector<ChunkRun>& runs = stsc_->GetRuns();
  const auto count = static_cast<uint32_t>(runs.size());
  auto end = [&](uint32_t i) { return runs[i].firstSample + runs[i].samplesPerChunk * stsc_->GetChunkCount(i); };
  uint32_t i = chunkCursor_.load(std::memory_order_relaxed);
  if (i >= count || n < runs[i].firstSample) i = 0;
  for (uint32_t steps = 0; i < count; ++i, ++steps) {
    // Far from the cursor in runs that follow one another: the first run that
    // ends after n, or the open run, as the walk would find.
    if (steps == 4 && chunkRunsOrdered_ && i < openChunkRun_) {
      uint32_t lo = i, hi = openChunkRun_;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (end(mid) <= n) lo = mid + 1; else hi = mid;
      }
      i = lo;
      if (i >= count) break;
    }
    const ChunkRun& r = runs[i];
    const uint32_t span = r.samplesPerChunk * stsc_->GetChunkCount(i);
    if (span != 0) {
      if (n < r.firstSample + span) break;
    } else {
      if (n >= r.firstSample) break;
      return false;
    }
  }
  if (i >= count || runs[i].samplesPerChunk == 0) return false;
  const ChunkRun& found = runs[i];
  const uint32_t d = n - found.firstSample;
  *chunk = found.firstChunk + d / found.samplesPerChunk;
  *positionInChunk = d - (d / found.samplesPerChunk) * found.samplesPerChunk;
  *run = i;
  chunkCursor_.store(i, std::memory_order_relaxed);
  return true;
}

bool CTrack::GetSampleSize(uint32_t n, uint32_t* size) const {
  if (n == 0 || n > stsz_->GetSampleCount()) return false;
  if (stsz_->GetSampleSize() != 0) {
    *size = stsz_->GetSampleSize();
    return true;
  }
  const CPackedArray& sizes = stsz_->GetSizes();
  if (n > sizes.size()) return false;
  *size = sizes[n - 1];
  return true;
}

bool CTrack::GetChunkOffset(uint32_t chunk, uint64_t* offset) const {
  const CChunkOffsetTable& offsets = stco_ ? stco_->GetEntries() : co64_->GetEntries();
  if (chunk < 1 || chunk > offsets.GetCount()) return false;
  *offset = offsets[chunk - 1];
  return true;
}

uint64_t CTrack::GetBytesToChunkEnd(uint32_t n, uint32_t positionInChunk, uint32_t run, uint32_t size,
                                    uint64_t limit) const {
  const ChunkRun& r = stsc_->GetRuns()[run];
  const uint32_t rest = r.samplesPerChunk - positionInChunk;  // this sample and those after it
  const uint32_t count = stsz_->GetSampleCount();
  // A chunk of many samples of no size is not summed to its end.
  const uint32_t samples = std::min<uint32_t>({rest, count - n + 1, kMaxSamplesAhead});
  if (stsz_->GetSampleSize() != 0) return std::min<uint64_t>(uint64_t{samples} * size, std::max<uint64_t>(limit, size));
  const CPackedArray& sizes = stsz_->GetSizes();
  uint64_t bytes = 0;
  for (uint32_t m = n; m < n + samples && m <= sizes.size(); ++m) {
    if (bytes + sizes[m - 1] > limit && m > n) break;
    bytes += sizes[m - 1];
  }
  return bytes;
}

void CTrack::LocateSample(uint32_t index, uint64_t* offset, uint32_t* size, int32_t* status) {
  SamplePlace place;
  LocateSample(index, offset, size, &place, status);
}

void CTrack::LocateSample(uint32_t index, uint64_t* offset, uint32_t* size, SamplePlace* place, int32_t* status) {
  *status = ParseFailed;
  if (index >= storedCount_ && fragments_) {
    if (fragments_->Locate(index - storedCount_, offset, size)) *status = ParseOk;
    return;
  }
  if (!stsc_ || !stsz_ || (!stco_ && !co64_)) return;
  const uint32_t n = index + 1;
  uint32_t chunk, k, run;
  if (n == 0 || !FindChunk(n, &chunk, &k, &run) || k >= n) return;
  uint32_t s;
  if (!GetSampleSize(n, &s)) return;
  CCursorHold hold(locatedBusy_);
  // The chunk's offset: the last sample's when it lies in the same chunk
  // (a lookup in the chunk offsets adds up to a run of their steps).
  uint64_t chunkOffset;
  if (hold.Owns() && located_.n != 0 && chunk == located_.chunk)
    chunkOffset = located_.chunkOffset;
  else if (!GetChunkOffset(chunk, &chunkOffset))
    return;
  // A position past 2^64 - 1 lies in no file: the sums may not wrap around to
  // the start of the file and pass other bytes off as the sample.
  uint64_t at;
  if (stsz_->GetSampleSize() != 0) {
    const uint64_t before = uint64_t{s} * k;
    if (before > UINT64_MAX - chunkOffset) return;
    at = chunkOffset + before;
  } else if (hold.Owns() && located_.n != 0 && n == located_.n + 1 && chunk == located_.chunk &&
             k == located_.positionInChunk + 1) {
    at = located_.offset + located_.size;  // the next sample of the same chunk
    if (at < located_.offset) return;
  } else {
    // The sizes before it in its chunk (samples n - k to n - 1), which all
    // have sizes: n does.
    const uint64_t before = stsz_->GetSizes().Sum(n - k - 1, n - 1);
    if (before > UINT64_MAX - chunkOffset) return;
    at = chunkOffset + before;
  }
  if (hold.Owns()) located_ = {n, chunk, k, s, at, chunkOffset};
  *place = SamplePlace{true, n, k, run};
  *offset = at;
  *size = s;
  *status = ParseOk;
}

void CTrack::ReadSample(uint32_t index, void* buffer, uint32_t* size, int32_t* status) {
  uint64_t offset;
  uint32_t s;
  SamplePlace place;
  LocateSample(index, &offset, &s, &place, status);
  if (*status < 0) return;
  const uint32_t capacity = *size;
  *size = s;
  if (capacity < s) {
    *status = ParseBufferTooSmall;
    return;
  }
  if (readAhead_) {
    CCursorHold hold(readBusy_);
    if (hold.Owns()) {
      // A small stored sample not in the block brings the rest of its chunk's
      // run with it; anything else is read on its own.
      uint64_t ahead = s;
      if (place.stored && s < CReadAheadReader::kDirectReadBytes && !readAhead_->Holds(offset, s)) {
        ahead = GetBytesToChunkEnd(place.n, place.positionInChunk, place.run, s, CReadAheadReader::kDefaultCapacity);
        if (ahead > UINT64_MAX - offset) ahead = s;
      }
      readAhead_->SeekTo(offset, status);
      readAhead_->ReadSpan(buffer, s, ahead, status);
    } else {
      // Another thread reads this track: past the block.
      *status = readAhead_->ReadDirect(offset, buffer, s) ? ParseOk : ParseFailed;
    }
  } else {
    CMovie* movie = GetOwningMovie(GetTrakAtom());
    CByteStream* file = movie ? movie->GetStream(0, status) : nullptr;
    if (!file) {
      *status = ParseFailed;
      return;
    }
    CStreamUnit unit(file);
    file->SeekTo(offset, status);
    if (*status < 0) return;
    file->Read(buffer, s, status);
  }
  *status = *status < 0 ? -1 : 0;
}
