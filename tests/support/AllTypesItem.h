// AllTypes: a record item of the data tier's tests with one column field of every type (number,
// text, counted 16-bit array, enciphered text, enciphered block, wide text, all travelling both
// ways) and one extra number sent by the engine only; it counts its AfterRead and AfterClear calls.
#pragma once
#include "GenericDatabaseItem.h"

class AllTypes : public GenericDatabaseItem {
 public:
  int32_t number = 0;
  char* text = nullptr;
  uint16_t* array = nullptr;
  char* secret = nullptr;
  SmartBlock block;
  char16_t* wide = nullptr;
  int32_t extra = 0;
  int cleared = 0;
  int reads = 0;
  ~AllTypes() override { FreeFields(); }
  void Reset() override { FreeFields(); }
  int FieldCount() override { return 6; }
  int ExtraFieldCount() override { return 1; }
  void AfterRead() override {
    ++reads;
    NormalizeNameField(&text);
  }
  void AfterClear() override { ++cleared; }
  GenericDatabaseItem* NewItem() override { return new AllTypes(); }
  bool DescribeField(int i, ItemFieldDesc& d) override {
    void* slots[] = {&number, &text, &array, &secret, &block, &wide};
    if (i < 0 || i > 5) return false;
    d = {slots[i], i, true, true};
    return true;
  }
  bool DescribeExtraField(int i, ItemFieldDesc& d) override {
    if (i != 0) return false;
    d = {&extra, ItemNumber, true, false};
    return true;
  }
};
