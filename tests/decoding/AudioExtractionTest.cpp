// Audio extraction over a scripted toolbox: the channel layout and the 16-bit
// description asked for, the wave format offered, the fill loop and its
// bounds, the chunks of the decode worker, and the failures of extraction.
#include <gtest/gtest.h>

#include <vector>

#include "tests/decoding/ScriptedSession.h"

using namespace session_test;
using scripted::ScriptedToolbox;

namespace {

constexpr uint8_t kGuard = 0xC3;

// Interleaved 16-bit frames [first, first + count) of the scripted source.
std::vector<uint8_t> ExpectedAudio(int64_t first, int64_t count, uint32_t channels) {
  std::vector<uint8_t> bytes;
  for (int64_t f = first; f < first + count; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      const auto v = static_cast<uint16_t>(ScriptedToolbox::SampleValue(f, c));
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return bytes;
}

ScriptedSession StartedSession(const scripted::Movie& movie, const scripted::Faults& faults = {}) {
  ScriptedSession s = OpenSession(movie, faults);
  EXPECT_EQ(s.session->StartAudioExtraction(), 0);
  return s;
}

}  // namespace

struct LayoutCase {
  uint32_t sourceChannels;
  uint32_t tag;
  uint32_t channels;
  WORD blockAlign;
};

TEST(AudioStartTest, MonoStaysMonoEverythingElseIsStereo) {
  const LayoutCase cases[] = {
      {1, qt::kAudioChannelLayoutTag_Mono, 1, 2},
      {2, qt::kAudioChannelLayoutTag_Stereo, 2, 4},
      {6, qt::kAudioChannelLayoutTag_Stereo, 2, 4},  // mixed down
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.sourceChannels);
    ScriptedSession s = StartedSession(SoundMovie(96000, 48000, c.sourceChannels));
    EXPECT_EQ(s.toolbox->LayoutTagsSet(), std::vector<uint32_t>{c.tag});
    EXPECT_EQ(s.toolbox->LayoutSetSizes(), std::vector<uint32_t>{4});
    const std::vector<qt::AudioStreamBasicDescription> written = s.toolbox->DescriptionsWritten();
    ASSERT_EQ(written.size(), 1u);
    const qt::AudioStreamBasicDescription& d = written[0];
    EXPECT_EQ(d.mSampleRate, 48000.0);  // the toolbox's own rate
    EXPECT_EQ(d.mFormatID, qt::kAudioFormatLinearPCM);
    EXPECT_EQ(d.mFormatFlags, 0x2Cu);
    EXPECT_EQ(d.mBytesPerPacket, 2u);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mBytesPerFrame, 2u);
    EXPECT_EQ(d.mChannelsPerFrame, c.channels);
    EXPECT_EQ(d.mBitsPerChannel, 16u);

    const MovieProperties& p = s.session->GetProperties();
    EXPECT_EQ(p.channels, static_cast<int16_t>(c.channels));
    EXPECT_EQ(p.bitsPerSample, 16);
    EXPECT_EQ(p.sampleRate, 48000u);
    EXPECT_DOUBLE_EQ(p.audioFrames, 96000.0);

    const WAVEFORMATEX* w = s.session->GetAudioWaveFormat();
    EXPECT_EQ(w->wFormatTag, 1);
    EXPECT_EQ(w->nChannels, c.channels);
    EXPECT_EQ(w->nSamplesPerSec, 48000u);
    EXPECT_EQ(w->wBitsPerSample, 16);
    EXPECT_EQ(w->nBlockAlign, c.blockAlign);
    EXPECT_EQ(w->nAvgBytesPerSec, c.blockAlign * 48000u);
    EXPECT_EQ(w->cbSize, 0);
  }
}

TEST(AudioStartTest, Mono22050) {
  ScriptedSession s = StartedSession(SoundMovie(33075, 22050, 1));
  const WAVEFORMATEX* w = s.session->GetAudioWaveFormat();
  EXPECT_EQ(w->nChannels, 1);
  EXPECT_EQ(w->nBlockAlign, 2);
  EXPECT_EQ(w->nAvgBytesPerSec, 44100u);
  EXPECT_DOUBLE_EQ(s.session->GetProperties().audioFrames, 22050.0 * 1.5);
  EXPECT_EQ(s.session->AudioBytesForFrames(22050), 44100);
}

