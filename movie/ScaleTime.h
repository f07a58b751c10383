#pragma once
#include <cstdint>

// value × target ÷ source + 0.5 in double precision, truncated toward zero;
// -1 when the source scale is 0. Results beyond 64 bits saturate.
int64_t ScaleTime(int64_t value, uint32_t sourceScale, uint32_t targetScale);

constexpr uint32_t kReferenceTimeScale = 10000000;  // 100-ns units
constexpr uint32_t kMillisecondScale = 1000;

// Sums and differences of times from the tables, which reach the ends of 64
// bits on hostile files: they stop at the ends instead of wrapping.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

inline int64_t SaturatingSubtract(int64_t a, int64_t b) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}
