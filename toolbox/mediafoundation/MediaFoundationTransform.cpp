// Decoder transforms of the Windows toolbox (see MediaFoundationTransform.h).
// Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationTransform.h"

#include <mferror.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>

#include "movie/Track.h"
#include "parser/DescriptionAtoms.h"
#include "toolbox/mediafoundation/MediaFoundationLibrary.h"
#include "toolbox/mediafoundation/MediaFoundationReader.h"

namespace mf_toolbox {

namespace {

// The largest sample handed to a decoder, and the output buffer of an audio
// decoder that names no size (a second of 8 channels of 32-bit sound at 96 kHz).
constexpr size_t kMaxSampleBytes = size_t{64} << 20;
constexpr DWORD kDefaultAudioOutputBytes = 96000 * 8 * 4;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint32_t BigEndian16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

void AppendUnit(std::vector<uint8_t>* out, const uint8_t* unit, size_t size) {
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), unit, unit + size);
}

// The parameter sets of an 'avcC' record with start codes; its NAL length size.
bool ReadAvcConfiguration(const std::vector<uint8_t>& record, std::vector<uint8_t>* sets, uint32_t* lengthSize) {
  if (record.size() < 7 || record[0] != 1) return false;
  *lengthSize = (record[4] & 3u) + 1;
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= record.size()) return list == 1;  // a record may end before its picture sets
    const uint32_t count = list == 0 ? (record[at] & 0x1Fu) : record[at];
    ++at;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > record.size()) return false;
      const size_t size = BigEndian16(record.data() + at);
      at += 2;
      if (at + size > record.size()) return false;
      AppendUnit(sets, record.data() + at, size);
      at += size;
    }
  }
  return true;
}

// The same for an 'hvcC' record: its arrays of video, sequence and picture
// parameter sets (and whatever else it holds).
bool ReadHevcConfiguration(const std::vector<uint8_t>& record, std::vector<uint8_t>* sets, uint32_t* lengthSize) {
  if (record.size() < 23) return false;
  *lengthSize = (record[21] & 3u) + 1;
  const uint32_t arrays = record[22];
  size_t at = 23;
  for (uint32_t a = 0; a < arrays; ++a) {
    if (at + 3 > record.size()) return false;
    const uint32_t count = BigEndian16(record.data() + at + 1);
    at += 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (at + 2 > record.size()) return false;
      const size_t size = BigEndian16(record.data() + at);
      at += 2;
      if (at + size > record.size()) return false;
      AppendUnit(sets, record.data() + at, size);
      at += size;
    }
  }
  return true;
}

}  // namespace

bool TransformSubtype(DecoderCodec codec, GUID* major, GUID* subtype) {
  switch (codec) {
    case DecoderCodec::H264: *major = MFMediaType_Video; *subtype = MFVideoFormat_H264; return true;
    case DecoderCodec::Hevc: *major = MFMediaType_Video; *subtype = MFVideoFormat_HEVC; return true;
    case DecoderCodec::Aac: *major = MFMediaType_Audio; *subtype = MFAudioFormat_AAC; return true;
    case DecoderCodec::Mp3: *major = MFMediaType_Audio; *subtype = MFAudioFormat_MP3; return true;
    default: return false;
  }
}

HRESULT CreateDecoder(DecoderCodec codec, IMFTransform** transform) {
  if (!transform) return E_POINTER;
  *transform = nullptr;
  GUID major{}, subtype{};
  if (!TransformSubtype(codec, &major, &subtype)) return MF_E_TOPO_CODEC_NOT_FOUND;
  if (!TransformsAvailable()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  JoinApartment();
  MFT_REGISTER_TYPE_INFO input{major, subtype};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  const GUID category = major == MFMediaType_Video ? MFT_CATEGORY_VIDEO_DECODER : MFT_CATEGORY_AUDIO_DECODER;
  // Synchronous ones only: an asynchronous (hardware) decoder speaks by events.
  HRESULT hr = EnumTransforms(category, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER,
                              &input, nullptr, &activates, &count);
  if (FAILED(hr)) return hr;
  hr = MF_E_TOPO_CODEC_NOT_FOUND;
  for (UINT32 i = 0; i < count; ++i) {
    if (!*transform && activates[i]) {
      IMFTransform* made = nullptr;
      if (SUCCEEDED(activates[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&made))) && made) {
        *transform = made;
        hr = S_OK;
      }
    }
    if (activates[i]) activates[i]->Release();
  }
  CoTaskMemFree(activates);
  return hr;
}