TEST(AudioStartTest, NotInitialisedOrNoSound) {
  ScriptedSession idle = MakeSession(SoundMovie(1000, 8000, 1));
  EXPECT_EQ(idle.session->StartAudioExtraction(), kSessionNotInitialised);

  ScriptedSession video = OpenSession(VideoMovie(2, 4, 2));
  EXPECT_EQ(video.session->StartAudioExtraction(), 0);
  EXPECT_EQ(video.toolbox->CountOf("MovieAudioExtractionBegin"), 0u);
}

TEST(AudioStartTest, LayoutStepsThatFail) {
  {
    // No layout size: the layout is left as it is and the description is still set.
    scripted::Faults faults;
    faults.layoutInfoStatus = -50;
    ScriptedSession s = StartedSession(SoundMovie(1000, 8000, 6), faults);
    EXPECT_TRUE(s.toolbox->LayoutTagsSet().empty());
    EXPECT_EQ(s.toolbox->DescriptionsWritten().size(), 1u);
  }
  {
    scripted::Faults faults;
    faults.layoutGetStatus = -2126;
    ScriptedSession s = OpenSession(SoundMovie(1000, 8000, 2), faults);
    EXPECT_EQ(s.session->StartAudioExtraction(), -2126);
    EXPECT_TRUE(s.toolbox->LayoutTagsSet().empty());
    EXPECT_EQ(s.toolbox->DescriptionsWritten().size(), 0u);
  }
}

TEST(AudioExtractTest, TenThousandFramesServedFourThousandAtATimeGive8192) {
  ScriptedSession s = StartedSession(SoundMovie(100000, 48000, 2));
  const int64_t room = s.session->AudioBytesForFrames(10000);
  ASSERT_EQ(room, 40000);
  std::vector<uint8_t> out(static_cast<size_t>(room) + 64, kGuard);
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 10000, &bytes, &frames), 0);
  EXPECT_EQ(frames, 8192u);  // after two fills 1808 remain, fewer than 4096
  EXPECT_EQ(bytes, 8192u * 4);
  EXPECT_EQ(s.toolbox->FillRequests(), (std::vector<uint32_t>{4096, 4096}));
  ASSERT_EQ(s.toolbox->TimesSet().size(), 1u);
  EXPECT_EQ(s.toolbox->TimesSet()[0].value, 0);
  EXPECT_EQ(s.toolbox->TimesSet()[0].scale, 48000);
  EXPECT_EQ(s.toolbox->TimesSet()[0].base, 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), ExpectedAudio(0, 8192, 2));
  for (size_t i = bytes; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard);
}

TEST(AudioExtractTest, LaterFillsAskForWhatTheLastOneGave) {
  scripted::Movie movie = SoundMovie(100000, 8000, 1);
  movie.audio.maxFramesPerFill = 1000;
  ScriptedSession s = StartedSession(movie);
  std::vector<uint8_t> out(static_cast<size_t>(s.session->AudioBytesForFrames(5500)), kGuard);
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 2000, 5500, &bytes, &frames), 0);
  EXPECT_EQ(s.toolbox->FillRequests(), (std::vector<uint32_t>{4096, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(frames, 5000u);  // then 500 remain, fewer than the last fill gave
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), ExpectedAudio(2000, 5000, 1));
}

TEST(AudioExtractTest, NoFillAsksForMoreThanTheCallerHasRoomFor) {
  ScriptedSession s = StartedSession(SoundMovie(100000, 8000, 2));
  std::vector<uint8_t> out(static_cast<size_t>(s.session->AudioBytesForFrames(3500)), kGuard);
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 3500, &bytes, &frames), 0);
  EXPECT_EQ(s.toolbox->FillRequests(), std::vector<uint32_t>{3500});
  EXPECT_EQ(frames, 3500u);
  EXPECT_EQ(out, ExpectedAudio(0, 3500, 2));
}

