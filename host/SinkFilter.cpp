#include "host/SinkFilter.h"

#include <chrono>

#include "host/Md5.h"

namespace {
// The sinks' class identifier (they are not registered anywhere).
constexpr GUID kSinkClsid = GuidFromText("6A3D1E52-7C0B-4F1E-9A44-5B2E8D7C9F10");
}  // namespace

CSinkFilter::CSinkFilter(const GUID& majorType, HRESULT* phr)
    : CBaseRenderer(kSinkClsid, nullptr, nullptr, phr), majorType_(majorType),
      sampleEvent_(FALSE, phr) {}

void CSinkFilter::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props) {
  requirements_ = props;
  hasRequirements_ = true;
}

HRESULT CSinkFilter::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (majorType_ != GUID_NULL && *pmt->Type() != majorType_) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CSinkFilter::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  if (!hasRequirements_) return E_NOTIMPL;
  *pProps = requirements_;
  return S_OK;
}

HRESULT CSinkFilter::DoRenderSample(IMediaSample* pSample) {
  SinkSample record;
  record.size = pSample->GetActualDataLength();
  record.bufferSize = pSample->GetSize();
  record.timeResult = pSample->GetTime(&record.start, &record.stop);
  record.mediaTimeResult = pSample->GetMediaTime(&record.mediaStart, &record.mediaStop);
  record.sync = pSample->IsSyncPoint() == S_OK;
  record.preroll = pSample->IsPreroll() == S_OK;
  record.discontinuity = pSample->IsDiscontinuity() == S_OK;
  AM_MEDIA_TYPE* pmt = nullptr;
  if (pSample->GetMediaType(&pmt) == S_OK) {
    record.typeChanged = true;
    OnMediaType(*pmt);
    DeleteMediaType(pmt);
  }
  BYTE* data = nullptr;
  if (SUCCEEDED(pSample->GetPointer(&data)) && data) {
    record.address = reinterpret_cast<uintptr_t>(data);
    if (record.size > 0) {
      if (keepData_) record.data.assign(data, data + record.size);
      OnSampleData(data, record.size, &record);
    }
  }
  {
    CAutoLock lock(&recordLock_);
    record.segmentStart = segmentStart_;
    samples_.push_back(std::move(record));
    SinkEvent event{SinkEvent::Sample};
    event.sample = samples_.size() - 1;
    events_.push_back(event);
  }
  sampleEvent_.Set();
  if (renderDelay_) WaitForSingleObject(m_ThreadSignal, renderDelay_);
  return S_OK;
}

void CSinkFilter::OnSampleData(const BYTE*, LONG, SinkSample*) {}

void CSinkFilter::AddEvent(const SinkEvent& event) {
  CAutoLock lock(&recordLock_);
  events_.push_back(event);
}

HRESULT CSinkFilter::EndOfStream() {
  AddEvent(SinkEvent{SinkEvent::EndOfStream});
  return CBaseRenderer::EndOfStream();
}

HRESULT CSinkFilter::BeginFlush() {
  AddEvent(SinkEvent{SinkEvent::BeginFlush});
  return CBaseRenderer::BeginFlush();
}

HRESULT CSinkFilter::EndFlush() {
  AddEvent(SinkEvent{SinkEvent::EndFlush});
  return CBaseRenderer::EndFlush();
}

HRESULT CSinkFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  SinkEvent event{SinkEvent::NewSegment};
  event.start = tStart;
  event.stop = tStop;
  event.rate = dRate;
  {
    CAutoLock lock(&recordLock_);
    segmentStart_ = tStart;
  }
  AddEvent(event);
  return S_OK;
}

std::vector<SinkSample> CSinkFilter::Samples() {
  CAutoLock lock(&recordLock_);
  return samples_;
}

std::vector<SinkEvent> CSinkFilter::Events() {
  CAutoLock lock(&recordLock_);
  return events_;
}

size_t CSinkFilter::SampleCount() {
  CAutoLock lock(&recordLock_);
  return samples_.size();
}

bool CSinkFilter::WaitForSamples(size_t count, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (SampleCount() >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    sampleEvent_.Wait(static_cast<DWORD>(left.count()));
  }
}

void CSinkFilter::Clear() {
  CAutoLock lock(&recordLock_);
  samples_.clear();
  events_.clear();
}

CMediaType CSinkFilter::GetConnectionType() {
  CMediaType mt;
  AM_MEDIA_TYPE connection;
  if (m_pInputPin->ConnectionMediaType(&connection) == S_OK) {
    mt.Set(connection);
    FreeMediaType(connection);
  }
  return mt;
}

void CHashSink::OnSampleData(const BYTE* data, LONG length, SinkSample* record) {
  record->md5 = Md5Hex(data, static_cast<size_t>(length));
}

CWriteSink::CWriteSink(const std::string& path, const GUID& majorType, HRESULT* phr)
    : CSinkFilter(majorType, phr), file_(std::fopen(path.c_str(), "wb")) {
  if (!file_ && phr) *phr = E_FAIL;
}

CWriteSink::~CWriteSink() {
  if (file_) std::fclose(file_);
}

void CWriteSink::OnSampleData(const BYTE* data, LONG length, SinkSample*) {
  if (!file_ || std::fwrite(data, 1, static_cast<size_t>(length), file_) != size_t(length))
    writeOk_ = false;
}

bool CWriteSink::Close() {
  CAutoLock lock(&m_RendererLock);
  if (file_ && std::fclose(file_) != 0) writeOk_ = false;
  file_ = nullptr;
  return writeOk_;
}
