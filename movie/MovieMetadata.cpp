#include "movie/MovieMetadata.h"

#include <algorithm>

#include "movie/Movie.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"
#include "parser/ParseStatus.h"
#include "parser/TextEncoding.h"

FourCC GetTextFormat(CTrack* track) {
  CStsdAtom* stsd = track ? track->GetSampleDescription() : nullptr;
  if (!stsd || stsd->GetEntries().empty()) return 0;
  const FourCC format = stsd->GetEntries()[0]->GetType();
  return format == "tx3g"_4cc || format == "text"_4cc ? format : 0;
}

std::string DecodeTextSample(const uint8_t* data, size_t size, FourCC format) {
  if (size < 2) return {};
  const size_t length = std::min<size_t>(static_cast<size_t>(data[0] << 8 | data[1]), size - 2);
  const uint8_t* body = data + 2;
  std::string decoded;
  const bool bom = length >= 2 && ((body[0] == 0xFE && body[1] == 0xFF) || (body[0] == 0xFF && body[1] == 0xFE));
  if (bom || format == "tx3g"_4cc)
    decoded = text::FromUtf8OrUtf16(body, length);
  else
    decoded = text::FromUtf8OrMacRoman(body, length);
  // Line breaks as "\n": QuickTime text breaks lines with carriage returns.
  std::string out;
  out.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out.push_back(decoded[i]);
    }
  }
  return out;
}

bool ReadTextSample(CTrack* track, uint32_t index, std::string* text) {
  uint64_t offset = 0;
  uint32_t size = 0;
  int32_t status = ParseOk;
  track->LocateSample(index, &offset, &size, &status);
  if (status < 0) return false;
  // A longer sample is read as far as its text can reach (two bytes of length and 65535 of text).
  std::vector<uint8_t> bytes(std::min(size, kMaxTextSampleBytes));
  uint32_t got = static_cast<uint32_t>(bytes.size());
  if (got == 0) {
    text->clear();
    return true;
  }
  if (size > kMaxTextSampleBytes) {
    CMovie* movie = GetOwningMovie(track->GetTrakAtom());
    CByteStream* file = movie ? movie->GetStream(0, &status) : nullptr;
    if (!file) return false;
    CStreamUnit unit(file);
    file->SeekTo(offset, &status);
    if (status < 0) return false;
    file->Read(bytes.data(), got, &status);
    if (status < 0) return false;
  } else {
    track->ReadSample(index, bytes.data(), &got, &status);
    if (status < 0) return false;
  }
  *text = DecodeTextSample(bytes.data(), got, GetTextFormat(track));
  return true;
}

CMovieMetadata::CMovieMetadata(CMovie* movie) {
  if (!movie) return;
  CAtom* moov = nullptr;
  for (CAtom* atom = movie->GetFirstAtom(); atom; atom = atom->GetNextSibling())
    if (atom->GetType() == "moov"_4cc) {
      moov = atom;
      break;
    }
  tags_ = metadata::ReadMovieTags(moov);

  const uint32_t count = movie->GetTrackCount();
  labels_.resize(count);
  subtitle_.assign(count, false);
  chapter_.assign(count, false);
  std::vector<uint32_t> chapterIds;
  for (uint32_t i = 0; i < count; ++i) {
    CAtom* trak = movie->GetTrack(i)->GetTrakAtom();
    labels_[i].language = metadata::ReadTrackLanguage(trak);
    labels_[i].name = metadata::ReadTrackName(trak);
    for (uint32_t id : metadata::ReadTrackReferences(trak, "chap"_4cc))
      if (chapterIds.size() < metadata::kMaxItems) chapterIds.push_back(id);
  }
  CTrack* chapterTrack = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    CTrack* track = movie->GetTrack(i);
    if (GetTextFormat(track) == 0) continue;
    if (std::find(chapterIds.begin(), chapterIds.end(), track->GetTrackId()) != chapterIds.end()) {
      chapter_[i] = true;
      if (!chapterTrack) chapterTrack = track;
    } else {
      subtitle_[i] = true;
    }
  }
  if (chapterTrack) ReadChapterTrack(chapterTrack);
  if (chapters_.empty()) {
    const std::vector<metadata::NeroChapter> nero = metadata::ReadNeroChapters(moov);
    const int64_t movieEnd = movie->GetMovieDuration(kReferenceTimeScale);
    for (size_t i = 0; i < nero.size(); ++i) {
      const int64_t end = i + 1 < nero.size() ? nero[i + 1].start : std::max(movieEnd, nero[i].start);
      chapters_.push_back({nero[i].start, std::max(end, nero[i].start), nero[i].title});
    }
  }
}

void CMovieMetadata::ReadChapterTrack(CTrack* track) {
  const uint32_t samples = track->GetSampleCount();
  if (samples == 0xFFFFFFFF) return;
  uint64_t textBytes = 0;
  for (uint32_t i = 0; i < samples && chapters_.size() < kMaxChapters; ++i) {
    int32_t status = ParseOk;
    uint64_t offset = 0;
    uint32_t size = 0;
    track->LocateSample(i, &offset, &size, &status);
    if (status < 0) break;
    textBytes += std::min(size, kMaxTextSampleBytes);
    if (textBytes > kMaxChapterTextBytes) break;
    const int64_t start = track->GetPresentationTime(i, kReferenceTimeScale, &status);
    if (status < 0) break;
    const int64_t duration = track->GetSampleDuration(i, kReferenceTimeScale, &status);
    if (status < 0) break;
    std::string title;
    if (!ReadTextSample(track, i, &title)) break;
    int64_t end;
    if (__builtin_add_overflow(start, duration, &end)) end = INT64_MAX;
    chapters_.push_back({start, end, std::move(title)});
  }
}

const std::string* CMovieMetadata::FindTag(const std::string& key) const {
  for (const metadata::Tag& tag : tags_)
    if (tag.key == key) return &tag.value;
  return nullptr;
}

const TrackLabel& CMovieMetadata::GetTrackLabel(uint32_t index) const {
  static const TrackLabel kNone{"und", ""};
  return index < labels_.size() ? labels_[index] : kNone;
}

bool CMovieMetadata::IsSubtitleTrack(uint32_t index) const { return index < subtitle_.size() && subtitle_[index]; }
bool CMovieMetadata::IsChapterTrack(uint32_t index) const { return index < chapter_.size() && chapter_[index]; }
