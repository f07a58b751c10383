/*
 * Ties one 'trak' to its header and sample-table atoms and answers for its kind, durations, sizes
 * and bit rate, treating stored and fragment samples as one sequence. CreateTrack picks the class
 * by handler type and builds the lookup indexes. Fragments are then added one 'traf' at a time,
 * and FinishFragments builds the indexes again over the final tables. An atom that is absent stays
 * a null pointer, which the accessors test before use. Kind and bit rate are kept once worked out.
 */
#include "movie/Track.h"

#include <algorithm>
#include <new>

#include "movie/AudioTrack.h"
#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Sentinels.h"
#include "movie/VideoTrack.h"
#include "parser/ParseStatus.h"

namespace {

// An atom of an unexpected class gives null just as an absent one does, so callers need a single
// test.
template <typename T>
T* FindTyped(CAtom* trak, const char* path) {
  return dynamic_cast<T*>(trak->FindPath(path));
}

// Reads the handler straight from the atom tree, because CreateTrack must know it before there is
// a track to ask.
FourCC HandlerTypeOf(CAtom* trak) {
  auto* hdlr = FindTyped<CHdlrAtom>(trak, "mdia.hdlr");
  return hdlr ? hdlr->GetHandlerType() : 0xFFFFFFFF;
}

}  // namespace

// Only looks the atoms up. Until BuildSampleIndexes has run, storedCount_ is 0 and the time line
// is empty, so counts and durations mean nothing yet.
CTrack::CTrack(CAtom* trak) : trak_(trak) {
  tkhd_ = FindTyped<CTkhdAtom>(trak, "tkhd");
  mdhd_ = FindTyped<CMdhdAtom>(trak, "mdia.mdhd");
  hdlr_ = FindTyped<CHdlrAtom>(trak, "mdia.hdlr");
  stsd_ = FindTyped<CStsdAtom>(trak, "mdia.minf.stbl.stsd");
  stsz_ = FindTyped<CStszAtom>(trak, "mdia.minf.stbl.stsz");
  stts_ = FindTyped<CSttsAtom>(trak, "mdia.minf.stbl.stts");
  ctts_ = FindTyped<CCttsAtom>(trak, "mdia.minf.stbl.ctts");
  stsc_ = FindTyped<CStscAtom>(trak, "mdia.minf.stbl.stsc");
  stco_ = FindTyped<CStcoAtom>(trak, "mdia.minf.stbl.stco");
  co64_ = FindTyped<CCo64Atom>(trak, "mdia.minf.stbl.co64");
  stss_ = FindTyped<CStssAtom>(trak, "mdia.minf.stbl.stss");
  elst_ = FindTyped<CElstAtom>(trak, "edts.elst");
}

CTrack::~CTrack() = default;

TrackKind CTrack::GetKind() {
  // TrackKindUnknown is both the starting value and the answer without 'hdlr', so such a track is
  // worked out anew at each call. Threads that get here together store the same value.
  if (kind_ != TrackKindUnknown) return kind_;
  switch (GetHandlerType()) {
    case "vide"_4cc: kind_ = TrackKindVideo; break;
    case "soun"_4cc: kind_ = TrackKindAudio; break;
    case 0xFFFFFFFF: kind_ = TrackKindUnknown; break;
    default: kind_ = TrackKindOther; break;
  }
  return kind_;
}

FourCC CTrack::GetHandlerType() const { return hdlr_ ? hdlr_->GetHandlerType() : 0xFFFFFFFF; }

uint32_t CTrack::GetTimeScale() const { return mdhd_ ? mdhd_->GetTimeScale() : 0xFFFFFFFF; }

int64_t CTrack::GetDuration(uint32_t scale) const {
  if (!mdhd_) return kUnknownTime;
  // The time line is filled by BuildSampleIndexes, which must have run before this.
  return timeline_.GetDuration(scale);
}

int64_t CTrack::GetMediaDuration(uint32_t scale) const {
  if (!mdhd_) return kUnknownTime;
  uint64_t duration = mdhd_->GetDuration();
  // Fragments add media the header does not count: an empty 'moov' says 0,
  // and all ones stands for a duration not known when it was written.
  if (fragments_ && fragments_->GetCount() > 0) {
    // The unknown marks are tested first because std::max would take all ones for the longest
    // duration. With fragments ending at 90,000, a header of 0 or all ones gives 90,000, and a
    // header of 120,000 stays 120,000.
    const bool unknown = duration == 0xFFFFFFFF || duration == UINT64_MAX;
    duration = unknown ? fragments_->GetEndTime() : std::max(duration, fragments_->GetEndTime());
  }
  return ScaleTime(static_cast<int64_t>(duration), mdhd_->GetTimeScale(), scale);
}

