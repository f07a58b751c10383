#include "platform/Sync.h"

#ifndef _WIN32
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

// Each waitable object has its own lock, so that (as on Windows) a signal orders
// memory only for those who wait on that object; a race that Windows would have
// stays visible to the thread sanitizer. A wait registers a waiter with each of
// its objects and sleeps on the waiter; a wait for several objects locks them all
// (in address order) to look at them and take them together.
namespace {

struct Waiter {
  std::mutex lock;
  std::condition_variable woken;
  bool notified = false;
};

struct WaitableObject {
  virtual ~WaitableObject() = default;
  std::mutex lock;
  bool signalled = false;
  bool manualReset = true;
  std::vector<Waiter*> waiters;  // under lock

  // Under lock.
  void Signal() {
    signalled = true;
    for (Waiter* waiter : waiters) {
      std::lock_guard<std::mutex> hold(waiter->lock);
      waiter->notified = true;
      waiter->woken.notify_all();
    }
  }
};

struct ThreadObject : WaitableObject {
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  DWORD exitCode = STILL_ACTIVE;  // under lock
  DWORD id = 0;
  pthread_t native{};   // joined (or detached) when the handle is closed
  bool started = false;  // under lock
};

// A handle is a box holding one reference to its object. Live boxes are kept in
// a set so that a stale or foreign handle is refused instead of followed; the set
// is read under a shared lock, which orders nothing between its readers.
struct HandleBox {
  std::shared_ptr<WaitableObject> object;
};

// The live handles, freed when the program (or the module holding this code)
// is unloaded; a call that comes after that finds no handle.
struct HandleTable {
  std::shared_mutex lock;
  std::unordered_set<HandleBox*> handles;
  ~HandleTable() {
    for (HandleBox* box : handles) delete box;
    handles.clear();
  }
};
HandleTable& Handles() {
  static HandleTable table;
  return table;
}
std::shared_mutex& HandlesLock() { return Handles().lock; }
std::unordered_set<HandleBox*>& LiveHandles() { return Handles().handles; }

HANDLE NewHandle(std::shared_ptr<WaitableObject> object) {
  auto* box = new (std::nothrow) HandleBox;
  if (!box) return nullptr;
  box->object = std::move(object);
  std::unique_lock<std::shared_mutex> hold(HandlesLock());
  LiveHandles().insert(box);
  return box;
}

std::shared_ptr<WaitableObject> Lookup(HANDLE handle) {
  std::shared_lock<std::shared_mutex> hold(HandlesLock());
  auto* box = static_cast<HandleBox*>(handle);
  return LiveHandles().count(box) ? box->object : nullptr;
}

DWORD NextThreadId() {
  static std::atomic<DWORD> next{1};
  return next++;
}

thread_local DWORD t_threadId = 0;

void* RunThread(void* argument) {
  auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(argument);
  std::shared_ptr<ThreadObject> thread = std::move(*holder);
  delete holder;
  t_threadId = thread->id;
  const DWORD result = thread->start(thread->parameter);
  std::lock_guard<std::mutex> hold(thread->lock);
  thread->exitCode = result;
  thread->Signal();
  return nullptr;
}

// With every object locked: whether the wait is satisfied, taking the objects if
// so. WAIT_TIMEOUT when it is not.
DWORD Take(const std::vector<std::shared_ptr<WaitableObject>>& objects, BOOL waitAll) {
  if (waitAll) {
    for (auto& o : objects)
      if (!o->signalled) return WAIT_TIMEOUT;
    for (auto& o : objects)
      if (!o->manualReset) o->signalled = false;
    return WAIT_OBJECT_0;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i]->signalled) {
      if (!objects[i]->manualReset) objects[i]->signalled = false;
      return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
  }
  return WAIT_TIMEOUT;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&section->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }
