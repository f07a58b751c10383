// What FFmpeg's decoders are given: the codec parameters of a track, made from
// the movie model's decoder configuration (the sample description read once
// in movie/DecoderConfig), and owners of libavcodec's objects.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>

#include "movie/DecoderConfig.h"
#include "toolbox/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct CodecParametersDeleter {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

// libavcodec's codec for the configuration; AV_CODEC_ID_NONE when it has none.
AVCodecID CodecIdOf(const DecoderConfig& config);

// The parameters a decoder of the configuration opens with: codec, tag,
// extradata (padded as libavcodec wants it), picture size or sound format.
// Null when out of memory.
CodecParametersPtr MakeCodecParameters(const DecoderConfig& config);

// FFmpeg logs to stderr, which a filter inside someone else's process must
// not do: unless the process chose a level of its own, only fatal messages
// are kept.
void QuietenLibraries();

}  // namespace ffmpeg_toolbox
