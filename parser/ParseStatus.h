// The statuses that the parser's stream reads and atom copies report through
// an int32_t: negative is failure, and a successful stream read may leave the
// number of bytes it read instead of ParseOk.
#pragma once
#include <cstdint>

enum ParseStatus : int32_t {
  ParseOk = 0,
  ParseFailed = -1,          // a seek or read failed, or the bytes are not what they must be
  ParseBufferTooSmall = -2,  // the length handed in was short; the needed length is handed back
};
