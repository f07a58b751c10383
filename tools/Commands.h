// The tool's commands and its exit statuses.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

enum ExitStatus : int {
  kExitOk = 0,
  kExitOutputFailed = 1,  // standard output could not be written
  kExitFailure = 2,       // bad command line, or the file cannot be read as a movie
};

struct InfoOptions {
  std::string file;  // UTF-8
  bool json = false;
};

struct SamplesOptions {
  std::string file;  // UTF-8
  bool hasTrack = false;
  uint32_t track = 0;  // 0-based index in file order
};

struct HashOptions {
  std::string file;  // UTF-8
  bool hasTrack = false;
  uint32_t track = 0;  // 0-based index in file order
};

struct TypesOptions {
  std::string file;  // UTF-8
};

int RunInfo(const InfoOptions& options);
int RunSamples(const SamplesOptions& options);
int RunHash(const HashOptions& options);
int RunTypes(const TypesOptions& options);

// The full help text, and the short synopsis for a bad command line.
void PrintHelp(FILE* out);
void PrintUsage(FILE* out);
