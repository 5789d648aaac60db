// AutoSyncAccounts: keeps the mailboxes in step with the machine's user accounts, one pass per
// trigger (the scheduler's, every AutoSyncMailboxesPeriod hours and on SyncWindowsMailboxes). A pass
// runs only with SystemFlags 0x800: every user entitled to a mailbox (by the mail groups) gets one
// when SystemFlags has 0x10; a Windows-authenticated mailbox whose user is gone is deleted when this
// synchronisation made it, else disabled; one made here whose user lost the entitlement is deleted.
// A user list or group query that fails changes nothing. A mailbox is taken for a user who is gone
// only when the name service, asked for that user by name, finds no such account: a user it finds
// keeps the mailbox, and a lookup that fails changes nothing.
//
// A source that cannot be loaded answers "no entry" to every lookup, so a pass first checks that the
// name service answers (the directory's CheckNameService), and changes nothing when it does not, when
// the user list is empty, or (members of HASMAILBOX entitled) when no user is entitled; it says why in
// the trace and the event log. A pass that would delete more than kMaxUnconfirmedDeletions mailboxes,
// or more than one and more than a tenth of those the synchronisation made, is held (nothing changes,
// the event log says so) until ConfirmDeletions lets the next pass run whole. A hand-made mailbox the
// synchronisation disabled (kUserSyncDisabled) is enabled again when its user is back.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "Ostrel/services/AutoSysAccountList.h"
#include "Ostrel/services/ServiceThread.h"

class AutoSyncAccounts : public ServiceThread {
 public:
  // Pass results.
  static constexpr int kPassDone = 0;
  static constexpr int kPassOff = 1;      // SystemFlags 0x800 clear
  static constexpr int kPassHeld = 2;     // too many deletions without a confirmation: nothing changed
  static constexpr int kPassFailed = -1;  // the name service does not answer, users, groups, a user's
                                          // lookup or mailboxes unreadable, an empty user list or no
                                          // entitled user, or the commit failed

  // The most deletions a pass makes without a confirmation (see also the tenth of the made ones).
  static constexpr size_t kMaxUnconfirmedDeletions = 5;

  // The event starts signalled: the thread runs two passes right after it starts.
  explicit AutoSyncAccounts(VirtualAgent& site) : ServiceThread(site, true) {}

  // Asks for a synchronisation pass.
  virtual void Trigger() { Wake(); }
  // One pass on the calling thread; the counts of the lists applied go to lists when given.
  virtual int RunPass(AccountSyncLists* applied = nullptr);
  // Lets the next pass delete whatever it finds to delete (the operator's word after a held pass). The
  // confirmation is used up by the next pass, whatever it does.
  virtual void ConfirmDeletions() { m_confirmed.store(true); }
  // Replaces where the users come from (tests); null returns to the account helper.
  void SetDirectory(std::shared_ptr<AccountDirectory> directory);

 protected:
  void run() override;

 private:
  std::shared_ptr<AccountDirectory> Directory(const char16_t* server);

  std::atomic<bool> m_confirmed{false};
  std::mutex m_directoryLock;
  std::shared_ptr<AccountDirectory> m_directory;
};
