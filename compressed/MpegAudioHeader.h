// MPEG audio frame headers (ISO/IEC 11172-3, 13818-3 and MPEG-2.5).
#pragma once
#include <cstdint>

struct MpegAudioFrame {
  uint32_t offset;       // where the header was found
  uint32_t version;      // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  uint32_t layerNumber;  // 1, 2 or 3
  bool protection;       // the protection bit (0: a CRC follows)
  uint32_t bitRate;      // bits per second
  uint32_t sampleRate;
  uint32_t padding;
  bool privateBit;
  uint32_t channelMode;  // 0 stereo, 1 joint, 2 dual, 3 single
  uint32_t modeExtension;
  bool copyright;
  bool original;
  uint32_t emphasis;
  uint32_t frameLength;  // bytes
};

// Finds the first frame header (11 one bits at a byte boundary) and decodes it;
// false when there is none or it is not valid.
bool FindMpegAudioFrame(const uint8_t* bytes, uint32_t length, MpegAudioFrame* frame);
