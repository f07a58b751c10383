// The Windows toolbox's decompression sessions: a source reader of the file,
// reading only the video stream, decodes the frames itself in display order;
// the samples handed to DecompressionSessionDecodeFrame are not decoded again,
// each call takes the reader's next frame instead (and releases the sample at
// once). The reader's frames come as NV12, I420, YV12, YUY2, RGB32 or RGB24,
// whichever it offers first (its native type when that is one of them, which
// under Wine it already is), and are turned into 24-bit RGB by
// MediaFoundationPictures. A frame's time is the display time of the sample
// nearest to the reader's time stamp (less the reader's own start: the session
// reads the first frame when it is made), so a frame the reader drops or
// repeats does not shift the others. A reset seeks the reader to the display
// time of the next sample given, counted from the start of the presentation
// (Wine's reader seeks in presentation time but stamps frames with the file's
// own times; the difference is its first stamp). Built only for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include <climits>
#include <cstdint>

#include "quicktime/MediaFoundationMovie.h"
#include "quicktime/MediaFoundationPictures.h"
#include "quicktime/MediaFoundationReader.h"
#include "quicktime/MovieToolbox.h"

namespace mf_toolbox {

class DecompressionSession {
 public:
  DecompressionSession(MediaState* media, const qt::TrackingCallbackRecord& tracking, int32_t width, int32_t height)
      : media_(media), tracking_(tracking), width_(width), height_(height) {}
  ~DecompressionSession() {
    SafeRelease(&primed_);
    SafeRelease(&reader_);
  }

  // Opens the reader and reads its first frame, which is kept for the first
  // decode: its time stamp is where the reader's time line starts.
  qt::OSStatus Open();

  // Takes the reader's next frame for the sample given; releases the sample.
  qt::OSStatus DecodeFrame(const qt::FrameTime* frameTime, void* sourceContext);

  qt::OSStatus DrainFrame();

  qt::OSStatus Reset();

  PixelBufferState* Current() { return &pixels_; }

 private:
  bool ChooseFormat();

  bool ReadCurrentType();

  // Reads the reader's next frame and emits it; no frame at the end.
  qt::OSStatus EmitNext(const qt::FrameTime* given);

  // The reader's next frame, or none at the end of the stream (ended_ is set).
  qt::OSStatus ReadFrame(IMFSample** sample, LONGLONG* timestamp);

  // The display time of the frame the reader stamped `time` (from its start):
  // the sample shown nearest to it, not before the one shown last.
  qt::FrameTime Shown(int64_t time, const qt::FrameTime* given);

  bool Convert(IMFSample* sample);

  // Whether a frame at this pitch lies within the buffer's bytes.
  bool Fits(int64_t pitch, DWORD length) const;

  MediaState* media_;
  qt::TrackingCallbackRecord tracking_;
  int32_t width_, height_;  // the pixel buffers asked for
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  const FormatChoice* format_ = nullptr;
  const Matrix* matrix_ = &kBt601;
  int32_t frameWidth_ = 0, frameHeight_ = 0, defaultStride_ = 0;
  int64_t readerStart_ = INT64_MIN;  // the time stamp of the reader's first frame
  int64_t lastShown_ = -1;           // position in display order of the last frame emitted
  IMFSample* primed_ = nullptr;  // a frame read ahead, for the next decode
  LONGLONG primedTime_ = 0;
  bool seekPending_ = false;
  bool ended_ = false;
  bool emitted_ = false;
  PixelBufferState pixels_;
};

}  // namespace mf_toolbox
