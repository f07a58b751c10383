// The creation function of the module's one filter class, as its factory
// template calls it: the outer unknown of an aggregate (or null) and a status
// out; null with a failure status when no object could be made.
#pragma once

#include "dshow/ComBase.h"

CUnknown* WINAPI CreateMovieSourceFilter(LPUNKNOWN pUnkOuter, HRESULT* phr);
