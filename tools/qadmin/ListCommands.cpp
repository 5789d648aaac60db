// qadmin's mailing-list and member commands. Lists are named by their title on the command line and
// found by number through the server's list of lists.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "EMailAddr.h"
#include "MailingListTables.h"
#include "NamedEntry.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

const char* Text(const char* t) { return t ? t : ""; }

// The list titled `title` (a reference kept by the caller's array): kDone, kRefused when there is no
// such list, kFailed when the connection was lost or the site could not read its lists.
int FindList(Context& c, const std::string& title, GenericDatabaseItemArray& lists, MailingListItem*& found,
             const char* what) {
  // Cleared first, so on every failure path the caller sees null rather than an entry from an
  // earlier look.
  found = nullptr;
  // The caller's array is filled here and must outlive every use of found, since found points at
  // one of its entries; a negative result from Fetched goes to LookFailed with the command's name.
  if (const int fetched = Fetched(c.stub, c.stub.ListMailingLists(lists)); fetched < 0)
    return LookFailed(fetched, what);
  found = NamedEntry(lists, &MailingListItem::TITLE_TEXT, title);
  if (found) return kDone;
  return Fail(kRefused, std::string(what) + ": no mailing list " + title);
}

// Whether the server has a list of that title (any case): 1, 0, or -1 when the link failed.
int ListExists(Context& c, const std::string& title) {
  GenericDatabaseItemArray lists;
  // The raw result of ListMailingLists is checked here, not passed through Fetched, so only a
  // negative return counts as a failure.
  if (c.stub.ListMailingLists(lists) < 0) return -1;
  return NamedEntry(lists, &MailingListItem::TITLE_TEXT, title) ? 1 : 0;
}

// Whether user@host is a member of the list: a look.
int IsMember(Context& c, int32_t token, const std::string& user, const std::string& host) {
  std::vector<SubscriberItem> members;
  // A negative result from Fetched is returned unchanged so that MemberChange can hand it to
  // LookFailed.
  if (const int fetched = Fetched(c.stub, c.stub.ListMailingListMembers(token, members)); fetched < 0)
    return fetched;
  for (const SubscriberItem& m : members)
    if (strcasecmp(m.localPart.c_str(), user.c_str()) == 0 && strcasecmp(m.host.c_str(), host.c_str()) == 0) return 1;
  return 0;
}

int ListList(Context& c) {
  // args[0] is the command word itself, so a size of 1 means that no argument was given.
  if (c.args.size() != 1) return Fail(kUsageError, "list-list takes no argument");
  GenericDatabaseItemArray lists;
  if (const int verdict = Verdict(c.stub, c.stub.ListMailingLists(lists), "list-list"); verdict != kDone)
    return verdict;
  if (lists.Count() == 0) SayEmpty("no mailing lists");
  for (GenericDatabaseItem* item : lists) {
    auto* l = static_cast<MailingListItem*>(item);
    // One tab-separated line per list. TITLE_PASS is printed as the owner, which list-set changes
    // with password=, and the flags are printed as three hex digits, so flags 5 prints as 0x005.
    std::printf("%d\t%s\towner=%s\tflags=0x%03X\tsubscribe-document=%s\tunsubscribe-document=%s\n", l->TITLE_TOKE,
                Text(l->TITLE_TEXT), Text(l->TITLE_PASS), unsigned(l->TITLE_FLAG), Text(l->SUB_DOCU),
                Text(l->UNSUB_DOCU));
  }
  return kDone;
}

int ListAdd(Context& c) {
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, "list-add: a list name is needed");
  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle(c.args[1].c_str());
  // The server's answer is kept as an Answer so that the cause can be looked up before Outcome
  // reports it.
  const Answer rc = Took(c.stub, c.stub.AddMailingList(item.Get()));
  // Only after a refusal does a second look ask whether a list of that title exists. When it does
  // not, or the look fails, the reason stays empty and Outcome gets no cause.
  const std::string why = rc.Refused() && ListExists(c, c.args[1]) == 1
                              ? "a mailing list " + LowerCase(c.args[1]) + " exists"
                              : "";
  // The number shown is read from the item after AddMailingList has been given it.
  return Outcome(rc, "list-add",
                 "mailing list " + LowerCase(c.args[1]) + " added (number " + std::to_string(item->TITLE_TOKE) + ")",
                 why);
}

