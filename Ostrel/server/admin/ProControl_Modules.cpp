// ProControl: the external modules (the table of programs run for mail to chosen local names).
#include <cstring>
#include <string>

#include "DataItemStream.h"
#include "ExtModuleBase.h"
#include "GenericDatabaseItem.h"
#include "TextUtil.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"

void ProControl::ListExternalModules() { SendTable("external modules", Agent().ExternalModuleTable()); }

void ProControl::AddExternalModule() {
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] {
    if (IsBlank(item->USER)) return 1;  // a module without a name could never be reached or removed
    ExtModuleBase& table = Agent().ExternalModuleTable();
    // A name wider than the column would be kept cut: mail to the name given would never reach it.
    if (table.OversizedField(item.Get()) >= 0) return 1;
    AutoWriteLock hold(table);
    return table.InsertUnlessPresent(item.Get());
  });
}

void ProControl::DeleteExternalModule() {
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  std::string name;
  if (!ReadText(name, true)) return;
  Reply([&] {
    if (name.empty()) return 1;
    item->USER = strdup(name.c_str());
    ExtModuleBase& table = Agent().ExternalModuleTable();
    AutoWriteLock hold(table);
    // The table's delete finds nothing to delete without complaint: an unknown name is refused.
    if (const int known = table.NameExists(name.c_str()); known != 0) return known;
    return table.DeleteItem(item.Get());
  });
}

void ProControl::UpdateExternalModule() {
  SmartRef<ExtModuleBaseItem> item(new ExtModuleBaseItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] {
    ExtModuleBase& table = Agent().ExternalModuleTable();
    AutoWriteLock hold(table);
    return table.UpdateItem(item.Get());
  });
}
