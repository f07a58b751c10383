#include "compressed/SubtitleStreamPin.h"

#include <cstring>

#include "dshow/PlayerInterfaces.h"
#include "movie/Movie.h"
#include "movie/Track.h"
#include "parser/MetadataAtoms.h"
#include "parser/TextEncoding.h"

void BuildSubtitleMediaType(const std::string& language, const std::string& name, CMediaType* type) {
  type->InitMediaType();
  type->SetType(&kMediaTypeSubtitle);
  type->SetSubtype(&kMediaSubtypeUtf8);
  type->SetFormatType(&kFormatSubtitleInfo);
  type->SetVariableSize();
  type->SetTemporalCompression(FALSE);
  SUBTITLEINFO info{};
  info.dwOffset = sizeof(SUBTITLEINFO);
  for (size_t i = 0; i < 3 && i < language.size(); ++i) info.IsoLang[i] = language[i];
  const std::u16string wide = text::Utf8ToUtf16(name);
  const size_t units = std::min<size_t>(wide.size(), 255);
  // A surrogate pair is not cut in two.
  const size_t kept = units > 0 && units < wide.size() && wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF ? units - 1 : units;
  for (size_t i = 0; i < kept; ++i) info.TrackName[i] = static_cast<WCHAR>(wide[i]);
  type->SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof info);
}

CSubtitleStreamPin::CSubtitleStreamPin(CTrack* track, CMovie* movie, const CMovieMetadata* metadata, CSource* filter,
                                       LPCWSTR name, HRESULT* status)
    : CCompressedStreamPin(track, filter, name, status), movie_(movie), metadata_(metadata) {}

uint32_t CSubtitleStreamPin::BuildSubtitleTypes() {
  std::vector<uint8_t> prefix;
  std::vector<CMediaType>* types = GetMutableMediaTypes();
  types->clear();
  return BuildTypesFor(GetTrack(), types, &prefix);
}

uint32_t CSubtitleStreamPin::BuildTypesFor(CTrack* track, std::vector<CMediaType>* types, std::vector<uint8_t>*) {
  if (GetTextFormat(track) == 0) return 0;
  uint32_t index = 0;
  while (index < movie_->GetTrackCount() && movie_->GetTrack(index) != track) ++index;
  // The format block names an ISO 639-2 code: the 'mdhd' one, also where 'elng' is a longer tag.
  const std::string language = metadata::LanguageFromCode(metadata::ReadMediaLanguageCode(track->GetTrakAtom()));
  CMediaType type;
  BuildSubtitleMediaType(language, metadata_->GetTrackLabel(index).name, &type);
  types->push_back(type);
  return 1;
}

HRESULT CSubtitleStreamPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  return SetOneBuffer(allocator, request, text::kMaxTextBytes);
}

HRESULT CSubtitleStreamPin::ReadSampleData(uint32_t index, BYTE* buffer, uint32_t capacity, uint32_t* size,
                                           bool* skip) {
  std::string line;
  if (!ReadTextSample(GetTrack(), index, &line)) return S_FALSE;
  // An empty sample ends the line before it: nothing is shown until the next.
  *skip = line.empty();
  *size = static_cast<uint32_t>(std::min<size_t>(line.size(), capacity));
  std::memcpy(buffer, line.data(), *size);
  return S_OK;
}
