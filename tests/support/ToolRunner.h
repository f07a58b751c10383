// Running programs from the tests: the halvane tool (its path in HALVANE_TOOL),
// ffmpeg and ffprobe, with their output captured, and the small text helpers
// the tests use to read what they print.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tool_runner {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// The path of the halvane tool from HALVANE_TOOL; empty when it is not set.
std::string ToolPath();

// A new private folder under the system's temporary folder, named after
// prefix; empty when it cannot be made.
std::string MakeScratchFolder(const std::string& prefix);

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Runs command[0] (searched in PATH) with standard input from /dev/null and its
// standard output and error captured in files in scratch. environment holds
// variables to set ("NAME" -> "VALUE") or, with an empty value, to remove.
ProcessResult RunProcess(const std::vector<std::string>& command, const std::filesystem::path& scratch,
                         const std::map<std::string, std::string>& environment = {});

std::vector<std::string> SplitLines(const std::string& text);
std::vector<std::string> Split(const std::string& text, char separator);
// text without leading spaces and trailing spaces or carriage returns.
std::string Trim(const std::string& text);

}  // namespace tool_runner
