// Decompression sessions of the FFmpeg toolbox: libavcodec's decoder for a
// video media, its pictures converted to 24-bit RGB of the asked size (see
// CPictureConverter) and handed to the tracking callback.
//
// Each sample's bytes are copied into the decoder's packet, so the source is
// released (flag 2) before DecodeFrame returns, whatever its status. Each
// packet carries a serial number as its presentation time; the decoder hands
// it back on the picture it makes, which finds the frame time and source
// context given with that sample however the decoder reorders.
//
// Each sample decodes with the configuration of the sample description it
// names: where the description changes, the decoder of the old one gives its
// last pictures and one of the new one takes over; pictures of every size are
// converted to the session's fixed size. The sample a call carries is the one
// the caller read last through GetMediaSample2.
//
// With frame delay the decoder runs frame threads and holds pictures back
// until the drain. Without it (a media stored in display order) the picture
// of each sample still comes out of the very call that gave the sample, but
// the decoder runs frame threads too: the session reads the samples after it
// from the movie model and sends them to the decoder ahead of the caller, as
// many as the decoder's threads keep busy (bounded by count, and by bytes
// through the thread count), so that the picture the caller asks for is ready
// or nearly so; the picture of the next sample is converted on a thread of
// the session's own while the caller takes the last. When the caller's bytes are not the next sample read ahead
// (a jump, a reset, bytes from elsewhere) what was read ahead is dropped;
// bytes that are no sample of the media go to a low-delay decoder of their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "toolbox/ffmpeg/FfmpegInput.h"
#include "toolbox/ffmpeg/FfmpegPictureConverter.h"
#include "toolbox/MovieToolbox.h"

namespace ffmpeg_toolbox {

struct MediaState;

// The pixel buffer the tracking callback running on this thread was given, or null.
const PixelBufferState* CurrentPixelBuffer(qt::PixelBuffer handle);

class CDecompressionSession {
 public:
  // paramErr for a null media or attributes of another pixel format or an
  // impossible size, invalidMedia for a media that is not video, codecErr
  // when no decoder opens for it.
  static qt::OSStatus Create(std::shared_ptr<MediaState> media, const qt::DecompressionOptions* options,
                             const qt::PixelBufferAttributes* attributes, const qt::TrackingCallbackRecord* tracking,
                             std::unique_ptr<CDecompressionSession>* session);
  ~CDecompressionSession();
  CDecompressionSession(const CDecompressionSession&) = delete;
  CDecompressionSession& operator=(const CDecompressionSession&) = delete;

  qt::OSStatus DecodeFrame(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime, void* sourceContext);
  qt::OSStatus DrainFrame();  // 0, or 3 when no frame is left
  qt::OSStatus Reset();

 private:
  struct Source {
    qt::FrameTime time;
    bool timed = false;
    void* context = nullptr;
  };
  // A sample sent to the decoder before the caller gave it.
  struct Ahead {
    int64_t index = 0;
    int64_t serial = 0;
    PacketPtr packet;  // shares its bytes with the decoder's copy
  };

  CDecompressionSession() = default;
  void Release(void* sourceContext);
  // How a decoder runs: on one thread, only to see that it opens; as the
  // session decodes (frame threads, bar those that cannot use them); low
  // delay, each picture out of the call that gives its sample.
  enum Threads { kProbe, kDecoding, kLowDelay };
  // A decoder for the sample description (from 1) into *decoder.
  qt::OSStatus OpenDecoder(uint32_t description, Threads threads, CodecContextPtr* decoder);
  // The media's description of sample index (from 0); the current one when the sample names none.
  uint32_t DescriptionOf(int64_t index);
  // The sample (from 0) whose bytes the call carries: the one read last, when
  // its size is the data's; -1 otherwise.
  int64_t SampleOfData(int64_t size);
  // The sample's bytes from the model into a new packet numbered with the next serial.
  bool ReadSamplePacket(int64_t index, AVPacket* packet);
  qt::OSStatus Send(AVCodecContext* decoder, AVPacket* packet);
  qt::OSStatus ReceiveAvailable(AVCodecContext* decoder);
  qt::OSStatus Emit(AVFrame* frame, const Source& source);
  qt::OSStatus EmitFirstHeld();
  void DropHeld();

