#include "dshow/WxUtil.h"

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr)
    : m_hEvent(CreateEvent(nullptr, fManualReset, FALSE, nullptr)) {
  if (!m_hEvent && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

CAMThread::CAMThread(HRESULT* phr)
    : m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr), m_dwParam(0), m_dwReturnVal(0),
      m_hThread(nullptr) {}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
  return static_cast<CAMThread*>(pv)->ThreadProc();
}

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) return FALSE;
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, InitialThreadProc, this, 0, &threadId);
  m_hThread.store(thread);
  return thread != nullptr;
}

void CAMThread::Close() {
  // Under the access lock, so that no CallWorker is waiting on the handle.
  CAutoLock lock(&m_AccessLock);
  HANDLE thread = m_hThread.exchange(nullptr);
  if (thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  CAutoLock lock(&m_AccessLock);
  HANDLE thread = m_hThread.load();
  if (!thread) return static_cast<DWORD>(E_FAIL);
  m_dwParam = dwParam;
  m_bRequestPending.store(true, std::memory_order_release);
  m_EventSend.Set();
  // A worker that has ended will never reply: wait for the reply or its end.
  const HANDLE waits[2] = {m_EventComplete, thread};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    m_bRequestPending.store(false, std::memory_order_release);
    m_EventSend.Reset();
    return static_cast<DWORD>(E_FAIL);
  }
  return m_dwReturnVal;
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait();
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  if (!m_bRequestPending.load(std::memory_order_acquire) || !m_EventSend.Check()) return FALSE;
  if (pParam) *pParam = m_dwParam;
  return TRUE;
}

void CAMThread::Reply(DWORD dw) {
  m_dwReturnVal = dw;
  // The request is answered: it is no longer pending for CheckRequest.
  m_bRequestPending.store(false, std::memory_order_release);
  m_EventSend.Reset();
  m_EventComplete.Set();
}

HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn) {
  if (!ppszReturn) return E_POINTER;
  *ppszReturn = nullptr;
  const int length = lstrlenW(psz);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(WCHAR) * (SIZE_T(length) + 1)));
  if (!copy) return E_OUTOFMEMORY;
  lstrcpynW(copy, psz ? psz : WIDE(""), length + 1);
  *ppszReturn = copy;
  return S_OK;
}
