// Connection classes: class table, `TrustDomains` form and the classification of an SMTP peer.
#include "Ostrel/delivery/ConnectionClass.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "DnsQuestions.h"
#include "Ostrel/delivery/BlockingSPAMIPList.h"

// One record per class, 0 to 3, in class order; all three limits of each are open.
const SMTPClassPolicy SMTPClassTable::kDefaults[kClassCount] = {
    {0x80000102u, kNoLimit, kNoLimit, kNoLimit},
    {0x00000103u, kNoLimit, kNoLimit, kNoLimit},
    {0x4000019Bu, kNoLimit, kNoLimit, kNoLimit},
    {0x20000200u, kNoLimit, kNoLimit, kNoLimit},
};

SMTPClassTable ClassPolicies;

SMTPClassTable::SMTPClassTable() = default;

SMTPClassPolicy SMTPClassTable::Get(int classNumber) const {
  // A class number out of range gets a default record (flags 0, no limits) without taking the
  // lock; Set ignores such a number.
  if (classNumber < 0 || classNumber >= kClassCount) return SMTPClassPolicy{};
  AutoReadLock hold(m_lock);
  return m_records[classNumber];
}

void SMTPClassTable::Set(int classNumber, const SMTPClassPolicy& policy) {
  if (classNumber < 0 || classNumber >= kClassCount) return;
  AutoWriteLock hold(m_lock);
  m_records[classNumber] = policy;
}

void SMTPClassTable::SetDefaults() {
  AutoWriteLock hold(m_lock);
  std::copy(std::begin(kDefaults), std::end(kDefaults), m_records);
}

// True when any record carries a blocklist flag. Only then can ClassFor give a different class for
// a listed peer than for one that is not listed.
bool SMTPClassTable::UsesBlocklist() const {
  AutoReadLock hold(m_lock);
  for (const SMTPClassPolicy& r : m_records)
    if (r.flags & (kClassRblFailed | kClassRblPassed)) return true;
  return false;
}

// Four records of four words, each split into two 16-bit values, give 32 values in the order
// flags, maxRecipients, maxBytes, maxMessageSize. For example, flags 0x4000019B are pushed as
// 0x019B, then 0x4000.
std::vector<uint16_t> SMTPClassTable::TrustDomains() const {
  std::vector<uint16_t> values;
  values.reserve(kTrustDomainsValues);
  AutoReadLock hold(m_lock);
  for (const SMTPClassPolicy& r : m_records) {
    for (uint32_t word : {r.flags, r.maxRecipients, r.maxBytes, r.maxMessageSize}) {
      values.push_back(static_cast<uint16_t>(word));
      values.push_back(static_cast<uint16_t>(word >> 16));
    }
  }
  return values;
}

bool SMTPClassTable::LoadTrustDomains(const std::vector<uint16_t>& values) {
  if (values.size() != kTrustDomainsValues) return false;
  // Word i is values[2i] as the low half and values[2i+1] as the high half; record c takes words
  // 4c to 4c+3.
  auto word = [&](size_t i) { return uint32_t{values[i * 2]} | uint32_t{values[i * 2 + 1]} << 16; };
  AutoWriteLock hold(m_lock);
  for (int c = 0; c < kClassCount; ++c) {
    m_records[c] = SMTPClassPolicy{word(c * 4), word(c * 4 + 1), word(c * 4 + 2), word(c * 4 + 3)};
  }
  return true;
}

void SetDefaultClassPolicies() { ClassPolicies.SetDefaults(); }
bool AnyClassUsesBlocklist() { return ClassPolicies.UsesBlocklist(); }

int LookupPeerHostName(uint32_t addressHostOrder, std::string& name, bool& confirmed) {
  name.clear();
  confirmed = false;
  std::string reverse;
  // The reverse lookup takes the address in network order. The forward answers are compared with
  // the host-order value below.
  const int byAddress = AskHostName(DnsQuestion::kPeerName, htonl(addressHostOrder), reverse);
  if (byAddress != kDnsFound) return byAddress;
  if (reverse.empty()) return kDnsNone;
  std::vector<uint32_t> addresses;
  std::vector<std::string> names;
  const int byName = AskAddresses(DnsQuestion::kPeerAddress, reverse.c_str(), addresses, names);
  if (byName != kDnsFound) return byName;
  // The first name of the forward answer is preferred, else the reverse name. Either is lowercased
  // so that domain matching does not depend on case.
  name = names.empty() || names[0].empty() ? reverse : names[0];
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  confirmed = std::find(addresses.begin(), addresses.end(), addressHostOrder) != addresses.end();
  return kDnsFound;
}

