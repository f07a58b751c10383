// CMovieSourceFilter: the source filter a graph creates. Load opens the movie
// with the movie toolbox, which must succeed and feeds the decoded "Video
// Output" and "Audio Output" pins, and takes the project's movie model of
// the file, which feeds the stream information and the compressed pins that
// IMovieStreamInfo::CreateCompressedPins puts in place of the decoded ones.
// The toolbox and the filter share that model, parsed once
// (movie/OpenMovieFiles), and so do other filters on the same file; the
// tracks chosen through IAMStreamSelect are the filter's own. Each filter
// object has its own toolbox session and decode worker.
#pragma once

#include <memory>

#include "dshow/Source.h"
#include "filter/MovieStreamInfo.h"
#include "toolbox/MovieToolbox.h"

class CMovieFile;
class CTrack;
class CQuickTimeSession;
class CDecodeWorker;
class CMoviePlayerInfo;

inline constexpr CLSID CLSID_MovieSourceFilter = GuidFromText("B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2");

// Makes the toolbox a load opens the movie with; tests put a scripted one here.
using ToolboxFactory = std::unique_ptr<qt::IMovieToolbox> (*)();

class CMovieSourceFilter : public CSource, public IFileSourceFilter, public IAMFilterMiscFlags,
                           public IMovieStreamInfo {
 public:
  // The class factory's creation function.
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN outer, HRESULT* status);

  CMovieSourceFilter(LPUNKNOWN outer, HRESULT* status, ToolboxFactory toolboxFactory = nullptr);
  ~CMovieSourceFilter() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IFileSourceFilter; the media type is not used.
  STDMETHODIMP Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* type) override;
  STDMETHODIMP GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* type) override;

  // IAMFilterMiscFlags
  STDMETHODIMP_(ULONG) GetMiscFlags() override;

  // IMovieStreamInfo
  STDMETHODIMP GetAudioStreamInfo(AudioStreamInfo* info) override;
  STDMETHODIMP GetVideoStreamInfo(VideoStreamInfo* info) override;
  STDMETHODIMP GetMovieInfo(MovieInfo* info) override;
  STDMETHODIMP CreateCompressedPins(BOOL video, BOOL audio) override;

  // The toolbox opened the file of the last load.
  bool IsQuickTimeOpened() const { return quickTimeOpened_; }

 private:
  HRESULT OpenWithQuickTime(LPCOLESTR fileName);
  HRESULT LoadWithoutDecoding(LPCOLESTR fileName);
  HRESULT KeepPath(LPCOLESTR fileName);
  void ReleaseLoadedMovie();
  // Replaces the pin of one kind by a compressed pin over the track.
  HRESULT ReplaceByCompressedPin(CTrack* track, CSourceStream** pin, CSourceStream** replaced, LPCWSTR name);
  bool SessionFigures(struct SessionFigures* figures);
  // The filter's chosen video (else audio) track; null when there is none.
  CTrack* ChosenTrack(bool video);

  ToolboxFactory toolboxFactory_;
  WCHAR* path_ = nullptr;
  CSourceStream* videoPin_ = nullptr;
  CSourceStream* audioPin_ = nullptr;
  CSourceStream* replacedVideoPin_ = nullptr;
  CSourceStream* replacedAudioPin_ = nullptr;
  bool quickTimeOpened_ = false;
  std::shared_ptr<CMovieFile> movie_;  // the file's model, shared with the toolbox
  CQuickTimeSession* session_ = nullptr;
  // The chosen audio track when the session opened the movie: the one whose figures it has.
  const CTrack* sessionAudioTrack_ = nullptr;
  CDecodeWorker* worker_ = nullptr;
  // IAMStreamSelect, IAMMediaContent, IAMExtendedSeeking and the subtitle pin.
  std::unique_ptr<CMoviePlayerInfo> player_;
};
