// LinearStringHashSetBase: the digest-sorted array (see LinearStringHashSet.h).
#include "LinearStringHashSet.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "DigestSorted.h"

// Frees every stored name and then the array.
LinearStringHashSetBase::~LinearStringHashSetBase() { RemoveAll(); }

// A failed realloc keeps the old array, so a false return leaves the items and the capacity
// unchanged. A capacity of 0 frees the array.
bool LinearStringHashSetBase::Resize(uint32_t capacity) {
  if (capacity == 0) {
    std::free(m_items);
    m_items = nullptr;
  } else {
    void* items = std::realloc(m_items, size_t(capacity) * sizeof(LinearStringHashSetBaseItem));
    if (!items) return false;
    m_items = static_cast<LinearStringHashSetBaseItem*>(items);
  }
  m_capacity = capacity;
  return true;
}

// Items stay sorted by the MD5 digest of their name, so each lookup is a binary search by digest.
// A name whose digest is already present is refused, even when its text differs.
bool LinearStringHashSetBase::Add(const char* name, uint32_t value) {
  if (!name || m_count == std::numeric_limits<uint32_t>::max()) return false;
  LinearStringHashSetBaseItem item{};
  Md5OfText(name, item.digest);
  const size_t at = DigestLowerBound(m_items, m_count, item.digest);
  if (DigestAt(m_items, m_count, at, item.digest)) return false;
  // The array grows one slot at a time and only when it is full. If growing fails, nothing has
  // changed yet.
  if (m_count == m_capacity && !Resize(m_count + 1)) return false;
  item.name = ::strdup(name);
  // The name is copied before any item moves, so a failed copy also leaves the set untouched.
  if (!item.name) return false;
  item.value = value;
  // Shifts the tail up one slot to open the gap at the lower-bound position; with count 3 and at
  // 1, items 1 and 2 move.
  std::memmove(&m_items[at + 1], &m_items[at], (m_count - at) * sizeof item);
  m_items[at] = item;
  ++m_count;
  return true;
}

// Returns m_count as "not found", which is also the result for a null name.
uint32_t LinearStringHashSetBase::IndexOf(const char* name) const {
  if (!name) return m_count;
  uint8_t digest[MD5Class::DigestSize];
  Md5OfText(name, digest);
  const size_t at = DigestLowerBound(m_items, m_count, digest);
  // Another name of the same digest is not this one.
  if (!DigestAt(m_items, m_count, at, digest) || std::strcmp(m_items[at].name, name) != 0) return m_count;
  return static_cast<uint32_t>(at);
}

bool LinearStringHashSetBase::Find(const char* name, uint32_t* value) const {
  const uint32_t at = IndexOf(name);
  if (at == m_count) return false;
  // value may be null to test only for presence.
  if (value) *value = m_items[at].value;
  return true;
}

bool LinearStringHashSetBase::Remove(const char* name) {
  const uint32_t at = IndexOf(name);
  if (at == m_count) return false;
  std::free(m_items[at].name);
  // The count drops before the move, so m_count - at is the number of items after the removed one.
  --m_count;
  // Example of the shrink below: capacity 10 and count 6 gives 20 > 18, so the array is cut to 6;
  // a count of 0 frees it.
  std::memmove(&m_items[at], &m_items[at + 1], (m_count - at) * sizeof(LinearStringHashSetBaseItem));
  // Capacity above 1.5 x the count: down to the count (a failed shrink keeps the larger array).
  if (uint64_t(m_capacity) * 2 > uint64_t(m_count) * 3) Resize(m_count);
  return true;
}

// Frees each owned name, then the array itself through Resize(0).
void LinearStringHashSetBase::RemoveAll() {
  for (uint32_t i = 0; i < m_count; ++i) std::free(m_items[i].name);
  m_count = 0;
  Resize(0);
}
