// The stream-information records, read back at their byte offsets as a
// client of the filter's interface sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "movie/MovieFile.h"
#include "movie/StreamInfo.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;

namespace {

template <typename T>
uint64_t At(const T& record, size_t offset, size_t width) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &record, sizeof(T));
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);  // little-endian
  return value;
}

template <typename T>
float FloatAt(const T& record, size_t offset) {
  const auto bits = static_cast<uint32_t>(At(record, offset, 4));
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

template <typename T>
double DoubleAt(const T& record, size_t offset) {
  const uint64_t bits = At(record, offset, 8);
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

template <typename T>
std::string FourCCAt(const T& record, size_t offset) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &record, sizeof(T));
  return std::string(reinterpret_cast<const char*>(bytes + offset), 4);
}

template <typename T>
bool AllZero(const T& record) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &record, sizeof(T));
  return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
}

template <typename T>
void Scribble(T* record) {
  std::memset(static_cast<void*>(record), 0xA5, sizeof(T));
}

// One H.264 video track of 300 samples over 10,010 ms, two AAC tracks (the
// longer is chosen), one text track and one without a handler.
MoviePlan SampleMovie() {
  MoviePlan movie;
  movie.timeScale = 1000;
  movie.duration = 10500;

  TrackPlan video;
  video.trackId = 1;
  video.width = 320;
  video.height = 240;
  video.timeScale = 600;
  video.duration = 6006;
  video.sampleEntries = {VisualEntry("avc1", 640, 480, {AvcC(77, 31)})};
  video.stts = Stts({{300, 20}});
  video.stsz = Stsz(1001, 300);

  TrackPlan shortAudio;
  shortAudio.handler = "soun";
  shortAudio.trackId = 2;
  shortAudio.width = shortAudio.height = 0;
  shortAudio.timeScale = 44100;
  shortAudio.duration = 44100;
  shortAudio.sampleEntries = {SoundEntry({})};

  TrackPlan audio;
  audio.handler = "soun";
  audio.trackId = 3;
  audio.width = audio.height = 0;
  audio.timeScale = 48000;
  audio.duration = 480000;  // 10 s
  SoundDescription d;
  d.channelCount = 2;
  d.sampleSize = 16;
  d.sampleRate16_16 = 48000u << 16;
  EsdsDescription esds;
  esds.avgBitRate = 96000;
  esds.decoderSpecificInfo = Bytes{0x11, 0x90};
  audio.sampleEntries = {SoundEntry(d, {Esds(esds)})};
  audio.stsz = Stsz({300, 200, 100});

  TrackPlan text;
  text.handler = "text";
  text.trackId = 4;
  TrackPlan unknown;
  unknown.handler = std::nullopt;
  unknown.trackId = 5;

  movie.tracks = {video, shortAudio, audio, text, unknown};
  return movie;
}

TEST(StreamInfo, VideoRecord) {
  OpenedMovie opened = OpenMovie(Bytes{}, SampleMovie());
  ASSERT_EQ(opened.status, 0);
  VideoStreamInfo info;
  Scribble(&info);
  ASSERT_EQ(GetVideoStreamInfo(opened.movieFile.get(), &info), StreamInfoOk);
  EXPECT_EQ(At(info, 0, 4), 1u);                     // track ID
  EXPECT_EQ(At(info, 4, 4), 0u);                     // reserved
  EXPECT_EQ(At(info, 8, 8), 100100000u);             // duration, 100 ns
  EXPECT_EQ(FloatAt(info, 16), 320.0f);              // track width
  EXPECT_EQ(FloatAt(info, 20), 240.0f);              // track height
  EXPECT_EQ(At(info, 24, 4), 0u);                    // kind: video
  EXPECT_EQ(FourCCAt(info, 28), "vide");             // handler type
  EXPECT_EQ(At(info, 32, 4), 240000u);               // bit rate: 300,300 bytes over 10.01 s
  EXPECT_EQ(At(info, 36, 4), 300u);                  // sample count
  EXPECT_EQ(FourCCAt(info, 40), "avc1");             // format
  EXPECT_EQ(At(info, 44, 2), 640u);                  // picture width
  EXPECT_EQ(At(info, 46, 2), 480u);                  // picture height
  EXPECT_NEAR(DoubleAt(info, 48), 29.97002997, 1e-8);  // frame rate
  EXPECT_EQ(At(info, 56, 4), 0x8000F5u);             // codec class
  EXPECT_EQ(At(info, 60, 4), 77u);                   // profile
  EXPECT_EQ(FloatAt(info, 64), 3.0f);                // level
  EXPECT_EQ(At(info, 68, 4), 0u);                    // reserved
}

