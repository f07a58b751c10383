// The filter and its toolbox on one movie model: a load parses the file once,
// two filters on one file share its model but not their track choices, and
// share it while both stream at once (compressed pins on one, the toolbox's
// decoding on the other, the records asked for meanwhile), which is what the
// ThreadSanitizer build of this program checks the model's lookups with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compressed/CompressedStreamPin.h"
#include "dshow/PlayerInterfaces.h"
#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "movie/OpenMovieFiles.h"
#include "movie/Track.h"
#include "platform/WidePath.h"
#include "tests/filter/StreamEveryPin.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/PlayerMovies.h"

namespace {

struct SharedFilter {
  SharedFilter() {
    HRESULT hr = S_OK;
    filter = static_cast<CMovieSourceFilter*>(CMovieSourceFilter::CreateInstance(nullptr, &hr));
    EXPECT_EQ(hr, S_OK);
    filter->NonDelegatingAddRef();
  }
  ~SharedFilter() {
    if (filter) filter->NonDelegatingRelease();
  }
  void Release() {
    filter->NonDelegatingRelease();
    filter = nullptr;
  }
  HRESULT Load(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    return filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  CMovieSourceFilter* filter = nullptr;
};

std::shared_ptr<CMovieFile> OpenShared(const std::string& path) {
  int32_t status = 0;
  const std::u16string wide = Utf8ToUtf16(path);
  return OpenSharedMovieFile(wide.c_str(), &status);
}


// A copy of a generated movie under a name of this test's own, so that no
// model another test still holds is in the way.
std::string CopyOf(const std::string& source, const std::string& name) {
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/" + name;
  const std::vector<uint8_t> bytes = ffmpeg_fixtures::ReadFileBytes(source);
  FILE* out = std::fopen(path.c_str(), "wb");
  EXPECT_NE(out, nullptr);
  if (!out) return path;
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  return path;
}


const CTrack* CompressedTrackOf(CMovieSourceFilter* filter, TrackKind kind) {
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    auto* pin = dynamic_cast<CCompressedStreamPin*>(filter->GetPin(i));
    if (pin && pin->GetTrack()->GetKind() == kind) return pin->GetTrack();
  }
  return nullptr;
}

TEST(SharedMovieModel, ALoadParsesTheMovieOnceForTheToolboxAndTheFilter) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const std::string path = CopyOf(movie->path, "shared-load.mp4");
  std::weak_ptr<CMovieFile> watch;
  const uint32_t before = CMovieFile::GetLiveCount();
  {
    SharedFilter held;
    ASSERT_EQ(held.Load(path), S_OK);
    ASSERT_TRUE(held.filter->IsQuickTimeOpened());
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
    // The model the load took is the one the table hands out.
    std::shared_ptr<CMovieFile> model = OpenShared(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
    watch = model;
    VideoStreamInfo video{};
    ASSERT_EQ(held.filter->GetVideoStreamInfo(&video), S_OK);
    EXPECT_EQ(video.sampleCount, model->GetMovie()->GetVideoTrack()->GetSampleCount());
    ASSERT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
    EXPECT_EQ(CompressedTrackOf(held.filter, TrackKindVideo), model->GetMovie()->GetVideoTrack());
    // A load of the same file again: the model in use, not a parse.
    ASSERT_EQ(held.Load(path), S_OK);
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
  }
  // Released with the filter: neither the filter nor the toolbox keeps it.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(CMovieFile::GetLiveCount(), before);
}

TEST(SharedMovieModel, TwoFiltersOnTwoFilesHaveTwoModels) {
  HALVANE_FFMPEG_MOVIE(first, "h264-main");
  HALVANE_FFMPEG_MOVIE(second, "mpeg4-asp");
  const std::string a = CopyOf(first->path, "shared-two-a.mp4"), b = CopyOf(second->path, "shared-two-b.mp4");
  SharedFilter one, two;
  const uint32_t before = CMovieFile::GetLiveCount();
  ASSERT_EQ(one.Load(a), S_OK);
  ASSERT_EQ(two.Load(b), S_OK);
  EXPECT_EQ(CMovieFile::GetLiveCount(), before + 2);
  ASSERT_EQ(one.filter->CreateCompressedPins(TRUE, FALSE), S_OK);
  ASSERT_EQ(two.filter->CreateCompressedPins(TRUE, FALSE), S_OK);
  EXPECT_EQ(CompressedTrackOf(one.filter, TrackKindVideo), OpenShared(a)->GetMovie()->GetVideoTrack());
  EXPECT_EQ(CompressedTrackOf(two.filter, TrackKindVideo), OpenShared(b)->GetMovie()->GetVideoTrack());
}

// IAMStreamSelect on one filter chooses for that filter: the other filter on
// the same file keeps its records and the track of its compressed pin.
TEST(SharedMovieModel, TwoFiltersOnOneFileShareItsModelButNotTheirTrackChoices) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  SharedFilter one, two;
  const uint32_t before = CMovieFile::GetLiveCount();
  ASSERT_EQ(one.Load(movie->path), S_OK);
  ASSERT_EQ(two.Load(movie->path), S_OK);
  EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);
  IAMStreamSelect* select = nullptr;
  ASSERT_EQ(one.filter->QueryInterface(kIidStreamSelect, reinterpret_cast<void**>(&select)), S_OK);
  ASSERT_EQ(select->Enable(2, AMSTREAMSELECTENABLE_ENABLE), S_OK);  // the French track
  select->Release();

  AudioStreamInfo chosen{}, kept{};
  ASSERT_EQ(one.filter->GetAudioStreamInfo(&chosen), S_OK);
  ASSERT_EQ(two.filter->GetAudioStreamInfo(&kept), S_OK);
  EXPECT_EQ(chosen.trackId, 3u);
  EXPECT_EQ(kept.trackId, 2u);
  IAMStreamSelect* other = nullptr;
  ASSERT_EQ(two.filter->QueryInterface(kIidStreamSelect, reinterpret_cast<void**>(&other)), S_OK);
  DWORD english = 0, french = 0;
  ASSERT_EQ(other->Info(1, nullptr, &english, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(other->Info(2, nullptr, &french, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
  other->Release();
  EXPECT_NE(english & AMSTREAMSELECTINFO_ENABLED, 0u);
  EXPECT_EQ(french & AMSTREAMSELECTINFO_ENABLED, 0u);

  ASSERT_EQ(one.filter->CreateCompressedPins(FALSE, TRUE), S_OK);
  ASSERT_EQ(two.filter->CreateCompressedPins(FALSE, TRUE), S_OK);
  const CTrack* oneTrack = CompressedTrackOf(one.filter, TrackKindAudio);
  const CTrack* twoTrack = CompressedTrackOf(two.filter, TrackKindAudio);
  ASSERT_NE(oneTrack, nullptr);
  ASSERT_NE(twoTrack, nullptr);
  EXPECT_EQ(oneTrack->GetTrackId(), 3u);
  EXPECT_EQ(twoTrack->GetTrackId(), 2u);
  // A filter loaded afterwards starts from the movie's own choice.
  SharedFilter three;
  ASSERT_EQ(three.Load(movie->path), S_OK);
  AudioStreamInfo fresh{};
  ASSERT_EQ(three.filter->GetAudioStreamInfo(&fresh), S_OK);
  EXPECT_EQ(fresh.trackId, 2u);
}

TEST(SharedMovieModel, TwoFiltersOnOneFileStreamAtOnce) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  const std::string path = CopyOf(movie->path, "shared-streams.mp4");
  const struct {
    const char* name;
    bool compressed[2];
  } cases[] = {
      {"decoded and decoded", {false, false}},
      {"compressed and decoded", {true, false}},
      {"compressed and compressed", {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFilter filters[2];
    const uint32_t before = CMovieFile::GetLiveCount();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(filters[i].Load(path), S_OK);
      if (c.compressed[i]) ASSERT_EQ(filters[i].filter->CreateCompressedPins(TRUE, TRUE), S_OK);
    }
    EXPECT_EQ(CMovieFile::GetLiveCount(), before + 1);

    // The records asked for over and over while both stream.
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done.load()) {
        VideoStreamInfo video{};
        AudioStreamInfo audio{};
        MovieInfo info{};
        EXPECT_EQ(filters[0].filter->GetVideoStreamInfo(&video), S_OK);
        EXPECT_EQ(filters[1].filter->GetAudioStreamInfo(&audio), S_OK);
        EXPECT_EQ(filters[1].filter->GetMovieInfo(&info), S_OK);
      }
    });
    std::vector<size_t> counts[2];
    std::thread second([&] { counts[1] = StreamEveryPin(filters[1].filter); });
    counts[0] = StreamEveryPin(filters[0].filter);
    second.join();
    done = true;
    asker.join();

    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(counts[i].size(), 2u);
      if (c.compressed[i]) {
        EXPECT_EQ(counts[i][0], movie->probe.PacketsOf(0).size());
        EXPECT_EQ(counts[i][1], movie->probe.PacketsOf(1).size());
      } else {
        EXPECT_EQ(counts[i][0], 15u);  // one second at 15 frames per second, decoded
        EXPECT_GT(counts[i][1], 0u);
      }
    }
  }
}

}  // namespace
