#include "movie/DecoderConfig.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "movie/AudioTrack.h"
#include "movie/DescriptionBoxes.h"
#include "movie/SoundConfig.h"
#include "movie/VideoTrack.h"
#include "parser/ByteStream.h"
#include "parser/ParseStatus.h"

namespace {

// A sample entry larger than this is not read: configuration records are a
// few hundred bytes, and the largest real entries (HEVC with many parameter
// sets, cover art in a few odd writers) stay far below it.
constexpr uint64_t kMaxSampleEntryBytes = 1u << 20;
// Body offsets of the fixed fields of the visual and sound sample entries.
constexpr size_t kVisualWidth = 24, kVisualHeight = 26, kVisualCompressorName = 42, kVisualDepth = 74;
constexpr size_t kVisualChildren = 78;
constexpr size_t kSoundVersion = 8, kSoundChannels = 16, kSoundSampleSize = 18, kSoundRate = 24;
constexpr size_t kSoundV0Children = 28, kSoundV1Children = 44, kSoundV2Children = 64;
constexpr size_t kSoundV1BytesPerFrame = 36;
constexpr size_t kSoundV2Rate = 32, kSoundV2Channels = 40, kSoundV2Bits = 48, kSoundV2Flags = 52;
constexpr size_t kSoundV2BytesPerPacket = 56, kSoundV2FramesPerPacket = 60;
// 'lpcm' format flags.
constexpr uint32_t kLpcmFloat = 1, kLpcmBigEndian = 2, kLpcmSigned = 4;
// Bytes and frames of one QuickTime IMA 4:1 packet per channel.
constexpr uint32_t kIma4PacketBytes = 34, kIma4PacketFrames = 64;

uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
                                  static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3]
                            : 0;
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint64_t>(U32(b, at)) << 32 | U32(b, at + 4);
}

