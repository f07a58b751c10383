#include "compressed/CodecMediaTypes.h"

#include <cstring>
#include <new>

#include "compressed/MediaTypes.h"
#include "movie/DecoderConfig.h"
#include "platform/Formats.h"
#include "platform/Uuids.h"

namespace {

constexpr uint32_t kVideoInfoSize = 88;        // VIDEOINFOHEADER
constexpr uint32_t kMpeg2VideoInfoSize = 132;  // MPEG2VIDEOINFO before the sequence header
constexpr uint32_t kWaveFormatSize = 18;       // WAVEFORMATEX before its extra bytes
// A format block holds a configuration record of at most this many bytes:
// the largest records (HEVC parameter sets) are a few kilobytes.
constexpr size_t kLargestRecord = 1 << 20;

FourCC Code(const char (&code)[5]) { return MakeFourCC(code[0], code[1], code[2], code[3]); }

void Put16(BYTE* at, uint32_t value) {
  const auto v = static_cast<uint16_t>(value);
  std::memcpy(at, &v, 2);
}
void Put32(BYTE* at, uint32_t value) { std::memcpy(at, &value, 4); }

void Append(std::vector<CMediaType>* types, const CMediaType& type) {
  if (!type.IsValid() || !type.Format()) return;  // building it failed
  try {
    types->push_back(type);
    if (types->back().FormatLength() != type.FormatLength()) types->pop_back();  // the copy lost its block
  } catch (const std::bad_alloc&) {
  }
}

// A VIDEOINFOHEADER with the record after it, as decoders read their
// extradata from that block.
CMediaType VideoInfoType(const DecoderConfig& config, FourCC code, uint32_t bitRate,
                         const std::vector<uint8_t>& record) {
  if (record.size() > kLargestRecord) return CMediaType();
  CMediaType type = NewMediaType(MEDIATYPE_Video, SubtypeFromValue(code), FORMAT_VideoInfo);
  BYTE* block = type.AllocFormatBuffer(kVideoInfoSize + static_cast<ULONG>(record.size()));
  if (!block) return CMediaType();
  VIDEOINFOHEADER info{};
  info.rcSource.right = info.rcTarget.right = static_cast<LONG>(config.width);
  info.rcSource.bottom = info.rcTarget.bottom = static_cast<LONG>(config.height);
  info.dwBitRate = bitRate;
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(config.width);
  info.bmiHeader.biHeight = static_cast<LONG>(config.height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = code;
  std::memcpy(block, &info, kVideoInfoSize);
  if (!record.empty()) std::memcpy(block + kVideoInfoSize, record.data(), record.size());
  type.SetTemporalCompression(TRUE);
  return type;
}

// HEVC: MPEG2VIDEOINFO whose sequence header is the whole 'hvcC' record, the
// profile and level from it and the NAL unit length size in dwFlags.
void AppendHevcTypes(const DecoderConfig& config, uint32_t bitRate, std::vector<CMediaType>* types) {
  const std::vector<uint8_t>& record = config.extradata;
  if (record.size() < 23 || record.size() > kLargestRecord) return;
  const FourCC upper = Code("HVC1");
  CMediaType type = NewMediaType(MEDIATYPE_Video, SubtypeFromValue(upper), FORMAT_MPEG2Video);
  const auto size = static_cast<ULONG>(kMpeg2VideoInfoSize + record.size());
  BYTE* block = type.AllocFormatBuffer(size);
  if (!block) return;
  MPEG2VIDEOINFO info{};
  info.hdr.rcSource.right = info.hdr.rcTarget.right = static_cast<LONG>(config.width);
  info.hdr.rcSource.bottom = info.hdr.rcTarget.bottom = static_cast<LONG>(config.height);
  info.hdr.dwBitRate = bitRate;
  info.hdr.dwPictAspectRatioX = config.width;
  info.hdr.dwPictAspectRatioY = config.height;
  info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.hdr.bmiHeader.biWidth = static_cast<LONG>(config.width);
  info.hdr.bmiHeader.biHeight = static_cast<LONG>(config.height);
  info.hdr.bmiHeader.biPlanes = 1;
  info.hdr.bmiHeader.biBitCount = 24;
  info.hdr.bmiHeader.biCompression = upper;
  info.cbSequenceHeader = static_cast<DWORD>(record.size());
  info.dwProfile = record[1] & 0x1F;     // general_profile_idc
  info.dwLevel = record[12];             // general_level_idc
  info.dwFlags = (record[21] & 3) + 1u;  // lengthSizeMinusOne + 1
  std::memcpy(block, &info, kMpeg2VideoInfoSize);
  std::memcpy(block + kMpeg2VideoInfoSize, record.data(), record.size());
  type.SetTemporalCompression(TRUE);
  Append(types, type);
  const GUID hevc = SubtypeFromValue(Code("HEVC"));
  type.SetSubtype(&hevc);
  Append(types, type);
}

// A WAVEFORMATEX (tag, rate, channels, byte rate, block, bits) and the extra bytes.
CMediaType WaveType(const GUID& subtype, uint16_t tag, const DecoderConfig& config, uint32_t bytesPerSecond,
                    uint32_t blockAlign, uint32_t bits, const std::vector<uint8_t>& extra) {
  if (extra.size() > 0xFFFF || config.channels == 0 || config.channels > 0xFFFF) return CMediaType();
  CMediaType type = NewMediaType(MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx);
  BYTE* block = type.AllocFormatBuffer(kWaveFormatSize + static_cast<ULONG>(extra.size()));
  if (!block) return CMediaType();
  WAVEFORMATEX wave{};
  wave.wFormatTag = tag;
  wave.nChannels = static_cast<WORD>(config.channels);
  wave.nSamplesPerSec = config.sampleRate;
  wave.nAvgBytesPerSec = bytesPerSecond;
  wave.nBlockAlign = static_cast<WORD>(blockAlign > 0xFFFF ? 0 : blockAlign);
  wave.wBitsPerSample = static_cast<WORD>(bits);
  wave.cbSize = static_cast<WORD>(extra.size());
  std::memcpy(block, &wave, kWaveFormatSize);
  if (!extra.empty()) std::memcpy(block + kWaveFormatSize, extra.data(), extra.size());
  return type;
}

// A WAVEFORMATEXTENSIBLE naming the format by its sub-format GUID, with the
// track's speaker positions.
CMediaType ExtensibleType(const GUID& subtype, const DecoderConfig& config, uint32_t bytesPerSecond,
                          uint32_t blockAlign, uint32_t bits) {
  if (config.channels == 0 || config.channels > 0xFFFF || blockAlign > 0xFFFF) return CMediaType();
  CMediaType type = NewMediaType(MEDIATYPE_Audio, subtype, FORMAT_WaveFormatEx);
  BYTE* block = type.AllocFormatBuffer(kWaveFormatExtensibleSize);
  if (!block) return CMediaType();
  WAVEFORMATEX wave{};
  wave.wFormatTag = kWaveFormatExtensible;
  wave.nChannels = static_cast<WORD>(config.channels);
  wave.nSamplesPerSec = config.sampleRate;
  wave.nAvgBytesPerSec = bytesPerSecond;
  wave.nBlockAlign = static_cast<WORD>(blockAlign);
  wave.wBitsPerSample = static_cast<WORD>(bits);
  wave.cbSize = kWaveFormatExtensibleSize - kWaveFormatSize;
  std::memcpy(block, &wave, kWaveFormatSize);
  Put16(block + kExtensibleValidBitsAt, bits);
  Put32(block + kExtensibleChannelMaskAt, ChannelMaskOf(config));
  std::memcpy(block + kExtensibleSubFormatAt, &subtype, sizeof subtype);
  return type;
}

// Linear PCM: little-endian (the pin swaps stored big-endian samples) as
// WAVEFORMATEXTENSIBLE beyond two channels or 16 bits, else WAVEFORMATEX;
// then the stored form under the entry's code.
void AppendPcmTypes(const DecoderConfig& config, std::vector<CMediaType>* types) {
  const uint32_t bits = config.bitsPerSample;
  const bool intBits = bits == 8 || bits == 16 || bits == 24 || bits == 32;
  const bool floatBits = bits == 32 || bits == 64;
  if (config.channels == 0 || config.channels > 0xFFFF || !(config.isFloat ? floatBits : intBits)) return;
  const uint64_t frameBytes = uint64_t{bits / 8} * config.channels;
  if (frameBytes > 0xFFFF) return;
  const auto align = static_cast<uint32_t>(frameBytes);
  const uint64_t rate = frameBytes * config.sampleRate;
  const auto bytesPerSecond = static_cast<uint32_t>(rate > 0xFFFFFFFF ? 0 : rate);
  // An 8-bit sample is unsigned in a wave format; signed 8-bit samples are offered as stored only.
  const bool waveForm = bits != 8 || !config.isSigned;
  if (waveForm) {
    const GUID& subtype = config.isFloat ? kIeeeFloatSubtype : kPcmSubtype;
    if (config.channels > 2 || bits > 16) {
      CMediaType type = ExtensibleType(subtype, config, bytesPerSecond, align, bits);
      if (type.IsValid()) type.SetSampleSize(align);
      Append(types, type);
    } else {
      CMediaType type = WaveType(subtype, config.isFloat ? kWaveFormatIeeeFloat : WAVE_FORMAT_PCM, config,
                                 bytesPerSecond, align, bits, {});
      if (type.IsValid()) type.SetSampleSize(align);
      Append(types, type);
    }
  }
  CMediaType stored = WaveType(SubtypeFromValue(config.format), 0, config, bytesPerSecond, align, bits, {});
  if (stored.IsValid()) stored.SetSampleSize(align);
  Append(types, stored);
}

}  // namespace

uint32_t ChannelMaskOf(const DecoderConfig& config) {
  return config.channelMask ? config.channelMask : DefaultChannelMask(config.channels);
}

uint32_t AppendDecoderMediaTypes(const DecoderConfig& config, uint32_t bitRate, std::vector<CMediaType>* types) {
  const size_t before = types->size();
  const uint32_t byteRate = bitRate / 8;
  switch (config.codec) {
    case DecoderCodec::Hevc:
      AppendHevcTypes(config, bitRate, types);
      break;
    case DecoderCodec::Av1:
      Append(types, VideoInfoType(config, Code("AV01"), bitRate, config.extradata));
      break;
    case DecoderCodec::Vp9:
      Append(types, VideoInfoType(config, Code("VP90"), bitRate, config.extradata));
      break;
    case DecoderCodec::Mjpeg:
      Append(types, VideoInfoType(config, Code("MJPG"), bitRate, {}));
      break;
    case DecoderCodec::ProRes:
      Append(types, VideoInfoType(config, config.format, bitRate, {}));
      break;
    case DecoderCodec::Dv: {
      FourCC code = Code("dvsd");  // 25 Mbit/s standard definition
      if (config.format == Code("dv5n") || config.format == Code("dv5p")) code = Code("dv50");
      if (config.format == Code("dvpp")) code = Code("dv25");
      Append(types, VideoInfoType(config, code, bitRate, {}));
      break;
    }
    case DecoderCodec::Ac3:
      Append(types, WaveType(kDolbyAc3Subtype, kWaveFormatDolbyAc3, config, byteRate, 0, 0, {}));
      Append(types, WaveType(SubtypeFromValue(kWaveFormatDolbyAc3), kWaveFormatDolbyAc3, config, byteRate, 0, 0, {}));
      break;
    case DecoderCodec::Eac3:
      // No wave format tag stands for E-AC-3 (0x2000 is AC-3's): the format is
      // named by its GUID in a WAVEFORMATEXTENSIBLE, as ffmpeg writes it in WAV.
      Append(types, ExtensibleType(kDolbyDdPlusSubtype, config, byteRate, 0, 0));
      break;
    case DecoderCodec::Flac:
      Append(types, WaveType(SubtypeFromValue(kWaveFormatFlac), kWaveFormatFlac, config, byteRate, 0,
                             config.bitsPerSample, config.extradata));
      break;
    case DecoderCodec::Opus:
      Append(types, WaveType(SubtypeFromValue(kWaveFormatOpus), kWaveFormatOpus, config, byteRate, 0, 0,
                             config.extradata));
      break;
    case DecoderCodec::Alac:
      if (!config.extradata.empty())
        Append(types, WaveType(SubtypeFromValue(Code("alac")), 0, config, byteRate, 0, config.bitsPerSample,
                               config.extradata));
      break;
    case DecoderCodec::Pcm:
      AppendPcmTypes(config, types);
      break;
    case DecoderCodec::Mulaw:
    case DecoderCodec::Alaw: {
      const uint16_t tag = config.codec == DecoderCodec::Mulaw ? kWaveFormatMulaw : kWaveFormatAlaw;
      CMediaType type = WaveType(SubtypeFromValue(tag), tag, config, config.sampleRate * config.channels,
                                 config.channels, 8, {});
      if (type.IsValid()) type.SetSampleSize(config.channels);
      Append(types, type);
      break;
    }
    case DecoderCodec::AdpcmImaQt: {
      // 34 bytes a channel: a 2-byte header and 64 samples of 4 bits.
      const uint32_t align = 34 * config.channels;
      const uint64_t rate = uint64_t{config.sampleRate} * align / 64;
      Append(types, WaveType(SubtypeFromValue(Code("ima4")), 0, config,
                             static_cast<uint32_t>(rate > 0xFFFFFFFF ? 0 : rate), align, 4, {}));
      break;
    }
    default:
      break;
  }
  return static_cast<uint32_t>(types->size() - before);
}

uint32_t StoredByteSwapWidth(CTrack* track, const CMediaType& connected) {
  if (!track || !connected.Subtype()) return 0;
  const GUID& subtype = *connected.Subtype();
  if (subtype != kPcmSubtype && subtype != kIeeeFloatSubtype) return 0;
  DecoderConfig config;
  if (!ReadDecoderConfig(track, &config) || config.codec != DecoderCodec::Pcm || !config.bigEndian) return 0;
  return config.bitsPerSample > 8 ? config.bitsPerSample / 8 : 0;
}

void SwapSampleBytes(uint8_t* bytes, uint32_t length, uint32_t width) {
  if (width < 2) return;
  for (uint32_t at = 0; at + width <= length; at += width) {
    for (uint32_t i = 0, j = width - 1; i < j; ++i, --j) {
      const uint8_t t = bytes[at + i];
      bytes[at + i] = bytes[at + j];
      bytes[at + j] = t;
    }
  }
}
