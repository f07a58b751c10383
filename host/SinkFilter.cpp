#include "host/SinkFilter.h"

#include <chrono>

#include "host/Md5.h"

namespace {
// The sinks' class identifier (they are not registered anywhere).
constexpr GUID kSinkClsid = GuidFromText("6A3D1E52-7C0B-4F1E-9A44-5B2E8D7C9F10");
}  // namespace

CSinkFilter::CSinkFilter(const GUID& majorType, HRESULT* phr)
    : CBaseRenderer(kSinkClsid, nullptr, nullptr, phr), m_majorType(majorType),
      m_evSample(FALSE, phr) {}

void CSinkFilter::SetAllocatorRequirements(const ALLOCATOR_PROPERTIES& props) {
  m_requirements = props;
  m_bHasRequirements = true;
}

HRESULT CSinkFilter::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (m_majorType != GUID_NULL && *pmt->Type() != m_majorType) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CSinkFilter::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  if (!m_bHasRequirements) return E_NOTIMPL;
  *pProps = m_requirements;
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
    DeleteMediaType(pmt);
  }
  BYTE* data = nullptr;
  if (SUCCEEDED(pSample->GetPointer(&data)) && data) {
    record.address = reinterpret_cast<uintptr_t>(data);
    if (record.size > 0) {
      if (m_bKeepData) record.data.assign(data, data + record.size);
      OnSampleData(data, record.size, &record);
    }
  }
  {
    CAutoLock lock(&m_RecordLock);
    record.segmentStart = m_segmentStart;
    m_samples.push_back(std::move(record));
    SinkEvent event{SinkEvent::Sample};
    event.sample = m_samples.size() - 1;
    m_events.push_back(event);
  }
  m_evSample.Set();
  if (m_dwRenderDelay) WaitForSingleObject(m_ThreadSignal, m_dwRenderDelay);
  return S_OK;
}

void CSinkFilter::OnSampleData(const BYTE*, LONG, SinkSample*) {}

void CSinkFilter::AddEvent(const SinkEvent& event) {
  CAutoLock lock(&m_RecordLock);
  m_events.push_back(event);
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
    CAutoLock lock(&m_RecordLock);
    m_segmentStart = tStart;
  }
  AddEvent(event);
  return S_OK;
}

std::vector<SinkSample> CSinkFilter::Samples() {
  CAutoLock lock(&m_RecordLock);
  return m_samples;
}

std::vector<SinkEvent> CSinkFilter::Events() {
  CAutoLock lock(&m_RecordLock);
  return m_events;
}

size_t CSinkFilter::SampleCount() {
  CAutoLock lock(&m_RecordLock);
  return m_samples.size();
}

bool CSinkFilter::WaitForSamples(size_t count, DWORD milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (SampleCount() >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    m_evSample.Wait(static_cast<DWORD>(left.count()));
  }
}

void CSinkFilter::Clear() {
  CAutoLock lock(&m_RecordLock);
  m_samples.clear();
  m_events.clear();
}

CMediaType CSinkFilter::ConnectionType() {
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
    : CSinkFilter(majorType, phr), m_pFile(std::fopen(path.c_str(), "wb")) {
  if (!m_pFile && phr) *phr = E_FAIL;
}

CWriteSink::~CWriteSink() {
  if (m_pFile) std::fclose(m_pFile);
}

void CWriteSink::OnSampleData(const BYTE* data, LONG length, SinkSample*) {
  if (!m_pFile || std::fwrite(data, 1, static_cast<size_t>(length), m_pFile) != size_t(length))
    m_bWriteOk = false;
}

bool CWriteSink::Close() {
  CAutoLock lock(&m_RendererLock);
  if (m_pFile && std::fclose(m_pFile) != 0) m_bWriteOk = false;
  m_pFile = nullptr;
  return m_bWriteOk;
}
