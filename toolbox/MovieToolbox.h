// IMovieToolbox: the movie toolbox the decoded path works through. It opens a
// movie read-only, lists its tracks and media with their timing and sample
// descriptions, reads samples, decodes video samples into pixel buffers of
// 24-bit RGB through decompression sessions, and extracts the movie's audio as
// linear PCM. The calls, their arguments and their statuses are those of the
// classic movie toolbox, typed; CQuickTimeSession is written against this
// interface only, so any toolbox that keeps these promises can stand behind it
// (FFmpeg's libraries on Linux, a scripted fake in the tests).
//
// Statuses: 16-bit (OSErr) or 32-bit (OSStatus) signed values, 0 for success.
// Nothing here throws: an implementation catches its own failures.
// Every call that takes a Movie, Track, Media, session or extraction accepts a
// null handle and then fails (or returns 0) instead of crashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qt {

using OSErr = int16_t;
using OSStatus = int32_t;
using TimeValue = int32_t;
using TimeValue64 = int64_t;
// A four-character code as a number, first character in the highest byte
// ('vide' is 0x76696465).
using FourCharCode = uint32_t;

constexpr FourCharCode MakeFourCharCode(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint8_t>(d);
}

// Statuses with a meaning of their own.
constexpr OSErr noErr = 0;
constexpr OSErr paramErr = -50;            // a null or out-of-range argument
constexpr OSErr fnfErr = -43;              // no such file
constexpr OSErr memFullErr = -108;         // out of memory
constexpr OSErr couldNotResolveDataRef = -2000;  // the file cannot be opened
constexpr OSErr invalidMovie = -2010;      // the file is not a movie the toolbox reads
constexpr OSErr invalidTrack = -2009;
constexpr OSErr invalidMedia = -2008;
constexpr OSErr badPathErr = -2110;        // a path too long for the toolbox (the session's own)
constexpr OSErr audioExtractionErr = -2126;  // extracting the movie's audio failed
constexpr OSStatus codecErr = -8960;       // the decoder failed
constexpr OSStatus codecBadDataErr = -8969;  // a sample the decoder could not read; no frame
constexpr OSStatus unimpErr = -4;          // not implemented by this toolbox

constexpr FourCharCode kVideoMediaType = MakeFourCharCode('v', 'i', 'd', 'e');
constexpr FourCharCode kSoundMediaType = MakeFourCharCode('s', 'o', 'u', 'n');
// Version attribute; its value is 0xMMmmbbxx (7.7.3 is 0x07738000).
constexpr FourCharCode kVersionAttribute = MakeFourCharCode('q', 't', 'i', 'm');

// Opaque handles, owned by the toolbox.
struct MovieRecord;
struct TrackRecord;
struct MediaRecord;
struct DecompressionSessionRecord;
struct PixelBufferRecord;
struct AudioExtractionRecord;
using Movie = MovieRecord*;
using Track = TrackRecord*;
using Media = MediaRecord*;
using DecompressionSession = DecompressionSessionRecord*;
using PixelBuffer = PixelBufferRecord*;
using MovieAudioExtraction = AudioExtractionRecord*;

// A relocatable block: the toolbox resizes it to hold what it returns.
using Handle = std::vector<uint8_t>*;

struct Rect {
  int16_t top, left, bottom, right;
};

// A track's display matrix as stored ('tkhd'): rows (a, b, u), (c, d, v),
// (x, y, w); u, v and w are 2.30 fixed point, the rest 16.16.
struct MatrixRecord {
  int32_t matrix[3][3];
};

