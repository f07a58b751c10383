// A track of kind audio, with the fields of its sound sample description.
#pragma once
#include "movie/Track.h"

class CAudioTrack : public CTrack {
 public:
  explicit CAudioTrack(CAtom* trak);

  FourCC GetFormat() const { return format_; }
  uint16_t GetChannelCount() const { return channelCount_; }
  uint16_t GetSampleSize() const { return sampleSize_; }
  uint32_t GetSampleRate() const { return sampleRate_; }
  uint32_t GetSamplesPerPacket() const { return samplesPerPacket_; }
  uint32_t GetBytesPerPacket() const { return bytesPerPacket_; }
  uint32_t GetBytesPerFrame() const { return bytesPerFrame_; }
  uint32_t GetBytesPerSample() const { return bytesPerSample_; }
  CEsdsAtom* GetEsdsAtom() const override { return esds_; }
  CAtom* GetSampleEntryAtom() const { return sampleEntry_; }
  CAtom* GetWaveFormatAtom() const { return waveFormat_; }
  uint16_t GetSoundDescriptionVersion() const { return version_; }

  uint32_t GetAudioCodecClass() const;

 private:
  void ReadSoundSampleDescription();
  void ReadChannelLayout(CAtom* chan);
  void RegroupIntoPackets();

  FourCC format_ = 0xFFFFFFFF;
  uint16_t channelCount_ = 0xFFFF;
  uint16_t sampleSize_ = 0xFFFF;
  uint32_t sampleRate_ = 0;  // 0 when no sample entry was read
  uint32_t samplesPerPacket_ = 0;
  uint32_t bytesPerPacket_ = 0;
  uint32_t bytesPerFrame_ = 0;
  uint32_t bytesPerSample_ = 0;
  uint16_t version_ = 0;
  CEsdsAtom* esds_ = nullptr;
  CAtom* sampleEntry_ = nullptr;
  CAtom* waveFormat_ = nullptr;
};
