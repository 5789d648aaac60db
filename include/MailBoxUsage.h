// MailBoxUsage: the usage table "M_MailBoxUsage", one record per account that has mail: the number
// of its mailbox entries and the sum of their sizes. The mailbox entry table keeps it in step in the
// same transaction as every add and delete of an entry, so a quota check reads one record however
// large the mailbox. The kit's numbers are 32-bit, so the byte sum is kept as decimal digits. Each
// record also carries the account's change mark (MailBoxMark): a serial that every change moves on
// and the serial of the last change that was not an arrival, so a kept listing of the mailbox is
// checked by one read. A new record, and every record the table is counted into, starts its serials
// at a random value, so that a serial of a table that was dropped and made again never matches.
#pragma once
#include <cstdint>
#include <map>

#include "GenericDatabase.h"
#include "MailBoxListing.h"

class MailBoxUsage : public GenericDatabase {
 public:
  // One account's change: entries and bytes added (negative when taken away).
  struct Change {
    int32_t count = 0;
    int64_t bytes = 0;
    bool rewritten = false;  // entries were changed in place (not an arrival, even when adding)
  };
  // The number of fields of the current layout (an older stored table has fewer).
  static constexpr int kFieldCount = 5;
  using Changes = std::map<int32_t, Change>;  // by USERID

  MailBoxUsage();

  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;
  // A table of an older layout is counted anew by the entry table's open (MailBox::Open).
  bool ConvertsLayout(const std::vector<StoredField>& stored) override { return stored.size() < kFieldCount; }

  // The account's entry count and byte sum (0 and 0 without a record). Throws the table layer's
  // exception on a kit error; the caller holds the entry table's lock.
  void Read(int32_t userId, int32_t* count, int64_t* bytes);
  // The account's change mark (all 0 without a record); throws as Read.
  void ReadMark(int32_t userId, MailBoxMark* mark);
  // Applies the changes inside the caller's transaction (an account left with no entry keeps its
  // record at zero) and moves each account's mark on: a change that only added entries is an
  // arrival, any other one also moves the cut. Throws the table layer's exception on a kit error.
  void Apply(const Changes& changes);
  // Deletes the account's record (an account that goes), inside the caller's transaction. Throws as
  // Read.
  void Remove(int32_t userId);
  // Empties the table and writes the totals given (the entry table's, counted once).
  void Replace(const Changes& totals);
};
