#include "movie/SoundConfig.h"

#include <bit>
#include <initializer_list>

#include "movie/BitReader.h"

namespace {

// ISO/IEC 14496-3 table 1.16: samplingFrequencyIndex 0 to 12.
constexpr uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
// Table 1.19: channelConfiguration 1 to 14 (0: a program config element says).
constexpr uint32_t kAacChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 0, 8, 0};
// The audio object types whose configuration is a GASpecificConfig.
bool IsGeneralAudio(uint32_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
      return true;
    default:
      return false;
  }
}
constexpr uint32_t kObjectTypeSbr = 5, kObjectTypePs = 29, kObjectTypeErBsac = 22;
constexpr uint32_t kSyncExtensionSbr = 0x2B7, kSyncExtensionPs = 0x548;

bool ReadObjectType(CBitReader& bits, uint32_t* type) {
  if (!bits.Read(5, type)) return false;
  if (*type != 31) return true;
  uint32_t extension = 0;
  if (!bits.Read(6, &extension)) return false;
  *type = 32 + extension;
  return true;
}

bool ReadFrequency(CBitReader& bits, uint32_t* rate) {
  uint32_t index = 0;
  if (!bits.Read(4, &index)) return false;
  if (index == 15) return bits.Read(24, rate);
  *rate = index < 13 ? kAacRates[index] : 0;
  return true;
}

// program_config_element() (14496-3 4.4.1.1), to its channel count: each
// front, side and back element is one channel or a pair, then the LFEs.
bool ReadProgramConfig(CBitReader& bits, uint32_t* channels) {
  uint32_t front = 0, side = 0, back = 0, lfe = 0, data = 0, coupling = 0, flag = 0;
  if (!bits.Skip(4 + 2 + 4) || !bits.Read(4, &front) || !bits.Read(4, &side) || !bits.Read(4, &back) ||
      !bits.Read(2, &lfe) || !bits.Read(3, &data) || !bits.Read(4, &coupling))
    return false;
  for (uint32_t mixdownBits : {4u, 4u, 3u}) {  // mono, stereo, matrix mixdown
    if (!bits.Read(1, &flag) || (flag && !bits.Skip(mixdownBits))) return false;
  }
  uint32_t count = lfe;
  for (uint32_t i = 0; i < front + side + back; ++i) {
    uint32_t pair = 0;
    if (!bits.Read(1, &pair) || !bits.Skip(4)) return false;
    count += pair ? 2 : 1;
  }
  if (!bits.Skip(4 * lfe + 4 * data + 5 * coupling)) return false;
  bits.AlignToByte();  // counted from the start of the AudioSpecificConfig
  uint32_t commentBytes = 0;
  if (!bits.Read(8, &commentBytes) || !bits.Skip(8 * commentBytes)) return false;
  *channels = count;
  return true;
}

// GASpecificConfig() (4.4.1), as far as it reaches.
bool ReadGeneralAudioConfig(CBitReader& bits, uint32_t objectType, uint32_t channelConfiguration,
                            uint32_t* pceChannels) {
  uint32_t dependsOnCore = 0, extension = 0;
  if (!bits.Skip(1) || !bits.Read(1, &dependsOnCore) || (dependsOnCore && !bits.Skip(14)) ||
      !bits.Read(1, &extension))
    return false;
  if (channelConfiguration == 0 && !ReadProgramConfig(bits, pceChannels)) return false;
  if ((objectType == 6 || objectType == 20) && !bits.Skip(3)) return false;
  if (extension) {
    if (objectType == kObjectTypeErBsac && !bits.Skip(5 + 11)) return false;
    if ((objectType == 17 || objectType == 19 || objectType == 20 || objectType == 23) && !bits.Skip(3)) return false;
    if (!bits.Skip(1)) return false;
  }
  return true;
}

uint32_t U16(const uint8_t* b) { return static_cast<uint32_t>(b[0]) << 8 | b[1]; }
uint32_t U32(const uint8_t* b) { return U16(b) << 16 | U16(b + 2); }

// Speaker positions of AC-3's audio coding mode (ETSI TS 102 366 table 4.3)
// as ffmpeg lays them out: 1+1, C, L R, L C R, L R S, L C R S, L R SL SR, L C R SL SR.
constexpr uint32_t kAc3ModeMasks[8] = {0x3, 0x4, 0x3, 0x7, 0x103, 0x107, 0x603, 0x607};
constexpr uint32_t kAc3ModeChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
constexpr uint32_t kAc3Rates[3] = {48000, 44100, 32000};
constexpr uint32_t kSpeakerLowFrequency = 0x8;

// QuickTime channel labels 1 to 18 (Left ... TopBackRight) are the WAVE speaker bits 0 to 17.
constexpr uint32_t kLastSpeakerLabel = 18, kLabelLeftTotal = 38, kLabelRightTotal = 39, kLabelMono = 42;
uint32_t SpeakerOfLabel(uint32_t label) {
  if (label >= 1 && label <= kLastSpeakerLabel) return 1u << (label - 1);
  if (label == kLabelLeftTotal) return 0x1;
  if (label == kLabelRightTotal) return 0x2;
  if (label == kLabelMono) return 0x4;
  return 0;
}

