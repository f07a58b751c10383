#include "compressed/MpegAudioHeader.h"

#include "movie/BitReader.h"

namespace {

// kbit/s by bit-rate index: MPEG-1 layer I, II, III; MPEG-2/2.5 layer I; MPEG-2/2.5 layers II and III.
constexpr uint16_t kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

constexpr uint32_t kSampleRates[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

}  // namespace

bool FindMpegAudioFrame(const uint8_t* bytes, uint32_t length, MpegAudioFrame* frame) {
  if (!bytes || length < 4) return false;
  CBitReader reader(bytes, length);
  uint32_t at = 0;
  bool found = false;
  // The sync is eleven one bits: MPEG-2.5 has a zero where MPEG-1 and 2 have a
  // twelfth (its version ID 0), and version ID 1 is refused below.
  reader.ReadBits(11, true, true);
  for (; length - at >= 4; ++at) {
    if (reader.ReadBits(11, true) == 0x7FF) {
      found = true;
      break;
    }
    reader.ReadBits(8);
  }
  if (!found) return false;

  reader.ReadBits(11);
  const auto version = static_cast<uint32_t>(reader.ReadBits(2));
  const auto layer = static_cast<uint32_t>(reader.ReadBits(2));
  const bool protection = reader.ReadBits(1) != 0;
  const auto bitRateIndex = static_cast<uint32_t>(reader.ReadBits(4));
  const auto rateIndex = static_cast<uint32_t>(reader.ReadBits(2));
  const auto padding = static_cast<uint32_t>(reader.ReadBits(1));
  const bool privateBit = reader.ReadBits(1) != 0;
  const auto channelMode = static_cast<uint32_t>(reader.ReadBits(2));
  const auto modeExtension = static_cast<uint32_t>(reader.ReadBits(2));
  const bool copyright = reader.ReadBits(1) != 0;
  const bool original = reader.ReadBits(1) != 0;
  const auto emphasis = static_cast<uint32_t>(reader.ReadBits(2));
  if (version == 1 || layer == 0 || rateIndex == 3 || bitRateIndex == 15 || emphasis == 2) return false;

  const uint32_t layerNumber = 4 - layer;
  const bool mpeg1 = version == 3;
  const int column = mpeg1 ? static_cast<int>(layerNumber) - 1 : (layerNumber == 1 ? 3 : 4);
  const uint32_t bitRate = 1000u * kBitRates[column][bitRateIndex];
  if (bitRate == 0) return false;  // free format
  const uint32_t sampleRate = kSampleRates[mpeg1 ? 0 : version == 2 ? 1 : 2][rateIndex];

  uint32_t frameLength;
  if (layerNumber == 1)
    frameLength = (12 * bitRate / sampleRate + padding) * 4;
  else if (layerNumber == 3 && !mpeg1)
    frameLength = 72 * bitRate / sampleRate + padding;
  else
    frameLength = 144 * bitRate / sampleRate + padding;

  *frame = MpegAudioFrame{at, version, layerNumber, protection, bitRate, sampleRate, padding, privateBit,
                          channelMode, modeExtension, copyright, original, emphasis, frameLength};
  return true;
}
