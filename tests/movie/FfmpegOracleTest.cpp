// The movie model against ffprobe, on movies that ffmpeg makes at test time:
// every sample's place, size, decode time, duration and sync flag, the sample
// description fields and the codec classes.
//
// ffprobe runs with -ignore_editlist 1 (see FfmpegFixtures.h): its dts are then
// the decode times of the time-to-sample table from 0, in the media time scale
// (its stream time base is 1/time scale), and pts - dts is the composition
// offset. Without that option ffprobe shifts every time by the edit list that
// ffmpeg writes for encoder delay, which the track model does not apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"
#include "movie/StreamInfo.h"
#include "movie/VideoTrack.h"
#include "tests/support/FfmpegFixtures.h"

namespace {

using ffmpeg_fixtures::GeneratedMovie;
using ffmpeg_fixtures::ProbePacket;
using ffmpeg_fixtures::ProbeStream;

// One sample as both sides describe it.
struct SampleRow {
  int64_t offset = -1;
  int64_t size = -1;
  int64_t dts = -1;
  int64_t duration = -1;
  int64_t compositionOffset = -1;
  bool sync = false;

  bool operator==(const SampleRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SampleRow& row) {
  return out << "{offset " << row.offset << ", size " << row.size << ", dts " << row.dts << ", duration "
             << row.duration << ", composition offset " << row.compositionOffset << ", sync " << row.sync << "}";
}

SampleRow RowFromPacket(const ProbePacket& packet) {
  SampleRow row;
  row.offset = packet.pos;
  row.size = packet.size;
  row.dts = packet.dts;
  row.duration = packet.duration;
  row.compositionOffset = packet.pts - packet.dts;
  row.sync = packet.keyframe;
  return row;
}

// The model's view of sample index, in media time units. Failed lookups
// leave -1 in the field.
SampleRow RowFromTrack(CTrack* track, uint32_t index) {
  SampleRow row;
  const uint32_t timeScale = track->GetTimeScale();
  uint64_t offset = 0;
  uint32_t size = 0;
  int32_t status = -1;
  track->LocateSample(index, &offset, &size, &status);
  if (status == 0) {
    row.offset = static_cast<int64_t>(offset);
    row.size = size;
  }
  status = -1;
  const int64_t time = track->GetSampleTime(index, timeScale, &status);
  if (status == 0) row.dts = time;
  status = -1;
  const int64_t duration = track->GetSampleDuration(index, timeScale, &status);
  if (status == 0) row.duration = duration;
  status = -1;
  const int64_t composition = track->GetCompositionOffset(index, &status);
  if (status == 0) row.compositionOffset = composition;
  row.sync = track->IsSyncSample(index);
  return row;
}

// Reports the first sample where the two lists differ, and the length difference.
void ExpectSameRows(const std::vector<SampleRow>& model, const std::vector<SampleRow>& ffprobe) {
  EXPECT_EQ(model.size(), ffprobe.size()) << "sample count";
  const size_t common = std::min(model.size(), ffprobe.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(model[i] == ffprobe[i])) {
      ADD_FAILURE() << "sample " << i << " of " << common << " differs:\n  model   " << model[i] << "\n  ffprobe "
                    << ffprobe[i];
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// What the codec classes should be, from ffprobe's reading of the stream.

int H264ProfileIdc(const std::string& name) {
  if (name == "Baseline" || name == "Constrained Baseline") return 66;
  if (name == "Main") return 77;
  if (name == "Extended") return 88;
  if (name == "High") return 100;
  if (name == "High 10") return 110;
  if (name == "High 4:2:2") return 122;
  return -1;
}

// The level as the track reports it: the integer part of level_idc / 10 for
// the levels of ITU-T H.264 Table A-1 (1b, signalled as 9 or 11, aside).
float H264Level(int64_t levelIdc) {
  static const int kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (int known : kLevels)
    if (levelIdc == known) return static_cast<float>(known / 10);
  return -1.0f;
}

// MPEG-4 Visual profile_and_level_indication (ISO/IEC 14496-2 Annex G) for the
// profiles ffmpeg's mpeg4 encoder writes.
int Mpeg4VisualIndication(const std::string& profile, int64_t level) {
  if (profile == "Simple Profile") return level == 0 ? 0x08 : static_cast<int>(level);
  if (profile == "Advanced Simple Profile") return 0xF0 + static_cast<int>(level);
  return -1;
}

// AAC audio object type (ISO/IEC 14496-3) for ffprobe's profile names.
int AacAudioObjectType(const std::string& profile) {
  if (profile == "Main") return 1;
  if (profile == "LC") return 2;
  if (profile == "SSR") return 3;
  if (profile == "LTP") return 4;
  if (profile == "HE-AAC") return 5;
  return -1;
}

bool IsQuickTimeFile(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".mov") == 0;
}

// ---------------------------------------------------------------------------

class OracleComparison {
 public:
  explicit OracleComparison(const GeneratedMovie* movie) : movie_(movie) {}

  void CompareMovie(CMovieFile* file) {
    ASSERT_NE(file->GetMovie(), nullptr);
    const auto& streams = movie_->probe.streams;
    ASSERT_EQ(file->GetTrackCount(), streams.size()) << "one track per stream ffprobe lists, in file order";
    if (movie_->probe.formatDurationUs >= 0) {
      // ffprobe's container duration is the 'mvhd' duration, rounded to microseconds.
      EXPECT_NEAR(static_cast<double>(file->GetMovie()->GetMovieDuration(1000000)),
                  static_cast<double>(movie_->probe.formatDurationUs), 1.0);
    }
    for (uint32_t i = 0; i < file->GetTrackCount(); ++i) {
      SCOPED_TRACE("track " + std::to_string(i) + " (" + streams[i].codecType + " " + streams[i].codecName + ")");
      CompareTrack(file->GetTrack(i), streams[i]);
    }
    ReadInFileOrder(file);
  }

  // Reads the samples in the order ffprobe met the packets, the tracks taking
  // turns as two streaming pins would, and compares the bytes with the file's.
  void ReadInFileOrder(CMovieFile* file) {
    std::vector<uint32_t> next(file->GetTrackCount(), 0);
    std::vector<size_t> packetCounts(file->GetTrackCount(), 0);
    for (const ProbePacket& packet : movie_->probe.packets) ++packetCounts.at(packet.streamIndex);
    for (size_t p = 0; p < movie_->probe.packets.size(); ++p) {
      const ProbePacket& packet = movie_->probe.packets[p];
      CTrack* track = file->GetTrack(static_cast<uint32_t>(packet.streamIndex));
      ASSERT_NE(track, nullptr);
      uint32_t index = next[packet.streamIndex]++;
      if (packetCounts[packet.streamIndex] != track->GetSampleCount()) {
        // A packet of several samples: read the first of them.
        int32_t status = -1;
        index = track->GetSampleAtTime(packet.dts, track->GetTimeScale(), &status);
        ASSERT_EQ(status, 0);
      }
      uint32_t size = 0;
      int32_t status = 0;
      track->ReadSample(index, nullptr, &size, &status);
      ASSERT_EQ(status, -2) << "asking for the size of sample " << index << " of track " << packet.streamIndex;
      ASSERT_LE(size, packet.size);
      std::vector<uint8_t> buffer(size);
      status = -1;
      track->ReadSample(index, buffer.data(), &size, &status);
      ASSERT_EQ(status, 0);
      ASSERT_EQ(buffer, ffmpeg_fixtures::ReadFileRange(movie_->path, static_cast<uint64_t>(packet.pos), size))
          << "packet " << p << ": sample " << index << " of track " << packet.streamIndex;
    }
  }

  void CompareTrack(CTrack* track, const ProbeStream& stream) {
    ASSERT_NE(track, nullptr);
    if (stream.codecType == "video") {
      EXPECT_EQ(track->GetKind(), TrackKindVideo);
      EXPECT_EQ(track->GetHandlerType(), "vide"_4cc);
    } else if (stream.codecType == "audio") {
      EXPECT_EQ(track->GetKind(), TrackKindAudio);
      EXPECT_EQ(track->GetHandlerType(), "soun"_4cc);
    }
    if (stream.id >= 0) {
      EXPECT_EQ(track->GetTrackId(), static_cast<uint32_t>(stream.id));
    }

    ASSERT_EQ(stream.timeBaseNum, 1);
    const uint32_t timeScale = track->GetTimeScale();
    ASSERT_EQ(timeScale, static_cast<uint32_t>(stream.timeBaseDen)) << "media time scale";
    if (stream.durationTs >= 0) {
      EXPECT_EQ(track->GetMediaDuration(timeScale), stream.durationTs) << "'mdhd' duration";
    }
    if (stream.nbFrames >= 0) {
      EXPECT_EQ(track->GetSampleCount(), static_cast<uint32_t>(stream.nbFrames));
    }

    const std::vector<ProbePacket> packets = movie_->probe.PacketsOf(stream.index);
    ASSERT_FALSE(packets.empty());
    if (packets.size() == track->GetSampleCount()) {
      CompareSamples(track, packets);
    } else {
      // ffmpeg reads uncompressed sound in packets of many samples.
      ASSERT_TRUE(track->HasFixedSampleSize()) << packets.size() << " packets for " << track->GetSampleCount()
                                               << " samples, and the samples are not of one size";
      CompareGroupedSamples(track, packets);
    }
    CompareBitRate(track, stream);

    if (auto* video = dynamic_cast<CVideoTrack*>(track)) CompareVideo(video, stream, packets.size());
    if (auto* audio = dynamic_cast<CAudioTrack*>(track)) CompareAudio(audio, stream);
  }

 private:
  void CompareSamples(CTrack* track, const std::vector<ProbePacket>& packets) {
    std::vector<SampleRow> model, ffprobe;
    uint64_t totalBytes = 0;
    int64_t largest = 0;
    for (uint32_t i = 0; i < packets.size(); ++i) {
      model.push_back(RowFromTrack(track, i));
      ffprobe.push_back(RowFromPacket(packets[i]));
      totalBytes += static_cast<uint64_t>(packets[i].size);
      largest = std::max(largest, packets[i].size);
    }
    ExpectSameRows(model, ffprobe);
    EXPECT_EQ(track->GetTotalSampleBytes(), totalBytes);
    EXPECT_EQ(track->GetMaxSampleSize(), static_cast<uint32_t>(largest));

    // The bytes read are the file's bytes where ffprobe found the packet.
    const uint32_t timeScale = track->GetTimeScale();
    for (uint32_t i = 0; i < packets.size(); ++i) {
      const ProbePacket& packet = packets[i];
      std::vector<uint8_t> expected = ffmpeg_fixtures::ReadFileRange(movie_->path, static_cast<uint64_t>(packet.pos),
                                                                     static_cast<uint64_t>(packet.size));
      ASSERT_EQ(expected.size(), static_cast<size_t>(packet.size)) << "fixture file range of sample " << i;
      std::vector<uint8_t> buffer(expected.size() + 1, 0xA5);
      uint32_t size = static_cast<uint32_t>(buffer.size());
      int32_t status = -1;
      track->ReadSample(i, buffer.data(), &size, &status);
      ASSERT_EQ(status, 0) << "ReadSample " << i;
      ASSERT_EQ(size, packet.size) << "ReadSample " << i;
      ASSERT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0) << "bytes of sample " << i;

      // Time to sample: the decode time and the last unit of the interval find this sample.
      if (packet.duration > 0) {
        status = -1;
        EXPECT_EQ(track->GetSampleAtTime(packet.dts, timeScale, &status), i) << "at dts " << packet.dts;
        EXPECT_EQ(status, 0);
        status = -1;
        EXPECT_EQ(track->GetSampleAtTime(packet.dts + packet.duration - 1, timeScale, &status), i);
        EXPECT_EQ(status, 0);
      }
      // The same decode time in 100-ns units, rounded to the nearest unit.
      status = -1;
      const int64_t referenceTime = track->GetSampleTime(i, kReferenceTimeScale, &status);
      EXPECT_EQ(status, 0);
      EXPECT_NEAR(static_cast<double>(referenceTime), static_cast<double>(packet.dts) * 1e7 / timeScale, 0.5)
          << "sample " << i << " in reference time";
    }
    const ProbePacket& last = packets.back();
    int32_t status = 0;
    EXPECT_EQ(track->GetSampleAtTime(last.dts + last.duration, timeScale, &status), 0xFFFFFFFFu)
        << "a time at the end of the last sample";
    EXPECT_EQ(status, -1);
  }

  // ffmpeg hands out uncompressed sound in packets of many fixed-size
  // samples: each packet must start at one of the model's samples with the
  // same decode time, and cover whole samples contiguously.
  void CompareGroupedSamples(CTrack* track, const std::vector<ProbePacket>& packets) {
    const uint32_t timeScale = track->GetTimeScale();
    const uint32_t count = track->GetSampleCount();
    uint64_t totalBytes = 0;
    uint32_t expectedFirst = 0;  // the packets follow each other without gaps
    for (size_t p = 0; p < packets.size(); ++p) {
      SCOPED_TRACE("packet " + std::to_string(p));
      const ProbePacket& packet = packets[p];
      totalBytes += static_cast<uint64_t>(packet.size);
      int32_t status = -1;
      const uint32_t first = track->GetSampleAtTime(packet.dts, timeScale, &status);
      ASSERT_EQ(status, 0);
      ASSERT_EQ(first, expectedFirst);
      const SampleRow head = RowFromTrack(track, first);
      ASSERT_EQ(head.dts, packet.dts);
      ASSERT_EQ(head.offset, packet.pos);
      ASSERT_GT(head.size, 0);
      ASSERT_EQ(packet.size % head.size, 0) << "packet of whole samples";
      const uint32_t samples = static_cast<uint32_t>(packet.size / head.size);
      ASSERT_LE(static_cast<uint64_t>(first) + samples, count);
      int64_t expectedOffset = head.offset;
      int64_t expectedTime = head.dts;
      for (uint32_t k = first; k < first + samples; ++k) {
        const SampleRow row = RowFromTrack(track, k);
        ASSERT_EQ(row.offset, expectedOffset) << "sample " << k;
        ASSERT_EQ(row.dts, expectedTime) << "sample " << k;
        ASSERT_TRUE(row.sync);
        expectedOffset += row.size;
        expectedTime += row.duration;
      }
      EXPECT_EQ(expectedTime - head.dts, packet.duration) << "packet duration";
      expectedFirst = first + samples;
    }
    EXPECT_EQ(expectedFirst, count) << "the packets cover every sample";
    EXPECT_EQ(track->GetTotalSampleBytes(), totalBytes);

    // A few samples read back as the file's bytes.
    for (uint32_t index : {0u, count / 2, count - 1}) {
      const SampleRow row = RowFromTrack(track, index);
      const std::vector<uint8_t> expected = ffmpeg_fixtures::ReadFileRange(
          movie_->path, static_cast<uint64_t>(row.offset), static_cast<uint64_t>(row.size));
      std::vector<uint8_t> buffer(expected.size());
      uint32_t size = static_cast<uint32_t>(buffer.size());
      int32_t status = -1;
      track->ReadSample(index, buffer.data(), &size, &status);
      ASSERT_EQ(status, 0) << "ReadSample " << index;
      EXPECT_EQ(buffer, expected) << "bytes of sample " << index;
    }
  }

  void CompareBitRate(CTrack* track, const ProbeStream& stream) {
    if (stream.bitRate <= 0) return;
    // ffprobe takes the stored bytes over the 'mdhd' duration (or the 'esds'
    // average, which ffmpeg writes as the same figure); the model divides by
    // whole milliseconds, hence the tolerance.
    const double expected = static_cast<double>(stream.bitRate);
    EXPECT_NEAR(static_cast<double>(track->GetBitRate()), expected, expected * 0.01 + 8) << "bit rate";
  }

  void CompareVideo(CVideoTrack* video, const ProbeStream& stream, size_t packetCount) {
    EXPECT_EQ(video->GetFormat(), ffmpeg_fixtures::FourCCFromTag(stream.codecTag))
        << "format " << FourCCToString(video->GetFormat()) << " vs " << stream.codecTag;
    EXPECT_EQ(video->GetPictureWidth(), stream.width);
    EXPECT_EQ(video->GetPictureHeight(), stream.height);
    EXPECT_FLOAT_EQ(video->GetWidth(), static_cast<float>(stream.width)) << "'tkhd' width";
    EXPECT_FLOAT_EQ(video->GetHeight(), static_cast<float>(stream.height)) << "'tkhd' height";

    // Frames over the 'mdhd' duration; the model rounds the duration to whole milliseconds.
    if (stream.durationTs > 0) {
      const double seconds = static_cast<double>(stream.durationTs) / static_cast<double>(stream.timeBaseDen);
      const double expected = static_cast<double>(packetCount) / seconds;
      EXPECT_NEAR(video->GetFrameRate(), expected, expected * 0.001) << "frame rate";
    }

    int32_t profile = -7;
    float level = -7.0f;
    const uint32_t codecClass = video->GetVideoCodecClass(&profile, &level);
    if (stream.codecName == "h264") {
      EXPECT_EQ(codecClass, 0x8000F5u);
      EXPECT_EQ(profile, H264ProfileIdc(stream.profile)) << "ffprobe profile " << stream.profile;
      // The level is the integer part of level_idc / 10: 3.1 (31) reads as 3.0.
      EXPECT_FLOAT_EQ(level, H264Level(stream.level)) << "ffprobe level_idc " << stream.level;
    } else if (stream.codecName == "h263") {
      EXPECT_EQ(codecClass, 0x8000F2u);
      EXPECT_EQ(profile, -7) << "profile not written";
    } else if (stream.codecName == "mpeg4") {
      // ffmpeg writes no 'iods', so the class is the profile_and_level_indication
      // of the visual object sequence header in the decoder configuration.
      const int indication = Mpeg4VisualIndication(stream.profile, stream.level);
      ASSERT_GE(indication, 0) << "unexpected MPEG-4 profile " << stream.profile;
      EXPECT_EQ(codecClass, static_cast<uint32_t>(indication)) << stream.profile << " level " << stream.level;
      EXPECT_EQ(profile, -7) << "profile not written";
    } else {
      ADD_FAILURE() << "no expectation for video codec " << stream.codecName;
    }
  }

  void CompareAudio(CAudioTrack* audio, const ProbeStream& stream) {
    EXPECT_EQ(audio->GetFormat(), ffmpeg_fixtures::FourCCFromTag(stream.codecTag))
        << "format " << FourCCToString(audio->GetFormat()) << " vs " << stream.codecTag;
    EXPECT_EQ(audio->GetSampleRate(), static_cast<uint32_t>(stream.sampleRate));
    // ffprobe takes the channel count from the decoder configuration where
    // there is one. In ISO files (.mp4, .3gp) ffmpeg writes the sample entry's
    // channel count as the template value 2, and the track reports the entry;
    // QuickTime sound descriptions carry the real count.
    if (IsQuickTimeFile(movie_->path)) {
      EXPECT_EQ(audio->GetChannelCount(), stream.channels);
    }
    // Only linear PCM has a sample size that both sides mean alike.
    if (stream.codecName == "pcm_s16le" || stream.codecName == "pcm_s16be") {
      EXPECT_EQ(audio->GetSampleSize(), stream.bitsPerSample);
    }

    uint32_t expected = 0xEC;
    if (stream.codecTag == "mp4a" && stream.codecName == "aac") {
      const int aot = AacAudioObjectType(stream.profile);
      ASSERT_GT(aot, 0) << "unexpected AAC profile " << stream.profile;
      expected = static_cast<uint32_t>(aot - 1);
    } else if (stream.codecTag == "mp4a" && stream.codecName == "mp3") {
      // The 'esds' object type: MPEG-1 audio (0x6B) at 32 kHz and above,
      // MPEG-2 audio (0x69) at the lower rates.
      expected = stream.sampleRate >= 32000 ? 0x6B : 0x69;
    } else if (stream.codecTag == "samr") {
      expected = 0xE9;
    }
    EXPECT_EQ(audio->GetAudioCodecClass(), expected) << stream.codecTag << " " << stream.codecName;
  }

  const GeneratedMovie* movie_;
};

void CompareWithFfprobe(const GeneratedMovie* movie) {
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0) << movie->path;
  OracleComparison(movie).CompareMovie(file.get());
}

// ---------------------------------------------------------------------------

class FfmpegOracle : public testing::TestWithParam<const char*> {};

TEST_P(FfmpegOracle, TracksAndSamplesMatchFfprobe) {
  HALVANE_FFMPEG_MOVIE(movie, GetParam());
  CompareWithFfprobe(movie);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FfmpegOracle,
                         testing::Values("h264-baseline", "h264-main", "h264-main-bframes", "h264-high",
                                         "h264-high-bframes", "h264-high-bframes-faststart", "mpeg4-simple",
                                         "mpeg4-asp", "h263", "aac-mp4", "aac-mov", "aac-main-mov", "mp3-mp4",
                                         "mp3-44k-mp4", "mp3-mov", "pcm-s16le-mov", "pcm-s16be-mov", "alaw-mov",
                                         "ima4-mov", "amr-nb-3gp", "h264-pcm-mov", "two-by-two",
                                         "two-by-two-audio-longer", "non-ascii-path", "large-offsets"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A movie whose 'moov' follows the media data and the same movie rewritten
// with 'moov' first list the same samples, moved by one constant amount.
TEST(FfmpegMoovPlacement, MoovBeforeAndAfterMediaDataGiveTheSameSamples) {
  HALVANE_FFMPEG_MOVIE(atEnd, "h264-high-bframes");
  HALVANE_FFMPEG_MOVIE(atStart, "h264-high-bframes-faststart");
  auto order = [](const std::vector<std::string>& types, const char* type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  const auto endTypes = ffmpeg_fixtures::TopLevelAtomTypes(atEnd->path);
  const auto startTypes = ffmpeg_fixtures::TopLevelAtomTypes(atStart->path);
  ASSERT_GT(order(endTypes, "moov"), order(endTypes, "mdat"));
  ASSERT_LT(order(startTypes, "moov"), order(startTypes, "mdat"));

  int32_t status = -1;
  auto endFile = ffmpeg_fixtures::OpenMovieFile(atEnd->path, &status);
  ASSERT_EQ(status, 0);
  auto startFile = ffmpeg_fixtures::OpenMovieFile(atStart->path, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(endFile->GetTrackCount(), startFile->GetTrackCount());
  ASSERT_GT(endFile->GetTrackCount(), 0u);

  int64_t shift = 0;
  bool shiftKnown = false;
  for (uint32_t t = 0; t < endFile->GetTrackCount(); ++t) {
    CTrack* a = endFile->GetTrack(t);
    CTrack* b = startFile->GetTrack(t);
    ASSERT_EQ(a->GetKind(), b->GetKind());
    ASSERT_EQ(a->GetSampleCount(), b->GetSampleCount());
    for (uint32_t i = 0; i < a->GetSampleCount(); ++i) {
      SampleRow rowA = RowFromTrack(a, i);
      SampleRow rowB = RowFromTrack(b, i);
      if (!shiftKnown) {
        shift = rowB.offset - rowA.offset;
        shiftKnown = true;
      }
      rowB.offset -= shift;
      ASSERT_EQ(rowA, rowB) << "track " << t << " sample " << i;
    }
  }
  EXPECT_GT(shift, 0) << "the media data moved behind 'moov'";
}

// Two video and two audio tracks: all four in file order with their kinds;
// of each kind the longer track is chosen and, of two of equal length, the
// first.
struct TrackChoiceCase {
  const char* movie;
  uint32_t videoTrack;
  uint32_t audioTrack;
};

class FfmpegTrackChoice : public testing::TestWithParam<TrackChoiceCase> {};

TEST_P(FfmpegTrackChoice, LongestTrackOfEachKindWinsAndTiesKeepTheFirst) {
  const TrackChoiceCase& expected = GetParam();
  HALVANE_FFMPEG_MOVIE(movie, expected.movie);
  const auto& streams = movie->probe.streams;
  ASSERT_EQ(streams.size(), 4u);
  ASSERT_EQ(streams[0].codecType, "video");
  ASSERT_EQ(streams[1].codecType, "audio");
  ASSERT_EQ(streams[2].codecType, "video");
  ASSERT_EQ(streams[3].codecType, "audio");
  // The fixture is what the case says: the chosen track of each kind is at
  // least as long as the other, and strictly longer when it comes second.
  auto ms = [&](uint32_t i) { return streams[i].durationTs * 1000 / streams[i].timeBaseDen; };
  const uint32_t otherVideo = 2 - expected.videoTrack;
  const uint32_t otherAudio = 4 - expected.audioTrack;
  ASSERT_GE(ms(expected.videoTrack), ms(otherVideo));
  ASSERT_GE(ms(expected.audioTrack), ms(otherAudio));
  ASSERT_EQ(expected.videoTrack == 2, ms(2) > ms(0));
  ASSERT_EQ(expected.audioTrack == 3, ms(3) > ms(1));

  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(file->GetTrackCount(), 4u);
  CMovie* model = file->GetMovie();
  EXPECT_EQ(model->GetVideoTrack(), file->GetTrack(expected.videoTrack));
  EXPECT_EQ(model->GetAudioTrack(), file->GetTrack(expected.audioTrack));
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(file->GetTrack(i)->GetTrackId(), static_cast<uint32_t>(streams[i].id)) << "track " << i;
  EXPECT_EQ(file->GetTrack(4), nullptr);

  MovieInfo info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(GetMovieInfo(file.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(info.audioTracks, 2);
  EXPECT_EQ(info.videoTracks, 2);
  EXPECT_EQ(info.otherTracks, 0);
  EXPECT_NEAR(static_cast<double>(info.movieDuration), static_cast<double>(movie->probe.formatDurationUs) * 10, 10.0);
  EXPECT_EQ(info.movieWidth, 0);
  EXPECT_EQ(info.movieHeight, 0);

  // The records describe the chosen tracks.
  const ProbeStream& chosenVideo = streams[expected.videoTrack];
  VideoStreamInfo video;
  ASSERT_EQ(GetVideoStreamInfo(file.get(), &video), StreamInfoOk);
  EXPECT_EQ(video.trackId, static_cast<uint32_t>(chosenVideo.id));
  EXPECT_EQ(video.sampleCount, static_cast<uint32_t>(chosenVideo.nbFrames));
  EXPECT_EQ(video.format, "avc1"_4cc);
  EXPECT_EQ(video.pictureWidth, 160);
  EXPECT_EQ(video.pictureHeight, 120);
  EXPECT_EQ(video.videoCodecClass, 0x8000F5u);
  EXPECT_EQ(video.profile, 66);
  // The records report presentation durations: ffprobe's with the edit lists applied.
  ffmpeg_fixtures::ProbeResult edited;
  std::string probeError;
  ASSERT_TRUE(ffmpeg_fixtures::ProbeWithEditLists(movie->path, &edited, &probeError)) << probeError;
  ASSERT_EQ(edited.streams.size(), streams.size());
  const ProbeStream& editedVideo = edited.streams[expected.videoTrack];
  EXPECT_NEAR(static_cast<double>(video.duration),
              static_cast<double>(editedVideo.durationTs) * 1e7 / static_cast<double>(editedVideo.timeBaseDen), 0.5);

  const ProbeStream& chosenAudio = streams[expected.audioTrack];
  AudioStreamInfo audio;
  ASSERT_EQ(GetAudioStreamInfo(file.get(), nullptr, &audio), StreamInfoOk);
  EXPECT_EQ(audio.trackId, static_cast<uint32_t>(chosenAudio.id));
  EXPECT_EQ(audio.sampleCount, static_cast<uint32_t>(chosenAudio.nbFrames));
  EXPECT_EQ(audio.format, "mp4a"_4cc);
  EXPECT_EQ(audio.sampleRate, static_cast<uint32_t>(chosenAudio.sampleRate));
  EXPECT_EQ(audio.audioCodecClass, 1u) << "AAC LC";
  const ProbeStream& editedAudio = edited.streams[expected.audioTrack];
  EXPECT_NEAR(static_cast<double>(audio.duration),
              static_cast<double>(editedAudio.durationTs) * 1e7 / static_cast<double>(editedAudio.timeBaseDen), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FfmpegTrackChoice,
                         testing::Values(TrackChoiceCase{"two-by-two", 2, 1},
                                         TrackChoiceCase{"two-by-two-audio-longer", 0, 3}),
                         [](const testing::TestParamInfo<TrackChoiceCase>& param) {
                           std::string name = param.param.movie;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Four threads read the four tracks of one movie side by side, as the
// streaming threads of the pins do on the shared file; every sample must come
// back as the bytes ffprobe located.
TEST(FfmpegConcurrentReads, TracksReadSideBySideGetTheirOwnBytes) {
  HALVANE_FFMPEG_MOVIE(movie, "two-by-two");
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(file->GetTrackCount(), movie->probe.streams.size());

  struct Expected {
    CTrack* track;
    std::vector<std::vector<uint8_t>> samples;
  };
  std::vector<Expected> tracks;
  for (uint32_t t = 0; t < file->GetTrackCount(); ++t) {
    Expected expected{file->GetTrack(t), {}};
    for (const ProbePacket& packet : movie->probe.PacketsOf(static_cast<int>(t)))
      expected.samples.push_back(ffmpeg_fixtures::ReadFileRange(movie->path, static_cast<uint64_t>(packet.pos),
                                                                static_cast<uint64_t>(packet.size)));
    ASSERT_EQ(expected.samples.size(), expected.track->GetSampleCount());
    tracks.push_back(std::move(expected));
  }

  std::vector<int> mismatches(tracks.size(), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < tracks.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buffer;
      for (int round = 0; round < 40; ++round) {
        for (uint32_t i = 0; i < tracks[t].samples.size(); ++i) {
          const std::vector<uint8_t>& expected = tracks[t].samples[i];
          buffer.assign(expected.size(), 0);
          uint32_t size = static_cast<uint32_t>(buffer.size());
          int32_t readStatus = -1;
          tracks[t].track->ReadSample(i, buffer.data(), &size, &readStatus);
          if (readStatus != 0 || buffer != expected) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < tracks.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "track " << t;
}

// The single-track records against ffprobe, for the kinds of codec the
// catalogue has.
TEST(FfmpegStreamInfo, VideoRecordMatchesFfprobe) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");
  const ProbeStream& stream = movie->probe.streams[0];
  ASSERT_EQ(stream.codecType, "video");
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  VideoStreamInfo info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(GetVideoStreamInfo(file.get(), &info), StreamInfoOk);
  EXPECT_EQ(info.trackId, static_cast<uint32_t>(stream.id));
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.kind, TrackKindVideo);
  EXPECT_EQ(info.handlerType, "vide"_4cc);
  EXPECT_EQ(info.sampleCount, static_cast<uint32_t>(stream.nbFrames));
  EXPECT_EQ(info.format, "avc1"_4cc);
  EXPECT_EQ(info.pictureWidth, stream.width);
  EXPECT_EQ(info.pictureHeight, stream.height);
  EXPECT_FLOAT_EQ(info.trackWidth, static_cast<float>(stream.width));
  EXPECT_EQ(info.videoCodecClass, 0x8000F5u);
  EXPECT_EQ(info.profile, 100);
  EXPECT_EQ(stream.level, 31) << "the fixture asks for level 3.1";
  EXPECT_FLOAT_EQ(info.level, 3.0f);
  EXPECT_NEAR(info.frameRate, 15.0, 0.015);
  EXPECT_NEAR(static_cast<double>(info.bitRate), static_cast<double>(stream.bitRate), stream.bitRate * 0.01 + 8);
  EXPECT_EQ(info.reserved1, 0u);
}

TEST(FfmpegStreamInfo, AudioRecordMatchesFfprobe) {
  HALVANE_FFMPEG_MOVIE(movie, "pcm-s16be-mov");
  const ProbeStream& stream = movie->probe.streams[0];
  ASSERT_EQ(stream.codecType, "audio");
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  AudioStreamInfo info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(GetAudioStreamInfo(file.get(), nullptr, &info), StreamInfoOk);
  EXPECT_EQ(info.trackId, static_cast<uint32_t>(stream.id));
  EXPECT_EQ(info.kind, TrackKindAudio);
  EXPECT_EQ(info.handlerType, "soun"_4cc);
  EXPECT_EQ(info.format, "twos"_4cc);
  EXPECT_EQ(info.sampleCount, static_cast<uint32_t>(stream.nbFrames));
  EXPECT_EQ(info.channelCount, stream.channels);
  EXPECT_EQ(info.sampleSize, static_cast<uint32_t>(stream.bitsPerSample));
  EXPECT_EQ(info.sampleRate, static_cast<uint32_t>(stream.sampleRate));
  EXPECT_EQ(info.audioCodecClass, 0xECu);
  EXPECT_EQ(info.fixedSampleSize, 1);
  EXPECT_EQ(info.bitRate, static_cast<uint32_t>(stream.bitRate)) << "16-bit stereo at 8000 Hz";
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.reserved1, 0);
  EXPECT_EQ(info.reserved2[0] | info.reserved2[1] | info.reserved2[2], 0);
  EXPECT_NEAR(static_cast<double>(info.duration),
              static_cast<double>(stream.durationTs) * 1e7 / static_cast<double>(stream.timeBaseDen), 0.5);
}

// The profile-levels of the initial object descriptor, and the MPEG-4 Visual
// class they decide: a listed visual profile-level wins over the one in the
// decoder configuration (Simple@L1 in all three movies); 0xFE, which ffmpeg
// writes by default, is none of the listed ones.
struct ObjectDescriptorCase {
  const char* movie;
  uint8_t visualProfileLevel;
  uint8_t audioProfileLevel;
  uint32_t videoCodecClass;
};

class FfmpegObjectDescriptor : public testing::TestWithParam<ObjectDescriptorCase> {};

TEST_P(FfmpegObjectDescriptor, ProfileLevelsAndVisualClass) {
  const ObjectDescriptorCase& expected = GetParam();
  HALVANE_FFMPEG_MOVIE(movie, expected.movie);
  ASSERT_EQ(movie->probe.streams[0].codecName, "mpeg4");
  ASSERT_EQ(movie->probe.streams[0].profile, "Simple Profile");
  ASSERT_EQ(movie->probe.streams[0].level, 1);
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(file->GetMovie()->GetVisualProfileLevel(), expected.visualProfileLevel);
  EXPECT_EQ(file->GetMovie()->GetAudioProfileLevel(), expected.audioProfileLevel);
  auto* video = dynamic_cast<CVideoTrack*>(file->GetMovie()->GetVideoTrack());
  ASSERT_NE(video, nullptr);
  int32_t profile = -7;
  float level = -7.0f;
  EXPECT_EQ(video->GetVideoCodecClass(&profile, &level), expected.videoCodecClass);
  EXPECT_EQ(profile, -7);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FfmpegObjectDescriptor,
                         testing::Values(ObjectDescriptorCase{"mpeg4-simple", 0xFF, 0xFF, 0x01},
                                         ObjectDescriptorCase{"mpeg4-iods-default", 0xFE, 0xFE, 0x8000F6},
                                         ObjectDescriptorCase{"mpeg4-iods-given", 0x02, 41, 0x02}),
                         [](const testing::TestParamInfo<ObjectDescriptorCase>& param) {
                           std::string name = param.param.movie;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A path of Cyrillic and Han characters reaches the file through the UTF-16 open.
TEST(FfmpegPaths, NonAsciiPathOpens) {
  HALVANE_FFMPEG_MOVIE(movie, "non-ascii-path");
  ASSERT_NE(movie->path.find("фильм-電影.mp4"), std::string::npos);
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(file->GetTrackCount(), movie->probe.streams.size());
  ASSERT_NE(file->GetMovie()->GetVideoTrack(), nullptr);
  ASSERT_NE(file->GetMovie()->GetAudioTrack(), nullptr);

  CTrack* video = file->GetMovie()->GetVideoTrack();
  const ProbePacket first = movie->probe.PacketsOf(0).front();
  std::vector<uint8_t> buffer(static_cast<size_t>(first.size));
  uint32_t size = static_cast<uint32_t>(buffer.size());
  video->ReadSample(0, buffer.data(), &size, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(buffer, ffmpeg_fixtures::ReadFileRange(movie->path, static_cast<uint64_t>(first.pos), buffer.size()));
}

// The media data beyond 4 GiB: 'co64' offsets and a 64-bit 'mdat' size.
TEST(FfmpegLargeOffsets, SamplesBeyondFourGibibytes) {
  HALVANE_FFMPEG_MOVIE(movie, "large-offsets");
  const auto types = ffmpeg_fixtures::TopLevelAtomTypes(movie->path);
  ASSERT_NE(std::find(types.begin(), types.end(), "mdat"), types.end());
  for (const ProbePacket& packet : movie->probe.packets) ASSERT_GT(packet.pos, int64_t{0xFFFFFFFF});
  int32_t status = -1;
  auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_EQ(status, 0);
  for (uint32_t i = 0; i < file->GetTrackCount(); ++i) {
    EXPECT_EQ(file->GetTrack(i)->GetChunkOffsets(), nullptr);
    EXPECT_NE(file->GetTrack(i)->GetChunkOffsets64(), nullptr);
  }
}

}  // namespace
