#include "tools/MediaTypeDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/GuidText.h"
#include "platform/Uuids.h"
#include "tools/StreamWriters.h"

namespace {

// The subtypes that are not formed from a FourCC or a wave format tag.
constexpr GUID kDolbyAc3 = GuidFromText("E06D802C-DB46-11CF-B4D1-00805F6CBBEA");
constexpr GUID kDolbyDdPlus = GuidFromText("A7FB87AF-2D02-42FB-A4D4-05CD93843BDD");
constexpr GUID kFourCCBase = GuidFromText("00000000-0000-0010-8000-00AA00389B71");

// Format block layouts, by byte offset.
constexpr size_t kVideoInfoSize = 88;            // VIDEOINFOHEADER
constexpr size_t kVideoInfoBitmap = 48;          // its BITMAPINFOHEADER
constexpr size_t kVideoInfo2Size = 112;          // VIDEOINFOHEADER2
constexpr size_t kVideoInfo2Bitmap = 72;
constexpr size_t kMpeg2SequenceLength = 116;     // MPEG2VIDEOINFO: cbSequenceHeader
constexpr size_t kMpeg2Flags = 128;              // dwFlags (NAL length size)
constexpr size_t kMpeg2SequenceHeader = 132;
constexpr size_t kWaveFormatSize = 18;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr size_t kExtensibleSubFormat = 24;
constexpr int64_t kUnitsPerSecond = 10000000;    // 100-ns units

// The FourCC as a subtype's first field holds it ("avc1": 'a' in the low byte).
constexpr uint32_t Code(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) | uint32_t(uint8_t(c[1])) << 8 | uint32_t(uint8_t(c[2])) << 16 |
         uint32_t(uint8_t(c[3])) << 24;
}

uint32_t Read(const std::vector<uint8_t>& block, size_t at, int bytes) {
  uint32_t value = 0;
  if (at + static_cast<size_t>(bytes) > block.size()) return 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | block[at + static_cast<size_t>(i)];
  return value;
}

bool IsFourCCGuid(const GUID& g) {
  return g.Data2 == kFourCCBase.Data2 && g.Data3 == kFourCCBase.Data3 &&
         std::memcmp(g.Data4, kFourCCBase.Data4, sizeof g.Data4) == 0;
}

AVCodecID VideoCodecOf(uint32_t code) {
  switch (code) {
    case Code("avc1"): case Code("AVC1"): case Code("H264"): case Code("h264"): return AV_CODEC_ID_H264;
    case Code("HVC1"): case Code("HEVC"): case Code("hvc1"): case Code("hev1"): return AV_CODEC_ID_HEVC;
    case Code("mp4v"): case Code("MP4V"): case Code("DX50"): case Code("XVID"): case Code("3IV2"):
    case Code("HDX4"): case Code("FMP4"):
      return AV_CODEC_ID_MPEG4;
    case Code("AV01"): return AV_CODEC_ID_AV1;
    case Code("VP90"): return AV_CODEC_ID_VP9;
    case Code("VP80"): return AV_CODEC_ID_VP8;
    case Code("MJPG"): return AV_CODEC_ID_MJPEG;
    case Code("apch"): case Code("apcn"): case Code("apcs"): case Code("apco"): case Code("ap4h"):
    case Code("ap4x"):
      return AV_CODEC_ID_PRORES;
    case Code("dvsd"): case Code("dv25"): case Code("dv50"): case Code("dvh1"): case Code("dvhd"):
      return AV_CODEC_ID_DVVIDEO;
    default: return AV_CODEC_ID_NONE;
  }
}

// The sound codec of a wave format tag or FourCC; bits picks the linear forms.
AVCodecID SoundCodecOf(uint32_t code, int bits) {
  switch (code) {
    case 0x00FF: return AV_CODEC_ID_AAC;
    case 0x0055: return AV_CODEC_ID_MP3;
    case 0x0050: return AV_CODEC_ID_MP2;
    case 0x2000: return AV_CODEC_ID_AC3;
    case 0xF1AC: return AV_CODEC_ID_FLAC;
    case 0x704F: return AV_CODEC_ID_OPUS;
    case 0x0006: return AV_CODEC_ID_PCM_ALAW;
    case 0x0007: return AV_CODEC_ID_PCM_MULAW;
    case 0x0001:
      switch (bits) {
        case 8: return AV_CODEC_ID_PCM_U8;
        case 16: return AV_CODEC_ID_PCM_S16LE;
        case 24: return AV_CODEC_ID_PCM_S24LE;
        case 32: return AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
      }
    case 0x0003: return bits == 64 ? AV_CODEC_ID_PCM_F64LE : bits == 32 ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_NONE;
    case Code("alac"): return AV_CODEC_ID_ALAC;
    case Code("ima4"): return AV_CODEC_ID_ADPCM_IMA_QT;
    case Code("twos"): return bits == 8 ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_S16BE;
    case Code("sowt"): return bits == 8 ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_S16LE;
    case Code("in24"): return AV_CODEC_ID_PCM_S24BE;
    case Code("in32"): return AV_CODEC_ID_PCM_S32BE;
    case Code("fl32"): return AV_CODEC_ID_PCM_F32BE;
    case Code("fl64"): return AV_CODEC_ID_PCM_F64BE;
    default: return AV_CODEC_ID_NONE;
  }
}

