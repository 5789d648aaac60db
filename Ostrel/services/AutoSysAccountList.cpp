// The comparison of the machine's users with the mailboxes (see AutoSysAccountList.h).
#include "Ostrel/services/AutoSysAccountList.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "AccountHelperApi.h"
#include "UserBase.h"
#include "platform/accounts/LocalGroups.h"
#include "platform/accounts/LocalUsers.h"

namespace {

// Lowers each byte through unsigned char, so bytes above 0x7F do not reach tolower as negative
// values; for example "Alice" becomes "alice".
std::string Folded(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int HelperAccountDirectory::ListUsers(std::vector<std::string>& names) {
  return ListWindowsUsers(m_server, names);
}

int HelperAccountDirectory::Entitled(const std::string& user, uint32_t systemFlags) {
  return MailboxEntitlement(m_server, user.c_str(), systemFlags);
}

int HelperAccountDirectory::UserExists(const std::string& user) { return accounts::UserExists(user); }

// The helper counts as available only when its user-list entry point is set.
bool HelperAccountDirectory::Available() { return AccountHelperApi.WinGetUsersList != nullptr; }

int HelperAccountDirectory::CheckNameService(std::string& why) {
  auto failed = [&why](const std::string& what, int answer) {
    // A negative answer reports errno, or EIO when errno is zero; an answer of 0 reports "found
    // nothing". errno is cleared before each probe so an older value is not reported.
    why = what + (answer < 0 ? std::string(" failed (") + std::strerror(errno ? errno : EIO) + ")"
                             : " found nothing");
    return -1;
  };
  errno = 0;
  int answer = accounts::UserExists("root");
  // Each of the three probes must answer exactly 1; the first that does not returns -1 and skips
  // the rest.
  if (answer != 1) return failed("the lookup of the user root", answer);
  errno = 0;
  answer = accounts::UserIdExists(geteuid());
  if (answer != 1)
    return failed("the lookup of the user the site runs as (uid " + std::to_string(geteuid()) + ")", answer);
  errno = 0;
  accounts::GroupEntry group;
  answer = accounts::LookUpGroup(kHasMailboxGroup, group);
  if (answer != 1)
    return failed(std::string("the lookup of the group ") + accounts::GroupName(kHasMailboxGroup), answer);
  return 0;
}

int AutoSysAccountList::Load(AccountDirectory& directory, uint32_t systemFlags) {
  // The map is cleared first, so a failed load never leaves users from an earlier load.
  m_users.clear();
  std::vector<std::string> names;
  if (directory.ListUsers(names) != 0) return -1;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    const int entitled = directory.Entitled(name, systemFlags);
    // One failed entitlement query clears the whole map, so callers never see a partial user list.
    if (entitled < 0) {
      m_users.clear();
      return -1;
    }
    // Two users whose names differ in case only share one mailbox name: either may entitle it.
    Entry& entry = m_users[Folded(name)];
    // For example, "Bob" not entitled and "BOB" entitled give the entry "bob" marked entitled, in
    // either order.
    entry.entitled = entry.entitled || entitled == 1;
  }
  return 0;
}

size_t AutoSysAccountList::EntitledCount() const {
  size_t count = 0;
  for (const auto& [name, entry] : m_users) count += entry.entitled;
  return count;
}

bool AutoSysAccountList::Compare(const std::map<std::string, int32_t>& mailboxes, AccountSyncLists& lists) {
  for (const auto& [name, flags] : mailboxes) {
    // Only Windows-authenticated mailboxes are compared; every other mailbox is left alone.
    if (!(flags & kUserWindowsAuth)) continue;
    auto user = m_users.find(Folded(name));
    const bool created = flags & kUserWindowsExtra;
    // No such user: a mailbox made by the synchronisation is removed, and a hand-made one is
    // disabled unless it already is.
    if (user == m_users.end()) {
      if (created)
        lists.remove.push_back(name);
      else if (!(flags & kUserDisabled))
        lists.disable.push_back(name);
      continue;
    }
    // Marks that the user has a mailbox, so the loop below does not add one.
    user->second.seen = true;
    // A hand-made mailbox that the synchronisation disabled is enabled again now that its user is
    // listed.
    if (!created && (flags & kUserDisabled) && (flags & kUserSyncDisabled)) lists.enable.push_back(name);
    // A mailbox made here whose user is no longer entitled is removed; a hand-made one is kept.
    if (!user->second.entitled && created) lists.remove.push_back(name);
  }
  for (const auto& [name, entry] : m_users) {
    if (entry.entitled && !entry.seen && mailboxes.find(name) == mailboxes.end()) lists.add.push_back(name);
  }
  // The lists are appended to, not cleared; the result is true when any of them is non-empty.
  return !lists.Empty();
}
