// A track of kind video, with the fields of its visual sample description.
#pragma once
#include "movie/Track.h"

class CVideoTrack : public CTrack {
 public:
  explicit CVideoTrack(CAtom* trak);

  FourCC GetFormat() const { return format_; }
  uint16_t GetPictureWidth() const { return pictureWidth_; }
  uint16_t GetPictureHeight() const { return pictureHeight_; }
  CEsdsAtom* GetEsdsAtom() const override { return esds_; }
  CAtom* GetSampleEntryAtom() const { return sampleEntry_; }
  CAvcCAtom* GetAvcCAtom() const { return avcC_; }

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