// Sample descriptions come back in native byte order in the classic layouts:
//   image description: size (4), format code (4, as a native FourCharCode),
//     reserved (6), data reference index (2), version (2), revision (2),
//     vendor (4), temporal quality (4), spatial quality (4), width (2, at 32),
//     height (2, at 34), resolutions (4 + 4), data size (4), frame count (2),
//     compressor name (32), depth (2), colour table id (2): 86 bytes;
//   sound description: size (4), format code (4), reserved (6), data reference
//     index (2), version (2, at 16), revision (2), vendor (4), channel count
//     (2, at 24), sample size (2, at 26), compression id (2), packet size (2),
//     sample rate (4, at 32, 16.16 fixed point): 36 bytes.
constexpr size_t kImageDescriptionSize = 86;
constexpr size_t kSoundDescriptionSize = 36;

// Flags of GetMediaSample.
constexpr uint32_t mediaSampleNotSync = 1;

// Decompression. The pixel format asked for is 24-bit RGB, bytes red, green, blue.
constexpr uint32_t k24RGBPixelFormat = 24;
constexpr uint32_t codecNormalQuality = 0x200;

struct PixelBufferAttributes {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t pixelFormat = k24RGBPixelFormat;
};

struct DecompressionOptions {
  uint32_t accuracy = codecNormalQuality;
  // The session may hold frames back and emit them later (a reordering
  // decoder, or one that decodes several frames at once); the caller then
  // flushes at the end. Without it, each DecodeFrame emits the frame of its
  // sample before it returns, when the sample yields one.
  bool allowFrameDelay = false;
};

// The display time and duration of a frame, in media units. The session
// gives a frame that is decoded but not shown a duration of kFrameNotShown.
constexpr TimeValue64 kFrameNotShown = -1;
struct FrameTime {
  TimeValue64 displayTime = 0;
  TimeValue64 displayDuration = 0;
};

// Flags of the tracking callback.
constexpr uint32_t kICMDecompressionTracking_ReleaseSourceData = 2;
constexpr uint32_t kICMDecompressionTracking_EmittingFrame = 4;

// Called on the thread of the decoding call, before DecodeFrame or DrainFrame
// returns. frameTime is the time given with the
// sample the emitted frame came from (null when none was given); the pixel
// buffer is valid during the call only.
using TrackingCallback = void (*)(void* context, OSStatus status, uint32_t flags,
                                  PixelBuffer pixelBuffer, const FrameTime* frameTime,
                                  void* sourceContext);
struct TrackingCallbackRecord {
  TrackingCallback callback = nullptr;
  void* context = nullptr;
};

// Movie audio extraction.
constexpr FourCharCode kQTPropertyClass_MovieAudioExtraction_Audio = MakeFourCharCode('x', 'a', 'u', 'd');
constexpr FourCharCode kQTPropertyClass_MovieAudioExtraction_Movie = MakeFourCharCode('x', 'm', 'o', 'v');
constexpr FourCharCode kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout = MakeFourCharCode('c', 'l', 'a', 'y');
constexpr FourCharCode kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription = MakeFourCharCode('a', 's', 'b', 'd');
constexpr FourCharCode kQTMovieAudioExtractionMoviePropertyID_CurrentTime = MakeFourCharCode('t', 'i', 'm', 'e');
constexpr FourCharCode kAudioFormatLinearPCM = MakeFourCharCode('l', 'p', 'c', 'm');
constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;
constexpr uint32_t kAudioChannelLayoutTag_Mono = (100u << 16) | 1;    // 0x640001
constexpr uint32_t kAudioChannelLayoutTag_Stereo = (101u << 16) | 2;  // 0x650002
constexpr uint32_t kQTMovieAudioExtractionComplete = 1;  // flag of a fill

struct AudioStreamBasicDescription {  // 40 bytes
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// The head of a channel layout; descriptions (20 bytes each) may follow.
struct AudioChannelLayout {
  uint32_t mChannelLayoutTag;
  uint32_t mChannelBitmap;
  uint32_t mNumberChannelDescriptions;
};

struct TimeRecord {  // 16 bytes
  int64_t value;
  int32_t scale;
  int32_t base;  // 0: no time base
};

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};
// At most two buffers: the extraction gives mono, or stereo non-interleaved.
constexpr uint32_t kMaxAudioBuffers = 2;
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[kMaxAudioBuffers];
};

