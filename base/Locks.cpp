// Locks: reader/writer lock, events, semaphores and the N-holder lock (see Locks.h).
#include "Locks.h"

#include <chrono>

// ---- ReaderWriterSync ----
// The state lock is only held for bookkeeping, never while a caller waits for the writer, so a
// reader that waits cannot block the release of the lock it waits for.

void ReaderWriterSync::ReadLock() {
  std::unique_lock<std::mutex> guard(m_state);
  if (m_writerHeld && m_writer == std::this_thread::get_id()) {
    // The writer reads inside its own hold; nobody else gets in meanwhile.
    ++m_writerDepth;
    return;
  }
  // Readers are preferred: they wait only while a writer actually holds the lock.
  if (m_writerHeld) {
    ++m_waitingReaders;
    m_changed.wait(guard, [this] { return !m_writerHeld; });
    --m_waitingReaders;
  }
  ++m_readers;
}

void ReaderWriterSync::ReadUnlock() {
  std::lock_guard<std::mutex> guard(m_state);
  if (m_writerHeld && m_writer == std::this_thread::get_id()) {
    if (m_writerDepth > 0 && --m_writerDepth == 0) {
      m_writerHeld = false;
      m_writer = std::thread::id();
      m_changed.notify_all();
    }
    return;
  }
  // Any thread may end the group's shared hold.
  if (m_readers > 0 && --m_readers == 0) m_changed.notify_all();
}

void ReaderWriterSync::WriteLock() {
  std::unique_lock<std::mutex> guard(m_state);
  const std::thread::id self = std::this_thread::get_id();
  if (m_writerHeld && m_writer == self) {
    ++m_writerDepth;
    return;
  }
  if (m_writerHeld || m_readers != 0) {
    ++m_waitingWriters;
    m_changed.wait(guard, [this] { return !m_writerHeld && m_readers == 0; });
    --m_waitingWriters;
  }
  m_writerHeld = true;
  m_writer = self;
  m_writerDepth = 1;
}

void ReaderWriterSync::WriteUnlock() {
  // May come from another thread than the one that locked (a hand-over of the exclusive hold).
  std::lock_guard<std::mutex> guard(m_state);
  if (!m_writerHeld) return;
  if (--m_writerDepth == 0) {
    m_writerHeld = false;
    m_writer = std::thread::id();
    m_changed.notify_all();
  }
}

int32_t ReaderWriterSync::ReaderCount() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_readers;
}

bool ReaderWriterSync::IsWriteLocked() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_writerHeld;
}

uint32_t ReaderWriterSync::WaitingReaders() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_waitingReaders;
}

uint32_t ReaderWriterSync::WaitingWriters() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_waitingWriters;
}

// ---- AutoEvent ----

uint32_t AutoEvent::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> guard(m_mutex);
  auto ready = [this] { return m_signalled; };
  if (ms == QV_INFINITE) {
    m_cond.wait(guard, ready);
  } else if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), ready)) {
    return QV_WAIT_TIMEOUT;
  }
  if (!m_manualReset) m_signalled = false;
  return QV_WAIT_OBJECT_0;
}

void AutoEvent::Set() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_signalled = true;
  if (m_manualReset)
    m_cond.notify_all();
  else
    m_cond.notify_one();
}

void AutoEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_signalled = false;
}

bool AutoEvent::IsSet() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_signalled;
}

// ---- SemLock ----

void SemLock::Lock() {
  std::unique_lock<std::mutex> guard(m_mutex);
  if (m_free == 0) {
    ++m_waiting;
    m_cond.wait(guard, [this] { return m_free > 0; });
    --m_waiting;
  }
  --m_free;
}

void SemLock::Unlock() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_free < m_limit) {
    ++m_free;
    m_cond.notify_one();
  }
}

uint32_t SemLock::FreeUnits() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_free;
}

uint32_t SemLock::Waiting() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_waiting;
}

// ---- RWN_Lock ----

void RWN_Lock::Lock() {
  m_guard.ReadLock();
  m_units->Lock();
}

void RWN_Lock::Unlock() {
  m_units->Unlock();
  m_guard.ReadUnlock();
}

uint32_t RWN_Lock::Limit() {
  Lock();
  const uint32_t n = m_units->Limit();
  Unlock();
  return n;
}

void RWN_Lock::SetLimit(uint32_t n) {
  m_guard.WriteLock();
  if (n != m_units->Limit()) m_units = std::make_unique<SemLock>(n);
  m_guard.WriteUnlock();
}
