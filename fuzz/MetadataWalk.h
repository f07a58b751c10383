// The walk over what a player shows of a movie, beside the model's walk
// (fuzz/MovieWalk.h), for every input of the movie targets and the
// regression tests: the tags, chapters and track labels of CMovieMetadata,
// the text of up to kMaxTextSamplesVisited samples of every text track, and
// the text decoders on the input's own bytes. Whatever the bytes, every text
// handed on is well-formed UTF-8 without NUL within its limit, and converts
// to UTF-16 without an unpaired surrogate; well-formed UTF-8 within the limit
// passes unchanged.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/MovieWalk.h"
#include "movie/MovieFile.h"
#include "movie/MovieMetadata.h"
#include "movie/Track.h"
#include "parser/TextEncoding.h"

namespace fuzz {

constexpr uint32_t kMaxTextSamplesVisited = 64;

namespace walk {

// Well-formed UTF-8 no longer than limit, whose UTF-16 form pairs every surrogate.
inline void CheckText(const std::string& value, size_t limit = text::kMaxTextBytes) {
  FUZZ_CHECK(value.size() <= limit);
  FUZZ_CHECK(text::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  const std::u16string wide = text::Utf8ToUtf16(value);
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t unit = wide[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      FUZZ_CHECK(i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
      ++i;
    } else {
      FUZZ_CHECK(unit < 0xDC00 || unit > 0xDFFF);
    }
  }
}

// Every decoder on the bytes, with the default limit and a small one that
// cuts inside characters.
inline void WalkTextDecoders(const uint8_t* data, size_t size) {
  const size_t length = std::min<size_t>(size, 4096);
  for (const size_t limit : {text::kMaxTextBytes, size_t{7}}) {
    CheckText(text::FromUtf8(data, length, limit), limit);
    CheckText(text::FromUtf16(data, length, true, limit), limit);
    CheckText(text::FromUtf16(data, length, false, limit), limit);
    CheckText(text::FromMacRoman(data, length, limit), limit);
    CheckText(text::FromUtf8OrUtf16(data, length, limit), limit);
    CheckText(text::FromUtf8OrMacRoman(data, length, limit), limit);
  }
  if (text::IsWellFormedUtf8(data, length)) {
    FUZZ_CHECK(text::FromUtf8(data, length) == std::string(reinterpret_cast<const char*>(data), length));
    FUZZ_CHECK(text::FromUtf8OrMacRoman(data, length) == std::string(reinterpret_cast<const char*>(data), length));
  }
  CheckText(DecodeTextSample(data, size, "tx3g"_4cc));
  CheckText(DecodeTextSample(data, size, "text"_4cc));
}

}  // namespace walk

inline void ExerciseMetadata(CMovieFile* file, const uint8_t* data, size_t size) {
  walk::WalkTextDecoders(data, size);
  CMovie* movie = file ? file->GetMovie() : nullptr;
  if (!movie) return;
  const CMovieMetadata metadata(movie);
  for (const metadata::Tag& tag : metadata.GetTags()) {
    walk::CheckText(tag.key);
    walk::CheckText(tag.value);
    FUZZ_CHECK(metadata.FindTag(tag.key) != nullptr);
  }
  FUZZ_CHECK(metadata.GetChapters().size() <= std::max(CMovieMetadata::kMaxChapters, metadata::kMaxNeroChapters));
  for (const Chapter& chapter : metadata.GetChapters()) {
    FUZZ_CHECK(chapter.start <= chapter.end);
    walk::CheckText(chapter.title);
  }
  for (uint32_t i = 0; i < movie->GetTrackCount(); ++i) {
    const TrackLabel& label = metadata.GetTrackLabel(i);
    FUZZ_CHECK(!label.language.empty());
    walk::CheckText(label.language);
    walk::CheckText(label.name);
    FUZZ_CHECK(!(metadata.IsSubtitleTrack(i) && metadata.IsChapterTrack(i)));
    CTrack* track = movie->GetTrack(i);
    const bool isText = GetTextFormat(track) != 0;
    FUZZ_CHECK(isText || (!metadata.IsSubtitleTrack(i) && !metadata.IsChapterTrack(i)));
    if (!isText || !track->HasSampleTable()) continue;
    const uint32_t samples = std::min(track->GetSampleCount(), kMaxTextSamplesVisited);
    for (uint32_t s = 0; s < samples; ++s) {
      std::string line;
      if (ReadTextSample(track, s, &line)) walk::CheckText(line);
    }
  }
}

}  // namespace fuzz
