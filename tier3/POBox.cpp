// The post office: user lookup and authentication, delivery into a mailbox under its quota, removal
// of entries with their archive references, account add and removal with the account's mail,
// forwarding of stored mail, and the expiry of old mail.
#include "POBox.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "AccountHelperApi.h"
#include "MainMsgBase.h"
#include "EMailAddr.h"
#include "GroupCommit.h"
#include "MailEnvelope.h"
#include "POP3LoginControl.h"
#include "POP3MsgList.h"
#include "Pause.h"
#include "StoreTime.h"
#include "SystemInfo.h"
#include "SystemTime.h"
#include "TableScopes.h"
#include "TextUtil.h"
#include "TraceLog.h"


namespace {

constexpr const char* kMailerDaemon = "MAILER-DAEMON";
constexpr int32_t kMaxDays = 730;

// The transaction of one post-office change: committed when the result is 0 or above, else rolled
// back; a failed commit turns the result into -1. Files whose last reference went inside it are
// deleted only once it has committed.
int Finish(MessageTransaction& tx, int result) {
  if (result < 0) {
    tx.Rollback();
    return result;
  }
  return tx.Commit() == 0 ? result : -1;
}

// A day limit: 1..730, else none (0).
int32_t DayLimit(int32_t days) { return days >= 1 && days <= kMaxDays ? days : 0; }

}  // namespace

bool LoginRefusalPause::Finish(uint32_t ms) const {
  const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Steady() - m_start).count();
  if (spent >= int64_t{ms}) return true;
  return SystemPause(uint32_t(int64_t{ms} - std::max<int64_t>(spent, 0)));
}

POBox::POBox() = default;
POBox::~POBox() = default;

int POBox::Open(std::string* why) { return GenericDatabase::OpenOrCreateTables({&m_users, &m_box}, why); }

int POBox::ResolveUser(const char* name, int32_t* userId, int32_t* userFlag) {
  if (!IsBlank(name) && strcasecmp(SkipBlanks(name), kMailerDaemon) == 0) {
    if (userId) *userId = 0;
    if (userFlag) *userFlag = 0;
    return 0;
  }
  return m_users.LookupUser(name, userId, userFlag);
}

int POBox::Authenticate(const char* name, const char* password) {
  const int rc = m_users.CheckPassword(name, password);
  switch (rc) {
    case UserBase::kPasswordOk:
      return 0;
    case UserBase::kUnknownUser:
    case UserBase::kWrongPassword:
    case UserBase::kDisabled:
      return 1;
    case UserBase::kCheckWindows:
      break;
    default:
      return -1;  // the table could not be read: an error, not a refusal
  }
  if (!(SystemFlags() & kSysFlagWindowsAuth) || !AccountHelperApi.WinCheckPassword) return 1;
  std::string user = name ? SkipBlanks(name) : "";
  LowerCaseInPlace(user.data());
  const uint32_t logon =
      AccountHelperApi.WinCheckPassword(m_links.windowsDomain.c_str(), user.c_str(), password ? password : "");
  if (logon == 0) return 0;
  TraceLog(TRACE_CORE, TRACE_WARNING, "Logon error. (%x)", logon);
  return 1;
}

int POBox::ChangePassword(const char* name, const char* newPassword) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  int rc = m_users.ChangePassword(name, newPassword);
  rc = Finish(tx, rc);
  const uint32_t flags = SystemFlags();
  if (rc == UserBase::kWindowsAccount && (flags & kSysFlagWindowsAuth) && (flags & kSysFlagChangeWindowsPassword)) {
    std::string user = SkipBlanks(name);
    LowerCaseInPlace(user.data());
    rc = ChangeWindowsPassword(AccountServerNameW, user.c_str(), newPassword ? newPassword : "");
  }
  return rc;
}

int POBox::GetMailboxSpace(const char* name, int32_t* userId, int64_t* space, int32_t* userFlag) {
  if (userId) *userId = 0;
  if (space) *space = -1;
  if (userFlag) *userFlag = 0;
  SmartRef<UserItem> item(new UserItem());
  item->SetName(name);
  if (!item->user) return 1;
  int rc;
  {
    AutoReadLock hold(m_users);
    rc = m_users.ReadItem(item.Get());
  }
  if (rc != 0) return rc;
  int64_t left = -1;
  if (item->maxSize > 0) {
    const int64_t used = m_box.UserUsage(item->userId, nullptr);
    if (used < 0) return -1;
    left = std::max<int64_t>(0, int64_t{item->maxSize} - used);
  }
  if (userId) *userId = item->userId;
  if (space) *space = left;
  if (userFlag) *userFlag = item->userFlag;
  return 0;
}

