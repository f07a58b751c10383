// The movie file as FFmpeg's libraries read it. One descriptor serves every
// reader of a movie (the demuxer that learns display times, the sample reads,
// each audio extraction) through positioned reads, so each reader keeps its
// own position and none of them shares state with another. Demuxers are
// restricted to libavformat's QuickTime/MP4 demuxer and read the file through
// an I/O context of their own over that descriptor: no protocol, no other file.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>

#include "quicktime/MovieToolbox.h"

namespace ffmpeg_toolbox {

class MovieFile {
 public:
  // fnfErr when there is no such file, couldNotResolveDataRef when it cannot
  // be opened for reading (permissions, a folder).
  static qt::OSErr Open(const char* path, std::shared_ptr<MovieFile>* file);
  ~MovieFile();
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;

  // Bytes read at offset: at most size, 0 at the end of the file, negative
  // (an AVERROR) on failure.
  int Read(int64_t offset, uint8_t* buffer, int size) const;
  // All of [offset, offset + size) or false.
  bool ReadExactly(int64_t offset, uint8_t* buffer, int64_t size) const;
  int64_t Size() const;

 private:
  explicit MovieFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

// An AVFormatContext of the QuickTime/MP4 demuxer over a MovieFile.
class Demuxer {
 public:
  // invalidMovie when the demuxer cannot read the file, memFullErr when out
  // of memory. The stream parameters are completed as ffmpeg completes them
  // (avformat_find_stream_info), which reads the first few packets of each
  // stream and nothing more.
  static qt::OSErr Open(std::shared_ptr<MovieFile> file, std::unique_ptr<Demuxer>* demuxer);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  AVFormatContext* Context() const { return context_; }
  // Only `stream` is read by av_read_frame; the others are skipped.
  void ReadOnly(int stream);

 private:
  explicit Demuxer(std::shared_ptr<MovieFile> file) : file_(std::move(file)) {}
  static int ReadPacket(void* opaque, uint8_t* buffer, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  std::shared_ptr<MovieFile> file_;
  int64_t position_ = 0;
  AVIOContext* io_ = nullptr;
  AVFormatContext* context_ = nullptr;
};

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

// A sample entry type as FFmpeg keeps it in codec_tag (first character in the
// lowest byte) turned into a FourCharCode (first character in the highest).
constexpr qt::FourCharCode FourCharCodeFromCodecTag(uint32_t tag) {
  return (tag & 0xFFu) << 24 | (tag & 0xFF00u) << 8 | (tag & 0xFF0000u) >> 8 | tag >> 24;
}

// FFmpeg logs to stderr, which a filter inside someone else's process must
// not do: unless the process chose a level of its own, only fatal messages
// are kept.
void QuietenLibraries();

}  // namespace ffmpeg_toolbox
