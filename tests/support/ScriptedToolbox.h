// ScriptedToolbox: a movie toolbox (qt::IMovieToolbox) whose movie is written
// by the test, for session, worker and pin tests that need figures or statuses
// no real file gives.
//
// Use:
//   scripted::Movie movie;
//   movie.tracks.push_back({true, scripted::VideoMedia(10, 100, 600, 4, 2)});
//   movie.tracks.push_back({true, scripted::SoundMedia(48000, 44100, 2)});
//   movie.audio = {44100, 44100.0, 2};
//   auto owned = std::make_unique<scripted::ScriptedToolbox>(movie);
//   scripted::ScriptedToolbox* toolbox = owned.get();   // valid while the session lives
//   CQuickTimeSession session(std::move(owned));
//   session.OpenMovie(u"any.mov");                       // every path opens the scripted movie
//   ... toolbox->Log() / toolbox->Decodes() / toolbox->DescriptionsWritten() ...
//
// The movie is copied when NewMovieFromFile runs; change the script (Script(),
// Faults()) before that, the faults at any time.
//
// Samples. Sample n (from 1, decode order) has decode time = the sum of the
// decode durations before it, display time = decode time + displayOffset and
// display duration = its decode duration. Its bytes (size bytes, at least 4 are
// needed to decode it) start with n as a 32-bit little-endian number, then
// bytes (n * 7 + i) & 0xFF. Decoding reads n back from the bytes.
//
// Pictures. A decoded frame of sample n is a pixel buffer of 24-bit RGB (bytes
// red, green, blue) of the size the decompression session asked for (or
// Faults().pictureWidth / pictureHeight when set), rows of width * 3 +
// Faults().extraRowBytes bytes; pixel (x, y) is PixelOf(n, x, y). ExpectedFrame
// gives the frame the session should make of it.
//
// Reordering. A session created with allowFrameDelay over a media whose
// reorderDepth is k holds up to k decoded frames and emits, per decode, the held
// frame of lowest display time once more than k are held; DrainFrame emits the
// rest in display order. Without allowFrameDelay (or with k = 0) each decode
// emits its own frame. A frame carries the FrameTime given with its sample.
//
// Audio. The movie's sound is Movie::audio: frames at a rate with a channel
// count. The extraction's description starts as 32-bit float, non-interleaved,
// with the source's channels; after the session writes 16-bit signed
// non-interleaved mono or stereo, each fill delivers min(asked, maxFramesPerFill,
// frames left) frames from the current time, channel c of frame f being
// SampleValue(f, c), and sets the complete flag when the last frame was
// delivered.
//
// Thread safety: every call takes one recursive lock, so a session's video and
// audio threads may use the toolbox side by side; the tracking callback runs
// under it, on the decoding thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolbox/MovieToolbox.h"

