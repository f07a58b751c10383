// Source readers of the movie file over Media Foundation (see
// MediaFoundationReader.h). Built only for Windows.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationReader.h"

#include <mfapi.h>
#include <propvarutil.h>

#include "toolbox/mediafoundation/MediaFoundationLibrary.h"

namespace mf_toolbox {

// Media Foundation needs COM on the calling thread.
void JoinApartment() {
  thread_local bool joined = false;
  if (joined) return;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  joined = true;
}

HRESULT OpenReader(const std::wstring& path, REFGUID majorType, int rank, IMFSourceReader** reader,
                   DWORD* stream) {
  JoinApartment();
  *reader = nullptr;
  IMFAttributes* attributes = nullptr;
  HRESULT hr = CreateAttributes(&attributes, 2);
  if (SUCCEEDED(hr)) {
    // Lets the reader put a colour converter behind the decoder when its
    // output is not a format asked for.
    attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
  }
  hr = CreateSourceReaderFromURL(path.c_str(), attributes, reader);
  SafeRelease(&attributes);
  if (FAILED(hr)) return hr;
  (*reader)->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  int seen = 0;
  DWORD chosen = majorType == MFMediaType_Video ? static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)
                                                : static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
  for (DWORD index = 0; index < 64; ++index) {
    IMFMediaType* type = nullptr;
    if (FAILED((*reader)->GetNativeMediaType(index, 0, &type))) break;
    GUID major{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    SafeRelease(&type);
    if (major != majorType) continue;
    if (seen++ == rank) {
      chosen = index;
      break;
    }
    if (seen == 1) chosen = index;
  }
  hr = (*reader)->SetStreamSelection(chosen, TRUE);
  if (FAILED(hr)) {
    SafeRelease(reader);
    return hr;
  }
  *stream = chosen;
  return S_OK;
}

std::vector<SoundFormat> SoundFormats(IMFSourceReader* reader) {
  std::vector<SoundFormat> formats;
  for (DWORD index = 0; index < 64; ++index) {
    IMFMediaType* type = nullptr;
    if (FAILED(reader->GetNativeMediaType(index, 0, &type))) break;
    GUID major{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    if (major == MFMediaType_Audio) {
      SoundFormat format;
      UINT32 value = 0;
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &value)) && value <= kMaxChannels) {
        format.channels = value;
      }
      if (SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &value)) && value <= 4000000) format.rate = value;
      formats.push_back(format);
    }
    SafeRelease(&type);
  }
  return formats;
}

HRESULT SeekReader(IMFSourceReader* reader, int64_t position) {
  PROPVARIANT where;
  PropVariantInit(&where);
  where.vt = VT_I8;
  where.hVal.QuadPart = position < 0 ? 0 : position;
  const HRESULT hr = reader->SetCurrentPosition(GUID_NULL, where);
  PropVariantClear(&where);
  return hr;
}

}  // namespace mf_toolbox

#endif  // _WIN32
