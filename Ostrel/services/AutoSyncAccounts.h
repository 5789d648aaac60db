// AutoSyncAccounts: keeps the mailboxes in step with the machine's user accounts, one pass per
// trigger (the scheduler's, every AutoSyncMailboxesPeriod hours and on SyncWindowsMailboxes). A pass
// runs only with SystemFlags 0x800: every user entitled to a mailbox (by the mail groups) gets one
// when SystemFlags has 0x10; a Windows-authenticated mailbox whose user is gone is deleted when this
// synchronisation made it, else disabled; one made here whose user lost the entitlement is deleted.
// A user list or group query that fails changes nothing. A mailbox is taken for a user who is gone
// only when the name service, asked for that user by name, finds no such account: a user it finds
// keeps the mailbox, and a lookup that fails changes nothing.
#pragma once
#include <memory>
#include <mutex>

#include "Ostrel/services/AutoSysAccountList.h"
#include "Ostrel/services/ServiceThread.h"

class AutoSyncAccounts : public ServiceThread {
 public:
  // Pass results.
  static constexpr int kPassDone = 0;
  static constexpr int kPassOff = 1;      // SystemFlags 0x800 clear
  static constexpr int kPassFailed = -1;  // users, groups, a user's lookup or mailboxes unreadable, or
                                          // the commit failed

  // The event starts signalled: the thread runs two passes right after it starts.
  explicit AutoSyncAccounts(VirtualAgent& site) : ServiceThread(site, true) {}

  // Asks for a synchronisation pass.
  virtual void Trigger() { Wake(); }
  // One pass on the calling thread; the counts of the lists applied go to lists when given.
  virtual int RunPass(AccountSyncLists* applied = nullptr);
  // Replaces where the users come from (tests); null returns to the account helper.
  void SetDirectory(std::shared_ptr<AccountDirectory> directory);

 protected:
  void run() override;

 private:
  std::shared_ptr<AccountDirectory> Directory(const char16_t* server);

  std::mutex m_directoryLock;
  std::shared_ptr<AccountDirectory> m_directory;
};