const DescriptionBox* Find(const std::vector<DescriptionBox>& boxes, FourCC type) {
  for (const DescriptionBox& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

std::vector<uint8_t> Body(const std::vector<uint8_t>& bytes, const DescriptionBox& box, size_t skip = 0) {
  if (box.body + skip >= box.end) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(box.body + skip),
                              bytes.begin() + static_cast<std::ptrdiff_t>(box.end));
}

// The whole sample entry, header included, under the stream's unit.
bool ReadEntryBytes(CAtom* entry, std::vector<uint8_t>* bytes) {
  if (!entry || entry->GetSize() > kMaxSampleEntryBytes || entry->GetSize() < entry->GetHeaderSize()) return false;
  CStreamUnit unit(entry->GetByteStream());
  bytes->resize(static_cast<size_t>(entry->GetSize()));
  uint32_t length = static_cast<uint32_t>(bytes->size());
  entry->ReadData(bytes->data(), 0, &length);
  bytes->resize(length);
  return length >= entry->GetHeaderSize();
}

DecoderCodec VideoCodecOfObjectType(uint8_t objectType) {
  switch (objectType) {
    case 0x20: return DecoderCodec::Mpeg4Visual;
    case 0x21: return DecoderCodec::H264;
    case 0x23: return DecoderCodec::Hevc;
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: return DecoderCodec::Mpeg2Video;
    case 0x6A: return DecoderCodec::Mpeg1Video;
    case 0x6C: return DecoderCodec::Mjpeg;
    default: return DecoderCodec::Unknown;
  }
}

DecoderCodec AudioCodecOfObjectType(uint8_t objectType) {
  switch (objectType) {
    case 0x40: case 0x66: case 0x67: case 0x68: return DecoderCodec::Aac;
    case 0x69: case 0x6B: return DecoderCodec::Mp3;
    case 0xA5: return DecoderCodec::Ac3;
    case 0xA6: return DecoderCodec::Eac3;
    case 0xAD: return DecoderCodec::Opus;
    case 0xDD: return DecoderCodec::Vorbis;
    case 0xE1: return DecoderCodec::Qcelp;
    default: return DecoderCodec::Unknown;
  }
}

DecoderCodec VideoCodecOfFormat(FourCC format) {
  switch (format) {
    case "avc1"_4cc: case "avc3"_4cc: return DecoderCodec::H264;
    case "hvc1"_4cc: case "hev1"_4cc: return DecoderCodec::Hevc;
    case "mp4v"_4cc: return DecoderCodec::Mpeg4Visual;
    case "s263"_4cc: case "h263"_4cc: case "H263"_4cc: return DecoderCodec::H263;
    case "jpeg"_4cc: case "mjpa"_4cc: case "AVDJ"_4cc: case "dmb1"_4cc: return DecoderCodec::Mjpeg;
    case "mjpb"_4cc: return DecoderCodec::MjpegB;
    case "av01"_4cc: return DecoderCodec::Av1;
    case "vp08"_4cc: return DecoderCodec::Vp8;
    case "vp09"_4cc: return DecoderCodec::Vp9;
    case "apch"_4cc: case "apcn"_4cc: case "apcs"_4cc: case "apco"_4cc: case "ap4h"_4cc: case "ap4x"_4cc:
      return DecoderCodec::ProRes;
    case "png "_4cc: return DecoderCodec::Png;
    case "dvc "_4cc: case "dvcp"_4cc: case "dvpp"_4cc: case "dv5n"_4cc: case "dv5p"_4cc: return DecoderCodec::Dv;
    case "SVQ1"_4cc: return DecoderCodec::Svq1;
    case "SVQ3"_4cc: return DecoderCodec::Svq3;
    case "cvid"_4cc: return DecoderCodec::Cinepak;
    case "rle "_4cc: return DecoderCodec::QtRle;
    case "mp1v"_4cc: return DecoderCodec::Mpeg1Video;
    case "mp2v"_4cc: case "hdv1"_4cc: case "hdv2"_4cc: case "hdv3"_4cc: case "xdv1"_4cc: case "xdv2"_4cc:
    case "xdv3"_4cc: case "xd54"_4cc: case "xd55"_4cc: case "xd59"_4cc: case "xd5a"_4cc: case "xd5b"_4cc:
    case "xd5c"_4cc: case "xd5d"_4cc: case "xd5e"_4cc: case "xd5f"_4cc: case "xdvc"_4cc:
      return DecoderCodec::Mpeg2Video;
    default: return DecoderCodec::Unknown;
  }
}

// Sound formats whose samples are linear PCM, with the layout the type names.
bool LinearFormat(FourCC format, uint32_t sampleSize, DecoderConfig* config) {
  switch (format) {
    case "sowt"_4cc:
      config->bitsPerSample = sampleSize == 8 ? 8 : sampleSize == 24 ? 24 : sampleSize == 32 ? 32 : 16;
      config->bigEndian = false;
      config->isSigned = true;
      return true;
    case "twos"_4cc:
      config->bitsPerSample = sampleSize == 8 ? 8 : sampleSize == 24 ? 24 : sampleSize == 32 ? 32 : 16;
      config->bigEndian = true;
      config->isSigned = true;
      return true;
    case "raw "_4cc: case "NONE"_4cc:
      config->bitsPerSample = sampleSize == 16 ? 16 : 8;
      config->bigEndian = true;
      config->isSigned = config->bitsPerSample != 8;
      return true;
    case "in24"_4cc: config->bitsPerSample = 24; config->bigEndian = true; return true;
    case "in32"_4cc: config->bitsPerSample = 32; config->bigEndian = true; return true;
    case "fl32"_4cc: config->bitsPerSample = 32; config->bigEndian = true; config->isFloat = true; return true;
    case "fl64"_4cc: config->bitsPerSample = 64; config->bigEndian = true; config->isFloat = true; return true;
    default: return false;
  }
}

DecoderCodec AudioCodecOfFormat(FourCC format) {
  switch (format) {
    case "mp4a"_4cc: return DecoderCodec::Aac;
    case ".mp3"_4cc: case MakeFourCC('m', 's', 0, 0x55): return DecoderCodec::Mp3;
    case "ac-3"_4cc: case "sac3"_4cc: return DecoderCodec::Ac3;
    case "ec-3"_4cc: return DecoderCodec::Eac3;
    case "alac"_4cc: return DecoderCodec::Alac;
    case "fLaC"_4cc: return DecoderCodec::Flac;
    case "Opus"_4cc: return DecoderCodec::Opus;
    case "alaw"_4cc: return DecoderCodec::Alaw;
    case "ulaw"_4cc: return DecoderCodec::Mulaw;
    case "ima4"_4cc: return DecoderCodec::AdpcmImaQt;
    case "samr"_4cc: return DecoderCodec::AmrNb;
    case "sawb"_4cc: return DecoderCodec::AmrWb;
    case "QDM2"_4cc: return DecoderCodec::Qdm2;
    case "agsm"_4cc: return DecoderCodec::Gsm;
    case "Qclp"_4cc: case "sqcp"_4cc: return DecoderCodec::Qcelp;
    default: return DecoderCodec::Unknown;
  }
}

// An Ogg Opus identification header ("OpusHead", little-endian fields) from
// the big-endian fields of 'dOps', which holds the same values.
std::vector<uint8_t> OpusHeadFromDops(const std::vector<uint8_t>& d) {
  if (d.size() < 11) return {};
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  head.push_back(1);     // version
  head.push_back(d[1]);  // output channels
  head.push_back(d[3]);  // pre-skip
  head.push_back(d[2]);
  head.push_back(d[7]);  // input sample rate
  head.push_back(d[6]);
  head.push_back(d[5]);
  head.push_back(d[4]);
  head.push_back(d[9]);  // output gain
  head.push_back(d[8]);
  head.push_back(d[10]);  // channel mapping family, then its table as stored
  head.insert(head.end(), d.begin() + 11, d.end());
  return head;
}

// The channel count of MPEG audio from its first frame header: mode 3 is a
// single channel, the others two. 0 when the first sample holds no header.
uint32_t MpegAudioChannels(CTrack& track) {
  constexpr uint32_t kMaxFrameBytes = 1u << 16;
  uint64_t offset = 0;
  uint32_t size = 0;
  int32_t status = ParseOk;
  track.LocateSample(0, &offset, &size, &status);
  if (status < 0 || size < 4 || size > kMaxFrameBytes) return 0;
  std::vector<uint8_t> frame(size);
  track.ReadSample(0, frame.data(), &size, &status);
  if (status < 0 || size < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return 0;
  return (frame[3] >> 6) == 3 ? 1 : 2;
}

void ReadVisual(CAtom* entry, CEsdsAtom* esds, DecoderConfig* config) {
  std::vector<uint8_t> bytes;
  if (!ReadEntryBytes(entry, &bytes)) return;
  const size_t body = entry->GetHeaderSize();
  config->width = U16(bytes, body + kVisualWidth);
  config->height = U16(bytes, body + kVisualHeight);
  config->depth = U16(bytes, body + kVisualDepth);
  if (body + kVisualCompressorName + 32 <= bytes.size()) {
    std::memcpy(config->compressorName, bytes.data() + body + kVisualCompressorName, 32);
  }
  config->codec = VideoCodecOfFormat(config->format);
  const std::vector<DescriptionBox> children = ListDescriptionBoxes(bytes, body + kVisualChildren, bytes.size());
  if (esds) {
    config->objectType = esds->GetObjectTypeIndication();
    if (config->format == "mp4v"_4cc) {
      const DecoderCodec byObject = VideoCodecOfObjectType(config->objectType);
      if (byObject != DecoderCodec::Unknown) config->codec = byObject;
    }
    config->extradata = esds->GetDecoderSpecificInfo();
  }
  for (FourCC record : {"avcC"_4cc, "hvcC"_4cc, "av1C"_4cc, "vpcC"_4cc}) {
    if (const DescriptionBox* box = Find(children, record)) {
      config->extradata = Body(bytes, *box);
      break;
    }
  }
}

// The 'esds' of a sound entry: a child of the entry, or of its 'wave'.
CEsdsAtom* SoundEntryEsds(CAtom* entry, uint16_t version) {
  CAtom* wave = nullptr;
  for (CAtom* child = entry->GetFirstChild(version == 2 ? 64 : version == 1 ? 44 : 28); child;
       child = child->GetNextSibling()) {
    if (child->GetType() == "esds"_4cc) return dynamic_cast<CEsdsAtom*>(child);
    if (child->GetType() == "wave"_4cc) wave = child;
  }
  for (CAtom* child = wave ? wave->GetFirstChild(0) : nullptr; child; child = child->GetNextSibling()) {
    if (child->GetType() == "esds"_4cc) return dynamic_cast<CEsdsAtom*>(child);
  }
  return nullptr;
}

// A sound entry's fields. The track's first entry takes what the track read
// of it (its rate, packet figures, esds and the channel count of its first
// frame); any other entry is read from its own fields alone.
void ReadSound(CAudioTrack& track, CAtom* entry, bool first, DecoderConfig* config) {
  std::vector<uint8_t> bytes;
  if (!ReadEntryBytes(entry, &bytes)) return;
  const size_t body = entry->GetHeaderSize();
  const uint16_t version = U16(bytes, body + kSoundVersion);
  const uint32_t sampleSize = U16(bytes, body + kSoundSampleSize);
  config->channels = U16(bytes, body + kSoundChannels);
  config->bitsPerSample = sampleSize;
  if (first) {
    config->sampleRate = track.GetSampleRate();
  } else if (version < 2) {
    config->sampleRate = U32(bytes, body + kSoundRate) >> 16;
    // A 16-bit integer part cannot hold these rates; they arrive wrapped.
    if (config->sampleRate + 65536 == 96000 || config->sampleRate + 65536 == 88200) config->sampleRate += 65536;
  }
  CEsdsAtom* esds = first ? track.GetEsdsAtom() : SoundEntryEsds(entry, version);
  size_t children = body + kSoundV0Children;
  uint32_t lpcmFlags = 0;
  if (version == 1) {
    children = body + kSoundV1Children;
    config->blockAlign = U32(bytes, body + kSoundV1BytesPerFrame);
    config->framesPerPacket = first ? track.GetSamplesPerPacket() : U32(bytes, body + kSoundV0Children);
  } else if (version == 2) {
    children = body + kSoundV2Children;
    uint64_t bits = U64(bytes, body + kSoundV2Rate);
    double rate = 0;
    std::memcpy(&rate, &bits, sizeof rate);
    if (rate >= 1 && rate < 4294967296.0) config->sampleRate = static_cast<uint32_t>(rate);
    config->channels = U32(bytes, body + kSoundV2Channels);
    config->bitsPerSample = U32(bytes, body + kSoundV2Bits);
    lpcmFlags = U32(bytes, body + kSoundV2Flags);
    config->blockAlign = U32(bytes, body + kSoundV2BytesPerPacket);
    config->framesPerPacket = U32(bytes, body + kSoundV2FramesPerPacket);
  } else if (config->sampleRate == 0) {
    config->sampleRate = U32(bytes, body + kSoundRate) >> 16;
  }

  std::vector<DescriptionBox> boxes = ListDescriptionBoxes(bytes, children, bytes.size());
  // QuickTime keeps the codec's own atoms inside 'wave'.
  std::vector<DescriptionBox> wave;
  if (const DescriptionBox* box = Find(boxes, "wave"_4cc)) wave = ListDescriptionBoxes(bytes, box->body, box->end);
  auto find = [&](FourCC type) -> const DescriptionBox* {
    const DescriptionBox* found = Find(boxes, type);
    return found ? found : Find(wave, type);
  };
  bool littleEndian = false;
  if (const DescriptionBox* enda = find("enda"_4cc)) littleEndian = enda->end - enda->body >= 2 && U16(bytes, enda->body) != 0;

  const FourCC format = config->format;
  if (format == "lpcm"_4cc) {
    config->codec = DecoderCodec::Pcm;
    config->isFloat = (lpcmFlags & kLpcmFloat) != 0;
    config->bigEndian = (lpcmFlags & kLpcmBigEndian) != 0;
    config->isSigned = (lpcmFlags & kLpcmSigned) != 0 || config->isFloat;
  } else if (LinearFormat(format, sampleSize, config)) {
    config->codec = DecoderCodec::Pcm;
    if (littleEndian && (format == "in24"_4cc || format == "in32"_4cc || format == "fl32"_4cc ||
                         format == "fl64"_4cc)) {
      config->bigEndian = false;
    }
  } else {
    config->codec = AudioCodecOfFormat(format);
  }
  if (config->codec == DecoderCodec::Pcm && config->channels > 0 && config->bitsPerSample > 0) {
    config->blockAlign = config->channels * ((config->bitsPerSample + 7) / 8);
    config->framesPerPacket = 1;
  } else if (config->codec == DecoderCodec::Alaw || config->codec == DecoderCodec::Mulaw) {
    config->bitsPerSample = 8;
    config->blockAlign = config->channels;
    config->framesPerPacket = 1;
  } else if (config->codec == DecoderCodec::AdpcmImaQt) {
    config->blockAlign = kIma4PacketBytes * std::max<uint32_t>(config->channels, 1);
    config->framesPerPacket = kIma4PacketFrames;
  }

  if (esds) {
    config->objectType = esds->GetObjectTypeIndication();
    if (format == "mp4a"_4cc) {
      const DecoderCodec byObject = AudioCodecOfObjectType(config->objectType);
      if (byObject != DecoderCodec::Unknown) config->codec = byObject;
    }
    config->extradata = esds->GetDecoderSpecificInfo();
  }
  StatedSound stated;
  // AAC: the decoders here are configured with its core (the entry's rate,
  // the configuration's channels), and find SBR and PS in the configuration
  // themselves; what they give out is stated apart.
  StatedSound aacCore;
  if (config->codec == DecoderCodec::Aac) {
    AacConfig aac;
    if (ParseAudioSpecificConfig(config->extradata.data(), config->extradata.size(), &aac)) {
      config->aacObjectType = aac.objectType;
      config->aacSbr = aac.sbr;
      config->aacPs = aac.ps;
      stated = aac.Output();
      aacCore.sampleRate = config->sampleRate ? config->sampleRate : aac.coreSampleRate;
      aacCore.channels = aac.coreChannels;
    }
  } else if (config->codec == DecoderCodec::Mp3 || config->codec == DecoderCodec::Mp2) {
    stated.channels = MpegAudioChannels(track);
  }
  if (const DescriptionBox* alac = find("alac"_4cc); alac && config->codec == DecoderCodec::Alac) {
    // The decoder takes the cookie as its atom: size, type, version and flags, then the fields.
    const size_t start = alac->body - 8;
    config->extradata.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                             bytes.begin() + static_cast<std::ptrdiff_t>(alac->end));
    const std::vector<uint8_t> fields = Body(bytes, *alac, 4);
    ParseAlacSpecificConfig(fields.data(), fields.size(), &stated);
  }
  if (const DescriptionBox* dfla = find("dfLa"_4cc)) {
    // Version and flags, then metadata blocks: the first is STREAMINFO, after its 4-byte header.
    config->extradata = Body(bytes, *dfla, 8);
    ParseFlacStreamInfo(config->extradata.data(), config->extradata.size(), &stated);
  }
  if (const DescriptionBox* dops = find("dOps"_4cc)) {
    const std::vector<uint8_t> body = Body(bytes, *dops);
    config->extradata = OpusHeadFromDops(body);
    if (!config->extradata.empty()) ParseOpusSpecificBox(body.data(), body.size(), &stated);
  }
  uint32_t codecMask = 0;
  if (const DescriptionBox* dac3 = find("dac3"_4cc); dac3 && config->codec == DecoderCodec::Ac3) {
    const std::vector<uint8_t> body = Body(bytes, *dac3);
    ParseAc3SpecificBox(body.data(), body.size(), &stated, &codecMask);
  }
  if (const DescriptionBox* dec3 = find("dec3"_4cc); dec3 && config->codec == DecoderCodec::Eac3) {
    const std::vector<uint8_t> body = Body(bytes, *dec3);
    ParseEac3SpecificBox(body.data(), body.size(), &stated, &codecMask);
  }
  // What the codec's record states is what its decoder gives out: MPEG-4
  // files keep 2 in the entry's channel count whatever the stream holds, and
  // a 16.16 rate cannot hold 96 kHz.
  config->statedSampleRate = stated.sampleRate;
  config->statedChannels = stated.channels;
  config->statedBitsPerSample = stated.bitsPerSample;
  const StatedSound& configured = config->codec == DecoderCodec::Aac ? aacCore : stated;
  if (configured.sampleRate) config->sampleRate = configured.sampleRate;
  if (configured.channels) config->channels = configured.channels;
  if (stated.bitsPerSample && (config->codec == DecoderCodec::Flac || config->codec == DecoderCodec::Alac))
    config->bitsPerSample = stated.bitsPerSample;

  // The speaker positions: 'chan' where it gives them for as many channels, else the codec's own.
  uint32_t layoutMask = 0, layoutChannels = 0;
  if (const DescriptionBox* chan = find("chan"_4cc)) {
    const std::vector<uint8_t> body = Body(bytes, *chan, 4);
    if (!ParseChannelLayout(body.data(), body.size(), &layoutMask, &layoutChannels) ||
        layoutChannels != config->channels)
      layoutMask = 0;
  }
  if (!layoutMask && codecMask && static_cast<uint32_t>(std::popcount(codecMask)) == config->channels)
    layoutMask = codecMask;
  config->channelMask = layoutMask;
}

}  // namespace

