// The POP3 robot's account item (see POP3AgentItem.h).
#include "POP3AgentItem.h"

#include <cstring>

#include "TextUtil.h"

namespace {
// Zeroes the string's bytes before clearing it, so an old password is not left behind in its
// buffer.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}
}  // namespace

POP3AgentItem::~POP3AgentItem() { Wipe(password); }

void POP3AgentItem::Reset() {
  Wipe(password);
  owner.clear();
  host.clear();
  user.clear();
  forward.Clear();
  flag = 0;
}

void POP3AgentItem::SetPassword(const char* clear) {
  Wipe(password);
  if (clear) password = clear;
}

void POP3AgentItem::SetAccount(const char* h, const char* u) {
  // Blank input is stored as empty; only the host is lower-cased, and the user keeps its case.
  host = IsBlank(h) ? "" : h;
  LowerCaseInPlace(host.data());
  user = IsBlank(u) ? "" : u;
}

bool POP3AgentItem::IsFetchable() const {
  // A password is not needed for the account to be fetchable.
  return !IsDisabled() && !host.empty() && !user.empty() && !forward.IsEmpty();
}
