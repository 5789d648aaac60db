// ThreadObject, ThreadGroup and BoundedThreadGroup (see ThreadObject.h).
#include "ThreadObject.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "TraceLog.h"

// ---- Per-thread record, hooks, flags ----

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Each thread gets its own record on first use. ThreadEntry also sets the id for threads started
// here.
ThreadRecord& CurrentThreadRecord() {
  thread_local ThreadRecord record;
  if (record.threadId == 0) record.threadId = CurrentThreadId();
  return record;
}

namespace ThreadHooks {
// Optional hooks that stay null unless set. ThreadEntry calls the first before ThreadMain, and the
// second after the thread's holds are released.
void (*DetachDatabaseContext)() = nullptr;
void (*ReleaseDatabaseContext)() = nullptr;
}  // namespace ThreadHooks

// TCPServerThread::IsShuttingDown also reads ServerStopping to end its accept loop.
std::atomic<bool> ServerStopping{false};
std::atomic<bool> ServerHalted{false};

// Stopping is checked first, so when both flags are set the {1, 1} event is thrown.
void CheckSystemEvent() {
  if (ServerStopping.load(std::memory_order_acquire)) throw SystemEvent{1, 1};
  if (ServerHalted.load(std::memory_order_acquire)) throw SystemEvent{1, 0};
}

// ---- ThreadEndSignal ----

bool ThreadEndSignal::Wait(uint32_t ms) {
  // QV_INFINITE waits with no time limit. Otherwise the result is false when the time runs out
  // first. The predicate counts a Signal that came before Wait and ignores spurious wakeups.
  std::unique_lock<std::mutex> guard(m_mutex);
  if (ms == QV_INFINITE) {
    m_cond.wait(guard, [this] { return m_ended; });
    return true;
  }
  return m_cond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_ended; });
}

bool ThreadEndSignal::Ended() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_ended;
}

// m_ended is set under the mutex before notify_all, so a waiter checking the flag cannot miss the
// end.
void ThreadEndSignal::Signal() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_ended = true;
  m_cond.notify_all();
}

// ms is one shared deadline, not a limit per handle. Each wait gets only the time left, and
// handles reached after the deadline wait 0 ms. Null handles are skipped. For example, with ms
// 1000, a first thread taking 800 ms leaves 200 ms for the rest.
bool WaitForThreads(const std::vector<ThreadHandleRef>& handles, uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (const ThreadHandleRef& h : handles) {
    if (!h) continue;
    if (ms == QV_INFINITE) {
      h->Wait(QV_INFINITE);
      continue;
    }
    const auto now = Clock::now();
    const auto left = now < deadline
        ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    if (!h->Wait(static_cast<uint32_t>(left))) return false;
  }
  return true;
}

// ---- ThreadObject ----

ThreadObject::~ThreadObject() = default;

ThreadHandleRef ThreadObject::ThreadHandle() {
  std::lock_guard<std::mutex> guard(m_handleLock);
  return m_handle;
}

void ThreadObject::ClearHandle() {
  std::lock_guard<std::mutex> guard(m_handleLock);
  m_handle.reset();
}

// Returns the thread's end signal, or nullptr when the group refuses the thread or pthread_create
// fails. In both failure cases the extra reference and the handle are undone.
ThreadHandleRef ThreadObject::Start(ThreadGroup* group) {
  m_stop.store(false, std::memory_order_release);
  // The handle exists before the group sees the thread, so a group that stops meanwhile can wait.
  ThreadHandleRef handle = std::make_shared<ThreadEndSignal>();
  {
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_handle = handle;
  }
  // ThreadEntry drops this reference when the thread ends, so the object outlives its thread's use
  // of it.
  AddRef();  // the thread's own reference
  if (group && !group->Add(this)) {
    ClearHandle();
    Release();
    return nullptr;
  }
  {
    // From here on HoldUntilEnd keeps objects until the thread ends; before this, it gives them
    // back at once.
    std::lock_guard<std::mutex> guard(m_holdLock);
    m_threadRunning = true;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);  // default (normal) stack size
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &ThreadObject::ThreadEntry, this);
  pthread_attr_destroy(&attr);
  // The undo runs in ThreadEntry's order: leave the group, take the holds, signal waiters, then
  // release the thread's reference and the held objects.
  if (rc != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot create thread: %d", rc);
    if (group) group->Detach(this);
    const std::vector<SmartPointer*> held = EndHolds();
    handle->Signal();
    ClearHandle();
    Release();
    for (SmartPointer* object : held) object->Release();
    return nullptr;
  }
  return handle;
}

