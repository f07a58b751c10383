// Media Foundation's source readers, as the Windows toolbox uses them: every
// thread that reaches Media Foundation first joins COM's multithreaded
// apartment (a thread already in an apartment stays in it); a reader of the
// file reads one stream only, picked by its major type and its rank among the
// streams of that type; seeks are in 100-ns units from the start of the
// presentation. Built only for Windows.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mf_toolbox {

constexpr uint32_t kMaxChannels = 32;
constexpr int64_t kReferenceScale = 10000000;  // 100-ns units

template <class T>
void SafeRelease(T** p) {
  if (*p) (*p)->Release();
  *p = nullptr;
}

// Media Foundation needs COM on the calling thread.
void JoinApartment();

// The channels and rate of a sound stream as its decoder gives them (0 when
// not known).
struct SoundFormat {
  uint32_t channels = 0;
  uint32_t rate = 0;
};

// A source reader of the file that reads one stream: the rank-th stream of the
// major type (or the first one when there are fewer).
HRESULT OpenReader(const std::wstring& path, REFGUID majorType, int rank, IMFSourceReader** reader,
                   DWORD* stream);

// The channels and rate of each sound stream of the reader, in its order.
std::vector<SoundFormat> SoundFormats(IMFSourceReader* reader);

// Seeks the reader to `position` (100-ns units; below 0 is 0).
HRESULT SeekReader(IMFSourceReader* reader, int64_t position);

}  // namespace mf_toolbox
