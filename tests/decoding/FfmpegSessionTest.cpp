// The session over the FFmpeg toolbox, on movies made by ffmpeg: the figures
// it reads agree with ffprobe, both decoders give ffmpeg's own pictures in
// display order, and the extracted audio is ffmpeg's 16-bit decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/Md5.h"
#include "platform/HexText.h"
#include "platform/WidePath.h"
#include "toolbox/ffmpeg/FfmpegToolbox.h"
#include "decoding/QuickTimeSession.h"
#include "tests/decoding/ScriptedSession.h"
#include "tests/support/FfmpegFixtures.h"

using session_test::ReadLittleEndian64;

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Ffmpeg() {
  const char* program = std::getenv("FFMPEG");
  return program != nullptr && *program != 0 ? program : "ffmpeg";
}

bool Capture(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, got);
  return pclose(pipe) == 0;
}

// ffmpeg's decode of the first video stream as 24-bit BGR: one MD5 per frame,
// in display order.
std::vector<std::string> FfmpegFrameHashes(const std::string& path) {
  std::string text;
  if (!Capture(Ffmpeg() + " -v error -i " + Quoted(path) + " -map 0:v:0 -pix_fmt bgr24 -f framemd5 -", &text)) {
    return {};
  }
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    hash.erase(0, hash.find_first_not_of(' '));
    hashes.push_back(hash);
  }
  return hashes;
}

// The MD5 of a decoded frame's rows without their padding.
std::string FrameHash(const uint8_t* frame, int32_t width, int32_t height) {
  const int64_t stride = AlignTo4(int64_t{width} * 3);
  CMd5 md5;
  for (int32_t row = 0; row < height; ++row) md5.Update(frame + row * stride, static_cast<size_t>(width) * 3);
  const auto digest = md5.Final();
  return HexText(digest.data(), digest.size());
}

std::unique_ptr<CQuickTimeSession> OpenWithFfmpeg(const std::string& path) {
  auto session = std::make_unique<CQuickTimeSession>(CreateFfmpegToolbox());
  const std::u16string wide = Utf8ToUtf16(path);
  EXPECT_EQ(session->OpenMovie(wide.c_str()), 0) << path;
  return session;
}

const ffmpeg_fixtures::ProbeStream* StreamOf(const ffmpeg_fixtures::GeneratedMovie& movie, const char* type) {
  for (const auto& stream : movie.probe.streams) {
    if (stream.codecType == type) return &stream;
  }
  return nullptr;
}

}  // namespace

TEST(FfmpegSessionTest, FiguresAgreeWithFfprobe) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  std::unique_ptr<CQuickTimeSession> session = OpenWithFfmpeg(movie->path);
  const ffmpeg_fixtures::ProbeStream* video = StreamOf(*movie, "video");
  const ffmpeg_fixtures::ProbeStream* audio = StreamOf(*movie, "audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  const MovieProperties& p = session->GetProperties();
  EXPECT_EQ(session->GetVideoTrackCount(), 1);
  EXPECT_EQ(session->GetAudioTrackCount(), 1);
  EXPECT_EQ(p.width, video->width);
  EXPECT_EQ(p.height, video->height);
  EXPECT_EQ(p.videoCodec, ffmpeg_fixtures::FourCCFromTag(video->codecTag));
  EXPECT_EQ(int64_t{p.videoSampleCount}, video->nbFrames);
  EXPECT_EQ(p.videoTimeScale, video->timeBaseDen);
  EXPECT_EQ(p.channels, audio->channels);
  EXPECT_EQ(p.audioCodec, ffmpeg_fixtures::FourCCFromTag(audio->codecTag));
  EXPECT_EQ(p.sampleRate >> 16, static_cast<uint32_t>(audio->sampleRate));
  EXPECT_NEAR(p.frameRate, 15.0, 0.01);
  EXPECT_EQ(session->AreVideoFramesOutOfOrder(), 0);
}

TEST(FfmpegSessionTest, SequentialDecoderGivesFfmpegsPictures) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const std::vector<std::string> expected = FfmpegFrameHashes(movie->path);
  ASSERT_FALSE(expected.empty());
  std::unique_ptr<CQuickTimeSession> session = OpenWithFfmpeg(movie->path);
  ASSERT_EQ(session->CreateSequentialDecoder(), 0);
  const MovieProperties& p = session->GetProperties();
  std::vector<std::string> hashes;
  int64_t lastTime = -1;
  for (;;) {
    const int32_t status = session->DecodeNextFrame();
    if (status == kSessionEndOfStream) break;
    ASSERT_EQ(status, 0) << "frame " << hashes.size();
    const SequentialDecoderState* state = session->GetSequentialDecoder();
    EXPECT_GT(state->displayTime, lastTime);
    lastTime = state->displayTime;
    hashes.push_back(FrameHash(state->frameBuffer, p.width, p.height));
    ASSERT_LE(hashes.size(), expected.size() + 1);
  }
  EXPECT_EQ(hashes, expected);
}

