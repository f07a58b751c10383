// The source filter as a client sees it: loading, the pin set and its order,
// replacing decoded pins by compressed ones, the file name, streaming through
// the host, and two filter objects at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "platform/WidePath.h"
#include "tests/filter/StreamEveryPin.h"
#include "tests/support/FfmpegFixtures.h"

namespace {

std::u16string Wide(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// A filter held by one reference for the scope of a test.
struct HeldFilter {
  HeldFilter() {
    HRESULT hr = S_OK;
    unknown = CMovieSourceFilter::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    filter = static_cast<CMovieSourceFilter*>(unknown);
    filter->NonDelegatingAddRef();
  }
  ~HeldFilter() { filter->NonDelegatingRelease(); }
  HRESULT Load(const std::string& path) {
    const std::u16string wide = Wide(path);
    return filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  CUnknown* unknown = nullptr;
  CMovieSourceFilter* filter = nullptr;
};

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "?";
  if (info.pFilter) info.pFilter->Release();
  return Utf16ToUtf8(reinterpret_cast<const char16_t*>(info.achName));
}

// The pins in the filter's order, each as "name:major" with the major type of
// its first media type ("video", "audio").
std::vector<std::string> PinSummary(CMovieSourceFilter* filter) {
  std::vector<std::string> summary;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    CBasePin* pin = filter->GetPin(i);
    CMediaType type;
    std::string major = "none";
    if (pin->GetMediaType(0, &type) == S_OK) {
      major = *type.Type() == MEDIATYPE_Video ? "video" : *type.Type() == MEDIATYPE_Audio ? "audio" : "other";
      const bool decoded = *type.Subtype() == MEDIASUBTYPE_RGB24 || *type.Subtype() == MEDIASUBTYPE_PCM;
      major += decoded ? "/decoded" : "/compressed";
    }
    summary.push_back(PinName(pin) + ":" + major);
  }
  return summary;
}

TEST(MovieSourceFilter, AMissingFileFailsToOpenAndLeavesNoFile) {
  HeldFilter held;
  EXPECT_EQ(held.Load(ffmpeg_fixtures::TemporaryFolder() + "/no such movie.mp4"), E_MOVIE_QT_OPEN);
  LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(held.filter->GetCurFile(&name, nullptr), E_FAIL);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(held.filter->GetPinCount(), 0);
  EXPECT_EQ(held.filter->GetCurFile(nullptr, nullptr), E_POINTER);
}

TEST(MovieSourceFilter, ALoadGivesDecodedPinsVideoFirstAndKeepsTheNameAsGiven) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  EXPECT_EQ(PinSummary(held.filter),
            (std::vector<std::string>{"Video Output:video/decoded", "Audio Output:audio/decoded"}));
  LPOLESTR name = nullptr;
  ASSERT_EQ(held.filter->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<const char16_t*>(name)), movie->path);
  CoTaskMemFree(name);
  EXPECT_EQ(held.filter->GetMiscFlags(), 2u);
  EXPECT_TRUE(held.filter->IsQuickTimeOpened());

  // A second load of something unreadable drops the first movie.
  EXPECT_EQ(held.Load(ffmpeg_fixtures::TemporaryFolder() + "/missing.mov"), E_MOVIE_QT_OPEN);
  EXPECT_EQ(held.filter->GetPinCount(), 0);
  EXPECT_FALSE(held.filter->IsQuickTimeOpened());
}

TEST(MovieSourceFilter, CompressedPinsReplaceDecodedOnesInTheOrderOfCreation) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  struct Case {
    BOOL video, audio;
    std::vector<std::string> pins;
  };
  const Case cases[] = {
      {FALSE, FALSE, {"Video Output:video/decoded", "Audio Output:audio/decoded"}},
      {TRUE, FALSE, {"Audio Output:audio/decoded", "Video Output:video/compressed"}},
      {FALSE, TRUE, {"Video Output:video/decoded", "Audio Output:audio/compressed"}},
      {TRUE, TRUE, {"Video Output:video/compressed", "Audio Output:audio/compressed"}},
  };
  for (const Case& c : cases) {
    HeldFilter held;
    ASSERT_EQ(held.Load(movie->path), S_OK);
    EXPECT_EQ(held.filter->CreateCompressedPins(c.video, c.audio), S_OK);
    EXPECT_EQ(PinSummary(held.filter), c.pins) << c.video << c.audio;
    // Asking again leaves the compressed pins as they are.
    EXPECT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
    EXPECT_EQ(held.filter->GetPinCount(), 2);
  }
}

TEST(MovieSourceFilter, StreamInformationComesFromTheParserWithTheToolboxFigures) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  VideoStreamInfo video{};
  ASSERT_EQ(held.filter->GetVideoStreamInfo(&video), S_OK);
  EXPECT_EQ(video.pictureWidth, 160);
  EXPECT_EQ(video.pictureHeight, 120);
  MovieInfo info{};
  ASSERT_EQ(held.filter->GetMovieInfo(&info), S_OK);
  EXPECT_EQ(info.videoTracks, 1);
  EXPECT_EQ(info.audioTracks, 1);
  EXPECT_EQ(info.movieWidth, 160);  // the toolbox's movie box
  EXPECT_EQ(info.movieHeight, 120);
  AudioStreamInfo audio{};
  ASSERT_EQ(held.filter->GetAudioStreamInfo(&audio), S_OK);
  EXPECT_GT(audio.bitRate, 0u);
  EXPECT_EQ(held.filter->GetAudioStreamInfo(nullptr), E_POINTER);
}