bool ReadDescriptionConfigs(CTrack* track, const DecoderConfig& first, std::vector<DecoderConfig>* configs) {
  configs->assign(1, first);
  GUID major{}, subtype{};
  if (!TransformSubtype(first.codec, &major, &subtype)) return false;
  const CStsdAtom* stsd = track ? track->GetSampleDescription() : nullptr;
  const size_t count = stsd ? stsd->GetEntries().size() : 1;
  if (count > kMaxTransformDescriptions) return false;
  for (uint32_t description = 2; description <= count; ++description) {
    DecoderConfig config;
    if (!ReadDecoderConfig(track, description, &config) || !TransformSubtype(config.codec, &major, &subtype)) {
      return false;
    }
    configs->push_back(std::move(config));
  }
  return true;
}

HRESULT MakeInputType(const DecoderConfig& config, IMFMediaType** type) {
  GUID major{}, subtype{};
  if (!TransformSubtype(config.codec, &major, &subtype)) return E_INVALIDARG;
  HRESULT hr = CreateMediaType(type);
  if (FAILED(hr)) return hr;
  IMFMediaType* t = *type;
  t->SetGUID(MF_MT_MAJOR_TYPE, major);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  if (major == MFMediaType_Video) {
    if (config.width > 0 && config.height > 0) {
      t->SetUINT64(MF_MT_FRAME_SIZE, uint64_t{config.width} << 32 | config.height);
    }
    return S_OK;
  }
  const uint32_t channels = std::clamp<uint32_t>(config.channels, 1, 8);
  t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
  t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, config.sampleRate);
  if (config.codec == DecoderCodec::Aac) {
    // HEAACWAVEINFO after its WAVEFORMATEX: raw blocks (payload type 0), no
    // profile named (0xFE), then the AudioSpecificConfig.
    std::vector<uint8_t> user(12, 0);
    user[2] = 0xFE;
    user.insert(user.end(), config.extradata.begin(), config.extradata.end());
    t->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    t->SetBlob(MF_MT_USER_DATA, user.data(), static_cast<UINT32>(user.size()));
  } else if (config.codec == DecoderCodec::Mp3) {
    // MPEGLAYER3WAVEFORMAT after its WAVEFORMATEX: MPEG, padding as the
    // stream has it, one frame a block.
    uint8_t user[12] = {};
    const uint16_t id = MPEGLAYER3_ID_MPEG, frames = 1, delay = 1393, block = 0;
    const uint32_t flags = MPEGLAYER3_FLAG_PADDING_ISO;
    std::memcpy(user, &id, 2);
    std::memcpy(user + 2, &flags, 4);
    std::memcpy(user + 6, &block, 2);
    std::memcpy(user + 8, &frames, 2);
    std::memcpy(user + 10, &delay, 2);
    t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 1);
    t->SetBlob(MF_MT_USER_DATA, user, sizeof user);
  }
  return S_OK;
}

CSampleFormatter::CSampleFormatter(const DecoderConfig& config) {
  if (config.codec == DecoderCodec::H264) {
    annexB_ = ReadAvcConfiguration(config.extradata, &parameterSets_, &lengthSize_);
  } else if (config.codec == DecoderCodec::Hevc) {
    annexB_ = ReadHevcConfiguration(config.extradata, &parameterSets_, &lengthSize_);
  }
  if (!annexB_) parameterSets_.clear();
}

