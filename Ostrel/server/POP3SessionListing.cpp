// A POP3 session's marks, counted sizes and senders over a shared kept listing.
#include "Ostrel/server/POP3SessionListing.h"

namespace {
// Uncounted returns a reference, so a lasting empty vector stands in when no listing is open.
const std::vector<uint32_t> kNone;
}

void POP3SessionListing::Open(std::shared_ptr<const MailBoxListing> listing) {
  m_listing = std::move(listing);
  m_marks.clear();
  // The marks, counted sizes and senders are keyed by position in the old listing and would point
  // at the wrong messages in a new one, so all are dropped.
  m_marks.shrink_to_fit();
  m_marked = m_markedCounted = m_markedAddressed = 0;
  m_markedSum = 0;
  m_counted.clear();
  m_senders.clear();
}

int64_t POP3SessionListing::POP3Size(size_t i) const {
  const int32_t kept = Entry(i).pop3Size;
  if (kept >= 0) return kept;
  auto found = m_counted.find(i);
  return found == m_counted.end() ? -1 : found->second;
}

void POP3SessionListing::MarkDeleted(size_t i) {
  // The marks are allocated at the first mark; i must be below Count().
  if (m_marks.empty()) m_marks.assign(Count(), 0);
  if (m_marks[i]) return;
  m_marks[i] = 1;
  ++m_marked;
  const MailBoxEntry& entry = Entry(i);
  // An entry without a kept size counts in MarkedCount only, since the Live totals hold only
  // kept-size entries.
  if (entry.pop3Size < 0) return;
  ++m_markedCounted;
  m_markedSum += uint64_t(entry.pop3Size);
  if (entry.flags & MailBoxListing::kAddressedFlag) ++m_markedAddressed;
}

void POP3SessionListing::MarkAll() {
  for (size_t i = 0; i < Count(); ++i) MarkDeleted(i);
}

void POP3SessionListing::UnmarkAll() {
  m_marks.clear();
  m_marked = m_markedCounted = m_markedAddressed = 0;
  m_markedSum = 0;
}

size_t POP3SessionListing::LiveCounted() const {
  // The marked kept-size entries are part of the listing's counted ones: 10 counted entries
  // summing 5000, with one of size 300 marked, give 9 and 4700.
  return m_listing ? m_listing->CountedEntries() - m_markedCounted : 0;
}

uint64_t POP3SessionListing::LiveCountedSum() const {
  return m_listing ? m_listing->CountedSizeSum() - m_markedSum : 0;
}

size_t POP3SessionListing::LiveCountedAddressed() const {
  return m_listing ? m_listing->CountedAddressed() - m_markedAddressed : 0;
}

const std::vector<uint32_t>& POP3SessionListing::Uncounted() const {
  return m_listing ? m_listing->Uncounted() : kNone;
}

POP3MsgItem& POP3SessionListing::Sender(size_t i) {
  // The item is made once per position with its id; later calls return it as it was left, with
  // senderRead unchanged.
  auto [it, added] = m_senders.try_emplace(i);
  if (added) it->second.id = Entry(i).id;
  return it->second;
}