TEST(AudioExtractTest, TheEndComesWithItsFrames) {
  ScriptedSession s = StartedSession(SoundMovie(5000, 48000, 2));
  std::vector<uint8_t> out(static_cast<size_t>(s.session->AudioBytesForFrames(48000)), kGuard);
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 48000, &bytes, &frames), kSessionEndOfStream);
  EXPECT_EQ(frames, 5000u);
  EXPECT_EQ(bytes, 20000u);
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 4000, 48000, &bytes, &frames), kSessionEndOfStream);
  EXPECT_EQ(s.toolbox->TimesSet().back().value, 4000);
  EXPECT_EQ(frames, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), ExpectedAudio(4000, 1000, 2));
}

TEST(AudioExtractTest, NeverWritesPastTheFramesAskedFor) {
  // A toolbox that reports more frames than it wrote, and asks of odd sizes.
  scripted::Faults faults;
  faults.extraFillFrames = 700;
  ScriptedSession s = StartedSession(SoundMovie(100000, 48000, 2), faults);
  for (int64_t wanted : {1, 4095, 4097, 5000}) {
    SCOPED_TRACE(wanted);
    const auto room = static_cast<size_t>(s.session->AudioBytesForFrames(wanted));
    std::vector<uint8_t> out(room + 64, kGuard);
    uint32_t bytes = 0;
    uint32_t frames = 0;
    s.session->ExtractAudio(out.data(), 0, wanted, &bytes, &frames);
    EXPECT_LE(bytes, room);
    EXPECT_LE(frames, static_cast<uint32_t>(wanted));
    for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard);
  }
}

TEST(AudioExtractTest, FillFailuresAreReturned) {
  scripted::Faults faults;
  faults.fillStatus = qt::audioExtractionErr;
  faults.failAtFill = 2;
  ScriptedSession s = StartedSession(SoundMovie(100000, 48000, 2), faults);
  std::vector<uint8_t> out(static_cast<size_t>(s.session->AudioBytesForFrames(10000)));
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 10000, &bytes, &frames), qt::audioExtractionErr);
  EXPECT_EQ(frames, 4096u);  // what the first fill gave
}

TEST(AudioExtractTest, AnExtractionThatDidNotStartReadsNoBuffers) {
  struct {
    const char* name;
    scripted::Faults faults;
  } cases[] = {{"begin fails", {}}, {"the description cannot be read", {}}, {"the description is refused", {}}};
  cases[0].faults.beginStatus = qt::audioExtractionErr;
  cases[1].faults.descriptionGetStatus = -50;
  cases[2].faults.descriptionSetStatus = -50;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSession s = OpenSession(SoundMovie(100000, 48000, 2), c.faults);
    EXPECT_NE(s.session->StartAudioExtraction(), 0);
    EXPECT_EQ(s.session->BeginAudioExtraction(), c.faults.beginStatus);  // a running one is not begun again
    std::vector<uint8_t> out(64, kGuard);
    uint32_t bytes = 99;
    uint32_t frames = 99;
    EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 4, &bytes, &frames), qt::audioExtractionErr);
    EXPECT_EQ(out, std::vector<uint8_t>(64, kGuard));
    EXPECT_EQ(s.toolbox->CountOf("MovieAudioExtractionFillBuffer"), 0u);
    ASSERT_EQ(s.session->CreateAudioChunkState(), 0);
    EXPECT_EQ(s.session->ExtractNextAudioSecond(), qt::audioExtractionErr);
  }
}

