// CSourceSeeking: IMediaSeeking for a source pin, in media time (100 ns) only,
// with the capabilities CanSeekAbsolute, CanSeekForwards, CanSeekBackwards,
// CanGetStopPos and CanGetDuration. It keeps the duration, start, stop and rate
// under the lock it is given (the pin's); SetPositions stores start and stop and
// then calls ChangeStop and ChangeStart for what it changed, SetRate stores the
// rate and calls ChangeRate, each outside the lock. It is built with the pin as
// its outer unknown.
#pragma once

#include "dshow/ComBase.h"

class CSourceSeeking : public IMediaSeeking, public CUnknown {
 public:
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
  // S_OK when all asked are there, S_FALSE when some, E_FAIL when none; the
  // argument keeps those that are there.
  STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
  STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
  STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
  STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
  STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
  STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
  STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
  // E_NOTIMPL: the position is the pin's business (no CanGetCurrentPos).
  STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
  STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                 const GUID* pSourceFormat) override;
  // Absolute, relative or (for the stop) incremental positioning; with
  // AM_SEEKING_ReturnTime the new value is written back.
  STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                            DWORD dwStopFlags) override;
  STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
  STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
  STDMETHODIMP SetRate(double dRate) override;
  STDMETHODIMP GetRate(double* pdRate) override;
  STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

 protected:
  CSourceSeeking(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock);

  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  REFERENCE_TIME m_rtDuration;
  REFERENCE_TIME m_rtStart;
  REFERENCE_TIME m_rtStop;
  double m_dRateSeeking;
  DWORD m_dwSeekingCaps;
  CCritSec* m_pLock;
};
