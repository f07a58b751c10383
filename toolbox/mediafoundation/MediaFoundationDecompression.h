// The Windows toolbox's decompression sessions.
//
// Where Media Foundation has a decoder transform for the track's codec
// (H.264, HEVC: MediaFoundationTransform), the session decodes the movie
// model's samples through it, whether or not the caller allows frame delay:
// the sample's bytes (Annex B, the parameter sets before the first one after
// a start or a reset) with its display time, the frames taken out in display
// order, each given the earliest display time of the samples given and not
// yet emitted (a decoder gives its frames in display order), so that the
// times are those of the model's time line whatever the decoder does with
// time stamps. Frames beyond the one a call emits are kept for the next
// calls. A reset flushes the decoder.
//
// Without frame delay each call emits the frame of its own sample. A decoder
// that holds frames back (Wine 8's H.264 decoder keeps one per decoder thread,
// and no drain gives them up) is given the track's following samples, read
// from the model as the caller would read them, until the frame of the
// caller's sample comes out; the calls for those samples then find them
// given already (the same sample, the same bytes) and emit their frames from
// what came out. Where no sample can be read ahead (the track's end, a sample
// of another description, a sample the model cannot give, or as many read
// ahead as a decoder could hold) the decoder is drained with copies of a sync
// sample, and the next sample not yet given goes to a new one.
//
// Each sample decodes with the configuration of the sample description it
// names (the sample the caller read last through GetMediaSample2, when its
// size is the data's): where the description changes, the decoder of the old
// one is drained, its frames kept for the calls to come, and one made for the
// new one's media type takes over. Pictures of another description are
// converted at their own size and scaled to the session's, the first
// description's, as the pins were connected with. A track that has a
// description no decoder transform takes goes to the source reader.
//
// For other codecs (MPEG-4 Visual, H.263, Motion JPEG and the rest: Media
// Foundation has no decoder transform for them, not under Wine either) a
// source reader of the file, reading only the video stream, decodes the
// frames itself in display order; the samples handed to
// DecompressionSessionDecodeFrame are not decoded again, each call takes the
// reader's next frame instead. A frame's time is then the display time of
// the sample nearest to the reader's time stamp (less the reader's own start),
// and a reset seeks the reader to the display time of the next sample given,
// counted from the start of the presentation.
//
// Either way the frames come as NV12, I420, YV12, YUY2, RGB32 or RGB24,
// whichever is offered first, and are turned into 24-bit RGB by
// MediaFoundationPictures. Built only for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "toolbox/mediafoundation/MediaFoundationMovie.h"
#include "toolbox/mediafoundation/MediaFoundationPictures.h"
#include "toolbox/mediafoundation/MediaFoundationReader.h"
#include "toolbox/mediafoundation/MediaFoundationTransform.h"
#include "toolbox/MovieToolbox.h"

namespace mf_toolbox {

class CDecompressionSession {
 public:
  CDecompressionSession(MediaState* media, const qt::TrackingCallbackRecord& tracking, int32_t width, int32_t height)
      : media_(media), tracking_(tracking), width_(width), height_(height) {}
  ~CDecompressionSession();

  // The decoder transform of the codec when Media Foundation has one for
  // every description of the track; otherwise opens the reader and reads its first frame, which is kept for
  // the first decode: its time stamp is where the reader's time line starts.
  qt::OSStatus Open(bool allowFrameDelay);

  // Decodes the sample (transform), or takes the reader's next frame for it;
  // releases the sample.
  qt::OSStatus DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime, void* sourceContext);

  // Whether the session decodes through a decoder transform.
  bool DecodesSamples() const { return transform_ != nullptr; }

  qt::OSStatus DrainFrame();

  qt::OSStatus Reset();

  PixelBufferState* GetCurrentBuffer() { return &pixels_; }

 private:
  bool ChooseFormat();

  bool ReadCurrentType();
  bool ReadType(IMFMediaType* type);

  // The decoder transform's path.
  // A transform for description_ (from 1), its media type from configs_.
  bool OpenTransform();
  bool ChooseTransformOutput();
  qt::OSStatus DecodeThroughTransform(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime);
  // A new decoder for the description when the session has none, must make
  // one (a reset, a drain) or decodes another description.
  qt::OSStatus PrepareTransform(uint32_t description);
  // Gives the transform one sample's bytes, as stored, timed by frameTime.
  qt::OSStatus GiveSample(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime);
  // Without frame delay: the frame of the sample shown at frameTime's display
  // time (the earliest held without a time), reading ahead and draining as
  // needed; emits it.
  qt::OSStatus EmitFrameOf(const qt::FrameTime* frameTime);
  // Reads the run's next sample from the model and gives it; false when none
  // may be read ahead (nothing was given).
  bool ReadAhead(qt::OSStatus* status);
  // Forgets the samples read ahead and the run.
  void DropReadAhead();
  // The sample the call carries (the one read last, when its size is the
  // data's), -1 when not known.
  int64_t SampleOfData(int64_t size);
  // The description sample `index` names; description_ for a sample not known (-1).
  uint32_t DescriptionOf(int64_t index);
  // Ends the transform's input and takes every frame of the samples given into held_.
  qt::OSStatus DrainTransform();
  // Takes every frame the transform has ready into held_.
  qt::OSStatus Collect();
  void EmitHeld();
  void EmitHeldAt(size_t position);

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

  IMFTransform* transform_ = nullptr;
  std::vector<DecoderConfig> configs_;  // of the track's descriptions, 1 first
  uint32_t description_ = 1;            // of transform_
  std::unique_ptr<CSampleFormatter> formatter_;
  bool allowFrameDelay_ = false;
  bool needParameterSets_ = true;
  bool drained_ = false;
  bool padding_ = false;  // copies of a sync sample are given: their frames are dropped
  std::vector<qt::FrameTime> pendingTimes_;  // of the samples given, not emitted yet
  struct HeldFrame {
    PixelBufferState pixels;
    qt::FrameTime time;
    bool timed = false;
  };
  std::deque<HeldFrame> held_;
  std::vector<PixelBufferState> spare_;  // buffers of frames emitted, for the next ones taken out
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> keyBytes_;  // the first sample given after a start, as the decoder took it
  int64_t paddingStamp_ = 0;       // past every stamp given
  bool replace_ = false;           // drained: the next sample not given goes to a new decoder

  // Without frame delay: the samples given ahead of the calls for them, in
  // decode order, and the next one to read ahead (-1 without a run).
  struct Ahead {
    int64_t index = -1;
    int64_t size = 0;
    uint64_t digest = 0;  // of the bytes
    qt::FrameTime time;
  };
  std::deque<Ahead> ahead_;
  int64_t nextAhead_ = -1;
  std::vector<uint8_t> aheadBytes_;
};

}  // namespace mf_toolbox