int ListDelete(Context& c) {
  if (c.args.size() != 2) return Fail(kUsageError, "list-delete: a list name is needed");
  GenericDatabaseItemArray lists;
  MailingListItem* list = nullptr;
  const int rc = FindList(c, c.args[1], lists, list, "list-delete");
  if (rc != kDone) return rc;
  // The deletion goes by the list's number, and the message shows the title as the server stores
  // it, not as it was typed.
  return Outcome(c.stub, c.stub.DeleteMailingList(list->TITLE_TOKE), "list-delete",
                 std::string("mailing list ") + Text(list->TITLE_TEXT) + " deleted, with its members");
}

int ListRename(Context& c) {
  // Only NEW is checked for emptiness here; an empty OLD ends in FindList's "no mailing list"
  // refusal.
  if (c.args.size() != 3 || c.args[2].empty()) return Fail(kUsageError, "list-rename: OLD and NEW names are needed");
  GenericDatabaseItemArray lists;
  MailingListItem* list = nullptr;
  const int rc = FindList(c, c.args[1], lists, list, "list-rename");
  if (rc != kDone) return rc;
  // The stored title is copied out of the fetched entry before the rename, for the message.
  const std::string old = Text(list->TITLE_TEXT);
  const Answer renamed = Took(c.stub, c.stub.RenameMailingList(list->TITLE_TOKE, c.args[2].c_str()));
  // A refused rename is explained only when a list with the new title is found.
  const std::string why = renamed.Refused() && ListExists(c, c.args[2]) == 1
                              ? "a mailing list " + LowerCase(c.args[2]) + " exists"
                              : "";
  return Outcome(renamed, "list-rename", "mailing list " + old + " renamed " + LowerCase(c.args[2]), why);
}

bool ParseNumber(const std::string& text, int32_t& value) {
  // The empty text is rejected here because strtoll would leave end at the first character, which
  // is the terminator, and the empty text would pass as 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x1F" is read as hex, "017" as octal and "31" as decimal.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // Trailing characters are refused. The range accepts both signed and unsigned 32-bit values,
  // from INT32_MIN up to 0xFFFFFFFF.
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > 0xFFFFFFFFLL) return false;
  // Values above INT32_MAX keep their bit pattern through uint32_t, so 0xFFFFFFFF is stored as -1.
  value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

// password=OWNER, flags=N (decimal or 0x hex, the whole value), subscribe-document=NAME,
// unsubscribe-document=NAME; an empty value clears a text.
int ListSet(Context& c) {
  if (c.args.size() < 3) return Fail(kUsageError, "list-set: a list name and KEY=VALUE settings are needed");
  bool setOwner = false, setFlags = false, setDocs = false;
  std::string owner, subDoc, unsubDoc;
  bool haveSub = false, haveUnsub = false;
  int32_t flags = 0;
  // Every setting is parsed and checked before the server is contacted, so a bad word fails
  // without any change. When a key is repeated, the last value wins.
  for (size_t i = 2; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    // The split is at the first '=', so the value itself may contain '='. For example,
    // "password=a=b" sets the owner text "a=b".
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return Fail(kUsageError, "list-set: KEY=VALUE expected: " + a);
    const std::string key = a.substr(0, eq), value = a.substr(eq + 1);
    if (key == "password") {
      setOwner = true;
      owner = value;
    } else if (key == "flags") {
      if (!ParseNumber(value, flags)) return Fail(kUsageError, "list-set: flags must be a number: " + value);
      setFlags = true;
    } else if (key == "subscribe-document") {
      setDocs = haveSub = true;
      subDoc = value;
    } else if (key == "unsubscribe-document") {
      setDocs = haveUnsub = true;
      unsubDoc = value;
    } else {
      return Fail(kUsageError, "list-set: unknown setting " + key);
    }
  }
  // The list is looked up only after all the words have been accepted.
  GenericDatabaseItemArray lists;
  MailingListItem* list = nullptr;
  int rc = FindList(c, c.args[1], lists, list, "list-set");
  if (rc != kDone) return rc;
  const int32_t token = list->TITLE_TOKE;
  // Password, flags and documents go to the server as separate calls, in that order. A failure
  // stops the remaining calls, but any earlier call stays applied.
  if (setOwner) {
    rc = Verdict(c.stub, c.stub.SetMailingListPassword(token, owner.c_str()), "list-set password");
    if (rc != kDone) return rc;
  }
  if (setFlags) {
    rc = Verdict(c.stub, c.stub.SetMailingListFlags(token, -1, flags), "list-set flags");
    if (rc != kDone) return rc;
  }
  if (setDocs) {
    // The document not named keeps its value.
    if (!haveSub) subDoc = Text(list->SUB_DOCU);
    if (!haveUnsub) unsubDoc = Text(list->UNSUB_DOCU);
    // Both documents are always sent together, which is why a document that was not named is
    // filled in from the stored entry first.
    rc = Verdict(c.stub, c.stub.SetMailingListDocuments(token, subDoc.c_str(), unsubDoc.c_str()), "list-set documents");
    if (rc != kDone) return rc;
  }
  std::string changed;
  // The message echoes each setting word as it was given. For example, "flags=0x10 password=x"
  // yields " flags=0x10 password=x".
  for (size_t i = 2; i < c.args.size(); ++i) changed += " " + c.args[i];
  return Done(std::string("mailing list ") + Text(list->TITLE_TEXT) + " set:" + changed);
}

