// CQuickTimeSession::ChooseTrack: on a scripted movie, the figures of the
// chosen track's kind are that track's and the other kind's stay; numbers of
// another kind, outside the movie or of an empty track are refused. On the
// two-sound movie ffmpeg makes, over the FFmpeg toolbox, the audio extracted
// after a choice is ffmpeg's decode of that stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "decoding/QuickTimeSession.h"
#include "tests/decoding/FfmpegSound.h"
#include "platform/WidePath.h"
#include "tests/support/PlayerMovies.h"
#include "tests/support/ScriptedToolbox.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"

namespace {

// Tracks: 1 video (4 x 2), 2 sound (a second at 48 kHz, stereo), 3 video
// (8 x 6, as long in its own units), 4 sound (four seconds at 22.05 kHz,
// mono), 5 sound without duration.
scripted::Movie FourTrackMovie() {
  scripted::Movie movie;
  movie.tracks.push_back({true, scripted::VideoMedia(10, 100, 600, 4, 2)});
  movie.tracks.push_back({true, scripted::SoundMedia(48000, 48000, 2, 48000)});
  movie.tracks.push_back({true, scripted::VideoMedia(20, 50, 1000, 8, 6)});
  movie.tracks.push_back({true, scripted::SoundMedia(88200, 22050, 1, 22050)});
  movie.tracks.push_back({true, scripted::SoundMedia(0, 22050, 1, 22050)});
  return movie;
}

TEST(ChooseTrack, TheChosenTracksFiguresAndTheOtherKindsStay) {
  CQuickTimeSession session(std::make_unique<scripted::ScriptedToolbox>(FourTrackMovie()));
  ASSERT_EQ(session.OpenMovie(u"any.mov"), 0);
  // The longest of each kind in its own units, the later of a tie: tracks 3
  // (a tie) and 4.
  EXPECT_EQ(session.ChosenTrack(true), 3);
  EXPECT_EQ(session.ChosenTrack(false), 4);
  const MovieProperties before = session.GetProperties();

  ASSERT_EQ(session.ChooseTrack(2, false), 0);
  EXPECT_EQ(session.ChosenTrack(false), 2);
  EXPECT_EQ(session.GetProperties().audioTimeScale, 48000);
  EXPECT_EQ(session.GetProperties().audioDuration, 48000);
  EXPECT_EQ(session.GetProperties().channels, 2);
  EXPECT_EQ(session.GetProperties().sampleRate, 48000u << 16);  // 16.16, as stored
  EXPECT_EQ(session.GetProperties().videoMedia, before.videoMedia);
  EXPECT_EQ(session.GetProperties().width, before.width);
  EXPECT_EQ(session.GetProperties().width, 8);
  const qt::Media sound = session.GetProperties().audioMedia;
  EXPECT_NE(sound, before.audioMedia);

  ASSERT_EQ(session.ChooseTrack(1, true), 0);
  EXPECT_EQ(session.ChosenTrack(true), 1);
  EXPECT_EQ(session.GetProperties().width, 4);
  EXPECT_EQ(session.GetProperties().height, 2);
  EXPECT_EQ(session.GetProperties().videoSampleCount, 10u);
  EXPECT_EQ(session.GetProperties().audioMedia, sound);
  EXPECT_EQ(session.GetProperties().audioTimeScale, 48000);

  // A reading of every figure sees the choice: the other tracks of a kind are disabled.
  MovieProperties again;
  ASSERT_EQ(session.ReadMovieProperties(&again), 0);
  EXPECT_EQ(again.audioTimeScale, 48000);
  EXPECT_EQ(again.width, 4);
  EXPECT_EQ(session.ChosenTrack(false), 2);
  EXPECT_EQ(session.ChosenTrack(true), 1);
}

TEST(ChooseTrack, RefusesWhatIsNoTrackOfTheKind) {
  CQuickTimeSession session(std::make_unique<scripted::ScriptedToolbox>(FourTrackMovie()));
  ASSERT_EQ(session.OpenMovie(u"any.mov"), 0);
  const struct {
    int32_t number;
    bool video;
  } refused[] = {{0, false}, {6, false}, {-1, true}, {1, false}, {2, true}, {5, false}};
  for (const auto& c : refused) {
    EXPECT_EQ(session.ChooseTrack(c.number, c.video), qt::paramErr) << c.number;
    EXPECT_EQ(session.ChosenTrack(false), 4) << c.number;
    EXPECT_EQ(session.ChosenTrack(true), 3) << c.number;
  }
  CQuickTimeSession unopened(std::make_unique<scripted::ScriptedToolbox>(FourTrackMovie()));
  EXPECT_NE(unopened.ChooseTrack(2, false), 0);
}


// Tracks 2 and 3 of the movie are its sound streams 0 and 1.
TEST(ChooseTrack, TheFfmpegToolboxExtractsTheChosenSound) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  CQuickTimeSession session(CreateFfmpegToolbox());
  const std::u16string wide = Utf8ToUtf16(movie->path);
  ASSERT_EQ(session.OpenMovie(wide.c_str()), 0);
  for (const int32_t number : {2, 3, 2}) {
    SCOPED_TRACE("track " + std::to_string(number));
    const std::vector<int16_t> oracle = ffmpeg_sound::DecodedPcm(movie->path, number - 2);
    ASSERT_FALSE(oracle.empty());
    session.EndAudioExtraction();
    ASSERT_EQ(session.ChooseTrack(number, false), 0);
    ASSERT_EQ(session.StartAudioExtraction(), 0);
    ASSERT_EQ(session.GetAudioWaveFormat()->nChannels, 1);
    std::vector<int16_t> pcm(oracle.size() + 4096);
    uint32_t bytes = 0, frames = 0;
    const int32_t status = session.ExtractAudio(reinterpret_cast<uint8_t*>(pcm.data()), 0,
                                                static_cast<int64_t>(pcm.size()), &bytes, &frames);
    EXPECT_EQ(status, kSessionEndOfStream);
    ASSERT_EQ(frames, oracle.size());
    for (size_t i = 0; i < oracle.size(); ++i) ASSERT_LE(std::abs(pcm[i] - oracle[i]), 1) << "frame " << i;
  }
}

}  // namespace
