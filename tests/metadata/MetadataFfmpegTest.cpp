// Tags, track languages and names and chapters as the movie model reads
// them, against ffprobe on movies ffmpeg makes at test time: every format
// tag ffprobe lists (the 'ftyp' fields aside) with its value, each stream's
// language tag, and each chapter's start, end and title to the millisecond.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "movie/Movie.h"
#include "movie/MovieMetadata.h"
#include "tests/support/PlayerMovies.h"

namespace {

class MovieTagsTest : public testing::TestWithParam<const char*> {};

TEST_P(MovieTagsTest, TagsAndLanguagesAreFfprobes) {
  HALVANE_PLAYER_MOVIE(movie, GetParam());
  int32_t status = -1;
  const auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_TRUE(file && status >= 0);
  const CMovieMetadata metadata(file->GetMovie());

  std::map<std::string, std::string> tags;
  for (const metadata::Tag& tag : metadata.GetTags()) tags[tag.key] = tag.value;
  // ffmpeg writes a QuickTime comment twice, as '\xA9cmt' and '\xA9des'
  // (the description atom), and reads only the first: the description is ours alone.
  if (movie->formatTags.count("description") == 0 && tags.count("description") && movie->formatTags.count("comment"))
    EXPECT_EQ(tags["description"], movie->formatTags.at("comment"));
  if (movie->formatTags.count("description") == 0) tags.erase("description");
  EXPECT_EQ(tags, movie->formatTags);

  // ffprobe lists the tracks in file order, the chapter track as a data stream.
  ASSERT_EQ(file->GetTrackCount(), movie->streamLanguages.size());
  for (uint32_t i = 0; i < file->GetTrackCount(); ++i)
    EXPECT_EQ(metadata.GetTrackLabel(i).language, movie->streamLanguages[i]) << "track " << i;
}

INSTANTIATE_TEST_SUITE_P(Movies, MovieTagsTest,
                         testing::Values("multi.mp4", "tagged.m4a", "classic.mov", "keys.mov"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(MovieChaptersTest, ChaptersAreFfprobesToTheMillisecond) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  int32_t status = -1;
  const auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_TRUE(file && status >= 0);
  const CMovieMetadata metadata(file->GetMovie());
  ASSERT_EQ(movie->chapters.size(), 3u);
  ASSERT_EQ(metadata.GetChapters().size(), movie->chapters.size());
  for (size_t i = 0; i < movie->chapters.size(); ++i) {
    const Chapter& chapter = metadata.GetChapters()[i];
    EXPECT_EQ(chapter.start / 10000, movie->chapters[i].startMs) << i;
    EXPECT_EQ(chapter.end / 10000, movie->chapters[i].endMs) << i;
    EXPECT_EQ(chapter.title, movie->chapters[i].title) << i;
  }
}

TEST(MovieChaptersTest, SubtitleAndChapterTracksAreTold) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  int32_t status = -1;
  const auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_TRUE(file && status >= 0);
  const CMovieMetadata metadata(file->GetMovie());
  ASSERT_EQ(file->GetTrackCount(), movie->streamTypes.size());
  for (uint32_t i = 0; i < file->GetTrackCount(); ++i) {
    EXPECT_EQ(metadata.IsSubtitleTrack(i), movie->streamTypes[i] == "subtitle") << i;
    // ffprobe shows the chapter track as a data stream.
    EXPECT_EQ(metadata.IsChapterTrack(i), movie->streamTypes[i] == "data") << i;
  }
  // The audio tracks are named by their handlers, as ffmpeg names them.
  EXPECT_EQ(metadata.GetTrackLabel(1).name, "SoundHandler");
}

}  // namespace
