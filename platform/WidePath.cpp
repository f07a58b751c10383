/*
 * Converts text between UTF-16 and UTF-8 and opens files named by UTF-16 paths. Both converters
 * work one code point at a time and put U+FFFD in place of malformed input rather than failing.
 * The POSIX opener passes its path through the UTF-8 converter, while the Windows one hands the
 * UTF-16 units straight to the wide C runtime calls.
 */
#include "platform/WidePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    // At the last unit, text[i + 1] is the terminator, which fails the range test, so the
    // lookahead never passes the end.
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    // Zero marks a byte that cannot start a sequence: a stray continuation byte, or F8 and above.
    size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      length = 1;
    } else {
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
      c = length == 1 ? b : b & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
          c = 0xFFFD;
          // Consumes only the bytes before the offending one, which is then decoded afresh: E2 41
          // 42 yields U+FFFD, A, B.
          length = k;
          break;
        }
        c = (c << 6) | (next & 0x3F);
      }
    }
    i += length;
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
    }
  }
  return out;
}

#ifdef _WIN32
FILE* OpenWideReadOnly(const char16_t* path, uint64_t* size) {
  if (!path) return nullptr;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const auto* wide = reinterpret_cast<const wchar_t*>(path);
  const int fd = _wopen(wide, _O_RDONLY | _O_BINARY);
  if (fd < 0) return nullptr;
  struct _stati64 info {};
  // Queries the open descriptor, not the path, so type and size describe the very file that will
  // be read.
  if (_fstati64(fd, &info) != 0 || !(info.st_mode & _S_IFREG)) {
    _close(fd);
    return nullptr;
  }
  FILE* file = _wfdopen(fd, L"rb");
  if (!file) {
    _close(fd);
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return file;
}
#else
FILE* OpenWideReadOnly(const char16_t* path, uint64_t* size) {
  if (!path) return nullptr;
  const std::string narrow = Utf16ToUtf8(path);
  // Non-blocking so that a FIFO cannot hold the open; only regular files are movies.
  const int fd = ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, "rb");
  // On success the stream owns the descriptor and fclose closes it; until then it must be closed
  // here.
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  return file;
}
#endif
