// ThreadObject: every thread the system's own code starts. A counted object that owns one thread,
// runs its work in four guarded phases (preRun, run, postRun, notifyGroup) and stops cooperatively.
// ThreadGroup holds threads that belong together, stops them together and waits for them;
// BoundedThreadGroup also caps how many members run at once. Also here: the per-thread record, the
// data tier's thread hooks, the process-wide stop flags and the SystemEvent that session loops raise.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Locks.h"
#include "SmartPointer.h"

// ---- Per-thread record ----
struct ThreadRecord {
  uint32_t threadId = 0;  // the kernel's thread id; filled by ThreadEntry, or on first use
  uint32_t traceId = 0;   // trace-log id; 0 until the trace log computes it on the first line
};
ThreadRecord& CurrentThreadRecord();
// The calling thread's kernel thread id (gettid).
uint32_t CurrentThreadId();

// ---- Data tier hooks, run by ThreadEntry on every ThreadObject thread when non-null ----
namespace ThreadHooks {
extern void (*DetachDatabaseContext)();   // at thread start: the thread has no context yet
extern void (*ReleaseDatabaseContext)();  // at thread end: flush, close and free its context
}  // namespace ThreadHooks

// ---- Process-wide stop flags and the exception session loops raise ----
extern std::atomic<bool> ServerStopping;
extern std::atomic<bool> ServerHalted;

struct SystemEvent {
  int32_t kind = 1;
  int32_t stop = 1;  // 1 server stopping, 0 server halted
};
// Throws SystemEvent{1, 1} while ServerStopping is set, SystemEvent{1, 0} while ServerHalted is set.
void CheckSystemEvent();

// ---- Thread handle ----
// Signalled when the thread has completely ended (after the data tier's release hook). Shared, so a
// waiter's copy stays valid after the thread object is gone.
class ThreadEndSignal {
 public:
  // true when ended within ms (QV_INFINITE: no limit).
  bool Wait(uint32_t ms = QV_INFINITE);
  bool Ended();
  void Signal();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_ended = false;
};
using ThreadHandleRef = std::shared_ptr<ThreadEndSignal>;

// Waits for every handle with one overall time-out; true when all have ended. Null handles count
// as ended.
bool WaitForThreads(const std::vector<ThreadHandleRef>& handles, uint32_t ms);

class ThreadGroup;

class ThreadObject : public SmartPointer {
 public:
  ThreadObject() = default;
  ~ThreadObject() override;

  void Shutdown() override { notifyGroup(); }
  // Starts the thread, offering it to group first (the bounded form may wait for a slot). The
  // thread's handle, or null when nothing was started (the group refused, or no thread could be made).
  virtual ThreadHandleRef Start(ThreadGroup* group = nullptr);
  // The thread's work; runs while the object holds one reference for the thread.
  virtual void run() = 0;
  // Sets the stop flag and nothing else: must not block or take a group lock. Subclasses that block
  // in a socket close it as well.
  virtual void Stop() { m_stop.store(true, std::memory_order_release); }
  virtual ThreadHandleRef ThreadHandle();
  virtual ThreadHandleRef WaitHandle() { return ThreadHandle(); }
  virtual uint32_t ThreadId() { return m_threadId.load(std::memory_order_acquire); }
  virtual bool IsStopping() { return m_stop.load(std::memory_order_acquire); }
  // Keeps a reference to object until this thread has ended, for a stop whose wait ran out while the
  // thread still uses the object: the ending thread lets it go just before its handle is signalled.
  // Let go at once when no thread runs (or has ended already).
  void HoldUntilEnd(SmartPointer* object);
  // Records group (with a reference to it); true when newly recorded.
  virtual bool JoinGroup(ThreadGroup* group);
  // Forgets group and releases it; true when it was recorded.
  virtual bool LeaveGroup(ThreadGroup* group);
  uint32_t GroupCount();

 protected:
  virtual void preRun() {}
  virtual void postRun() {}
  virtual void ThreadMain();
  virtual void ClearHandle();
  // Leaves every recorded group, telling each that this thread ended.
  virtual void notifyGroup();
  virtual void OnGroupJoined(ThreadGroup*) {}
  virtual void OnGroupLeft(ThreadGroup*) {}

 private:
  static void* ThreadEntry(void* self);

  // Marks the thread ended and answers what HoldUntilEnd kept for it.
  std::vector<SmartPointer*> EndHolds();