// The speaker positions of the QuickTime layout tags (CoreAudio's numbering,
// tag >> 16, from 100) as ffmpeg reads them: the surround pair (Ls, Rs) of
// the 5.0, 5.1, 6.x and 7.x layouts is the side pair, the rear pair (Rls,
// Rrs) and the pair of the symmetric layouts the back pair. 0 for a layout
// without speaker positions.
uint32_t MaskOfLayout(uint32_t layout) {
  switch (layout) {
    case 100: return 0x4;                                                      // mono
    case 101: case 102: case 103: case 104: case 105: case 106: return 0x3;    // stereo forms
    case 108: return 0x33;                                                     // quadraphonic
    case 109: return 0x37;                                                     // pentagonal
    case 110: return 0x137;                                                    // hexagonal
    case 111: return 0x737;                                                    // octagonal
    case 112: return 0x2D033;                                                  // cube
    case 113: case 114: return 0x7;                                            // 3.0
    case 115: case 116: return 0x107;                                          // 4.0
    case 117: case 118: case 119: case 120: return 0x607;                      // 5.0
    case 121: case 122: case 123: case 124: case 130: return 0x60F;            // 5.1 (and a matrixed pair)
    case 125: case 142: return 0x70F;                                          // 6.1
    case 126: case 127: case 129: return 0x6CF;                                // 7.1 with front centres
    case 128: return 0x63F;                                                    // 7.1
    case 131: return 0x103;                                                    // ITU 2.1
    case 132: return 0x603;                                                    // ITU 2.2
    case 133: return 0xB;                                                      // DVD 4
    case 134: return 0x10B;                                                    // DVD 5
    case 135: case 138: return 0x60B;                                          // DVD 6, 18
    case 136: return 0xF;                                                      // DVD 10
    case 137: return 0x10F;                                                    // DVD 11
    case 139: case 141: return 0x707;                                          // 6.0
    case 140: case 143: return 0x637;                                          // 7.0
    case 144: return 0x737;                                                    // AAC octagonal
    default: return 0;
  }
}

constexpr uint32_t kLayoutUseDescriptions = 0, kLayoutUseBitmap = 0x10000;
constexpr uint32_t kChannelDescriptionBytes = 20;  // label, flags, three coordinates
constexpr uint32_t kAllSpeakers = 0x3FFFF;

}  // namespace

StatedSound AacConfig::Output() const {
  StatedSound sound;
  sound.sampleRate = sbr ? (sbrSampleRate ? sbrSampleRate : 2 * coreSampleRate) : coreSampleRate;
  sound.channels = sbr && coreChannels == 1 && (ps || !psSignalled) ? 2 : coreChannels;
  return sound;
}

bool ParseAudioSpecificConfig(const uint8_t* bytes, size_t length, AacConfig* config) {
  *config = AacConfig{};
  CBitReader bits(bytes, length);
  uint32_t type = 0, channelConfiguration = 0;
  if (!ReadObjectType(bits, &type) || !ReadFrequency(bits, &config->coreSampleRate) ||
      !bits.Read(4, &channelConfiguration))
    return false;
  config->coreChannels = kAacChannels[channelConfiguration];
  bool explicitExtension = false;
  if (type == kObjectTypeSbr || type == kObjectTypePs) {
    // Explicit, hierarchical signalling: the extension rate, then the core's type.
    explicitExtension = true;
    config->sbr = true;
    config->ps = type == kObjectTypePs;
    config->psSignalled = config->ps;
    if (!ReadFrequency(bits, &config->sbrSampleRate) || !ReadObjectType(bits, &type)) return false;
    if (type == kObjectTypeErBsac && !bits.Skip(4)) return false;
  }
  config->objectType = type;
  if (!IsGeneralAudio(type)) return true;
  uint32_t pceChannels = 0;
  if (!ReadGeneralAudioConfig(bits, type, channelConfiguration, &pceChannels)) return true;
  if (channelConfiguration == 0) config->coreChannels = pceChannels;
  if (type >= 17) {
    uint32_t epConfig = 0;
    if (!bits.Read(2, &epConfig) || epConfig >= 2) return true;  // error protection: nothing more read
  }
  // Backward-compatible signalling: a sync extension after the core's configuration.
  uint32_t sync = 0;
  if (explicitExtension || bits.GetBitsLeft() < 16 || !bits.Read(11, &sync) || sync != kSyncExtensionSbr) return true;
  uint32_t extensionType = 0, present = 0;
  if (!ReadObjectType(bits, &extensionType) || extensionType != kObjectTypeSbr || !bits.Read(1, &present) ||
      !present)
    return true;
  uint32_t rate = 0;
  if (!ReadFrequency(bits, &rate)) return true;
  config->sbr = true;
  config->sbrSampleRate = rate;
  if (bits.GetBitsLeft() >= 12 && bits.Read(11, &sync) && sync == kSyncExtensionPs && bits.Read(1, &present)) {
    config->ps = present != 0;
    config->psSignalled = true;
  }
  return true;
}

