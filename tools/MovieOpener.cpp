#include "tools/MovieOpener.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/WidePath.h"

std::unique_ptr<CMovieFile> OpenMovieFile(const std::string& path, std::string* reason) {
  const std::u16string widePath = Utf8ToUtf16(path);

  // The model reports only that the file gave no movie; find out first whether
  // it can be opened at all, and why not.
  errno = 0;
  uint64_t size = 0;
  FILE* probe = OpenWideReadOnly(widePath.c_str(), &size);
  if (!probe) {
    const int error = errno;
    *reason = std::string("cannot open: ") + (error != 0 ? std::strerror(error) : "not a regular file");
    return nullptr;
  }
  std::fclose(probe);
  if (size == 0) {
    *reason = "not a movie: the file is empty";
    return nullptr;
  }

  int32_t status = 0;
  std::unique_ptr<CMovieFile> file(new (std::nothrow) CMovieFile(widePath.c_str(), &status));
  if (!file) {
    *reason = "out of memory";
    return nullptr;
  }
  if (status < 0 || !file->GetMovie()) {
    *reason = "not a movie: no readable 'moov' atom";
    return nullptr;
  }
  return file;
}

std::string DisplayName(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

void ReportFileError(const std::string& path, const std::string& message) {
  std::fprintf(stderr, "halvane: %s: %s\n", DisplayName(path).c_str(), DisplayName(message).c_str());
}
