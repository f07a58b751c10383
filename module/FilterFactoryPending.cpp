// TEMPORARY: stands in for the source filter's creation until the filter is in
// place; replace this file by one that returns
// CMovieSourceFilter::CreateInstance(pUnkOuter, phr).
#include "module/FilterFactory.h"

CUnknown* WINAPI CreateMovieSourceFilter(LPUNKNOWN, HRESULT* phr) {
  if (phr) *phr = E_NOTIMPL;
  return nullptr;
}
