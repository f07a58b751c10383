// Movie audio extraction of the FFmpeg movie toolbox against ffmpeg's 16-bit
// decode of the same track (`-f s16le`, `-ac 2` for more channels than two),
// within one least significant bit: the formats and layouts it takes,
// positions set anywhere, the complete flag, and the sound track it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/toolbox/ToolboxHarness.h"

namespace {

using toolbox_test::Extraction;
using toolbox_test::OpenedMovie;
using toolbox_test::WithinOneStep;

// One movie, the channel count to extract and the mix that gives ffmpeg's reference the same
// count. With {"aac-5.1.mp4", 2, 2}, six channels are mixed down to two on both sides; a mix of 0
// goes with movies compared without -ac.
struct SoundCase {
  const char* movie;
  int channels;  // asked of the extraction
  int mix;       // ffmpeg's -ac, or 0
};

class ToolboxSound : public ::testing::TestWithParam<SoundCase> {};

// Decodes the track once through ffmpeg and once through the toolbox, then compares the samples.
// The sizes are compared on their own as well, so that a missing or surplus stretch shows up as a
// plain count.
TEST_P(ToolboxSound, EqualsFfmpegsDecode) {
  TOOLBOX_MOVIE(path, GetParam().movie);
  std::vector<int16_t> expected;
  ASSERT_TRUE(toolbox_test::DecodedSound(path, 0, GetParam().mix, &expected));
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  Extraction extraction(opened, GetParam().channels);
  ASSERT_EQ(extraction.status, qt::noErr);
  const std::vector<int16_t> actual = extraction.Read();
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(WithinOneStep(actual, expected));
  EXPECT_TRUE(extraction.completeWithLastFrames);
}

// aac-mp4 and aac-mov appear twice, once with a mix of 0 and once with ffmpeg converting to the
// other channel count.
INSTANTIATE_TEST_SUITE_P(
    Movies, ToolboxSound,
    ::testing::Values(SoundCase{"aac-mov", 1, 0}, SoundCase{"aac-mp4", 2, 0}, SoundCase{"mp3-44k-mp4", 1, 0},
                      SoundCase{"pcm-s16be-mov", 2, 0}, SoundCase{"ima4-mov", 1, 0},
                      SoundCase{"aac-5.1.mp4", 2, 2}, SoundCase{"aac-mp4", 1, 1}, SoundCase{"aac-mov", 2, 2},
                      SoundCase{"alaw-mov", 1, 0}, SoundCase{"ulaw.mov", 1, 0}, SoundCase{"s24le.mov", 1, 0},
                      SoundCase{"f32le.mov", 1, 0}, SoundCase{"s32be.mov", 2, 0}, SoundCase{"u8.mov", 1, 0},
                      SoundCase{"alac.m4a", 1, 0}, SoundCase{"alac.mov", 1, 0}, SoundCase{"opus.mp4", 1, 0},
                      SoundCase{"ac3.mp4", 2, 0}, SoundCase{"mp2.mp4", 1, 0}, SoundCase{"mp3-mov", 1, 0},
                      SoundCase{"amr-nb-3gp", 1, 0}),
    [](const ::testing::TestParamInfo<SoundCase>& param) {
      std::string name;
      // GoogleTest takes only letters, digits and underscores in a test name, and names must be
      // unique in the suite. "aac-5.1.mp4" with two channels becomes aac_5_1_mp4_2; without the
      // channel count the two aac-mp4 cases would clash.
      for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
      return name + "_" + std::to_string(param.param.channels);
    });

// Positions set in any order, near and far, forwards and backwards: what
// follows is what a whole extraction has there. Past the first minute a
// position may be reached by seeking, after which AAC's noise-substituted
// bands differ a little (the decoder's noise generator runs through the whole
// stream); everything else stays within one step.
struct PositionCase {
  const char* movie;
  // The tolerance, in 16-bit steps, for positions beyond the first 60 seconds. Earlier positions
  // are held to one step whatever this says.
  int stepsWhenSought;
};

class ToolboxSoundPosition : public ::testing::TestWithParam<PositionCase> {};

// Two extractions of the same opened movie run side by side: whole is read through once as the
// reference, and moving is set to one position after another and compared with the matching
// stretch. Both have two channels, so frame n starts at sample 2 * n.
TEST_P(ToolboxSoundPosition, ReadsOnFromThePositionSet) {
  TOOLBOX_MOVIE(path, GetParam().movie);
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  Extraction whole(opened, 2);
  ASSERT_EQ(whole.status, qt::noErr);
  const std::vector<int16_t> all = whole.Read();
  const int64_t length = static_cast<int64_t>(all.size() / 2);
  // The positions below need this length: it keeps length - 3000 above zero and 4097 no further
  // than the end.
  ASSERT_GT(length, 4096);

  Extraction moving(opened, 2);
  ASSERT_EQ(moving.status, qt::noErr);
  EXPECT_EQ(moving.Time(), 0);
  // Near the start and within a minute of the last position the extraction
  // decodes on; in the longer movies, further positions are sought.
  std::vector<int64_t> positions = {1, 1023, 1024, 1500, 4097, length / 2, length - 300, 0, length / 3, length - 3000};
  // The fixed seed repeats the same order on a given standard library, so a failure can be run
  // again.
  std::mt19937 random(3);
  std::shuffle(positions.begin(), positions.end(), random);
  for (int64_t position : positions) {
    SCOPED_TRACE("position " + std::to_string(position));
    ASSERT_EQ(moving.SetTime(position, static_cast<int32_t>(moving.rate)), qt::noErr);
    EXPECT_EQ(moving.Time(), position);
    const std::vector<int16_t> part = moving.Read(2000, 700);
    // Near the end fewer frames are left: from length - 300 only 300 come back, which is 600
    // samples, while the other positions give the full 2000 frames.
    EXPECT_EQ(static_cast<int64_t>(part.size()), 2 * std::min<int64_t>(2000, length - position));
    // At 48000 frames a second the limit is frame 2880000. In a movie of 70 s, length / 2 is
    // 1680000 and stays at one step, while length - 300 is 3359700 and gets the case's own
    // tolerance.
    const int steps = position > 60 * static_cast<int64_t>(moving.rate) ? GetParam().stepsWhenSought : 1;
    EXPECT_TRUE(toolbox_test::WithinSteps(part, all, static_cast<size_t>(2 * position), steps));
    // Reading moves the current time on by the frames delivered, not by the number asked for.
    EXPECT_EQ(moving.Time(), position + static_cast<int64_t>(part.size() / 2));
  }
  // In another scale (milliseconds), and past the end.
  const int64_t quarter = static_cast<int64_t>(moving.rate) / 4;  // the frame that holds 250 ms
  // 250/1000 of a second is a quarter of the rate, for example frame 11025 at 44100, so the time
  // read back is in frames even though it was set in milliseconds.
  ASSERT_EQ(moving.SetTime(250, 1000), qt::noErr);
  EXPECT_EQ(moving.Time(), quarter);
  EXPECT_TRUE(WithinOneStep(moving.Read(100), all, static_cast<size_t>(2 * quarter)));
  // A time past the end is accepted; the read that follows simply yields no samples.
  ASSERT_EQ(moving.SetTime(length + 5000, static_cast<int32_t>(moving.rate)), qt::noErr);
  EXPECT_TRUE(moving.Read().empty());
}

INSTANTIATE_TEST_SUITE_P(Movies, ToolboxSoundPosition,
                         ::testing::Values(PositionCase{"aac-mp4", 1}, PositionCase{"mp3-44k-mp4", 1},
                                           PositionCase{"pcm-s16be-mov", 1}, PositionCase{"aac-70s.mp4", 32},
                                           PositionCase{"mp3-70s.mp4", 1}),
                         [](const ::testing::TestParamInfo<PositionCase>& param) {
                           // The movies in this list differ, so the name needs no suffix to be
                           // unique.
                           std::string name;
                           for (const char* c = param.param.movie; *c; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

// A single extraction session serves the whole test, so the order of the steps matters: the mono
// format accepted among the cases below is still in force when the buffers are filled at the end.
TEST(ToolboxSoundProperties, WhatIsTakenAndWhatIsRefused) {
  TOOLBOX_MOVIE(path, "aac-5.1.mp4");
  OpenedMovie opened(path);
  ASSERT_EQ(opened.status, qt::noErr);
  qt::IMovieToolbox& toolbox = *opened.toolbox;
  qt::MovieAudioExtraction handle = nullptr;
  ASSERT_EQ(toolbox.MovieAudioExtractionBegin(opened.movie, 0, &handle), qt::noErr);
  const qt::FourCharCode audio = qt::kQTPropertyClass_MovieAudioExtraction_Audio;
  const qt::FourCharCode layoutID = qt::kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout;
  const qt::FourCharCode descriptionID = qt::kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription;

  // The source layout: six channels described one by one.
  uint32_t size = 0;
  ASSERT_EQ(toolbox.MovieAudioExtractionGetPropertyInfo(handle, audio, layoutID, &size), qt::noErr);
  // 12 bytes of header and six descriptions of 20 bytes make 132.
  EXPECT_EQ(size, 12u + 6 * 20);
  std::vector<uint8_t> layout(size);
  uint32_t used = 0;
  ASSERT_EQ(toolbox.MovieAudioExtractionGetProperty(handle, audio, layoutID, size, layout.data(), &used), qt::noErr);
  EXPECT_EQ(used, size);
  qt::AudioChannelLayout head{};
  // The header is copied out because the byte vector does not hold an object of this type to read
  // through a cast.
  std::memcpy(&head, layout.data(), sizeof head);
  EXPECT_EQ(head.mNumberChannelDescriptions, 6u);
  // One byte too few is refused; the layout is not cut short to fit.
  EXPECT_EQ(toolbox.MovieAudioExtractionGetProperty(handle, audio, layoutID, size - 1, layout.data(), &used),
            qt::paramErr);
  const uint32_t quad = (108u << 16) | 4;
  // The same value is offered with its full four bytes and then with two, and neither is taken.
  EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, audio, layoutID, 4, &quad), qt::paramErr);
  EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, audio, layoutID, 2, &quad), qt::paramErr);

