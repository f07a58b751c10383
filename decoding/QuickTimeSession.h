// CQuickTimeSession: the movie toolbox's initialised state and the one movie it
// has open for a filter, with the figures of the chosen video and audio media
// (MovieProperties), the video decoder states, the audio extraction state and
// the wave format the audio pin offers. Each filter object has its own session,
// so two filters stream two movies side by side.
//
// Statuses: 0 for success, negative for failure; 3 is the end of the stream.
// The session's own: -1 the media layer did not start, -2 the toolbox is not
// initialised, -3 a null record, -4 out of memory, -5 a toolbox older than 7.0,
// -6 no decompression session (or an exception inside decoding), -2110 a path
// too long, -2126 an audio extraction that did not start (no extraction or no
// buffers). Everything else is the toolbox's status, sign-extended.
//
// Sample buffers handed to a decompression session belong to the session until
// the toolbox reports (tracking flag 2) that it no longer needs them; those it
// never gives back are freed when the decompression session is released, and a
// buffer whose decode failed or threw is freed at once.
//
// The session has no lock: its video work runs on one thread at a time (the
// slot decode thread or the decode worker) and its audio work on another.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Formats.h"
#include "platform/WinTypes.h"
#include "toolbox/MovieToolbox.h"

class CQuickTimeSession;

// The figures of the movie and of its chosen video and audio media.
struct MovieProperties {
  float movieSeconds = 0;
  uint32_t trackCount = 0;
  uint32_t firstSecondBytes = 0;
  int32_t movieTimeScale = 0;
  int32_t videoBitsPerSecond = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t videoCodec = 0;  // first character in the lowest byte
  uint32_t videoSampleCount = 0;
  float frameRate = 0;
  qt::Media videoMedia = nullptr;
  int32_t videoDuration = 0;
  int32_t videoTimeScale = 0;
  int16_t channels = 0;
  int16_t bitsPerSample = 0;
  uint32_t sampleRate = 0;  // 16.16 as stored; whole Hz once extraction starts
  int32_t audioBytesPerSecond = 0;
  uint32_t audioCodec = 0;  // first character in the lowest byte
  float audioSeconds = 0;
  uint32_t audioSampleCount = 0;
  double audioFrames = 0;
  qt::Media audioMedia = nullptr;
  int32_t audioDuration = 0;
  int32_t audioTimeScale = 0;
};

// A slot of the decoded video pin's ring: a 16-byte header (display time and
// display duration of the frame, 64-bit little-endian, video media units) and
// one frame of GetFrameBytes bytes.
constexpr size_t kFrameSlotHeaderBytes = 16;

struct SlotDecoderState {
  qt::DecompressionSession session = nullptr;
  uint8_t* destination = nullptr;  // where the next emitted frame goes (slot + 16)
  int32_t status = 0;              // 0, or -6 after an exception inside decoding
  // Counts the frames emitted; a decode that did not raise it left its slot empty.
  int64_t framesEmitted = 0;
  CQuickTimeSession* owner = nullptr;
  // Sample buffers the decompression session has not released yet (the
  // session's own list; opaque to everyone else).
  void* heldSamples = nullptr;
};

struct SequentialDecoderState {
  qt::DecompressionSession session = nullptr;
  int64_t nextSample = 1;
  int64_t displayTime = 0;         // of the last sample read, media units
  int64_t displayDuration = 0;     // of that sample
  uint8_t* frameBuffer = nullptr;  // GetFrameBytes bytes
  int32_t status = 0;              // 0 a frame, 3 end of stream, negative failure
  CQuickTimeSession* owner = nullptr;
  // Counts the frames emitted into the frame buffer.
  int64_t framesEmitted = 0;
  void* heldSamples = nullptr;  // as in SlotDecoderState
};

struct AudioChunkState {
  int64_t position = 0;  // frame position of the next chunk
  uint32_t framesRead = 0;
  uint32_t bytesRead = 0;
  uint8_t* buffer = nullptr;  // one second of interleaved audio
  int32_t status = 0;         // 0, 3 = extraction complete, or a failure
  int64_t bufferBytes = 0;    // the buffer's size; no chunk is larger
};

// Session statuses.
constexpr int32_t kSessionEndOfStream = 3;
constexpr int32_t kSessionMediaLayerFailed = -1;
constexpr int32_t kSessionNotInitialised = -2;
constexpr int32_t kSessionNullRecord = -3;
constexpr int32_t kSessionOutOfMemory = -4;
constexpr int32_t kSessionOldToolbox = -5;
constexpr int32_t kSessionNoDecoder = -6;
constexpr int32_t kSessionPathTooLong = -2110;
constexpr size_t kSessionMaxPath = 260;  // wide characters, with the terminator

// n rounded up to a multiple of 4.
constexpr int64_t AlignTo4(int64_t n) { return (n & 3) == 0 ? n : (n & ~int64_t{3}) + 4; }

// 24-bit RGB (bytes red, green, blue; srcStride bytes per row) to rows of blue,
// green, red padded to 4 bytes; rows keep their order; padding is not written.
// 1, or 0 when dst or src is null.
int CopyFrameRgb24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t srcStride);

class CQuickTimeSession {
 public:
  explicit CQuickTimeSession(std::unique_ptr<qt::IMovieToolbox> toolbox);
  // CloseMovie; when initialised, leaves the movie toolbox and stops the media layer.
  virtual ~CQuickTimeSession();
  CQuickTimeSession(const CQuickTimeSession&) = delete;
  CQuickTimeSession& operator=(const CQuickTimeSession&) = delete;

