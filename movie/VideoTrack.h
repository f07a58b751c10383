// A track of kind video, with the fields of its visual sample description.
#pragma once
#include "movie/Track.h"

// The fields of one visual sample entry of 'stsd'.
struct VisualSampleEntry {
  FourCC format = 0xFFFFFFFF;
  uint16_t width = 0xFFFF;
  uint16_t height = 0xFFFF;
  CEsdsAtom* esds = nullptr;
  CAvcCAtom* avcC = nullptr;  // for 'avc1' only
  CAtom* atom = nullptr;
};

class CVideoTrack : public CTrack {
 public:
  explicit CVideoTrack(CAtom* trak);

  FourCC GetFormat() const { return format_; }
  uint16_t GetPictureWidth() const { return pictureWidth_; }
  uint16_t GetPictureHeight() const { return pictureHeight_; }
  CEsdsAtom* GetEsdsAtom() const override { return esds_; }
  CAtom* GetSampleEntryAtom() const { return sampleEntry_; }
  CAvcCAtom* GetAvcCAtom() const { return avcC_; }
  // The fields of the 'stsd' entry of a 1-based index: the track's own (its
  // first entry) for 1; false when there is no such entry.
  bool GetVisualSampleEntry(uint32_t descriptionIndex, VisualSampleEntry* entry) const;

  // Codec class; profile and level are written for 'avc1' only.
  uint32_t GetVideoCodecClass(int32_t* profile, float* level) const;
  double GetFrameRate() const;

 private:
  void ReadVisualSampleDescription();

  FourCC format_ = 0xFFFFFFFF;
  uint16_t pictureWidth_ = 0xFFFF;
  uint16_t pictureHeight_ = 0xFFFF;
  CEsdsAtom* esds_ = nullptr;
  CAtom* sampleEntry_ = nullptr;
  CAvcCAtom* avcC_ = nullptr;
};
