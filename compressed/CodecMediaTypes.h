// Media types that the decoders players use accept, built from a track's
// decoder configuration (movie/DecoderConfig.h): HEVC, AV1, VP9, Motion JPEG,
// ProRes and DV pictures; AC-3, E-AC-3, FLAC, Opus, ALAC, linear PCM in its
// QuickTime forms, mu-law, A-law and IMA ADPCM sound. They are offered before
// the generic type (the sample entry's code with the entries appended).
#pragma once
#include <cstdint>
#include <vector>

#include "dshow/MediaType.h"
#include "movie/SoundConfig.h"
#include "platform/GuidText.h"

class CTrack;
struct DecoderConfig;

// The subtypes and format tags that are not formed from the track's own code.
inline constexpr GUID kDolbyAc3Subtype = GuidFromText("E06D802C-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID kDolbyDdPlusSubtype = GuidFromText("A7FB87AF-2D02-42FB-A4D4-05CD93843BDD");
inline constexpr GUID kPcmSubtype = GuidFromText("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID kIeeeFloatSubtype = GuidFromText("00000003-0000-0010-8000-00AA00389B71");
inline constexpr uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr uint16_t kWaveFormatAlaw = 0x0006;
inline constexpr uint16_t kWaveFormatMulaw = 0x0007;
inline constexpr uint16_t kWaveFormatDolbyAc3 = 0x2000;
inline constexpr uint16_t kWaveFormatOpus = 0x704F;
inline constexpr uint16_t kWaveFormatFlac = 0xF1AC;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// WAVEFORMATEXTENSIBLE: the 18 bytes of WAVEFORMATEX (cbSize 22), then the
// valid bits per sample (2), the channel mask (4) and the sub-format GUID (16).
inline constexpr uint32_t kWaveFormatExtensibleSize = 40;
inline constexpr uint32_t kExtensibleValidBitsAt = 18;
inline constexpr uint32_t kExtensibleChannelMaskAt = 20;
inline constexpr uint32_t kExtensibleSubFormatAt = 24;

// Appends the decoder types for the track's first sample description, most
// wanted first; the number appended (0 for a codec without one).
// bitRate: the track's, in bits per second (0 when unknown).
uint32_t AppendDecoderMediaTypes(const DecoderConfig& config, uint32_t bitRate, std::vector<CMediaType>* types);

// The speaker positions a WAVEFORMATEXTENSIBLE of the track gives: those of
// its 'chan' (or its codec's own layout) where that names a WAVE position for
// every channel, else ffmpeg's default layout for the channel count
// (DefaultChannelMask, movie/SoundConfig.h).
uint32_t ChannelMaskOf(const DecoderConfig& config);

// The width in bytes of the samples the pin swaps into little-endian order
// for a connection of the track with that type: the sample size of stored
// big-endian PCM connected as PCM or IEEE float; 0 for any other.
uint32_t StoredByteSwapWidth(CTrack* track, const CMediaType& connected);

// Reverses each width-byte group of the buffer (a trailing partial group stays).
void SwapSampleBytes(uint8_t* bytes, uint32_t length, uint32_t width);
