// The account synchronisation's thread and pass (see AutoSyncAccounts.h).
#include "Ostrel/services/AutoSyncAccounts.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "DatabaseContext.h"
#include "POBox.h"
#include "SystemFlags.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

constexpr const char* kAutoCreatedName = "Auto created";

// Leaves in names (mailboxes to delete or disable) those whose user is surely gone, and those whose
// user is listed (they lost the entitlement). A user the name service still finds stays with its
// mailbox: the list missed it (a walk cut short, a name service that does not list its users). False
// when a lookup failed: nobody can then tell whether that user is gone.
bool KeepUsersThatAreThere(AccountDirectory& directory, const AutoSysAccountList& users,
                           std::vector<std::string>& names) {
  bool told = true;
  std::erase_if(names, [&](const std::string& name) {
    if (!told || users.Users().count(Lower(name)) != 0) return false;
    errno = 0;
    const int there = directory.UserExists(name);
    if (there == 0) return false;
    if (there > 0) {
      TraceLog(TRACE_CORE, TRACE_WARNING,
               "Account synchronisation: the mailbox %s is kept: its user is there though the user list did "
               "not show it",
               name.c_str());
      return true;
    }
    TraceLog(TRACE_CORE, TRACE_WARNING,
             "Account synchronisation skipped: whether the user %s is gone cannot be told (%s)", name.c_str(),
             std::strerror(errno ? errno : EIO));
    told = false;
    return false;
  });
  return told;
}

// Whether deleting that many of the mailboxes the synchronisation made needs the operator's word: more
// than a few, or more than one and more than a tenth of them.
bool DeletionsNeedConfirmation(size_t deletions, size_t made) {
  return deletions > AutoSyncAccounts::kMaxUnconfirmedDeletions || (deletions > 1 && deletions * 10 > made);
}

// The first few names of a list, for a log line.
std::string NameSample(const std::vector<std::string>& names) {
  constexpr size_t kShown = 10;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kShown) text += ", ...";
  return text;
}

}  // namespace

void AutoSyncAccounts::SetDirectory(std::shared_ptr<AccountDirectory> directory) {
  std::lock_guard<std::mutex> hold(m_directoryLock);
  m_directory = std::move(directory);
}

std::shared_ptr<AccountDirectory> AutoSyncAccounts::Directory(const char16_t* server) {
  std::lock_guard<std::mutex> hold(m_directoryLock);
  if (m_directory) return m_directory;
  return std::make_shared<HelperAccountDirectory>(server);
}

void AutoSyncAccounts::run() {
  while (!ShouldStop()) {
    RunPass();
    if (ShouldStop()) break;
    WaitForWake(QV_INFINITE);
  }
}

int AutoSyncAccounts::RunPass(AccountSyncLists* applied) {
  // A confirmation given before this pass is this pass's, used or not.
  const bool confirmed = m_confirmed.exchange(false);
  uint32_t flags = 0;
  bool domain = false;
  {
    auto settings = Site().Settings();
    flags = uint32_t(settings->SystemFlags);
    domain = settings->LoginDomain && LocalDomainName[0] && strcasecmp(settings->LoginDomain, LocalDomainName) == 0;
  }
  if (!(flags & kSysFlagSyncWindowsAccounts)) return kPassOff;

  // Users of the domain controller when the site logs on to the machine's domain, else of this machine.
  std::shared_ptr<AccountDirectory> directory = Directory(domain ? AccountServerNameW : LocalComputerNameW);
  if (!directory->Available()) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Account synchronisation skipped: no account helper is installed");
    return kPassFailed;
  }
  AutoSysAccountList users;
  if (users.Load(*directory, flags) != 0) {
    TraceAndWarn(TRACE_WARNING,
                 "Account synchronisation skipped, nothing changed: the user accounts or their groups could "
                 "not be read");
    return kPassFailed;
  }
  // Before anything is taken away: a name service that cannot be asked answers "no entry" everywhere.
  std::string why;
  if (directory->CheckNameService(why) != 0) {
    TraceAndWarn(
        TRACE_WARNING,
        "Account synchronisation skipped, nothing changed: the name service does not answer: " + why);
    return kPassFailed;
  }
  // An empty answer where users were is no proof that they are gone.
  if (users.Users().empty()) {
    TraceAndWarn(TRACE_WARNING, "Account synchronisation skipped, nothing changed: the user list is empty");
    return kPassFailed;
  }
  if (!(flags & kSysFlagExcludeNoMailboxGroup) && users.EntitledCount() == 0) {
    TraceAndWarn(
        TRACE_WARNING,
        std::string("Account synchronisation skipped, nothing changed: no user is a member of the group ") +
            Lower(kHasMailboxGroup));
    return kPassFailed;
  }
  std::map<std::string, int32_t> mailboxes;
  if (Site().Accounts().LoadNameFlags(mailboxes) != 0) {
    TraceAndWarn(TRACE_WARNING,
                 "Account synchronisation skipped, nothing changed: the mailboxes could not be read");
    return kPassFailed;
  }
  AccountSyncLists lists;
  users.Compare(mailboxes, lists);
  if (!KeepUsersThatAreThere(*directory, users, lists.remove) ||
      !KeepUsersThatAreThere(*directory, users, lists.disable))
    return kPassFailed;
  if (!(flags & kSysFlagWindowsAuth)) lists.add.clear();
  if (lists.Empty()) {
    TraceLog(TRACE_CORE, TRACE_INFO, "Account synchronisation: nothing to change");
    return kPassDone;
  }

  size_t made = 0;
  for (const auto& [name, userFlag] : mailboxes)
    made += (userFlag & kUserWindowsAuth) && (userFlag & kUserWindowsExtra);
  if (!confirmed && DeletionsNeedConfirmation(lists.remove.size(), made)) {
    TraceAndWarn(TRACE_WARNING, "Account synchronisation held, nothing changed: it would delete " +
                                    std::to_string(lists.remove.size()) + " of the " + std::to_string(made) +
                                    " mailboxes it made (" + NameSample(lists.remove) +
                                    "); call SyncWindowsMailboxes with the word confirm to let it");
    return kPassHeld;
  }

  DatabaseTransaction tx;
  if (!tx.Begun()) return kPassFailed;
  // A single account that cannot be changed does not stop the pass.
  const int32_t disabled = kUserDisabled | kUserSyncDisabled;
  for (const std::string& name : lists.disable) Site().Accounts().SetFlags(name.c_str(), disabled, disabled);
  for (const std::string& name : lists.enable) Site().Accounts().SetFlags(name.c_str(), disabled, 0);
  for (const std::string& name : lists.remove) Site().PostOffice().RemoveAccount(name.c_str());
  for (const std::string& name : lists.add) {
    SmartRef<UserItem> item(new UserItem());
    item->SetName(name.c_str());
    item->fullName = strdup(kAutoCreatedName);
    item->maxSize = -1;
    item->maxDay = -1;
    item->userFlag = kUserWindowsAuth | kUserWindowsExtra;
    Site().PostOffice().AddAccount(item.Get());
  }
  if (tx.Commit() != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Account synchronisation: the changes could not be stored");
    return kPassFailed;
  }
  TraceLog(TRACE_CORE, TRACE_INFO,
           "Account synchronisation: %zu added, %zu disabled, %zu deleted, %zu enabled again",
           lists.add.size(), lists.disable.size(), lists.remove.size(), lists.enable.size());
  if (applied) *applied = lists;
  return kPassDone;
}
