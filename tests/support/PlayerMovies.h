// Movies with what players show beside pictures and sound, made by the
// ffmpeg command line at test time, and ffprobe's view of their tags,
// stream languages and chapters: the oracle for the metadata, chapter,
// subtitle and track choice tests.
//
//   "multi.mp4": MPEG-4 video, two AAC tracks (440 Hz in English, 880 Hz in
//     French), a mov_text subtitle track made from kSubtitleSource, three
//     chapters from an ffmetadata file (a chapter track and 'chpl'), a title,
//     an artist, a copyright and a comment
//   "tagged.m4a": AAC with an 'ilst' of title, artist, album, ..., track 3/9
//   "classic.mov": QuickTime user data text atoms, a Macintosh language code
//   "keys.mov": QuickTime metadata keys ('keys' and 'ilst')
// Each is made once per process in ffmpeg_fixtures::TemporaryFolder().
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tests/support/FfmpegFixtures.h"

namespace player_movies {

struct SrtCue {
  int64_t start = 0;  // 100-ns units
  int64_t stop = 0;
  std::string text;  // lines joined by "\n"
};

// The subtitles the "multi" movie is made from, as an .srt file.
extern const char kSubtitleSource[];
std::vector<SrtCue> ParseSrt(const std::string& srt);

struct ProbedChapter {
  int64_t startMs = 0, endMs = 0;
  std::string title;
};

struct PlayerMovie {
  std::string path;
  std::map<std::string, std::string> formatTags;  // ffprobe's, without the 'ftyp' fields
  std::vector<std::string> streamLanguages;       // per stream ("und" when none)
  std::vector<std::string> streamTypes;           // "video", "audio", "subtitle", "data"
  std::vector<ProbedChapter> chapters;
};

ffmpeg_fixtures::MovieStatus GetPlayerMovie(const std::string& name, const PlayerMovie** movie, std::string* message);

}  // namespace player_movies

#define HALVANE_PLAYER_MOVIE(var, name)                                                                    \
  const ::player_movies::PlayerMovie* var = nullptr;                                                       \
  do {                                                                                                     \
    std::string halvane_message_;                                                                          \
    const auto halvane_status_ = ::player_movies::GetPlayerMovie(name, &var, &halvane_message_);           \
    if (halvane_status_ == ::ffmpeg_fixtures::MovieStatus::Unavailable) GTEST_SKIP() << halvane_message_;  \
    ASSERT_EQ(halvane_status_, ::ffmpeg_fixtures::MovieStatus::Ready) << halvane_message_;                 \
  } while (0)
