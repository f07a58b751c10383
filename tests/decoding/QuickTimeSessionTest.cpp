// The movie session over a scripted toolbox: start-up and shut-down, opening
// a movie by its wide path, the walk that chooses the video and audio media and
// the figures it records, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/decoding/ScriptedSession.h"

using namespace session_test;

namespace {

std::vector<std::string> Without(std::vector<std::string> log, const std::vector<std::string>& names) {
  log.erase(std::remove_if(
                log.begin(), log.end(),
                [&](const std::string& call) { return std::find(names.begin(), names.end(), call) == names.end(); }),
            log.end());
  return log;
}

}  // namespace

TEST(SessionStartTest, StartsOnceAndStopsWhenDestroyed) {
  ScriptedSession s = MakeSession(VideoMovie(2, 4, 2));
  std::vector<std::string> shutDown;
  s.toolbox->WhenDestroyed([&](const scripted::ScriptedToolbox& toolbox) { shutDown = toolbox.Log(); });
  ASSERT_EQ(s.session->InitialiseQuickTime(), 0);
  EXPECT_TRUE(s.session->IsInitialised());
  EXPECT_EQ(s.toolbox->Log(), (std::vector<std::string>{"InitializeMediaLayer", "Gestalt", "EnterMovies"}));
  EXPECT_EQ(s.session->InitialiseQuickTime(), 0);
  EXPECT_EQ(s.toolbox->Log().size(), 3u);
  s.session.reset();
  ASSERT_GE(shutDown.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(shutDown.end() - 2, shutDown.end()),
            (std::vector<std::string>{"ExitMovies", "TerminateMediaLayer"}));
}

struct StartCase {
  const char* name;
  qt::OSErr initializeStatus;
  qt::OSErr gestaltStatus;
  int32_t version;
  int32_t expected;
  std::vector<std::string> calls;
};

