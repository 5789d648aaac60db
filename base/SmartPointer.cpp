// SmartPointer reference counting, SmartBlock and GarbageCollector (see SmartPointer.h).
#include "SmartPointer.h"

#include <cstdlib>
#include <cstring>

#include "TraceLog.h"

// A negative count refuses new references: AddRef returns 0 and leaves the count unchanged. The
// compare-exchange loop retries when another thread changed the count in between.
int32_t SmartPointer::AddRef() {
  int32_t count = m_refCount.load(std::memory_order_relaxed);
  do {
    if (count < 0) return 0;
  } while (!m_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
  return count + 1;
}

// On a count already at zero or below, Release does nothing and returns 0. Only the call that
// moves the count from 1 to 0 destroys the object: 2 to 1 returns 1, while 1 to 0 calls
// DestroySelf and returns 0.
int32_t SmartPointer::Release() {
  int32_t count = m_refCount.load(std::memory_order_relaxed);
  do {
    if (count <= 0) return 0;
  } while (!m_refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
  if (count - 1 > 0) return count - 1;
  DestroySelf();
  return 0;
}

// Destroys objects whose count is zero or below.
void SmartPointer::DeleteIfUnreferenced() {
  if (m_refCount.load(std::memory_order_acquire) <= 0) DestroySelf();
}

// Shutdown runs before delete. If it throws, the object stays allocated and is never deleted.
void SmartPointer::DestroySelf() {
  // A failure while the object takes itself down ends the release; it never leaves this call.
  try {
    Shutdown();
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Exception while an object shut down; it is not deleted");
    return;
  }
  try {
    delete this;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Exception while an object was deleted");
  }
}

// ---- SmartBlock ----

SmartBlock::~SmartBlock() { Clear(); }

// The buffer is forgotten here, not freed.
int SmartBlock::Detach() {
  m_data = nullptr;
  m_length = 0;
  return 0;
}

void SmartBlock::Clear() {
  std::free(m_data);
  m_data = nullptr;
  m_length = 0;
}

// Any old buffer is freed first, and size 0 succeeds with no buffer. On allocation failure the
// block is left empty.
bool SmartBlock::Allocate(size_t size, bool zeroFill) {
  Clear();
  if (size == 0) return true;
  m_data = zeroFill ? std::calloc(1, size) : std::malloc(size);
  if (!m_data) return false;
  m_length = size;
  return true;
}

bool SmartBlock::Assign(const void* data, size_t size) {
  if (!Allocate(size)) return false;
  if (size && data) std::memcpy(m_data, data, size);
  return true;
}

// Clear will later free the text with free, and m_length counts its terminator. A null text leaves
// the block unchanged.
void SmartBlock::Adopt(char* text) {
  if (!text) return;
  Clear();
  m_data = text;
  m_length = std::strlen(text) + 1;
}

// True only when a zero byte lies within the first m_length bytes.
bool SmartBlock::IsTerminated() const {
  return m_data && std::memchr(m_data, 0, m_length) != nullptr;
}

// ---- GarbageCollector ----

void* GarbageCollector::Allocate(size_t size) {
  // The previous block is freed first, and size 0 leaves and returns null.
  Free();
  if (size) m_block = std::malloc(size);
  return m_block;
}

void GarbageCollector::Free() {
  std::free(m_block);
  m_block = nullptr;
}

void GarbageCollector::Adopt(void* block) {
  // Adopting the block already held does nothing, so it is not freed while still in use.
  if (block == m_block) return;
  Free();
  m_block = block;
}
