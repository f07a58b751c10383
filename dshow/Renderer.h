// CBaseRenderer: a filter with one input pin (CRendererInputPin, "In") that hands
// each sample to DoRenderSample as soon as it arrives (there is no clock). It
// keeps the end-of-stream state: set by EndOfStream (which also sends EC_COMPLETE
// to the graph), cleared by a flush and by a new start from stopped. Samples,
// new segments and end-of-stream arrive under m_RendererLock, so they are never
// interleaved with each other or with the inside of a flush. A renderer that
// waits inside DoRenderSample (as one waiting for a presentation time would)
// waits on m_ThreadSignal too: Stop and BeginFlush set it once samples are
// refused; EndFlush and a new start from stopped reset it. Neither takes
// m_RendererLock before setting it, so a held sample never blocks them.
#pragma once

#include "dshow/BaseFilter.h"
#include "dshow/InputPin.h"
#include "dshow/WxUtil.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR pPinName);

  STDMETHODIMP Receive(IMediaSample* pSample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;

 protected:
  CBaseRenderer* m_pRenderer;
};

class CBaseRenderer : public CBaseFilter {
 public:
  CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CBaseRenderer() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // What a renderer provides.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT DoRenderSample(IMediaSample* pMediaSample) = 0;
  virtual HRESULT SetMediaType(const CMediaType*) { return S_OK; }
  // E_NOTIMPL: no requirements.
  virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

  // Called under m_RendererLock, the streaming calls after the pin's checks, the
  // flush calls after the pin changed its state.
  virtual HRESULT Receive(IMediaSample* pMediaSample) { return DoRenderSample(pMediaSample); }
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush() { return S_OK; }
  virtual HRESULT NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

  BOOL IsEndOfStream();
  // Manual reset, signalled while the end of the stream has been reached.
  HANDLE GetEndOfStreamEvent() const { return m_evEndOfStream; }
  CRendererInputPin* GetInputPin() const { return m_pInputPin; }

 protected:
  friend class CRendererInputPin;

  CCritSec m_InterfaceLock;  // the filter's state lock
  CCritSec m_RendererLock;   // the streaming calls
  CRendererInputPin* m_pInputPin = nullptr;
  BOOL m_bEOS = FALSE;
  CAMEvent m_evEndOfStream;
  CAMEvent m_ThreadSignal;
};
