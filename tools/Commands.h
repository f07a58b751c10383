// The tool's commands and its exit statuses.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

enum ExitStatus : int {
  kExitOk = 0,
  kExitOutputFailed = 1,  // standard output could not be written
  kExitFailure = 2,       // bad command line, or the file cannot be read as a movie
};

struct InfoOptions {
  std::string file;  // UTF-8
  bool json = false;
  std::string module;  // --module PATH: the filter module to load (empty: the default)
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

// Commands that read their own arguments (args[0] is the command's name) and
// work through the filter module.
int RunDump(const std::vector<std::string_view>& args);
int RunThumbs(const std::vector<std::string_view>& args);
int RunSelect(const std::vector<std::string_view>& args);  // select FILE --track N ...
int RunRegister(const std::vector<std::string_view>& args);  // "register" and "unregister"
// Commands over the decoded pins, reading their own arguments likewise.
int RunFrames(const std::vector<std::string_view>& args);  // frames FILE
int RunPcm(const std::vector<std::string_view>& args);     // pcm FILE -o OUT.wav

// The full help text, and the short synopsis for a bad command line.
void PrintHelp(FILE* out);
void PrintUsage(FILE* out);