bool ReadDecoderConfig(CTrack* track, DecoderConfig* config) {
  *config = DecoderConfig{};
  if (!track) return false;
  config->kind = track->GetKind();
  if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
    if (!video->GetSampleEntryAtom()) return false;
    config->format = video->GetFormat();
    ReadVisual(video->GetSampleEntryAtom(), video->GetEsdsAtom(), config);
    return true;
  }
  if (auto* audio = dynamic_cast<CAudioTrack*>(track)) {
    if (!audio->GetSampleEntryAtom()) return false;
    config->format = audio->GetFormat();
    ReadSound(*audio, audio->GetSampleEntryAtom(), true, config);
    return true;
  }
  return false;
}

bool ReadDecoderConfig(CTrack* track, uint32_t descriptionIndex, DecoderConfig* config) {
  if (descriptionIndex <= 1) return ReadDecoderConfig(track, config);
  *config = DecoderConfig{};
  if (!track) return false;
  config->kind = track->GetKind();
  if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
    VisualSampleEntry entry;
    if (!video->GetVisualSampleEntry(descriptionIndex, &entry)) return false;
    config->format = entry.format;
    ReadVisual(entry.atom, entry.esds, config);
    return true;
  }
  if (auto* audio = dynamic_cast<CAudioTrack*>(track)) {
    CAtom* entry = track->GetSampleEntry(descriptionIndex);
    if (!entry) return false;
    CStreamUnit unit(entry->GetByteStream());
    config->format = entry->GetType();
    ReadSound(*audio, entry, false, config);
    return true;
  }
  return false;
}