uint32_t CTrack::GetTrackId() const { return tkhd_ ? tkhd_->GetTrackId() : 0xFFFFFFFF; }
float CTrack::GetWidth() const { return tkhd_ ? tkhd_->GetWidth() : -1.0f; }
float CTrack::GetHeight() const { return tkhd_ ? tkhd_->GetHeight() : -1.0f; }

uint32_t CTrack::GetSampleCount() const {
  if (!fragments_) return stsz_ ? storedCount_ : 0xFFFFFFFF;
  // storedCount_ is 0 without 'stsz', so a track made of fragments alone gets their count.
  return storedCount_ + fragments_->GetCount();
}

uint64_t CTrack::GetTotalSampleBytes() const {
  if (!fragments_) return stsz_ ? stsz_->GetTotalBytes() : 0xFFFFFFFFull;
  return (stsz_ && storedCount_ ? stsz_->GetTotalBytes() : 0) + fragments_->GetTotalBytes();
}

uint32_t CTrack::GetMaxSampleSize() const {
  if (!fragments_) return stsz_ ? stsz_->GetMaxSampleSize() : 0xFFFFFFFF;
  return std::max(stsz_ && storedCount_ ? stsz_->GetMaxSampleSize() : 0, fragments_->GetMaxSize());
}

bool CTrack::HasFixedSampleSize() const {
  const bool stored = stsz_ && stsz_->GetSampleSize() != 0;
  if (!fragments_ || fragments_->GetCount() == 0) return stored;
  if (!fragments_->HasFixedSize()) return false;
  // Both parts must agree on one size: stored samples of 4 bytes with fragment samples of 4 are
  // fixed, with 6 they are not. Where the fragments' size is fixed, their largest size is that
  // size.
  return storedCount_ == 0 || (stored && stsz_->GetSampleSize() == fragments_->GetMaxSize());
}

uint32_t CTrack::GetBitRate() {
  // All ones marks a rate not yet worked out. The average in 'esds' comes first, with 0 and all
  // ones taken as not stated; otherwise the rate comes from sample bytes over media duration.
  if (bitRateCache_ != 0xFFFFFFFF) return bitRateCache_;
  if (CEsdsAtom* esds = GetEsdsAtom()) {
    const uint32_t average = esds->GetAvgBitRate();
    if (average != 0 && average != 0xFFFFFFFF) return bitRateCache_ = average;
  }
  const int64_t ms = GetMediaDuration(kMillisecondScale);
  if (ms == 0) return bitRateCache_ = 0;
  // The factor is 8 bits times 1,000 milliseconds: 1,000,000 bytes over 4,000 ms give 2,000,000
  // bits a second. The test above keeps a zero duration from being the divisor.
  const uint64_t rate = GetTotalSampleBytes() * 8000 / static_cast<uint64_t>(ms);
  return bitRateCache_ = static_cast<uint32_t>(rate);
}

bool CTrack::MayHaveFragments() const {
  CAtom* moov = trak_->GetParent();
  return moov && moov->FindChild("mvex"_4cc);
}

void CTrack::CreateReadAheadReader() {
  // Calling again is harmless. If the stream, the sample table or the memory is lacking,
  // readAhead_ stays null and ReadSample goes through the movie's stream instead.
  if (readAhead_) return;
  CMovie* movie = GetOwningMovie(trak_);
  int32_t status = ParseOk;
  CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr;
  if (!file || !HasSampleTable()) return;
  // The block is allocated when a run of small samples is first read.
  readAhead_.reset(new (std::nothrow) CReadAheadReader(file, CReadAheadReader::kDefaultCapacity));
}

void CTrack::UseFile(const CPositionedFile* file) {
  CreateReadAheadReader();
  if (!readAhead_) return;
  CCursorHold hold(readBusy_);
  readAhead_->SetFile(file);
}

CAtom* CTrack::FindFirstSampleEntry() {
  if (!stsd_) return nullptr;
  CByteStream* stream = stsd_->GetByteStream();
  int32_t status = ParseOk;
  // Past the atom header come 4 bytes of version and flags, then the 32-bit entry count; the first
  // entry follows both, hence the 8 below. This moves the stream's position, which is why the
  // caller must hold its unit.
  stream->SeekTo(stsd_->GetOffset() + stsd_->GetHeaderSize() + 4, &status);
  if (status < 0) return nullptr;
  const uint32_t entries = stream->ReadU32(&status);
  if (status < 0 || entries == 0) return nullptr;
  return stsd_->GetFirstChild(8);
}