bool CSampleFormatter::Format(const uint8_t* data, size_t size, bool withParameterSets,
                             std::vector<uint8_t>* out) const {
  out->clear();
  if (size > kMaxSampleBytes) return false;
  if (!annexB_) {
    out->assign(data, data + size);
    return true;
  }
  if (withParameterSets) *out = parameterSets_;
  size_t at = 0;
  while (at + lengthSize_ <= size) {
    size_t length = 0;
    for (uint32_t i = 0; i < lengthSize_; ++i) length = length << 8 | data[at + i];
    at += lengthSize_;
    if (length > size - at) return false;
    if (length > 0) AppendUnit(out, data + at, length);
    at += length;
  }
  return true;
}

HRESULT MakeSample(const uint8_t* data, size_t size, int64_t time, int64_t duration, IMFSample** sample) {
  *sample = nullptr;
  IMFMediaBuffer* buffer = nullptr;
  HRESULT hr = CreateMemoryBuffer(static_cast<DWORD>(std::max<size_t>(size, 1)), &buffer);
  if (FAILED(hr)) return hr;
  BYTE* bytes = nullptr;
  DWORD max = 0;
  hr = buffer->Lock(&bytes, &max, nullptr);
  if (SUCCEEDED(hr)) {
    if (size > 0) std::memcpy(bytes, data, size);
    buffer->Unlock();
    hr = buffer->SetCurrentLength(static_cast<DWORD>(size));
  }
  if (SUCCEEDED(hr)) hr = CreateSample(sample);
  if (SUCCEEDED(hr)) hr = (*sample)->AddBuffer(buffer);
  if (SUCCEEDED(hr)) {
    (*sample)->SetSampleTime(time);
    if (duration > 0) (*sample)->SetSampleDuration(duration);
  } else {
    SafeRelease(sample);
  }
  SafeRelease(&buffer);
  return hr;
}

HRESULT GiveInput(IMFTransform* transform, IMFSample* sample, bool* notAccepting) {
  *notAccepting = false;
  const HRESULT hr = transform->ProcessInput(0, sample, 0);
  if (hr == MF_E_NOTACCEPTING) *notAccepting = true;
  return hr;
}

HRESULT PullOutput(IMFTransform* transform, IMFSample** sample) {
  *sample = nullptr;
  MFT_OUTPUT_STREAM_INFO info{};
  HRESULT hr = transform->GetOutputStreamInfo(0, &info);
  if (FAILED(hr)) return hr;
  const bool provides = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
  IMFSample* given = nullptr;
  if (!provides) {
    GUID major{};
    IMFMediaType* current = nullptr;
    if (SUCCEEDED(transform->GetOutputCurrentType(0, &current)) && current) {
      current->GetGUID(MF_MT_MAJOR_TYPE, &major);
      SafeRelease(&current);
    }
    DWORD bytes = info.cbSize;
    if (major == MFMediaType_Audio) bytes = std::max(bytes, kDefaultAudioOutputBytes);
    IMFMediaBuffer* buffer = nullptr;
    hr = CreateMemoryBuffer(std::max<DWORD>(bytes, 1), &buffer);
    if (SUCCEEDED(hr)) hr = CreateSample(&given);
    if (SUCCEEDED(hr)) hr = given->AddBuffer(buffer);
    SafeRelease(&buffer);
    if (FAILED(hr)) {
      SafeRelease(&given);
      return hr;
    }
  }
  MFT_OUTPUT_DATA_BUFFER output{};
  output.dwStreamID = 0;
  output.pSample = given;
  DWORD status = 0;
  hr = transform->ProcessOutput(0, 1, &output, &status);
  if (output.pEvents) output.pEvents->Release();
  if (SUCCEEDED(hr) && output.pSample) {
    *sample = output.pSample;
    if (given && output.pSample != given) given->Release();
    return S_OK;
  }
  if (output.pSample && output.pSample != given) output.pSample->Release();
  SafeRelease(&given);
  return SUCCEEDED(hr) ? MF_E_TRANSFORM_NEED_MORE_INPUT : hr;
}

}  // namespace mf_toolbox

#endif  // _WIN32