namespace scripted {

struct Sample {
  int64_t decodeDuration = 1;
  int64_t displayOffset = 0;
  bool sync = true;
  int64_t size = 16;
  qt::OSErr readStatus = 0;       // non-zero: GetMediaSample2 of this sample fails with it
  qt::OSStatus decodeStatus = 0;  // non-zero (e.g. -8969): the decode returns it and emits no frame
  bool throwOnDecode = false;     // the decode throws std::runtime_error
};

struct Media {
  qt::FourCharCode type = qt::kVideoMediaType;
  qt::TimeValue duration = 0;
  qt::TimeValue timeScale = 600;
  int64_t dataBytes = 0;             // GetMediaDataSizeTime64's answer
  std::vector<uint8_t> description;  // sample description 1 (see ImageDescription, SoundDescription)
  int64_t displayStart = 0;          // GetMediaDisplayStartTime's answer
  bool outOfOrder = false;           // MediaContainsDisplayOffsets' answer
  int32_t sampleCount = -1;          // GetMediaSampleCount's answer; -1: samples.size()
  std::vector<Sample> samples;
  int reorderDepth = 0;
};

struct Track {
  bool enabled = true;
  Media media;
};

struct Audio {
  int64_t frames = 0;
  double rate = 44100.0;
  uint32_t channels = 2;  // of the source (the first description)
  uint32_t maxFramesPerFill = 4096;
};

struct Movie {
  qt::Rect box{0, 0, 0, 0};
  qt::TimeValue duration = 600;
  qt::TimeValue timeScale = 600;
  int32_t dataSize = 0;  // GetMovieDataSize's answer
  std::vector<Track> tracks;
  Audio audio;
  // GetTrackMatrix's answer for every track.
  qt::MatrixRecord matrix{{{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}}};
};

// What can be made to fail or misbehave.
struct Faults {
  qt::OSErr initializeStatus = 0;  // InitializeMediaLayer
  qt::OSErr gestaltStatus = 0;     // Gestalt
  int32_t version = 0x07738000;    // the version attribute
  qt::OSErr openStatus = 0;        // OpenMovieFile
  qt::OSErr newMovieStatus = 0;    // NewMovieFromFile
  qt::OSStatus createSessionStatus = 0;
  qt::OSStatus beginStatus = 0;       // MovieAudioExtractionBegin
  qt::OSStatus layoutInfoStatus = 0;  // GetPropertyInfo of 'clay'
  qt::OSStatus layoutGetStatus = 0;
  qt::OSStatus layoutSetStatus = 0;
  qt::OSStatus descriptionGetStatus = 0;  // 'asbd'
  qt::OSStatus descriptionSetStatus = 0;
  qt::OSStatus timeSetStatus = 0;  // 'time'
  qt::OSStatus fillStatus = 0;     // e.g. -2126: the fill numbered failAtFill fails with it
  int failAtFill = 1;              // counted from 1 over the toolbox's life
  uint32_t extraFillFrames = 0;    // a fill reports this many frames more than it wrote
  double descriptionRate = 0;      // when non-zero, the rate the description reports
  int32_t pictureWidth = 0;        // when non-zero, the pixel buffers' size
  int32_t pictureHeight = 0;
  int32_t extraRowBytes = 0;  // bytes per row beyond width * 3
  bool holdSources = false;   // release a sample's bytes when its frame is emitted, not at once
};

struct DecodeCall {
  int64_t sampleNumber = 0;  // read from the bytes (0 when fewer than 4)
  int64_t size = 0;
  bool hasTime = false;
  qt::FrameTime frameTime;
};

struct SessionCreation {
  qt::DecompressionOptions options;
  qt::PixelBufferAttributes attributes;
  size_t descriptionBytes = 0;
};

class ScriptedToolbox : public qt::IMovieToolbox {
 public:
  ScriptedToolbox();
  explicit ScriptedToolbox(Movie movie);
  ~ScriptedToolbox() override;

  // The script and the faults (change them from the test's thread before the
  // session's threads run, or while they wait).
  Movie& Script() { return script_; }
  Faults& Fault() { return faults_; }
  // Called at the start of the destructor (the session destroys its toolbox),
  // for tests that look at the calls of a session's shut-down.
  void WhenDestroyed(std::function<void(const ScriptedToolbox&)> callback) { whenDestroyed_ = std::move(callback); }

  // The picture of sample n and the frame the session makes of it: rows of
  // AlignTo4(width * 3) bytes, blue, green, red, padding bytes set to `padding`.
  static void PixelOf(int64_t sampleNumber, int32_t x, int32_t y, uint8_t rgb[3]);
  static std::vector<uint8_t> ExpectedFrame(int64_t sampleNumber, int32_t width, int32_t height, uint8_t padding);
  // Channel c of audio frame f.
  static int16_t SampleValue(int64_t frame, uint32_t channel);
  // The bytes of sample n of the given size.
  static std::vector<uint8_t> GetSampleBytes(int64_t sampleNumber, int64_t size);

  // What the session did, copied under the lock.
  std::vector<std::string> Log() const;  // the names of the calls, in order
  size_t CountOf(const std::string& call) const;
  std::vector<std::string> OpenedPaths() const;
  std::vector<uint16_t> NewMovieFlags() const;
  std::vector<int8_t> OpenPermissions() const;
  std::vector<SessionCreation> SessionsCreated() const;
  std::vector<DecodeCall> Decodes() const;
  std::vector<uint32_t> LayoutTagsSet() const;
  std::vector<uint32_t> LayoutSetSizes() const;
  std::vector<qt::AudioStreamBasicDescription> DescriptionsWritten() const;
  std::vector<qt::TimeRecord> TimesSet() const;
  std::vector<uint32_t> FillRequests() const;
  std::vector<std::pair<qt::TimeValue, qt::TimeValue>> MovieDataSizeQueries() const;
  // The enabled flag of track `index` (from 1) of the open movie.
  bool TrackEnabled(int32_t index) const;
  int LockBalance() const;        // pixel buffer locks minus unlocks
  int LiveSessions() const;       // created minus released
  int HeldFrames() const;         // frames the sessions hold back now
  int64_t AudioPosition() const;  // the extraction's next frame

