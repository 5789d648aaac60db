// The account synchronisation's thread and pass (see AutoSyncAccounts.h).
#include "Ostrel/services/AutoSyncAccounts.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <string>

#include "DatabaseContext.h"
#include "POBox.h"
#include "SystemFlags.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

constexpr const char* kAutoCreatedName = "Auto created";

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
  AutoSysAccountList users;
  if (users.Load(*directory, flags) != 0) {
    TraceLog(TRACE_CORE, TRACE_WARNING,
             "Account synchronisation skipped: the user accounts or their groups could not be read");
    return kPassFailed;
  }
  std::map<std::string, int32_t> mailboxes;
  if (Site().Accounts().LoadNameFlags(mailboxes) != 0) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Account synchronisation skipped: the mailboxes could not be read");
    return kPassFailed;
  }
  AccountSyncLists lists;
  if (!users.Compare(mailboxes, lists)) return kPassDone;
  if (!(flags & kSysFlagWindowsAuth)) lists.add.clear();

  DatabaseTransaction tx;
  if (!tx.Begun()) return kPassFailed;
  // A single account that cannot be changed does not stop the pass.
  for (const std::string& name : lists.disable) Site().Accounts().SetFlags(name.c_str(), kUserDisabled, kUserDisabled);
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
  TraceLog(TRACE_CORE, TRACE_INFO, "Account synchronisation: %zu added, %zu disabled, %zu deleted", lists.add.size(),
           lists.disable.size(), lists.remove.size());
  if (applied) *applied = lists;
  return kPassDone;
}
