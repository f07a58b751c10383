// The Windows toolbox's audio extraction: a source reader of the file, reading
// only the sound stream, decodes it as 16-bit PCM (32-bit float when that is
// what it gives) at the stream's own rate; the extraction hands it out in one
// buffer per channel, mono or stereo (more channels are mixed down to two).
// The current time set between fills seeks the reader only when it is not
// where the last fill ended; a seek goes a tenth of a second early (a decoder
// gives nothing for its first packet after one) and the frames before the
// time asked for, known from the buffers' time stamps, are dropped. A buffer
// stamped with the time of the one before it replaces what is left of that
// one. Built only for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>

#include "quicktime/MediaFoundationMovie.h"
#include "quicktime/MediaFoundationReader.h"
#include "quicktime/MovieToolbox.h"

namespace mf_toolbox {

class AudioExtraction {
 public:
  explicit AudioExtraction(std::shared_ptr<MovieState> movie) : movie_(std::move(movie)) {}
  ~AudioExtraction() { SafeRelease(&reader_); }

  qt::OSStatus Begin();

  qt::OSStatus GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t* size);

  qt::OSStatus GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, void* value,
                           uint32_t* sizeUsed);

  qt::OSStatus SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, const void* value);

  qt::OSStatus Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags);

 private:
  bool ReadCurrentType();

  // The sample of one channel of one frame, as a float in [-1, 1].
  float Sample(const BYTE* data, size_t frame, uint32_t channel) const;

  static int16_t ToInt16(float v);

  // One frame of the reader's channels as the extraction's one or two.
  void Queue(const BYTE* data, size_t frame);

  // Decodes the reader's next buffer into the queue.
  qt::OSStatus ReadMore();

  qt::OSStatus MoveTo(int64_t frame);

  std::shared_ptr<MovieState> movie_;
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  bool isFloat_ = false;
  uint32_t channels_ = 0;  // the reader's
  uint32_t rate_ = 0;
  uint32_t outChannels_ = 2;
  qt::AudioStreamBasicDescription output_{};
  std::deque<int16_t> queue_;  // interleaved frames of outChannels_
  int64_t position_ = 0;       // frame position of the queue's front
  int64_t seekTarget_ = -1;    // after a seek: the frame the next buffer must start at
  int64_t readerStart_ = INT64_MIN;
  int64_t lastTimestamp_ = INT64_MIN;  // of the last buffer queued
  size_t lastQueued_ = 0;              // its frames still in the queue
  bool ended_ = false;
};

}  // namespace mf_toolbox
