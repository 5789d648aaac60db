// A small table of the data tier's tests and benchmark: T_People (NAME C 64, AGE N 11, NOTE M 10,
// FWD C 64, WNAME W 10) with its item PersonItem (the four first columns, plus one extra number
// that travels on the link only), keyed by NAME padded to 64 as the system's tables are.
#pragma once
#include <cstdlib>
#include <cstring>

#include "GenericDatabase.h"
#include "sqlQueryClass.h"

class PersonItem : public GenericDatabaseItem {
 public:
  char* name = nullptr;
  int32_t age = 0;
  char* note = nullptr;
  char* fwd = nullptr;
  int32_t extra = 0;

  PersonItem() = default;
  PersonItem(const char* n, int32_t a, const char* no = nullptr, const char* f = nullptr)
      : name(n ? strdup(n) : nullptr), age(a), note(no ? strdup(no) : nullptr), fwd(f ? strdup(f) : nullptr) {}
  ~PersonItem() override { FreeFields(); }

  void Reset() override { FreeFields(); }
  int FieldCount() override { return 4; }
  int ExtraFieldCount() override { return 1; }
  void AfterRead() override { NormalizeNameField(&name); }
  GenericDatabaseItem* NewItem() override { return new PersonItem(); }
  bool DescribeField(int i, ItemFieldDesc& d) override {
    switch (i) {
      case 0: d = {&name, ItemText, true, true}; return true;
      case 1: d = {&age, ItemNumber, true, true}; return true;
      case 2: d = {&note, ItemText, true, false}; return true;   // engine to console only
      case 3: d = {&fwd, ItemText, false, true}; return true;    // console to engine only
      default: return false;
    }
  }
  bool DescribeExtraField(int i, ItemFieldDesc& d) override {
    if (i != 0) return false;
    d = {&extra, ItemNumber, true, false};
    return true;
  }
};

class PeopleTable : public GenericDatabase {
 public:
  explicit PeopleTable(const char* name = "T_People") : GenericDatabase(name) {}

  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"NAME", 'C', 64, 0, 0}, {"AGE", 'N', 11, 0, 0}, {"NOTE", 'M', 10, 0, 0},
        {"FWD", 'C', 64, 0, 0},  {"WNAME", 'W', 10, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
  const char* const* IndexedFields() override {
    static const char* const fields[] = {"NAME", nullptr};
    return fields;
  }
  GenericDatabaseItem* NewItem() override { return new PersonItem(); }
  char* KeyQuery(GenericDatabaseItem* item) override {
    auto* p = static_cast<PersonItem*>(item);
    if (!p->name) return nullptr;
    sqlQueryClass q;
    return strdup(q.Format("NAME=%p", p->name, 64));
  }

  // The tick seen by the pack schedule (tests move it by hand).
  uint32_t now = 1000;
  bool fakeClock = false;
  void UseFakeClock() {
    fakeClock = true;
    RestartPackClock();
  }

 protected:
  uint32_t TickCount() override { return fakeClock ? now : GenericDatabase::TickCount(); }
};
