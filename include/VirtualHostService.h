// Virtual hosts: further domains a site accepts mail for. VirtualHostBase is the table
// "M_VirtualHosts" (HOSTTOKEN, HOSTNAME, FLAGS with the mode in its low three bits, forward
// address or relay host); VirtualMailboxBase the table "M_VirtualMailboxes" (one local part of one
// host mapped to a forwarding address). VirtualHostService joins them with the ETRN hold queue,
// keeps a small cache of known host tokens, checks recipients at SMTP time and routes jobs at
// delivery time.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "GenericDatabase.h"
#include "QueuedETRNMsgBase.h"
#include "SmartPointer.h"

class EMailAddr;
class MailSession;
class MainMsgBase;

// Host modes (FLAGS & 7); 4 to 7 behave as 0.
enum VirtualHostMode : int32_t {
  kVhMailboxesOnly = 0,
  kVhRedirect = 1,
  kVhRelay = 2,
  kVhHold = 3,
};
// FLAGS bit: the host is added without the mode checks.
constexpr int32_t kVhNoModeCheck = 0x4;

class VirtualHostItem : public GenericDatabaseItem {
 public:
  // HOSTTOKEN -1, nothing else.
  VirtualHostItem() { Init(); }
  ~VirtualHostItem() override;

  void Reset() override;
  int FieldCount() override { return 5; }
  // HOSTNAME, FWDUSER, FWDHOST: blank -> none, else lower case.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new VirtualHostItem(); }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  void Init();
  int32_t Mode() const { return FLAGS & 7; }

  int32_t HOSTTOKEN = -1;
  char* HOSTNAME = nullptr;
  int32_t FLAGS = 0;
  char* FWDUSER = nullptr;
  char* FWDHOST = nullptr;
};

class VirtualMailboxItem : public GenericDatabaseItem {
 public:
  VirtualMailboxItem() { Init(); }
  ~VirtualMailboxItem() override;

  void Reset() override;
  int FieldCount() override { return 5; }
  // USERNAME, FWDUSER, FWDHOST normalised; FWDUSER dropped when FWDHOST is none.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new VirtualMailboxItem(); }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  void Init();

  int32_t HOSTTOKEN = -1;
  char* USERNAME = nullptr;
  int32_t FLAGS = 0;
  char* FWDUSER = nullptr;
  char* FWDHOST = nullptr;
};

class VirtualHostBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;
  static constexpr int32_t kFirstToken = 2147483647;

  VirtualHostBase();

  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new VirtualHostItem(); }
  const char* const* IndexedFields() override;
  // "HOSTNAME=%p" (the key: host names are unique).
  char* KeyQuery(GenericDatabaseItem* item) override;
  // "HOSTTOKEN=%ld" for reading, rewriting and deleting by token.
  char* UpdateQuery(GenericDatabaseItem* item) override;
  char* ReadQuery(GenericDatabaseItem* item) override { return UpdateQuery(item); }
  char* DeleteQuery(GenericDatabaseItem* item) override { return UpdateQuery(item); }

  // Results: 0 done, 1 none (or the name exists), -1 table error.
  // HOSTTOKEN = the next free token; written unless the name exists (1).
  virtual int AddHost(VirtualHostItem* item);
  virtual int DeleteHost(int32_t hostToken);
  virtual int ReadHost(int32_t hostToken, VirtualHostItem* item);
  // Rewrites the record of the item's token (its names lower-cased first; a missing text keeps the
  // stored one unless the item marks it cleared).
  virtual int UpdateHost(VirtualHostItem* item);
  // The lowest token minus 1 (2147483647 for an empty table); when the lowest token is 1 already,
  // the first value not in use counting down from 2147483647. Cached until a host is added.
  virtual int NextToken(int32_t* token);
  // The token of a host name (lower-cased): 0 found, 1 none, -1.
  int LookupToken(const char* hostName, int32_t* token);

 private:
  int32_t m_nextToken = 0;  // cached next token, 0 = none; guarded by the table's write lock
};

class VirtualMailboxBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;

  VirtualMailboxBase();

  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new VirtualMailboxItem(); }
  const char* const* IndexedFields() override;
  // "HOSTTOKEN=%ld .AND. USERNAME=%p".
  char* KeyQuery(GenericDatabaseItem* item) override;

  // Deletes every mailbox of the host: 0, 1 none, -1.
  virtual int DeleteHostMailboxes(int32_t hostToken);
  // Appends every mailbox of the host: 0 some, 1 none, -1 (list emptied).
  virtual int ListHostMailboxes(int32_t hostToken, GenericDatabaseItemArray& list);
};

// What the service asks of the server around it.
struct VirtualHostLinks {
  // VirtualAgent::LookupDomain: 0 local (or a virtual host), positive remote, negative error.
  // Unset: every name counts as remote.
  std::function<int(const char* host, int32_t* hostToken)> lookupDomain;
};

class VirtualHostService : public SmartPointer {
 public:
  // Results beyond 0 / 1 / -1.
  static constexpr int kBadArgument = 2;
  static constexpr int kUnknownHost = 3;
  static constexpr int kIncomplete = 10;
  static constexpr int kLocalName = 11;
  static constexpr size_t kCacheSize = 10;

  VirtualHostService();
  ~VirtualHostService() override;

  // The archive whose references the ETRN holds take and give back.
  void SetArchive(MainMsgBase* archive) { m_archive = archive; }
  void SetLinks(VirtualHostLinks links) { m_links = std::move(links); }

  VirtualHostBase& Hosts() { return m_hosts; }
  VirtualMailboxBase& Mailboxes() { return m_mailboxes; }
  QueuedETRNMsgBase& HeldMail() { return m_held; }

  // 0 added (item->HOSTTOKEN the new token), 1 the name exists, 10 incomplete, 11 the name is a
  // local domain or host already, -1.
  virtual int AddHost(VirtualHostItem* item);
  // 2 a blank name or forward address, or HOSTTOKEN <= 0; 3 unknown host; 1 exists; 0; -1.
  virtual int AddMailbox(VirtualMailboxItem* item);
  // 0 found, 1 none, 2 no name, -1.
  virtual int LookupHostToken(const char* hostName, int32_t* hostToken);
  // The mailbox's forward address into address: 0, 1 none, 2 bad argument, -1.
  virtual int GetMailboxForward(int32_t hostToken, const char* userName, EMailAddr& address);
  virtual int DeleteMailbox(int32_t hostToken, const char* userName);
  // Deletes the host with its held mail (releasing their references) and its mailboxes, in one
  // transaction, and forgets the token: 0, 1 no such host, 2, -1.
  virtual int DeleteHost(int32_t hostToken);
  // Empty address: mode cleared with the forward fields; else mode 1 to the address. 0, 1 no host.
  virtual int SetHostForward(int32_t hostToken, const EMailAddr& address);
  // 2 for an empty address; else the mailbox's forward fields rewritten (0, 1 none, -1).
  virtual int SetMailboxForward(int32_t hostToken, const char* userName, const EMailAddr& address);
  // Delivery status for a job to the host: 4 forwarded (the job's recipient replaced), 5 relay
  // (the job's relay host set), 3 held for ETRN (a hold written and its reference taken), 2 not
  // allowed, negative error.
  virtual int RouteRecipient(int32_t hostToken, MailSession& job);
  // At SMTP time: 0 acceptable, 1 not, negative on error.
  virtual int CheckRecipient(int32_t hostToken, const char* userName);
  virtual void ForgetToken(int32_t hostToken);
  // True when the token was cached (it becomes the newest); an uncached one is added when asked.
  virtual bool RememberToken(int32_t hostToken, bool add);
  // Cached, or its record exists (then cached).
  virtual bool IsKnownHost(int32_t hostToken);

  // Opens the three tables, making those that do not exist (GenericDatabase::OpenOrCreateTables):
  // 0 or -1.
  int Open();

 private:
  int ReadMailbox(int32_t hostToken, const char* userName, VirtualMailboxItem* item);

  VirtualHostBase m_hosts;
  VirtualMailboxBase m_mailboxes;
  QueuedETRNMsgBase m_held;
  MainMsgBase* m_archive = nullptr;
  VirtualHostLinks m_links;
  std::mutex m_cacheMutex;       // the token cache is used by administration and session threads
  std::deque<int32_t> m_tokens;  // oldest first
};
