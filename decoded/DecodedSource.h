// CDecodedSource: a source filter of the decoded pins alone, over one movie
// file and the movie toolbox it is given. It opens the movie in a session of
// its own and creates the pins as a load does: "Video Output" when the session
// counts a video track, "Audio Output" when it counts a sound track, and starts
// the decode worker when the video pin decodes frame by frame. Two of them
// stream two movies side by side.
#pragma once

#include <memory>

#include "dshow/Source.h"
#include "toolbox/MovieToolbox.h"

class CQuickTimeSession;
class CDecodeWorker;
class CDecodedVideoPin;
class CDecodedAudioPin;

class CDecodedSource : public CSource {
 public:
  // *status: S_OK, or the failure of the toolbox's start-up (E_FAIL), of the
  // open (E_MOVIE_QT_OPEN) or of a pin's initialisation; the
  // object is then still to be released.
  CDecodedSource(std::unique_ptr<qt::IMovieToolbox> toolbox, const WCHAR* path, HRESULT* status);
  // Stops the worker, then deletes the pins and the session. The filter must
  // be stopped.
  ~CDecodedSource() override;

  CDecodedVideoPin* GetVideoPin() const { return videoPin_; }
  CDecodedAudioPin* GetAudioPin() const { return audioPin_; }
  CQuickTimeSession* GetSession() const { return session_; }
  CDecodeWorker* GetWorker() const { return worker_; }

 private:
  HRESULT Open(std::unique_ptr<qt::IMovieToolbox> toolbox, const WCHAR* path);

  CQuickTimeSession* session_ = nullptr;
  CDecodeWorker* worker_ = nullptr;
  CDecodedVideoPin* videoPin_ = nullptr;
  CDecodedAudioPin* audioPin_ = nullptr;
};
