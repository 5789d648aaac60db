// ServerStub: the external modules commands.
#include "Brondel/client/ServerStub.h"
#include "ExtModuleBase.h"
#include "Ostrel/shared/AdminCommand.h"

// The default ExtModuleBaseItem is the maker RequestList uses for each module entry.
int ServerStub::ListExternalModules(GenericDatabaseItemArray& list) {
  ExtModuleBaseItem maker;
  return RequestList(AdminCommand::ListExternalModules, list, &maker);
}

int ServerStub::AddExternalModule(ExtModuleBaseItem* item) { return SendItem(AdminCommand::AddExternalModule, item); }

// A module is deleted by its name through SendString.
int ServerStub::DeleteExternalModule(const char* name) { return SendString(AdminCommand::DeleteExternalModule, name); }

int ServerStub::UpdateExternalModule(ExtModuleBaseItem* item) {
  return SendItem(AdminCommand::UpdateExternalModule, item);
}
