// CDecodedAudioPin: the "Audio Output" pin of the decoding path. It streams the
// movie's audio as the session extracts it, 16-bit PCM, mono or stereo, one
// second per media sample. When the decode worker serves the video pin it
// extracts the audio too; otherwise the pin's streaming thread extracts.
//
// The sound starts at the track's display start on the movie's time line (a
// track that an edit list delays starts late); extraction position 0 is that
// moment. Extraction starts at the frame that matches the seeking start, or
// at the display start when the seek lies before it; the samples are stamped
// from there on, by the frames each one holds.
#pragma once

#include <cstdint>

#include "decoded/DecodedPin.h"

class CDecodedAudioPin : public CDecodedPin {
 public:
  CDecodedAudioPin(CSource* filter, CQuickTimeSession* session, CDecodeWorker* worker, HRESULT* status);
  ~CDecodedAudioPin() override;

  // Called once after construction (after the video pin's): starts the
  // extraction and takes the stream's figures; with the worker's video events,
  // makes the audio events and the chunk the worker extracts into. E_FAIL when
  // the extraction could not start or the stream has no duration.
  HRESULT Initialise();

  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  HRESULT Active() override;
  HRESULT Inactive() override;

  uint32_t GetSamplesPerSecond() const { return samplesPerSecond_; }
  bool UsesWorker() const { return useWorker_; }

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  void Reposition() override;
  // A switch to another sound track restarts the extraction on it.
  bool SwitchesTracks() const override { return true; }
  int32_t GetPlayingTrack() const override;
  HRESULT TakeTrack(int32_t number) override;
  int64_t GetSampleBytes() const override { return secondBytes_; }
  void ResumeAt(REFERENCE_TIME time) override;

 private:
  // The frame position of a reference time at the stream's rate.
  int64_t FrameAt(REFERENCE_TIME time) const;
  // Under the pin lock: the next extraction starts at that time, or at the
  // display start when the time lies before it.
  void PositionAt(REFERENCE_TIME time);
  bool IsExtractionUsable() const;
  // Starts the extraction of the session's chosen sound and takes its
  // figures; at the load, the positions too, else the stop moves with the
  // end of the sound. E_FAIL when it cannot start, S_FALSE without duration.
  HRESULT StartExtraction(bool atLoad);

  int64_t extractFrame_ = 0;
  REFERENCE_TIME soundStart_ = 0;  // the display start
  REFERENCE_TIME soundStop_ = 0;   // the end of the sound on the time line
  const int64_t unitsPerSecond_ = 10000000;
  uint32_t samplesPerSecond_ = 0;
  int64_t secondBytes_ = 0;  // one second of extracted audio
  bool endOfStream_ = false;
  bool extractionReady_ = false;
  bool useWorker_ = false;
};
