// Decompression sessions of the FFmpeg toolbox: libavcodec's decoder for a
// video media, its pictures converted to 24-bit RGB of the asked size (see
// PictureConverter) and handed to the tracking callback.
//
// Each sample's bytes are copied into the decoder's packet, so the source is
// released (flag 2) before DecodeFrame returns, whatever its status. Each
// packet carries a serial number as its presentation time; the decoder hands
// it back on the picture it makes, which finds the frame time and source
// context given with that sample however the decoder reorders.
//
// Without frame delay the decoder runs with slice threads only and low delay,
// so a picture comes out of the very call that gave its sample; with frame
// delay it runs frame threads and holds pictures back until the drain.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "toolbox/ffmpeg/FfmpegInput.h"
#include "toolbox/ffmpeg/FfmpegPictureConverter.h"
#include "toolbox/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct MediaState;

// The pixel buffer the tracking callback running on this thread was given, or null.
const PixelBufferState* CurrentPixelBuffer(qt::PixelBuffer handle);

class DecompressionSession {
 public:
  // paramErr for a null media or attributes of another pixel format or an
  // impossible size, invalidMedia for a media that is not video, codecErr
  // when no decoder opens for it.
  static qt::OSStatus Create(const MediaState* media, const qt::DecompressionOptions* options,
                             const qt::PixelBufferAttributes* attributes, const qt::TrackingCallbackRecord* tracking,
                             std::unique_ptr<DecompressionSession>* session);
  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  qt::OSStatus DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime, void* sourceContext);
  qt::OSStatus DrainFrame();  // 0, or 3 when no frame is left
  qt::OSStatus Reset();

 private:
  struct Source {
    qt::FrameTime time;
    bool timed = false;
    void* context = nullptr;
  };

  DecompressionSession() = default;
  void Release(void* sourceContext);
  qt::OSStatus ReceiveAvailable();
  qt::OSStatus EmitFirstHeld();
  void DropHeld();

  CodecContextPtr decoder_;
  PacketPtr packet_;
  qt::TrackingCallbackRecord tracking_;
  bool everySampleSync_ = false;  // the media has no sync sample table
  std::deque<AVFrame*> held_;        // decoded, not yet emitted, in display order
  std::map<int64_t, Source> sources_;  // by packet serial
  int64_t serial_ = 0;
  bool flushing_ = false;  // the end was signalled to the decoder
  bool drained_ = false;   // the decoder has given its last picture

  std::unique_ptr<PictureConverter> converter_;
};

}  // namespace ffmpeg_toolbox
