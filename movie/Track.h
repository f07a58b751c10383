// One 'trak' of the movie: its header atoms, sample tables and the lookups
// on them. A track holds atom pointers it does not own.
//
// A track's samples are those of its 'stbl' (the stored samples), followed
// by those its movie fragments add (see CFragmentSampleTable). Every accessor below answers for
// both alike, by the sample's number in the track.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "movie/FragmentSampleTable.h"
#include "movie/PresentationTimeline.h"
#include "movie/ReadAheadReader.h"
#include "movie/SampleIndex.h"
#include "parser/DescriptionAtoms.h"
#include "parser/SampleTableAtoms.h"

enum TrackKind : int32_t {
  TrackKindVideo = 0,
  TrackKindAudio = 1,
  TrackKindOther = 2,
  TrackKindUnknown = 3,
};

class CEsdsAtom;

class CTrack {
 public:
  explicit CTrack(CAtom* trak);
  virtual ~CTrack();
  CTrack(const CTrack&) = delete;
  CTrack& operator=(const CTrack&) = delete;

  TrackKind GetKind();
  FourCC GetHandlerType() const;
  // The presentation duration: the edit list's when there is one, else the media's.
  int64_t GetDuration(uint32_t scale) const;
  // The media's own duration ('mdhd').
  int64_t GetMediaDuration(uint32_t scale) const;
  uint32_t GetTrackId() const;
  float GetWidth() const;
  float GetHeight() const;
  CAtom* GetTrakAtom() const { return trak_; }
  uint32_t GetTimeScale() const;  // all ones without 'mdhd'

  // All ones when the track has neither sample tables nor fragments.
  uint32_t GetSampleCount() const;
  // Whether the track has samples to look up ('stsz' or fragments).
  bool HasSampleTable() const { return stsz_ || fragments_; }
  uint64_t GetTotalSampleBytes() const;
  uint32_t GetMaxSampleSize() const;
  bool HasFixedSampleSize() const;

  // 0-based index of the sample whose decode interval holds the time.
  uint32_t GetSampleAtTime(int64_t time, uint32_t scale, int32_t* status);
  int64_t GetSampleTime(uint32_t index, uint32_t scale, int32_t* status);
  int64_t GetSampleDuration(uint32_t index, uint32_t scale, int32_t* status);
  // Composition offset ('ctts') of a sample in media units; 0 without 'ctts'.
  int64_t GetCompositionOffset(uint32_t index, int32_t* status);
  // Whether any sample has a composition offset table ('ctts' or fragment offsets).
  bool HasCompositionOffsets() const;
  // Decode time, duration and composition offset of a sample in media units,
  // as the tables give them (an offset of 0 without 'ctts'); false past the tables.
  bool GetMediaSampleTimes(uint32_t index, uint64_t* decodeTime, uint32_t* delta, int32_t* offset);
  // The presentation time line (edit list) and a sample's time on it.
  const CPresentationTimeline& GetTimeline() const { return timeline_; }
  int64_t GetPresentationTime(uint32_t index, uint32_t scale, int32_t* status) const {
    return timeline_.GetSamplePresentationTime(index, scale, status);
  }
  bool IsSyncSample(uint32_t index);
  // The 1-based 'stsd' entry that the sample's chunk or fragment names; 0 when
  // the sample has none.
  uint32_t GetSampleDescriptionIndex(uint32_t index);
  // The 'stsd' entry of a 1-based index; null when there is none.
  CAtom* GetSampleEntry(uint32_t descriptionIndex) const;
  // The last sync sample at or before index (0-based), or 0 when none is: where
  // stepping back from index until IsSyncSample holds stops, in logarithmic time.
  uint32_t GetSyncSampleAtOrBefore(uint32_t index);

  // Where a sample lies in the file.
  void LocateSample(uint32_t index, uint64_t* offset, uint32_t* size, int32_t* status);
  // size in: the buffer's capacity; out: the sample's size (-2 when it does not fit).
  // A sample is read straight into the buffer, or with the rest of the run of
  // consecutive small samples it begins, read at once.
  void ReadSample(uint32_t index, void* buffer, uint32_t* size, int32_t* status);
  // Reads samples through the movie file's own handle from now on (see
  // CPositionedFile), outside the movie's stream and its lock; the file outlives the track.
  void UseFile(const CPositionedFile* file);

  uint32_t GetBitRate();

  // The esds atom of the sample entry, for the bit rate; none for plain tracks.
  virtual CEsdsAtom* GetEsdsAtom() const { return nullptr; }

  CTkhdAtom* GetTrackHeader() const { return tkhd_; }
  CMdhdAtom* GetMediaHeader() const { return mdhd_; }
  CHdlrAtom* GetHandler() const { return hdlr_; }
  CStsdAtom* GetSampleDescription() const { return stsd_; }
  CStszAtom* GetSampleSizes() const { return stsz_; }
  CSttsAtom* GetTimeToSample() const { return stts_; }
  CCttsAtom* GetCompositionOffsets() const { return ctts_; }
  CStscAtom* GetSampleToChunk() const { return stsc_; }
  CStcoAtom* GetChunkOffsets() const { return stco_; }
  CCo64Atom* GetChunkOffsets64() const { return co64_; }
  CStssAtom* GetSyncSamples() const { return stss_; }
  CElstAtom* GetEditList() const { return elst_; }

