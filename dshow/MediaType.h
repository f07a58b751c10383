// CMediaType, an AM_MEDIA_TYPE that owns its format block (allocated with
// CoTaskMemAlloc, as media types handed across interfaces are), and the helpers
// for bare AM_MEDIA_TYPEs. A new CMediaType has GUID_NULL types, fixed-size
// samples of size 1, no temporal compression and no format.
#pragma once

#include "dshow/DShow.h"

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  // Copies; a failed copy leaves an empty type and E_OUTOFMEMORY in *phr.
  CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& rt);
  CMediaType& operator=(const AM_MEDIA_TYPE& rt);
  bool operator==(const CMediaType& rt) const;
  bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

  HRESULT Set(const CMediaType& rt);
  HRESULT Set(const AM_MEDIA_TYPE& rt);
  BOOL IsValid() const { return majortype != GUID_NULL; }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* ptype) { majortype = *ptype; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* ptype) { subtype = *ptype; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

  ULONG FormatLength() const { return cbFormat; }
  BYTE* Format() const { return pbFormat; }
  // Replaces the format block by length bytes (zeroed); null when out of memory.
  BYTE* AllocFormatBuffer(ULONG length);
  // Keeps the first bytes of the block that fit; null when out of memory.
  BYTE* ReallocFormatBuffer(ULONG length);
  // Copies length bytes into a new format block; FALSE when out of memory.
  BOOL SetFormat(const BYTE* pFormat, ULONG length);
  void ResetFormatBuffer();
  // Back to the state of a new CMediaType (releasing the format).
  void InitMediaType();

  // Whether every GUID that pPartial gives (not GUID_NULL), and its format when it
  // has a format type, equals this type's.
  BOOL MatchesPartial(const CMediaType* pPartial) const;
  // True when the major type or the format type is GUID_NULL.
  BOOL IsPartiallySpecified() const;
};

// Frees the format block and the pUnk reference of a media type, not the type.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Frees a media type made by CreateMediaType (or handed out by an enumerator).
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
// A CoTaskMemAlloc'd deep copy; null when out of memory.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Deep copy into pmtTarget (whose own contents are not freed).
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
