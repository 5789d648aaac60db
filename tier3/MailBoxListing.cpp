// A kept mailbox listing: entries appended in arrival order into blocks shared with the listing it
// was extended from, and the totals a STAT answers from.
#include "MailBoxListing.h"

MailBoxListing::MailBoxListing(const MailBoxListing& base)
    : m_blocks(base.m_blocks),
      m_lastBlockShared(!base.m_blocks.empty()),
      m_count(base.m_count),
      m_countedSum(base.m_countedSum),
      m_counted(base.m_counted),
      m_countedAddressed(base.m_countedAddressed),
      m_uncounted(base.m_uncounted),
      m_lastArrival(base.m_lastArrival),
      m_lastRun(base.m_lastRun) {}

void MailBoxListing::Append(const MailBoxEntry& entry, int32_t arrival) {
  if (m_blocks.empty() || m_blocks.back()->size() == kBlockSize) {
    m_blocks.push_back(std::make_shared<Block>());
    m_blocks.back()->reserve(kBlockSize);
    m_lastBlockShared = false;
  } else if (m_lastBlockShared) {
    // The base listing goes on showing its own entries of this block: the new ones go into a copy.
    auto copy = std::make_shared<Block>();
    copy->reserve(kBlockSize);
    copy->assign(m_blocks.back()->begin(), m_blocks.back()->end());
    m_blocks.back() = std::move(copy);
    m_lastBlockShared = false;
  }
  m_blocks.back()->push_back(entry);
  if (entry.pop3Size >= 0) {
    m_countedSum += uint64_t(entry.pop3Size);
    ++m_counted;
    if (entry.flags & kAddressedFlag) ++m_countedAddressed;
  } else {
    m_uncounted.push_back(uint32_t(m_count));
  }
  m_lastRun = m_count > 0 && arrival == m_lastArrival ? m_lastRun + 1 : 1;
  m_lastArrival = arrival;
  ++m_count;
}
