// Sink filters for the host: CSinkFilter records every sample it receives (size,
// time stamps, sync/preroll/discontinuity flags, where its buffer lies) and every
// stream event (new segment, begin/end flush, end of stream) in arrival order;
// CHashSink adds the MD5 of each sample's bytes; CWriteSink appends the bytes to a
// file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "dshow/Streams.h"

struct SinkSample {
  LONG size = 0;        // actual data length
  LONG bufferSize = 0;  // the buffer's size
  uintptr_t address = 0;
  HRESULT timeResult = VFW_E_SAMPLE_TIME_NOT_SET;  // what GetTime said
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  HRESULT mediaTimeResult = VFW_E_MEDIA_TIME_NOT_SET;  // what GetMediaTime said
  LONGLONG mediaStart = 0;  // a source's own numbering of its samples
  LONGLONG mediaStop = 0;
  REFERENCE_TIME segmentStart = 0;  // the start of the segment the sample arrived in
  bool sync = false;
  bool preroll = false;
  bool discontinuity = false;
  bool typeChanged = false;  // the sample carried a media type
  std::string md5;           // CHashSink only
  std::vector<BYTE> data;    // with SetKeepData only
};

struct SinkEvent {
  enum Kind { Sample, NewSegment, BeginFlush, EndFlush, EndOfStream };
  Kind kind;
  size_t sample = 0;  // Sample: the index in Samples()
  REFERENCE_TIME start = 0;  // NewSegment
  REFERENCE_TIME stop = 0;
  double rate = 0;
};

class CSinkFilter : public CBaseRenderer {
 public:
  // Accepts any media type of majorType (GUID_NULL: of any major type).
  explicit CSinkFilter(const GUID& majorType = GUID_NULL, HRESULT* phr = nullptr);

  // What the input pin asks of the upstream allocator (alignment, prefix, ...).
  void SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props);
  void SetKeepData(bool keep) { keepData_ = keep; }
  // Holds each sample for up to ms, as a renderer waiting for its time would;
  // a stop or a flush ends the wait.
  void SetRenderDelay(DWORD ms) { renderDelay_ = ms; }

  std::vector<SinkSample> Samples();
  std::vector<SinkEvent> Events();
  size_t SampleCount();
  // Waits until at least count samples have arrived; false on time-out.
  bool WaitForSamples(size_t count, DWORD milliseconds);
  // Forgets what was recorded.
  void Clear();
  // The connection's media type (empty when not connected).
  CMediaType GetConnectionType();

 protected:
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT DoRenderSample(IMediaSample* pSample) override;
  HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

  // The bytes of each sample, on the streaming thread; fills in the record.
  // A sample carried a new media type; called before its data.
  virtual void OnMediaType(const AM_MEDIA_TYPE& type) { (void)type; }
  virtual void OnSampleData(const BYTE* data, LONG length, SinkSample* record);

 private:
  void AddEvent(const SinkEvent& event);

  GUID majorType_;
  bool hasRequirements_ = false;
  ALLOCATOR_PROPERTIES requirements_ = {};
  bool keepData_ = false;
  DWORD renderDelay_ = 0;
  CCritSec recordLock_;
  REFERENCE_TIME segmentStart_ = 0;  // the last NewSegment's start
  std::vector<SinkSample> samples_;
  std::vector<SinkEvent> events_;
  CAMEvent sampleEvent_;
};

class CHashSink : public CSinkFilter {
 public:
  explicit CHashSink(const GUID& majorType = GUID_NULL, HRESULT* phr = nullptr)
      : CSinkFilter(majorType, phr) {}

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override;
};

class CWriteSink : public CSinkFilter {
 public:
  // Creates (truncates) the file at path (UTF-8); *phr is E_FAIL when it cannot.
  CWriteSink(const std::string& path, const GUID& majorType = GUID_NULL, HRESULT* phr = nullptr);
  ~CWriteSink() override;
  // Whether every write so far succeeded.
  bool IsWriteOk() const { return writeOk_; }
  // Closes the file (call it with the graph stopped); later samples are not written.
  bool Close();

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override;

 private:
  FILE* file_ = nullptr;
  bool writeOk_ = true;
};
