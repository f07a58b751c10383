// The movie over the atom tree: its tracks, its streams and the chosen
// video and audio tracks.
#pragma once
#include <cstdint>
#include <mutex>

#include "platform/RecursiveLock.h"
#include <vector>

#include "movie/Track.h"
#include "parser/FileStream.h"

class CMovie : public IStreamOwner {
 public:
  // Takes ownership of the file stream.
  CMovie(CFileStream* fileStream, int32_t* status);
  virtual ~CMovie();
  CMovie(const CMovie&) = delete;
  CMovie& operator=(const CMovie&) = delete;

  uint32_t GetTrackCount() const { return static_cast<uint32_t>(tracks_.size()); }
  CTrack* GetTrack(uint32_t index) const { return index < tracks_.size() ? tracks_[index] : nullptr; }
  CTrack* GetVideoTrack() const { return videoTrack_; }
  CTrack* GetAudioTrack() const { return audioTrack_; }
  int64_t GetMovieDuration(uint32_t scale) const;
  uint8_t GetVisualProfileLevel() const { return visualProfileLevel_; }
  uint8_t GetAudioProfileLevel() const { return audioProfileLevel_; }
  CAtom* GetFirstAtom() const { return topLevelAtom_; }
  CAtom* GetMovieHeader() const { return movieHeader_; }
  // Whether the movie has fragments ('mvex' in 'moov'), read when it was opened.
  bool IsFragmented() const { return fragmented_; }

  int32_t AddStream(CByteStream* stream, int32_t* status) override;
  CByteStream* GetStream(uint8_t index, int32_t* status) override;

 private:
  void ChooseTrack(CTrack* track);
  void ReadProfileLevels(CAtom* iods);
  // Adds the samples of the movie's fragments ('moof') to its tracks.
  void ReadFragments(CAtom* mvex, CByteStream* file);

  std::vector<CTrack*> tracks_;
  std::vector<CByteStream*> streams_;
  CAtom* topLevelAtom_ = nullptr;
  CAtom* initialObjectDescriptor_ = nullptr;
  CAtom* movieHeader_ = nullptr;
  CTrack* audioTrack_ = nullptr;
  CTrack* videoTrack_ = nullptr;
  uint8_t visualProfileLevel_ = 0xFF;
  uint8_t audioProfileLevel_ = 0xFF;
  bool fragmented_ = false;
  uint64_t fragmentDuration_ = 0;  // 'mehd', movie time scale
  // Keeps a positioning and its reads on the movie's streams together.
  CRecursiveLock streamLock_;
};

// The time scale of the movie header ('mvhd') under a 'moov'; 0 when there is none.
uint32_t ReadMovieTimeScale(CAtom* moov);

// The movie that owns the stream an atom was read from, or null.
CMovie* GetOwningMovie(const CAtom* atom);
