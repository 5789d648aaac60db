// POBox: the post office of a site. Local users are looked up and authenticated here, messages put
// into and taken out of their mailboxes under the mailbox quota with each entry's archive reference
// kept in step, stored mail forwarded, accounts added and removed with their mail, and old mail
// expired by the server's and each account's age limit. Every change runs in a transaction of the
// calling thread's database context. The post office owns the account and mailbox entry tables; the
// message archive, the POP3 mailbox locks and what it asks of the rest of the server (settings, the
// alias table, the outbound queue) are given to it by the server object.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Clock.h"
#include "Locks.h"
#include "MailBox.h"
#include "MessageId.h"
#include "SystemFlags.h"
#include "UserBase.h"

class EMailAddr;
class MailSession;
class MainMsgBase;
class POP3LoginControl;
class POP3MsgList;
struct POP3MsgItem;

// What the post office asks of the server around it. Unset members answer "no" (no alias, no
// settings flag, no expiry limit, nothing queued, server running).
struct POBoxLinks {
  // MboxAliasBase::Exists: true when a mailbox alias has the name.
  std::function<bool(const char* name)> aliasExists;
  // MainMsgService::QueueStoredMessage with an empty sender: 0 queued, else the failing step's code.
  std::function<int(const char* toUser, const char* toHost, const MessageId& id, int32_t sndFlags, int32_t priority)>
      queueStoredMessage;
  std::function<uint32_t()> systemFlags;   // the setting SystemFlags
  std::function<int32_t()> maxExpiryDay;   // the setting MaxExpiryDay
  std::function<bool()> serverRunning;     // false once the site stops
  // The time (seconds since 1970) mail ages are counted to by the expiry (SiteClock::TrustedNow);
  // none: no time is vouched for, nothing is expired. Unset: the clock.
  std::function<std::optional<int64_t>()> expiryNow;
  // The message file's octets as a POP3 RETR sends them, lead lines left out; -1 when it cannot be
  // read. Counted when a message is put into a mailbox; unset, the listing counts it later.
  std::function<int64_t(const MessageId& id)> pop3FileSize;
  std::string windowsDomain;               // the Windows domain name read at start, for logons
};

// The pause of a refused login, counted from the start of the attempt: made just before the
// password is checked, it waits what is left of the session's fixed pause once the check has
// refused, so the check's own time is inside the pause. Every kind of refusal (no such mailbox, a
// wrong password, a disabled account, a system account's wrong password, which the system itself
// takes a while to refuse) thus answers after the same time. A check that took longer than the pause
// is answered at once.
class LoginRefusalPause {
 public:
  LoginRefusalPause() : m_start(Clock::Steady()) {}
  // SystemPause for what is left of ms: false when pauses were woken (the server stops).
  bool Finish(uint32_t ms) const;

 private:
  Clock::SteadyTime m_start;
};

class POBox : public ReaderWriterSync {
 public:
  // DeliverToMailbox results beyond 0 (delivered) and -1: refused (553), over quota (552), the
  // mailbox holds the message already (nothing added, no reference taken), and the archive
  // reference could not be taken (550).
  static constexpr int kRefused = 1;
  static constexpr int kOverQuota = 2;
  static constexpr int kAlreadyHeld = 3;
  static constexpr int kReferenceFailure = -101;

  POBox();
  ~POBox() override;

  // Opens both tables, making one that does not exist (GenericDatabase::OpenOrCreateTables): 0, or
  // -1 with why (when given) naming the table and the reason.
  int Open(std::string* why = nullptr);
  void SetArchive(MainMsgBase* archive) { m_archive = archive; }
  void SetLoginControl(POP3LoginControl* logins) { m_logins = logins; }
  void SetLinks(POBoxLinks links) { m_links = std::move(links); }

  UserBase& Users() { return m_users; }
  MailBox& Entries() { return m_box; }

