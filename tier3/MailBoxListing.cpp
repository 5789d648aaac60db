// A kept mailbox listing: entries appended in arrival order into blocks shared with the listing it
// was extended from, and the totals a STAT answers from.
#include "MailBoxListing.h"

#include <algorithm>
#include <tuple>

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
  m_lastRun = m_count > 0 && arrival == m_lastArrival ? m_lastRun + 1 : 1;
  m_lastArrival = arrival;
  Push(entry);
}

void MailBoxListing::Push(const MailBoxEntry& entry) {
  if (entry.pop3Size >= 0) {
    m_countedSum += uint64_t(entry.pop3Size);
    ++m_counted;
    if (entry.flags & kAddressedFlag) ++m_countedAddressed;
  } else {
    m_uncounted.push_back(uint32_t(m_count));
  }
  Store(entry);
}

void MailBoxListing::Store(const MailBoxEntry& entry) {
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
  ++m_count;
}

std::shared_ptr<MailBoxListing> MailBoxListing::Without(const MailBoxListing& base,
                                                        const std::vector<MessageId>& deleted) {
  auto key = [](const MessageId& id) { return std::make_tuple(id.MSGID1, id.MSGID2, id.MSGID3); };
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> gone;
  gone.reserve(deleted.size());
  for (const MessageId& id : deleted) gone.push_back(key(id));
  std::sort(gone.begin(), gone.end());
  // A repeated id could be the other entry of its id.
  if (std::adjacent_find(gone.begin(), gone.end()) != gone.end()) return nullptr;
  std::vector<size_t> at;  // the positions deleted, ascending
  for (size_t i = 0; i < base.m_count; ++i)
    if (std::binary_search(gone.begin(), gone.end(), key(base[i].id))) at.push_back(i);
  // Every id deleted matched exactly one entry.
  if (at.size() != deleted.size()) return nullptr;
  const size_t runStart = base.m_count - base.m_lastRun;
  const size_t runLeft = base.m_lastRun - size_t(at.end() - std::lower_bound(at.begin(), at.end(), runStart));
  if (base.m_count > at.size() && runLeft == 0) return nullptr;

  auto out = std::make_shared<MailBoxListing>();
  // The full blocks before the first deleted entry are shared; the rest is copied.
  const size_t shared = at.empty() ? base.m_blocks.size() : at.front() / kBlockSize;
  out->m_blocks.assign(base.m_blocks.begin(), base.m_blocks.begin() + std::ptrdiff_t(shared));
  out->m_lastBlockShared = shared > 0;
  out->m_count = std::min(base.m_count, shared * kBlockSize);
  for (size_t i = out->m_count, k = 0; i < base.m_count; ++i) {
    if (k < at.size() && at[k] == i) {
      ++k;
      continue;
    }
    out->Store(base[i]);
  }
  // The totals less the deleted entries'; the uncounted positions move down past them.
  out->m_countedSum = base.m_countedSum;
  out->m_counted = base.m_counted;
  out->m_countedAddressed = base.m_countedAddressed;
  for (size_t i : at) {
    const MailBoxEntry& entry = base[i];
    if (entry.pop3Size < 0) continue;
    out->m_countedSum -= uint64_t(entry.pop3Size);
    --out->m_counted;
    if (entry.flags & kAddressedFlag) --out->m_countedAddressed;
  }
  for (uint32_t u : base.m_uncounted) {
    const auto before = std::lower_bound(at.begin(), at.end(), size_t(u));
    if (before != at.end() && *before == u) continue;
    out->m_uncounted.push_back(u - uint32_t(before - at.begin()));
  }
  out->m_lastArrival = base.m_lastArrival;
  out->m_lastRun = runLeft;
  return out;
}