 private:
  struct MovieState;
  struct MediaState;
  struct TrackState;
  struct SessionState;
  struct ExtractionState;
  struct Picture;

  void Note(const char* call) const;
  MediaState* MediaOf(qt::Media media) const;
  TrackState* TrackOf(qt::Track track) const;
  SessionState* SessionOf(qt::DecompressionSession session) const;
  ExtractionState* ExtractionOf(qt::MovieAudioExtraction extraction) const;
  const Sample* SampleOf(const MediaState& media, int64_t sampleNumber) const;
  void Emit(SessionState& session, size_t heldIndex, uint32_t extraFlags);

 public:
  // qt::IMovieToolbox.
  qt::OSErr InitializeMediaLayer(uint32_t flags) override;
  void TerminateMediaLayer() override;
  qt::OSErr Gestalt(qt::FourCharCode selector, int32_t* response) override;
  qt::OSErr EnterMovies() override;
  void ExitMovies() override;
  qt::OSErr OpenMovieFile(const char* path, int16_t* fileRef, int8_t permission) override;
  qt::OSErr NewMovieFromFile(qt::Movie* movie, int16_t fileRef, uint16_t flags) override;
  qt::OSErr CloseMovieFile(int16_t fileRef) override;
  void DisposeMovie(qt::Movie movie) override;
  void GetMovieBox(qt::Movie movie, qt::Rect* box) override;
  qt::TimeValue GetMovieDuration(qt::Movie movie) override;
  qt::TimeValue GetMovieTimeScale(qt::Movie movie) override;
  int32_t GetMovieTrackCount(qt::Movie movie) override;
  int32_t GetMovieDataSize(qt::Movie movie, qt::TimeValue start, qt::TimeValue duration) override;
  qt::Track GetMovieIndTrack(qt::Movie movie, int32_t index) override;
  qt::Media GetTrackMedia(qt::Track track) override;
  uint8_t GetTrackEnabled(qt::Track track) override;
  void SetTrackEnabled(qt::Track track, uint8_t enabled) override;
  void GetTrackMatrix(qt::Track track, qt::MatrixRecord* matrix) override;
  void GetMediaHandlerDescription(qt::Media media, qt::FourCharCode* mediaType, void* name, void* creator) override;
  qt::TimeValue GetMediaDuration(qt::Media media) override;
  qt::TimeValue GetMediaTimeScale(qt::Media media) override;
  int32_t GetMediaSampleCount(qt::Media media) override;
  qt::OSErr GetMediaDataSizeTime64(qt::Media media, qt::TimeValue64 start, qt::TimeValue64 duration,
                                   int64_t* size) override;
  void GetMediaSampleDescription(qt::Media media, int32_t index, qt::Handle description) override;
  qt::TimeValue64 GetMediaDisplayStartTime(qt::Media media) override;
  uint8_t MediaContainsDisplayOffsets(qt::Media media) override;
  void SampleNumToMediaDecodeTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* decodeTime,
                                  qt::TimeValue64* decodeDuration) override;
  void SampleNumToMediaDisplayTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* displayTime,
                                   qt::TimeValue64* displayDuration) override;
  qt::TimeValue64 MediaDisplayTimeToSampleNum(qt::Media media, qt::TimeValue64 displayTime) override;
  qt::TimeValue64 GetMediaPreviousSyncSampleNum(qt::Media media, qt::TimeValue64 sampleNumber) override;
  qt::OSErr GetMediaSample2(qt::Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                            qt::TimeValue64 decodeTime, uint32_t* sampleFlags) override;
  qt::OSStatus CreateDecompressionSession(qt::Media media, qt::Handle imageDescription,
                                          const qt::DecompressionOptions* options,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          qt::DecompressionSession* session) override;
  qt::OSStatus DecompressionSessionDecodeFrame(qt::DecompressionSession session, const uint8_t* data, int64_t size,
                                               const qt::FrameTime* frameTime, void* sourceContext) override;
  qt::OSStatus DecompressionSessionDrainFrame(qt::DecompressionSession session) override;
  qt::OSStatus DecompressionSessionReset(qt::DecompressionSession session) override;
  void ReleaseDecompressionSession(qt::DecompressionSession session) override;
  int32_t PixelBufferGetWidth(qt::PixelBuffer buffer) override;
  int32_t PixelBufferGetHeight(qt::PixelBuffer buffer) override;
  int32_t PixelBufferGetBytesPerRow(qt::PixelBuffer buffer) override;
  qt::OSStatus PixelBufferLockBaseAddress(qt::PixelBuffer buffer, uint32_t flags) override;
  void* PixelBufferGetBaseAddress(qt::PixelBuffer buffer) override;
  qt::OSStatus PixelBufferUnlockBaseAddress(qt::PixelBuffer buffer, uint32_t flags) override;
  qt::OSStatus MovieAudioExtractionBegin(qt::Movie movie, uint32_t flags,
                                         qt::MovieAudioExtraction* extraction) override;
  qt::OSStatus MovieAudioExtractionEnd(qt::MovieAudioExtraction extraction) override;
  qt::OSStatus MovieAudioExtractionGetPropertyInfo(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                                   qt::FourCharCode propID, uint32_t* size) override;
  qt::OSStatus MovieAudioExtractionGetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, void* value,
                                               uint32_t* sizeUsed) override;
  qt::OSStatus MovieAudioExtractionSetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, const void* value) override;
  qt::OSStatus MovieAudioExtractionFillBuffer(qt::MovieAudioExtraction extraction, uint32_t* frames,
                                              qt::AudioBufferList* buffers, uint32_t* flags) override;

 private:
  mutable std::recursive_mutex mutex_;
  Movie script_;
  Faults faults_;
  std::unique_ptr<MovieState> movie_;
  std::vector<std::unique_ptr<SessionState>> sessions_;
  std::vector<std::unique_ptr<ExtractionState>> extractions_;
  std::function<void(const ScriptedToolbox&)> whenDestroyed_;
  int fills_ = 0;
  int lockBalance_ = 0;

  mutable std::vector<std::string> log_;
  std::vector<std::string> openedPaths_;
  std::vector<uint16_t> newMovieFlags_;
  std::vector<int8_t> openPermissions_;
  std::vector<SessionCreation> sessionsCreated_;
  std::vector<DecodeCall> decodes_;
  std::vector<uint32_t> layoutTags_;
  std::vector<uint32_t> layoutSizes_;
  std::vector<qt::AudioStreamBasicDescription> descriptionsWritten_;
  std::vector<qt::TimeRecord> timesSet_;
  std::vector<uint32_t> fillRequests_;
  std::vector<std::pair<qt::TimeValue, qt::TimeValue>> movieDataSizeQueries_;
};