// An AVC configuration record from MPEG2VIDEOINFO's parameter sets, each
// behind a 2-byte length, and the NAL unit length size.
bool AvcRecordFromParameterSets(const uint8_t* sets, size_t length, uint32_t nalLengthSize,
                                std::vector<uint8_t>* record) {
  std::vector<std::vector<uint8_t>> sequence, picture;
  for (size_t at = 0; at + 2 <= length;) {
    const size_t size = size_t{sets[at]} << 8 | sets[at + 1];
    if (size == 0 || at + 2 + size > length) break;
    std::vector<uint8_t> unit(sets + at + 2, sets + at + 2 + size);
    ((unit[0] & 0x1F) == 7 ? sequence : picture).push_back(std::move(unit));
    at += 2 + size;
  }
  if (sequence.empty() || sequence[0].size() < 4 || nalLengthSize < 1 || nalLengthSize > 4) return false;
  record->assign({1, sequence[0][1], sequence[0][2], sequence[0][3], static_cast<uint8_t>(0xFC | (nalLengthSize - 1)),
                  static_cast<uint8_t>(0xE0 | sequence.size())});
  for (const auto& unit : sequence) {
    record->push_back(static_cast<uint8_t>(unit.size() >> 8));
    record->push_back(static_cast<uint8_t>(unit.size()));
    record->insert(record->end(), unit.begin(), unit.end());
  }
  record->push_back(static_cast<uint8_t>(picture.size()));
  for (const auto& unit : picture) {
    record->push_back(static_cast<uint8_t>(unit.size() >> 8));
    record->push_back(static_cast<uint8_t>(unit.size()));
    record->insert(record->end(), unit.begin(), unit.end());
  }
  return true;
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

bool MapMediaType(const CMediaType& type, MediaTypeCodec* codec, std::string* error) {
  const GUID major = *type.Type(), subtype = *type.Subtype(), format = *type.FormatType();
  const std::vector<uint8_t> block(type.Format(), type.Format() + type.FormatLength());
  *codec = MediaTypeCodec();
  if (major == MEDIATYPE_Video) {
    if (!IsFourCCGuid(subtype)) {
      *error = "the video subtype names no codec";
      return false;
    }
    codec->codecTag = subtype.Data1;
    codec->codecId = VideoCodecOf(subtype.Data1);
    size_t bitmap = 0, extraAt = 0;
    if (format == FORMAT_VideoInfo) {
      bitmap = kVideoInfoBitmap;
      extraAt = kVideoInfoSize;
    } else if (format == FORMAT_VideoInfo2) {
      bitmap = kVideoInfo2Bitmap;
      extraAt = kVideoInfo2Size;
    } else if (format == FORMAT_MPEG2Video) {
      bitmap = kVideoInfo2Bitmap;
    } else {
      *error = "the video format block is neither VIDEOINFOHEADER, VIDEOINFOHEADER2 nor MPEG2VIDEOINFO";
      return false;
    }
    if (block.size() < bitmap + 12) {
      *error = "the video format block is too short";
      return false;
    }
    codec->width = static_cast<int>(Read(block, bitmap + 4, 4));
    codec->height = std::abs(static_cast<int>(Read(block, bitmap + 8, 4)));
    if (format == FORMAT_MPEG2Video) {
      const size_t length = Read(block, kMpeg2SequenceLength, 4);
      if (block.size() < kMpeg2SequenceHeader || length > block.size() - kMpeg2SequenceHeader) {
        *error = "the MPEG2VIDEOINFO sequence header runs past the block";
        return false;
      }
      const uint8_t* header = block.data() + kMpeg2SequenceHeader;
      const uint32_t nalLength = Read(block, kMpeg2Flags, 4);
      if (codec->codecId == AV_CODEC_ID_H264 && nalLength != 0) {
        if (!AvcRecordFromParameterSets(header, length, nalLength, &codec->extradata)) {
          *error = "the MPEG2VIDEOINFO holds no sequence parameter set";
          return false;
        }
      } else {
        codec->extradata.assign(header, header + length);
      }
    } else if (block.size() > extraAt) {
      codec->extradata.assign(block.begin() + static_cast<std::ptrdiff_t>(extraAt), block.end());
    }
  } else if (major == MEDIATYPE_Audio) {
    if (format != FORMAT_WaveFormatEx || block.size() < kWaveFormatSize) {
      *error = "the sound format block is not a WAVEFORMATEX";
      return false;
    }
    const uint32_t formatTag = Read(block, 0, 2);
    uint32_t tag = formatTag;
    codec->channels = static_cast<int>(Read(block, 2, 2));
    codec->sampleRate = static_cast<int>(Read(block, 4, 4));
    codec->blockAlign = static_cast<int>(Read(block, 12, 2));
    codec->bitsPerSample = static_cast<int>(Read(block, 14, 2));
    const size_t extra = std::min<size_t>(Read(block, 16, 2), block.size() - kWaveFormatSize);
    const uint8_t* extraBytes = block.data() + kWaveFormatSize;
    if (subtype == kDolbyDdPlus) {
      // No wave format tag names E-AC-3: the subtype (and a WAVEFORMATEXTENSIBLE's sub-format) does.
      tag = 0;
      codec->codecId = AV_CODEC_ID_EAC3;
    } else if (tag == kWaveFormatExtensible && extra >= 22) {
      GUID sub;
      std::memcpy(&sub, block.data() + kExtensibleSubFormat, sizeof sub);
      tag = IsFourCCGuid(sub) ? sub.Data1 : 0;
    } else if (subtype == kDolbyAc3) {
      tag = 0x2000;
    } else if (IsFourCCGuid(subtype)) {
      tag = subtype.Data1;  // the subtype names the codec, the tag may be 0
    }
    codec->codecTag = tag;
    if (codec->codecId == 0) codec->codecId = SoundCodecOf(tag, codec->bitsPerSample);
    if (tag == 0x0050 && extra >= 2 && (Read(block, kWaveFormatSize, 2) & 4)) codec->codecId = AV_CODEC_ID_MP3;
    if (formatTag != kWaveFormatExtensible && extra > 0) {
      size_t length = extra;
      // This filter's AAC block ends with the sample entry behind the configuration.
      if (tag == 0x00FF) FindWaveCodecData(extraBytes, extra, &length);
      if (tag != 0x0050) codec->extradata.assign(extraBytes, extraBytes + length);
    }
    if (codec->channels <= 0 || codec->sampleRate <= 0) {
      *error = "the WAVEFORMATEX gives no channels or rate";
      return false;
    }
  } else {
    *error = "neither video nor sound";
    return false;
  }
  if (codec->codecId == AV_CODEC_ID_NONE) {
    *error = "the media type names no codec this decoder knows";
    return false;
  }
  return true;
}

struct CMediaTypeDecoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  int scalerWidth = 0, scalerHeight = 0, scalerFormat = -1, scalerSpace = -1, scalerRange = -1;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> aligned;
  SwrContext* resampler = nullptr;
  AVChannelLayout resamplerInput{};
  int resamplerFormat = -1, resamplerRate = 0;
  std::vector<int16_t> sound;
  int outputChannels = 0, outputRate = 0;
  int pictureWidth = 0, pictureHeight = 0;  // of the pictures handed out: the first one's
  // The stop time and preroll flag of each sample by its start, for the
  // pictures that come out reordered.
  std::map<int64_t, std::pair<int64_t, bool>> samples;
  int64_t nextSoundTime = AV_NOPTS_VALUE;  // sound without a time goes on from here

  ~State() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(scaler);
    swr_free(&resampler);
    av_channel_layout_uninit(&resamplerInput);
  }
};