TEST(StreamInfo, VideoRecordWithoutAvcProfile) {
  MoviePlan movie = SampleMovie();
  EsdsDescription esds;
  esds.objectType = 0x6A;
  movie.tracks[0].sampleEntries = {VisualEntry("mp4v", 352, 288, {Esds(esds)})};
  movie.tracks[0].withTkhd = false;
  OpenedMovie opened = OpenMovie(Bytes{}, movie);
  VideoStreamInfo info;
  Scribble(&info);
  ASSERT_EQ(GetVideoStreamInfo(opened.movieFile.get(), &info), StreamInfoOk);
  EXPECT_EQ(At(info, 0, 4), 0xFFFFFFFFu);
  EXPECT_EQ(FloatAt(info, 16), -1.0f);
  EXPECT_EQ(FloatAt(info, 20), -1.0f);
  EXPECT_EQ(At(info, 32, 4), 128000u);  // the 'esds' average bit rate
  EXPECT_EQ(At(info, 56, 4), 0x80006Au);
  EXPECT_EQ(At(info, 60, 4), 0u);
  EXPECT_EQ(FloatAt(info, 64), 0.0f);
}

TEST(StreamInfo, AudioRecord) {
  OpenedMovie opened = OpenMovie(Bytes{}, SampleMovie());
  ASSERT_EQ(opened.status, 0);
  AudioStreamInfo info;
  Scribble(&info);
  ASSERT_EQ(GetAudioStreamInfo(opened.movieFile.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(At(info, 0, 4), 3u);                   // the longer sound track
  EXPECT_EQ(At(info, 4, 4), 0u);
  EXPECT_EQ(At(info, 8, 8), 100000000u);           // 10 s
  EXPECT_EQ(FloatAt(info, 16), 0.0f);
  EXPECT_EQ(FloatAt(info, 20), 0.0f);
  EXPECT_EQ(At(info, 24, 4), 1u);                  // kind: audio
  EXPECT_EQ(FourCCAt(info, 28), "soun");
  EXPECT_EQ(At(info, 32, 4), 96000u);              // 'esds' average bit rate
  EXPECT_EQ(At(info, 36, 4), 3u);
  EXPECT_EQ(FourCCAt(info, 40), "mp4a");
  EXPECT_EQ(At(info, 44, 2), 2u);
  EXPECT_EQ(At(info, 46, 2), 0u);
  EXPECT_EQ(At(info, 48, 4), 16u);
  EXPECT_EQ(At(info, 52, 4), 48000u);
  EXPECT_EQ(At(info, 56, 4), 1u);                  // AAC LC
  EXPECT_EQ(At(info, 60, 1), 0u);                  // sizes vary
  EXPECT_EQ(At(info, 61, 3), 0u);

  // With a decoding session, its byte rate gives the bit rate.
  const SessionFigures session{24000, 640, 360};
  Scribble(&info);
  ASSERT_EQ(GetAudioStreamInfo(opened.movieFile.get(), &session, &info), StreamInfoOk);
  EXPECT_EQ(At(info, 32, 4), 192000u);
  EXPECT_EQ(At(info, 0, 4), 3u);
}

TEST(StreamInfo, AudioRecordOfAFixedSizeTrack) {
  MoviePlan movie = SampleMovie();
  movie.tracks[2].stsz = Stsz(4, 480000);
  movie.tracks[2].sampleEntries = {SoundEntry({.format = "twos"_4cc, .channelCount = 1, .sampleSize = 8})};
  OpenedMovie opened = OpenMovie(Bytes{}, movie);
  AudioStreamInfo info;
  ASSERT_EQ(GetAudioStreamInfo(opened.movieFile.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(At(info, 60, 1), 1u);
  EXPECT_EQ(At(info, 32, 4), 1536000u);  // 1,920,000 bytes over 10 s
  EXPECT_EQ(At(info, 44, 2), 1u);
  EXPECT_EQ(At(info, 48, 4), 8u);
  EXPECT_EQ(At(info, 56, 4), 0xECu);
}

TEST(StreamInfo, MovieRecord) {
  OpenedMovie opened = OpenMovie(Bytes{}, SampleMovie());
  MovieInfo info;
  Scribble(&info);
  ASSERT_EQ(GetMovieInfo(opened.movieFile.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(At(info, 0, 2), 2u);  // audio tracks
  EXPECT_EQ(At(info, 2, 2), 1u);  // video tracks
  EXPECT_EQ(At(info, 4, 2), 2u);  // other and unknown tracks
  EXPECT_EQ(At(info, 6, 2), 0u);
  EXPECT_EQ(At(info, 8, 8), 105000000u);
  EXPECT_EQ(At(info, 16, 4), 0u);
  EXPECT_EQ(At(info, 20, 4), 0u);

  const SessionFigures session{24000, 640, 360};
  ASSERT_EQ(GetMovieInfo(opened.movieFile.get(), &session, &info), StreamInfoOk);
  EXPECT_EQ(At(info, 16, 4), 640u);
  EXPECT_EQ(At(info, 20, 4), 360u);
}

TEST(StreamInfo, MovieOfUnknownDuration) {
  MoviePlan movie = SampleMovie();
  movie.withMvhd = false;
  OpenedMovie opened = OpenMovie(Bytes{}, movie);
  MovieInfo info;
  ASSERT_EQ(GetMovieInfo(opened.movieFile.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(static_cast<int64_t>(At(info, 8, 8)), -1);
}

TEST(StreamInfo, FailuresLeaveTheRecordClear) {
  AudioStreamInfo audio;
  VideoStreamInfo video;
  MovieInfo movieInfo;
  Scribble(&audio);
  Scribble(&video);
  Scribble(&movieInfo);
  EXPECT_EQ(GetAudioStreamInfo(nullptr, nullptr, &audio), StreamInfoNoMovie);
  EXPECT_EQ(GetVideoStreamInfo(nullptr, &video), StreamInfoNoMovie);
  EXPECT_EQ(GetMovieInfo(nullptr, nullptr, &movieInfo), StreamInfoNoMovie);
  EXPECT_TRUE(AllZero(audio));
  EXPECT_TRUE(AllZero(video));
  EXPECT_TRUE(AllZero(movieInfo));

  // A file that failed to open holds no movie.
  int32_t status = 0;
  CMovieFile missing(u"/nonexistent-halvane/none.mov", &status);
  Scribble(&movieInfo);
  EXPECT_EQ(GetMovieInfo(&missing, nullptr, &movieInfo), StreamInfoNoMovie);
  EXPECT_TRUE(AllZero(movieInfo));

  // A movie with video only has no audio track, and the other way round.
  MoviePlan videoOnly = SampleMovie();
  videoOnly.tracks.erase(videoOnly.tracks.begin() + 1, videoOnly.tracks.begin() + 3);
  OpenedMovie opened = OpenMovie(Bytes{}, videoOnly);
  Scribble(&audio);
  EXPECT_EQ(GetAudioStreamInfo(opened.movieFile.get(), nullptr, &audio), StreamInfoNoTrack);
  EXPECT_TRUE(AllZero(audio));
  MoviePlan audioOnly = SampleMovie();
  audioOnly.tracks.erase(audioOnly.tracks.begin());
  OpenedMovie opened2 = OpenMovie(Bytes{}, audioOnly);
  Scribble(&video);
  EXPECT_EQ(GetVideoStreamInfo(opened2.movieFile.get(), &video), StreamInfoNoTrack);
  EXPECT_TRUE(AllZero(video));
}

}  // namespace
