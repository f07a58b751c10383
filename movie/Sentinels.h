// The values that movie/ hands out in place of a time or a sample it cannot
// give. Callers and the records compare with them, so they stay -1.
#pragma once
#include <cstdint>

constexpr int64_t kUnknownTime = -1;  // a time or duration that cannot be known
constexpr int64_t kNoSample = -1;     // no sample answers (a 0-based sample index otherwise)