void* ThreadObject::ThreadEntry(void* arg) {
  auto* self = static_cast<ThreadObject*>(arg);
  if (!self) return nullptr;
  // The handle is copied first because Release below may destroy the object together with
  // m_handle. The copy keeps the signal alive for the final Signal.
  const ThreadHandleRef handle = self->ThreadHandle();
  CurrentThreadRecord().threadId = CurrentThreadId();
  if (ThreadHooks::DetachDatabaseContext) ThreadHooks::DetachDatabaseContext();
  self->ThreadMain();
  const std::vector<SmartPointer*> held = self->EndHolds();
  self->Release();  // the object may be gone from here on
  for (SmartPointer* object : held) object->Release();
  if (ThreadHooks::ReleaseDatabaseContext) ThreadHooks::ReleaseDatabaseContext();
  // Signalled last, so a waiter that wakes knows the holds and the database hook have already run.
  if (handle) handle->Signal();
  return nullptr;
}

// Keeps one reference to object until the thread ends. An AddRef returning 0 marks an uncounted
// object, which is not held. When no thread is running, the reference is given back at once.
void ThreadObject::HoldUntilEnd(SmartPointer* object) {
  if (!object || object->AddRef() == 0) return;  // an object that is not counted cannot be held
  {
    std::lock_guard<std::mutex> guard(m_holdLock);
    if (m_threadRunning) {
      m_held.push_back(object);
      return;
    }
  }
  object->Release();
}

// m_threadRunning is cleared in the same locked step that takes the list, so no hold can be added
// after the list is handed out.
std::vector<SmartPointer*> ThreadObject::EndHolds() {
  std::lock_guard<std::mutex> guard(m_holdLock);
  m_threadRunning = false;
  return std::exchange(m_held, {});
}

// Each stage has its own catch, so an exception in preRun still lets run, postRun and notifyGroup
// execute. Exceptions are only traced.
void ThreadObject::ThreadMain() {
  m_threadId.store(CurrentThreadId(), std::memory_order_release);
  try {
    preRun();
  } catch (...) {
    TraceLog(255, 255, "Fatal exception: preRun()");
  }
  try {
    run();
  } catch (...) {
    TraceLog(255, 255, "Fatal exception: run()");
  }
  try {
    postRun();
  } catch (...) {
    TraceLog(255, 255, "Fatal exception: postRun()");
  }
  try {
    notifyGroup();
  } catch (...) {
    TraceLog(255, 255, "Fatal exception: notifyGroup()");
  }
}

// A duplicate join returns false without taking a second reference. Each joined group keeps one
// reference, which LeaveGroup or notifyGroup drops.
bool ThreadObject::JoinGroup(ThreadGroup* group) {
  if (!group) return false;
  AutoLock hold(m_groupLock);
  if (!m_groups.insert(group).second) return false;
  group->AddRef();
  ++m_groupCount;
  OnGroupJoined(group);
  return true;
}

// The group's reference is dropped after the lock is released, so a Release that destroys the
// group never runs under m_groupLock.
bool ThreadObject::LeaveGroup(ThreadGroup* group) {
  if (!group) return false;
  {
    AutoLock hold(m_groupLock);
    auto it = m_groups.find(group);
    if (it == m_groups.end()) return false;
    OnGroupLeft(group);
    --m_groupCount;
    m_groups.erase(it);
  }
  group->Release();
  return true;
}

uint32_t ThreadObject::GroupCount() {
  AutoLock hold(m_groupLock);
  return m_groupCount;
}

void ThreadObject::notifyGroup() {
  // The set is taken out under the lock and the groups are told outside it, so a group's lock is
  // never requested while this thread's group lock is held.
  std::set<ThreadGroup*> groups;
  {
    AutoLock hold(m_groupLock);
    groups.swap(m_groups);
    m_groupCount = 0;
    for (ThreadGroup* g : groups) OnGroupLeft(g);
  }
  for (ThreadGroup* g : groups) {
    g->OnThreadEnded(this);
    g->Release();
  }
}

// ---- ThreadGroup ----

ThreadGroup::~ThreadGroup() { ReleaseAllMembers(); }

void ThreadGroup::Shutdown() { ReleaseAllMembers(); }

// Members are swapped out under the lock and handled outside it, because LeaveGroup takes each
// thread's lock and Release may destroy the thread.
void ThreadGroup::ReleaseAllMembers() {
  std::set<ThreadObject*> members;
  {
    AutoLock hold(m_lock);
    members.swap(m_members);
    m_count = 0;
  }
  for (ThreadObject* t : members) {
    t->LeaveGroup(this);
    OnMemberRemoved(t);
    t->Release();
  }
}

// The group takes its reference before locking and gives it back if the thread is already a member
// or a stop has begun.
bool ThreadGroup::Add(ThreadObject* thread) {
  if (!thread || IsStopping()) return false;
  thread->AddRef();
  bool added = false;
  {
    AutoLock hold(m_lock);
    // Checked again under the lock: a stop that has already walked the members must not miss one.
    if (!IsStopping() && m_members.find(thread) == m_members.end()) {
      thread->JoinGroup(this);
      m_members.insert(thread);
      ++m_count;
      OnMemberAdded(thread);
      added = true;
    }
  }
  if (!added) thread->Release();
  return added;
}

