#include "compressed/TrackSource.h"

#include <string>

#include "movie/Track.h"
#include "platform/WidePath.h"

CTrackSource::CTrackSource(const char16_t* path, int32_t* status)
    : CSource(nullptr, nullptr, CLSID_NULL) {
  file_ = std::make_unique<CMovieFile>(path, status);
}

CTrackSource::~CTrackSource() {
  // The pins go before the movie whose tracks they stream.
  while (!m_paStreams.empty()) delete m_paStreams.back();
}

CCompressedStreamPin* CTrackSource::AddTrackPin(uint32_t trackIndex, HRESULT* hr) {
  CTrack* track = file_->GetTrack(trackIndex);
  if (!track) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  std::u16string name = track->GetKind() == TrackKindVideo   ? u"Video Output"
                        : track->GetKind() == TrackKindAudio ? u"Audio Output"
                                                             : u"Track " + Utf8ToUtf16(std::to_string(trackIndex));
  *hr = S_OK;
  auto* pin = new CCompressedStreamPin(track, this, reinterpret_cast<LPCWSTR>(name.c_str()), hr);
  if (FAILED(*hr) || pin->BuildMediaTypes() == 0) {
    if (SUCCEEDED(*hr)) *hr = VFW_E_TYPE_NOT_ACCEPTED;
    delete pin;
    return nullptr;
  }
  return pin;
}
