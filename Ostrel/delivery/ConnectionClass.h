// Connection classes: the policy record of each of the four classes (0 intranet, 1 trusted,
// 2 internet, 3 restricted), the process-wide class table with its `TrustDomains` setting form,
// and the per-session policy that classifies an SMTP peer by its address, its forward-confirmed
// reverse name, AUTH and the DNS blocklist answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DomainNameArchive.h"
#include "Locks.h"
#include "Ostrel/shared/IPFilterList.h"

class BlockingSPAMIPList;

// Policy flag bits.
enum : uint32_t {
  kClassRefuseRelay = 0x1,
  kClassAllowBcc = 0x2,
  kClassRequireHostName = 0x4,
  kClassHeaderRules = 0x8,
  kClassValidateSenderDomain = 0x10,
  kClassFromMatchesSender = 0x20,
  kClassRemoveAttachments = 0x40,
  kClassRefuseNullSender = 0x80,
  kClassScanVirus = 0x100,
  kClassRefuseAll = 0x200,
  kClassRblFailed = 0x20000000,
  kClassRblPassed = 0x40000000,
  kClassAuthIsIntranet = 0x80000000,
};

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr int kClassCount = 4;
// Values in the `TrustDomains` setting: 16 bits each, 8 per record.
constexpr size_t kTrustDomainsValues = 32;

struct SMTPClassPolicy {
  uint32_t flags = 0;
  uint32_t maxRecipients = kNoLimit;
  uint32_t maxBytes = kNoLimit;
  uint32_t maxMessageSize = kNoLimit;
  bool operator==(const SMTPClassPolicy&) const = default;
};

// True when count exceeds limit (0 and 0xFFFFFFFF mean no limit).
inline bool ExceedsLimit(uint32_t count, uint32_t limit) {
  return limit != 0 && limit != kNoLimit && count > limit;
}

// The four class records, guarded for readers (sessions, scan workers) and the writer that loads
// or applies the settings.
class SMTPClassTable {
 public:
  SMTPClassTable();  // flags 0, no limits

  SMTPClassPolicy Get(int classNumber) const;
  void Set(int classNumber, const SMTPClassPolicy& policy);
  void SetDefaults();
  bool UsesBlocklist() const;
  // The setting form: 32 values, each record's words as low half then high half.
  std::vector<uint16_t> TrustDomains() const;
  // Loads the setting when it holds exactly 32 values; false (table unchanged) otherwise.
  bool LoadTrustDomains(const std::vector<uint16_t>& values);
  static const SMTPClassPolicy kDefaults[kClassCount];

 private:
  mutable ReaderWriterSync m_lock;
  SMTPClassPolicy m_records[kClassCount];
};

// The process's class table.
extern SMTPClassTable ClassPolicies;
void SetDefaultClassPolicies();
bool AnyClassUsesBlocklist();

// The site's lists that a classification reads (owned by the server object).
struct ConnectionClassLists {
  const IPFilterList* classA = nullptr;  // intranet
  const IPFilterList* classB = nullptr;  // trusted
  const IPFilterList* classD = nullptr;  // restricted
  DomainNameArchive* classifiedDomains = nullptr;
  const SMTPClassTable* classes = &ClassPolicies;
};

// The peer's host name for a session: the reverse name of the address, then the official name
// of that name. confirmed is true only when that forward lookup gives the peer's address back.
// kDnsFound with a name; kDnsNone (name empty) when the address has no name or the name no address;
// kDnsFailed (name empty) when either lookup failed for now (DnsQuestions.h).
int LookupPeerHostName(uint32_t addressHostOrder, std::string& name, bool& confirmed);

class SMTPConnectionPolicy {
 public:
  SMTPConnectionPolicy() = default;
  virtual ~SMTPConnectionPolicy() = default;

  // Peer address (host order) and host name; a name that is not forward-confirmed is kept for
  // display but never changes the class.
  void SetPeer(uint32_t addressHostOrder, const std::string& hostName, bool confirmed);
  // Records the blocklist answer.
  void SetListed(bool listed) { notListed = listed ? 0 : 1; }

  // Computes the class and takes that class's record as the policy in force; blocklistUndecided
  // tells whether a blocklist that failed to answer leaves the class open.
  virtual void Classify(const ConnectionClassLists& lists);
  // Asks the blocklist only when its answer can change the class (reason receives its rejection
  // text), then classifies. An answer that failed is taken as "not listed" and kept in
  // blocklistFailed.
  void ClassifyPeer(const ConnectionClassLists& lists, BlockingSPAMIPList* blocklist, std::string& reason);
  // The class the peer gets with the blocklist's answer `listed`; byAddress: the class of its
  // address alone. Changes nothing.
  uint8_t ClassFor(const ConnectionClassLists& lists, bool listed, uint8_t& byAddress) const;
  virtual bool Allows(uint32_t flag) const;
  // A refused class fails; a rule the class does not carry passes; one it carries passes when
  // the session met it (the same bit in ruleFlags).
  virtual bool Passes(uint32_t rule) const;
  virtual void LoadClassPolicy(const SMTPClassPolicy& record) { policy = record; }
  virtual void ClearLimits();

  SMTPClassPolicy policy;
  uint8_t classNumber = 2;
  std::string peerHostName;
  bool peerNameConfirmed = false;
  uint32_t peerAddress = 0;
  uint8_t authenticated = 0;
  uint8_t notListed = 0;
  uint8_t addressClass = 2;
  uint8_t spare = 2;
  uint32_t ruleFlags = 0;
  bool blocklistFailed = false;     // the blocklist was asked and gave no answer
  bool blocklistUndecided = false;  // ... and its answer would change the class
};