int MemberList(Context& c) {
  if (c.args.size() != 2) return Fail(kUsageError, "member-list: a list name is needed");
  GenericDatabaseItemArray lists;
  MailingListItem* list = nullptr;
  const int rc = FindList(c, c.args[1], lists, list, "member-list");
  if (rc != kDone) return rc;
  std::vector<SubscriberItem> members;
  if (const int verdict = Verdict(c.stub, c.stub.ListMailingListMembers(list->TITLE_TOKE, members), "member-list");
      verdict != kDone)
    return verdict;
  // An empty list is reported, and the command still ends with kDone.
  if (members.empty()) SayEmpty(("no members of " + c.args[1]).c_str());
  // One member per line, as user@host, in the spelling the server returns.
  for (const SubscriberItem& m : members) std::printf("%s@%s\n", m.localPart.c_str(), m.host.c_str());
  return kDone;
}

int MemberChange(Context& c, bool add) {
  const char* what = add ? "member-add" : "member-delete";
  std::string user, host;
  // The address is split into user and host before any server call, so a malformed argument never
  // reaches the server.
  if (c.args.size() != 3 || !SplitMailAddress(c.args[2], user, host))
    return Fail(kUsageError, std::string(what) + ": a list name and an address user@host are needed");
  GenericDatabaseItemArray lists;
  MailingListItem* list = nullptr;
  const int rc = FindList(c, c.args[1], lists, list, what);
  if (rc != kDone) return rc;
  const int32_t token = list->TITLE_TOKE;
  // The member address is lowercased for the messages only; the server calls get user and host as
  // they were split.
  const std::string member = LowerCase(c.args[2]), title = Text(list->TITLE_TEXT);
  // The server answers the removal of an address that is no member as done: ask first.
  if (!add) {
    // A failed membership look ends the command through LookFailed before any removal is sent.
    const int known = IsMember(c, token, user, host);
    if (known < 0) return LookFailed(known, what);
    if (known == 0) return Fail(kRefused, std::string(what) + ": " + member + " is no member of " + title);
  }
  // A single Took covers both directions, so a refusal is handled the same way whether the call
  // was an add or a delete.
  const Answer changed = Took(c.stub, add ? c.stub.AddMailingListMember(token, user.c_str(), host.c_str())
                                          : c.stub.DeleteMailingListMember(token, user.c_str(), host.c_str()));
  std::string why;
  // A cause is looked for only for a refused add. A local well-formedness check comes first, and
  // only then is the list asked whether the address is already a member.
  if (changed.Refused() && add) {
    if (!EMailAddr(user.c_str(), host.c_str()).IsWellFormed()) why = c.args[2] + " is no mail address";
    else if (IsMember(c, token, user, host) == 1) why = member + " is a member of " + title + " already";
  }
  return Outcome(changed, what, member + (add ? " added to " : " removed from ") + title, why);
}

int MemberAdd(Context& c) { return MemberChange(c, true); }
int MemberDelete(Context& c) { return MemberChange(c, false); }

// Entries with an empty help text rely on the help lines of the first entry of their group.
const Registration kCommands(50, {
    {"list-list", "  list-list | list-add NAME | list-delete NAME | list-rename OLD NEW\n", ListList},
    {"list-add", "", ListAdd},
    {"list-delete", "", ListDelete},
    {"list-rename", "", ListRename},
    {"list-set",
     "  list-set NAME KEY=VALUE...  (password=OWNER flags=N subscribe-document=DOC\n"
     "                               unsubscribe-document=DOC)\n",
     ListSet},
    {"member-list", "  member-list LIST | member-add LIST ADDRESS | member-delete LIST ADDRESS\n", MemberList},
    {"member-add", "", MemberAdd},
    {"member-delete", "", MemberDelete},
});

}  // namespace
}  // namespace qadmin
