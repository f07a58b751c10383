// CBaseAllocator keeps a pool of CMediaSamples: SetProperties sizes it, Commit
// makes it usable, GetBuffer hands out a free sample (waiting for one unless
// AM_GBF_NOWAIT), Decommit makes waiting and later GetBuffer calls fail with
// VFW_E_NOT_COMMITTED and frees the memory once every sample is back.
// CMemAllocator is the pool over one block of memory, honouring the alignment and
// the prefix (bytes reserved in front of each buffer).
#pragma once

#include "dshow/ComBase.h"
#include "dshow/MediaSample.h"
#include "dshow/WxUtil.h"

class CBaseAllocator : public CUnknown, public IMemAllocator {
 public:
  CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CBaseAllocator() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
  STDMETHODIMP Commit() override;
  STDMETHODIMP Decommit() override;
  STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                         REFERENCE_TIME* pEndTime, DWORD dwFlags) override;
  STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

 protected:
  // Under m_cs: makes m_lCount samples (of the sizes set) and puts them in the free
  // list; Free releases them and their memory. Called only when every sample is free.
  virtual HRESULT Alloc() = 0;
  virtual void Free() = 0;

  // Under m_cs: the free list.
  void PushFree(CMediaSample* pSample);
  CMediaSample* PopFree();
  // Under m_cs: deletes the free samples (all of them, when none is out).
  void DeleteFreeSamples();

  CCritSec m_cs;
  CAMEvent m_evFree;  // manual reset: set while a sample is free or the pool is decommitted
  CMediaSample* m_pFreeList = nullptr;
  LONG m_lFree = 0;       // samples in the free list
  LONG m_lAllocated = 0;  // samples in existence
  LONG m_lCount = 0;
  LONG m_lSize = 0;
  LONG m_lAlignment = 0;
  LONG m_lPrefix = 0;
  BOOL m_bChanged = FALSE;  // properties changed since the samples were made
  BOOL m_bCommitted = FALSE;
  BOOL m_bDecommitInProgress = FALSE;  // decommitted with samples still out
};

class CMemAllocator : public CBaseAllocator {
 public:
  CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CMemAllocator() override;

  // The buffer size is rounded up so that prefix plus buffer is a whole number of
  // alignment units.
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;

 protected:
  HRESULT Alloc() override;
  void Free() override;

 private:
  LPVOID m_pMemory = nullptr;
};
