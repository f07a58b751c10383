// UTF-16 strings: WIDE("text") is a WCHAR literal on both platforms; lstrlenW,
// lstrcmpW and lstrcpynW are the Win32 calls (on Linux lstrcmpW compares code
// units, without the locale).
#pragma once

#include "platform/WinTypes.h"

#ifdef _WIN32
#define WIDE(text) L##text
#else
#define WIDE(text) u##text

inline int lstrlenW(LPCWSTR text) {
  int n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

inline int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  while (*a && *a == *b) ++a, ++b;
  return *a < *b ? -1 : *a > *b ? 1 : 0;
}

// Copies at most max - 1 units and always terminates (when max > 0).
inline LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max) {
  if (!dst || max <= 0) return dst;
  int i = 0;
  if (src)
    for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}
#endif
