// CAMEvent, a Win32 event owned by an object, and CAMThread, a worker thread with
// a command channel: a client sends a request with CallWorker and waits for the
// worker's Reply; the worker takes requests with GetRequest, or looks for one
// between units of work with CheckRequest.
#pragma once

#include <atomic>

#include "dshow/DShow.h"

class CAMEvent {
 public:
  explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;

  operator HANDLE() const { return m_hEvent; }
  void Set() { SetEvent(m_hEvent); }
  void Reset() { ResetEvent(m_hEvent); }
  BOOL Wait(DWORD dwTimeout = INFINITE) {
    return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0;
  }
  // Whether the event is signalled (an auto-reset event is reset by looking).
  BOOL Check() { return Wait(0); }

 protected:
  HANDLE m_hEvent;
};

class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts the thread; FALSE when it already exists or cannot be created.
  BOOL Create();
  // Waits for the thread to end and closes its handle.
  void Close();
  BOOL ThreadExists() const { return m_hThread.load() != nullptr; }

  // Client side: sends dwParam and waits for the reply. E_FAIL (as a DWORD) when
  // there is no thread, or when the thread ends without replying.
  DWORD CallWorker(DWORD dwParam);

  // Worker side.
  DWORD GetRequest();
  BOOL CheckRequest(DWORD* pParam);
  void Reply(DWORD dw);
  DWORD GetRequestParam() const { return m_dwParam; }
  HANDLE GetRequestHandle() const { return m_EventSend; }

  // The thread's work; its result is the thread's exit code.
  virtual DWORD ThreadProc() = 0;

  static DWORD WINAPI InitialThreadProc(LPVOID pv);

 protected:
  CCritSec m_AccessLock;  // one request at a time
  CCritSec m_WorkerLock;  // held by the worker while it handles a request, if it wishes

 private:
  CAMEvent m_EventSend;      // manual reset: a request is pending until replied to
  CAMEvent m_EventComplete;  // auto reset: the reply is there
  // Whether a request may be pending: CheckRequest, called between every two
  // samples a pin delivers, answers from it without a wait while none is.
  std::atomic<bool> m_bRequestPending{false};
  DWORD m_dwParam;
  DWORD m_dwReturnVal;
  std::atomic<HANDLE> m_hThread;
};

// A CoTaskMemAlloc'd copy of psz in *ppszReturn (the caller frees it).
HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn);
