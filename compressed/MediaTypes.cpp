#include "compressed/MediaTypes.h"

#include <cstring>
#include <new>

#include "compressed/CodecMediaTypes.h"
#include "compressed/MpegAudioHeader.h"
#include "movie/AudioTrack.h"
#include "movie/DecoderConfig.h"
#include "movie/Movie.h"
#include "movie/VideoTrack.h"
#include "platform/Formats.h"
#include "platform/Uuids.h"

namespace {

constexpr uint32_t kVideoInfoSize = 88;        // VIDEOINFOHEADER before trailing bytes
constexpr uint32_t kMpeg2VideoInfoSize = 132;  // MPEG2VIDEOINFO before the sequence header
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) + sizeof(BITMAPINFOHEADER) == kVideoInfoSize);
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == kMpeg2VideoInfoSize);

FourCC Value(const char (&code)[5]) { return MakeFourCC(code[0], code[1], code[2], code[3]); }

bool Append(std::vector<CMediaType>* types, const CMediaType& type) {
  if (!type.IsValid()) return false;  // building it failed
  try {
    types->push_back(type);
    return types->back().FormatLength() == type.FormatLength();  // the copy got its block
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A VIDEOINFOHEADER with the picture size, the compression and trailing bytes.
CMediaType VideoInfoType(const VisualSampleEntry& entry, FourCC subtype, FourCC compression, uint32_t bitRate,
                         bool planesAndDepth, const std::vector<uint8_t>& trailing) {
  if (trailing.size() > 0x7FFFFFFF - kVideoInfoSize) return CMediaType();
  CMediaType type = NewMediaType(MEDIATYPE_Video, SubtypeFromValue(subtype), FORMAT_VideoInfo);
  BYTE* block = type.AllocFormatBuffer(kVideoInfoSize + static_cast<ULONG>(trailing.size()));
  if (!block) return CMediaType();
  auto* info = reinterpret_cast<VIDEOINFOHEADER*>(block);
  info->dwBitRate = bitRate;
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = entry.width;
  info->bmiHeader.biHeight = entry.height;
  if (planesAndDepth) {
    info->bmiHeader.biPlanes = 1;
    info->bmiHeader.biBitCount = 24;
  }
  info->bmiHeader.biCompression = compression;
  if (!trailing.empty()) std::memcpy(block + kVideoInfoSize, trailing.data(), trailing.size());
  return type;
}

// An MPEG2VIDEOINFO block of the given size with the picture fields set.
MPEG2VIDEOINFO* Mpeg2VideoInfo(CMediaType* type, const VisualSampleEntry& entry, uint32_t size, FourCC compression) {
  BYTE* block = type->AllocFormatBuffer(size);
  if (!block) return nullptr;
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block);
  info->hdr.dwPictAspectRatioX = entry.width;
  info->hdr.dwPictAspectRatioY = entry.height;
  info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->hdr.bmiHeader.biWidth = entry.width;
  info->hdr.bmiHeader.biHeight = entry.height;
  info->hdr.bmiHeader.biPlanes = 1;
  info->hdr.bmiHeader.biBitCount = 24;
  info->hdr.bmiHeader.biCompression = compression;
  return info;
}

// An AVC configuration record with no count byte for picture parameter sets.
bool RecordEndsAfterSequenceSets(const std::vector<uint8_t>& record) {
  size_t at = 5;
  if (at >= record.size()) return false;
  const uint32_t count = record[at++] & 0x1F;
  for (uint32_t i = 0; i < count && at + 2 <= record.size(); ++i) at += 2 + (size_t{record[at]} << 8 | record[at + 1]);
  return at == record.size();
}

// Whether a sample's bytes lie within the file, so that a buffer for it is
// sized by bytes that exist rather than by what the size table claims.
bool SampleInFile(CTrack& track, uint32_t index) {
  uint64_t offset = 0;
  uint32_t size = 0;
  int32_t status = 0;
  track.LocateSample(index, &offset, &size, &status);
  if (status < 0) return false;
  CMovie* movie = GetOwningMovie(track.GetTrakAtom());
  CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr;
  return file && offset <= file->GetSize() && size <= file->GetSize() - offset;
}

// The bytes of one sample entry, header included; false when they are not all in its stream.
bool CopyEntry(CAtom* entry, std::vector<uint8_t>* bytes) {
  if (!entry) return false;
  const uint64_t streamSize = entry->GetByteStream()->GetSize();
  if (entry->GetOffset() > streamSize || entry->GetSize() > streamSize - entry->GetOffset() ||
      entry->GetSize() > 0x7FFFFFFF)
    return false;
  try {
    bytes->resize(static_cast<size_t>(entry->GetSize()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t length = static_cast<uint32_t>(bytes->size());
  entry->ReadData(bytes->data(), 0, &length);
  return length == bytes->size();
}

bool CopySampleEntries(CTrack* track, std::vector<uint8_t>* entries) {
  auto* stsd = dynamic_cast<CStsdAtom*>(track->GetTrakAtom()->FindPath("mdia.minf.stbl.stsd"));
  if (!stsd) return false;
  uint32_t length = 0;
  int32_t status = 0;
  stsd->CopySampleEntries(nullptr, &length, &status);
  if (status == -2) {
    entries->resize(length);
    stsd->CopySampleEntries(entries->data(), &length, &status);
  }
  return status >= 0;
}

// The types of one visual sample entry of the track (entry 1: the track's own).
uint32_t VideoTypes(CVideoTrack& track, const VisualSampleEntry& entry, uint32_t descriptionIndex,
                    std::vector<CMediaType>* types, std::vector<uint8_t>* prefix) {
  if (CEsdsAtom* esds = entry.esds) {
    const std::vector<uint8_t>& info = esds->GetDecoderSpecificInfo();
    *prefix = info;
    const auto l = static_cast<uint32_t>(info.size());
    switch (esds->GetObjectTypeIndication()) {
      case 0x20: {  // MPEG-4 Visual
        CMediaType mpeg2 = NewMediaType(MEDIATYPE_Video, SubtypeFromValue(Value("mp4v")), FORMAT_MPEG2Video);
        MPEG2VIDEOINFO* block = Mpeg2VideoInfo(&mpeg2, entry, kMpeg2VideoInfoSize + l, Value("mp4v"));
        if (!block) return 0;
        block->cbSequenceHeader = l;
        if (l) std::memcpy(block->dwSequenceHeader, info.data(), l);
        Append(types, mpeg2);
        const GUID upper = SubtypeFromValue(Value("MP4V"));
        mpeg2.SetSubtype(&upper);
        Append(types, mpeg2);
        for (const FourCC code : {Value("DX50"), Value("XVID"), Value("3IV2"), Value("HDX4")})
          Append(types, VideoInfoType(entry, code, code, 0, true, info));
        break;
      }
      case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x6A:
        break;  // MPEG-2 and MPEG-1 video are not described
      default:
        Append(types, VideoInfoType(entry, entry.format, entry.format, track.GetBitRate(), true, info));
        break;
    }
    return static_cast<uint32_t>(types->size());
  }

  if (entry.format == Value("avc1")) {
    CAvcCAtom* avcC = entry.avcC;
    if (!avcC) return 0;
    uint32_t p = 0;
    int32_t status = 0;
    avcC->CopyPayload(nullptr, &p, &status);
    std::vector<uint8_t> record(p);
    if (status == -2) avcC->CopyPayload(record.data(), &p, &status);
    if (status < 0 || p < 7 || p > 0x7FFFFFFF - kMpeg2VideoInfoSize) return 0;
    // The block holds the record less its seven bytes of fixed fields and
    // counts; a record that ends after its sequence parameter sets lacks one.
    const uint32_t countBytes = RecordEndsAfterSequenceSets(record) ? 6 : 7;
    const uint32_t size = kMpeg2VideoInfoSize - countBytes + p;
    CMediaType type = NewMediaType(MEDIATYPE_Video, SubtypeFromValue(Value("avc1")), FORMAT_MPEG2Video);
    MPEG2VIDEOINFO* block = Mpeg2VideoInfo(&type, entry, size, Value("avc1"));
    if (!block) return 0;
    block->dwProfile = avcC->GetProfile();
    block->dwLevel = avcC->GetLevel();
    block->dwFlags = avcC->GetNalLengthSize();
    auto* header = reinterpret_cast<uint8_t*>(block->dwSequenceHeader);
    const uint32_t room = size - kMpeg2VideoInfoSize;
    uint32_t at = 5, written = 0;
    for (int list = 0; list < 2; ++list) {  // sequence, then picture parameter sets
      if (at >= p) {
        if (list == 1) break;  // a record without picture parameter sets
        return 0;
      }
      const uint32_t count = record[at++] & 0x1F;
      for (uint32_t i = 0; i < count; ++i) {
        if (at + 2 > p) return 0;
        const uint32_t entry = (uint32_t{record[at]} << 8 | record[at + 1]) + 2;
        if (at + entry > p || written + entry > room) return 0;
        std::memcpy(header + written, record.data() + at, entry);
        written += entry;
        at += entry;
      }
    }
    block->cbSequenceHeader = written;
    Append(types, type);
    const GUID upper = SubtypeFromValue(Value("AVC1"));
    type.SetSubtype(&upper);
    Append(types, type);
    return static_cast<uint32_t>(types->size());
  }

  // The track's own type carries every entry; a later entry's carries its own bytes.
  std::vector<uint8_t> entries;
  if (descriptionIndex == 1) {
    if (!CopySampleEntries(&track, &entries)) return 0;
    // The types decoders take come first.
    DecoderConfig config;
    if (ReadDecoderConfig(&track, &config)) AppendDecoderMediaTypes(config, track.GetBitRate(), types);
  } else if (!CopyEntry(entry.atom, &entries)) {
    return 0;
  }
  Append(types, VideoInfoType(entry, entry.format, entry.format, 0, false, entries));
  return static_cast<uint32_t>(types->size());
}

// A WAVEFORMATEX from the track, with the codec data and the track's trailer.
CMediaType WaveType(CAudioTrack& track, const uint32_t* sessionBytesPerSecond, uint32_t subtype,
                    uint16_t formatTag, uint16_t blockAlign, uint16_t bitsPerSample,
                    const std::vector<uint8_t>& codecData) {
  CAtom* entry = track.GetSampleEntryAtom();
  const uint64_t entrySize = entry ? entry->GetSize() : 0;
  // The entry's bytes are copied into the block: an entry that runs past the
  // end of its stream is not there to copy.
  if (entry) {
    const uint64_t streamSize = entry->GetByteStream()->GetSize();
    if (entry->GetOffset() > streamSize || entrySize > streamSize - entry->GetOffset()) return CMediaType();
  }
  const uint64_t extra = codecData.size() + 8 + (entry ? entrySize + 4 : 0);
  if (extra > 0x7FFFFFFF - sizeof(WAVEFORMATEX)) return CMediaType();
  CMediaType type = NewMediaType(MEDIATYPE_Audio, SubtypeFromValue(subtype), FORMAT_WaveFormatEx);
  BYTE* block = type.AllocFormatBuffer(static_cast<ULONG>(sizeof(WAVEFORMATEX) + extra));
  if (!block) return CMediaType();
  auto* wave = reinterpret_cast<WAVEFORMATEX*>(block);
  wave->wFormatTag = formatTag;
  wave->nChannels = track.GetChannelCount();
  wave->nSamplesPerSec = track.GetSampleRate();
  wave->nAvgBytesPerSec = sessionBytesPerSecond ? *sessionBytesPerSecond : track.GetBitRate() >> 3;
  wave->nBlockAlign = blockAlign;
  wave->wBitsPerSample = bitsPerSample;
  wave->cbSize = static_cast<WORD>(extra);
  uint8_t* out = block + sizeof(WAVEFORMATEX);
  if (!codecData.empty()) std::memcpy(out, codecData.data(), codecData.size());
  out += codecData.size();
  const FourCC format = track.GetFormat();
  for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(format >> (8 * (3 - i)));
  const uint32_t samples = track.GetSampleCount();
  std::memcpy(out, &samples, 4);  // little-endian, like the rest of the block
  out += 4;
  if (entry) {
    uint32_t length = static_cast<uint32_t>(entrySize);
    entry->ReadData(out, 0, &length);
    out += entrySize;
    const auto size = static_cast<uint32_t>(entrySize);
    std::memcpy(out, &size, 4);
  }
  type.bFixedSizeSamples = track.HasFixedSampleSize() ? TRUE : FALSE;
  return type;
}

uint32_t AudioTypes(CAudioTrack& track, const uint32_t* session, std::vector<CMediaType>* types) {
  if (CEsdsAtom* esds = track.GetEsdsAtom()) {
    const auto align = static_cast<uint16_t>(track.GetBytesPerPacket());
    const auto bits = static_cast<uint16_t>(track.GetBytesPerSample() * 8);
    const std::vector<uint8_t>& info = esds->GetDecoderSpecificInfo();
    switch (esds->GetObjectTypeIndication()) {
      case 0x40: case 0x66: case 0x67: case 0x68:  // MPEG-4 and MPEG-2 AAC
        Append(types, WaveType(track, session, 0x00FF, 0x00FF, align, bits, info));
        break;
      case 0x69:    // MPEG-2 audio (layer III at half rates, as ffmpeg marks it)
      case 0x6B: {  // MPEG-1 audio: the first frame header describes it best
        CMediaType type = WaveType(track, session, 0x0055, 0x0055, align, bits, info);
        uint32_t size = 0;
        int32_t status = 0;
        if (SampleInFile(track, 0)) track.ReadSample(0, nullptr, &size, &status);
        if (status == -2) {
          std::vector<uint8_t> sample(size);
          track.ReadSample(0, sample.data(), &size, &status);
          CMediaType parsed;
          if (status >= 0 && ParseMpegAudioFrameHeader(sample.data(), size, &parsed)) type = parsed;
        }
        Append(types, type);
        break;
      }
      default:
        break;
    }
    return static_cast<uint32_t>(types->size());
  }
  std::vector<uint8_t> entries;
  if (!CopySampleEntries(&track, &entries)) return 0;
  // The types decoders take come first.
  DecoderConfig config;
  if (ReadDecoderConfig(&track, &config)) AppendDecoderMediaTypes(config, track.GetBitRate(), types);
  const FourCC format = track.GetFormat();
  uint32_t s;
  if ((format & 0xFFFF) == ('m' | 's' << 8))
    s = (format >> 16 & 0xFF) << 8 | format >> 24;  // "ms" and a 16-bit tag
  else if (format == Value(".mp3"))
    s = 0x0055;
  else
    s = format;
  Append(types, WaveType(track, session, s, s < 0x10000 ? static_cast<uint16_t>(s) : 0, 1, 0, entries));
  return static_cast<uint32_t>(types->size());
}

}  // namespace

CMediaType NewMediaType(const GUID& major, const GUID& subtype, const GUID& format) {
  CMediaType type;
  type.SetType(&major);
  type.SetSubtype(&subtype);
  type.SetFormatType(&format);
  return type;
}


GUID SubtypeFromValue(uint32_t value) {
  return GUID{value, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

uint32_t BuildSampleEntryMediaTypes(CTrack* track, uint32_t descriptionIndex, std::vector<CMediaType>* types,
                                    std::vector<uint8_t>* configPrefix) {
  auto* video = dynamic_cast<CVideoTrack*>(track);
  VisualSampleEntry entry;
  if (!video || descriptionIndex < 2 || !video->GetVisualSampleEntry(descriptionIndex, &entry)) return 0;
  if (VideoTypes(*video, entry, descriptionIndex, types, configPrefix) == 0) types->clear();
  return static_cast<uint32_t>(types->size());
}

uint32_t BuildTrackMediaTypes(CTrack* track, const uint32_t* sessionAudioBytesPerSecond,
                              std::vector<CMediaType>* types, std::vector<uint8_t>* configPrefix) {
  if (!track) return 0;
  if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
    VisualSampleEntry entry;
    video->GetVisualSampleEntry(1, &entry);  // the fields stay unset without an entry
    const uint32_t count = VideoTypes(*video, entry, 1, types, configPrefix);
    if (count == 0) types->clear();
    return static_cast<uint32_t>(types->size());
  }
  if (auto* audio = dynamic_cast<CAudioTrack*>(track)) return AudioTypes(*audio, sessionAudioBytesPerSecond, types);
  return 0;
}

bool ParseMpegAudioFrameHeader(const uint8_t* bytes, uint32_t length, CMediaType* type) {
  MpegAudioFrame frame;
  if (!FindMpegAudioFrame(bytes, length, &frame)) return false;
  const bool layer3 = frame.layerNumber == 3;
  const uint16_t tag = layer3 ? WAVE_FORMAT_MPEGLAYER3 : WAVE_FORMAT_MPEG;
  CMediaType parsed = NewMediaType(MEDIATYPE_Audio, SubtypeFromValue(tag), FORMAT_WaveFormatEx);
  BYTE* block = parsed.AllocFormatBuffer(layer3 ? sizeof(WAVEFORMATEX) : sizeof(MPEG1WAVEFORMAT));
  if (!block) return false;
  auto* wave = reinterpret_cast<WAVEFORMATEX*>(block);
  wave->wFormatTag = tag;
  wave->nChannels = frame.channelMode == 3 ? 1 : 2;
  wave->nSamplesPerSec = frame.sampleRate;
  wave->nAvgBytesPerSec = frame.bitRate / 8;
  wave->nBlockAlign = static_cast<WORD>(frame.frameLength);
  wave->wBitsPerSample = 0;
  if (!layer3) {
    auto* mpeg = reinterpret_cast<MPEG1WAVEFORMAT*>(block);
    wave->cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);
    mpeg->fwHeadLayer = static_cast<WORD>(1u << (frame.layerNumber - 1));
    mpeg->dwHeadBitrate = frame.bitRate;
    mpeg->fwHeadMode = static_cast<WORD>(1u << frame.channelMode);
    mpeg->fwHeadModeExt = static_cast<WORD>(1u << frame.modeExtension);
    mpeg->wHeadEmphasis = static_cast<WORD>(frame.emphasis + 1);
    mpeg->fwHeadFlags = static_cast<WORD>((frame.privateBit ? ACM_MPEG_PRIVATEBIT : 0) |
                                          (frame.copyright ? ACM_MPEG_COPYRIGHT : 0) |
                                          (frame.original ? ACM_MPEG_ORIGINALHOME : 0) |
                                          (frame.protection ? 0 : ACM_MPEG_PROTECTIONBIT) |
                                          (frame.version == 3 ? ACM_MPEG_ID_MPEG1 : 0));
  }
  *type = parsed;
  return true;
}
