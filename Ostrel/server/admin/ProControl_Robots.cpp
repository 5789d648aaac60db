// ProControl: the POP3 robot commands (remote accounts the robot collects mail from). An account is
// named by its address: the login name, then the POP3 server's host.
#include <cstring>
#include <string>

#include "POP3AgentItem.h"
#include "SocketObject.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"
#include "Ostrel/services/POP3AgentBase.h"

namespace {

// A secret read from the link, wiped once it is no longer needed.
struct WipedText {
  // Holds the secret for as long as its owner's scope lasts; the destructor below zeroes it.
  std::string text;
  ~WipedText() {
    // Runs before the string's own destructor frees the buffer, so the bytes read from the link
    // are zeroed in place; an empty string skips the call.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
  }
};

// An account address as read from the link.
struct Account {
  std::string user, host;
  // SetAccount takes the host first and then the user, the reverse of the order the address is
  // read from the link.
  void Into(POP3AgentItem& item) const { item.SetAccount(host.c_str(), user.c_str()); }
};

}  // namespace

void ProControl::ListPOP3Robots() {
  POP3AgentList list;
  // When the guarded load returns below zero, only the unreadable reply goes out and no count is
  // written.
  if (Guarded([&] { return Agent().POP3RobotAccounts().LoadAll(list); }) < 0)
    return WriteUnreadable("POP3 robot accounts");
  SocketObject* s = Socket();
  // The reply is the count, then for each account its flag, its address and its forward address;
  // any failed write aborts the link, since the peer would be left reading a partial list.
  if (s->WriteUInt32(static_cast<uint32_t>(list.size())) < 0) return Abort();
  for (const SmartRef<POP3AgentItem>& item : list) {
    if (s->WriteInt32(item->flag) < 0 || SocketWriteMailAddress(s, item->user.c_str(), item->host.c_str()) < 0 ||
        SocketWriteMailAddress(s, item->forward.LocalPart(), item->forward.Host()) < 0) {
      return Abort();
    }
  }
  if (s->Flush() < 0) Abort();
}

void ProControl::AddPOP3Robot() {
  SmartRef<POP3AgentItem> item(new POP3AgentItem());
  int32_t flag = 0;
  Account account, forward;
  WipedText password;
  // Read order here is flag, forward address, account address, password; any read that fails
  // returns without a reply.
  if (!ReadNumber(flag) || !ReadAddress(forward.user, forward.host) || !ReadAddress(account.user, account.host) ||
      !ReadText(password.text)) {
    return;
  }
  account.Into(*item);
  item->flag = flag;
  // An empty forward user leaves the item's forward unset.
  if (!forward.user.empty()) item->forward.Set(forward.user.c_str(), forward.host.c_str());
  item->SetPassword(password.text.c_str());
  Reply([&] {
    // A blank host or user is refused with 1 inside the reply, so the table is never asked to add
    // it.
    if (item->host.empty() || item->user.empty()) return 1;
    return Agent().POP3RobotAccounts().AddAccount(item.Get());
  });
}

void ProControl::DeletePOP3Robot() {
  Account account;
  if (!ReadAddress(account.user, account.host)) return;
  POP3AgentItem item;
  account.Into(item);
  Reply([&] { return Agent().POP3RobotAccounts().DeleteAccount(&item); });
}

void ProControl::SetPOP3RobotPassword() {
  Account account;
  WipedText password;
  if (!ReadAddress(account.user, account.host) || !ReadText(password.text)) return;
  POP3AgentItem item;
  account.Into(item);
  item.SetPassword(password.text.c_str());
  Reply([&] { return Agent().POP3RobotAccounts().SetPassword(&item); });
}

void ProControl::SetPOP3RobotForwarding() {
  Account account, forward;
  if (!ReadAddress(account.user, account.host) || !ReadAddress(forward.user, forward.host)) return;
  POP3AgentItem item;
  account.Into(item);
  // As in AddPOP3Robot, an empty forward user leaves the forward unset, and SetForward receives it
  // that way.
  if (!forward.user.empty()) item.forward.Set(forward.user.c_str(), forward.host.c_str());
  Reply([&] { return Agent().POP3RobotAccounts().SetForward(&item); });
}

void ProControl::SetPOP3RobotFlags() {
  Account account;
  int32_t mask = 0, value = 0;
  // The mask and value are passed to SetFlags exactly as read.
  if (!ReadAddress(account.user, account.host) || !ReadNumber(mask) || !ReadNumber(value)) return;
  POP3AgentItem item;
  account.Into(item);
  Reply([&] { return Agent().POP3RobotAccounts().SetFlags(&item, mask, value); });
}
