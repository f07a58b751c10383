// The filter's load over a scripted toolbox: the failures of the toolbox's
// start-up and opening map to the filter's own codes, a file the toolbox
// opens but the parser cannot read gives decoded pins only, and a movie the
// parser reads loads without a decoding layer for its compressed pins.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "filter/MovieSourceFilter.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ScriptedToolbox.h"

namespace {

// What the next toolbox the filter makes will be like.
scripted::Movie g_movie;
scripted::Faults g_faults;

std::unique_ptr<qt::IMovieToolbox> MakeScriptedToolbox() {
  auto toolbox = std::make_unique<scripted::ScriptedToolbox>(g_movie);
  toolbox->Fault() = g_faults;
  return toolbox;
}

scripted::Movie VideoAndSoundMovie() {
  scripted::Movie movie;
  movie.box = {0, 0, 6, 8};
  movie.tracks.push_back({true, scripted::VideoMedia(10, 60, 600, 8, 6)});
  movie.tracks.push_back({true, scripted::SoundMedia(44100, 44100, 2)});
  movie.audio.frames = 44100;
  return movie;
}

// A file that is no movie for the parser (the scripted toolbox opens anything).
std::string NotAMovie() {
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/not-a-movie.mov";
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fputs("this is plain text, not atoms", file);
  std::fclose(file);
  return path;
}

HRESULT LoadWith(CMovieSourceFilter* filter, const std::string& path) {
  const std::u16string wide = Utf8ToUtf16(path);
  return filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
}

struct ScriptedFilter {
  ScriptedFilter() : filter(new CMovieSourceFilter(nullptr, &hr, MakeScriptedToolbox)) {
    filter->NonDelegatingAddRef();
  }
  ~ScriptedFilter() { filter->NonDelegatingRelease(); }
  HRESULT hr = S_OK;
  CMovieSourceFilter* filter;
};

TEST(MovieSourceFilterScripted, ToolboxFailuresMapToTheFiltersCodes) {
  struct Case {
    const char* name;
    void (*fault)(scripted::Faults*);
    HRESULT expected;
  };
  const Case cases[] = {
      {"media layer fails", [](scripted::Faults* f) { f->initializeStatus = -1; }, E_MOVIE_QT_INIT},
      {"version 6.5", [](scripted::Faults* f) { f->version = 0x06500000; }, E_MOVIE_QT_VERSION},
      {"version query fails", [](scripted::Faults* f) { f->gestaltStatus = -5550; }, E_FAIL},
      {"open fails", [](scripted::Faults* f) { f->openStatus = qt::fnfErr; }, E_MOVIE_QT_OPEN},
      {"no movie in the file", [](scripted::Faults* f) { f->newMovieStatus = qt::invalidMovie; }, E_MOVIE_QT_OPEN},
  };
  for (const Case& c : cases) {
    g_movie = VideoAndSoundMovie();
    g_faults = {};
    c.fault(&g_faults);
    ScriptedFilter held;
    EXPECT_EQ(LoadWith(held.filter, NotAMovie()), c.expected) << c.name;
    EXPECT_EQ(held.filter->GetPinCount(), 0) << c.name;
    LPOLESTR name = nullptr;
    EXPECT_EQ(held.filter->GetCurFile(&name, nullptr), E_FAIL) << c.name;
  }
  g_faults = {};
}

// Without a decoding layer (Windows without Media Foundation) a movie the
// parser reads still loads: no decoded pins, the parser's stream information,
// and compressed pins on request. What the parser cannot read fails as the
// decoding layer's absence.
TEST(MovieSourceFilterScripted, AMovieLoadsWithoutTheDecodingLayerForItsCompressedPins) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  g_movie = VideoAndSoundMovie();
  g_faults = {};
  g_faults.initializeStatus = -1;
  ScriptedFilter held;
  ASSERT_EQ(LoadWith(held.filter, movie->path), S_OK);
  EXPECT_EQ(held.filter->GetPinCount(), 0);
  EXPECT_FALSE(held.filter->IsQuickTimeOpened());
  LPOLESTR name = nullptr;
  ASSERT_EQ(held.filter->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<const char16_t*>(name)), movie->path);
  CoTaskMemFree(name);
  VideoStreamInfo video{};
  ASSERT_EQ(held.filter->GetVideoStreamInfo(&video), S_OK);
  EXPECT_GT(video.pictureWidth, 0u);
  MovieInfo info{};
  EXPECT_EQ(held.filter->GetMovieInfo(&info), S_OK);
  AudioStreamInfo audio{};
  EXPECT_EQ(held.filter->GetAudioStreamInfo(&audio), S_OK);
  ASSERT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
  ASSERT_EQ(held.filter->GetPinCount(), 2);
  for (int i = 0; i < 2; ++i) {
    CMediaType type;
    ASSERT_EQ(held.filter->GetPin(i)->GetMediaType(0, &type), S_OK);
    EXPECT_NE(*type.Subtype(), MEDIASUBTYPE_RGB24);
    EXPECT_NE(*type.Subtype(), MEDIASUBTYPE_PCM);
  }
  // The next load of something the parser cannot read drops the movie.
  EXPECT_EQ(LoadWith(held.filter, NotAMovie()), E_MOVIE_QT_INIT);
  EXPECT_EQ(held.filter->GetPinCount(), 0);
  EXPECT_EQ(held.filter->GetCurFile(&name, nullptr), E_FAIL);
  g_faults = {};
}

TEST(MovieSourceFilterScripted, AFileOnlyTheToolboxReadsGivesDecodedPinsAndNoStreamInformation) {
  g_movie = VideoAndSoundMovie();
  g_faults = {};
  ScriptedFilter held;
  ASSERT_EQ(LoadWith(held.filter, NotAMovie()), S_OK);
  EXPECT_EQ(held.filter->GetPinCount(), 2);
  MovieInfo info{};
  EXPECT_EQ(held.filter->GetMovieInfo(&info), E_FAIL);
  VideoStreamInfo video{};
  EXPECT_EQ(held.filter->GetVideoStreamInfo(&video), E_FAIL);
  EXPECT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), E_MOVIE_NOT_PARSED);
  EXPECT_EQ(held.filter->CreateCompressedPins(FALSE, FALSE), E_MOVIE_NOT_PARSED);
  EXPECT_EQ(held.filter->GetPinCount(), 2);
}

TEST(MovieSourceFilterScripted, OnlyEnabledSoundAndVideoTracksMakePins) {
  g_movie = VideoAndSoundMovie();
  g_movie.tracks[1].enabled = false;
  g_faults = {};
  ScriptedFilter held;
  ASSERT_EQ(LoadWith(held.filter, NotAMovie()), S_OK);
  ASSERT_EQ(held.filter->GetPinCount(), 1);
  CMediaType type;
  ASSERT_EQ(held.filter->GetPin(0)->GetMediaType(0, &type), S_OK);
  EXPECT_EQ(*type.Type(), MEDIATYPE_Video);
}

}  // namespace