int POBox::DeliverToMailbox(const char* name, const MessageId& id, uint32_t size, int32_t jobFlags, bool addRef,
                            const std::function<void(int, const char*)>& reply) {
  return DeliverToMailbox(name, id, size, jobFlags, addRef, reply, nullptr);
}

int POBox::DeliverToMailbox(const char* name, const MessageId& id, uint32_t size, int32_t jobFlags,
                            bool addRef, const std::function<void(int, const char*)>& reply,
                            const MailboxCommit& commit) {
  if (size == 0) size = static_cast<uint32_t>(id.FileSize());
  // The POP3 size is counted now, while the file is at hand, and outside the shared commit.
  const int64_t pop3Size = m_links.pop3FileSize ? m_links.pop3FileSize(id) : MailBox::kPOP3SizeNotCounted;
  // The refusal of the last run of the change; given once the commit is over (a change of a group
  // whose commit failed runs again).
  int replyCode = 0;
  const char* replyText = nullptr;
  auto say = [&](int code, const char* text) {
    replyCode = code;
    replyText = text;
  };
  const std::function<int()> change = [&]() -> int {
    replyCode = 0;
    MessageTransaction tx;
    if (!tx.Begun()) {
      say(451, "Requested action aborted: local error in processing");
      return -1;
    }
    // The space check and the add run under the entry table's exclusive hold inside one transaction,
    // so two deliveries to one mailbox cannot both pass the check against the same usage.
    AutoWriteLock hold(m_box);
    int32_t userId = 0, flags = 0;
    int64_t space = -1;
    const int found = GetMailboxSpace(name, &userId, &space, &flags);
    if (found < 0) {
      say(451, "Requested action aborted: local error in processing");
      return Finish(tx, -1);
    }
    if (found != 0 || (flags & kUserDisabled)) {
      say(553, "Requested action not taken: mailbox name not allowed.");
      return Finish(tx, 1);
    }
    // A mailbox holds each message once (one entry, one UIDL), even when full.
    const int held = m_box.HasEntry(userId, id);
    if (held < 0) {
      say(451, "Requested action aborted: local error in processing");
      return Finish(tx, -1);
    }
    if (held == 0) return Finish(tx, kAlreadyHeld);
    if (space >= 0 && int64_t{size} >= space) {
      say(552, "Requested mail action aborted: exceeded storage allocation");
      return Finish(tx, 2);
    }
    int rc = m_box.AddEntry(userId, id, size, (jobFlags & 0x4) ? 1 : 0, pop3Size);
    if (rc != 0) {
      tx.Rollback();
      return rc;
    }
    if (addRef) {
      const int ref = m_archive ? m_archive->AddRef(id) : -1;
      if (ref < 0) {
        say(550, "Internal error. Stop further processing.");
        tx.Rollback();
        return kReferenceFailure;
      }
    }
    return Finish(tx, 0);
  };
  // Concurrent deliveries share one commit.
  const int rc = commit ? commit(change) : GroupCommit::Run(change);
  if (replyCode && reply) reply(replyCode, replyText);
  return rc;
}

int POBox::DeliverToMailbox(const char* name, const MessageId& id, MailSession* session, bool addRef) {
  return DeliverToMailbox(name, id, session, addRef, nullptr);
}

int POBox::DeliverToMailbox(const char* name, const MessageId& id, MailSession* session, bool addRef,
                            const MailboxCommit& commit) {
  if (!session) return DeliverToMailbox(name, id, 0, 0, addRef, nullptr, commit);
  return DeliverToMailbox(name, id, session->fileSize, static_cast<int32_t>(session->sendFlags), addRef,
                          [session](int code, const char* text) {
                            session->AddHostHistory(static_cast<uint16_t>(code), text);
                          },
                          commit);
}

int POBox::ReadSenderInfo(POP3MsgItem& entry) {
  if (!m_archive) return -1;
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(entry.id);
  const int rc = m_archive->ReadItem(item.Get());
  entry.senderRead = 1;
  if (rc == 0) {
    entry.sender.Set(item->FROMNAME, item->FROMHOST);
    entry.headerFlags = static_cast<uint32_t>(item->HDRFIELD) & 0x7FFFFFFFu;
    return 0;
  }
  entry.missing = 1;
  return rc < 0 ? -1 : 1;
}