  // 0 known, 1 unknown or no name, -1 error. "MAILER-DAEMON" (any case) is known as USERID 0.
  int ResolveUser(const char* name, int32_t* userId, int32_t* userFlag);
  // 0 accepted, 1 refused, -1 error. Windows accounts are checked by the Windows logon when
  // SystemFlags has 0x10 and the account helper offers it. A session slows a refusal down with a
  // LoginRefusalPause made before the call.
  int Authenticate(const char* name, const char* password);
  // UserBase::ChangePassword's result; a Windows account's password is changed through the account
  // helper when SystemFlags has 0x10 and 0x1.
  int ChangePassword(const char* name, const char* newPassword);
  // 0 found, 1 unknown, -1 error. space: -1 unlimited, else what is left of MAX_SIZE (never below 0).
  int GetMailboxSpace(const char* name, int32_t* userId, int64_t* space, int32_t* userFlag);
  // Puts the message into the mailbox: 0 delivered, 1 refused (553), 2 over quota (552), kAlreadyHeld
  // (the mailbox holds an entry of the message: a mailbox holds each message once, so nothing is
  // added, whatever road brought it), -1 table error or usage not measurable (451, try again later),
  // -101 reference failure (550). The session supplies the size (0: the message file's) and the job
  // flags and gets the reply of a refusal.
  int DeliverToMailbox(const char* name, const MessageId& id, MailSession* session, bool addRef);
  // The same for a caller without a session: reply gets the code and text of a refusal.
  int DeliverToMailbox(const char* name, const MessageId& id, uint32_t size, int32_t jobFlags, bool addRef,
                       const std::function<void(int code, const char* text)>& reply);
  // How the mailbox change is committed: given the change, runs it (as a nested level of a change of
  // the group commit, to which the runner may add its own steps) and returns its result, or -1 when
  // it could not be committed. The default runner is GroupCommit::Run.
  using MailboxCommit = std::function<int(const std::function<int()>& change)>;
  // DeliverToMailbox with the session's size, flags and replies, committed through `commit`. A
  // refusal's reply is given once, after the commit, however often the change ran. Whether the
  // mailbox holds the message is looked at under the same hold as the add, so two deliveries of one
  // message never both add.
  int DeliverToMailbox(const char* name, const MessageId& id, MailSession* session, bool addRef,
                       const MailboxCommit& commit);
  // MailBox::ListUser's result (1 for an unknown name), the archive's sender and header flags added.
  int ListMessages(const char* name, POP3MsgList& listing);
  // The same without the archive: ids, sizes and flags of the mailbox's entries only, in one query
  // however large the mailbox (a POP3 login); ReadSenderInfo adds one entry's sender when asked.
  int ListEntries(const char* name, POP3MsgList& listing);
  // The same as the mailbox table's kept listing, shared with other callers (MailBox::KeptListing).
  int ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing);
  // The archive's sender and header flags for one entry (missing set when it has no record): 0, 1
  // no record, -1 a table error.
  int ReadSenderInfo(POP3MsgItem& entry);
  // 0 (also for no name or USERID 0), 1 unknown name or no such entry, -1: deletes the entry and,
  // when one was deleted, releases its archive reference, in one committed transaction.
  int RemoveMessage(const char* name, const MessageId& id);
  int RemoveMessageById(int32_t userId, const MessageId& id);
  // Removes entries of one account in one transaction, each as a level of its own (results[i] is
  // RemoveMessageById's result for ids[i]); the mailbox table's kept listing follows the deletions.
  // 0, or -1 when the transaction could not be committed (every result -1).
  int RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids, std::vector<int>* results);
  // MailBox::DeleteUser for the name's account: 0 (also when it held nothing), 1 unknown, -1.
  int DeleteUserMessages(const char* name);
  // 1 no name or a mailbox alias of that name; else UserBase::AddAccount, rolled back unless 0.
  int AddAccount(UserItem* item);
  // The account's mail, its usage record and then the account, in one transaction:
  // UserBase::DeleteAccount's result.
  int RemoveAccount(const char* name);
  // An empty address or a mode other than 1 or 2 clears forwarding (mode 0).
  int SetForwarding(const char* name, int mode, const char* fwdUser, const char* fwdHost);
  int SetForwarding(const char* name, int mode, const EMailAddr& address);
  int ToggleWindowsAuth(const char* name);
  // Every account with its message count: 0, 1 none, -1.
  int ListAccounts(GenericDatabaseItemArray& list);
  // Queues every stored message to the address (the account's forwarding address when none is
  // given) and takes it out of the mailbox, both in one change, so that a job to the mailbox itself
  // never finds the entry it replaces: 1 no name, 2 no address, -1 when the change could not be
  // committed, else the listing's result.
  int ForwardStoredMessages(const char* name, const char* toUser, const char* toHost);
  int ForwardStoredMessages(const char* name, const EMailAddr& address);
  // Expires one user's mail older than the cut-off, unless a POP3 session holds the mailbox: 0 or
  // the expiry's result.
  int ExpireUser(int32_t userId, uint32_t cutOff);
  // The clean sweep over every account (run by the scheduler).
  void ExpireMessages();

 private:
  int DeliverToMailbox(const char* name, const MessageId& id, uint32_t size, int32_t jobFlags, bool addRef,
                       const std::function<void(int code, const char* text)>& reply,
                       const MailboxCommit& commit);
  uint32_t SystemFlags() const { return m_links.systemFlags ? m_links.systemFlags() : 0; }
  bool ServerRunning() const { return m_links.serverRunning ? m_links.serverRunning() : true; }
  int RemoveEntry(int32_t userId, const MessageId& id);
  int ReadSenderInfo(POP3MsgList& listing);

  UserBase m_users;
  MailBox m_box;
  MainMsgBase* m_archive = nullptr;
  POP3LoginControl* m_logins = nullptr;
  POBoxLinks m_links;
};