  // With frame delay: the caller's samples straight to the decoder.
  qt::OSStatus DecodeDelayed(AVPacket* packet, int64_t index);
  // Without: the sample's picture, from what was read ahead.
  qt::OSStatus DecodeAhead(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime, void* sourceContext);
  qt::OSStatus DecodeDirect(const uint8_t* data, int64_t size, const qt::FrameTime* frameTime, void* sourceContext);
  // Starts reading ahead at the sample: the decoder flushed (or one of the
  // sample's description made), the sample sent.
  qt::OSStatus StartRun(int64_t index, PacketPtr packet);
  // Sends the run's next sample.
  qt::OSStatus ContinueRun(AVPacket* packet);
  // Reads ahead and decodes until the picture of the serial is out; emits it.
  qt::OSStatus DecodeUntil(int64_t serial, const Source& source);
  // The picture of the serial once decoded (reading ahead; with mayFlush
  // ending the decoder's run where nothing more can be read); null when the
  // sample yields none or mayFlush would be needed (*status says why).
  AVFrame* TakePicture(int64_t serial, bool mayFlush, qt::OSStatus* status);
  // Converts the picture of the next sample read ahead, when it is out, on
  // the converter thread while the caller takes the one just emitted.
  void ConvertNextAhead();
  void ConvertOnThread();
  // Waits for the converter thread to be idle.
  void FinishConversion();
  // Emits the picture converted ahead when it is the serial's: true when it was.
  bool TakeConverted(int64_t serial, const Source& source);
  void EmitConverted(const Source& source);
  bool CanReadAhead();
  void DropReadAhead();
  // Lets the decoder give its last pictures and opens one for the description.
  qt::OSStatus SwitchDecoder(uint32_t description);

  std::shared_ptr<MediaState> media_;
  CodecContextPtr decoder_;  // opened with the first sample that needs it
  CodecContextPtr direct_;  // low delay, for bytes that are no sample of the media
  PacketPtr packet_;
  qt::TrackingCallbackRecord tracking_;
  bool allowFrameDelay_ = false;
  bool everySampleSync_ = false;  // the media has no sync sample table
  uint32_t description_ = 1;      // of decoder_
  int threads_ = 1;               // frame threads of decoder_ on the read-ahead road
  std::deque<AVFrame*> held_;        // decoded, not yet emitted, in display order
  std::map<int64_t, Source> sources_;  // by packet serial
  std::deque<Ahead> ahead_;          // read ahead, in decode order
  int64_t nextAhead_ = -1;           // the sample to read ahead next; -1 without a run
  int64_t serial_ = 0;
  int decodeError_ = 0;    // the last failure the decoder reported since a picture came out
  bool flushing_ = false;  // the end was signalled to the decoder
  bool drained_ = false;   // the decoder has given its last picture

  std::unique_ptr<CPictureConverter> converter_;

  // Conversion ahead (the read-ahead road): one picture at a time into
  // converter_, whose buffer the caller's callback has finished with. The
  // converter thread touches converter_ only while converting_; the caller
  // waits for it to be idle before anything else uses converter_.
  std::thread converterThread_;
  std::mutex convertLock_;
  std::condition_variable convertWake_;
  AVFrame* toConvert_ = nullptr;
  int64_t convertingSerial_ = -1;  // of the picture converted (or being converted) ahead; -1 without
  bool converting_ = false;
  bool stopConverter_ = false;
  qt::OSStatus convertedStatus_ = qt::noErr;
};

}  // namespace ffmpeg_toolbox
