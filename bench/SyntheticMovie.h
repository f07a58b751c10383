// A large, valid movie written straight to a file for the benchmarks: 'ftyp',
// a sparse 'mdat' (64-bit size, no sample bytes written) and a 'moov' with one
// H.264 video track whose sample tables have the shape the parameters ask for.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SyntheticMovieParameters {
  uint32_t sampleCount = 5000000;
  uint32_t timeRuns = 100000;       // 'stts' entries; consecutive runs differ in delta
  uint32_t syncInterval = 30;       // 'stss': samples 1, 1 + interval, ...
  uint32_t samplesPerChunk = 10;    // 'stsc': one run; the last chunk may be shorter
  uint32_t timeScale = 600;         // media and movie time scale
  uint32_t baseDelta = 20;          // 'stts' deltas are baseDelta - 1 .. baseDelta + 1
  uint16_t width = 320;             // a multiple of 16
  uint16_t height = 240;            // a multiple of 16
};

// What the writer put in the file, for checking lookups against.
struct SyntheticMovieLayout {
  uint64_t fileSize = 0;
  uint64_t mdatOffset = 0;        // the 'mdat' header
  uint64_t firstSampleOffset = 0;
  uint64_t totalSampleBytes = 0;
  uint64_t mediaDuration = 0;     // in time-scale units
  uint32_t chunkCount = 0;
  uint32_t syncCount = 0;
};

// The layout for the parameters, without writing anything.
SyntheticMovieLayout PlanSyntheticMovie(const SyntheticMovieParameters& parameters);

// Writes the movie to path (replacing it). False with a reason on failure.
bool WriteSyntheticMovie(const std::string& path, const SyntheticMovieParameters& parameters,
                         SyntheticMovieLayout* layout, std::string* error);

// The path of the movie for these parameters under $TMPDIR (or /tmp), or
// $HALVANE_BENCH_MOVIE when set (never replaced when it exists with another
// size); written once and reused while its size matches.
bool EnsureSyntheticMovie(const SyntheticMovieParameters& parameters, std::string* path,
                          SyntheticMovieLayout* layout, std::string* error);

// Size of sample number n (1-based) as the writer lays it out.
uint32_t SyntheticSampleSize(uint32_t n, uint32_t syncInterval);
// 'stts' delta of run r (0-based).
uint32_t SyntheticRunDelta(uint32_t run, uint32_t baseDelta);
