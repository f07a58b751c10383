// CDecodedVideoPin: the "Video Output" pin of the decoding path. It streams the
// session's chosen video media as top-down 24-bit RGB frames (bytes blue,
// green, red; rows padded to 4 bytes), each stamped with its own display time
// and duration, in display order.
//
// Two modes, fixed by Initialise from whether the media stores frames out of
// display order:
// - slot mode (reordered frames): a decode thread of the pin's own decodes
//   sample after sample into a ring of slots, each holding one emitted frame
//   with its display time and duration; a decode that emits no frame leaves
//   its slot free for the next sample, and after the last sample the decoder
//   gives up the frames it still holds. The streaming thread delivers the
//   filled slots in the order they were filled, which is display order. The
//   decode thread keeps a few frames ahead of delivery, not the whole ring.
// - sequential mode: the decode worker decodes the next frame on request.
//
// A new start decodes from the sync sample at or before the frame that shows
// it and delivers from that frame on; a start at 0 delivers from the first
// frame the movie's edit list shows. Stamps are the frames' presentation
// times and rise strictly.
//
// A track switch (SwitchTrack) stops the decoding, takes the new track's
// figures, builds the ring and the decoder again for its pictures and goes on
// from the frame that shows at the time delivery reached. A pin in slot mode
// stays in it (the ring delivers frames stored in order as well); a pin in
// sequential mode moves to slot mode for a track of reordered frames.
//
// Pixels that are not square (a 'pasp' extension of the image description
// that the toolbox gives for the media) are described by a VIDEOINFOHEADER2
// with the picture's aspect ratio, offered before the VIDEOINFOHEADER.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "decoded/DecodedPin.h"

struct MovieProperties;

class CDecodedVideoPin : public CDecodedPin {
 public:
  CDecodedVideoPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, HRESULT* status);
  ~CDecodedVideoPin() override;

  // Called once after construction: the figures of the stream, the mode, the
  // slot ring or the worker's video events and the decoder. A failure fails
  // the load.
  HRESULT Initialise();

  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  HRESULT Active() override;
  HRESULT Inactive() override;

  bool IsSlotMode() const { return slotMode_; }
  int64_t GetSlotCount() const { return slotCount_; }
  int64_t GetFrameBytes() const { return frameBytes_; }
  int64_t GetFrameDurationRef() const { return frameDurationRef_; }
  // The picture's aspect ratio, x:y; 0:0 for square pixels.
  uint32_t GetAspectRatioX() const { return aspectX_; }
  uint32_t GetAspectRatioY() const { return aspectY_; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  void Reposition() override;
  bool SwitchesTracks() const override { return true; }
  int32_t GetPlayingTrack() const override;
  HRESULT TakeTrack(int32_t number) override;
  int64_t GetSampleBytes() const override { return frameBytes_; }
  void ResumeAt(REFERENCE_TIME time) override;

 private:
  // The figures of the session's video media, the seeking stop and duration
  // with them (at the load: the whole stream; on a switch a stop at the old
  // end moves to the new end). S_OK, or E_FAIL for a stream that cannot play.
  HRESULT TakeFigures(bool atLoad);
  // With no decoding running: the ring and the slot decoder, or the worker's
  // video events and the sequential decoder, for the figures taken.
  HRESULT BuildDecoding();
  HRESULT MakeSlotRing();
  // Under the lifecycle lock, active: decoding moves to the frame that shows at start.
  HRESULT StartAt(REFERENCE_TIME start);
  // Where decoding starts for a seeking start: the sample to decode from and
  // the display time below which decoded frames are not delivered.
  void FindStart(REFERENCE_TIME start, int64_t* startSample, int64_t* firstShown);
  // The aspect ratio from the image description's 'pasp', when its pixels are not square.
  void ReadAspectRatio(const MovieProperties& properties);
  void FillVideoInfo(VIDEOINFOHEADER* info, int64_t imageBytes) const;
  HRESULT FillVideoInfo2(CMediaType* type, int64_t imageBytes) const;
  // Under the lifecycle lock. Empties the ring, moves the decoder to
  // nextSlotSample_ and starts the decode thread.
  HRESULT StartDecoding();
  void StopDecoding();
  HRESULT CreateSlotEvents();
  void CloseSlotEvents();

  static DWORD WINAPI DecodeThreadProc(LPVOID parameter);
  DWORD DecodeLoop();
  // Decodes into one free slot: the next sample, or after the last one a frame
  // the decoder still holds. False when there is nothing more to decode.
  bool DecodeIntoSlot(uint8_t* slot);
  // Takes the next filled slot to deliver, waiting for one. S_OK with the slot,
  // S_FALSE at the end of the stream, E_MOVIE_DECODE after a decoding exception.
  HRESULT TakeFilledSlot(uint8_t** slot);
  void ReturnSlot(uint8_t* slot);

  int64_t sampleCount_ = 0;
  int64_t framesDelivered_ = 0;
  int64_t nextSlotSample_ = 1;  // decode thread only while it runs
  int64_t frameDurationRef_ = 0;
  int32_t timeScale_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t aspectX_ = 0;
  uint32_t aspectY_ = 0;
  // Frames that show before this display time are decoded but not delivered.
  int64_t firstShown_ = 0;
  // The display time of the frame delivered last (after framesDelivered_ > 0).
  int64_t lastDelivered_ = 0;
  // Sequential mode: the sync sample the next worker request decodes from (0: go on).
  int64_t sequentialStart_ = 0;
  // Sequential mode, streaming thread: the frame buffer holds a picture decoded
  // since the decoder last moved to a start sample.
  bool pictureSinceStart_ = false;

  bool slotMode_ = false;
  int64_t frameBytes_ = 0;
  int64_t slotCount_ = 0;
  uint8_t* slotMemory_ = nullptr;
  std::vector<uint8_t*> slots_;

  // Slot mode. The lists, and the decode thread's end, under slotLock_.
  CCritSec slotLock_;
  std::deque<uint8_t*> filled_;
  std::deque<uint8_t*> free_;
  bool decodeFinished_ = false;
  bool decodeFailed_ = false;
  std::atomic<bool> stopDecoding_{false};
  HANDLE decodeThread_ = nullptr;
  HANDLE slotFreed_ = nullptr;   // auto reset
  HANDLE frameReady_ = nullptr;  // auto reset
  HANDLE stopEvent_ = nullptr;   // manual reset

  // Active, Inactive and a repositioning seek start and stop the decode thread
  // under this lock, taken before the pin lock.
  CCritSec lifecycle_;
  bool active_ = false;
};