  std::mutex m_handleLock;  // leaf lock: guards m_handle only
  ThreadHandleRef m_handle;
  std::mutex m_holdLock;  // leaf lock: guards m_threadRunning and m_held
  bool m_threadRunning = false;
  std::vector<SmartPointer*> m_held;
  std::atomic<uint32_t> m_threadId{0};
  MutexSync m_groupLock;
  uint32_t m_groupCount = 0;
  std::set<ThreadGroup*> m_groups;
  std::atomic<bool> m_stop{false};
};

class ThreadGroup : public SmartPointer {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() override;

  void Shutdown() override;
  // Takes thread in with a reference of its own. false for null, while stopping, or when it is
  // already a member.
  virtual bool Add(ThreadObject* thread);
  virtual bool OnThreadEnded(ThreadObject* thread) { return Remove(thread); }
  // For a thread that failed to start: removes it and makes it leave this group.
  virtual bool Detach(ThreadObject* thread);
  // Stops accepting members and asks every member to stop.
  virtual void StopAll();
  // As StopAll, then waits until every member present at the call has ended or ms have passed;
  // true when all ended (at once for an empty group).
  virtual bool StopAndWait(uint32_t ms);
  virtual bool IsStopping() { return m_stopping.load(std::memory_order_acquire); }
  virtual uint32_t Count();
  virtual void Lock() { m_lock.Lock(); }
  virtual void Unlock() { m_lock.Unlock(); }
  virtual void ReadLock() { m_lock.Lock(); }
  virtual void ReadUnlock() { m_lock.Unlock(); }
  virtual void WriteLock() { m_lock.Lock(); }
  virtual void WriteUnlock() { m_lock.Unlock(); }
  virtual bool Remove(ThreadObject* thread);

  // Cursor over the members; the caller holds the group lock while it walks.
  class Iterator {
   public:
    explicit Iterator(ThreadGroup& group) : m_group(group), m_it(group.m_members.begin()) {}
    bool AtEnd() const { return m_it == m_group.m_members.end(); }
    ThreadObject* Current() const { return AtEnd() ? nullptr : *m_it; }
    void Next() {
      if (!AtEnd()) ++m_it;
    }

   private:
    ThreadGroup& m_group;
    std::set<ThreadObject*>::iterator m_it;
  };

 protected:
  virtual void OnMemberAdded(ThreadObject*) {}
  virtual void OnMemberRemoved(ThreadObject*) {}
  // Runs once the stopping flag is set by StopAll or StopAndWait, outside the group lock.
  virtual void OnStopping() {}

 private:
  void ReleaseAllMembers();
  // Sets the flag under the group lock and stops every member; returns their wait handles.
  std::vector<ThreadHandleRef> BeginStop();

  MutexSync m_lock;
  std::atomic<bool> m_stopping{false};
  uint32_t m_count = 0;
  std::set<ThreadObject*> m_members;
};

class BoundedThreadGroup : public ThreadGroup {
 public:
  explicit BoundedThreadGroup(uint32_t maximum) : m_maximum(maximum) {}
  ~BoundedThreadGroup() override;

  // Waits for a free slot, then adds. false for null, when the group stops (also while waiting), or
  // when the thread is already a member; the slot is given back in every refused case.
  bool Add(ThreadObject* thread) override;
  // Also releases every Add that waits for a slot.
  void StopAll() override;
  // A lower maximum does not stop running members; it only holds back new ones.
  virtual void SetMaximum(uint32_t n);
  // Takes a slot, waiting while the group is full; false when the group stops.
  virtual bool AcquireSlot();
  virtual void ReleaseSlot();

  uint32_t Maximum();
  uint32_t Running();
  // Adds that wait for a slot at this moment.
  uint32_t WaitingAdds();
  // Set while no slot is taken (running count 0) and once the group stops.
  AutoEvent& IdleEvent() { return m_idle; }
  AutoEvent& SlotFreeEvent() { return m_slotFree; }

 protected:
  void OnMemberRemoved(ThreadObject* thread) override;
  void OnStopping() override;

 private:
  std::mutex m_countLock;
  std::condition_variable m_countChanged;
  uint32_t m_maximum;
  uint32_t m_running = 0;
  uint32_t m_waitingAdds = 0;
  AutoEvent m_slotFree{true, false};
  AutoEvent m_idle{true, false};
};
