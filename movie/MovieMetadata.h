// What a player shows of a movie beside its pictures and sound: the tags
// (title, artist, ...), the chapters, each track's language and name, and
// which tracks hold subtitles. Read once from the movie's atoms
// (parser/MetadataAtoms.h) and from its chapter track's samples.
//
// Chapters come from the QuickTime chapter track (a text track that another
// track references through 'tref'/'chap'), each sample one chapter from its
// presentation time for its duration; else from Nero's 'chpl' list, each
// chapter ending where the next one starts and the last at the movie's end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parser/MetadataAtoms.h"

class CMovie;
class CTrack;

struct Chapter {
  int64_t start = 0;  // 100-ns units
  int64_t end = 0;
  std::string title;  // UTF-8
};

struct TrackLabel {
  std::string language;  // ISO 639-2/T code, or the 'elng' tag
  std::string name;      // UTF-8
};

class CMovieMetadata {
 public:
  // A chapter track of more samples is read up to this many.
  static constexpr size_t kMaxChapters = 4096;
  // The chapter track is read at every load: its texts are read up to this
  // many bytes in all (a long audiobook's chapter list is a few kilobytes).
  static constexpr uint64_t kMaxChapterTextBytes = 4 * 1024 * 1024;

  explicit CMovieMetadata(CMovie* movie);

  const std::vector<metadata::Tag>& GetTags() const { return tags_; }
  // The tag's value, or null.
  const std::string* FindTag(const std::string& key) const;
  const std::vector<Chapter>& GetChapters() const { return chapters_; }
  // In file order, one per track of the movie.
  const TrackLabel& GetTrackLabel(uint32_t index) const;
  // A text track ('tx3g' or 'text') that no track names as its chapters.
  bool IsSubtitleTrack(uint32_t index) const;
  bool IsChapterTrack(uint32_t index) const;

 private:
  void ReadChapterTrack(CTrack* track);

  std::vector<metadata::Tag> tags_;
  std::vector<Chapter> chapters_;
  std::vector<TrackLabel> labels_;
  std::vector<bool> subtitle_;
  std::vector<bool> chapter_;
};

// A text track's sample entry format ('tx3g' or 'text'); 0 for other tracks.
FourCC GetTextFormat(CTrack* track);

// A stored text sample can hold styles and boxes after its text, which no
// line needs: only its 16-bit length and the text it counts are read.
constexpr uint32_t kMaxTextSampleBytes = 2 + 65535;

// The text of a 'tx3g' or 'text' sample: its 16-bit length and the text
// (UTF-8, or UTF-16 after a byte-order mark; Mac Roman for a QuickTime text
// sample that is not UTF-8), as well-formed UTF-8 with its line breaks as
// "\n". Empty for an empty sample.
std::string DecodeTextSample(const uint8_t* data, size_t size, FourCC format);
// Reads sample index of the track and decodes it; false when it cannot be read.
bool ReadTextSample(CTrack* track, uint32_t index, std::string* text);