CAtom* CTrack::GetSampleEntry(uint32_t descriptionIndex) const {
  // Index 0 is what GetSampleDescriptionIndex answers for a sample without an entry, so its result
  // can be passed in unchecked.
  if (!stsd_ || descriptionIndex == 0 || descriptionIndex > stsd_->GetEntries().size()) return nullptr;
  return stsd_->GetEntries()[descriptionIndex - 1];
}

uint32_t CTrack::GetSampleDescriptionIndex(uint32_t index) {
  if (fragments_ && index >= storedCount_) return fragments_->GetDescriptionIndex(index - storedCount_);
  uint32_t chunk, k, run;
  // FindChunk takes 1-based sample numbers and reads 'stsc' without testing it, so the null test
  // has to come first.
  if (!stsc_ || !FindChunk(index + 1, &chunk, &k, &run)) return 0;
  return stsc_->GetDescriptionIndex(run);
}

void CTrack::BuildSampleIndexes() {
  static const std::vector<TimeRun> kNoRuns;
  timeIndex_.Build(stts_ ? stts_->GetRuns() : kNoRuns);
  compositionIndex_.Build(ctts_ ? &ctts_->GetTable() : nullptr);
  // Without 'stss' the index is left alone: IsSyncSample then answers true before it would consult
  // it.
  if (stss_) syncIndex_.Build(stss_->GetEntries(), stss_->GetEntryCount());
  IndexChunkRuns();
  {
    CCursorHold hold(locatedBusy_);
    // The remembered sample speeds up reading in order, and it would describe the tables as they
    // were before this build. Its n of 0 means that none is remembered.
    located_ = {};
  }
  storedCount_ = stsz_ ? stsz_->GetSampleCount() : 0;
  // The time line comes last because it is handed this track, whose lookups rest on the indexes
  // and on storedCount_.
  timeline_.Build(this, elst_, ReadMovieTimeScale(trak_->GetParent()));
}

uint64_t CTrack::GetIndexBytes() const {
  uint64_t bytes = timeIndex_.GetAllocatedBytes() + compositionIndex_.GetAllocatedBytes() + syncIndex_.GetAllocatedBytes();
  if (stsz_) bytes += stsz_->GetSizes().GetAllocatedBytes();
  // Counts capacity, not size, so that spare room in the vector is included.
  if (stts_) bytes += stts_->GetRuns().capacity() * sizeof(TimeRun);
  if (ctts_) bytes += ctts_->GetTable().GetAllocatedBytes();
  if (stsc_) bytes += stsc_->GetAllocatedBytes();
  if (stco_) bytes += stco_->GetEntries().GetAllocatedBytes();
  if (co64_) bytes += co64_->GetEntries().GetAllocatedBytes();
  if (stss_) bytes += uint64_t{stss_->GetEntryCount()} * sizeof(uint32_t);
  if (fragments_) bytes += fragments_->GetIndexBytes();
  return bytes;
}

bool CTrack::AddFragment(const TrackFragment& traf, uint64_t moofOffset, uint64_t* implicitBase, uint64_t fileSize,
                         const std::vector<ByteRange>& headers) {
  // The first 'traf' creates the table, starting where the stored samples end in decode time. That
  // end comes from the time index, so BuildSampleIndexes must have run once already, as
  // CreateTrack sees to.
  if (!fragments_) {
    fragments_.reset(new (std::nothrow) CFragmentSampleTable(GetStoredEndTime()));
    if (!fragments_) return false;
  }
  return fragments_->Append(traf, moofOffset, implicitBase, fileSize, headers);
}

void CTrack::FinishFragments() {
  if (!fragments_) return;
  // Finish comes before the rebuild, so that the time line is built over completed fragments.
  fragments_->Finish();
  BuildSampleIndexes();
}

CTrack* CreateTrack(CAtom* trak) {
  CTrack* track = nullptr;
  try {
    switch (HandlerTypeOf(trak)) {
      case "vide"_4cc: track = new CVideoTrack(trak); break;
      case "soun"_4cc: track = new CAudioTrack(trak); break;
      default: track = new CTrack(trak); break;
    }
    track->GetKind();
    track->BuildSampleIndexes();
  } catch (const std::bad_alloc&) {
    // If the constructor itself ran out of memory, track is still null and the delete does
    // nothing; if the index build did, this frees the half-built track.
    delete track;
    return nullptr;
  }
  return track;
}
