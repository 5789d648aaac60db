// The table of external modules and its record item (see ExtModuleBase.h).
#include "ExtModuleBase.h"

#include <cstdlib>
#include <cstring>

#include "TextUtil.h"
#include "sqlQueryClass.h"

// The field texts are freed through FreeFields when the item goes.
ExtModuleBaseItem::~ExtModuleBaseItem() { FreeFields(); }

// Init only sets null and zero without freeing, so it suits fields that hold nothing; Reset frees
// first.
void ExtModuleBaseItem::Init() {
  USER = MODULEPATH = CMDLINE = nullptr;
  FLAG = 0;
}

void ExtModuleBaseItem::Reset() {
  FreeFields();
  Init();
}

// Each read USER is passed through NormalizeNameField.
void ExtModuleBaseItem::AfterRead() { NormalizeNameField(&USER); }

// Indexes follow FieldList: USER 0, MODULEPATH 1, CMDLINE 2, FLAG 3; any other index gives false.
bool ExtModuleBaseItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&USER, ItemText, true, true}; return true;
    case 1: out = {&MODULEPATH, ItemText, true, true}; return true;
    case 2: out = {&CMDLINE, ItemText, true, true}; return true;
    case 3: out = {&FLAG, ItemNumber, true, true}; return true;
  }
  return false;
}

const DbFieldInfo* ExtModuleBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USER", 'C', kNameWidth, 0, 0}, {"MODULEPATH", 'M', 10, 0, 0}, {"CMDLINE", 'M', 10, 0, 0},
      {"FLAG", 'N', 11, 0, 0},         {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// The key is the USER field alone; a missing item or blank user gives no key. The strdup'd text
// belongs to the caller, such as the HeapText of InsertUnlessPresent.
char* ExtModuleBase::KeyQuery(GenericDatabaseItem* item) {
  auto* m = static_cast<ExtModuleBaseItem*>(item);
  if (!m || IsBlank(m->USER)) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("USER=%p", m->USER, kNameWidth));
}

int ExtModuleBase::NameExists(const char* name) {
  // A blank name gives 1, the same value Exists gives when no record matches; 0 means a record was
  // found.
  if (IsBlank(name)) return 1;
  sqlQueryClass q;
  return Exists(q.Format("USER=%p", name, kNameWidth));
}