CMediaTypeDecoder::CMediaTypeDecoder() : state_(std::make_unique<State>()) {}
CMediaTypeDecoder::~CMediaTypeDecoder() = default;

bool CMediaTypeDecoder::IsVideo() const { return state_->context && state_->context->codec_type == AVMEDIA_TYPE_VIDEO; }
int CMediaTypeDecoder::GetOutputRate() const { return state_->outputRate; }
int CMediaTypeDecoder::GetOutputChannels() const { return state_->outputChannels; }

bool CMediaTypeDecoder::Open(const CMediaType& type, std::string* error) {
  MediaTypeCodec codec;
  if (!MapMediaType(type, &codec, error)) return false;
  av_log_set_level(AV_LOG_ERROR);  // the decoders' notes are not the tool's output
  const AVCodec* decoder = avcodec_find_decoder(static_cast<AVCodecID>(codec.codecId));
  if (!decoder) {
    *error = std::string("libavcodec has no decoder for ") + avcodec_get_name(static_cast<AVCodecID>(codec.codecId));
    return false;
  }
  State& s = *state_;
  s.context = avcodec_alloc_context3(decoder);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.context || !s.packet || !s.frame) {
    *error = "out of memory";
    return false;
  }
  s.context->pkt_timebase = AVRational{1, static_cast<int>(kUnitsPerSecond)};
  s.context->codec_tag = codec.codecTag;
  if (!codec.extradata.empty()) {
    s.context->extradata = static_cast<uint8_t*>(av_mallocz(codec.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!s.context->extradata) {
      *error = "out of memory";
      return false;
    }
    std::memcpy(s.context->extradata, codec.extradata.data(), codec.extradata.size());
    s.context->extradata_size = static_cast<int>(codec.extradata.size());
  }
  if (decoder->type == AVMEDIA_TYPE_VIDEO) {
    s.context->width = codec.width;
    s.context->height = codec.height;
  } else {
    s.context->sample_rate = codec.sampleRate;
    av_channel_layout_default(&s.context->ch_layout, codec.channels);
    s.context->block_align = codec.blockAlign;
    s.context->bits_per_coded_sample = codec.bitsPerSample;
    s.outputRate = codec.sampleRate;
    s.outputChannels = std::min(codec.channels, 2);
  }
  const int opened = avcodec_open2(s.context, decoder, nullptr);
  if (opened < 0) {
    *error = std::string("the ") + decoder->name + " decoder does not open: " + AvError(opened);
    return false;
  }
  return true;
}

