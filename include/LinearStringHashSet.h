// LinearStringHashSetBase: a set of names with a 32-bit value each, kept as one array of items sorted
// by the MD5 digest of the name and searched by binary search. The array grows to exactly the count
// it needs and is shrunk to the count when its capacity exceeds 1.5 x the count. Not thread-safe.
#pragma once
#include <cstdint>

#include "MD5.h"

struct LinearStringHashSetBaseItem {
  uint8_t digest[MD5Class::DigestSize];  // MD5 of the name without its NUL
  char* name;                            // heap copy, owned by the set
  uint32_t value;
};

class LinearStringHashSetBase {
 public:
  LinearStringHashSetBase() = default;
  LinearStringHashSetBase(const LinearStringHashSetBase&) = delete;
  LinearStringHashSetBase& operator=(const LinearStringHashSetBase&) = delete;
  virtual ~LinearStringHashSetBase();

  // Adds the name with its value. False when an item with the name's digest is there already (the
  // same name, or another name of the same digest), for a missing name, or when memory runs out.
  virtual bool Add(const char* name, uint32_t value);
  // The value of the name; false when the set does not hold that name.
  virtual bool Find(const char* name, uint32_t* value) const;
  // False when the set does not hold that name.
  virtual bool Remove(const char* name);
  virtual void RemoveAll();

  uint32_t Count() const { return m_count; }
  // Items the array has room for.
  uint32_t Capacity() const { return m_capacity; }
  // Item i in digest order; null beyond the count.
  const LinearStringHashSetBaseItem* GetAt(uint32_t i) const { return i < m_count ? &m_items[i] : nullptr; }

 private:
  // The index of the name's item, or m_count.
  uint32_t IndexOf(const char* name) const;
  bool Resize(uint32_t capacity);

  LinearStringHashSetBaseItem* m_items = nullptr;  // malloc'ed, m_capacity items
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
};
