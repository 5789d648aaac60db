// qadmin's mailbox alias, auto-responder and document commands. Aliases, responders and documents
// are named by their name; an alias's mailbox is an address, or the name of a mailbox of this site.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Brondel/client/ServerStub.h"
#include "EMailAddr.h"
#include "MailServiceItems.h"
#include "NamedEntry.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// Maps a null C string to an empty one, so printf and string building never receive null.
const char* Text(const char* t) { return t ? t : ""; }

// Whether the server's list holds an entry of that name (any case): a look.
template <typename Item>
int Listed(ServerStub& stub, int listed, GenericDatabaseItemArray& list, const std::string& name,
           char* Item::*field) {
  // The list call has already run, as an argument, before this body starts, so list is filled
  // here. A negative result passes through; otherwise the answer is 1 or 0.
  if (const int fetched = Fetched(stub, listed); fetched < 0) return fetched;
  return NamedEntry(list, field, name) ? 1 : 0;
}

// Each of these helpers owns a local array that is dropped on return, so only the 1, 0 or negative
// answer reaches the caller.
int AliasListed(ServerStub& stub, const std::string& name) {
  GenericDatabaseItemArray list;
  return Listed(stub, stub.ListMailboxAliases(list), list, name, &MboxAliasItem::USER);
}
int ResponderListed(ServerStub& stub, const std::string& name) {
  GenericDatabaseItemArray list;
  return Listed(stub, stub.ListAutoResponders(list), list, name, &AutoMailItem::USER);
}
int DocumentListed(ServerStub& stub, const std::string& name) {
  GenericDatabaseItemArray list;
  return Listed(stub, stub.ListDocuments(list), list, name, &DocumentItem::NAME);
}

// A deletion: an unknown name is said as "no KIND NAME" (asked first: the server answers the deletion
// of an unknown alias as done).
int Deleted(Context& c, const char* what, const char* kind, int (*listed)(ServerStub&, const std::string&),
            int (ServerStub::*remove)(const char*)) {
  // Shared by alias-delete, responder-delete and doc-delete, which differ only in the lookup
  // helper and the ServerStub member passed in.
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, std::string(what) + ": a name is needed");
  const std::string& name = c.args[1];
  // The name is looked up before the deletion is sent, so an unknown name is refused instead of
  // being reported as deleted.
  const int known = listed(c.stub, name);
  if (known < 0) return LookFailed(known, what);
  if (known == 0) return Fail(kRefused, std::string(what) + ": no " + kind + " " + LowerCase(name));
  // The removal is called through the member pointer with the name as typed; the message
  // lowercases it.
  return Outcome(c.stub, (c.stub.*remove)(name.c_str()), what, std::string(kind) + " " + LowerCase(name) + " deleted");
}

int AliasList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "alias-list takes no argument");
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(c.stub, c.stub.ListMailboxAliases(list), "alias-list"); verdict != kDone)
    return verdict;
  if (list.Count() == 0) SayEmpty("no aliases");
  for (GenericDatabaseItem* item : list) {
    auto* alias = static_cast<MboxAliasItem*>(item);
    // "@host" is appended only when FWDHOST is set, so an alias to a mailbox of this site prints
    // just the mailbox name.
    std::string target = Text(alias->FWDUSER);
    if (alias->FWDHOST) target += std::string("@") + alias->FWDHOST;
    std::printf("%s\t%s\t%s\n", Text(alias->USER), target.c_str(), Text(alias->FULLNAME));
  }
  return kDone;
}

int AliasAdd(Context& c) {
  if (c.args.size() != 3 || c.args[1].empty() || c.args[2].empty())
    return Fail(kUsageError, "alias-add: an alias and a mailbox are needed");
  std::string user = c.args[2], host;
  if (user.find('@') != std::string::npos && !SplitMailAddress(c.args[2], user, host))
    return Fail(kUsageError, "alias-add: " + c.args[2] + " is no mail address");
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  item->USER = strdup(c.args[1].c_str());
  item->SetForward(user.c_str(), host.c_str());
  const Answer rc = Took(c.stub, c.stub.AddMailboxAlias(item.Get()));
  // The first cause looked for is a mailbox or alias that already holds the new name.
  std::string why = rc.Refused() ? NameTakenBy(c.stub, c.args[1]) : "";
  if (rc.Refused() && why.empty()) {
    // For a local target, a missing mailbox is the next cause. When Unlisted gives a non-negative
    // code, that code ends the command in place of Outcome.
    if (host.empty()) {
      if (const int said = Unlisted(MailboxExists(c.stub, user), "alias-add", "refused: no mailbox " + LowerCase(user));
          said >= 0)
        return said;
    } else if (!EMailAddr(user.c_str(), host.c_str()).IsWellFormed()) {
      why = c.args[2] + " is no mail address";
    }
  }
  return Outcome(rc, "alias-add",
                 "alias " + LowerCase(c.args[1]) + " added: its mail goes to " + LowerCase(c.args[2]), why);
}