bool CMediaTypeDecoder::Decode(const uint8_t* data, size_t size, int64_t start, int64_t stop, bool preroll) {
  State& s = *state_;
  if (!s.context) return false;
  if (av_new_packet(s.packet, static_cast<int>(size)) < 0) {
    error_ = "out of memory";
    return false;
  }
  std::memcpy(s.packet->data, data, size);
  s.packet->pts = start;
  s.packet->dts = AV_NOPTS_VALUE;
  s.packet->duration = stop - start;
  if (IsVideo()) s.samples[start] = {stop, preroll};
  const int sent = avcodec_send_packet(s.context, s.packet);
  av_packet_unref(s.packet);
  if (sent < 0 && sent != AVERROR(EAGAIN)) {
    error_ = "the decoder refused a sample: " + AvError(sent);
    return false;
  }
  return Receive();
}

bool CMediaTypeDecoder::Reopen(const CMediaType& type, std::string* error) {
  State& s = *state_;
  if (s.context && !Finish()) {
    *error = error_;
    return false;
  }
  // What comes out keeps the first type's form: its rate and channels, its picture size.
  const int rate = s.outputRate, channels = s.outputChannels;
  avcodec_free_context(&s.context);
  av_packet_free(&s.packet);
  av_frame_free(&s.frame);
  s.samples.clear();
  if (!Open(type, error)) {
    error_ = *error;
    return false;
  }
  if (rate > 0) {
    s.outputRate = rate;
    s.outputChannels = channels;
  }
  return true;
}

bool CMediaTypeDecoder::Finish() {
  State& s = *state_;
  if (!s.context) return false;
  avcodec_send_packet(s.context, nullptr);
  return Receive();
}