int POBox::ReadSenderInfo(POP3MsgList& listing) {
  if (!m_archive) return -1;
  int result = 0;
  for (size_t i = 0; i < listing.Count(); ++i)
    if (ReadSenderInfo(listing[i]) < 0) result = -1;
  return result;
}

int POBox::ListMessages(const char* name, POP3MsgList& listing) {
  int32_t userId = 0;
  int rc = ResolveUser(name, &userId, nullptr);
  if (rc != 0) {
    listing.Clear();
    return rc;
  }
  rc = m_box.ListUser(userId, listing);
  if (rc == 0 && listing.Count() > 0) rc = ReadSenderInfo(listing);
  return rc;
}

int POBox::ListEntries(const char* name, POP3MsgList& listing) {
  int32_t userId = 0;
  const int rc = ResolveUser(name, &userId, nullptr);
  if (rc != 0) {
    listing.Clear();
    return rc;
  }
  return m_box.ListUser(userId, listing);
}

int POBox::ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing) {
  int32_t userId = 0;
  const int rc = ResolveUser(name, &userId, nullptr);
  if (rc != 0) {
    listing.reset();
    return rc;
  }
  return m_box.KeptListing(userId, listing);
}

int POBox::RemoveEntry(int32_t userId, const MessageId& id) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  int rc = m_box.DeleteEntry(userId, id);
  if (rc == 0 && m_archive) {
    const int released = m_archive->ReleaseOne(id);
    if (released < 0) rc = released;
  }
  return Finish(tx, rc);
}

int POBox::RemoveMessage(const char* name, const MessageId& id) {
  if (IsBlank(name)) return 0;
  int32_t userId = 0;
  const int rc = ResolveUser(name, &userId, nullptr);
  if (rc != 0) return rc;
  return RemoveMessageById(userId, id);
}

int POBox::RemoveMessageById(int32_t userId, const MessageId& id) {
  if (userId == 0) return 0;
  std::vector<int> results;
  const int rc = RemoveMessagesById(userId, {id}, &results);
  return rc < 0 ? rc : results[0];
}

int POBox::RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids, std::vector<int>* results) {
  std::vector<int> own;
  std::vector<int>& out = results ? *results : own;
  out.assign(ids.size(), 0);
  if (userId == 0 || ids.empty()) return 0;
  // Only a transaction of its own knows that the state it read is the one committed.
  const bool outermost = XbaseEngine::TransactionDepth(CurrentDatabaseContext()->kit) == 0;
  MessageTransaction tx;
  if (!tx.Begun()) {
    out.assign(ids.size(), -1);
    return -1;
  }
  MailBoxMark before, after;
  if (outermost) m_box.ReadMark(userId, &before);
  std::vector<MessageId> deleted;
  for (size_t i = 0; i < ids.size(); ++i) {
    out[i] = RemoveEntry(userId, ids[i]);
    if (out[i] == 0) deleted.push_back(ids[i]);
  }
  if (outermost) m_box.ReadMark(userId, &after);
  if (tx.Commit() != 0) {
    out.assign(ids.size(), -1);
    return -1;
  }
  if (outermost) m_box.KeepWithout(userId, before, after, deleted);
  return 0;
}

int POBox::DeleteUserMessages(const char* name) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  int32_t userId = 0;
  int rc = m_users.LookupUser(name, &userId, nullptr);
  // An account's mailbox cleared is a success, also when it held nothing.
  if (rc == 0) rc = std::min(m_box.DeleteUser(userId, m_archive), 0);
  return Finish(tx, rc);
}

