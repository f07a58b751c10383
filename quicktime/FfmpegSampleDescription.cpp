// Sample description 1 of a media, rebuilt from the codec parameters that
// libavformat read from the sample entry, in the classic image and sound
// description layouts, numbers in native byte order.
#include <algorithm>
#include <cstring>

#include "quicktime/FfmpegMovie.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace ffmpeg_toolbox {

namespace {

constexpr size_t kGeneralDescriptionSize = 16;
constexpr uint32_t kScreenResolution = 72u << 16;  // 72 dpi, 16.16

template <typename T>
void Put(std::vector<uint8_t>& out, size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// The sample entry type; when the demuxer kept none, the QuickTime one of the codec.
qt::FourCharCode FormatCode(const AVCodecParameters& parameters) {
  uint32_t tag = parameters.codec_tag;
  if (tag == 0) {
    const AVCodecTag* const videoTables[] = {avformat_get_mov_video_tags(), nullptr};
    const AVCodecTag* const audioTables[] = {avformat_get_mov_audio_tags(), nullptr};
    tag = av_codec_get_tag(parameters.codec_type == AVMEDIA_TYPE_AUDIO ? audioTables : videoTables,
                           parameters.codec_id);
  }
  return FourCharCodeFromCodecTag(tag);
}

// The header every description starts with: size, format, 6 reserved bytes,
// data reference index 1.
void PutHeader(std::vector<uint8_t>& out, const AVCodecParameters& parameters) {
  Put<uint32_t>(out, 0, static_cast<uint32_t>(out.size()));
  Put<uint32_t>(out, 4, FormatCode(parameters));
  Put<uint16_t>(out, 14, 1);
}

void BuildImageDescription(const MediaState& media, std::vector<uint8_t>& out) {
  const AVCodecParameters& parameters = *media.parameters;
  out.assign(qt::kImageDescriptionSize, 0);
  PutHeader(out, parameters);
  Put<uint32_t>(out, 28, qt::codecNormalQuality);  // spatial quality
  Put<int16_t>(out, 32, static_cast<int16_t>(std::clamp(parameters.width, 0, 32767)));
  Put<int16_t>(out, 34, static_cast<int16_t>(std::clamp(parameters.height, 0, 32767)));
  Put<uint32_t>(out, 36, kScreenResolution);
  Put<uint32_t>(out, 40, kScreenResolution);
  Put<uint16_t>(out, 48, 1);  // frames per sample
  // The compressor name, a Pascal string of at most 31 characters.
  const size_t nameLength = std::min<size_t>(media.compressorName.size(), 31);
  out[50] = static_cast<uint8_t>(nameLength);
  std::memcpy(out.data() + 51, media.compressorName.data(), nameLength);
  const int depth = parameters.bits_per_coded_sample > 0 ? parameters.bits_per_coded_sample : 24;
  Put<int16_t>(out, 82, static_cast<int16_t>(std::min(depth, 32767)));
  Put<int16_t>(out, 84, -1);  // no colour table
}

void BuildSoundDescription(const MediaState& media, std::vector<uint8_t>& out) {
  const AVCodecParameters& parameters = *media.parameters;
  out.assign(qt::kSoundDescriptionSize, 0);
  PutHeader(out, parameters);
  Put<int16_t>(out, 24, static_cast<int16_t>(std::clamp(parameters.ch_layout.nb_channels, 0, 32767)));
  const int sampleSize = parameters.bits_per_coded_sample > 0 ? parameters.bits_per_coded_sample : 16;
  Put<int16_t>(out, 26, static_cast<int16_t>(std::min(sampleSize, 32767)));
  // 16.16 fixed point; a rate beyond its whole part keeps the largest it holds.
  const uint32_t rate = static_cast<uint32_t>(std::clamp(parameters.sample_rate, 0, 65535));
  Put<uint32_t>(out, 32, rate << 16);
}

}  // namespace

void BuildSampleDescription(const MediaState* media, int32_t index, qt::Handle description) {
  if (description == nullptr) return;
  if (media == nullptr || index != 1 || !media->parameters) {
    description->clear();
    return;
  }
  switch (media->type) {
    case AVMEDIA_TYPE_VIDEO:
      BuildImageDescription(*media, *description);
      break;
    case AVMEDIA_TYPE_AUDIO:
      BuildSoundDescription(*media, *description);
      break;
    default:
      description->assign(kGeneralDescriptionSize, 0);
      PutHeader(*description, *media->parameters);
      break;
  }
}

}  // namespace ffmpeg_toolbox
