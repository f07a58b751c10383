// The process's table of movie models: one model per file while someone
// holds it, a new one for a file that changed on disk or that no one holds,
// one parse for threads that open a file at once, and none remembered for a
// file that is no movie.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "movie/OpenMovieFiles.h"
#include "movie/ScaleTime.h"
#include "movie/Track.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/FragmentFixtures.h"

namespace {

std::shared_ptr<CMovieFile> Open(const std::string& path, int32_t* status = nullptr) {
  int32_t ignored = 0;
  const std::u16string wide = Utf8ToUtf16(path);
  return OpenSharedMovieFile(wide.c_str(), status ? status : &ignored);
}


bool CopyFile(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> bytes = ffmpeg_fixtures::ReadFileBytes(from);
  if (bytes.empty()) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

struct timespec ModificationTime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

bool SetModificationTime(const std::string& path, struct timespec when) {
  const struct timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

uint32_t TotalSamples(const CMovieFile& file) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < file.GetTrackCount(); ++i) total += file.GetTrack(i)->GetSampleCount();
  return total;
}

TEST(OpenMovieFiles, AHeldModelIsHandedOutAgainWithoutAParse) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/shared-held.mp4";
  ASSERT_TRUE(CopyFile(movie->path, path));
  const uint32_t before = CMovieFile::GetLiveCount();
  int32_t status = -1;
  std::shared_ptr<CMovieFile> first = Open(path, &status);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
  status = -1;
  std::shared_ptr<CMovieFile> second = Open(path, &status);
  EXPECT_EQ(second, first);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);

  // Once no one holds it, the next open parses the file again.
  std::weak_ptr<CMovieFile> watch = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(CMovieFile::GetLiveCount(), before);
  std::shared_ptr<CMovieFile> third = Open(path);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
}

TEST(OpenMovieFiles, TwoFilesHaveTwoModels) {
  HALVANE_FFMPEG_MOVIE(a, "h264-main");
  HALVANE_FFMPEG_MOVIE(b, "mpeg4-asp");
  std::shared_ptr<CMovieFile> first = Open(a->path), second = Open(b->path);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(Open(a->path), first);
  EXPECT_EQ(Open(b->path), second);
}

// Each way a file under the same name stops being the file that was parsed;
// the holder of the old model keeps it, whole.
TEST(OpenMovieFiles, AFileChangedOnDiskGetsANewModel) {
  HALVANE_FFMPEG_MOVIE(a, "h264-main");
  HALVANE_FFMPEG_MOVIE(b, "mpeg4-asp");
  struct Case {
    const char* change;
    bool (*apply)(const std::string& path, const std::string& other);
    bool becomesOther;
  };
  const Case cases[] = {
      {"the bytes of another movie", [](const std::string& path, const std::string& other) { return CopyFile(other, path); },
       true},
      {"the same bytes, modified later",
       [](const std::string& path, const std::string&) {
         struct timespec when = ModificationTime(path);
         when.tv_sec += 2;
         return SetModificationTime(path, when);
       },
       false},
      {"the same bytes, modified a nanosecond later",
       [](const std::string& path, const std::string&) {
         struct timespec when = ModificationTime(path);
         when.tv_nsec = when.tv_nsec == 999999999 ? 0 : when.tv_nsec + 1;
         return SetModificationTime(path, when);
       },
       false},
      {"another file of the same bytes and time renamed over it",
       [](const std::string& path, const std::string&) {
         const std::string copy = path + ".new";
         return CopyFile(path, copy) && SetModificationTime(copy, ModificationTime(path)) &&
                std::rename(copy.c_str(), path.c_str()) == 0;
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/shared-changed-" + std::to_string(n++) + ".mp4";
    ASSERT_TRUE(CopyFile(a->path, path));
    std::shared_ptr<CMovieFile> old = Open(path);
    ASSERT_NE(old, nullptr);
    const uint32_t oldSamples = TotalSamples(*old);
    ASSERT_TRUE(c.apply(path, b->path));
    const uint32_t before = CMovieFile::GetLiveCount();
    std::shared_ptr<CMovieFile> fresh = Open(path);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
    int32_t status = 0;
    const std::unique_ptr<CMovieFile> reference = ffmpeg_fixtures::OpenMovieFile(c.becomesOther ? b->path : a->path, &status);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(TotalSamples(*fresh), TotalSamples(*reference));
    EXPECT_EQ(TotalSamples(*old), oldSamples);
    // The new model is the one handed out from now on.
    EXPECT_EQ(Open(path), fresh);
  }
}

TEST(OpenMovieFiles, AFileThatIsNoMovieIsNotRemembered) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/shared-not-yet.mp4";
  {
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("not a movie at all", out);
    std::fclose(out);
  }
  int32_t status = 0;
  EXPECT_EQ(Open(path, &status), nullptr);
  EXPECT_LT(status, 0);
  status = 0;
  EXPECT_EQ(Open(ffmpeg_fixtures::TemporaryFolder() + "/shared-no-such-file.mp4", &status), nullptr);
  EXPECT_LT(status, 0);
  status = 0;
  EXPECT_EQ(Open(ffmpeg_fixtures::TemporaryFolder(), &status), nullptr);  // a folder
  EXPECT_LT(status, 0);
  status = 0;
  EXPECT_EQ(OpenSharedMovieFile(nullptr, &status), nullptr);
  EXPECT_LT(status, 0);
  // The same name, a movie now.
  ASSERT_TRUE(CopyFile(movie->path, path));
  status = -1;
  EXPECT_NE(Open(path, &status), nullptr);
  EXPECT_EQ(status, 0);
}

TEST(OpenMovieFiles, ThreadsThatOpenOneFileAtOnceShareOneParse) {
  HALVANE_FFMPEG_MOVIE(a, "h264-main");
  HALVANE_FFMPEG_MOVIE(b, "mpeg4-asp");
  for (int round = 0; round < 4; ++round) {
    const std::string first = ffmpeg_fixtures::TemporaryFolder() + "/shared-race-a" + std::to_string(round) + ".mp4";
    const std::string second = ffmpeg_fixtures::TemporaryFolder() + "/shared-race-b" + std::to_string(round) + ".mp4";
    ASSERT_TRUE(CopyFile(a->path, first));
    ASSERT_TRUE(CopyFile(b->path, second));
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<CMovieFile>> got(kThreads);
    const uint32_t before = CMovieFile::GetLiveCount();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = Open(i % 2 ? second : first); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 2);
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_NE(got[i], nullptr) << i;
      EXPECT_EQ(got[i], got[i % 2]) << i;
    }
    EXPECT_NE(got[0], got[1]);
  }
}