TEST(SessionStartTest, FailuresAndVersions) {
  const std::vector<StartCase> cases = {
      {"media layer fails", -2093, 0, 0x07738000, -1, {"InitializeMediaLayer"}},
      {"version query fails", 0, -5551, 0x07738000, -5551, {"InitializeMediaLayer", "Gestalt", "TerminateMediaLayer"}},
      {"version 6.5.2", 0, 0, 0x06528000, -5, {"InitializeMediaLayer", "Gestalt", "TerminateMediaLayer"}},
      {"negative version",
       0,
       0,
       static_cast<int32_t>(0x87000000),
       -5,
       {"InitializeMediaLayer", "Gestalt", "TerminateMediaLayer"}},
      {"version 7.0 exactly", 0, 0, 0x07000000, 0, {"InitializeMediaLayer", "Gestalt", "EnterMovies"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Faults faults;
    faults.initializeStatus = c.initializeStatus;
    faults.gestaltStatus = c.gestaltStatus;
    faults.version = c.version;
    ScriptedSession s = MakeSession(VideoMovie(2, 4, 2), faults);
    std::vector<std::string> shutDown;
    s.toolbox->WhenDestroyed([&](const scripted::ScriptedToolbox& toolbox) { shutDown = toolbox.Log(); });
    EXPECT_EQ(s.session->InitialiseQuickTime(), c.expected);
    EXPECT_EQ(s.toolbox->Log(), c.calls);
    EXPECT_EQ(s.session->IsInitialised(), c.expected == 0);
    s.session.reset();
    // A session that did not start does not stop the toolbox again.
    EXPECT_EQ(std::count(shutDown.begin(), shutDown.end(), "ExitMovies"), c.expected == 0 ? 1 : 0);
  }
}

TEST(SessionOpenTest, OpensReadOnlyAsActiveMovieAndClosesTheFile) {
  ScriptedSession s = MakeSession(VideoMovie(2, 4, 2));
  ASSERT_EQ(s.session->OpenMovie(u"/movies/clip.mov"), 0);
  EXPECT_TRUE(s.session->IsInitialised());
  EXPECT_TRUE(s.session->HasMovie());
  EXPECT_EQ(s.toolbox->OpenedPaths(), std::vector<std::string>{"/movies/clip.mov"});
  EXPECT_EQ(s.toolbox->OpenPermissions(), std::vector<int8_t>{1});
  EXPECT_EQ(s.toolbox->NewMovieFlags(), std::vector<uint16_t>{1});
  EXPECT_EQ(Without(s.toolbox->Log(), {"EnterMovies", "OpenMovieFile", "NewMovieFromFile", "CloseMovieFile"}),
            (std::vector<std::string>{"EnterMovies", "OpenMovieFile", "NewMovieFromFile", "CloseMovieFile"}));
  EXPECT_EQ(std::u16string(s.session->GetMoviePath()), u"/movies/clip.mov");
}

TEST(SessionOpenTest, AnOldToolboxIsRefusedBeforeTheFile) {
  scripted::Faults faults;
  faults.version = 0x06000000;
  ScriptedSession s = MakeSession(VideoMovie(2, 4, 2), faults);
  EXPECT_EQ(s.session->OpenMovie(u"clip.mov"), kSessionOldToolbox);
  EXPECT_EQ(s.toolbox->CountOf("OpenMovieFile"), 0u);
}

struct PathCase {
  const char* name;
  std::u16string path;
  int32_t expected;
  std::string narrow;  // what the toolbox is given
};

TEST(SessionOpenTest, WidePathsBecomeUtf8WithinTheToolboxLimit) {
  const std::vector<PathCase> cases = {
      {"259 characters", std::u16string(259, u'a'), 0, std::string(259, 'a')},
      {"260 characters", std::u16string(260, u'a'), kSessionPathTooLong, ""},
      {"129 two-byte characters", std::u16string(129, u'\u00e9'), 0,
       [] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"130 two-byte characters: 260 bytes", std::u16string(130, u'\u00e9'), kSessionPathTooLong, ""},
      {"a surrogate pair", u"/m/\U0001F3AC.mov", 0, "/m/\xf0\x9f\x8e\xac.mov"},
      {"an unpaired surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", 0,
       "a\xef\xbf\xbd"
       "b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s = MakeSession(VideoMovie(2, 4, 2));
    EXPECT_EQ(s.session->OpenMovie(c.path.c_str()), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(s.toolbox->OpenedPaths(), std::vector<std::string>{c.narrow});
      EXPECT_EQ(std::u16string(s.session->GetMoviePath()), c.path);
    } else {
      EXPECT_EQ(s.toolbox->CountOf("OpenMovieFile"), 0u);
      EXPECT_FALSE(s.session->HasMovie());
    }
  }
}

TEST(SessionOpenTest, ToolboxFailuresAreReturned) {
  {
    scripted::Faults faults;
    faults.openStatus = qt::fnfErr;
    ScriptedSession s = MakeSession(VideoMovie(2, 4, 2), faults);
    EXPECT_EQ(s.session->OpenMovie(u"missing.mov"), qt::fnfErr);
    EXPECT_FALSE(s.session->HasMovie());
    EXPECT_EQ(s.toolbox->CountOf("NewMovieFromFile"), 0u);
  }
  {
    scripted::Faults faults;
    faults.newMovieStatus = qt::invalidMovie;
    ScriptedSession s = MakeSession(VideoMovie(2, 4, 2), faults);
    EXPECT_EQ(s.session->OpenMovie(u"garbage.mov"), qt::invalidMovie);
    EXPECT_FALSE(s.session->HasMovie());
    EXPECT_EQ(s.toolbox->CountOf("CloseMovieFile"), 1u);  // the file is not left open
    EXPECT_EQ(s.session->GetVideoTrackCount(), 0);
  }
}

TEST(SessionPropertiesTest, ANullRecordChangesNothing) {
  ScriptedSession s = OpenSession(VideoMovie(3, 4, 2));
  const size_t calls = s.toolbox->Log().size();
  const MovieProperties before = s.session->GetProperties();
  EXPECT_EQ(s.session->ReadMovieProperties(nullptr), kSessionNullRecord);
  EXPECT_EQ(s.toolbox->Log().size(), calls);
  EXPECT_EQ(s.session->GetVideoTrackCount(), 1);
  EXPECT_EQ(std::memcmp(&before, &s.session->GetProperties(), sizeof(before)), 0);
}

struct ChoiceCase {
  const char* name;
  std::vector<scripted::Track> tracks;
  int32_t videoCount;
  int32_t audioCount;
  int32_t videoDuration;  // of the chosen video media
  int16_t channels;       // of the chosen sound media
  std::vector<bool> enabledAfter;
};

TEST(SessionPropertiesTest, ChoosesTracksByRawDurationLaterOnTies) {
  const auto video = [](qt::TimeValue duration, qt::TimeValue scale) {
    scripted::Media media = scripted::VideoMedia(2, duration / 2, scale, 8, 6);
    media.duration = duration;
    return media;
  };
  const auto sound = [](qt::TimeValue duration, int16_t channels) {
    return scripted::SoundMedia(duration, 1000, channels);
  };
  const std::vector<ChoiceCase> cases = {
      {"one second at 600, then a tenth of a second at 10000",
       {{true, video(600, 600)}, {true, video(1000, 10000)}},
       2,
       0,
       1000,
       0,
       {true, true}},
      {"the longer first track stays chosen",
       {{true, video(2000, 600)}, {true, video(1000, 600)}},
       2,
       0,
       2000,
       0,
       {true, true}},
      {"equal sound durations: the later", {{true, sound(1000, 1)}, {true, sound(1000, 2)}}, 0, 2, 0, 2, {true, true}},
      {"disabled, other and empty tracks",
       {{false, video(600, 600)}, {true, scripted::OtherMedia(600, 600)}, {true, sound(0, 2)}},
       0,
       0,
       0,
       0,
       {false, false, false}},
      {"an enabled track after a disabled one",
       {{false, video(5000, 600)}, {true, video(600, 600)}},
       1,
       0,
       600,
       0,
       {false, true}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    scripted::Movie movie;
    movie.tracks = c.tracks;
    ScriptedSession s = OpenSession(movie);
    EXPECT_EQ(s.session->GetVideoTrackCount(), c.videoCount);
    EXPECT_EQ(s.session->GetAudioTrackCount(), c.audioCount);
    EXPECT_EQ(s.session->GetProperties().videoDuration, c.videoDuration);
    EXPECT_EQ(s.session->GetProperties().channels, c.channels);
    for (size_t i = 0; i < c.enabledAfter.size(); ++i) {
      EXPECT_EQ(s.toolbox->TrackEnabled(static_cast<int32_t>(i + 1)), c.enabledAfter[i]) << "track " << i + 1;
    }
  }
}

TEST(SessionPropertiesTest, FiguresOfTheChosenMedia) {
  scripted::Movie movie;
  movie.box = {10, 20, 130, 180};
  movie.duration = 1500;
  movie.timeScale = 600;
  movie.dataSize = 12345;
  scripted::Media video = scripted::VideoMedia(30, 1001, 30000, 160, 120);
  video.dataBytes = 50000;
  scripted::Media sound = scripted::SoundMedia(88200, 44100, 2);
  sound.dataBytes = 16000;
  sound.sampleCount = 87;
  movie.tracks = {{true, video}, {true, sound}};
  ScriptedSession s = OpenSession(movie);
  const MovieProperties& p = s.session->GetProperties();

  EXPECT_FLOAT_EQ(p.movieSeconds, 2.5f);
  EXPECT_EQ(p.trackCount, 2u);
  EXPECT_EQ(p.movieTimeScale, 600);
  EXPECT_EQ(p.firstSecondBytes, 12345u);
  EXPECT_EQ(s.toolbox->MovieDataSizeQueries(), (std::vector<std::pair<qt::TimeValue, qt::TimeValue>>{{0, 600}}));

  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 120);
  EXPECT_EQ(p.videoCodec, 0x31637661u);  // 'a' 'v' 'c' '1' from the lowest byte up
  EXPECT_EQ(p.videoSampleCount, 30u);
  EXPECT_EQ(p.videoDuration, 30030);
  EXPECT_EQ(p.videoTimeScale, 30000);
  EXPECT_NE(p.videoMedia, nullptr);
  EXPECT_EQ(p.videoBitsPerSecond, 399600);  // (50000 * 30000 * 8) / 30030
  EXPECT_FLOAT_EQ(p.frameRate, static_cast<float>(30.0 * 30000 / 30030));

  EXPECT_EQ(p.channels, 2);
  EXPECT_EQ(p.bitsPerSample, 16);
  EXPECT_EQ(p.sampleRate, 44100u << 16);  // as stored until extraction starts
  EXPECT_EQ(p.audioCodec, 0x6134706Du);   // 'm' 'p' '4' 'a'
  EXPECT_EQ(p.audioBytesPerSecond, 8000);
  EXPECT_FLOAT_EQ(p.audioSeconds, 2.0f);
  EXPECT_DOUBLE_EQ(p.audioFrames, (44100.0 * 65536) * 2.0);
  EXPECT_EQ(p.audioSampleCount, 87u);
  EXPECT_EQ(p.audioDuration, 88200);
  EXPECT_EQ(p.audioTimeScale, 44100);
  EXPECT_NE(p.audioMedia, nullptr);

  int32_t width = 0;
  int32_t height = 0;
  s.session->GetMovieBoxSize(&width, &height);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);
  EXPECT_EQ(s.session->GetFrameBytes(), 480 * 120);
}

TEST(SessionPropertiesTest, ShortDescriptionsReadAsZerosPastTheirEnd) {
  scripted::Movie movie;
  scripted::Media video = scripted::VideoMedia(2, 100, 600, 160, 120);
  video.description.resize(33);  // the format code, half of the width
  scripted::Media sound = scripted::SoundMedia(1000, 1000, 2);
  sound.description.resize(26);  // up to the channel count
  movie.tracks = {{true, video}, {true, sound}};
  ScriptedSession s = OpenSession(movie);
  const MovieProperties& p = s.session->GetProperties();
  EXPECT_EQ(p.videoCodec, 0x31637661u);
  EXPECT_EQ(p.width, 0);
  EXPECT_EQ(p.height, 0);
  EXPECT_EQ(s.session->GetFrameBytes(), 0);
  EXPECT_EQ(p.channels, 2);
  EXPECT_EQ(p.bitsPerSample, 0);
  EXPECT_EQ(p.sampleRate, 0u);
}

TEST(SessionPropertiesTest, ZeroTimeScalesGiveZeroSeconds) {
  scripted::Movie movie;
  movie.timeScale = 0;
  movie.tracks = {{true, scripted::SoundMedia(1000, 0, 2)}};
  ScriptedSession s = OpenSession(movie);
  EXPECT_EQ(s.session->GetProperties().movieSeconds, 0.0f);
  EXPECT_EQ(s.session->GetProperties().audioSeconds, 0.0f);
  EXPECT_EQ(s.session->GetProperties().audioFrames, 0.0);
}

TEST(SessionPropertiesTest, FrameBytesPadRowsToFourBytes) {
  const struct {
    int16_t width, height;
    int64_t bytes;
  } cases[] = {{3, 2, 24}, {4, 2, 24}, {5, 1, 16}, {1, 1, 4}, {162, 120, 488 * 120}};
  for (const auto& c : cases) {
    ScriptedSession s = OpenSession(VideoMovie(1, c.width, c.height));
    EXPECT_EQ(s.session->GetFrameBytes(), c.bytes) << c.width << "x" << c.height;
  }
}

TEST(SessionPropertiesTest, DisplayStartsAndOrder) {
  scripted::Movie movie = VideoMovie(8, 4, 2);
  scripted::Reorder(&movie.tracks[0].media, {0, 3, 1, 2}, 2);
  scripted::Media sound = scripted::SoundMedia(1000, 1000, 2);
  sound.displayStart = 1500;
  movie.tracks.push_back({true, sound});
  ScriptedSession s = OpenSession(movie);
  EXPECT_EQ(s.session->AreVideoFramesOutOfOrder(), 1);
  EXPECT_EQ(s.session->GetVideoDisplayStart(), movie.tracks[0].media.displayStart);
  EXPECT_EQ(s.session->GetAudioDisplayStart(), 1500);

  ScriptedSession plain = OpenSession(VideoMovie(8, 4, 2));
  EXPECT_EQ(plain.session->AreVideoFramesOutOfOrder(), 0);
}

TEST(SessionCloseTest, ReleasesTheMovieAndKeepsItsFigures) {
  scripted::Movie movie = VideoMovie(4, 4, 2);
  scripted::Movie sound = SoundMovie(48000, 48000, 2);
  movie.tracks.push_back(sound.tracks[0]);
  movie.audio = sound.audio;
  ScriptedSession s = OpenSession(movie);
  ASSERT_EQ(s.session->CreateSlotDecoder(), 0);
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  ASSERT_EQ(s.session->StartAudioExtraction(), 0);
  ASSERT_EQ(s.session->CreateAudioChunkState(), 0);
  ASSERT_NE(s.session->GetAudioWaveFormat()->nChannels, 0);
  const size_t before = s.toolbox->Log().size();

  s.session->CloseMovie();
  const std::vector<std::string> log = s.toolbox->Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"ReleaseDecompressionSession", "ReleaseDecompressionSession",
                                      "MovieAudioExtractionEnd", "DisposeMovie"}));
  EXPECT_FALSE(s.session->HasMovie());
  EXPECT_EQ(s.session->GetSlotDecoder(), nullptr);
  EXPECT_EQ(s.session->GetSequentialDecoder(), nullptr);
  EXPECT_EQ(s.session->GetAudioChunk(), nullptr);
  EXPECT_EQ(s.session->GetVideoTrackCount(), 0);
  EXPECT_EQ(s.session->GetAudioTrackCount(), 0);
  EXPECT_EQ(s.session->GetMoviePath()[0], 0);
  EXPECT_EQ(s.session->GetAudioWaveFormat()->nChannels, 0);
  EXPECT_EQ(s.session->GetProperties().width, 4);  // figures stay
  EXPECT_EQ(s.toolbox->LiveSessions(), 0);

  s.session->CloseMovie();  // nothing open: nothing happens
  EXPECT_EQ(s.toolbox->Log().size(), log.size());
}

