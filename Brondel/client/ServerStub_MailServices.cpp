// ServerStub: mailbox aliases, auto-responders and documents.
#include "Brondel/client/ServerStub.h"

#include "MailServiceItems.h"
#include "Ostrel/shared/AdminCommand.h"

// The default MboxAliasItem serves as RequestList's maker for the alias entries.
int ServerStub::ListMailboxAliases(GenericDatabaseItemArray& list) {
  MboxAliasItem maker;
  return RequestList(AdminCommand::ListMailboxAliases, list, &maker);
}

int ServerStub::AddMailboxAlias(MboxAliasItem* item) { return SendItem(AdminCommand::AddMailboxAlias, item); }

// An alias is deleted by its name alone, through SendString.
int ServerStub::DeleteMailboxAlias(const char* name) { return SendString(AdminCommand::DeleteMailboxAlias, name); }

int ServerStub::UpdateMailboxAlias(MboxAliasItem* item) { return SendItem(AdminCommand::UpdateMailboxAlias, item); }

int ServerStub::AddAutoResponder(AutoMailItem* item) { return SendItem(AdminCommand::AddAutoResponder, item); }

// Auto-responders are listed like aliases, with a default AutoMailItem as the maker.
int ServerStub::ListAutoResponders(GenericDatabaseItemArray& list) {
  AutoMailItem maker;
  return RequestList(AdminCommand::ListAutoResponders, list, &maker);
}

int ServerStub::DeleteAutoResponder(const char* name) { return SendString(AdminCommand::DeleteAutoResponder, name); }

int ServerStub::UpdateAutoResponder(AutoMailItem* item) { return SendItem(AdminCommand::UpdateAutoResponder, item); }

// The name goes first, then the remark; either one, if null, is sent as an empty string. A failed
// step or status drops the connection.
int ServerStub::AddDocument(const char* name, const char* remark) {
  if (!Socket()) return -1;
  if (BeginCommand(AdminCommand::AddDocument, false) < 0 || Socket()->WriteString(name ? name : "") < 0 ||
      Socket()->WriteString(remark ? remark : "") < 0 || ReadStatus(true) < 0) {
    return DropConnection();
  }
  return 0;
}

// Documents are listed with a default DocumentItem as the maker.
int ServerStub::ListDocuments(GenericDatabaseItemArray& list) {
  DocumentItem maker;
  return RequestList(AdminCommand::ListDocuments, list, &maker);
}

int ServerStub::DeleteDocument(const char* name) { return SendString(AdminCommand::DeleteDocument, name); }
