// The movie toolbox over Media Foundation, for Windows (this file is built
// only there). This file holds the start-up calls, the open movie files and
// the handles; the work is done by the movie over the project's movie model
// (MediaFoundationMovie: samples and times from the model's time lines), the
// decoder transforms (MediaFoundationTransform) and source readers
// (MediaFoundationReader), the decompression sessions
// (MediaFoundationDecompression, with the colour conversion of
// MediaFoundationPictures) and the audio extraction (MediaFoundationAudio).
//
// - Start-up: MFStartup and MFShutdown, found at run time
//   (MediaFoundationLibrary.h): where Media Foundation is missing the media
//   layer does not start, which the filter reports as the decoded path's
//   initialisation failure. The version attribute answers 7.0, the oldest
//   toolbox the session accepts. Every thread that reaches Media
//   Foundation through the toolbox first joins COM's multithreaded apartment.
// - The movie can be opened only when Media Foundation can open the file too
//   (MFCreateSourceReaderFromURL): the codecs without a decoder transform
//   are decoded by a source reader of the file, and it gives the decoded
//   sound formats the sound descriptions carry. What it decodes through a
//   transform, Media Foundation's reading of the file does not place.
//
// Handles are the addresses of the toolbox's own objects, kept in the table
// of ToolboxHandles.h: a handle the table does not hold fails the call
// instead of being followed.
#ifdef _WIN32

#include "toolbox/mediafoundation/MediaFoundationToolbox.h"
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolbox/mediafoundation/MediaFoundationAudio.h"
#include "toolbox/mediafoundation/MediaFoundationDecompression.h"
#include "toolbox/mediafoundation/MediaFoundationLibrary.h"
#include "toolbox/mediafoundation/MediaFoundationMovie.h"
#include "toolbox/mediafoundation/MediaFoundationReader.h"
#include "toolbox/ToolboxHandles.h"

namespace {

using namespace mf_toolbox;
using qt_toolbox::ClampToInt32;
using qt_toolbox::Kind;

constexpr int32_t kToolboxVersion = 0x07008000;  // 7.0

std::wstring WideFromUtf8(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), n);
  return wide;
}

