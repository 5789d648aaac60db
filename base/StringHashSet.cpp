// StringHashSet and its pages (see StringHashSet.h).
#include "StringHashSet.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "DigestSorted.h"
#include "TraceLog.h"

// The page's items are kept sorted by digest; capacity fixes the array size and IsFull is checked
// by Add before Insert.
StringHashSetPage::StringHashSetPage(uint32_t capacity)
    : m_capacity(capacity), m_items(new StringHashSetItem[capacity]) {}

// Only the texts of held items are freed; slots beyond m_count own nothing.
StringHashSetPage::~StringHashSetPage() {
  for (uint32_t i = 0; i < m_count; ++i) std::free(m_items[i].text);
}

bool StringHashSetPage::HoldsDigest(const uint8_t digest[MD5Class::DigestSize]) const {
  // Matches on the digest alone, which Add uses to refuse duplicates; IndexOf also compares the
  // text.
  return DigestAt(m_items.get(), m_count, DigestLowerBound(m_items.get(), m_count, digest), digest);
}

uint32_t StringHashSetPage::IndexOf(const uint8_t digest[MD5Class::DigestSize], const char* text) const {
  const size_t at = DigestLowerBound(m_items.get(), m_count, digest);
  // m_count is the not-found result. Only the item at the lower bound is compared, which is enough
  // because Add admits at most one item per digest across the whole set.
  if (!DigestAt(m_items.get(), m_count, at, digest) || std::strcmp(m_items[at].text, text) != 0) return m_count;
  return static_cast<uint32_t>(at);
}

bool StringHashSetPage::Holds(const uint8_t digest[MD5Class::DigestSize], const char* text) const {
  return IndexOf(digest, text) != m_count;
}

// Items from the insertion point up move one slot to keep digest order; the page must not be full
// and takes ownership of item.text.
void StringHashSetPage::Insert(const StringHashSetItem& item) {
  const size_t at = DigestLowerBound(m_items.get(), m_count, item.digest);
  for (size_t i = m_count; i > at; --i) m_items[i] = m_items[i - 1];
  m_items[at] = item;
  ++m_count;
}

// The matched text is freed and later items move down one slot, keeping the order.
bool StringHashSetPage::Remove(const uint8_t digest[MD5Class::DigestSize], const char* text) {
  const uint32_t at = IndexOf(digest, text);
  if (at == m_count) return false;
  std::free(m_items[at].text);
  --m_count;
  for (uint32_t i = at; i < m_count; ++i) m_items[i] = m_items[i + 1];
  return true;
}

// A page capacity of 0 becomes 1, and one page exists from the start.
StringHashSet::StringHashSet(uint32_t pageCapacity) : m_pageCapacity(pageCapacity ? pageCapacity : 1) {
  m_pages.push_back(std::make_unique<StringHashSetPage>(m_pageCapacity));
}

StringHashSet::~StringHashSet() = default;

bool StringHashSet::Add(const char* text) {
  if (!text) return false;
  StringHashSetItem item{};
  // The digest is computed before taking the lock to keep the exclusive hold short.
  Md5OfText(text, item.digest);
  AutoWriteLock hold(m_lock);
  // Under the exclusive hold no other thread is inside a page: the page locks are not needed.
  StringHashSetPage* room = nullptr;
  for (const auto& page : m_pages) {
    // A text whose MD5 matches any held item is refused, even when the texts differ.
    if (page->HoldsDigest(item.digest)) return false;
    // The item goes into the first page that has room; a page is appended only when all are full.
    if (!room && !page->IsFull()) room = page.get();
  }
  try {
    if (!room) {
      m_pages.push_back(std::make_unique<StringHashSetPage>(m_pageCapacity));
      room = m_pages.back().get();
    }
  } catch (const std::bad_alloc&) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "StringHashSet: no memory for a new page");
    return false;
  }
  // If strdup fails, a page appended above stays, empty.
  item.text = ::strdup(text);
  if (!item.text) return false;
  room->Insert(item);
  return true;
}

bool StringHashSet::Contains(const char* text) {
  if (!text) return false;
  uint8_t digest[MD5Class::DigestSize];
  Md5OfText(text, digest);
  // Shared holds on the set and on each page let lookups run alongside each other and alongside
  // removals.
  AutoReadLock hold(m_lock);
  for (const auto& page : m_pages) {
    AutoReadLock holdPage(page->Lock());
    if (page->Holds(digest, text)) return true;
  }
  return false;
}

bool StringHashSet::Remove(const char* text) {
  if (!text) return false;
  uint8_t digest[MD5Class::DigestSize];
  Md5OfText(text, digest);
  bool emptied = false;
  {
    // Removals take the set lock shared and only the one page's lock exclusively, so removals from
    // different pages can run at once while Add's exclusive hold keeps all of them out.
    AutoReadLock hold(m_lock);
    bool removed = false;
    for (const auto& page : m_pages) {
      AutoWriteLock holdPage(page->Lock());
      if (page->Remove(digest, text)) {
        removed = true;
        // A page is dropped only when it empties and other pages remain, so the last page is kept.
        emptied = page->Count() == 0 && m_pages.size() > 1;
        break;
      }
    }
    if (!removed) return false;
  }
  // The shared hold is released before the exclusive one is taken, so other threads can act in
  // between.
  if (emptied) {
    AutoWriteLock hold(m_lock);
    DropEmptyPages();
  }
  return true;
}

void StringHashSet::DropEmptyPages() {
  // Checked again under the exclusive hold: an add may have refilled the page meanwhile.
  std::vector<std::unique_ptr<StringHashSetPage>> kept;
  for (auto& page : m_pages)
    if (page->Count() > 0) kept.push_back(std::move(page));
  // If every page is empty the first page is kept, so the set always has at least one page.
  if (kept.empty()) kept.push_back(std::move(m_pages.front()));
  m_pages = std::move(kept);
}

// Removals can run on other pages during the sum, so the total need not match any single instant.
uint32_t StringHashSet::Count() {
  uint32_t count = 0;
  AutoReadLock hold(m_lock);
  for (const auto& page : m_pages) {
    AutoReadLock holdPage(page->Lock());
    count += page->Count();
  }
  return count;
}

std::vector<uint32_t> StringHashSet::PageCounts() {
  std::vector<uint32_t> counts;
  AutoReadLock hold(m_lock);
  for (const auto& page : m_pages) {
    AutoReadLock holdPage(page->Lock());
    counts.push_back(page->Count());
  }
  return counts;
}
