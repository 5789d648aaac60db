// StringHashSet: a thread-safe set of texts keyed by their MD5 digest, kept in a chain of pages of
// one fixed capacity. Each page (StringHashSetPage) is sorted by digest and guarded by its own lock;
// the set's lock guards the chain. A text goes into the first page with room (a new page is added
// when all are full) unless some page holds its digest already; pages left empty are removed,
// keeping at least one.
//
// Locking: readers and removers hold the set's lock shared and the page's lock (shared to read,
// exclusive to remove), so they run at once on different pages. An add holds the set's lock
// exclusive: the duplicate check over every page and the insert are one step. Removing an empty
// page also takes the set's lock exclusive.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Locks.h"
#include "MD5.h"

struct StringHashSetItem {
  uint8_t digest[MD5Class::DigestSize];  // MD5 of the text without its NUL
  char* text;                            // heap copy, owned by its page
};

// One page: up to its capacity of items sorted by digest. Its operations take no lock; the set
// holds the page's lock around them.
class StringHashSetPage {
 public:
  explicit StringHashSetPage(uint32_t capacity);
  StringHashSetPage(const StringHashSetPage&) = delete;
  StringHashSetPage& operator=(const StringHashSetPage&) = delete;
  ~StringHashSetPage();

  bool HoldsDigest(const uint8_t digest[MD5Class::DigestSize]) const;
  // Whether the page holds the text itself (not only another text of its digest).
  bool Holds(const uint8_t digest[MD5Class::DigestSize], const char* text) const;
  // Takes the item's text over; the caller has checked the digest and the room.
  void Insert(const StringHashSetItem& item);
  // Removes and frees the text; false when the page does not hold it.
  bool Remove(const uint8_t digest[MD5Class::DigestSize], const char* text);
  uint32_t Count() const { return m_count; }
  bool IsFull() const { return m_count == m_capacity; }

  ReaderWriterSync& Lock() { return m_lock; }

 private:
  // The index of the text's item, or m_count.
  uint32_t IndexOf(const uint8_t digest[MD5Class::DigestSize], const char* text) const;

  ReaderWriterSync m_lock;
  const uint32_t m_capacity;
  std::unique_ptr<StringHashSetItem[]> m_items;
  uint32_t m_count = 0;
};

class StringHashSet {
 public:
  // Items per page; 0 counts as 1. The set starts with one empty page.
  explicit StringHashSet(uint32_t pageCapacity);
  StringHashSet(const StringHashSet&) = delete;
  StringHashSet& operator=(const StringHashSet&) = delete;
  virtual ~StringHashSet();

  // False when a text of the same digest is held (the same text or another), for a missing text, or
  // when memory runs out.
  virtual bool Add(const char* text);
  virtual bool Contains(const char* text);
  // False when the set does not hold the text.
  virtual bool Remove(const char* text);

  uint32_t Count();
  // The item count of each page, in chain order.
  std::vector<uint32_t> PageCounts();

 private:
  // Removes the empty pages, keeping the first when all are empty. Under the exclusive hold.
  void DropEmptyPages();

  ReaderWriterSync m_lock;
  const uint32_t m_pageCapacity;
  std::vector<std::unique_ptr<StringHashSetPage>> m_pages;  // never empty
};