void SMTPConnectionPolicy::SetPeer(uint32_t addressHostOrder, const std::string& hostName, bool confirmed) {
  peerAddress = addressHostOrder;
  peerHostName = hostName;
  // A name can count as confirmed only when it is not empty.
  peerNameConfirmed = confirmed && !hostName.empty();
}

uint8_t SMTPConnectionPolicy::ClassFor(const ConnectionClassLists& lists, bool listed,
                                       uint8_t& byAddress) const {
  const SMTPClassTable& table = lists.classes ? *lists.classes : ClassPolicies;
  // Class 2 is the default. The three address tests run in this order and a later one wins. For
  // example, an address in both classB and classA ends as 0, and any 127.x.x.x address is always
  // 0.
  uint8_t cls = 2;
  byAddress = 2;
  // Range searches only: the lists' exclude flags play no part here. A later test wins.
  if (lists.classD && lists.classD->Contains(peerAddress)) cls = byAddress = 3;
  if (lists.classB && lists.classB->Contains(peerAddress)) cls = byAddress = 1;
  if ((lists.classA && lists.classA->Contains(peerAddress)) || (peerAddress >> 24) == 127)
    cls = byAddress = 0;
  // A peer restricted by its address stays class 3: no name, AUTH or blocklist answer can change
  // it.
  if (byAddress == 3) return cls;
  // The reverse name counts only when it resolves back to the peer: whoever controls the
  // reverse zone of an address can make it claim any name.
  if (peerNameConfirmed && !peerHostName.empty() && (byAddress == 1 || byAddress == 2) &&
      lists.classifiedDomains) {
    uint32_t value = 0;
    AutoReadLock hold(*lists.classifiedDomains);
    if (lists.classifiedDomains->FindWithParents(peerHostName.c_str(), &value)) {
      if (value <= 3)
        cls = static_cast<uint8_t>(value);
      else if (value == 64)
        cls = 0;
    }
  }
  // AUTH lifts any class reached here, including 3 from a domain entry, to 0 when the class 0
  // record allows it.
  if (authenticated && (table.Get(0).flags & kClassAuthIsIntranet)) cls = 0;
  // The blocklist reshapes only classes 1 and 2. When listed, the class 3 flag demotes class 2 to
  // 3 and leaves 1 as is; otherwise the class 2 flag demotes 1 to 2. When not listed, the class 1
  // flag promotes to 1.
  if (cls == 1 || cls == 2) {
    if (listed) {
      if (table.Get(3).flags & kClassRblFailed) {
        if (cls == 2) cls = 3;
      } else if (table.Get(2).flags & kClassRblFailed) {
        cls = 2;
      }
    } else if (table.Get(1).flags & kClassRblPassed) {
      cls = 1;
    }
  }
  return cls;
}

void SMTPConnectionPolicy::Classify(const ConnectionClassLists& lists) {
  const SMTPClassTable& table = lists.classes ? *lists.classes : ClassPolicies;
  uint8_t byAddress = 2;
  classNumber = ClassFor(lists, !notListed, byAddress);
  addressClass = byAddress;
  // Undecided means the blocklist failed and its two possible answers lead to different classes.
  blocklistUndecided =
      blocklistFailed && ClassFor(lists, true, byAddress) != ClassFor(lists, false, byAddress);
  LoadClassPolicy(table.Get(classNumber));
}

void SMTPConnectionPolicy::ClassifyPeer(const ConnectionClassLists& lists, BlockingSPAMIPList* blocklist,
                                        std::string& reason) {
  reason.clear();
  // If the blocklist is never asked, the peer counts as not listed and blocklistFailed stays
  // false.
  notListed = 1;
  blocklistFailed = false;
  // The blocklist is asked only when its answer can change the class.
  uint8_t byAddress = 2;
  if (blocklist && ClassFor(lists, true, byAddress) != ClassFor(lists, false, byAddress)) {
    const int answer = blocklist->IsListed(peerAddress, reason, false);
    SetListed(answer == BlockingSPAMIPList::kListed);
    blocklistFailed = answer == BlockingSPAMIPList::kListFailed;
  }
  Classify(lists);
}

bool SMTPConnectionPolicy::Allows(uint32_t flag) const {
  return (policy.flags & kClassRefuseAll) == 0 && (policy.flags & flag) != 0;
}

bool SMTPConnectionPolicy::Passes(uint32_t rule) const {
  if (policy.flags & kClassRefuseAll) return false;
  // For example, when rule 0x4 is in policy.flags but not in ruleFlags, the check fails.
  if ((policy.flags & rule) == 0) return true;
  return (ruleFlags & rule) != 0;
}

void SMTPConnectionPolicy::ClearLimits() {
  // Flags are kept; only the three limits open.
  policy.maxRecipients = policy.maxBytes = policy.maxMessageSize = kNoLimit;
}
