// An output pin for a text track ('tx3g' or QuickTime 'text'): each sample's
// text as UTF-8 in one media sample with its own start and stop on the
// track's presentation time line, in the media type FFmpeg-based DirectShow
// subtitle renderers take (MEDIATYPE_Subtitle, MEDIASUBTYPE_UTF8, a
// SUBTITLEINFO block with the language and the track's name). Empty samples,
// which end the line before them, are not delivered. Seeking, stops and
// track switches are the compressed stream pin's.
#pragma once
#include <string>

#include "compressed/CompressedStreamPin.h"
#include "movie/MovieMetadata.h"

class CMovie;

class CSubtitleStreamPin : public CCompressedStreamPin {
 public:
  // metadata: the labels of movie's tracks; both outlive the pin.
  CSubtitleStreamPin(CTrack* track, CMovie* movie, const CMovieMetadata* metadata, CSource* filter, LPCWSTR name,
                     HRESULT* status);

  // The pin's media type; 0 when the track is not a text track.
  uint32_t BuildSubtitleTypes();
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

 protected:
  uint32_t BuildTypesFor(CTrack* track, std::vector<CMediaType>* types, std::vector<uint8_t>* prefix) override;
  HRESULT ReadSampleData(uint32_t index, BYTE* buffer, uint32_t capacity, uint32_t* size, bool* skip) override;

 private:
  CMovie* movie_;
  const CMovieMetadata* metadata_;
};

// The subtitle media type for a track of that language (ISO 639-2) and name.
void BuildSubtitleMediaType(const std::string& language, const std::string& name, CMediaType* type);