TEST(AudioExtractTest, EndAndBeginAgain) {
  ScriptedSession s = StartedSession(SoundMovie(100000, 48000, 2));
  s.session->EndAudioExtraction();
  EXPECT_EQ(s.toolbox->CountOf("MovieAudioExtractionEnd"), 1u);
  std::vector<uint8_t> out(static_cast<size_t>(s.session->AudioBytesForFrames(100)));
  uint32_t bytes = 0;
  uint32_t frames = 0;
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 0, 100, &bytes, &frames), qt::audioExtractionErr);
  ASSERT_EQ(s.session->BeginAudioExtraction(), 0);
  EXPECT_EQ(s.session->ExtractAudio(out.data(), 50, 100, &bytes, &frames), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), ExpectedAudio(50, 100, 2));
  s.session->CloseMovie();
  EXPECT_EQ(s.toolbox->CountOf("MovieAudioExtractionEnd"), 2u);
}

TEST(AudioChunkTest, SecondsOfStereoAt48000) {
  ScriptedSession s = StartedSession(SoundMovie(96000, 48000, 2));
  ASSERT_EQ(s.session->CreateAudioChunkState(), 0);
  AudioChunkState* chunk = s.session->GetAudioChunk();
  EXPECT_EQ(chunk->bufferBytes, 192000);  // 2 channels x 2 bytes x 48000

  // A second asked for in fills of 4096: eleven fills, then 2944 remain,
  // fewer than a fill.
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), 0);
  EXPECT_EQ(chunk->status, 0);
  EXPECT_EQ(chunk->framesRead, 45056u);
  EXPECT_EQ(chunk->bytesRead, 45056u * 4);
  EXPECT_EQ(chunk->position, 45056);
  EXPECT_EQ(std::vector<uint8_t>(chunk->buffer, chunk->buffer + chunk->bytesRead), ExpectedAudio(0, 45056, 2));

  EXPECT_EQ(s.session->ExtractNextAudioSecond(), 0);
  EXPECT_EQ(s.toolbox->TimesSet().back().value, 45056);
  EXPECT_EQ(chunk->position, 90112);
  // The last chunk ends the audio and still carries its frames.
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), kSessionEndOfStream);
  EXPECT_EQ(chunk->framesRead, 96000u - 90112u);
  EXPECT_EQ(chunk->position, 96000);
  EXPECT_EQ(std::vector<uint8_t>(chunk->buffer, chunk->buffer + chunk->bytesRead),
            ExpectedAudio(90112, 96000 - 90112, 2));
}

TEST(AudioChunkTest, FailuresLeaveThePosition) {
  ScriptedSession s = StartedSession(SoundMovie(200000, 8000, 1));
  ASSERT_EQ(s.session->CreateAudioChunkState(), 0);
  AudioChunkState* chunk = s.session->GetAudioChunk();
  ASSERT_EQ(s.session->ExtractNextAudioSecond(), 0);
  ASSERT_EQ(chunk->position, 4096);

  // A failed time set changes nothing but the status.
  s.toolbox->Fault().timeSetStatus = -50;
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), -50);
  EXPECT_EQ(chunk->status, -50);
  EXPECT_EQ(chunk->position, 4096);
  EXPECT_EQ(chunk->framesRead, 4096u);
  EXPECT_EQ(chunk->bytesRead, 8192u);

  // A failing fill: its status, the position stays.
  s.toolbox->Fault().timeSetStatus = 0;
  s.toolbox->Fault().fillStatus = qt::audioExtractionErr;
  s.toolbox->Fault().failAtFill = static_cast<int>(s.toolbox->FillRequests().size()) + 1;
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), qt::audioExtractionErr);
  EXPECT_EQ(chunk->position, 4096);
  EXPECT_EQ(chunk->framesRead, 0u);

  // Recovered: the same chunk again.
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), 0);
  EXPECT_EQ(s.toolbox->TimesSet().back().value, 4096);
  EXPECT_EQ(chunk->position, 8192);
  EXPECT_EQ(std::vector<uint8_t>(chunk->buffer, chunk->buffer + chunk->bytesRead), ExpectedAudio(4096, 4096, 1));
}

TEST(AudioChunkTest, WithoutAChunkState) {
  ScriptedSession s = StartedSession(SoundMovie(1000, 8000, 1));
  EXPECT_EQ(s.session->ExtractNextAudioSecond(), kSessionNullRecord);
}
