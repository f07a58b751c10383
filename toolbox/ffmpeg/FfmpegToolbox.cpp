// The movie toolbox over the project's movie model and FFmpeg's decoders.
// This file holds the start-up calls, the open movie files and the handles;
// the work is done by the movie (FfmpegMovie, over the model's tracks and
// presentation time lines), the decompression sessions and the audio
// extraction.
//
// Handles are the addresses of the toolbox's own objects, kept in the table
// of ToolboxHandles.h, which also answers the calls that only read or set the
// movie's, tracks' and media's fields. Tracks and media keep their movie alive
// while a call uses them, so a movie disposed on another thread goes away
// after it.
//
// Threads: calls on different movies, sessions and extractions may run at
// once, and one movie's video and audio may be read on two threads; one
// decompression session or extraction is used by one thread at a time.
#include "toolbox/ffmpeg/FfmpegToolbox.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "toolbox/ffmpeg/FfmpegAudioExtraction.h"
#include "toolbox/ffmpeg/FfmpegDecompression.h"
#include "toolbox/ffmpeg/FfmpegInput.h"
#include "toolbox/ffmpeg/FfmpegMovie.h"
#include "movie/Track.h"
#include "toolbox/ToolboxHandles.h"

namespace {

using namespace ffmpeg_toolbox;
using qt_toolbox::ClampToInt32;
using qt_toolbox::Kind;

constexpr int32_t kQuickTimeVersion = 0x07738000;  // 7.7.3
constexpr size_t kMaxOpenFiles = 1024;

class CFfmpegToolbox final
    : public qt_toolbox::CToolboxBase<MovieState, TrackState, MediaState, CDecompressionSession, CAudioExtraction> {
 public:
  qt::OSErr InitializeMediaLayer(uint32_t) override {
    QuietenLibraries();
    return qt::noErr;
  }
  void TerminateMediaLayer() override {}
  qt::OSErr Gestalt(qt::FourCharCode selector, int32_t* response) override {
    if (response == nullptr) return qt::paramErr;
    if (selector != qt::kVersionAttribute) return qt::unimpErr;
    *response = kQuickTimeVersion;
    return qt::noErr;
  }
  qt::OSErr EnterMovies() override { return qt::noErr; }
  void ExitMovies() override {}

  qt::OSErr OpenMovieFile(const char* path, int16_t* fileRef, int8_t) override {
    if (path == nullptr || fileRef == nullptr) return qt::paramErr;
    *fileRef = 0;
    OpenFile opened;
    opened.path = path;
    const qt::OSErr status = OpenMovie(path, &opened.file);
    if (status != qt::noErr) return status;
    std::lock_guard<std::mutex> hold(lock_);
    if (files_.size() >= kMaxOpenFiles) return qt::memFullErr;
    while (files_.count(nextFileRef_) != 0 || nextFileRef_ <= 0) {
      nextFileRef_ = nextFileRef_ >= INT16_MAX || nextFileRef_ <= 0 ? 1 : static_cast<int16_t>(nextFileRef_ + 1);
    }
    *fileRef = nextFileRef_;
    files_[nextFileRef_] = std::move(opened);
    nextFileRef_ = nextFileRef_ >= INT16_MAX ? 1 : static_cast<int16_t>(nextFileRef_ + 1);
    return qt::noErr;
  }

  qt::OSErr NewMovieFromFile(qt::Movie* movie, int16_t fileRef, uint16_t) override {
    if (movie == nullptr) return qt::paramErr;
    *movie = nullptr;
    std::string path;
    std::shared_ptr<CMovieFile> file;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = files_.find(fileRef);
      if (found == files_.end()) return qt::paramErr;
      path = found->second.path;
      file = std::move(found->second.file);
    }
    // A second movie from the same file shares the model in use, or parses
    // the file again when it changed or no one holds its model any more.
    if (!file) {
      const qt::OSErr status = OpenMovie(path.c_str(), &file);
      if (status != qt::noErr) return status;
    }
    std::shared_ptr<MovieState> built;
    const qt::OSErr status = BuildMovie(std::move(file), &built);
    if (status != qt::noErr) return status;
    handles_.AddMovie(built);
    *movie = reinterpret_cast<qt::Movie>(built.get());
    return qt::noErr;
  }

