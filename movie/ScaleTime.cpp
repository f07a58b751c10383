#include "movie/ScaleTime.h"

#include <cmath>

#include "movie/Sentinels.h"

int64_t ScaleTime(int64_t value, uint32_t sourceScale, uint32_t targetScale) {
  if (sourceScale == 0) return kUnknownTime;
  const double scaled = static_cast<double>(value) * targetScale / sourceScale + 0.5;
  if (scaled >= 9223372036854775807.0) return INT64_MAX;
  if (scaled <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(scaled));
}