  qt::AudioStreamBasicDescription current{};
  ASSERT_EQ(toolbox.MovieAudioExtractionGetProperty(handle, audio, descriptionID, 40, &current, nullptr), qt::noErr);
  EXPECT_EQ(current.mSampleRate, 48000.0);
  EXPECT_EQ(current.mFormatID, qt::kAudioFormatLinearPCM);
  EXPECT_EQ(current.mBitsPerChannel, 16u);
  EXPECT_EQ(current.mFormatFlags, 0x2Cu);
  EXPECT_EQ(current.mChannelsPerFrame, 2u);  // more than two are mixed down to stereo
  // Changes to the current format with the status expected for them. Mono must stay the last
  // accepted entry, since the check after the loop expects one channel.
  const struct {
    const char* name;
    void (*change)(qt::AudioStreamBasicDescription&);
    qt::OSStatus expected;
  } cases[] = {
      {"as it is", [](qt::AudioStreamBasicDescription&) {}, qt::noErr},
      {"mono", [](qt::AudioStreamBasicDescription& d) { d.mChannelsPerFrame = 1; }, qt::noErr},
      {"three channels", [](qt::AudioStreamBasicDescription& d) { d.mChannelsPerFrame = 3; }, qt::paramErr},
      {"float", [](qt::AudioStreamBasicDescription& d) { d.mFormatFlags = 0x29; }, qt::paramErr},
      {"big-endian", [](qt::AudioStreamBasicDescription& d) { d.mFormatFlags |= 0x2; }, qt::paramErr},
      {"interleaved", [](qt::AudioStreamBasicDescription& d) { d.mFormatFlags = 0xC; }, qt::paramErr},
      {"24 bits", [](qt::AudioStreamBasicDescription& d) { d.mBitsPerChannel = 24; }, qt::paramErr},
      {"another rate", [](qt::AudioStreamBasicDescription& d) { d.mSampleRate = 44100; }, qt::paramErr},
      {"not PCM", [](qt::AudioStreamBasicDescription& d) { d.mFormatID = qt::MakeFourCharCode('a', 'a', 'c', ' '); },
       qt::paramErr},
  };
  for (const auto& c : cases) {
    // Starting from a fresh copy keeps one case's change out of the next, so a refusal is down to
    // that case's field alone.
    qt::AudioStreamBasicDescription wanted = current;
    c.change(wanted);
    EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, audio, descriptionID, 40, &wanted), c.expected) << c.name;
  }
  EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, audio, descriptionID, 39, &current), qt::paramErr);
  qt::AudioStreamBasicDescription now{};
  // Reading the format back shows that the refused formats after mono, and the call that was a
  // byte short, left the session's setting alone.
  toolbox.MovieAudioExtractionGetProperty(handle, audio, descriptionID, 40, &now, nullptr);
  EXPECT_EQ(now.mChannelsPerFrame, 1u);  // the last accepted set

  // The first record has a time of 10 but a scale of zero, so it names no moment; the second has a
  // valid scale but a time before the start.
  const qt::TimeRecord noScale{10, 0, 0}, backwards{-1, 48000, 0};
  const qt::FourCharCode movieClass = qt::kQTPropertyClass_MovieAudioExtraction_Movie;
  const qt::FourCharCode timeID = qt::kQTMovieAudioExtractionMoviePropertyID_CurrentTime;
  EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, movieClass, timeID, 16, &noScale), qt::paramErr);
  EXPECT_EQ(toolbox.MovieAudioExtractionSetProperty(handle, movieClass, timeID, 16, &backwards), qt::paramErr);
  // The layout property belongs to the audio class, so asking for it under the movie class is
  // refused.
  EXPECT_EQ(toolbox.MovieAudioExtractionGetPropertyInfo(handle, movieClass, layoutID, &size), qt::paramErr);

  // One buffer per output channel, each with its memory.
  std::vector<int16_t> plane(100);
  uint32_t frames = 100, flags = 0;
  // The session is mono by now, so a list of two buffers does not match its one channel.
  qt::AudioBufferList two{2, {{1, 200, plane.data()}, {1, 200, plane.data()}}};
  EXPECT_EQ(toolbox.MovieAudioExtractionFillBuffer(handle, &frames, &two, &flags), qt::paramErr);
  qt::AudioBufferList empty{1, {{1, 200, nullptr}}};
  EXPECT_EQ(toolbox.MovieAudioExtractionFillBuffer(handle, &frames, &empty, &flags), qt::paramErr);
  qt::AudioBufferList small{1, {{1, 20, plane.data()}}};
  // frames is both input and output, so it is set again before the call whose result counts.
  frames = 100;
  EXPECT_EQ(toolbox.MovieAudioExtractionFillBuffer(handle, &frames, &small, &flags), qt::noErr);
  // 20 bytes hold ten 16-bit mono samples, fewer than the 100 frames asked for.
  EXPECT_EQ(frames, 10u);  // bounded by the buffer
  EXPECT_EQ(toolbox.MovieAudioExtractionEnd(handle), qt::noErr);
  // The first call ended the session, so its handle is no longer accepted.
  EXPECT_EQ(toolbox.MovieAudioExtractionEnd(handle), qt::paramErr);
}