TEST(SessionCloseTest, OpeningAgainReplacesTheMovie) {
  ScriptedSession s = OpenSession(VideoMovie(4, 4, 2));
  ASSERT_EQ(s.session->CreateSequentialDecoder(), 0);
  ASSERT_EQ(s.session->OpenMovie(u"second.mov"), 0);
  EXPECT_EQ(s.toolbox->CountOf("DisposeMovie"), 1u);
  EXPECT_EQ(s.toolbox->LiveSessions(), 0);
  EXPECT_EQ(std::u16string(s.session->GetMoviePath()), u"second.mov");
}

TEST(SessionCloseTest, SessionsOfTwoFiltersAreIndependent) {
  ScriptedSession first = OpenSession(VideoMovie(4, 4, 2));
  ScriptedSession second = OpenSession(VideoMovie(6, 8, 6));
  first.session.reset();
  EXPECT_TRUE(second.session->HasMovie());
  EXPECT_EQ(second.session->GetProperties().videoSampleCount, 6u);
  ASSERT_EQ(second.session->CreateSequentialDecoder(), 0);
  EXPECT_EQ(second.session->DecodeNextFrame(), 0);
}

TEST(ReferenceTimeTest, WholeMillisecondsInHundredsOfNanoseconds) {
  const struct {
    int64_t time;
    int32_t scale;
    int64_t expected;
  } cases[] = {
      {0, 600, 0},
      {1001, 30000, 330000},   // 33.366 ms: 33 whole
      {1500, 1000, 15000000},  // 1.5 s
      {44100, 44100, 10000000},
      {-1001, 30000, -330000},                // truncated toward zero
      {1, 0, 0},                              // no time scale
      {(int64_t{1} << 32) + 5, 1000, 50000},  // milliseconds kept in 32 bits
      {int64_t{0x7FFFFFFF} + 1, 1000, -2147483648LL * 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaTimeToReferenceTime(c.time, c.scale), c.expected) << c.time << "/" << c.scale;
  }
}
