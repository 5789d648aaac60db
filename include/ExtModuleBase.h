// ExtModuleBase: the table "M_ExternalModules" of external modules (a local name, the program run for
// mail to it, its argument text and a flag word), and ExtModuleBaseItem, its record item as the table
// and the administration link carry it. The engine runs the modules (ExtModuleService); the console
// lists and edits them over the administration link.
#pragma once
#include <cstdint>

#include "GenericDatabase.h"

class ExtModuleBaseItem : public GenericDatabaseItem {
 public:
  // An update writes the whole record: an empty argument text clears the stored one.
  ExtModuleBaseItem() {
    Init();
    SetClearOnUpdate(2);
  }
  ~ExtModuleBaseItem() override;

  void Reset() override;
  int FieldCount() override { return 4; }
  // USER: blank -> none, else lower case; the path and the arguments stay as stored.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new ExtModuleBaseItem(); }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  void Init();

  char* USER = nullptr;
  char* MODULEPATH = nullptr;
  char* CMDLINE = nullptr;
  int32_t FLAG = 0;
};

class ExtModuleBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;

  ExtModuleBase() : GenericDatabase("M_ExternalModules") {}
  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new ExtModuleBaseItem(); }
  // "USER=%p", the name blank-padded to 64; null for a blank name.
  char* KeyQuery(GenericDatabaseItem* item) override;
  // 0 a module serves the name; 1 a null or blank name, or none; -1 table error.
  int NameExists(const char* name);
};