class IMovieToolbox {
 public:
  virtual ~IMovieToolbox() = default;

  // Start-up and shut-down.
  virtual OSErr InitializeMediaLayer(uint32_t flags) = 0;
  virtual void TerminateMediaLayer() = 0;
  virtual OSErr Gestalt(FourCharCode selector, int32_t* response) = 0;  // 32-bit status in the low 16
  virtual OSErr EnterMovies() = 0;
  virtual void ExitMovies() = 0;

  // Movie files. The path is in the system's narrow encoding (UTF-8 on Linux).
  virtual OSErr OpenMovieFile(const char* path, int16_t* fileRef, int8_t permission) = 0;
  virtual OSErr NewMovieFromFile(Movie* movie, int16_t fileRef, uint16_t flags) = 0;  // flags 1: active
  virtual OSErr CloseMovieFile(int16_t fileRef) = 0;
  virtual void DisposeMovie(Movie movie) = 0;

  // The movie.
  virtual void GetMovieBox(Movie movie, Rect* box) = 0;
  virtual TimeValue GetMovieDuration(Movie movie) = 0;
  virtual TimeValue GetMovieTimeScale(Movie movie) = 0;
  virtual int32_t GetMovieTrackCount(Movie movie) = 0;
  // Bytes of the movie's samples between start and start + duration (movie units).
  virtual int32_t GetMovieDataSize(Movie movie, TimeValue start, TimeValue duration) = 0;

  // Tracks (index from 1) and their media.
  virtual Track GetMovieIndTrack(Movie movie, int32_t index) = 0;
  virtual Media GetTrackMedia(Track track) = 0;
  virtual uint8_t GetTrackEnabled(Track track) = 0;
  virtual void SetTrackEnabled(Track track, uint8_t enabled) = 0;
  // The identity for a toolbox that knows no display matrices.
  virtual void GetTrackMatrix(Track, MatrixRecord* matrix) {
    if (matrix != nullptr) *matrix = MatrixRecord{{{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}}};
  }
  // name, when not null, is a Str255 (256 bytes) that gets the handler's name
  // as a Pascal string; creator, when not null, a FourCharCode.
  virtual void GetMediaHandlerDescription(Media media, FourCharCode* mediaType, void* name, void* creator) = 0;
  virtual TimeValue GetMediaDuration(Media media) = 0;
  virtual TimeValue GetMediaTimeScale(Media media) = 0;
  virtual int32_t GetMediaSampleCount(Media media) = 0;
  virtual OSErr GetMediaDataSizeTime64(Media media, TimeValue64 start, TimeValue64 duration, int64_t* size) = 0;
  // Sample description `index` (from 1) into the handle, which is resized.
  virtual void GetMediaSampleDescription(Media media, int32_t index, Handle description) = 0;
  virtual TimeValue64 GetMediaDisplayStartTime(Media media) = 0;
  // Non-zero when the media stores frames out of display order.
  virtual uint8_t MediaContainsDisplayOffsets(Media media) = 0;
  // Non-zero when the movie shows the sample (numbered from 1); 0 for one that
  // is decoded only so that a decoder reaches the shown ones, or that the
  // edit list leaves out. A toolbox that knows no edit lists shows every one.
  virtual uint8_t MediaSampleIsShown(Media, TimeValue64) { return 1; }

