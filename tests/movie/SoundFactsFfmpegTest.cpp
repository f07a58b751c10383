// The audio record's rate and channels against ffprobe, on movies ffmpeg makes
// at test time where the sample entry cannot say them: 96 kHz and above (the
// entry's 16.16 rate holds 0), the channels of MPEG-4 files (the entry says 2
// whatever the stream holds), Opus (always decoded at 48 kHz), and HE-AAC
// with explicit SBR signalling (this ffmpeg has no HE-AAC encoder: the
// movie's AAC frames are ffmpeg's, its 'esds' signals SBR over them, and
// ffprobe decodes it as a player does).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/StreamInfo.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ToolRunner.h"

namespace {

struct SoundRecipe {
  const char* name;
  const char* file;
  const char* encoder;
  uint32_t rate;
  uint32_t channels;
  std::vector<std::string> arguments;
};

void PrintTo(const SoundRecipe& recipe, std::ostream* out) { *out << recipe.name; }

std::vector<SoundRecipe> Recipes() {
  return {
      {"aac_96k_mono", "aac96.mp4", "aac", 96000, 1, {"-c:a", "aac"}},
      {"aac_88k_stereo", "aac88.m4a", "aac", 88200, 2, {"-c:a", "aac"}},
      {"aac_6ch", "aac6.mp4", "aac", 48000, 6, {"-c:a", "aac"}},
      {"flac_96k", "flac96.mp4", "flac", 96000, 1, {"-c:a", "flac", "-strict", "-2"}},
      {"flac_192k_24bit", "flac192.mp4", "flac", 192000, 2, {"-c:a", "flac", "-sample_fmt", "s32", "-strict", "-2"}},
      {"alac_96k_m4a", "alac96.m4a", "alac", 96000, 1, {"-c:a", "alac"}},
      {"alac_96k_mov", "alac96.mov", "alac", 96000, 2, {"-c:a", "alac"}},
      {"ac3_6ch", "ac3-6.mp4", "ac3", 48000, 6, {"-c:a", "ac3"}},
      {"eac3_6ch", "eac3-6.mp4", "eac3", 48000, 6, {"-c:a", "eac3"}},
      {"opus_stereo", "opus.mp4", "libopus", 48000, 2, {"-c:a", "libopus"}},
      {"pcm_s24_6ch", "pcm24-6.mov", "pcm_s24le", 48000, 6, {"-c:a", "pcm_s24le"}},
  };
}

class SoundFacts : public testing::TestWithParam<SoundRecipe> {};

TEST_P(SoundFacts, AudioRecordMatchesFfprobe) {
  const SoundRecipe& r = GetParam();
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  if (!ffmpeg_fixtures::HasEncoder(r.encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << r.encoder;
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string path = folder + "/sound-facts-" + r.file;
  std::vector<std::string> command = {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=0.5:sample_rate=" + std::to_string(r.rate),
                                      "-ac", std::to_string(r.channels)};
  command.insert(command.end(), r.arguments.begin(), r.arguments.end());
  command.push_back(path);
  const tool_runner::ProcessResult made = tool_runner::RunProcess(command, folder);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  ffmpeg_fixtures::ProbeResult probe;
  std::string error;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &error)) << error;
  ASSERT_FALSE(probe.streams.empty());
  const ffmpeg_fixtures::ProbeStream& stream = probe.streams[0];
  ASSERT_EQ(stream.sampleRate, r.rate) << "the recipe's rate";
  ASSERT_EQ(stream.channels, r.channels) << "the recipe's channels";

  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  ASSERT_EQ(status, 0);
  AudioStreamInfo info{};
  ASSERT_EQ(GetAudioStreamInfo(file.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(info.sampleRate, static_cast<uint32_t>(stream.sampleRate));
  EXPECT_EQ(info.channelCount, stream.channels);
  if (stream.bitsPerSample > 0) {
    EXPECT_EQ(info.sampleSize, static_cast<uint32_t>(stream.bitsPerSample));
  }
}

INSTANTIATE_TEST_SUITE_P(Movies, SoundFacts, testing::ValuesIn(Recipes()),
                         [](const testing::TestParamInfo<SoundRecipe>& p) { return std::string(p.param.name); });

// The AudioSpecificConfig of explicit, hierarchical SBR signalling (audio
// object type 5): core rate index, channels, SBR rate index, core object type
// 2, then an empty GASpecificConfig.
fixture::Bytes SbrConfig(uint32_t coreIndex, uint32_t channels, uint32_t sbrIndex) {
  const uint32_t bits = 5u << 27 | coreIndex << 23 | channels << 19 | sbrIndex << 15 | 2u << 10;
  return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

struct HeAacCase {
  const char* name;
  uint32_t channels;
};

class HeAacFacts : public testing::TestWithParam<HeAacCase> {};

TEST_P(HeAacFacts, ExplicitSbrRecordMatchesFfprobe) {
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) GTEST_SKIP() << why;
  const uint32_t channels = GetParam().channels;
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string core = folder + "/sound-facts-core-" + std::to_string(channels) + ".mp4";
  const tool_runner::ProcessResult made = tool_runner::RunProcess(
      {"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=22050",
       "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "32k", core},
      folder);
  ASSERT_EQ(made.exitCode, 0) << made.err;

  // The AAC frames of ffmpeg's 22.05 kHz movie, one a chunk, in a movie whose 'esds' signals SBR at 44.1 kHz.
  int32_t status = -1;
  auto source = ffmpeg_fixtures::OpenMovieFile(core, &status);
  ASSERT_EQ(status, 0);
  CTrack* track = source->GetMovie()->GetAudioTrack();
  ASSERT_NE(track, nullptr);
  fixture::Bytes media;
  std::vector<uint32_t> sizes, offsets;
  for (uint32_t i = 0; i < track->GetSampleCount(); ++i) {
    uint64_t offset = 0;
    uint32_t size = 0;
    track->LocateSample(i, &offset, &size, &status);
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> sample(size);
    track->ReadSample(i, sample.data(), &size, &status);
    ASSERT_EQ(status, 0);
    offsets.push_back(fixture::kMediaDataOffset + static_cast<uint32_t>(media.size()));
    sizes.push_back(size);
    media.insert(media.end(), sample.begin(), sample.end());
  }
  fixture::SoundDescription sound;
  sound.channelCount = 2;
  sound.sampleRate16_16 = 22050u << 16;
  fixture::EsdsDescription esds;
  esds.decoderSpecificInfo = SbrConfig(7, channels, 4);
  fixture::TrackPlan plan;
  plan.handler = "soun";
  plan.timeScale = 22050;
  plan.duration = 1024ull * sizes.size();
  plan.sampleEntries = {fixture::SoundEntry(sound, {fixture::Esds(esds)})};
  plan.stts = fixture::Stts({{static_cast<uint32_t>(sizes.size()), 1024}});
  plan.stsc = fixture::Stsc({{1, 1, 1}});
  plan.stsz = fixture::Stsz(sizes);
  plan.stco = fixture::Stco(offsets);
  fixture::MoviePlan moviePlan;
  moviePlan.timeScale = 22050;
  moviePlan.duration = plan.duration;
  moviePlan.tracks = {plan};
  const std::string path = folder + "/sound-facts-he-aac-" + std::to_string(channels) + ".mp4";
  {
    const fixture::Bytes bytes = fixture::MovieFileBytes(media, fixture::Moov(moviePlan).Build());
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
  }

  ffmpeg_fixtures::ProbeResult probe;
  std::string error;
  ASSERT_TRUE(ffmpeg_fixtures::Probe(path, &probe, &error)) << error;
  ASSERT_FALSE(probe.streams.empty());
  const ffmpeg_fixtures::ProbeStream& stream = probe.streams[0];
  EXPECT_EQ(stream.sampleRate, 44100);

  auto file = ffmpeg_fixtures::OpenMovieFile(path, &status);
  ASSERT_EQ(status, 0);
  AudioStreamInfo info{};
  ASSERT_EQ(GetAudioStreamInfo(file.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(info.sampleRate, static_cast<uint32_t>(stream.sampleRate));
  EXPECT_EQ(info.channelCount, stream.channels);
  EXPECT_EQ(info.audioCodecClass, 4u) << "HE-AAC (SBR)";
}

INSTANTIATE_TEST_SUITE_P(Cores, HeAacFacts, testing::Values(HeAacCase{"mono", 1}, HeAacCase{"stereo", 2}),
                         [](const testing::TestParamInfo<HeAacCase>& p) { return std::string(p.param.name); });

}  // namespace
