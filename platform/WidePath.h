// Wide-character (UTF-16) paths for the file system of the host.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// UTF-16 to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(const std::string& text);

// Opens a UTF-16 path read-only in binary mode as a buffered stream and reports
// its size. Returns null (with size untouched) when the file cannot be opened or
// queried, or is not a regular file.
FILE* OpenWideReadOnly(const char16_t* path, uint64_t* size);
