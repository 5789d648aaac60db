// The record items of the mailbox aliases, auto-responders and documents (see MailServiceItems.h).
#include "MailServiceItems.h"

#include <cstdlib>
#include <cstring>

#include "TextUtil.h"

namespace {

// A heap copy of a text, or null for a blank one.
char* CopyOrNull(const char* text) { return IsBlank(text) ? nullptr : strdup(text); }

}  // namespace

// A name is refused when it is blank or longer than kMailServiceNameWidth, or when it holds both a
// single and a double quote; one kind of quote alone passes, so "o'neil" is usable.
bool MailServiceNameUsable(const char* name) {
  if (IsBlank(name) || std::strlen(name) > size_t(kMailServiceNameWidth)) return false;
  return !(std::strchr(name, '\'') && std::strchr(name, '"'));
}

// ---- MboxAliasItem ----

MboxAliasItem::~MboxAliasItem() { FreeFields(); }

// Init only nulls the four pointers and frees nothing, which is why Reset calls FreeFields before
// it.
void MboxAliasItem::Init() { USER = FULLNAME = FWDUSER = FWDHOST = nullptr; }

void MboxAliasItem::Reset() {
  FreeFields();
  Init();
}

// After normalising, a forward host without a forward user is dropped, so a record read with only
// FWDHOST set comes back with neither.
void MboxAliasItem::AfterRead() {
  NormalizeNameField(&USER);
  NormalizeNameField(&FWDUSER);
  NormalizeNameField(&FWDHOST);
  if (!FWDUSER) {
    std::free(FWDHOST);
    FWDHOST = nullptr;
  }
}

// Indices 0 to 3 describe the four text fields; any other index gives false.
bool MboxAliasItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&USER, ItemText, true, true}; return true;
    case 1: out = {&FULLNAME, ItemText, true, true}; return true;
    case 2: out = {&FWDUSER, ItemText, true, true}; return true;
    case 3: out = {&FWDHOST, ItemText, true, true}; return true;
  }
  return false;
}

// Both copies are made before the old texts are freed, so the item's own FWDUSER or FWDHOST can be
// passed back in. A blank argument becomes null.
void MboxAliasItem::SetForward(const char* user, const char* host) {
  char* newUser = CopyOrNull(user);
  char* newHost = CopyOrNull(host);
  std::free(FWDUSER);
  std::free(FWDHOST);
  FWDUSER = newUser;
  FWDHOST = newHost;
}

// ---- AutoMailItem ----

AutoMailItem::~AutoMailItem() { FreeFields(); }

// Unlike MboxAliasItem, Reset here only frees the fields and calls no Init.
void AutoMailItem::Reset() { FreeFields(); }

void AutoMailItem::AfterRead() {
  NormalizeNameField(&USER);
  NormalizeNameField(&DOCUNAME);
}

bool AutoMailItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&USER, ItemText, true, true}; return true;
    case 1: out = {&DOCUNAME, ItemText, true, true}; return true;
    case 2: out = {&FLAG, ItemNumber, true, true}; return true;
  }
  return false;
}

// ---- DocumentItem ----

DocumentItem::~DocumentItem() { FreeFields(); }

void DocumentItem::Reset() { FreeFields(); }

// The ids are ORed, so any one nonzero word sets HasContent; all three zero leave HasContent as it
// was and never clear it.
void DocumentItem::AfterRead() {
  // The console receives HasContent without the ids; the engine reads the ids from the table.
  if ((MSGID1 | MSGID2 | MSGID3) != 0) HasContent = 1;
  NormalizeNameField(&NAME);
}

bool DocumentItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&NAME, ItemText, true, true}; return true;
    case 1: out = {&REMARK, ItemText, true, true}; return true;
    // RETR_COUNT is described with its last flag false, and the three message ids with both flags
    // false, unlike the text fields and FLAG.
    case 2: out = {&RETR_COUNT, ItemNumber, true, false}; return true;
    case 3: out = {&FLAG, ItemNumber, true, true}; return true;
    case 4: out = {&MSGID1, ItemNumber, false, false}; return true;
    case 5: out = {&MSGID2, ItemNumber, false, false}; return true;
    case 6: out = {&MSGID3, ItemNumber, false, false}; return true;
  }
  return false;
}

// Only index 0 is an extra field, HasContent; any other index gives false.
bool DocumentItem::DescribeExtraField(int i, ItemFieldDesc& out) {
  if (i != 0) return false;
  out = {&HasContent, ItemNumber, true, false};
  return true;
}