TEST(MovieSourceFilter, AMovieWithoutSoundHasNoAudioPinAndNoAudioTrackInformation) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main-bframes");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  EXPECT_EQ(PinSummary(held.filter), (std::vector<std::string>{"Video Output:video/decoded"}));
  AudioStreamInfo audio{};
  EXPECT_EQ(held.filter->GetAudioStreamInfo(&audio), E_MOVIE_NO_TRACK);
  EXPECT_EQ(held.filter->CreateCompressedPins(FALSE, TRUE), S_OK);
  EXPECT_EQ(held.filter->GetPinCount(), 1);
}

TEST(MovieSourceFilter, ALoadIsRefusedWhileAPinIsConnectedAndTheMovieStays) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  HALVANE_FFMPEG_MOVIE(other, "aac-mp4");
  CGraphHost graph;
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  auto* sink = new CSinkFilter(MEDIATYPE_Video);
  ASSERT_EQ(graph.AddFilter(held.filter, u"source"), S_OK);
  ASSERT_EQ(graph.AddFilter(sink, u"sink"), S_OK);
  ASSERT_EQ(graph.Connect(held.filter->GetPin(0), sink->GetPin(0)), S_OK);
  EXPECT_EQ(held.Load(other->path), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(held.filter->GetPinCount(), 2);
  LPOLESTR name = nullptr;
  ASSERT_EQ(held.filter->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<const char16_t*>(name)), movie->path);
  CoTaskMemFree(name);
}


TEST(MovieSourceFilter, TwoFiltersStreamTwoMoviesAtOnce) {
  HALVANE_FFMPEG_MOVIE(first, "h264-main");
  HALVANE_FFMPEG_MOVIE(second, "mpeg4-asp");
  HeldFilter a, b;
  ASSERT_EQ(a.Load(first->path), S_OK);
  ASSERT_EQ(b.Load(second->path), S_OK);
  std::vector<size_t> countsA, countsB;
  std::thread other([&] { countsB = StreamEveryPin(b.filter); });
  countsA = StreamEveryPin(a.filter);
  other.join();
  ASSERT_EQ(countsA.size(), 2u);
  ASSERT_EQ(countsB.size(), 2u);
  EXPECT_EQ(countsA[0], 15u);  // one second at 15 frames per second
  EXPECT_EQ(countsB[0], 15u);
  EXPECT_GT(countsA[1], 0u);
  EXPECT_GT(countsB[1], 0u);
}

TEST(MovieSourceFilter, CompressedPinsStreamEveryStoredSample) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  ASSERT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
  const std::vector<size_t> counts = StreamEveryPin(held.filter);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], movie->probe.PacketsOf(0).size());
  EXPECT_EQ(counts[1], movie->probe.PacketsOf(1).size());
}

TEST(MovieSourceFilter, AVideoCodecWithoutACompressedTypeLosesItsPin) {
  // MPEG-2 video in MP4 ('esds' object type 0x61): decoded, but not described as stored.
  std::string whyNot;
  if (!ffmpeg_fixtures::ToolsAvailable(&whyNot)) GTEST_SKIP() << whyNot;
  const std::string path = ffmpeg_fixtures::TemporaryFolder() + "/mpeg2-video.mp4";
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v mpeg2video '" +
                              path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  HeldFilter held;
  ASSERT_EQ(held.Load(path), S_OK);
  EXPECT_EQ(PinSummary(held.filter), (std::vector<std::string>{"Video Output:video/decoded"}));
  EXPECT_EQ(held.filter->CreateCompressedPins(TRUE, TRUE), S_OK);
  EXPECT_EQ(held.filter->GetPinCount(), 0);
}

// Resident memory of this process, in KiB.
long ResidentKiB() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  if (!file) return -1;
  long pages = 0, resident = 0;
  const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
  std::fclose(file);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

TEST(MovieSourceFilter, LoadStreamReloadAndReleaseKeepMemoryFlat) {
  HALVANE_FFMPEG_MOVIE(movie, "h264-main");
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 200;
  long before = 0;
  for (int i = 0; i < kWarmUp + kCycles; ++i) {
    if (i == kWarmUp) before = ResidentKiB();
    HeldFilter held;
    ASSERT_EQ(held.Load(movie->path), S_OK);
    if (i % 2) {
      ASSERT_EQ(held.filter->CreateCompressedPins(i % 4 == 1, TRUE), S_OK);
    }
    const std::vector<size_t> counts = StreamEveryPin(held.filter);
    ASSERT_EQ(counts.size(), 2u);
    ASSERT_GT(counts[0], 0u);
    ASSERT_EQ(held.Load(movie->path), S_OK);  // the reload releases the first movie
  }
  const long after = ResidentKiB();
  std::printf("resident memory: %ld KiB after warm-up, %ld KiB after %d cycles\n", before, after, kCycles);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine (256 MB by default),
  // so resident memory grows with every cycle whether or not anything leaks;
  // there LeakSanitizer checks the cycles for leaks at exit instead.
  (void)before;
  (void)after;
#else
  EXPECT_LT(after - before, 16 * 1024);
#endif
}

}  // namespace
