#include "movie/VideoTrack.h"

#include "movie/ScaleTime.h"

CVideoTrack::CVideoTrack(CAtom* trak) : CTrack(trak) {
  kind_ = TrackKindVideo;
  CreateReadAheadReader();
  ReadVisualSampleDescription();
}

void CVideoTrack::ReadVisualSampleDescription() {
  if (!GetSampleDescription()) return;
  CStreamUnit unit(GetSampleDescription()->GetByteStream());
  sampleEntry_ = FindFirstSampleEntry();
  if (!sampleEntry_) return;
  int32_t status = 0;
  format_ = sampleEntry_->GetType();

  CByteStream* entryStream = sampleEntry_->GetByteStream();
  entryStream->SeekTo(sampleEntry_->GetOffset() + sampleEntry_->GetHeaderSize() + 24, &status);
  if (status >= 0) {
    pictureWidth_ = entryStream->ReadU16(&status);
    pictureHeight_ = entryStream->ReadU16(&status);
  }
  // The entry's children follow its 78 bytes of fixed fields; reading them now
  // fixes that for the lookups below.
  // The codec atoms are the first entry's own, whatever the other entries hold.
  for (CAtom* child = sampleEntry_->GetFirstChild(78); child; child = child->GetNextSibling()) {
    if (child->GetType() == "esds"_4cc && !esds_) esds_ = dynamic_cast<CEsdsAtom*>(child);
    if (child->GetType() == "avcC"_4cc && !avcC_ && format_ == "avc1"_4cc) avcC_ = dynamic_cast<CAvcCAtom*>(child);
  }
}

double CVideoTrack::GetFrameRate() const {
  const uint32_t count = GetSampleCount();
  const int64_t ms = GetMediaDuration(kMillisecondScale);
  if (ms == 0) return 0.0;
  return static_cast<double>(count) / static_cast<double>(ms) * 1000.0;
}
