// CEnumPins and CEnumMediaTypes: the enumerators of a filter's pins and of a
// pin's media types (GetMediaType by position). They hold a reference to what they
// enumerate and report VFW_E_ENUM_OUT_OF_SYNC once its pin set or type list has
// changed, until Reset.
#pragma once

#include "dshow/DShow.h"

class CBaseFilter;
class CBasePin;

class CEnumPins : public IEnumPins {
 public:
  // Copies the position of pEnumPins when given (Clone).
  CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
  virtual ~CEnumPins();
  CEnumPins(const CEnumPins&) = delete;
  CEnumPins& operator=(const CEnumPins&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  bool AreWeOutOfSync() const;

  LONG volatile m_cRef = 0;
  int m_Position = 0;
  LONG m_Version;
  CBaseFilter* m_pFilter;
};

class CEnumMediaTypes : public IEnumMediaTypes {
 public:
  CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
  virtual ~CEnumMediaTypes();
  CEnumMediaTypes(const CEnumMediaTypes&) = delete;
  CEnumMediaTypes& operator=(const CEnumMediaTypes&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // Each type handed out is the caller's, to free with DeleteMediaType.
  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  bool AreWeOutOfSync() const;

  LONG volatile m_cRef = 0;
  int m_Position = 0;
  LONG m_Version;
  CBasePin* m_pPin;
};