bool CMediaTypeDecoder::Receive() {
  State& s = *state_;
  for (;;) {
    const int got = avcodec_receive_frame(s.context, s.frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) {
      error_ = "the decoder failed: " + AvError(got);
      return false;
    }
    AVFrame& frame = *s.frame;
    const int64_t pts = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    if (IsVideo()) {
      int64_t stop = pts;
      bool preroll = false;
      const auto found = s.samples.find(pts);
      if (found != s.samples.end()) {
        stop = found->second.first;
        preroll = found->second.second;
        s.samples.erase(s.samples.begin(), std::next(found));
      }
      if (!preroll && pictures_) {
        if (s.pictureWidth == 0) {
          s.pictureWidth = frame.width;
          s.pictureHeight = frame.height;
        }
        if (!s.scaler || frame.width != s.scalerWidth || frame.height != s.scalerHeight ||
            frame.format != s.scalerFormat || frame.colorspace != s.scalerSpace || frame.color_range != s.scalerRange) {
          sws_freeContext(s.scaler);
          s.scaler = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), s.pictureWidth,
                                    s.pictureHeight, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
          if (!s.scaler) {
            error_ = "no converter to bgr24";
            return false;
          }
          s.scalerWidth = frame.width;
          s.scalerHeight = frame.height;
          s.scalerFormat = frame.format;
          s.scalerSpace = frame.colorspace;
          s.scalerRange = frame.color_range;
          // The picture's own matrix, and its own range where it states one, as ffmpeg's scale filter takes them.
          int *inverse = nullptr, *table = nullptr;
          int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
          if (sws_getColorspaceDetails(s.scaler, &inverse, &sourceFull, &table, &destinationFull, &brightness,
                                       &contrast, &saturation) >= 0) {
            const int* coefficients = sws_getCoefficients(frame.colorspace);
            if (frame.color_range != AVCOL_RANGE_UNSPECIFIED) sourceFull = frame.color_range == AVCOL_RANGE_JPEG;
            sws_setColorspaceDetails(s.scaler, coefficients, sourceFull, coefficients, destinationFull, brightness,
                                     contrast, saturation);
          }
        }
        // Rows aligned as ffmpeg's own frames are (the converter's rounding
        // depends on it), then copied out without their padding.
        const int rowBytes = s.pictureWidth * 3;
        const int stride = (rowBytes + 63) & ~63;
        s.aligned.resize(static_cast<size_t>(stride) * static_cast<size_t>(s.pictureHeight) + 64);
        uint8_t* base = s.aligned.data() + ((64 - reinterpret_cast<uintptr_t>(s.aligned.data()) % 64) % 64);
        uint8_t* planes[4] = {base, nullptr, nullptr, nullptr};
        int strides[4] = {stride, 0, 0, 0};
        if (sws_scale(s.scaler, frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0) {
          error_ = "the conversion to bgr24 failed";
          return false;
        }
        s.pixels.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(s.pictureHeight));
        for (int row = 0; row < s.pictureHeight; ++row)
          std::memcpy(s.pixels.data() + static_cast<size_t>(row) * rowBytes, base + static_cast<size_t>(row) * stride,
                      static_cast<size_t>(rowBytes));
        DecodedPicture picture;
        picture.start = pts;
        picture.stop = stop;
        picture.rows = s.pixels.data();
        picture.width = s.pictureWidth;
        picture.height = s.pictureHeight;
        pictures_(picture);
      }
    } else {
      const int channels = frame.ch_layout.nb_channels;
      if (!s.resampler || frame.format != s.resamplerFormat || frame.sample_rate != s.resamplerRate ||
          av_channel_layout_compare(&s.resamplerInput, &frame.ch_layout) != 0) {
        swr_free(&s.resampler);
        av_channel_layout_uninit(&s.resamplerInput);
        AVChannelLayout input{}, output{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
          av_channel_layout_default(&input, channels);
        else
          av_channel_layout_copy(&input, &frame.ch_layout);
        av_channel_layout_default(&output, s.outputChannels);
        const int made = swr_alloc_set_opts2(&s.resampler, &output, AV_SAMPLE_FMT_S16, s.outputRate, &input,
                                             static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        av_channel_layout_uninit(&output);
        if (made < 0 || swr_init(s.resampler) < 0) {
          error_ = "no converter to 16-bit samples";
          return false;
        }
        av_channel_layout_copy(&s.resamplerInput, &frame.ch_layout);
        s.resamplerFormat = frame.format;
        s.resamplerRate = frame.sample_rate;
      }
      const int room = swr_get_out_samples(s.resampler, frame.nb_samples);
      s.sound.resize(static_cast<size_t>(std::max(room, 0)) * static_cast<size_t>(s.outputChannels));
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(s.sound.data())};
      const int converted = swr_convert(s.resampler, out, room, const_cast<const uint8_t**>(frame.extended_data),
                                        frame.nb_samples);
      if (converted < 0) {
        error_ = "the conversion to 16-bit samples failed";
        return false;
      }
      // Sound before the start of the segment is not played.
      const int64_t time = pts != AV_NOPTS_VALUE ? pts : s.nextSoundTime;
      int64_t skip = 0;
      if (time != AV_NOPTS_VALUE && time < 0)
        skip = std::min<int64_t>(converted, std::llround(static_cast<double>(-time) * s.outputRate / kUnitsPerSecond));
      if (time != AV_NOPTS_VALUE)
        s.nextSoundTime = time + static_cast<int64_t>(converted) * kUnitsPerSecond / s.outputRate;
      if (sound_ && converted > skip)
        sound_(s.sound.data() + skip * s.outputChannels, static_cast<size_t>(converted - skip));
    }
    av_frame_unref(&frame);
  }
}
