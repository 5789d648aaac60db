// POP3SessionListing: a POP3 session's view of its mailbox. The entries are the mailbox table's kept
// listing, shared with other sessions and never changed (message n is entry n - 1 for the whole
// session); what belongs to this session alone lies beside it: the deletion marks, the sizes it
// counted from files, the senders it read, and the totals of the entries not marked, so that a STAT
// costs the same however large the mailbox.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "MailBoxListing.h"
#include "POP3MsgList.h"

class POP3SessionListing {
 public:
  // Shows listing (null: empty) with nothing marked.
  void Open(std::shared_ptr<const MailBoxListing> listing);
  void Clear() { Open(nullptr); }

  size_t Count() const { return m_listing ? m_listing->Count() : 0; }
  const MailBoxEntry& Entry(size_t i) const { return (*m_listing)[i]; }
  // The entry's POP3 size: the kept one, else one counted in this session, else -1.
  int64_t POP3Size(size_t i) const;
  // A size counted in this session for an entry without a kept one.
  void SetCounted(size_t i, int64_t size) { m_counted[i] = size; }

  bool Deleted(size_t i) const { return !m_marks.empty() && m_marks[i] != 0; }
  void MarkDeleted(size_t i);
  void MarkAll();
  void UnmarkAll();
  size_t MarkedCount() const { return m_marked; }

  // The entries with a kept POP3 size that are not marked: their number, the sum of their sizes and
  // how many of them carry MailBoxListing::kAddressedFlag.
  size_t LiveCounted() const;
  uint64_t LiveCountedSum() const;
  size_t LiveCountedAddressed() const;
  // The positions of the entries without a kept POP3 size (marked or not).
  const std::vector<uint32_t>& Uncounted() const;

  // The entry's sender as read from the archive for this session (id set; senderRead 0 until read).
  POP3MsgItem& Sender(size_t i);

 private:
  std::shared_ptr<const MailBoxListing> m_listing;
  std::vector<uint8_t> m_marks;  // empty until the first mark
  size_t m_marked = 0;
  // Kept-size entries among the marked ones: their number, sizes and addressed ones.
  size_t m_markedCounted = 0;
  uint64_t m_markedSum = 0;
  size_t m_markedAddressed = 0;
  std::unordered_map<size_t, int64_t> m_counted;
  std::unordered_map<size_t, POP3MsgItem> m_senders;
};