int POBox::AddAccount(UserItem* item) {
  if (!item) return 1;
  item->AfterRead();
  if (!item->user) return 1;
  if (m_links.aliasExists && m_links.aliasExists(item->user)) return 1;
  DatabaseTransaction tx;
  if (!tx.Begun()) return -1;
  const int rc = m_users.AddAccount(item);
  if (rc != 0) {
    tx.Rollback();
    return rc;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int POBox::RemoveAccount(const char* name) {
  if (IsBlank(name)) return 1;
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  int32_t userId = 0;
  const int found = m_users.LookupUser(name, &userId, nullptr);
  if (found < 0) return Finish(tx, found);
  // The account's mail and its usage record go with it.
  if (found == 0 && (m_box.DeleteUser(userId, m_archive) < 0 || m_box.DeleteUsage(userId) != 0))
    return Finish(tx, -1);
  return Finish(tx, m_users.DeleteAccount(name));
}

int POBox::SetForwarding(const char* name, int mode, const char* fwdUser, const char* fwdHost) {
  if (IsBlank(fwdUser) || (mode != 1 && mode != 2)) {
    mode = 0;
    fwdUser = fwdHost = nullptr;
  }
  return m_users.SetForwarding(name, mode, fwdUser, fwdHost);
}

int POBox::SetForwarding(const char* name, int mode, const EMailAddr& address) {
  return SetForwarding(name, mode, address.LocalPart(), address.Host());
}

int POBox::ForwardStoredMessages(const char* name, const EMailAddr& address) {
  return ForwardStoredMessages(name, address.LocalPart(), address.Host());
}

int POBox::ToggleWindowsAuth(const char* name) { return m_users.ToggleWindowsAuth(name); }

int POBox::ListAccounts(GenericDatabaseItemArray& list) {
  const int rc = m_users.LoadAllShared(list);
  if (rc != 0) return rc;
  for (GenericDatabaseItem* item : list) {
    auto* user = static_cast<UserItem*>(item);
    user->messageCount = m_box.CountUser(user->userId);
  }
  return 0;
}

int POBox::ForwardStoredMessages(const char* name, const char* toUser, const char* toHost) {
  if (IsBlank(name)) return 1;
  std::string user = IsBlank(toUser) ? "" : toUser;
  std::string host = IsBlank(toHost) ? "" : toHost;
  if (user.empty()) {
    int32_t flags = 0;
    const int rc = m_users.GetForwarding(name, user, host, &flags);
    if (rc != 0) return rc;
  }
  if (user.empty()) return 2;
  if (!m_links.queueStoredMessage) return -1;
  int32_t userId = 0;
  POP3MsgList listing;
  int rc = ResolveUser(name, &userId, nullptr);
  if (rc == 0) rc = m_box.ListUser(userId, listing);
  if (listing.Count() == 0) return rc;
  // Each message's job and the removal of its entry are one level of one change: no delivery of the
  // job (to this mailbox too) runs before the entry is gone, so it never finds the message held
  // here. A message whose job cannot be queued, or whose entry is gone already, stays as it was.
  const int committed = GroupCommit::Run([&]() -> int {
    for (size_t i = 0; i < listing.Count(); ++i) {
      const MessageId id = listing[i].id;
      MessageTransaction level;
      if (!level.Begun()) return -1;
      // The job's reference is taken before the entry's is released, so the count never reaches 0.
      if (m_links.queueStoredMessage(user.c_str(), host.c_str(), id, 0, 4) != 0 || RemoveEntry(userId, id) != 0) {
        level.Rollback();
        continue;
      }
      if (level.Commit() != 0) return -1;
    }
    return 0;
  });
  return committed < 0 ? -1 : rc;
}

int POBox::ExpireUser(int32_t userId, uint32_t cutOff) {
  AutoWriteLock hold(*this);
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  if (m_logins) {
    POP3_Session* holder = m_logins->Lock(userId, nullptr);
    if (holder) {
      // A logged-in user's mailbox is left alone until the next sweep.
      holder->Release();
      return Finish(tx, 0);
    }
  }
  const int rc = m_box.ExpireUser(userId, cutOff, m_archive);
  if (m_logins) m_logins->Remove(userId);
  if (rc == 0) return Finish(tx, 0);
  tx.Rollback();
  return rc;
}

void POBox::ExpireMessages() {
  if (!ServerRunning()) return;
  const int32_t serverDays = DayLimit(m_links.maxExpiryDay ? m_links.maxExpiryDay() : 0);
  // Ages are counted to a time the site can vouch for, not to a clock that jumped ahead.
  const std::optional<int64_t> now = m_links.expiryNow ? m_links.expiryNow() : Clock::NowSeconds();
  if (!now) {
    TraceLog(TRACE_CORE, TRACE_WARNING,
             "Clean sweep: the site cannot tell the time it may count ages to; nothing expired");
    return;
  }
  std::vector<UserExpiryInfo> accounts;
  if (m_users.ListExpiry(accounts) != 0) return;
  for (const UserExpiryInfo& account : accounts) {
    if (!ServerRunning()) return;
    const int32_t accountDays = DayLimit(account.maxDay);
    int32_t days = serverDays;
    if (accountDays != 0 && (days == 0 || accountDays < days)) days = accountDays;
    if (days == 0) continue;
    SYSTEMTIME cut{};
    StoreTimeToSystemTime(&cut, static_cast<StoreTime>(*now - kStoreTimeEpoch));
    SystemTimeSubtractDays(&cut, days);
    ExpireUser(account.userId, SystemTimeToStoreTime(cut));
  }
}
