// Sample reads through the movie file's own handle, on ffmpeg-made movies:
// every sample's bytes are the file's bytes where the tables place it,
// whether read in order (small samples come with the rest of their chunk),
// backwards or at random, and whether the track's other reads were of large
// samples straight into the buffer; in a copy cut inside its media data the
// samples before the cut still read and none past it does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "movie/MovieFile.h"
#include "tests/support/FfmpegFixtures.h"

using ffmpeg_fixtures::OpenMovieFile;
using ffmpeg_fixtures::ReadFileRange;

namespace {

struct Extent {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// Where the tables place every sample of every track of the movie at path.
std::vector<std::vector<Extent>> ExtentsOf(const std::string& path) {
  int32_t status = -1;
  auto file = OpenMovieFile(path, &status);
  std::vector<std::vector<Extent>> tracks;
  if (!file || status < 0) return tracks;
  for (uint32_t t = 0; t < file->GetTrackCount(); ++t) {
    CTrack* track = file->GetTrack(t);
    std::vector<Extent>& extents = tracks.emplace_back();
    if (!track->HasSampleTable()) continue;
    for (uint32_t i = 0; i < track->GetSampleCount(); ++i) {
      Extent e;
      track->LocateSample(i, &e.offset, &e.size, &status);
      if (status < 0) break;
      extents.push_back(e);
    }
  }
  return tracks;
}

// Reads samples of a track in the given order; each must be the file's
// bytes when it lies wholly within fileSize, and fail otherwise.
void ReadInOrder(CTrack* track, const std::vector<Extent>& extents, const std::vector<uint32_t>& order,
                 const std::vector<uint8_t>& file, uint64_t fileSize) {
  for (const uint32_t i : order) {
    const Extent& e = extents[i];
    std::vector<uint8_t> out(e.size + 3, 0xAA);
    uint32_t size = static_cast<uint32_t>(out.size());
    int32_t status = -7;
    track->ReadSample(i, out.data(), &size, &status);
    const bool inFile = e.offset + e.size <= fileSize;
    ASSERT_EQ(status, inFile ? 0 : -1) << "sample " << i << " at " << e.offset << "+" << e.size;
    if (!inFile) continue;
    ASSERT_EQ(size, e.size) << "sample " << i;
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + size, file.begin() + static_cast<std::ptrdiff_t>(e.offset)))
        << "sample " << i << " at " << e.offset;
    EXPECT_EQ(out[size], 0xAA) << "sample " << i << ": bytes written past it";
  }
}

// In order, backwards, at random, and in order again, on every track.
void ReadEverySample(const std::string& path, const std::vector<std::vector<Extent>>& extents, uint64_t fileSize) {
  int32_t status = -1;
  auto movie = OpenMovieFile(path, &status);
  ASSERT_TRUE(movie && status >= 0);
  const std::vector<uint8_t> file = ReadFileRange(path, 0, std::filesystem::file_size(path));
  ASSERT_EQ(file.size(), fileSize);
  std::mt19937 random(11);
  for (uint32_t t = 0; t < movie->GetTrackCount(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    CTrack* track = movie->GetTrack(t);
    const auto count = static_cast<uint32_t>(extents[t].size());
    std::vector<uint32_t> forward(count), backward(count), shuffled(count);
    for (uint32_t i = 0; i < count; ++i) forward[i] = backward[count - 1 - i] = shuffled[i] = i;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (const auto* order : {&forward, &backward, &shuffled, &forward}) {
      ReadInOrder(track, extents[t], *order, file, fileSize);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

class SampleRead : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleRead, EverySampleIsTheFilesBytesInAnyOrder) {
  HALVANE_FFMPEG_MOVIE(movie, GetParam());
  const auto extents = ExtentsOf(movie->path);
  ASSERT_FALSE(extents.empty());
  ReadEverySample(movie->path, extents, std::filesystem::file_size(movie->path));
}

INSTANTIATE_TEST_SUITE_P(Movies, SampleRead,
                         ::testing::Values("h264-high-bframes", "h264-main", "mpeg4-asp", "pcm-s16be-mov",
                                           "mp3-mp4", "aac-mp4"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// The header first, then the media data: a copy cut at a third, a half and
// two thirds of the media data (inside a sample, most likely), and just
// after and before a sample.
TEST(SampleReadCut, SamplesBeforeTheCutReadAndNoneAfter) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes-faststart");
  const auto extents = ExtentsOf(movie->path);
  ASSERT_GE(extents.size(), 2u);
  uint64_t first = UINT64_MAX, end = 0;
  for (const auto& track : extents)
    for (const Extent& e : track) {
      first = std::min(first, e.offset);
      end = std::max(end, e.offset + e.size);
    }
  ASSERT_LT(first, end);
  const Extent middle = extents[0][extents[0].size() / 2];
  const std::vector<uint64_t> cuts = {first + (end - first) / 3, first + (end - first) / 2,
                                      first + 2 * (end - first) / 3, middle.offset + middle.size,
                                      middle.offset + middle.size - 1};
  const std::vector<uint8_t> whole = ReadFileRange(movie->path, 0, std::filesystem::file_size(movie->path));
  for (const uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/sample-read-cut-" + std::to_string(cut) + ".mp4";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(cut));
    }
    ReadEverySample(path, extents, cut);
    std::filesystem::remove(path);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