  // Samples, numbered from 1 in decode order.
  virtual void SampleNumToMediaDecodeTime(Media media, TimeValue64 sampleNumber, TimeValue64* decodeTime,
                                          TimeValue64* decodeDuration) = 0;
  virtual void SampleNumToMediaDisplayTime(Media media, TimeValue64 sampleNumber, TimeValue64* displayTime,
                                           TimeValue64* displayDuration) = 0;
  // The sample whose display interval holds displayTime (the first or the last
  // sample when the time lies before or after them all); 0 without samples.
  virtual TimeValue64 MediaDisplayTimeToSampleNum(Media media, TimeValue64 displayTime) = 0;
  // The last sync sample at or before sampleNumber in decode order (1 when none).
  virtual TimeValue64 GetMediaPreviousSyncSampleNum(Media media, TimeValue64 sampleNumber) = 0;
  // Reads at most one sample: the one whose decode interval holds decodeTime.
  // With a null buffer only its size is returned; a buffer below the sample's
  // size fails with paramErr.
  virtual OSErr GetMediaSample2(Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                                TimeValue64 decodeTime, uint32_t* sampleFlags) = 0;

  // Decompression sessions over sample description 1 of a video media.
  virtual OSStatus CreateDecompressionSession(Media media, Handle imageDescription,
                                              const DecompressionOptions* options,
                                              const PixelBufferAttributes* attributes,
                                              const TrackingCallbackRecord* tracking,
                                              DecompressionSession* session) = 0;
  // Decodes one sample and emits at most one frame through the tracking
  // callback before it returns; frames beyond that are held and emitted by
  // later calls. frameTime (may be null) travels with the frame of this sample.
  // Without allowFrameDelay the frame emitted is the one of this sample.
  virtual OSStatus DecompressionSessionDecodeFrame(DecompressionSession session, const uint8_t* data, int64_t size,
                                                   const FrameTime* frameTime, void* sourceContext) = 0;
  // After the last sample: emits the next frame still held back, in display
  // order, and returns 0; returns 3 when none is left.
  virtual OSStatus DecompressionSessionDrainFrame(DecompressionSession session) = 0;
  // Drops every frame held back, before decoding from another place.
  virtual OSStatus DecompressionSessionReset(DecompressionSession session) = 0;
  virtual void ReleaseDecompressionSession(DecompressionSession session) = 0;

  // Pixel buffers handed to the tracking callback.
  virtual int32_t PixelBufferGetWidth(PixelBuffer buffer) = 0;
  virtual int32_t PixelBufferGetHeight(PixelBuffer buffer) = 0;
  virtual int32_t PixelBufferGetBytesPerRow(PixelBuffer buffer) = 0;
  virtual OSStatus PixelBufferLockBaseAddress(PixelBuffer buffer, uint32_t flags) = 0;
  virtual void* PixelBufferGetBaseAddress(PixelBuffer buffer) = 0;
  virtual OSStatus PixelBufferUnlockBaseAddress(PixelBuffer buffer, uint32_t flags) = 0;

  // Movie audio extraction: the movie's sound as linear PCM.
  virtual OSStatus MovieAudioExtractionBegin(Movie movie, uint32_t flags, MovieAudioExtraction* extraction) = 0;
  virtual OSStatus MovieAudioExtractionEnd(MovieAudioExtraction extraction) = 0;
  virtual OSStatus MovieAudioExtractionGetPropertyInfo(MovieAudioExtraction extraction, FourCharCode propClass,
                                                       FourCharCode propID, uint32_t* size) = 0;
  virtual OSStatus MovieAudioExtractionGetProperty(MovieAudioExtraction extraction, FourCharCode propClass,
                                                   FourCharCode propID, uint32_t size, void* value,
                                                   uint32_t* sizeUsed) = 0;
  virtual OSStatus MovieAudioExtractionSetProperty(MovieAudioExtraction extraction, FourCharCode propClass,
                                                   FourCharCode propID, uint32_t size, const void* value) = 0;
  // Fills up to *frames frames (each buffer holds mDataByteSize bytes); *frames
  // becomes the count delivered, *flags gets kQTMovieAudioExtractionComplete at
  // the end of the audio.
  virtual OSStatus MovieAudioExtractionFillBuffer(MovieAudioExtraction extraction, uint32_t* frames,
                                                  AudioBufferList* buffers, uint32_t* flags) = 0;
};

}  // namespace qt
