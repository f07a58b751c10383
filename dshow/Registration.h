// Registration of a module's filters: the setup data a factory template points
// to (AMOVIESETUP_FILTER with its pins and their media types) and the helpers
// that write the COM in-process server entries and the filter mapper's record.
//
// The COM entries go through the registry calls on both platforms (on Linux the
// platform layer's registration store):
//
//   CLSID\{clsid}                   @ = the template's name
//   CLSID\{clsid}\InprocServer32    @ = the module's full path
//                                   ThreadingModel = "Both"
//
// The filter mapper's record goes to IFilterMapper2 on Windows. On Linux it is
// written, in one change of the store, under the key of the filter category:
//
//   CLSID\{083863F1-70DE-11D0-BD40-00A0C911CE86}\Instance\{clsid}
//       FriendlyName (REG_SZ)   the filter's name
//       CLSID        (REG_SZ)   "{clsid}"
//       Merit        (REG_DWORD)
//     Pins\000, Pins\001, ...   one key per pin, in the order of the setup data
//       Name (REG_SZ); Rendered, Output, ZeroInstances, ManyInstances
//       (REG_DWORD 0 or 1); ConnectsToFilter (REG_SZ, "{GUID}", CLSID_NULL when
//       none); ConnectsToPin (REG_SZ, empty when none)
//       Types\000, ...          MajorType, MinorType (REG_SZ "{GUID}", GUID_NULL
//                               when not given)
//
// GUIDs are written in upper case within braces.
#pragma once

#include "dshow/DShow.h"

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGPINTYPES* PAMOVIESETUP_MEDIATYPE;
typedef REGPINTYPES* LPAMOVIESETUP_MEDIATYPE;

typedef REGFILTERPINS AMOVIESETUP_PIN;
typedef REGFILTERPINS* PAMOVIESETUP_PIN;
typedef REGFILTERPINS* LPAMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};
typedef AMOVIESETUP_FILTER* PAMOVIESETUP_FILTER;
typedef AMOVIESETUP_FILTER* LPAMOVIESETUP_FILTER;

// The key under which the Linux filter records live, one subkey "{clsid}" each.
#define FILTER_INSTANCE_ROOT WIDE("CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance")

// Writes (or, for the second, removes) the COM in-process server entries of a
// class. Removing entries that are not there succeeds.
STDAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                 LPCWSTR szThreadingModel = WIDE("Both"),
                                 LPCWSTR szServerType = WIDE("InprocServer32"));
STDAPI AMovieSetupUnregisterServer(CLSID clsServer);

// Registers (TRUE) or removes (FALSE) the filter mapper's record of one filter.
// Removing a record that is not there succeeds.
HRESULT AMovieRegisterFilterSetup(const AMOVIESETUP_FILTER* pSetup, BOOL bRegister);

// For every template of g_Templates: with TRUE the COM entries (the module's
// full path from its file name) and then the filter records of the templates
// with setup data, stopping at the first failure; with FALSE the filter records
// and then the COM entries, all of them attempted. Returns S_OK or the first
// failing HRESULT; a module file name that cannot be found is the Win32 error
// as an HRESULT.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);

// The full path of the module that holds hInstance (on Linux: the shared object
// that contains that address); null hInstance means the module of this code.
HRESULT AMovieGetModuleFileName(HINSTANCE hInstance, WCHAR* buffer, DWORD cchBuffer);
