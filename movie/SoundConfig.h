// What the codec configuration records of a sound sample entry state about
// the sound they decode to, where the entry's own fields cannot say it: rates
// of 65,536 Hz and above, the doubled rate of HE-AAC, the channel count of
// MPEG-4 files (whose entries say 2 whatever the stream holds), and the
// speaker positions of a QuickTime channel layout ('chan').
//
// Each reader takes the record's body (after the atom header) and bounds
// every field by it; a record too short for its fields states nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// The sound a configuration describes; 0 where it states nothing.
struct StatedSound {
  uint32_t sampleRate = 0;  // the rate the decoder gives out
  uint32_t channels = 0;    // the channels the decoder gives out
  uint32_t bitsPerSample = 0;
};

// An MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), as 'esds' holds it.
struct AacConfig {
  uint32_t objectType = 0;     // of the core: 2 for HE-AAC's AAC LC
  uint32_t coreSampleRate = 0;  // samplingFrequencyIndex or the escaped frequency
  uint32_t coreChannels = 0;    // channelConfiguration, or the program config element's count
  bool sbr = false;             // spectral band replication signalled (explicitly)
  bool ps = false;              // parametric stereo signalled present
  bool psSignalled = false;     // whether the configuration says either way
  uint32_t sbrSampleRate = 0;   // extensionSamplingFrequency when SBR is signalled
  // What a decoder gives out: the SBR rate, and two channels from a mono
  // core with SBR unless parametric stereo is signalled absent (a decoder
  // must be ready for it, as ffmpeg's is).
  StatedSound Output() const;
};
bool ParseAudioSpecificConfig(const uint8_t* bytes, size_t length, AacConfig* config);

// FLAC's STREAMINFO metadata block body (34 bytes), as 'dfLa' holds it after its block header.
bool ParseFlacStreamInfo(const uint8_t* bytes, size_t length, StatedSound* sound);
// The ALAC magic cookie's fields (ALACSpecificConfig, 24 bytes), after the 'alac' atom's version and flags.
bool ParseAlacSpecificConfig(const uint8_t* bytes, size_t length, StatedSound* sound);
// 'dOps' (Opus in ISO BMFF): an Opus decoder always gives out 48 kHz.
bool ParseOpusSpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound);
// 'dac3' (AC-3) and 'dec3' (E-AC-3, its first independent substream), ETSI TS 102 366 annex F.
bool ParseAc3SpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound, uint32_t* channelMask);
bool ParseEac3SpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound, uint32_t* channelMask);

// 'chan' (after its version and flags): the layout tag, the channel bitmap and
// the channel descriptions. *channelMask: the WAVE speaker positions (0 when
// the layout has none in that set); *channels: the layout's channel count.
bool ParseChannelLayout(const uint8_t* bytes, size_t length, uint32_t* channelMask, uint32_t* channels);

// The speaker positions ffmpeg gives a channel count (its default layouts):
// mono, stereo, 2.1, 4.0, 5.0 (back), 5.1 (back), 6.1, 7.1; 0 beyond.
uint32_t DefaultChannelMask(uint32_t channels);