bool ThreadGroup::Remove(ThreadObject* thread) {
  if (!thread) return false;
  {
    AutoLock hold(m_lock);
    auto it = m_members.find(thread);
    if (it == m_members.end()) return false;
    m_members.erase(it);
    --m_count;
    OnMemberRemoved(thread);
  }
  thread->Release();
  return true;
}

// The temporary reference keeps thread alive across Remove, which drops the group's reference,
// until LeaveGroup has run.
bool ThreadGroup::Detach(ThreadObject* thread) {
  if (!thread) return false;
  thread->AddRef();
  const bool removed = Remove(thread);
  if (removed) thread->LeaveGroup(this);
  thread->Release();
  return removed;
}

// The stop flag is set under m_lock, the lock Add rechecks under, so every thread added earlier is
// in the set and receives Stop. Handles are collected so callers can wait after the lock is
// released.
std::vector<ThreadHandleRef> ThreadGroup::BeginStop() {
  std::vector<ThreadHandleRef> handles;
  {
    AutoLock hold(m_lock);
    m_stopping.store(true, std::memory_order_release);
    handles.reserve(m_members.size());
    for (ThreadObject* t : m_members) {
      handles.push_back(t->WaitHandle());
      t->Stop();
    }
  }
  OnStopping();
  return handles;
}

void ThreadGroup::StopAll() { BeginStop(); }

// A group with no members counts as stopped at once.
bool ThreadGroup::StopAndWait(uint32_t ms) {
  const std::vector<ThreadHandleRef> handles = BeginStop();
  if (handles.empty()) return true;
  return WaitForThreads(handles, ms);
}

uint32_t ThreadGroup::Count() {
  AutoLock hold(m_lock);
  return m_count;
}

// ---- BoundedThreadGroup ----

BoundedThreadGroup::~BoundedThreadGroup() = default;

// A slot is taken first, which may block while the group is full. The slot is given back if a stop
// arrives or the base Add refuses the thread. Members return their slots through OnMemberRemoved.
bool BoundedThreadGroup::Add(ThreadObject* thread) {
  if (!thread || IsStopping()) return false;
  if (!AcquireSlot()) return false;
  if (IsStopping() || !ThreadGroup::Add(thread)) {
    ReleaseSlot();
    return false;
  }
  return true;
}

void BoundedThreadGroup::StopAll() { ThreadGroup::StopAll(); }

// Wakes every Add blocked in AcquireSlot, so each sees the stop flag and returns false.
void BoundedThreadGroup::OnStopping() {
  std::lock_guard<std::mutex> guard(m_countLock);
  m_slotFree.Set();
  m_idle.Set();
  m_countChanged.notify_all();
}

// With maximum 2, the second caller takes the last slot and resets m_slotFree. A third waits until
// ReleaseSlot or SetMaximum notifies, or the group stops.
bool BoundedThreadGroup::AcquireSlot() {
  std::unique_lock<std::mutex> guard(m_countLock);
  for (;;) {
    if (IsStopping()) return false;
    if (m_running < m_maximum) {
      ++m_running;
      if (m_running >= m_maximum) m_slotFree.Reset();
      m_idle.Reset();
      return true;
    }
    m_slotFree.Reset();
    // The stop flag is set before OnStopping takes this lock, so a stop cannot slip between the
    // check above and this wait.
    ++m_waitingAdds;
    m_countChanged.wait(guard);
    --m_waitingAdds;
  }
}

// The count never goes below 0. A release at 0 or 1 sets it to 0 and marks the group idle.
void BoundedThreadGroup::ReleaseSlot() {
  std::lock_guard<std::mutex> guard(m_countLock);
  if (m_running <= 1) {
    m_running = 0;
    m_idle.Set();
  } else {
    --m_running;
  }
  if (m_running < m_maximum) m_slotFree.Set(); else m_slotFree.Reset();
  m_countChanged.notify_all();
}

// Lowering the maximum below m_running stops no thread. New Adds wait until enough slots are
// released.
void BoundedThreadGroup::SetMaximum(uint32_t n) {
  std::lock_guard<std::mutex> guard(m_countLock);
  m_maximum = n;
  if (m_running < n) m_slotFree.Set(); else m_slotFree.Reset();
  m_countChanged.notify_all();
}

void BoundedThreadGroup::OnMemberRemoved(ThreadObject*) { ReleaseSlot(); }

uint32_t BoundedThreadGroup::Maximum() {
  std::lock_guard<std::mutex> guard(m_countLock);
  return m_maximum;
}

uint32_t BoundedThreadGroup::Running() {
  std::lock_guard<std::mutex> guard(m_countLock);
  return m_running;
}

uint32_t BoundedThreadGroup::WaitingAdds() {
  std::lock_guard<std::mutex> guard(m_countLock);
  return m_waitingAdds;
}