bool ParseFlacStreamInfo(const uint8_t* bytes, size_t length, StatedSound* sound) {
  constexpr size_t kStreamInfoBytes = 34;
  if (!bytes || length < kStreamInfoBytes) return false;
  CBitReader bits(bytes, length);
  uint32_t rate = 0, channels = 0, bits1 = 0;
  if (!bits.Skip(16 + 16 + 24 + 24) || !bits.Read(20, &rate) || !bits.Read(3, &channels) || !bits.Read(5, &bits1))
    return false;
  if (rate == 0) return false;
  sound->sampleRate = rate;
  sound->channels = channels + 1;
  sound->bitsPerSample = bits1 + 1;
  return true;
}

bool ParseAlacSpecificConfig(const uint8_t* bytes, size_t length, StatedSound* sound) {
  // frameLength (4), compatibleVersion, bitDepth, pb, mb, kb, numChannels, maxRun (2),
  // maxFrameBytes (4), avgBitRate (4), sampleRate (4).
  constexpr size_t kConfigBytes = 24;
  if (!bytes || length < kConfigBytes || bytes[9] == 0 || bytes[5] == 0) return false;
  sound->bitsPerSample = bytes[5];
  sound->channels = bytes[9];
  sound->sampleRate = U32(bytes + 20);
  return true;
}

bool ParseOpusSpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound) {
  // Version, OutputChannelCount, PreSkip (2), InputSampleRate (4), OutputGain (2), ChannelMappingFamily.
  constexpr size_t kBoxBytes = 11;
  constexpr uint32_t kOpusRate = 48000;
  if (!bytes || length < kBoxBytes || bytes[1] == 0) return false;
  sound->channels = bytes[1];
  sound->sampleRate = kOpusRate;
  return true;
}

bool ParseAc3SpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound, uint32_t* channelMask) {
  CBitReader bits(bytes, length);
  uint32_t fscod = 0, mode = 0, lfe = 0;
  if (!bits.Read(2, &fscod) || !bits.Skip(5 + 3) || !bits.Read(3, &mode) || !bits.Read(1, &lfe) || fscod > 2)
    return false;
  sound->sampleRate = kAc3Rates[fscod];
  sound->channels = kAc3ModeChannels[mode] + lfe;
  *channelMask = kAc3ModeMasks[mode] | (lfe ? kSpeakerLowFrequency : 0);
  return true;
}

bool ParseEac3SpecificBox(const uint8_t* bytes, size_t length, StatedSound* sound, uint32_t* channelMask) {
  CBitReader bits(bytes, length);
  uint32_t substreams = 0, fscod = 0, mode = 0, lfe = 0;
  if (!bits.Skip(13) || !bits.Read(3, &substreams) || !bits.Read(2, &fscod) || !bits.Skip(5 + 1 + 1 + 3) ||
      !bits.Read(3, &mode) || !bits.Read(1, &lfe) || fscod > 2)
    return false;
  sound->sampleRate = kAc3Rates[fscod];
  sound->channels = kAc3ModeChannels[mode] + lfe;
  *channelMask = kAc3ModeMasks[mode] | (lfe ? kSpeakerLowFrequency : 0);
  return true;
}

bool ParseChannelLayout(const uint8_t* bytes, size_t length, uint32_t* channelMask, uint32_t* channels) {
  if (!bytes || length < 12) return false;
  const uint32_t tag = U32(bytes), bitmap = U32(bytes + 4), count = U32(bytes + 8);
  if (tag == kLayoutUseBitmap) {
    *channelMask = bitmap & kAllSpeakers;
    *channels = static_cast<uint32_t>(std::popcount(bitmap));
    return true;
  }
  if (tag == kLayoutUseDescriptions) {
    // Only as many descriptions as the atom holds.
    if (count > (length - 12) / kChannelDescriptionBytes) return false;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t speaker = SpeakerOfLabel(U32(bytes + 12 + i * kChannelDescriptionBytes));
      if (speaker == 0 || (mask & speaker)) {
        mask = 0;  // a channel without a WAVE position, or a position twice: no mask
        break;
      }
      mask |= speaker;
    }
    *channelMask = mask;
    *channels = count;
    return true;
  }
  *channels = tag & 0xFFFF;
  const uint32_t mask = MaskOfLayout(tag >> 16);
  *channelMask = static_cast<uint32_t>(std::popcount(mask)) == *channels ? mask : 0;
  return true;
}

uint32_t DefaultChannelMask(uint32_t channels) {
  switch (channels) {
    case 1: return 0x4;    // front centre
    case 2: return 0x3;    // front left, right
    case 3: return 0xB;    // 2.1: and low frequency
    case 4: return 0x107;  // 4.0: front left, right, centre, back centre
    case 5: return 0x37;   // 5.0: front left, right, centre, back left, right
    case 6: return 0x3F;   // 5.1: and low frequency
    case 7: return 0x70F;  // 6.1: front, low frequency, back centre, side left, right
    case 8: return 0x63F;  // 7.1: 5.1 and side left, right
    default: return 0;
  }
}