int AliasDelete(Context& c) {
  return Deleted(c, "alias-delete", "alias", AliasListed, &ServerStub::DeleteMailboxAlias);
}

int ResponderList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "responder-list takes no argument");
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(c.stub, c.stub.ListAutoResponders(list), "responder-list"); verdict != kDone)
    return verdict;
  if (list.Count() == 0) SayEmpty("no auto-responders");
  for (GenericDatabaseItem* item : list) {
    auto* entry = static_cast<AutoMailItem*>(item);
    // One line per responder: its name and the document it answers with.
    std::printf("%s\t%s\n", Text(entry->USER), Text(entry->DOCUNAME));
  }
  return kDone;
}

int ResponderAdd(Context& c) {
  if (c.args.size() != 3 || c.args[1].empty() || c.args[2].empty())
    return Fail(kUsageError, "responder-add: a name and a document are needed");
  SmartRef<AutoMailItem> item(new AutoMailItem());
  item->USER = strdup(c.args[1].c_str());
  item->DOCUNAME = strdup(c.args[2].c_str());
  const Answer rc = Took(c.stub, c.stub.AddAutoResponder(item.Get()));
  std::string why;
  if (rc.Refused()) {
    // Causes are tried in order: first an existing responder of that name, then a missing
    // document. A failed first look is not 1, so the document check still runs.
    if (ResponderListed(c.stub, c.args[1]) == 1)
      why = "an auto-responder " + LowerCase(c.args[1]) + " exists";
    else if (const int said = Unlisted(DocumentListed(c.stub, c.args[2]), "responder-add",
                                       "refused: no document " + LowerCase(c.args[2]));
             said >= 0)
      return said;
  }
  return Outcome(rc, "responder-add",
                 "auto-responder " + LowerCase(c.args[1]) + " added: it answers with the document " +
                     LowerCase(c.args[2]),
                 why);
}

int ResponderDelete(Context& c) {
  return Deleted(c, "responder-delete", "auto-responder", ResponderListed, &ServerStub::DeleteAutoResponder);
}

int DocList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "doc-list takes no argument");
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(c.stub, c.stub.ListDocuments(list), "doc-list"); verdict != kDone) return verdict;
  if (list.Count() == 0) SayEmpty("no documents");
  for (GenericDatabaseItem* item : list) {
    auto* doc = static_cast<DocumentItem*>(item);
    // Documents are marked "content" or "empty" by HasContent instead of being printed.
    std::printf("%s\t%s\t%s\n", Text(doc->NAME), doc->HasContent ? "content" : "empty", Text(doc->REMARK));
  }
  return kDone;
}

int DocAdd(Context& c) {
  if (c.args.size() < 2 || c.args.size() > 3 || c.args[1].empty())
    return Fail(kUsageError, "doc-add: a name is needed (and at most a remark)");
  // The remark is optional and is sent as an empty text when it is absent.
  const char* remark = c.args.size() == 3 ? c.args[2].c_str() : "";
  const Answer rc = Took(c.stub, c.stub.AddDocument(c.args[1].c_str(), remark));
  // A refused add is explained only when a document of that name is listed.
  const std::string why = rc.Refused() && DocumentListed(c.stub, c.args[1]) == 1
                              ? "a document " + LowerCase(c.args[1]) + " exists"
                              : "";
  return Outcome(rc, "doc-add", "document " + LowerCase(c.args[1]) + " added (empty until its owner mails it)",
                 why);
}

int DocDelete(Context& c) {
  return Deleted(c, "doc-delete", "document", DocumentListed, &ServerStub::DeleteDocument);
}

const Registration kCommands(55, {
    {"alias-list", "  alias-list | alias-add ALIAS MAILBOX | alias-delete ALIAS\n", AliasList},
    {"alias-add", "", AliasAdd},
    {"alias-delete", "", AliasDelete},
    {"responder-list", "  responder-list | responder-add NAME DOCUMENT | responder-delete NAME\n", ResponderList},
    {"responder-add", "", ResponderAdd},
    {"responder-delete", "", ResponderDelete},
    {"doc-list", "  doc-list | doc-add NAME [REMARK] | doc-delete NAME\n", DocList},
    {"doc-add", "", DocAdd},
    {"doc-delete", "", DocDelete},
});

}  // namespace
}  // namespace qadmin
