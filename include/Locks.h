// Locks: the lock family every shared structure is guarded with. Each lock is embedded by value in
// its owner; all are built on the standard library's mutexes and condition variables.
//   MutexSync         re-entrant mutex
//   ReaderWriterSync  shared/exclusive lock with reader preference; the shared hold belongs to the
//                     readers as a group (the last reader out releases it, whichever thread that is);
//                     the writer may re-enter and may take the shared lock inside its hold
//   AutoEvent         manual- or auto-reset event with time-outs
//   SemLock           counting semaphore of n units
//   RWN_Lock          admits at most N holders at once; N can be changed when no holder is in
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Wait results and the "no limit" time-out, as the rest of the system spells them.
constexpr uint32_t QV_INFINITE = 0xFFFFFFFFu;
constexpr uint32_t QV_WAIT_OBJECT_0 = 0;
constexpr uint32_t QV_WAIT_TIMEOUT = 258;

class AbstractLock {
 public:
  virtual ~AbstractLock() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

class MutexSync : public AbstractLock {
 public:
  MutexSync() = default;
  MutexSync(const MutexSync&) = delete;
  MutexSync& operator=(const MutexSync&) = delete;
  void Lock() override { m_mutex.lock(); }
  void Unlock() override { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

class ReaderWriterSync : public AbstractLock {
 public:
  ReaderWriterSync() = default;
  ReaderWriterSync(const ReaderWriterSync&) = delete;
  ReaderWriterSync& operator=(const ReaderWriterSync&) = delete;
  ~ReaderWriterSync() override = default;

  void Lock() override { WriteLock(); }
  void Unlock() override { WriteUnlock(); }
  virtual void ReadLock();
  virtual void ReadUnlock();
  virtual void WriteLock();
  virtual void WriteUnlock();

  // Observers for tests and diagnostics (a snapshot; may be stale at once).
  int32_t ReaderCount() const;
  bool IsWriteLocked() const;
  uint32_t WaitingReaders() const;
  uint32_t WaitingWriters() const;

 private:
  mutable std::mutex m_state;
  std::condition_variable m_changed;
  int32_t m_readers = 0;        // shared holders outside a writer's hold
  bool m_writerHeld = false;
  std::thread::id m_writer;     // thread that took the exclusive hold
  uint32_t m_writerDepth = 0;   // exclusive re-entries plus shared locks taken inside the hold
  uint32_t m_waitingReaders = 0;
  uint32_t m_waitingWriters = 0;
};

class AutoEvent {
 public:
  explicit AutoEvent(bool manualReset = false, bool initiallySet = false)
      : m_manualReset(manualReset), m_signalled(initiallySet) {}
  AutoEvent(const AutoEvent&) = delete;
  AutoEvent& operator=(const AutoEvent&) = delete;
  virtual ~AutoEvent() = default;

  // Waits up to ms milliseconds (QV_INFINITE: no limit). QV_WAIT_OBJECT_0 when signalled (an
  // auto-reset event is then cleared for this waiter), QV_WAIT_TIMEOUT otherwise.
  virtual uint32_t Wait(uint32_t ms = QV_INFINITE);
  virtual uint32_t TimedWait(uint32_t ms) { return Wait(ms); }
  virtual void Set();
  virtual void Reset();
  virtual AutoEvent* Handle() { return this; }
  bool IsSet() const;

 private:
  const bool m_manualReset;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_signalled;
};

class SemLock : public AbstractLock {
 public:
  explicit SemLock(uint32_t units) : m_limit(units), m_free(units) {}
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;
  void Lock() override;
  void Unlock() override;  // a unit beyond the limit is ignored
  virtual uint32_t Limit() const { return m_limit; }
  uint32_t FreeUnits() const;
  uint32_t Waiting() const;

 private:
  const uint32_t m_limit;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  uint32_t m_free;
  uint32_t m_waiting = 0;
};

class RWN_Lock {
 public:
  RWN_Lock() : m_units(std::make_unique<SemLock>(1)) {}
  RWN_Lock(const RWN_Lock&) = delete;
  RWN_Lock& operator=(const RWN_Lock&) = delete;
  virtual ~RWN_Lock() = default;

  virtual uint32_t Limit();
  // Waits until no holder is in; a different n replaces the semaphore, the same n keeps it.
  virtual void SetLimit(uint32_t n);
  virtual void Lock();
  virtual void Unlock();
  virtual void LockExclusive() { m_guard.WriteLock(); }
  virtual void UnlockExclusive() { m_guard.WriteUnlock(); }
  const ReaderWriterSync& Guard() const { return m_guard; }

 private:
  ReaderWriterSync m_guard;
  std::unique_ptr<SemLock> m_units;  // replaced only under the guard's exclusive hold
};

// Scoped holders: each takes its lock on construction and leaves it on every way out.
class AutoLock {
 public:
  explicit AutoLock(AbstractLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~AutoLock() { m_lock.Unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  AbstractLock& m_lock;
};

class AutoReadLock {
 public:
  explicit AutoReadLock(ReaderWriterSync& lock) : m_lock(lock) { m_lock.ReadLock(); }
  ~AutoReadLock() { m_lock.ReadUnlock(); }
  AutoReadLock(const AutoReadLock&) = delete;
  AutoReadLock& operator=(const AutoReadLock&) = delete;

 private:
  ReaderWriterSync& m_lock;
};

class AutoWriteLock {
 public:
  explicit AutoWriteLock(ReaderWriterSync& lock) : m_lock(lock) { m_lock.WriteLock(); }
  ~AutoWriteLock() { m_lock.WriteUnlock(); }
  AutoWriteLock(const AutoWriteLock&) = delete;
  AutoWriteLock& operator=(const AutoWriteLock&) = delete;

 private:
  ReaderWriterSync& m_lock;
};
