/*
 * Translates the movie model's decoder configuration into the terms libavcodec opens a decoder
 * with. CodecIdOf picks the codec from the model's enum and turns to LinearPcmId for uncompressed
 * sound, whose codec also depends on number type, sample width and byte order. MakeCodecParameters
 * joins that id with the tag, the extradata and the picture or sound fields, and hands the caller
 * an owning pointer. QuietenLibraries stands apart from these and changes the process-wide FFmpeg
 * log level.
 */
#include "toolbox/ffmpeg/FfmpegInput.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace ffmpeg_toolbox {

namespace {

// Number type and width decide first, then byte order; isSigned counts at 8 bits alone, where byte
// order has no meaning. A big-endian 24-bit integer gives AV_CODEC_ID_PCM_S24BE, while a 16-bit
// float has no entry and gives AV_CODEC_ID_NONE.
AVCodecID LinearPcmId(const DecoderConfig& c) {
  if (c.isFloat) {
    if (c.bitsPerSample == 32) return c.bigEndian ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE;
    if (c.bitsPerSample == 64) return c.bigEndian ? AV_CODEC_ID_PCM_F64BE : AV_CODEC_ID_PCM_F64LE;
    return AV_CODEC_ID_NONE;
  }
  switch (c.bitsPerSample) {
    case 8: return c.isSigned ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_U8;
    case 16: return c.bigEndian ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE;
    case 24: return c.bigEndian ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE;
    case 32: return c.bigEndian ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE;
    default: return AV_CODEC_ID_NONE;
  }
}

// libavcodec keeps codec tags as the model keeps types: first character in the lowest byte.
uint32_t CodecTag(FourCC format) { return format; }

}  // namespace

AVCodecID CodecIdOf(const DecoderConfig& config) {
  switch (config.codec) {
    case DecoderCodec::H264: return AV_CODEC_ID_H264;
    case DecoderCodec::Hevc: return AV_CODEC_ID_HEVC;
    case DecoderCodec::Mpeg4Visual: return AV_CODEC_ID_MPEG4;
    case DecoderCodec::H263: return AV_CODEC_ID_H263;
    case DecoderCodec::Mpeg1Video: return AV_CODEC_ID_MPEG1VIDEO;
    case DecoderCodec::Mpeg2Video: return AV_CODEC_ID_MPEG2VIDEO;
    case DecoderCodec::Mjpeg: return AV_CODEC_ID_MJPEG;
    case DecoderCodec::MjpegB: return AV_CODEC_ID_MJPEGB;
    case DecoderCodec::Av1: return AV_CODEC_ID_AV1;
    case DecoderCodec::Vp8: return AV_CODEC_ID_VP8;
    case DecoderCodec::Vp9: return AV_CODEC_ID_VP9;
    case DecoderCodec::ProRes: return AV_CODEC_ID_PRORES;
    case DecoderCodec::Png: return AV_CODEC_ID_PNG;
    case DecoderCodec::Dv: return AV_CODEC_ID_DVVIDEO;
    case DecoderCodec::Svq1: return AV_CODEC_ID_SVQ1;
    case DecoderCodec::Svq3: return AV_CODEC_ID_SVQ3;
    case DecoderCodec::Cinepak: return AV_CODEC_ID_CINEPAK;
    case DecoderCodec::QtRle: return AV_CODEC_ID_QTRLE;
    case DecoderCodec::RawVideo: return AV_CODEC_ID_RAWVIDEO;
    case DecoderCodec::Aac: return AV_CODEC_ID_AAC;
    case DecoderCodec::Mp3: return AV_CODEC_ID_MP3;
    case DecoderCodec::Mp2: return AV_CODEC_ID_MP2;
    case DecoderCodec::Ac3: return AV_CODEC_ID_AC3;
    case DecoderCodec::Eac3: return AV_CODEC_ID_EAC3;
    case DecoderCodec::Alac: return AV_CODEC_ID_ALAC;
    case DecoderCodec::Flac: return AV_CODEC_ID_FLAC;
    case DecoderCodec::Opus: return AV_CODEC_ID_OPUS;
    case DecoderCodec::Vorbis: return AV_CODEC_ID_VORBIS;
    case DecoderCodec::Pcm: return LinearPcmId(config);
    case DecoderCodec::Alaw: return AV_CODEC_ID_PCM_ALAW;
    case DecoderCodec::Mulaw: return AV_CODEC_ID_PCM_MULAW;
    case DecoderCodec::AdpcmImaQt: return AV_CODEC_ID_ADPCM_IMA_QT;
    case DecoderCodec::AmrNb: return AV_CODEC_ID_AMR_NB;
    case DecoderCodec::AmrWb: return AV_CODEC_ID_AMR_WB;
    case DecoderCodec::Qdm2: return AV_CODEC_ID_QDM2;
    case DecoderCodec::Gsm: return AV_CODEC_ID_GSM;
    case DecoderCodec::Qcelp: return AV_CODEC_ID_QCELP;
    case DecoderCodec::Unknown: break;
  }
  return AV_CODEC_ID_NONE;
}

// A configuration without a codec still gives parameters, with codec_id AV_CODEC_ID_NONE, so
// callers have to look at the id as well as the pointer. A kind other than video or audio leaves
// codec_type as the allocator set it.
CodecParametersPtr MakeCodecParameters(const DecoderConfig& config) {
  CodecParametersPtr parameters(avcodec_parameters_alloc());
  if (!parameters) return parameters;
  AVCodecParameters& p = *parameters;
  p.codec_id = CodecIdOf(config);
  p.codec_tag = CodecTag(config.format);
  if (!config.extradata.empty()) {
    // The block must come from the av_malloc family because avcodec_parameters_free releases it.
    // The zeroed tail is there for bitstream readers that run past the end: 40 bytes of extradata
    // take 40 + AV_INPUT_BUFFER_PADDING_SIZE, while extradata_size stays 40.
    p.extradata = static_cast<uint8_t*>(av_mallocz(config.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (p.extradata == nullptr) return nullptr;
    std::memcpy(p.extradata, config.extradata.data(), config.extradata.size());
    p.extradata_size = static_cast<int>(config.extradata.size());
  }
  if (config.kind == TrackKindVideo) {
    p.codec_type = AVMEDIA_TYPE_VIDEO;
    p.width = static_cast<int>(config.width);
    p.height = static_cast<int>(config.height);
    p.bits_per_coded_sample = static_cast<int>(config.depth);
  } else if (config.kind == TrackKindAudio) {
    p.codec_type = AVMEDIA_TYPE_AUDIO;
    p.sample_rate = static_cast<int>(config.sampleRate);
    // A count of 0 is taken as mono, so a missing count still gives a layout; 2 gives stereo.
    av_channel_layout_default(&p.ch_layout, static_cast<int>(config.channels > 0 ? config.channels : 1));
    p.bits_per_coded_sample = static_cast<int>(config.bitsPerSample);
    p.block_align = static_cast<int>(config.blockAlign);
    p.frame_size = static_cast<int>(config.framesPerPacket);
  }
  return parameters;
}

// AV_LOG_INFO is FFmpeg's default, so finding it is taken to mean that nobody chose a level; an
// explicit choice of that same level can't be told apart.
void QuietenLibraries() {
  if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
}

}  // namespace ffmpeg_toolbox