// Sample descriptions in the toolbox's native layout.
std::vector<uint8_t> ImageDescription(qt::FourCharCode format, int16_t width, int16_t height);
std::vector<uint8_t> SoundDescription(qt::FourCharCode format, int16_t channels, int16_t sampleSize,
                                      uint32_t rateFixed16);

// A video media of `frames` samples of `frameDuration` each, every
// `syncEvery`-th a sync sample (from sample 1), duration frames * frameDuration,
// codec 'avc1'.
Media VideoMedia(int frames, int64_t frameDuration, qt::TimeValue timeScale, int16_t width, int16_t height,
                 int syncEvery = 1);
// A sound media of one sample per `duration` units (sample count 1), codec 'mp4a'.
Media SoundMedia(qt::TimeValue duration, qt::TimeValue timeScale, int16_t channels, uint32_t rateHz = 44100);

// A video sample as shown: its number (from 1), display time and duration.
struct Shown {
  int64_t sample;
  int64_t time;
  int64_t duration;
};
// The samples of a scripted media in display order, with their times.
std::vector<Shown> DisplayOrder(const Media& media);
// Any other kind of media ('text').
Media OtherMedia(qt::TimeValue duration, qt::TimeValue timeScale);

// Gives a video media the decode and display order of B-frames: groups of
// I/P then B-frames, e.g. pattern {0, 3, 1, 2} makes display slots of samples
// 1..4 be 0, 3, 1, 2 (times frameDuration), repeated; display offsets are made
// non-negative, the display start is the smallest display time, the media is
// marked out of order and holds `depth` frames back.
void Reorder(Media* media, const std::vector<int>& displayPattern, int depth);

}  // namespace scripted
