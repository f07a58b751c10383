// Sample description 1 of a media in the classic image and sound description
// layouts, numbers in native byte order, from the model's decoder
// configuration (the sample entry as stored).
#include <algorithm>
#include <cstring>

#include "toolbox/ffmpeg/FfmpegMovie.h"
#include "movie/PictureGeometry.h"

namespace ffmpeg_toolbox {

namespace {

constexpr size_t kGeneralDescriptionSize = 16;
constexpr uint32_t kScreenResolution = 72u << 16;  // 72 dpi, 16.16

template <typename T>
void Put(std::vector<uint8_t>& out, size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// The header every description starts with: size, format, 6 reserved bytes,
// data reference index 1.
void PutHeader(std::vector<uint8_t>& out, qt::FourCharCode format) {
  Put<uint32_t>(out, 0, static_cast<uint32_t>(out.size()));
  Put<uint32_t>(out, 4, ToFourCharCode(format));
  Put<uint16_t>(out, 14, 1);
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutAtomHeader(std::vector<uint8_t>& out, uint32_t size, const char* type) {
  PutBigEndian(out, size, 4);
  out.insert(out.end(), type, type + 4);
}

// The sample entry's 'pasp' and 'colr' as atoms after the fixed fields.
void PutPictureExtensions(const PictureGeometry& geometry, std::vector<uint8_t>& out) {
  if (geometry.pixelWidth != 0 && geometry.pixelHeight != 0) {
    PutAtomHeader(out, 16, "pasp");
    PutBigEndian(out, geometry.pixelWidth, 4);
    PutBigEndian(out, geometry.pixelHeight, 4);
  }
  if (!geometry.hasColour) return;
  const bool statesRange = geometry.colour.fullRange >= 0;
  PutAtomHeader(out, statesRange ? 19 : 18, "colr");
  out.insert(out.end(), statesRange ? "nclx" : "nclc", (statesRange ? "nclx" : "nclc") + 4);
  PutBigEndian(out, geometry.colour.primaries, 2);
  PutBigEndian(out, geometry.colour.transfer, 2);
  PutBigEndian(out, geometry.colour.matrix, 2);
  if (statesRange) out.push_back(geometry.colour.fullRange > 0 ? 0x80 : 0);
}

void BuildImageDescription(const MediaState& media, std::vector<uint8_t>& out) {
  const DecoderConfig& config = media.config;
  out.assign(qt::kImageDescriptionSize, 0);
  PutHeader(out, config.format);
  Put<uint32_t>(out, 28, qt::codecNormalQuality);  // spatial quality
  Put<int16_t>(out, 32, static_cast<int16_t>(std::min<uint32_t>(config.width, 32767)));
  Put<int16_t>(out, 34, static_cast<int16_t>(std::min<uint32_t>(config.height, 32767)));
  Put<uint32_t>(out, 36, kScreenResolution);
  Put<uint32_t>(out, 40, kScreenResolution);
  Put<uint16_t>(out, 48, 1);  // frames per sample
  // The compressor name, a Pascal string of at most 31 characters.
  const size_t nameLength = std::min<size_t>(media.compressorName.size(), 31);
  out[50] = static_cast<uint8_t>(nameLength);
  std::memcpy(out.data() + 51, media.compressorName.data(), nameLength);
  const uint32_t depth = config.depth > 0 ? config.depth : 24;
  Put<int16_t>(out, 82, static_cast<int16_t>(std::min<uint32_t>(depth, 32767)));
  Put<int16_t>(out, 84, -1);  // no colour table
  PutPictureExtensions(ReadPictureGeometry(media.track), out);
  Put<uint32_t>(out, 0, static_cast<uint32_t>(out.size()));  // the size covers the extensions
}

void BuildSoundDescription(const MediaState& media, std::vector<uint8_t>& out) {
  const DecoderConfig& config = media.config;
  out.assign(qt::kSoundDescriptionSize, 0);
  PutHeader(out, config.format);
  Put<int16_t>(out, 24, static_cast<int16_t>(std::min<uint32_t>(config.channels, 32767)));
  const uint32_t sampleSize = config.bitsPerSample > 0 ? config.bitsPerSample : 16;
  Put<int16_t>(out, 26, static_cast<int16_t>(std::min<uint32_t>(sampleSize, 32767)));
  // 16.16 fixed point; a rate beyond its whole part keeps the largest it holds.
  const uint32_t rate = std::min<uint32_t>(config.sampleRate, 65535);
  Put<uint32_t>(out, 32, rate << 16);
}

}  // namespace

void BuildSampleDescription(const MediaState* media, int32_t index, qt::Handle description) {
  if (description == nullptr) return;
  if (media == nullptr || index != 1 || media->config.format == 0) {
    description->clear();
    return;
  }
  switch (media->kind) {
    case TrackKindVideo:
      BuildImageDescription(*media, *description);
      break;
    case TrackKindAudio:
      BuildSoundDescription(*media, *description);
      break;
    default:
      description->assign(kGeneralDescriptionSize, 0);
      PutHeader(*description, media->config.format);
      break;
  }
}

}  // namespace ffmpeg_toolbox
