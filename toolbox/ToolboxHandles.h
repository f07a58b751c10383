// What the movie toolboxes (FfmpegToolbox.cpp, MediaFoundationToolbox.cpp)
// share: the table of handles and the calls that only read or set the
// movie's, tracks' and media's own fields.
//
// Handles are the addresses of the toolbox's own objects, kept in a table: a
// handle the table does not hold (null, disposed, made up, or of another kind)
// fails the call instead of being followed. Tracks and media are entered as
// aliases of their movie's shared pointer, so a call that found one keeps the
// movie alive while it uses it.
//
// CToolboxBase is written over three state types of the toolbox, with these
// members:
//   movie:  tracks (std::vector<std::unique_ptr<track>>), timeScale (int32_t),
//           duration (int64_t, movie units), box (qt::Rect);
//   track:  enabled (bool), media (the track's media, a member);
//   media:  timeScale (int32_t), duration (int64_t, media units), track (the
//           model's track, whose 'tkhd' gives the display matrix);
// and over the decompression session's Reset() and the audio extraction's
// GetPropertyInfo() and GetProperty().
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "toolbox/MovieToolbox.h"

namespace qt_toolbox {

inline int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

enum class Kind { Movie, Track, Media, Session, Extraction };

class CHandleTable {
 public:
  // The object of a handle of that kind; null for any other handle.
  template <typename T>
  std::shared_ptr<T> Find(const void* handle, Kind kind) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(handle);
    if (found == entries_.end() || found->second.kind != kind) return nullptr;
    return std::static_pointer_cast<T>(found->second.object);
  }

  void Add(const void* handle, Kind kind, std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_[handle] = {kind, std::move(object)};
  }

  // Removes the handle and hands back its object, for the caller to release
  // outside the table's lock; null when the table holds no such handle.
  std::shared_ptr<void> Take(const void* handle, Kind kind) {
    std::shared_ptr<void> object;
    if (handle == nullptr) return object;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(handle);
    if (found == entries_.end() || found->second.kind != kind) return object;
    object = std::move(found->second.object);
    entries_.erase(found);
    return object;
  }

  // A movie with its tracks and their media.
  template <typename MovieState>
  void AddMovie(const std::shared_ptr<MovieState>& movie) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_[movie.get()] = {Kind::Movie, movie};
    for (const auto& track : movie->tracks) {
      entries_[track.get()] = {Kind::Track, std::shared_ptr<void>(movie, track.get())};
      entries_[&track->media] = {Kind::Media, std::shared_ptr<void>(movie, &track->media)};
    }
  }

  template <typename MovieState>
  void RemoveMovie(const MovieState& movie) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& track : movie.tracks) {
      entries_.erase(track.get());
      entries_.erase(&track->media);
    }
    entries_.erase(&movie);
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.clear();
  }

 private:
  struct Entry {
    Kind kind;
    std::shared_ptr<void> object;
  };

  std::mutex lock_;
  std::unordered_map<const void*, Entry> entries_;
};

// The calls both toolboxes answer from the same fields, over their own state
// types (see the top of this file).
template <typename MovieState, typename TrackState, typename MediaState, typename SessionState,
          typename ExtractionState>
class CToolboxBase : public qt::IMovieToolbox {
 public:
  void DisposeMovie(qt::Movie movie) override {
    if (const auto state = Find<MovieState>(movie, Kind::Movie)) handles_.RemoveMovie(*state);
  }

  void GetMovieBox(qt::Movie movie, qt::Rect* box) override {
    if (box == nullptr) return;
    const auto state = Find<MovieState>(movie, Kind::Movie);
    *box = state ? state->box : qt::Rect{0, 0, 0, 0};
  }
  qt::TimeValue GetMovieDuration(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? ClampToInt32(state->duration) : 0;
  }
  qt::TimeValue GetMovieTimeScale(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? state->timeScale : 0;
  }
  int32_t GetMovieTrackCount(qt::Movie movie) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    return state ? ClampToInt32(static_cast<int64_t>(state->tracks.size())) : 0;
  }

  qt::Track GetMovieIndTrack(qt::Movie movie, int32_t index) override {
    const auto state = Find<MovieState>(movie, Kind::Movie);
    if (!state || index < 1 || static_cast<size_t>(index) > state->tracks.size()) return nullptr;
    return reinterpret_cast<qt::Track>(state->tracks[static_cast<size_t>(index) - 1].get());
  }
  qt::Media GetTrackMedia(qt::Track track) override {
    const auto state = Find<TrackState>(track, Kind::Track);
    return state ? reinterpret_cast<qt::Media>(&state->media) : nullptr;
  }
  uint8_t GetTrackEnabled(qt::Track track) override {
    const auto state = Find<TrackState>(track, Kind::Track);
    return state && state->enabled ? 1 : 0;
  }
  void SetTrackEnabled(qt::Track track, uint8_t enabled) override {
    if (const auto state = Find<TrackState>(track, Kind::Track)) state->enabled = enabled != 0;
  }
  // As 'tkhd' stores it; the identity without one.
  void GetTrackMatrix(qt::Track track, qt::MatrixRecord* matrix) override {
    IMovieToolbox::GetTrackMatrix(track, matrix);
    const auto state = Find<TrackState>(track, Kind::Track);
    const auto* header = state && state->media.track ? state->media.track->GetTrackHeader() : nullptr;
    if (matrix == nullptr || header == nullptr) return;
    const auto& stored = header->GetMatrix();
    std::copy(stored.begin(), stored.end(), &matrix->matrix[0][0]);
  }
  qt::TimeValue GetMediaDuration(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? ClampToInt32(state->duration) : 0;
  }
  qt::TimeValue GetMediaTimeScale(qt::Media media) override {
    const auto state = Find<MediaState>(media, Kind::Media);
    return state ? state->timeScale : 0;
  }

  qt::OSStatus DecompressionSessionReset(qt::DecompressionSession session) override {
    const auto state = Find<SessionState>(session, Kind::Session);
    return state ? state->Reset() : qt::paramErr;
  }

  qt::OSStatus MovieAudioExtractionEnd(qt::MovieAudioExtraction extraction) override {
    return handles_.Take(extraction, Kind::Extraction) ? qt::noErr : qt::paramErr;
  }
  qt::OSStatus MovieAudioExtractionGetPropertyInfo(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                                   qt::FourCharCode propID, uint32_t* size) override {
    const auto state = Find<ExtractionState>(extraction, Kind::Extraction);
    return state ? state->GetPropertyInfo(propClass, propID, size) : qt::paramErr;
  }
  qt::OSStatus MovieAudioExtractionGetProperty(qt::MovieAudioExtraction extraction, qt::FourCharCode propClass,
                                               qt::FourCharCode propID, uint32_t size, void* value,
                                               uint32_t* sizeUsed) override {
    const auto state = Find<ExtractionState>(extraction, Kind::Extraction);
    return state ? state->GetProperty(propClass, propID, size, value, sizeUsed) : qt::paramErr;
  }

 protected:
  template <typename T>
  std::shared_ptr<T> Find(const void* handle, Kind kind) {
    return handles_.template Find<T>(handle, kind);
  }

  CHandleTable handles_;
};

}  // namespace qt_toolbox
