// ProControl: mailbox aliases, auto-responders and documents. Names received from the console are
// lower-cased before they reach the tables.
#include <cstring>
#include <string>

#include "GenericDatabaseItem.h"
#include "MailServiceItems.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MboxAliasService.h"

// ---- mailbox aliases ----

void ProControl::ListMailboxAliases() {
  // Every alias record is loaded at once; a negative load result sends the unreadable count
  // instead of a list.
  SendRecords("mailbox aliases", [&](GenericDatabaseItemArray& list) { return Agent().AliasTable().LoadAll(list); });
}

void ProControl::AddMailboxAlias() {
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  if (!ReadRecord(item.Get())) return;
  // The record goes through the alias service rather than straight into the table.
  Reply([&] { return Agent().Aliases().AddAlias(item.Get()); });
}

void ProControl::DeleteMailboxAlias() {
  std::string name;
  if (!ReadText(name, true)) return;
  Reply([&] {
    // An unusable name is refused with 1 before any table is touched. The item carries only the
    // name, as USER.
    if (!MailServiceNameUsable(name.c_str())) return 1;
    SmartRef<MboxAliasItem> item(new MboxAliasItem());
    item->USER = strdup(name.c_str());
    return Agent().AliasTable().DeleteItem(item.Get());
  });
}

void ProControl::UpdateMailboxAlias() {
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  if (!ReadRecord(item.Get())) return;
  // The update replaces the description and the target, an empty one included.
  for (int field : {1, 2, 3}) item->SetClearOnUpdate(field);
  Reply([&] {
    MboxAliasBase& table = Agent().AliasTable();
    // A field wider than its column is refused with 1, and a nonzero answer from TargetUsable is
    // passed on, so the update runs only when both checks pass.
    if (table.OversizedField(item.Get()) >= 0) return 1;
    if (const int target = Agent().Aliases().TargetUsable(*item); target != 0) return target;
    return table.UpdateItem(item.Get());
  });
}

// ---- auto-responders ----

void ProControl::AddAutoResponder() {
  SmartRef<AutoMailItem> item(new AutoMailItem());
  if (!ReadRecord(item.Get())) return;
  // Adding, removing and updating responders all go through the responder service, not its table.
  Reply([&] { return Agent().AutoResponders().Add(item.Get()); });
}

void ProControl::ListAutoResponders() {
  SendRecords("auto-responders",
              [&](GenericDatabaseItemArray& list) { return Agent().AutoResponders().Table().LoadAll(list); });
}

void ProControl::DeleteAutoResponder() {
  std::string name;
  if (!ReadText(name, true)) return;
  Reply([&] {
    SmartRef<AutoMailItem> item(new AutoMailItem());
    // Only USER is filled, with the lower-cased name.
    item->USER = strdup(name.c_str());
    return Agent().AutoResponders().Remove(item.Get());
  });
}

void ProControl::UpdateAutoResponder() {
  SmartRef<AutoMailItem> item(new AutoMailItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] { return Agent().AutoResponders().Update(item.Get()); });
}

// ---- documents ----

void ProControl::AddDocument() {
  std::string name, remark;
  // Both the document name and its remark are lower-cased.
  if (!ReadText(name, true) || !ReadText(remark, true)) return;
  Reply([&] { return Agent().Documents().AddDocument(name.c_str(), remark.c_str()); });
}

void ProControl::ListDocuments() {
  SendRecords("documents", [&](GenericDatabaseItemArray& list) { return Agent().Documents().Table().LoadAll(list); });
}

void ProControl::DeleteDocument() {
  std::string name;
  if (!ReadText(name, true)) return;
  // The lower-cased name is the only key sent for removal.
  Reply([&] { return Agent().Documents().RemoveDocument(name.c_str()); });
}
