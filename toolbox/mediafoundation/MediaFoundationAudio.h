// The Windows toolbox's audio extraction: the sound of the track a session
// would choose (the enabled sound track of the longest media duration, the
// later one on ties, as on Linux), as 16-bit PCM (32-bit float when that is
// what the decoder gives) at the decoder's rate, handed out in one buffer per
// channel, mono or stereo (more channels are mixed down to two).
//
// Where Media Foundation has a decoder transform for the codec (AAC, MP3:
// MediaFoundationTransform; AAC only where Wine's has been seen to decode it
// exactly, see OpenTransform), the extraction decodes the movie model's samples
// on the track's presentation time line through it, as the FFmpeg toolbox
// does: position 0 is the track's display start; the first frame decoded
// after a start or a seek is placed by the presentation time of the first
// sample given, the others follow it, so that what an edit cuts from inside a
// sample (AAC's priming) is trimmed to the frame, and samples the edits leave
// out are not decoded. Moving to a position within a minute ahead decodes
// on, to one within the first minute decodes again from the start; further
// moves start the decoder some samples before the position and drop the
// frames up to it.
//
// Each sample decodes with the configuration of the sample description it
// names: where the description changes, the decoder is drained of the old
// one's frames and one is made for the new one's media type; whatever the new
// rate and channels, the sound goes on at the first description's rate
// (linear interpolation between the new one's frames) in the channels asked
// for. A track that has a description no decoder transform is known to
// decode goes to the source reader.
//
// Other codecs (linear PCM and its relatives, AMR and the rest, which Media
// Foundation decodes only inside its own source for a file) go through a
// source reader of the file reading only the sound stream. The current time
// set between fills seeks the reader only when it is not where the last fill
// ended; a seek goes a tenth of a second early (a decoder gives nothing for
// its first packet after one) and the frames before the time asked for,
// known from the buffers' time stamps, are dropped. A buffer stamped with the
// time of the one before it replaces what is left of that one. Built only
// for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>

#include "toolbox/mediafoundation/MediaFoundationMovie.h"
#include "toolbox/mediafoundation/MediaFoundationReader.h"
#include "toolbox/mediafoundation/MediaFoundationTransform.h"
#include "toolbox/MovieToolbox.h"

namespace mf_toolbox {

class CAudioExtraction {
 public:
  explicit CAudioExtraction(std::shared_ptr<MovieState> movie) : movie_(std::move(movie)) {}
  ~CAudioExtraction();

  qt::OSStatus Begin();

  qt::OSStatus GetPropertyInfo(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t* size);

  qt::OSStatus GetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, void* value,
                           uint32_t* sizeUsed);

  qt::OSStatus SetProperty(qt::FourCharCode propClass, qt::FourCharCode propID, uint32_t size, const void* value);

  qt::OSStatus Fill(uint32_t* frames, qt::AudioBufferList* buffers, uint32_t* flags);

 private:
  bool ReadCurrentType();
  bool ReadType(IMFMediaType* type);

  // The decoder transform's path.
  bool OpenTransform(MediaState* media);
  // A transform for the description (from 1), in place of the one there was.
  bool MakeTransform(uint32_t description);
  // The description of sample index (from 0), the current one when it names
  // none; the caller holds the movie's lock.
  uint32_t DescriptionOf(uint32_t index) const;
  bool ChooseTransformOutput();
  qt::OSStatus ReadMoreFromTransform();
  // The next sample of the time line to the decoder; false after the last.
  bool FeedNext(qt::OSStatus* status);
  // Starts decoding again at sample `sample` of span `span`, dropping what
  // lies before frame `target`; false when no transform takes its description.
  bool Restart(uint32_t span, uint32_t sample, int64_t target);
  qt::OSStatus MoveTransformTo(int64_t frame);

  // The sample of one channel of one frame, as a float in [-1, 1].
  float Sample(const BYTE* data, size_t frame, uint32_t channel) const;

  static int16_t ToInt16(float v);

  // One frame of the decoder's channels as the extraction's one or two.
  void Mix(const BYTE* data, size_t frame, float* out) const;

  // A buffer of the decoder's frames as the extraction's channels at its
  // rate, into converted_; the frames converted.
  size_t Convert(const BYTE* data, size_t frames);
  // Converted frames [first, end) into the queue.
  void Queue(size_t first, size_t end);

  // Decodes the reader's next buffer into the queue.
  qt::OSStatus ReadMore();

  qt::OSStatus MoveTo(int64_t frame);

  std::shared_ptr<MovieState> movie_;
  IMFSourceReader* reader_ = nullptr;
  DWORD stream_ = 0;
  bool isFloat_ = false;
  uint32_t channels_ = 0;        // the decoder's (the reader's)
  uint32_t inputRate_ = 0;       // the decoder's
  uint32_t rate_ = 0;            // the extraction's: the first type's
  uint32_t sourceChannels_ = 0;  // the first type's
  uint32_t outChannels_ = 2;
  qt::AudioStreamBasicDescription output_{};
  std::deque<int16_t> queue_;  // interleaved frames of outChannels_
  int64_t position_ = 0;       // frame position of the queue's front
  int64_t seekTarget_ = -1;    // after a seek: the frame the next buffer must start at
  int64_t readerStart_ = INT64_MIN;
  int64_t lastTimestamp_ = INT64_MIN;  // of the last buffer queued
  size_t lastQueued_ = 0;              // its frames still in the queue
  bool ended_ = false;

  IMFTransform* transform_ = nullptr;
  MediaState* media_ = nullptr;  // the track decoded through the transform
  int64_t origin_ = 0;           // presentation time of position 0, media units
  uint32_t span_ = 0;            // the time line's span the next sample is read from
  int64_t next_ = 0;             // the next sample given to the decoder
  bool placed_ = false;          // whether the first frame after a start is placed
  int64_t firstTime_ = 0;        // presentation time of the first sample given after a start
  int64_t nextFrame_ = 0;        // position of the next decoded frame
  int64_t discardUntil_ = 0;     // decoded frames before it are dropped
  bool inputEnded_ = false;
  bool drainSent_ = false;
  std::vector<uint8_t> bytes_;
  std::vector<DecoderConfig> configs_;  // of the track's descriptions, 1 first
  uint32_t description_ = 0;            // of transform_
  uint32_t nextDescription_ = 0;        // of the samples after the decoder's last
  bool switching_ = false;              // the decoder gives its last frames before nextDescription_

  // Rate conversion: the last frame taken (of outChannels_) and where the
  // next frame made lies after it, in the decoder's frames.
  std::vector<float> converted_;
  float last_[2] = {};
  bool haveLast_ = false;
  double phase_ = 0;
};

}  // namespace mf_toolbox
