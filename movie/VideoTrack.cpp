#include "movie/VideoTrack.h"

#include "movie/ScaleTime.h"
#include "parser/ParseStatus.h"

CVideoTrack::CVideoTrack(CAtom* trak) : CTrack(trak) {
  kind_ = TrackKindVideo;
  CreateReadAheadReader();
  ReadVisualSampleDescription();
}

namespace {

// The fields of a visual sample entry: picture size at byte 24 of its body,
// its codec atoms after the 78 bytes of fixed fields. Called with the stream's unit held.
void ReadVisualEntry(CAtom* atom, VisualSampleEntry* entry) {
  entry->atom = atom;
  entry->format = atom->GetType();
  int32_t status = ParseOk;
  CByteStream* stream = atom->GetByteStream();
  stream->SeekTo(atom->GetOffset() + atom->GetHeaderSize() + 24, &status);
  if (status >= 0) {
    entry->width = stream->ReadU16(&status);
    entry->height = stream->ReadU16(&status);
    if (status < 0) entry->width = entry->height = 0xFFFF;
  }
  // The codec atoms are the entry's own, whatever the other entries hold.
  for (CAtom* child = atom->GetFirstChild(78); child; child = child->GetNextSibling()) {
    if (child->GetType() == "esds"_4cc && !entry->esds) entry->esds = dynamic_cast<CEsdsAtom*>(child);
    if (child->GetType() == "avcC"_4cc && !entry->avcC && entry->format == "avc1"_4cc)
      entry->avcC = dynamic_cast<CAvcCAtom*>(child);
  }
}

}  // namespace

void CVideoTrack::ReadVisualSampleDescription() {
  if (!GetSampleDescription()) return;
  CStreamUnit unit(GetSampleDescription()->GetByteStream());
  CAtom* first = FindFirstSampleEntry();
  if (!first) return;
  VisualSampleEntry entry;
  ReadVisualEntry(first, &entry);
  sampleEntry_ = first;
  format_ = entry.format;
  pictureWidth_ = entry.width;
  pictureHeight_ = entry.height;
  esds_ = entry.esds;
  avcC_ = entry.avcC;
}

bool CVideoTrack::GetVisualSampleEntry(uint32_t descriptionIndex, VisualSampleEntry* entry) const {
  *entry = VisualSampleEntry{};
  if (descriptionIndex == 1) {
    if (!sampleEntry_) return false;
    *entry = VisualSampleEntry{format_, pictureWidth_, pictureHeight_, esds_, avcC_, sampleEntry_};
    return true;
  }
  CAtom* atom = GetSampleEntry(descriptionIndex);
  if (!atom) return false;
  CStreamUnit unit(atom->GetByteStream());
  ReadVisualEntry(atom, entry);
  return true;
}

double CVideoTrack::GetFrameRate() const {
  const uint32_t count = GetSampleCount();
  const int64_t ms = GetMediaDuration(kMillisecondScale);
  if (ms == 0) return 0.0;
  return static_cast<double>(count) / static_cast<double>(ms) * 1000.0;
}
