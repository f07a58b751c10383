// CGraphHost: a minimal filter graph for Linux. It holds filters, connects an
// output pin to an input pin (the pins negotiate the media type and the
// allocator), changes the state of every filter, downstream filters first, seeks
// through a pin's IMediaSeeking and waits for end of stream at every connected
// renderer. It is the graph its filters join (IFilterGraph) and the sink of their
// events (IMediaEventSink). It is not reference counted: its owner keeps it alive
// while it holds filters.
#pragma once

#include <vector>

#include "dshow/Streams.h"

struct GraphEvent {
  LONG code;
  LONG_PTR param1;
  LONG_PTR param2;
};

class CGraphHost : public IFilterGraph, public IMediaEventSink {
 public:
  CGraphHost();
  // Stops, disconnects every pin of its filters and releases them.
  virtual ~CGraphHost();
  CGraphHost(const CGraphHost&) = delete;
  CGraphHost& operator=(const CGraphHost&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IFilterGraph (EnumFilters and Reconnect: E_NOTIMPL).
  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override;
  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override;
  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP Reconnect(IPin* ppin) override;
  STDMETHODIMP Disconnect(IPin* ppin) override;
  STDMETHODIMP SetDefaultSyncSource() override;

  // IMediaEventSink: records the event; EC_ERRORABORT and EC_USERABORT end a wait.
  STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

  HRESULT Connect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pmt = nullptr) {
    return ConnectDirect(pOut, pIn, pmt);
  }
  // State changes; a failed Pause or Run leaves every filter stopped.
  HRESULT Pause();
  HRESULT Run();
  HRESULT Stop();
  FILTER_STATE State() const { return state_; }

  // Through the pin's IMediaSeeking (E_NOINTERFACE without one).
  HRESULT SetPositions(IPin* pPin, LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                       DWORD dwStopFlags);
  HRESULT Seek(IPin* pPin, REFERENCE_TIME start);
  HRESULT SetStop(IPin* pPin, REFERENCE_TIME stop);
  HRESULT SetRate(IPin* pPin, double rate);

  // S_OK once every renderer with a connected input pin has reached the end of
  // its stream; VFW_E_TIMEOUT after milliseconds; the error of an abort event;
  // E_UNEXPECTED when there is no connected renderer.
  HRESULT WaitForEndOfStream(DWORD milliseconds);

  std::vector<GraphEvent> Events();

 private:
  // The filters, each after every filter its output pins feed.
  std::vector<IBaseFilter*> GetFiltersDownstreamFirst();
  HRESULT ForEachFilter(HRESULT (*change)(IBaseFilter*));

  CCritSec lock_;  // the filter list, the events
  std::vector<IBaseFilter*> filters_;
  std::vector<GraphEvent> events_;
  CAMEvent abortEvent_;  // manual reset
  HRESULT abortResult_ = S_OK;
  FILTER_STATE state_ = State_Stopped;
  LONG volatile refCount_ = 0;
};
