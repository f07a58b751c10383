// Media Foundation's entry points, found at run time: the module does not
// import mfplat.dll or mfreadwrite.dll, so that it loads, registers and serves
// its compressed pins on Windows editions without Media Foundation (the "N"
// editions without the Media Feature Pack, server installations without the
// desktop experience). The two DLLs are loaded from the system folder the
// first time the decoded path needs them, once per process, and stay loaded
// until the process ends. Without either DLL, or without one of the entry
// points, every call below fails with HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
// and Available() is false. Built only for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>
#include <mftransform.h>
#include <mfapi.h>

namespace mf_toolbox {

// True when both DLLs and every entry point below were found (loads them on
// the first call; thread-safe).
bool Available();

// The entry points of the same names.
HRESULT Startup();  // MFStartup(MF_VERSION, MFSTARTUP_FULL)
HRESULT Shutdown();
HRESULT CreateAttributes(IMFAttributes** attributes, UINT32 size);
HRESULT CreateMediaType(IMFMediaType** type);
HRESULT CreateSourceReaderFromURL(LPCWSTR url, IMFAttributes* attributes, IMFSourceReader** reader);

// The decoder transforms' entry points (MFTEnumEx, MFCreateSample,
// MFCreateMemoryBuffer), found in mfplat.dll beside the others. Their absence
// does not make Available() false: the toolbox then decodes through source
// readers only.
bool TransformsAvailable();
HRESULT EnumTransforms(REFGUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                       const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count);
HRESULT CreateSample(IMFSample** sample);
HRESULT CreateMemoryBuffer(DWORD length, IMFMediaBuffer** buffer);

}  // namespace mf_toolbox