// What a track answers for one sample, looked up on one thread.
struct SampleFacts {
  uint64_t decode = 0;
  uint32_t delta = 0;
  int32_t offset = 0;
  int64_t presentation = 0;
  uint64_t position = 0;
  uint32_t size = 0;
  bool sync = false;
  uint32_t sum = 0;  // of the sample's bytes
  bool operator==(const SampleFacts& o) const {
    return decode == o.decode && delta == o.delta && offset == o.offset && presentation == o.presentation &&
           position == o.position && size == o.size && sync == o.sync && sum == o.sum;
  }
};

SampleFacts LookUp(CTrack* track, uint32_t index, std::vector<uint8_t>* buffer) {
  SampleFacts f;
  EXPECT_TRUE(track->GetMediaSampleTimes(index, &f.decode, &f.delta, &f.offset));
  int32_t status = 0;
  f.presentation = track->GetPresentationTime(index, kReferenceTimeScale, &status);
  track->LocateSample(index, &f.position, &f.size, &status);
  EXPECT_GE(status, 0);
  f.sync = track->IsSyncSample(index);
  buffer->resize(std::max<size_t>(buffer->size(), f.size));
  uint32_t got = static_cast<uint32_t>(buffer->size());
  track->ReadSample(index, buffer->data(), &got, &status);
  EXPECT_GE(status, 0);
  f.sum = std::accumulate(buffer->begin(), buffer->begin() + got, 0u);
  return f;
}

// The cursors of one shared model, moved by threads that walk the same tracks
// in different orders at once: every answer is the one a model of its own
// gives on one thread.
void WalkOneModelOnThreads(const std::string& path) {
  int32_t status = 0;
  const std::unique_ptr<CMovieFile> own = ffmpeg_fixtures::OpenMovieFile(path, &status);
  ASSERT_NE(own, nullptr);
  std::shared_ptr<CMovieFile> shared = Open(path);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->GetTrackCount(), own->GetTrackCount());
  std::vector<std::vector<SampleFacts>> expected(own->GetTrackCount());
  std::vector<uint8_t> buffer;
  for (uint32_t t = 0; t < own->GetTrackCount(); ++t)
    for (uint32_t i = 0; i < own->GetTrack(t)->GetSampleCount(); ++i)
      expected[t].push_back(LookUp(own->GetTrack(t), i, &buffer));
  ASSERT_FALSE(expected.empty());
  ASSERT_GT(expected[0].size(), 10u);

  constexpr int kThreads = 6;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      std::vector<uint8_t> bytes;
      for (int pass = 0; pass < 4; ++pass)
        for (uint32_t t = 0; t < shared->GetTrackCount(); ++t) {
          const uint32_t count = static_cast<uint32_t>(expected[t].size());
          for (uint32_t step = 0; step < count; ++step) {
            // Forward, backward, and by strides that jump about the tables.
            const uint32_t i = k % 3 == 0 ? step : k % 3 == 1 ? count - 1 - step : (step * 7 + k) % count;
            if (!(LookUp(shared->GetTrack(t), i, &bytes) == expected[t][i])) ++wrong[k];
          }
        }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[k], 0) << "thread " << k;
}

TEST(OpenMovieFiles, OneModelAnswersThreadsThatWalkOneTrackAtOnce) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");  // reordered pictures, an edit list, sound
  WalkOneModelOnThreads(movie->path);
}

TEST(OpenMovieFiles, OneFragmentedModelAnswersThreadsThatWalkOneTrackAtOnce) {
  std::string path, message;
  if (!fragment_fixtures::MakeLayout(fragment_fixtures::FfmpegLayouts()[0], &path, &message)) GTEST_SKIP() << message;
  WalkOneModelOnThreads(path);
}

}  // namespace
