// halvane: the movie parser and the compressed stream pins on the command line.
//   halvane info FILE [--json]
//   halvane samples FILE [--track N]
//   halvane hash FILE [--track N]
//   halvane types FILE
//   halvane dump FILE -o DIR [--compressed] [--start SECONDS] [--stop SECONDS]
//   halvane thumbs FILE -o SHEET.png [--count N]
//   halvane select FILE --track N [--track M ...]
//   halvane register | unregister
//   halvane frames FILE
//   halvane pcm FILE -o OUT.wav
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools/Commands.h"

namespace {

int UsageError(const std::string& message) {
  std::fprintf(stderr, "halvane: %s\n", message.c_str());
  PrintUsage(stderr);
  return kExitFailure;
}

bool ParseTrackIndex(std::string_view text, uint32_t* index) {
  if (text.empty()) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *index);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

int Run(const std::vector<std::string_view>& args) {
  if (args.empty()) return UsageError("no command given");

  // --help anywhere before "--" wins over everything else.
  for (const std::string_view arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h") {
      PrintHelp(stdout);
      return std::fflush(stdout) == 0 ? kExitOk : kExitOutputFailed;
    }
  }

  const std::string_view command = args[0];
  if (command == "help") {
    PrintHelp(stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitOutputFailed;
  }
  if (command == "dump") return RunDump(args);
  if (command == "thumbs") return RunThumbs(args);
  if (command == "select") return RunSelect(args);
  if (command == "register" || command == "unregister") return RunRegister(args);
  if (command == "frames") return RunFrames(args);
  if (command == "pcm") return RunPcm(args);
  const bool info = command == "info";
  const bool types = command == "types";
  const bool takesTrack = command == "samples" || command == "hash";
  if (!info && !types && !takesTrack) return UsageError("unknown command '" + std::string(command) + "'");

  InfoOptions infoOptions;
  SamplesOptions samplesOptions;
  std::vector<std::string_view> files;
  bool optionsEnded = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (info && arg == "--json") {
      infoOptions.json = true;
    } else if (info && (arg == "--module" || arg.substr(0, 9) == "--module=")) {
      if (arg == "--module" && (i + 1 == args.size() || args[i + 1].empty())) {
        return UsageError("--module needs the path of MERLOX.ax");
      }
      infoOptions.module = std::string(arg == "--module" ? args[++i] : arg.substr(9));
      if (infoOptions.module.empty()) return UsageError("--module needs the path of MERLOX.ax");
    } else if (takesTrack && (arg == "--track" || arg.substr(0, 8) == "--track=")) {
      std::string_view value;
      if (arg == "--track") {
        if (i + 1 == args.size()) return UsageError("--track needs a track index");
        value = args[++i];
      } else {
        value = arg.substr(8);
      }
      if (!ParseTrackIndex(value, &samplesOptions.track)) {
        return UsageError("--track needs a track index (0, 1, ...), not '" + std::string(value) + "'");
      }
      samplesOptions.hasTrack = true;
    } else {
      return UsageError("unknown option '" + std::string(arg) + "' for " + std::string(command));
    }
  }
  if (files.empty()) return UsageError(std::string(command) + " needs a FILE");
  if (files.size() > 1) return UsageError(std::string(command) + " takes one FILE, not " + std::to_string(files.size()));

  if (info) {
    infoOptions.file = std::string(files[0]);
    return RunInfo(infoOptions);
  }
  if (types) {
    TypesOptions typesOptions;
    typesOptions.file = std::string(files[0]);
    return RunTypes(typesOptions);
  }
  if (command == "hash") {
    HashOptions hashOptions;
    hashOptions.file = std::string(files[0]);
    hashOptions.hasTrack = samplesOptions.hasTrack;
    hashOptions.track = samplesOptions.track;
    return RunHash(hashOptions);
  }
  samplesOptions.file = std::string(files[0]);
  return RunSamples(samplesOptions);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    return Run(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "halvane: out of memory\n");
    return kExitFailure;
  }
}