TEST(FfmpegSessionTest, SlotDecoderGivesFramesInDisplayOrderWithTheirTimes) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main-bframes");
  const std::vector<std::string> expected = FfmpegFrameHashes(movie->path);
  ASSERT_FALSE(expected.empty());
  std::unique_ptr<CQuickTimeSession> session = OpenWithFfmpeg(movie->path);
  EXPECT_EQ(session->AreVideoFramesOutOfOrder(), 1);
  ASSERT_EQ(session->CreateSlotDecoder(), 0);
  const MovieProperties& p = session->GetProperties();
  const int64_t frameBytes = session->GetFrameBytes();
  std::vector<uint8_t> slot(kFrameSlotHeaderBytes + static_cast<size_t>(frameBytes));
  struct Frame {
    int64_t time;
    int64_t duration;
    std::string hash;
  };
  std::vector<Frame> frames;
  const auto take = [&] {
    frames.push_back({ReadLittleEndian64(slot.data()), ReadLittleEndian64(slot.data() + 8),
                      FrameHash(slot.data() + kFrameSlotHeaderBytes, p.width, p.height)});
  };
  SlotDecoderState* state = session->GetSlotDecoder();
  for (int64_t n = 1; n <= int64_t{p.videoSampleCount}; ++n) {
    const int64_t before = state->framesEmitted;
    ASSERT_EQ(session->DecodeSampleToSlot(slot.data(), n), 0) << n;
    if (state->framesEmitted != before) take();
  }
  for (int32_t status = 0; (status = session->DrainSlotDecoder(slot.data())) != kSessionEndOfStream;) {
    ASSERT_EQ(status, 0);
    take();
    ASSERT_LE(frames.size(), expected.size() + 1);
  }
  ASSERT_EQ(frames.size(), expected.size());
  // Every sample's display time once, rising, each frame ending where the next begins.
  std::vector<int64_t> displayTimes;
  for (int64_t n = 1; n <= int64_t{p.videoSampleCount}; ++n) {
    int64_t time = 0;
    int64_t duration = 0;
    session->GetToolbox()->SampleNumToMediaDisplayTime(p.videoMedia, n, &time, &duration);
    displayTimes.push_back(time);
  }
  std::sort(displayTimes.begin(), displayTimes.end());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].time, displayTimes[i]) << i;
    if (i + 1 < frames.size()) EXPECT_EQ(frames[i].time + frames[i].duration, displayTimes[i + 1]) << i;
    EXPECT_EQ(frames[i].hash, expected[i]) << "frame " << i;
  }
}

TEST(FfmpegSessionTest, ExtractedAudioIsFfmpegsSixteenBitDecode) {
  HALVANE_FFMPEG_MOVIE(movie, "pcm-s16le-mov");
  std::string reference;
  ASSERT_TRUE(Capture(Ffmpeg() + " -v error -i " + Quoted(movie->path) + " -map 0:a:0 -f s16le -acodec pcm_s16le -",
                      &reference));
  std::unique_ptr<CQuickTimeSession> session = OpenWithFfmpeg(movie->path);
  ASSERT_EQ(session->StartAudioExtraction(), 0);
  const WAVEFORMATEX* format = session->GetAudioWaveFormat();
  EXPECT_EQ(format->nChannels, 1);
  EXPECT_EQ(format->nSamplesPerSec, 8000u);
  std::vector<uint8_t> extracted;
  std::vector<uint8_t> buffer(static_cast<size_t>(session->AudioBytesForFrames(8000)));
  int64_t frame = 0;
  for (int i = 0; i < 100; ++i) {
    uint32_t bytes = 0;
    uint32_t frames = 0;
    const int32_t status = session->ExtractAudio(buffer.data(), frame, 8000, &bytes, &frames);
    ASSERT_TRUE(status == 0 || status == kSessionEndOfStream) << status;
    extracted.insert(extracted.end(), buffer.begin(), buffer.begin() + bytes);
    frame += frames;
    if (status == kSessionEndOfStream || frames == 0) break;
  }
  ASSERT_EQ(extracted.size(), reference.size());
  int worst = 0;
  for (size_t i = 0; i + 1 < extracted.size(); i += 2) {
    const auto ours = static_cast<int16_t>(extracted[i] | (extracted[i + 1] << 8));
    const auto theirs =
        static_cast<int16_t>(static_cast<uint8_t>(reference[i]) | (static_cast<uint8_t>(reference[i + 1]) << 8));
    worst = std::max(worst, std::abs(ours - theirs));
  }
  EXPECT_LE(worst, 1);
}
