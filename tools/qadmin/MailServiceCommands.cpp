// qadmin's mailbox alias, auto-responder and document commands. Aliases, responders and documents
// are named by their name; an alias's mailbox is an address, or a local name of this site.
#include <cstdio>
#include <cstring>
#include <string>

#include "Brondel/client/ServerStub.h"
#include "MailServiceItems.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

const char* Text(const char* t) { return t ? t : ""; }

int AliasList(Context& c) {
  GenericDatabaseItemArray list;
  if (c.stub.ListMailboxAliases(list) < 0) return Lost("alias-list");
  for (GenericDatabaseItem* item : list) {
    auto* alias = static_cast<MboxAliasItem*>(item);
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
  return Verdict(c.stub, c.stub.AddMailboxAlias(item.Get()), "alias-add");
}

int AliasDelete(Context& c) {
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, "alias-delete: an alias is needed");
  return Verdict(c.stub, c.stub.DeleteMailboxAlias(c.args[1].c_str()), "alias-delete");
}

int ResponderList(Context& c) {
  GenericDatabaseItemArray list;
  if (c.stub.ListAutoResponders(list) < 0) return Lost("responder-list");
  for (GenericDatabaseItem* item : list) {
    auto* entry = static_cast<AutoMailItem*>(item);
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
  return Verdict(c.stub, c.stub.AddAutoResponder(item.Get()), "responder-add");
}

int ResponderDelete(Context& c) {
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, "responder-delete: a name is needed");
  return Verdict(c.stub, c.stub.DeleteAutoResponder(c.args[1].c_str()), "responder-delete");
}

int DocList(Context& c) {
  GenericDatabaseItemArray list;
  if (c.stub.ListDocuments(list) < 0) return Lost("doc-list");
  for (GenericDatabaseItem* item : list) {
    auto* doc = static_cast<DocumentItem*>(item);
    std::printf("%s\t%s\t%s\n", Text(doc->NAME), doc->HasContent ? "content" : "empty", Text(doc->REMARK));
  }
  return kDone;
}

int DocAdd(Context& c) {
  if (c.args.size() < 2 || c.args.size() > 3 || c.args[1].empty())
    return Fail(kUsageError, "doc-add: a name is needed (and at most a remark)");
  const char* remark = c.args.size() == 3 ? c.args[2].c_str() : "";
  return Verdict(c.stub, c.stub.AddDocument(c.args[1].c_str(), remark), "doc-add");
}

int DocDelete(Context& c) {
  if (c.args.size() != 2 || c.args[1].empty()) return Fail(kUsageError, "doc-delete: a name is needed");
  return Verdict(c.stub, c.stub.DeleteDocument(c.args[1].c_str()), "doc-delete");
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