// The enabled sound track of the longest media, the later one of equal ones.
TEST(ToolboxSoundTrack, TheTrackASessionWouldChoose) {
  TOOLBOX_MOVIE(longer, "two-by-two-audio-longer");  // sound tracks of 1 s (enabled) and 2 s (disabled)
  TOOLBOX_MOVIE(equal, "two-by-two");                 // two sound tracks of 1 s
  std::vector<int16_t> first, second;
  ASSERT_TRUE(toolbox_test::DecodedSound(longer, 0, 0, &first));
  ASSERT_TRUE(toolbox_test::DecodedSound(longer, 1, 0, &second));
  {
    OpenedMovie opened(longer);
    Extraction enabledOnly(opened, 1);
    ASSERT_EQ(enabledOnly.status, qt::noErr);
    EXPECT_TRUE(WithinOneStep(enabledOnly.Read(), first));
    // With the second sound track enabled too, the choice falls to length. A new extraction is
    // begun after the change, and its size tells the 2 s track from the 1 s one.
    opened.toolbox->SetTrackEnabled(opened.Track(4), 1);
    Extraction both(opened, 1);
    ASSERT_EQ(both.status, qt::noErr);
    const std::vector<int16_t> sound = both.Read();
    EXPECT_EQ(sound.size(), second.size());
    EXPECT_TRUE(WithinOneStep(sound, second));
  }
  {
    // second now holds the other movie's second sound track. Both tracks there last 1 s, so length
    // cannot decide and the later one is expected.
    ASSERT_TRUE(toolbox_test::DecodedSound(equal, 1, 0, &second));
    OpenedMovie opened(equal);
    opened.toolbox->SetTrackEnabled(opened.Track(4), 1);
    Extraction later(opened, 1);
    ASSERT_EQ(later.status, qt::noErr);
    EXPECT_TRUE(WithinOneStep(later.Read(), second));
  }
}

}  // namespace
