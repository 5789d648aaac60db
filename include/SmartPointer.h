// SmartPointer: the reference-counted base of every object that more than one thread or owner holds,
// with its holder SmartRef<T>, the counted heap block SmartBlock and the scoped block owner
// GarbageCollector. Heap blocks use the C runtime's malloc/free (the process-wide allocator).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "Locks.h"

class SmartPointer {
 public:
  SmartPointer() = default;
  SmartPointer(const SmartPointer&) = delete;
  SmartPointer& operator=(const SmartPointer&) = delete;
  virtual ~SmartPointer() = default;

  // Runs once, just before the object deletes itself (count reached 0). Empty here.
  virtual void Shutdown() {}
  // New count; 0 when the object is not counted (negative count).
  virtual int32_t AddRef();
  // New count while positive. At 0 the object runs Shutdown and deletes itself (outside any lock,
  // on this thread) and 0 is returned; 0 and nothing else for a count of 0 or less.
  virtual int32_t Release();
  // Deletes the object when its count is 0 or negative.
  virtual void DeleteIfUnreferenced();

  int32_t RefCount() const { return m_refCount.load(std::memory_order_acquire); }

 protected:
  // Marks the object as not counted: AddRef and Release leave it alone (static or member objects).
  void SetUncounted() { m_refCount.store(-1, std::memory_order_release); }
  // The object's own lock, free for subclasses to guard their state with.
  MutexSync& ObjectLock() { return m_objectLock; }

 private:
  void DestroySelf();

  MutexSync m_objectLock;
  std::atomic<int32_t> m_refCount{1};
};

// Null-safe forms: 0 for a null object.
inline int32_t SafeAddRef(SmartPointer* p) { return p ? p->AddRef() : 0; }
inline int32_t SafeRelease(SmartPointer* p) { return p ? p->Release() : 0; }

// Holder of one reference to a T (a SmartPointer). Built from a raw pointer it adopts the caller's
// reference; SmartRef<T>::Share(p) takes a new one. Copies take a reference, moves hand it over.
template <class T>
class SmartRef {
 public:
  SmartRef() = default;
  explicit SmartRef(T* adopted) : m_ptr(adopted) {}
  SmartRef(const SmartRef& other) : m_ptr(other.m_ptr) { Hold(); }
  SmartRef(SmartRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  template <class U>
  SmartRef(const SmartRef<U>& other) : m_ptr(other.Get()) { Hold(); }
  SmartRef& operator=(const SmartRef& other) {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      Hold();
      if (old) old->Release();
    }
    return *this;
  }
  SmartRef& operator=(SmartRef&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(m_ptr, std::exchange(other.m_ptr, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  virtual ~SmartRef() { Reset(); }

  static SmartRef Share(T* p) {
    SmartRef r(p);
    r.Hold();
    return r;
  }

  // Forward to the held object; the pointer is forgotten when the result is 0 (the object is gone
  // or not counted). Nothing happens on an empty holder.
  virtual int32_t AddRef() {
    if (!m_ptr) return 0;
    const int32_t n = m_ptr->AddRef();
    if (n == 0) m_ptr = nullptr;
    return n;
  }
  virtual int32_t Release() {
    if (!m_ptr) return 0;
    const int32_t n = m_ptr->Release();
    if (n == 0) m_ptr = nullptr;
    return n;
  }
  // Releases the held object and empties the holder.
  virtual void Reset() {
    if (T* p = std::exchange(m_ptr, nullptr)) p->Release();
  }
  // Releases the held object and adopts another (its caller's reference).
  void Reset(T* adopted) {
    T* old = std::exchange(m_ptr, adopted);
    if (old) old->Release();
  }
  // Empties the holder without releasing; the caller owns the reference.
  T* Detach() { return std::exchange(m_ptr, nullptr); }

  T* Get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  void Hold() {
    if (m_ptr) m_ptr->AddRef();
  }
  T* m_ptr = nullptr;
};

// A counted heap byte buffer {data, length}.
class SmartBlock : public SmartPointer {
 public:
  SmartBlock() = default;
  ~SmartBlock() override;

  void Shutdown() override { Clear(); }
  // Forgets the buffer without freeing it (the caller now owns it); length 0; returns 0.
  virtual int Detach();
  virtual void Clear();
  // Frees, then allocates size bytes (nothing for 0), zero-filled on request. false when out of memory.
  virtual bool Allocate(size_t size, bool zeroFill = false);
  // Frees, then holds a copy of size bytes.
  virtual bool Assign(const void* data, size_t size);
  // Frees, then takes over a malloc'ed NUL-terminated text; length = text length + 1. Null: nothing.
  virtual void Adopt(char* text);
  // True when a NUL byte lies within the first Length() bytes.
  virtual bool IsTerminated() const;

  template <class T = uint8_t>
  T* Data() const {
    return static_cast<T*>(m_data);
  }
  char* Text() const { return static_cast<char*>(m_data); }
  virtual size_t Length() const { return m_data ? m_length : 0; }

 private:
  void* m_data = nullptr;
  size_t m_length = 0;
};

// Scoped owner of one malloc'ed block: freed on every way out of the owning scope.
class GarbageCollector {
 public:
  GarbageCollector() = default;
  explicit GarbageCollector(void* adopted) : m_block(adopted) {}
  GarbageCollector(const GarbageCollector&) = delete;
  GarbageCollector& operator=(const GarbageCollector&) = delete;
  virtual ~GarbageCollector() { Free(); }

  // Frees the old block and allocates size bytes (null when out of memory or size 0).
  virtual void* Allocate(size_t size);
  virtual void Free();
  virtual void* Get() const { return m_block; }
  // Takes over a malloc'ed block, freeing the old one.
  void Adopt(void* block);
  // Hands the block to the caller without freeing it.
  void* Detach() { return std::exchange(m_block, nullptr); }

 private:
  void* m_block = nullptr;
};
