// CSource, a filter of output pins that push data, and CSourceStream, such a pin
// with its own streaming thread.
//
// The thread of a CSourceStream is created when the filter pauses from stopped
// (Active) and ends when it stops (Inactive). It runs OnThreadCreate once (a
// failure fails the pause), then obeys commands: CMD_PAUSE and CMD_RUN start the
// delivery loop, which calls OnThreadStartPlay and then, until a command arrives,
// gets a buffer, has FillBuffer fill it and delivers it. FillBuffer returning
// S_FALSE ends the loop with end-of-stream; an error ends it with end-of-stream
// and EC_ERRORABORT; a refused delivery ends it quietly. CMD_STOP (and CMD_EXIT)
// ends the loop; CMD_EXIT also ends the thread after OnThreadDestroy.
//
// The base classes never take the filter's state lock on the streaming thread,
// since Active and Inactive hold it while they wait for that thread: so
// OnThreadCreate, OnThreadStartPlay and FillBuffer must not take it either. A
// filter must be stopped before it is destroyed.
#pragma once

#include <vector>

#include "dshow/BaseFilter.h"
#include "dshow/OutputPin.h"
#include "dshow/WxUtil.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
  CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
  // Deletes the pins still in the pin array.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  CCritSec* pStateLock() { return &m_cStateLock; }

  // The pin array, in the order of insertion. RemovePin takes a pin out without
  // deleting it (S_FALSE when it was not there).
  HRESULT AddPin(CSourceStream* pStream);
  HRESULT RemovePin(CSourceStream* pStream);
  // The pin's index, or -1.
  int FindPinNumber(IPin* iPin);

 protected:
  std::vector<CSourceStream*> m_paStreams;
  CCritSec m_cStateLock;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  // Adds the pin to pms (E_OUTOFMEMORY in *phr when it cannot).
  CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
  // Takes the pin out of its filter.
  ~CSourceStream() override;

  enum Command { CMD_INIT = 0, CMD_PAUSE = 1, CMD_RUN = 2, CMD_STOP = 3, CMD_EXIT = 4 };

 protected:
  CSource* m_pFilter;

  // Fills one sample: S_OK to deliver it, S_FALSE at the end of the stream.
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

  HRESULT Active() override;
  HRESULT Inactive() override;

  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  using CBaseOutputPin::Run;

  Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
  BOOL CheckRequest(Command* pCom);

  DWORD ThreadProc() override;
  virtual HRESULT DoBufferProcessingLoop();

  // Media types: by default the pin offers the one type of the one-argument
  // GetMediaType (E_UNEXPECTED here) and accepts exactly that type.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  virtual HRESULT GetMediaType(CMediaType* pMediaType);
};
