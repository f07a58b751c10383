#include "movie/Track.h"

#include <new>

#include "movie/AudioTrack.h"
#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/VideoTrack.h"

namespace {

template <typename T>
T* FindTyped(CAtom* trak, const char* path) {
  return dynamic_cast<T*>(trak->FindPath(path));
}

FourCC HandlerTypeOf(CAtom* trak) {
  auto* hdlr = FindTyped<CHdlrAtom>(trak, "mdia.hdlr");
  return hdlr ? hdlr->GetHandlerType() : 0xFFFFFFFF;
}

}  // namespace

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
  if (!mdhd_) return -1;
  return timeline_.GetDuration(scale);
}

int64_t CTrack::GetMediaDuration(uint32_t scale) const {
  if (!mdhd_) return -1;
  return ScaleTime(static_cast<int64_t>(mdhd_->GetDuration()), mdhd_->GetTimeScale(), scale);
}

uint32_t CTrack::GetTrackId() const { return tkhd_ ? tkhd_->GetTrackId() : 0xFFFFFFFF; }
float CTrack::GetWidth() const { return tkhd_ ? tkhd_->GetWidth() : -1.0f; }
float CTrack::GetHeight() const { return tkhd_ ? tkhd_->GetHeight() : -1.0f; }

uint32_t CTrack::GetSampleCount() const { return stsz_ ? stsz_->GetSampleCount() : 0xFFFFFFFF; }
uint64_t CTrack::GetTotalSampleBytes() const { return stsz_ ? stsz_->GetTotalBytes() : 0xFFFFFFFFull; }
uint32_t CTrack::GetMaxSampleSize() const { return stsz_ ? stsz_->GetMaxSampleSize() : 0xFFFFFFFF; }
bool CTrack::HasFixedSampleSize() const { return stsz_ && stsz_->GetSampleSize() != 0; }

uint32_t CTrack::GetBitRate() {
  if (bitRateCache_ != 0xFFFFFFFF) return bitRateCache_;
  if (CEsdsAtom* esds = GetEsdsAtom()) {
    const uint32_t average = esds->GetAvgBitRate();
    if (average != 0 && average != 0xFFFFFFFF) return bitRateCache_ = average;
  }
  const int64_t ms = GetMediaDuration(kMillisecondScale);
  if (ms == 0) return bitRateCache_ = 0;
  const uint64_t rate = GetTotalSampleBytes() * 8000 / static_cast<uint64_t>(ms);
  return bitRateCache_ = static_cast<uint32_t>(rate);
}

void CTrack::CreateReadAheadReader() {
  CMovie* movie = GetOwningMovie(trak_);
  int32_t status = 0;
  CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr;
  if (!file || !stsz_ || stsz_->GetMaxSampleSize() >= 256) return;
  readAhead_.reset(new (std::nothrow) CReadAheadReader(file, CReadAheadReader::kDefaultCapacity));
}

CAtom* CTrack::FindSingleSampleEntry() {
  if (!stsd_) return nullptr;
  CByteStream* stream = stsd_->GetByteStream();
  int32_t status = 0;
  stream->SeekTo(stsd_->GetOffset() + stsd_->GetHeaderSize() + 4, &status);
  if (status < 0) return nullptr;
  const uint32_t entries = stream->ReadU32(&status);
  if (status < 0 || entries != 1) return nullptr;
  return stsd_->GetFirstChild(8);
}

void CTrack::BuildSampleIndexes() {
  static const std::vector<TimeRun> kNoRuns;
  timeIndex_.Build(stts_ ? stts_->GetRuns() : kNoRuns);
  compositionIndex_.Build(ctts_ ? ctts_->GetRuns() : kNoRuns);
  if (stss_) syncIndex_.Build(stss_->GetEntries(), stss_->GetEntryCount());
  located_ = {};
  timeline_.Build(this, elst_, ReadMovieTimeScale(trak_->GetParent()));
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
    delete track;
    return nullptr;
  }
  return track;
}
