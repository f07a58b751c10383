// What a decoder needs to start on a track, read from its sample description
// once: the codec (from the sample entry type, and for 'mp4a'/'mp4v' from the
// elementary stream descriptor's object type), the configuration record it
// is given (extradata), the picture size, and for sound the rate, channels,
// sample size, byte order, float or integer samples and bytes per packet.
//
// Plain values, no decoder library's types: the decoded path maps them to
// its library's parameters, the compressed media types can describe a stream
// from them too.
#pragma once
#include <cstdint>
#include <vector>

#include "movie/Track.h"
#include "parser/FourCC.h"

enum class DecoderCodec : uint32_t {
  Unknown = 0,
  // Pictures.
  H264,
  Hevc,
  Mpeg4Visual,
  H263,
  Mpeg1Video,
  Mpeg2Video,
  Mjpeg,
  MjpegB,
  Av1,
  Vp8,
  Vp9,
  ProRes,
  Png,
  Dv,
  Svq1,
  Svq3,
  Cinepak,
  QtRle,
  RawVideo,
  // Sound.
  Aac,
  Mp3,
  Mp2,
  Ac3,
  Eac3,
  Alac,
  Flac,
  Opus,
  Vorbis,
  Pcm,  // linear: see bitsPerSample, bigEndian, isFloat, isSigned
  Alaw,
  Mulaw,
  AdpcmImaQt,
  AmrNb,
  AmrWb,
  Qdm2,
  Gsm,
  Qcelp,
};

struct DecoderConfig {
  TrackKind kind = TrackKindUnknown;
  FourCC format = 0;  // the sample entry type
  DecoderCodec codec = DecoderCodec::Unknown;
  uint8_t objectType = 0;  // the 'esds' object type indication, 0 without one
  // The codec's configuration record: 'avcC', 'hvcC' and 'av1C' bodies, the
  // decoder-specific information of 'esds', the 'alac' cookie (as its atom,
  // header included), FLAC's STREAMINFO from 'dfLa', an Ogg Opus head made
  // from 'dOps'; empty when the codec takes none.
  std::vector<uint8_t> extradata;
  uint32_t width = 0;   // pictures
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t sampleRate = 0;  // sound, whole Hz
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  bool bigEndian = false;  // linear samples
  bool isFloat = false;
  bool isSigned = true;
  uint32_t blockAlign = 0;        // bytes of one packet (frame of all channels for PCM), 0 when unknown
  uint32_t framesPerPacket = 0;   // sound frames one packet decodes to, 0 when unknown
  uint8_t compressorName[32] = {};  // the visual entry's Pascal string, as stored
  // Sound as the codec's own configuration record states it ('esds',
  // 'dfLa', the ALAC cookie, 'dOps', 'dac3', 'dec3'); 0 where it states
  // nothing. sampleRate, channels and bitsPerSample above follow it, except
  // for AAC, whose decoders are given its core: the entry's rate (the core's
  // where the entry holds 0) and the core's channels.
  uint32_t statedSampleRate = 0;
  uint32_t statedChannels = 0;
  uint32_t statedBitsPerSample = 0;
  // AAC: the core's audio object type and the extensions signalled in its configuration.
  uint32_t aacObjectType = 0;
  bool aacSbr = false;
  bool aacPs = false;
  // The WAVE speaker positions of the channels: from 'chan', or the codec's
  // own layout (AC-3, E-AC-3); 0 when neither gives one.
  uint32_t channelMask = 0;
};

// The configuration of the track's single sample description; false (and a
// config with codec Unknown) when the track has none or it cannot be read.
// A codec that the entry names but no table here knows stays Unknown with
// the other fields filled.
bool ReadDecoderConfig(CTrack* track, DecoderConfig* config);
// The configuration of the track's 'stsd' entry of a 1-based index (1: the
// same as above); false when there is no such entry.
bool ReadDecoderConfig(CTrack* track, uint32_t descriptionIndex, DecoderConfig* config);

// Whether every sample of the codec decodes on its own, so that contiguous
// samples can go to the decoder as one packet (linear PCM and the log-scaled
// forms).
bool IsSampleInterleavedCodec(DecoderCodec codec);

// A readable name of the codec ("HEVC", "E-AC-3", "PCM", ...); "unknown" for Unknown.
const char* DecoderCodecName(DecoderCodec codec);