  qt::OSErr CloseMovieFile(int16_t fileRef) override {
    std::lock_guard<std::mutex> hold(lock_);
    return files_.erase(fileRef) != 0 ? qt::noErr : qt::paramErr;
  }

  int32_t GetMovieDataSize(qt::Movie movie, qt::TimeValue start, qt::TimeValue duration) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? ClampToInt32(MovieDataSize(*state, start, duration)) : 0;
  }

  void GetMediaHandlerDescription(qt::Media media, qt::FourCharCode* mediaType, void* name, void* creator) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (mediaType != nullptr) *mediaType = state ? state->handlerType : 0;
    if (name != nullptr) {
      auto* pascal = static_cast<uint8_t*>(name);
      const size_t length = state ? std::min<size_t>(state->handlerName.size(), 255) : 0;
      pascal[0] = static_cast<uint8_t>(length);
      if (length > 0) std::memcpy(pascal + 1, state->handlerName.data(), length);
    }
    if (creator != nullptr) {
      const qt::FourCharCode none = 0;
      std::memcpy(creator, &none, sizeof none);
    }
  }
  int32_t GetMediaSampleCount(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? ClampToInt32(state->GetSampleCount()) : 0;
  }
  qt::OSErr GetMediaDataSizeTime64(qt::Media media, qt::TimeValue64 start, qt::TimeValue64 duration,
                                   int64_t* size) override {
    if (size == nullptr) return qt::paramErr;
    *size = 0;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    *size = MediaDataSize(*state, start, duration);
    return qt::noErr;
  }
  void GetMediaSampleDescription(qt::Media media, int32_t index, qt::Handle description) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    BuildSampleDescription(state.get(), index, description);
  }
  qt::TimeValue64 GetMediaDisplayStartTime(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? state->displayStart : 0;
  }
  uint8_t MediaContainsDisplayOffsets(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state && state->reordered ? 1 : 0;
  }

  uint8_t MediaSampleIsShown(qt::Media media, qt::TimeValue64 sampleNumber) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    if (sampleNumber < 1 || sampleNumber > state->GetSampleCount()) return 0;
    return state->IsShown(sampleNumber - 1) ? 1 : 0;
  }

  void SampleNumToMediaDecodeTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* decodeTime,
                                  qt::TimeValue64* decodeDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (decodeTime != nullptr) *decodeTime = 0;
    if (decodeDuration != nullptr) *decodeDuration = 0;
    if (!state) return;
    std::lock_guard<std::mutex> hold(state->lock);
    if (sampleNumber < 1 || sampleNumber > state->GetSampleCount()) return;
    if (decodeTime != nullptr) *decodeTime = state->DecodeTime(sampleNumber - 1);
    if (decodeDuration != nullptr) *decodeDuration = state->DecodeDuration(sampleNumber - 1);
  }
  void SampleNumToMediaDisplayTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* displayTime,
                                   qt::TimeValue64* displayDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (displayTime != nullptr) *displayTime = 0;
    if (displayDuration != nullptr) *displayDuration = 0;
    if (!state) return;
    std::lock_guard<std::mutex> hold(state->lock);
    if (sampleNumber < 1 || sampleNumber > state->GetSampleCount()) return;
    if (displayTime != nullptr) *displayTime = state->PresentationTime(sampleNumber - 1);
    if (displayDuration != nullptr) *displayDuration = state->DecodeDuration(sampleNumber - 1);
  }
  qt::TimeValue64 MediaDisplayTimeToSampleNum(qt::Media media, qt::TimeValue64 displayTime) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    return state->SampleShownAt(displayTime) + 1;
  }
  qt::TimeValue64 GetMediaPreviousSyncSampleNum(qt::Media media, qt::TimeValue64 sampleNumber) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    const int64_t count = state->GetSampleCount();
    if (count == 0) return 0;
    const int64_t index = std::clamp<int64_t>(sampleNumber, 1, count) - 1;
    return state->PreviousSync(index) + 1;
  }
  qt::OSErr GetMediaSample2(qt::Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                            qt::TimeValue64 decodeTime, uint32_t* sampleFlags) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    return ReadSample(*state, buffer, capacity, size, decodeTime, sampleFlags);
  }

  qt::OSStatus CreateDecompressionSession(qt::Media media, qt::Handle, const qt::DecompressionOptions* options,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          qt::DecompressionSession* session) override {
    if (session == nullptr) return qt::paramErr;
    *session = nullptr;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::paramErr;
    std::unique_ptr<CDecompressionSession> created;
    const qt::OSStatus status = CDecompressionSession::Create(state, options, attributes, tracking, &created);
    if (status != qt::noErr) return status;
    std::shared_ptr<CDecompressionSession> shared(std::move(created));
    handles_.Add(shared.get(), Kind::Session, shared);
    *session = reinterpret_cast<qt::DecompressionSession>(shared.get());
    return qt::noErr;
  }
  qt::OSStatus DecompressionSessionDecodeFrame(qt::DecompressionSession session, const uint8_t* data, int64_t size,
                                               const qt::FrameTime* frameTime, void* sourceContext) override {
    const auto state = Find<CDecompressionSession>(session, Kind::Session);
    return state ? state->DecodeFrame(data, size, frameTime, sourceContext) : qt::paramErr;
  }
  qt::OSStatus DecompressionSessionDrainFrame(qt::DecompressionSession session) override {
    const auto state = Find<CDecompressionSession>(session, Kind::Session);
    return state ? state->DrainFrame() : qt::paramErr;
  }
  void ReleaseDecompressionSession(qt::DecompressionSession session) override {
    handles_.Take(session, Kind::Session);
  }

  int32_t PixelBufferGetWidth(qt::PixelBuffer buffer) override {
    const PixelBufferState* state = CurrentPixelBuffer(buffer);
    return state ? state->width : 0;
  }
  int32_t PixelBufferGetHeight(qt::PixelBuffer buffer) override {
    const PixelBufferState* state = CurrentPixelBuffer(buffer);
    return state ? state->height : 0;
  }
  int32_t PixelBufferGetBytesPerRow(qt::PixelBuffer buffer) override {
    const PixelBufferState* state = CurrentPixelBuffer(buffer);
    return state ? state->bytesPerRow : 0;
  }
  qt::OSStatus PixelBufferLockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return CurrentPixelBuffer(buffer) ? qt::noErr : qt::paramErr;
  }
  void* PixelBufferGetBaseAddress(qt::PixelBuffer buffer) override {
    const PixelBufferState* state = CurrentPixelBuffer(buffer);
    return state ? state->base : nullptr;
  }
  qt::OSStatus PixelBufferUnlockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return CurrentPixelBuffer(buffer) ? qt::noErr : qt::paramErr;
  }

  qt::OSStatus MovieAudioExtractionBegin(qt::Movie movie, uint32_t, qt::MovieAudioExtraction* extraction) override {
    if (extraction == nullptr) return qt::paramErr;
    *extraction = nullptr;
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state) return qt::paramErr;
    std::unique_ptr<CAudioExtraction> begun;
    const qt::OSStatus status = CAudioExtraction::Begin(*state, &begun);
    if (status != qt::noErr) return status;
    std::shared_ptr<CAudioExtraction> shared(std::move(begun));
    handles_.Add(shared.get(), Kind::Extraction, shared);
    *extraction = reinterpret_cast<qt::MovieAudioExtraction>(shared.get());
    return qt::noErr;
  }
  qt::OSStatus MovieAudioExtractionSetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, const void* value) override {
    const auto state = Find<CAudioExtraction>(extraction, Kind::Extraction);
    return state ? state->SetProperty(propClass, propID, size, value) : qt::paramErr;
  }
  qt::OSStatus MovieAudioExtractionFillBuffer(qt::MovieAudioExtraction extraction, uint32_t* frames,
                                              qt::AudioBufferList* buffers, uint32_t* flags) override {
    const auto state = Find<CAudioExtraction>(extraction, Kind::Extraction);
    if (!state) {
      if (frames != nullptr) *frames = 0;
      return qt::paramErr;
    }
    return state->Fill(frames, buffers, flags);
  }

 private:
  struct OpenFile {
    std::string path;
    std::shared_ptr<CMovieFile> file;  // handed to the first movie made from the file
  };
  std::mutex lock_;  // of the open files
  std::map<int16_t, OpenFile> files_;
  int16_t nextFileRef_ = 1;
};

}  // namespace

std::unique_ptr<qt::IMovieToolbox> CreateFfmpegToolbox() {
  return std::unique_ptr<qt::IMovieToolbox>(new (std::nothrow) CFfmpegToolbox);
}
