#pragma once
#include <cstdint>

// value × target ÷ source + 0.5 in double precision, truncated toward zero;
// -1 when the source scale is 0. Results beyond 64 bits saturate.
int64_t ScaleTime(int64_t value, uint32_t sourceScale, uint32_t targetScale);

constexpr uint32_t kReferenceTimeScale = 10000000;  // 100-ns units
constexpr uint32_t kMillisecondScale = 1000;
