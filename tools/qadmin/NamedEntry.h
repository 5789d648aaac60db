// qadmin's look-up of an entry in a list the server sent, by one of its name fields, any case.
#pragma once
#include <strings.h>

#include <string>

#include "GenericDatabaseItem.h"

namespace qadmin {

// The first entry of `list` whose `field` equals `name` without regard to case, or nullptr.
template <typename Item>
Item* NamedEntry(GenericDatabaseItemArray& list, char* Item::*field, const std::string& name) {
  for (GenericDatabaseItem* item : list) {
    auto* entry = static_cast<Item*>(item);
    const char* value = entry->*field;
    if (value && strcasecmp(value, name.c_str()) == 0) return entry;
  }
  return nullptr;
}

}  // namespace qadmin