bool IsSampleInterleavedCodec(DecoderCodec codec) {
  return codec == DecoderCodec::Pcm || codec == DecoderCodec::Alaw || codec == DecoderCodec::Mulaw;
}

const char* DecoderCodecName(DecoderCodec codec) {
  switch (codec) {
    case DecoderCodec::H264: return "H.264/AVC";
    case DecoderCodec::Hevc: return "HEVC";
    case DecoderCodec::Mpeg4Visual: return "MPEG-4 Visual";
    case DecoderCodec::H263: return "H.263";
    case DecoderCodec::Mpeg1Video: return "MPEG-1 Video";
    case DecoderCodec::Mpeg2Video: return "MPEG-2 Video";
    case DecoderCodec::Mjpeg: return "Motion JPEG";
    case DecoderCodec::MjpegB: return "Motion JPEG B";
    case DecoderCodec::Av1: return "AV1";
    case DecoderCodec::Vp8: return "VP8";
    case DecoderCodec::Vp9: return "VP9";
    case DecoderCodec::ProRes: return "ProRes";
    case DecoderCodec::Png: return "PNG";
    case DecoderCodec::Dv: return "DV";
    case DecoderCodec::Svq1: return "Sorenson Video";
    case DecoderCodec::Svq3: return "Sorenson Video 3";
    case DecoderCodec::Cinepak: return "Cinepak";
    case DecoderCodec::QtRle: return "QuickTime Animation";
    case DecoderCodec::RawVideo: return "uncompressed video";
    case DecoderCodec::Aac: return "AAC";
    case DecoderCodec::Mp3: return "MP3";
    case DecoderCodec::Mp2: return "MPEG audio layer II";
    case DecoderCodec::Ac3: return "AC-3";
    case DecoderCodec::Eac3: return "E-AC-3";
    case DecoderCodec::Alac: return "ALAC";
    case DecoderCodec::Flac: return "FLAC";
    case DecoderCodec::Opus: return "Opus";
    case DecoderCodec::Vorbis: return "Vorbis";
    case DecoderCodec::Pcm: return "PCM";
    case DecoderCodec::Alaw: return "A-law";
    case DecoderCodec::Mulaw: return "mu-law";
    case DecoderCodec::AdpcmImaQt: return "IMA ADPCM";
    case DecoderCodec::AmrNb: return "AMR-NB";
    case DecoderCodec::AmrWb: return "AMR-WB";
    case DecoderCodec::Qdm2: return "QDesign Music 2";
    case DecoderCodec::Gsm: return "GSM";
    case DecoderCodec::Qcelp: return "QCELP";
    default: return "unknown";
  }
}
