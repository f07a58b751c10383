// Benchmarks of the movie model on one large synthetic movie: opening it,
// walking every sample in order, and random time-to-sample and sample
// location lookups; and, given movies of ffmpeg's (--movie=PATH, any number),
// opening each of them. Each open reports what the movie model's sample
// tables and indexes cost a sample (index_bytes_per_sample: bytes held by
// every track's tables over the samples of all tracks).
//
//   halvane_bench [--samples=N] [--runs=N] [--movie=PATH ...] [benchmark flags]
//   halvane_bench --make-movie [--samples=N] [--runs=N]   (writes the movie, prints its path)
//   halvane_bench --index-bytes=PATH   (prints each track's samples and index bytes, and exits)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SyntheticMovie.h"
#include "movie/MovieFile.h"
#include "movie/ScaleTime.h"

namespace {

SyntheticMovieParameters g_parameters;
SyntheticMovieLayout g_layout;
std::string g_path;
std::u16string g_widePath;

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else { cp = c & 0x07; extra = 3; }
    ++i;
    for (size_t k = 0; k < extra && i < s.size(); ++k, ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Samples and index bytes of every track of an opened movie.
struct IndexCost {
  uint64_t samples = 0;
  uint64_t bytes = 0;
};

IndexCost IndexCostOf(const CMovie& movie) {
  IndexCost cost;
  for (uint32_t t = 0; t < movie.GetTrackCount(); ++t) {
    const CTrack* track = movie.GetTrack(t);
    if (!track->HasSampleTable()) continue;
    cost.samples += track->GetSampleCount();
    cost.bytes += track->GetIndexBytes();
  }
  return cost;
}

void ReportIndexCost(benchmark::State& state, const CMovie& movie) {
  const IndexCost cost = IndexCostOf(movie);
  state.counters["index_bytes"] = static_cast<double>(cost.bytes);
  state.counters["index_bytes_per_sample"] =
      cost.samples ? static_cast<double>(cost.bytes) / static_cast<double>(cost.samples) : 0.0;
}

// The movie opened once for the lookup benchmarks.
CMovieFile* SharedMovie(benchmark::State& state) {
  static std::unique_ptr<CMovieFile> file;
  static int32_t status = 0;
  if (!file) file = std::make_unique<CMovieFile>(g_widePath.c_str(), &status);
  if (status < 0 || !file->GetMovie() || !file->GetMovie()->GetVideoTrack()) {
    state.SkipWithError("the synthetic movie did not open with a video track");
    return nullptr;
  }
  return file.get();
}

void BM_OpenMovie(benchmark::State& state) {
  for (auto _ : state) {
    int32_t status = 0;
    CMovieFile file(g_widePath.c_str(), &status);
    CTrack* track = file.GetMovie() ? file.GetMovie()->GetVideoTrack() : nullptr;
    if (status < 0 || !track || track->GetSampleCount() != g_parameters.sampleCount) {
      state.SkipWithError("the synthetic movie did not open with all its samples");
      break;
    }
    benchmark::DoNotOptimize(track);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * g_parameters.sampleCount);
  state.counters["samples"] = g_parameters.sampleCount;
  state.counters["stts_runs"] = g_parameters.timeRuns;
  if (CMovieFile* file = SharedMovie(state)) ReportIndexCost(state, *file->GetMovie());
}

// Opening a movie of ffmpeg's, given by --movie.
void BM_OpenFileMovie(benchmark::State& state, const std::string& path) {
  const std::u16string wide = Utf8ToUtf16(path);
  uint64_t samples = 0;
  for (auto _ : state) {
    int32_t status = 0;
    CMovieFile file(wide.c_str(), &status);
    if (status < 0 || !file.GetMovie()) {
      state.SkipWithError("the movie did not open");
      return;
    }
    samples = IndexCostOf(*file.GetMovie()).samples;
    benchmark::DoNotOptimize(samples);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
  int32_t status = 0;
  CMovieFile file(wide.c_str(), &status);
  if (file.GetMovie()) ReportIndexCost(state, *file.GetMovie());
  state.counters["samples"] = static_cast<double>(samples);
}

// Each track's samples and index bytes of the movie at path, on standard output.
int PrintIndexBytes(const std::string& path) {
  const std::u16string wide = Utf8ToUtf16(path);
  int32_t status = 0;
  CMovieFile file(wide.c_str(), &status);
  if (status < 0 || !file.GetMovie()) {
    std::fprintf(stderr, "halvane_bench: %s did not open\n", path.c_str());
    return 1;
  }
  const CMovie& movie = *file.GetMovie();
  for (uint32_t t = 0; t < movie.GetTrackCount(); ++t) {
    const CTrack* track = movie.GetTrack(t);
    if (!track->HasSampleTable()) continue;
    const uint64_t samples = track->GetSampleCount(), bytes = track->GetIndexBytes();
    std::printf("track %u: %llu samples, %llu index bytes, %.3f bytes a sample\n", t,
                static_cast<unsigned long long>(samples), static_cast<unsigned long long>(bytes),
                samples ? static_cast<double>(bytes) / static_cast<double>(samples) : 0.0);
  }
  const IndexCost cost = IndexCostOf(movie);
  std::printf("all: %llu samples, %llu index bytes, %.3f bytes a sample\n",
              static_cast<unsigned long long>(cost.samples), static_cast<unsigned long long>(cost.bytes),
              cost.samples ? static_cast<double>(cost.bytes) / static_cast<double>(cost.samples) : 0.0);
  return 0;
}

// Takes every --name=TEXT off the argument list.
std::vector<std::string> TakeTexts(int* argc, char** argv, const char* name) {
  std::vector<std::string> texts;
  const size_t length = std::strlen(name);
  for (int i = 1; i < *argc;) {
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
      texts.emplace_back(argv[i] + length + 1);
      for (int k = i; k + 1 < *argc; ++k) argv[k] = argv[k + 1];
      --*argc;
    } else {
      ++i;
    }
  }
  return texts;
}

// What a compressed pin asks of every sample it delivers, in order.
void BM_WalkSamples(benchmark::State& state) {
  CMovieFile* file = SharedMovie(state);
  if (!file) return;
  CTrack* track = file->GetMovie()->GetVideoTrack();
  const uint32_t count = track->GetSampleCount();
  for (auto _ : state) {
    uint64_t bytes = 0, end = 0;
    uint32_t syncs = 0;
    int64_t lastTime = -1;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
      uint64_t offset = 0;
      uint32_t size = 0;
      int32_t s1 = 0, s2 = 0, s3 = 0;
      track->LocateSample(i, &offset, &size, &s1);
      int64_t time = track->GetSampleTime(i, kReferenceTimeScale, &s2);
      int64_t duration = track->GetSampleDuration(i, kReferenceTimeScale, &s3);
      syncs += track->IsSyncSample(i) ? 1 : 0;
      ok = s1 >= 0 && s2 >= 0 && s3 >= 0 && time > lastTime && duration > 0;
      lastTime = time;
      bytes += size;
      end = offset + size;
    }
    if (!ok || bytes != g_layout.totalSampleBytes || end != g_layout.firstSampleOffset + g_layout.totalSampleBytes ||
        syncs != g_layout.syncCount) {
      state.SkipWithError("a sample lookup failed or disagrees with the written tables");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// One operation of the walk on its own, to see where the walk's time goes.
enum WalkPart { kWalkLocate, kWalkTime, kWalkDuration, kWalkSync };

void BM_WalkPart(benchmark::State& state) {
  CMovieFile* file = SharedMovie(state);
  if (!file) return;
  CTrack* track = file->GetMovie()->GetVideoTrack();
  const uint32_t count = track->GetSampleCount();
  const auto part = static_cast<WalkPart>(state.range(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    int32_t worst = 0;
    for (uint32_t i = 0; i < count; ++i) {
      int32_t status = 0;
      switch (part) {
        case kWalkLocate: {
          uint64_t offset = 0;
          uint32_t size = 0;
          track->LocateSample(i, &offset, &size, &status);
          sum += offset;
          break;
        }
        case kWalkTime: sum += static_cast<uint64_t>(track->GetSampleTime(i, kReferenceTimeScale, &status)); break;
        case kWalkDuration: sum += static_cast<uint64_t>(track->GetSampleDuration(i, kReferenceTimeScale, &status)); break;
        case kWalkSync: sum += track->IsSyncSample(i) ? 1 : 0; break;
      }
      worst = status < worst ? status : worst;
    }
    if (worst < 0) {
      state.SkipWithError("a sample lookup failed");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

constexpr int kRandomLookups = 10000;

void BM_RandomSampleAtTime(benchmark::State& state) {
  CMovieFile* file = SharedMovie(state);
  if (!file) return;
  CTrack* track = file->GetMovie()->GetVideoTrack();
  const int64_t end = ScaleTime(static_cast<int64_t>(g_layout.mediaDuration), g_parameters.timeScale, kReferenceTimeScale);
  std::mt19937_64 random(12345);
  // Clear of the last sample, whose end rounds on its own.
  const int64_t last = end > 2 * static_cast<int64_t>(kReferenceTimeScale) ? end - kReferenceTimeScale : end / 2;
  std::uniform_int_distribution<int64_t> pick(0, last);
  std::vector<int64_t> times(kRandomLookups);
  for (int64_t& t : times) t = pick(random);
  const uint32_t count = track->GetSampleCount();
  for (auto _ : state) {
    uint64_t sum = 0;
    bool ok = true;
    for (int64_t t : times) {
      int32_t status = 0;
      uint32_t index = track->GetSampleAtTime(t, kReferenceTimeScale, &status);
      ok &= status >= 0 && index < count;
      sum += index;
    }
    if (!ok) {
      state.SkipWithError("GetSampleAtTime failed inside the movie");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRandomLookups);
}

// Seeking, then reading: sample positions in no order.
void BM_RandomLocateSample(benchmark::State& state) {
  CMovieFile* file = SharedMovie(state);
  if (!file) return;
  CTrack* track = file->GetMovie()->GetVideoTrack();
  const uint32_t count = track->GetSampleCount();
  std::mt19937 random(54321);
  std::uniform_int_distribution<uint32_t> pick(0, count - 1);
  std::vector<uint32_t> indexes(kRandomLookups);
  for (uint32_t& i : indexes) i = pick(random);
  for (auto _ : state) {
    uint64_t sum = 0;
    bool ok = true;
    for (uint32_t i : indexes) {
      uint64_t offset = 0;
      uint32_t size = 0;
      int32_t status = 0;
      track->LocateSample(i, &offset, &size, &status);
      ok &= status >= 0 && size == SyntheticSampleSize(i + 1, g_parameters.syncInterval);
      sum += offset;
    }
    if (!ok) {
      state.SkipWithError("LocateSample failed or gave a wrong size");
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRandomLookups);
}

BENCHMARK(BM_OpenMovie)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkPart)
    ->ArgName("part")  // 0 LocateSample, 1 GetSampleTime, 2 GetSampleDuration, 3 IsSyncSample
    ->DenseRange(kWalkLocate, kWalkSync)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomSampleAtTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomLocateSample)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  for (const std::string& path : TakeTexts(&argc, argv, "--index-bytes")) return PrintIndexBytes(path);
  for (const std::string& path : TakeTexts(&argc, argv, "--movie"))
    benchmark::RegisterBenchmark(("BM_OpenFileMovie/" + path.substr(path.find_last_of('/') + 1)).c_str(),
                                 BM_OpenFileMovie, path)
        ->Unit(benchmark::kMillisecond);
  TakeValue(&argc, argv, "--samples", &g_parameters.sampleCount);
  TakeValue(&argc, argv, "--runs", &g_parameters.timeRuns);
  const bool makeOnly = TakeFlag(&argc, argv, "--make-movie");

  std::string error;
  if (!EnsureSyntheticMovie(g_parameters, &g_path, &g_layout, &error)) {
    std::fprintf(stderr, "halvane_bench: cannot write the synthetic movie: %s\n", error.c_str());
    return 2;
  }
  if (makeOnly) {
    std::printf("%s\n", g_path.c_str());
    return 0;
  }
  g_widePath = Utf8ToUtf16(g_path);

  benchmark::AddCustomContext("movie", g_path);
  benchmark::AddCustomContext("movie_samples", std::to_string(g_parameters.sampleCount));
  benchmark::AddCustomContext("movie_stts_runs", std::to_string(g_parameters.timeRuns));
  benchmark::AddCustomContext("movie_bytes", std::to_string(g_layout.fileSize));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
