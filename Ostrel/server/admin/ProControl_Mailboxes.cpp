// ProControl: the mailbox commands (accounts of the site's post office).
#include <cstring>
#include <string>

#include "GenericDatabaseItem.h"
#include "POBox.h"
#include "UserBase.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"

namespace {

// Clears a secret read from the link once it is no longer needed.
struct WipedText {
  std::string text;
  // Only the bytes up to size are cleared, and explicit_bzero is used so the clearing is not
  // dropped as a dead store.
  ~WipedText() {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
  }
};

}  // namespace

void ProControl::ListMailboxes() {
  SendRecords("mailboxes", [&](GenericDatabaseItemArray& list) { return Agent().PostOffice().ListAccounts(list); });
}

void ProControl::AddMailbox() {
  SmartRef<UserItem> item(new UserItem());
  if (!ReadRecord(item.Get())) return;
  // A negative result from AddAccount is a table error: kStatusTableError is answered and logged
  // as mailbox-add. Any other nonzero result is a plain refusal.
  ReplyTableAware("mailbox-add", [&] { return Agent().PostOffice().AddAccount(item.Get()); });
}

void ProControl::DeleteMailbox() {
  std::string name;
  if (!ReadText(name, true)) return;
  // Removal goes through the server object itself, not the post office.
  Reply([&] { return Agent().RemoveMailbox(name.c_str()); });
}

void ProControl::SetMailboxPassword() {
  std::string name;
  WipedText password;
  // The password keeps its case and is wiped when the handler returns, also after a failed read.
  if (!ReadText(name, true) || !ReadText(password.text)) return;
  Reply([&] { return Agent().PostOffice().ChangePassword(name.c_str(), password.text.c_str()); });
}

void ProControl::SetMailboxForwarding() {
  int32_t mode = 0;
  std::string name, user, host;
  // Read order: mode, mailbox name, then the forwarding address.
  if (!ReadNumber(mode) || !ReadText(name, true) || !ReadAddress(user, host)) return;
  Reply([&] {
    // An empty name is refused with 1 before SetForwarding is called.
    if (name.empty()) return 1;
    return Agent().PostOffice().SetForwarding(name.c_str(), mode, user.c_str(), host.c_str());
  });
}

void ProControl::ClearMailbox() {
  std::string name;
  if (!ReadText(name, true)) return;
  Reply([&] { return Agent().PostOffice().DeleteUserMessages(name.c_str()); });
}

void ProControl::ToggleWindowsAccount() {
  std::string name;
  if (!ReadText(name, true)) return;
  Reply([&] { return Agent().PostOffice().ToggleWindowsAuth(name.c_str()); });
}

void ProControl::SetMailboxSizeLimit() {
  std::string name;
  int32_t bytes = 0;
  if (!ReadText(name, true) || !ReadNumber(bytes)) return;
  // The byte count is passed on as read, a signed 32-bit number.
  Reply([&] { return Agent().Accounts().SetMaxSize(name.c_str(), bytes); });
}

void ProControl::SetMailboxFlags() {
  std::string name;
  int32_t mask = 0, value = 0;
  if (!ReadText(name, true) || !ReadNumber(mask) || !ReadNumber(value)) return;
  Reply([&] { return Agent().SetMailboxFlags(name.c_str(), mask, value); });
}

void ProControl::UpdateMailbox() {
  SmartRef<UserItem> item(new UserItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] { return Agent().Accounts().UpdateAccount(item.Get()); });
}

void ProControl::RemailMailbox() {
  std::string name, user, host;
  if (!ReadText(name, true) || !ReadAddress(user, host)) return;
  Reply([&] {
    return Agent().PostOffice().ForwardStoredMessages(name.c_str(), user.c_str(), host.c_str());
  });
}