  int32_t InitialiseQuickTime();
  int32_t OpenMovie(const WCHAR* path);
  void CloseMovie();
  int32_t ReadMovieProperties(MovieProperties* record);
  // Makes track `number` (from 1, in the movie's order), a video track or a
  // sound track as asked, the chosen media of its kind: the movie's other
  // tracks of that kind are disabled, so that the toolbox decodes or extracts
  // this one, and the figures of that kind are read again; the other kind's
  // stay as they are. The decoders or the extraction of that kind are to be
  // made again afterwards. 0, or paramErr for a number outside the movie, a
  // track of another kind, or one without duration.
  int32_t ChooseTrack(int32_t number, bool video);
  // The number of the chosen track of a kind (0: none).
  int32_t ChosenTrack(bool video) const { return video ? chosenVideoTrack_ : chosenAudioTrack_; }
  void GetMovieBoxSize(int32_t* width, int32_t* height);
  int64_t GetFrameBytes() const;
  int64_t GetVideoDisplayStart();
  int64_t GetAudioDisplayStart();
  // The low 8 bits of the toolbox's answer whether the video media stores
  // frames out of display order.
  uint8_t AreVideoFramesOutOfOrder();

  // Video decompression.
  int32_t CreateSlotDecoder();
  int32_t CreateSequentialDecoder();
  // Decodes sample n (from 1); the frame it emits goes to slot + 16 with its own
  // display time and duration in the slot's header (framesEmitted then rises;
  // otherwise the slot is left as it was). -3 for a null slot, -50 for a sample
  // number outside the media.
  int32_t DecodeSampleToSlot(uint8_t* slot, int64_t sampleNumber);
  // After the last sample: the next frame the slot decoder still holds goes to
  // slot + 16 (0), or none is left (3).
  int32_t DrainSlotDecoder(uint8_t* slot);
  int32_t DecodeNextFrame();

  // Seeking. The sample to decode from for a display time (the sync sample at
  // or before the sample that shows it), and the display time of the frame that
  // shows it. Returns 0, or -6 without a video media.
  // -3 when an out-pointer is null.
  int32_t FindVideoStart(int64_t displayTime, int64_t* startSample, int64_t* shownDisplayTime);
  // Drops the frames a decoder holds back and continues at startSample.
  int32_t RepositionSlotDecoder();
  int32_t RepositionSequentialDecoder(int64_t startSample);

  // Audio extraction.
  int16_t StartAudioExtraction();
  int32_t BeginAudioExtraction();
  void EndAudioExtraction();
  const WAVEFORMATEX* GetAudioWaveFormat() const { return &waveFormat_; }
  void BuildAudioWaveFormat();
  int64_t AudioBytesForFrames(int64_t frames) const;
  // Interleaved 16-bit frames from startFrame into dst, which must hold
  // AudioBytesForFrames(wanted) bytes (never more is written): 0, 3 when the
  // audio is complete (with the frames extracted up to there), -2126 when no
  // extraction runs, or the toolbox's status.
  int32_t ExtractAudio(uint8_t* dst, int64_t startFrame, int64_t wanted, uint32_t* bytesOut, uint32_t* framesOut);
  // Up to a second from the chunk's position into its buffer (as ExtractAudio);
  // -3 without a chunk.
  int32_t ExtractNextAudioSecond();
  int32_t CreateAudioChunkState();

  // The state the pins and the worker read.
  const MovieProperties& GetProperties() const { return properties_; }
  SlotDecoderState* GetSlotDecoder() { return slotDecoder_.get(); }
  SequentialDecoderState* GetSequentialDecoder() { return sequentialDecoder_.get(); }
  AudioChunkState* GetAudioChunk() { return audioChunk_.get(); }
  int32_t GetAudioTrackCount() const { return audioTrackCount_; }
  int32_t GetVideoTrackCount() const { return videoTrackCount_; }
  bool IsInitialised() const { return initialised_ != 0; }
  bool HasMovie() const { return movie_ != nullptr; }
  const WCHAR* GetMoviePath() const { return path_; }
  const qt::AudioStreamBasicDescription& GetExtractionDescription() const { return extractionDescription_; }
  qt::IMovieToolbox* GetToolbox() { return toolbox_.get(); }

 private:
  std::unique_ptr<qt::IMovieToolbox> toolbox_;
  MovieProperties properties_;
  std::unique_ptr<SlotDecoderState> slotDecoder_;
  std::unique_ptr<SequentialDecoderState> sequentialDecoder_;
  std::unique_ptr<AudioChunkState> audioChunk_;
  WAVEFORMATEX waveFormat_{};
  int32_t initialised_ = 0;
  qt::Movie movie_ = nullptr;
  WCHAR path_[kSessionMaxPath] = {};
  int32_t audioTrackCount_ = 0;
  int32_t videoTrackCount_ = 0;
  int32_t chosenAudioTrack_ = 0;
  int32_t chosenVideoTrack_ = 0;
  qt::MovieAudioExtraction extraction_ = nullptr;
  qt::AudioStreamBasicDescription extractionDescription_{};
  qt::AudioBufferList* bufferList_ = nullptr;

  // Frames one buffer of the list holds.
  static constexpr uint32_t kFramesPerFill = 4096;

  // The figures of one media into the record's fields of its kind.
  void ReadMediaFigures(qt::Media media, bool video, MovieProperties* record);
  qt::FourCharCode MediaKind(qt::Media media);
  int32_t ExtractInto(uint8_t* dst, int64_t startFrame, int64_t wanted, uint32_t* bytesOut, uint32_t* framesOut,
                      bool* timeSet, bool* complete, int32_t* lastFill);
  void ReleaseDecoders();
  void FreeBufferList();
};

// A media time in whole milliseconds, in 100 ns: trunc(t * 1000.0 / scale) as a
// 32-bit number, times 10,000.
int64_t MediaTimeToReferenceTime(int64_t mediaTime, int32_t timeScale);