class CMediaFoundationToolbox final
    : public qt_toolbox::CToolboxBase<MovieState, TrackState, MediaState, CDecompressionSession, CAudioExtraction> {
 public:
  qt::OSErr InitializeMediaLayer(uint32_t) override {
    JoinApartment();
    if (started_) return qt::noErr;
    if (FAILED(Startup())) return qt::unimpErr;
    started_ = true;
    return qt::noErr;
  }
  void TerminateMediaLayer() override {
    handles_.Clear();
    std::lock_guard<std::mutex> hold(lock_);
    files_.clear();
    if (started_) Shutdown();
    started_ = false;
  }
  ~CMediaFoundationToolbox() override { TerminateMediaLayer(); }

  qt::OSErr Gestalt(qt::FourCharCode selector, int32_t* response) override {
    if (!response) return qt::paramErr;
    if (selector != qt::kVersionAttribute) return qt::unimpErr;
    *response = kToolboxVersion;
    return qt::noErr;
  }
  qt::OSErr EnterMovies() override { return qt::noErr; }
  void ExitMovies() override {}

  // The file must exist; Media Foundation and the parser open it for the movie.
  qt::OSErr OpenMovieFile(const char* path, int16_t* fileRef, int8_t) override {
    if (!path || !fileRef) return qt::paramErr;
    *fileRef = 0;
    std::wstring wide;
    try {
      wide = WideFromUtf8(path);
    } catch (...) {
      return qt::memFullErr;
    }
    if (wide.empty()) return qt::fnfErr;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return qt::fnfErr;
    std::lock_guard<std::mutex> hold(lock_);
    if (files_.size() >= 1024) return qt::memFullErr;
    while (files_.count(nextFileRef_) || nextFileRef_ <= 0) nextFileRef_ = nextFileRef_ >= INT16_MAX ? 1 : nextFileRef_ + 1;
    *fileRef = nextFileRef_;
    files_[nextFileRef_] = wide;
    nextFileRef_ = nextFileRef_ >= INT16_MAX ? 1 : nextFileRef_ + 1;
    return qt::noErr;
  }

  // The parser's movie of the file, once Media Foundation has shown it can read the file.
  qt::OSErr NewMovieFromFile(qt::Movie* movie, int16_t fileRef, uint16_t) override {
    if (!movie) return qt::paramErr;
    *movie = nullptr;
    std::wstring path;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = files_.find(fileRef);
      if (found == files_.end()) return qt::paramErr;
      path = found->second;
    }
    try {
      JoinApartment();
      IMFSourceReader* probe = nullptr;
      const HRESULT hr = CreateSourceReaderFromURL(path.c_str(), nullptr, &probe);
      if (FAILED(hr)) return qt::invalidMovie;
      const std::vector<SoundFormat> sounds = SoundFormats(probe);
      SafeRelease(&probe);
      std::shared_ptr<MovieState> built;
      const qt::OSErr status = BuildMovie(path, sounds, &built);
      if (status != qt::noErr) return status;
      handles_.AddMovie(built);
      *movie = reinterpret_cast<qt::Movie>(built.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }

  qt::OSErr CloseMovieFile(int16_t fileRef) override {
    std::lock_guard<std::mutex> hold(lock_);
    return files_.erase(fileRef) ? qt::noErr : qt::paramErr;
  }

  // Bytes of the enabled tracks' samples decoded in the range (movie units).
  int32_t GetMovieDataSize(qt::Movie movie, qt::TimeValue start, qt::TimeValue duration) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state || duration <= 0) return 0;
    std::lock_guard<std::mutex> hold(state->lock);
    int64_t total = 0;
    for (const auto& track : state->tracks) {
      if (!track->enabled || track->media.timeScale <= 0) continue;
      const int64_t from = Rescale(start, track->media.timeScale, state->timeScale);
      const int64_t length = Rescale(duration, track->media.timeScale, state->timeScale);
      total = SaturatingAdd(total, MediaDataSize(track->media, from, length));
    }
    return ClampToInt32(total);
  }

  void GetMediaHandlerDescription(qt::Media media, qt::FourCharCode* mediaType, void* name, void* creator) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (mediaType) *mediaType = state ? state->handlerType : 0;
    if (name) static_cast<uint8_t*>(name)[0] = 0;
    if (creator) std::memset(creator, 0, sizeof(qt::FourCharCode));
  }
  int32_t GetMediaSampleCount(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? ClampToInt32(state->count) : 0;
  }
  qt::OSErr GetMediaDataSizeTime64(qt::Media media, qt::TimeValue64 start, qt::TimeValue64 duration,
                                   int64_t* size) override {
    if (!size) return qt::paramErr;
    *size = 0;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    // Ranges count from the track's lead, as its duration does.
    *size = MediaDataSize(*state, SaturatingAdd(start, state->lead), duration);
    return qt::noErr;
  }
  void GetMediaSampleDescription(qt::Media media, int32_t index, qt::Handle description) override {
    if (!description) return;
    const auto state = Find<MediaState>(media, Kind::Media);
    try {
      if (state && index == 1) *description = state->description;
      else description->clear();
    } catch (...) {
      description->clear();
    }
  }
  // Where the time line starts the track: the first shown picture, or the
  // start of the first edit for sound.
  qt::TimeValue64 GetMediaDisplayStartTime(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? state->displayStart : 0;
  }
  uint8_t MediaContainsDisplayOffsets(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state && state->displayOffsets ? 1 : 0;
  }

  // Whether the time line shows the sample (the session decodes the others
  // without delivering their frames).
  uint8_t MediaSampleIsShown(qt::Media media, qt::TimeValue64 sampleNumber) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || sampleNumber < 1 || sampleNumber > state->count) return 0;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return IsShown(*state, sampleNumber - 1) ? 1 : 0;
  }

  void SampleNumToMediaDecodeTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* decodeTime,
                                  qt::TimeValue64* decodeDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    const bool valid = state && sampleNumber >= 1 && sampleNumber <= state->count;
    std::unique_lock<std::mutex> hold;
    if (valid) hold = std::unique_lock<std::mutex>(state->movie->lock);
    if (decodeTime) *decodeTime = valid ? DecodeTime(*state, sampleNumber - 1) : 0;
    if (decodeDuration) *decodeDuration = valid ? DecodeDuration(*state, sampleNumber - 1) : 0;
  }
  void SampleNumToMediaDisplayTime(qt::Media media, qt::TimeValue64 sampleNumber, qt::TimeValue64* displayTime,
                                   qt::TimeValue64* displayDuration) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    const bool valid = state && sampleNumber >= 1 && sampleNumber <= state->count;
    std::unique_lock<std::mutex> hold;
    if (valid) hold = std::unique_lock<std::mutex>(state->movie->lock);
    if (displayTime) *displayTime = valid ? DisplayTime(*state, sampleNumber - 1) : 0;
    if (displayDuration) *displayDuration = valid ? DecodeDuration(*state, sampleNumber - 1) : 0;
  }
  qt::TimeValue64 MediaDisplayTimeToSampleNum(qt::Media media, qt::TimeValue64 displayTime) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || state->count == 0) return 0;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return SampleShownAt(*state, displayTime) + 1;
  }
  qt::TimeValue64 GetMediaPreviousSyncSampleNum(qt::Media media, qt::TimeValue64 sampleNumber) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || state->count == 0) return 0;
    const int64_t index = std::clamp<int64_t>(sampleNumber, 1, state->count) - 1;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return int64_t{state->track->GetSyncSampleAtOrBefore(static_cast<uint32_t>(index))} + 1;
  }
  // The sample whose decode interval holds decodeTime.
  qt::OSErr GetMediaSample2(qt::Media media, uint8_t* buffer, int64_t capacity, int64_t* size,
                            qt::TimeValue64 decodeTime, uint32_t* sampleFlags) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state) return qt::invalidMedia;
    std::lock_guard<std::mutex> hold(state->movie->lock);
    return ReadMediaSample(*state, buffer, capacity, size, decodeTime, sampleFlags);
  }

  qt::OSStatus CreateDecompressionSession(qt::Media media, qt::Handle, const qt::DecompressionOptions* options,
                                          const qt::PixelBufferAttributes* attributes,
                                          const qt::TrackingCallbackRecord* tracking,
                                          qt::DecompressionSession* session) override {
    if (!session) return qt::paramErr;
    *session = nullptr;
    const auto state = Find<MediaState>(media, Kind::Media);
    if (!state || !state->video) return qt::paramErr;
    if (attributes && attributes->pixelFormat != qt::k24RGBPixelFormat) return qt::paramErr;
    try {
      auto created = std::make_shared<CDecompressionSession>(
          state.get(), tracking ? *tracking : qt::TrackingCallbackRecord{}, attributes ? attributes->width : 0,
          attributes ? attributes->height : 0);
      const qt::OSStatus status = created->Open(options && options->allowFrameDelay);
      if (status != qt::noErr) return status;
      // The session keeps its movie alive.
      handles_.Add(created.get(), Kind::Session, created);
      std::lock_guard<std::mutex> hold(lock_);
      sessionMovies_[created.get()] = state;
      *session = reinterpret_cast<qt::DecompressionSession>(created.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus DecompressionSessionDecodeFrame(qt::DecompressionSession session, const uint8_t* data, int64_t size,
                                               const qt::FrameTime* frameTime, void* sourceContext) override {
    JoinApartment();
    const auto state = Find<CDecompressionSession>(session, Kind::Session);
    if (!state) return qt::paramErr;
    try {
      return state->DecodeFrame(data, size, frameTime, sourceContext);
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus DecompressionSessionDrainFrame(qt::DecompressionSession session) override {
    JoinApartment();
    const auto state = Find<CDecompressionSession>(session, Kind::Session);
    if (!state) return qt::paramErr;
    try {
      return state->DrainFrame();
    } catch (...) {
      return qt::memFullErr;
    }
  }
  void ReleaseDecompressionSession(qt::DecompressionSession session) override {
    // Released outside the lock, the movie before the session.
    std::shared_ptr<void> object = handles_.Take(session, Kind::Session), movie;
    if (!object) return;
    std::lock_guard<std::mutex> hold(lock_);
    const auto owner = sessionMovies_.find(session);
    if (owner != sessionMovies_.end()) {
      movie = std::move(owner->second);
      sessionMovies_.erase(owner);
    }
  }

  // A pixel buffer is valid during the tracking callback only.
  int32_t PixelBufferGetWidth(qt::PixelBuffer buffer) override { return buffer ? Pixels(buffer)->width : 0; }
  int32_t PixelBufferGetHeight(qt::PixelBuffer buffer) override { return buffer ? Pixels(buffer)->height : 0; }
  int32_t PixelBufferGetBytesPerRow(qt::PixelBuffer buffer) override {
    return buffer ? Pixels(buffer)->bytesPerRow : 0;
  }
  qt::OSStatus PixelBufferLockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return buffer ? qt::noErr : qt::paramErr;
  }
  void* PixelBufferGetBaseAddress(qt::PixelBuffer buffer) override {
    return buffer && !Pixels(buffer)->pixels.empty() ? Pixels(buffer)->pixels.data() : nullptr;
  }
  qt::OSStatus PixelBufferUnlockBaseAddress(qt::PixelBuffer buffer, uint32_t) override {
    return buffer ? qt::noErr : qt::paramErr;
  }

  qt::OSStatus MovieAudioExtractionBegin(qt::Movie movie, uint32_t, qt::MovieAudioExtraction* extraction) override {
    if (!extraction) return qt::paramErr;
    *extraction = nullptr;
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state) return qt::paramErr;
    try {
      auto begun = std::make_shared<CAudioExtraction>(state);
      const qt::OSStatus status = begun->Begin();
      if (status != qt::noErr) return status;
      handles_.Add(begun.get(), Kind::Extraction, begun);
      *extraction = reinterpret_cast<qt::MovieAudioExtraction>(begun.get());
      return qt::noErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus MovieAudioExtractionSetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, const void* value) override {
    JoinApartment();
    const auto state = Find<CAudioExtraction>(extraction, Kind::Extraction);
    try {
      return state ? state->SetProperty(propClass, propID, size, value) : qt::paramErr;
    } catch (...) {
      return qt::memFullErr;
    }
  }
  qt::OSStatus MovieAudioExtractionFillBuffer(qt::MovieAudioExtraction extraction, uint32_t* frames,
                                              qt::AudioBufferList* buffers, uint32_t* flags) override {
    JoinApartment();
    const auto state = Find<CAudioExtraction>(extraction, Kind::Extraction);
    if (!state) {
      if (frames) *frames = 0;
      return qt::paramErr;
    }
    try {
      return state->Fill(frames, buffers, flags);
    } catch (...) {
      if (frames) *frames = 0;
      return qt::memFullErr;
    }
  }

 private:
  static PixelBufferState* Pixels(qt::PixelBuffer buffer) { return reinterpret_cast<PixelBufferState*>(buffer); }

  std::mutex lock_;  // of the open files and the sessions' movies
  bool started_ = false;
  std::unordered_map<const void*, std::shared_ptr<MediaState>> sessionMovies_;
  std::unordered_map<int16_t, std::wstring> files_;
  int16_t nextFileRef_ = 1;
};

}  // namespace

std::unique_ptr<qt::IMovieToolbox> CreateMediaFoundationToolbox() {
  return std::unique_ptr<qt::IMovieToolbox>(new (std::nothrow) CMediaFoundationToolbox);
}

#endif  // _WIN32