void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }
void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCTSTR name) {
  if (name) return nullptr;
  std::shared_ptr<WaitableObject> event(new (std::nothrow) WaitableObject);
  if (!event) return nullptr;
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  return NewHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle) {
  const auto object = Lookup(handle);
  if (!object || dynamic_cast<ThreadObject*>(object.get())) return FALSE;
  std::lock_guard<std::mutex> hold(object->lock);
  object->Signal();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  const auto object = Lookup(handle);
  if (!object || dynamic_cast<ThreadObject*>(object.get())) return FALSE;
  std::lock_guard<std::mutex> hold(object->lock);
  object->signalled = false;
  return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
  if (!start || (creationFlags & CREATE_SUSPENDED)) return nullptr;
  std::shared_ptr<ThreadObject> thread(new (std::nothrow) ThreadObject);
  if (!thread) return nullptr;
  thread->start = start;
  thread->parameter = parameter;
  thread->id = NextThreadId();
  HANDLE handle = NewHandle(thread);
  if (!handle) return nullptr;
  auto* holder = new (std::nothrow) std::shared_ptr<ThreadObject>(thread);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stackSize) pthread_attr_setstacksize(&attributes, std::max<SIZE_T>(stackSize, 65536));
  pthread_t native;
  const int failed = holder ? pthread_create(&native, &attributes, RunThread, holder) : -1;
  pthread_attr_destroy(&attributes);
  if (failed) {
    delete holder;
    CloseHandle(handle);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(thread->lock);
    thread->native = native;
    thread->started = true;
  }
  if (threadId) *threadId = thread->id;
  return handle;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  const auto object = Lookup(handle);
  auto* thread = dynamic_cast<ThreadObject*>(object.get());
  if (!thread || !exitCode) return FALSE;
  std::lock_guard<std::mutex> hold(thread->lock);
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  if (t_threadId == 0) t_threadId = NextThreadId();
  return t_threadId;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return WAIT_FAILED;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Kept alive for the whole wait, even if a handle is closed meanwhile.
  std::vector<std::shared_ptr<WaitableObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    objects.push_back(Lookup(handles[i]));
    if (!objects.back()) return WAIT_FAILED;
  }
  // The distinct objects in address order: the order in which they are locked.
  std::vector<WaitableObject*> order;
  for (auto& o : objects) order.push_back(o.get());
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());

  Waiter waiter;
  for (;;) {
    {
      std::vector<std::unique_lock<std::mutex>> held;
      for (WaitableObject* o : order) held.emplace_back(o->lock);
      const DWORD result = Take(objects, waitAll);
      if (result != WAIT_TIMEOUT || milliseconds == 0) return result;
      std::lock_guard<std::mutex> hold(waiter.lock);
      waiter.notified = false;
      for (WaitableObject* o : order) o->waiters.push_back(&waiter);
    }
    bool timedOut = false;
    {
      std::unique_lock<std::mutex> hold(waiter.lock);
      if (milliseconds == INFINITE)
        waiter.woken.wait(hold, [&] { return waiter.notified; });
      else
        timedOut = !waiter.woken.wait_until(hold, deadline, [&] { return waiter.notified; });
    }
    for (WaitableObject* o : order) {
      std::lock_guard<std::mutex> hold(o->lock);
      o->waiters.erase(std::find(o->waiters.begin(), o->waiters.end(), &waiter));
    }
    if (timedOut) milliseconds = 0;  // one last look, then WAIT_TIMEOUT
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// A thread whose handle is closed after it has ended is joined: it may still be
// returning through this code, which must not be unloaded under it (a module
// that is freed right after its threads were waited for). One that is still
// running, or that closes its own handle, is detached.
void ReleaseThread(ThreadObject* thread) {
  bool finished = false;
  pthread_t native{};
  {
    std::lock_guard<std::mutex> hold(thread->lock);
    if (!thread->started) return;
    thread->started = false;
    finished = thread->exitCode != STILL_ACTIVE;
    native = thread->native;
  }
  if (finished && !pthread_equal(native, pthread_self())) {
    pthread_join(native, nullptr);
  } else {
    pthread_detach(native);
  }
}

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<WaitableObject> released;  // dropped after the lock
  {
    std::unique_lock<std::shared_mutex> hold(HandlesLock());
    auto* box = static_cast<HandleBox*>(handle);
    if (!LiveHandles().erase(box)) return FALSE;
    released = std::move(box->object);
    delete box;
  }
  if (auto* thread = dynamic_cast<ThreadObject*>(released.get())) ReleaseThread(thread);
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
#endif