  // Bytes the sample tables and their indexes take, allocations included
  // (those of fragments too): what the track costs a sample.
  uint64_t GetIndexBytes() const;

  // Builds the lookup indexes; called once the tables are final.
  void BuildSampleIndexes();

  // Movie fragments: the samples of one 'traf' (see CFragmentSampleTable::Append),
  // then, once every fragment is read, FinishFragments.
  bool AddFragment(const TrackFragment& traf, uint64_t moofOffset, uint64_t* implicitBase, uint64_t fileSize,
                   const std::vector<ByteRange>& headers);
  void FinishFragments();
  const CFragmentSampleTable* GetFragments() const { return fragments_.get(); }
  // The samples of 'stbl' ('stsz'), before those of the fragments.
  uint32_t GetStoredSampleCount() const { return storedCount_; }

 protected:
  void CreateReadAheadReader();
  // The first sample entry of 'stsd', which the records describe; null when
  // there is none. Called with the stream's unit held.
  CAtom* FindFirstSampleEntry();
  // Whether the movie has fragments ('mvex'), which add samples after the stored ones.
  bool MayHaveFragments() const;

  // Worked out at the first call that needs them; atomic because the records,
  // the compressed pins and the toolbox may ask from several threads at once.
  std::atomic<TrackKind> kind_{TrackKindUnknown};
  std::atomic<uint32_t> bitRateCache_{0xFFFFFFFF};

 private:
  // The chunk of 1-based sample n, its place in the chunk and the 'stsc' run that gives them.
  bool FindChunk(uint32_t n, uint32_t* chunk, uint32_t* positionInChunk, uint32_t* run);
  // The bytes from a stored sample to the end of its chunk, counted up to limit.
  uint64_t GetBytesToChunkEnd(uint32_t n, uint32_t positionInChunk, uint32_t run, uint32_t size, uint64_t limit) const;
  // Where a stored sample lies in its chunk, for reading the rest of the chunk with it.
  struct SamplePlace {
    bool stored = false;
    uint32_t n = 0, positionInChunk = 0, run = 0;
  };
  static constexpr uint32_t kMaxSamplesAhead = 4096;
  void LocateSample(uint32_t index, uint64_t* offset, uint32_t* size, SamplePlace* place, int32_t* status);
  bool GetSampleSize(uint32_t n, uint32_t* size) const;
  bool GetChunkOffset(uint32_t chunk, uint64_t* offset) const;
  // The decode time after the last stored sample.
  uint64_t GetStoredEndTime() const;
  // Whether the 'stsc' runs may be bisected, and where the open run is.
  void IndexChunkRuns();

  CAtom* trak_;
  CTkhdAtom* tkhd_ = nullptr;
  CMdhdAtom* mdhd_ = nullptr;
  CHdlrAtom* hdlr_ = nullptr;
  CStszAtom* stsz_ = nullptr;
  CSttsAtom* stts_ = nullptr;
  CCttsAtom* ctts_ = nullptr;
  CStscAtom* stsc_ = nullptr;
  CStcoAtom* stco_ = nullptr;
  CCo64Atom* co64_ = nullptr;
  CStssAtom* stss_ = nullptr;
  CStsdAtom* stsd_ = nullptr;
  CElstAtom* elst_ = nullptr;
  std::unique_ptr<CReadAheadReader> readAhead_;

  CTimeRunIndex timeIndex_;
  CCompositionIndex compositionIndex_;
  CSyncSampleIndex syncIndex_;
  CPresentationTimeline timeline_;
  std::unique_ptr<CFragmentSampleTable> fragments_;
  uint32_t storedCount_ = 0;

  // The 'stsc' run of the last sample located. Tables whose runs follow one
  // another without wrapping around 32 bits (up to the first run that lasts
  // to the last chunk, openChunkRun_) are bisected where the cursor is far.
  std::atomic<uint32_t> chunkCursor_{0};
  bool chunkRunsOrdered_ = false;
  uint32_t openChunkRun_ = 0;

  // The last sample located: reading in order finds the next one's offset
  // from it instead of summing the sizes before it in its chunk. Taken with
  // a try-lock (see CCursorHold), as the reader is.
  struct Located {
    uint32_t n = 0, chunk = 0, positionInChunk = 0, size = 0;
    uint64_t offset = 0, chunkOffset = 0;
  } located_;
  std::atomic_flag locatedBusy_;
  std::atomic_flag readBusy_;
};

// A new video, audio or plain track for a 'trak' atom; null when out of memory.
CTrack* CreateTrack(CAtom* trak);
