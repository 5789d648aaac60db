// The usage table of the mailboxes: reading one account's totals and change mark, and applying the
// changes of an entry-table operation.
#include "MailBoxUsage.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "TableScopes.h"
#include "sqlQueryClass.h"

using tablescope::Cursor;

namespace {

// The order matches FieldList, so cUSERID through cCUTSERIAL are the field indexes 0 to 4 that the
// cursor getters and setters take.
enum Column { cUSERID, cMSGCOUNT, cUSEDBYTES, cSERIAL, cCUTSERIAL };

// Builds the filter that selects one account's records, for example "USERID=42" for user 42.
std::string UserFilter(int32_t userId) {
  sqlQueryClass q;
  return q.Format("USERID=%ld", userId);
}

// USEDBYTES is a 20-character text field parsed as decimal, so empty or non-numeric text reads as
// 0.
int64_t BytesAt(DBFRecord* c) {
  std::string text;
  c->GetStdString(cUSEDBYTES, text);
  return std::strtoll(text.c_str(), nullptr, 10);
}

// The serial fields are text as well, parsed as unsigned decimal, with 0 for empty text.
uint64_t SerialAt(DBFRecord* c, int field) {
  std::string text;
  c->GetStdString(field, text);
  return std::strtoull(text.c_str(), nullptr, 10);
}

void SetSerials(DBFRecord* c, uint64_t serial, uint64_t cut) {
  c->SetStdString(cSERIAL, std::to_string(serial));
  c->SetStdString(cCUTSERIAL, std::to_string(cut));
}

// Where a new record's serials start: random, far from 0 and from the end of the range.
uint64_t FirstSerial() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  // Dropping the top four bits keeps the start below 2^60, which leaves room for very many
  // increments in Apply before the value could wrap, and OR-ing in 1 makes it odd and never zero.
  return (generator() >> 4) | 1;
}

// The count goes into the numeric field, while the bytes go in as text because the 20-character
// field holds any int64.
void SetTotals(DBFRecord* c, int32_t count, int64_t bytes) {
  c->SetLong(cMSGCOUNT, count);
  c->SetStdString(cUSEDBYTES, std::to_string(bytes));
}

}  // namespace

MailBoxUsage::MailBoxUsage() : GenericDatabase("M_MailBoxUsage") {}

// Field descriptors in Column order ('N' is numeric, width 11; 'C' is text, width 20), ended by
// the entry with a null name.
const DbFieldInfo* MailBoxUsage::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USERID", 'N', 11, 0, 0},
      {"MSGCOUNT", 'N', 11, 0, 0},
      {"USEDBYTES", 'C', 20, 0, 0},
      {"SERIAL", 'C', 20, 0, 0},
      {"CUTSERIAL", 'C', 20, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Only USERID is indexed, which is the key every filter here selects on.
const char* const* MailBoxUsage::IndexedFields() {
  static const char* const fields[] = {"USERID", nullptr};
  return fields;
}

// The outputs are zeroed first, so an account with no record reads as an empty mailbox, and only
// the first matching record is read.
void MailBoxUsage::Read(int32_t userId, int32_t* count, int64_t* bytes) {
  *count = 0;
  *bytes = 0;
  const std::string filter = UserFilter(userId);
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), filter.c_str());
  if (WalkResult(cursor->First(relation)) != 0) return;
  *count = cursor->GetNumber(cMSGCOUNT);
  *bytes = BytesAt(cursor.get());
}

// Without a record the mark stays default-constructed.
void MailBoxUsage::ReadMark(int32_t userId, MailBoxMark* mark) {
  *mark = MailBoxMark();
  const std::string filter = UserFilter(userId);
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), filter.c_str());
  if (WalkResult(cursor->First(relation)) != 0) return;
  mark->count = cursor->GetNumber(cMSGCOUNT);
  mark->serial = SerialAt(cursor.get(), cSERIAL);
  mark->cut = SerialAt(cursor.get(), cCUTSERIAL);
}

void MailBoxUsage::Apply(const Changes& changes) {
  Cursor cursor(this);
  for (const auto& [userId, change] : changes) {
    if (change.count == 0 && change.bytes == 0 && !change.rewritten) continue;
    // When the count only grows and nothing was rewritten, the cut serial is kept. Otherwise it
    // moves to the new serial: for serial 100 and cut 90, an arrival gives 101 and 90, while a
    // deletion gives 101 and 101.
    const bool arrival = change.count > 0 && !change.rewritten;
    const std::string filter = UserFilter(userId);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    if (WalkResult(cursor->First(relation)) == 0) {
      const int64_t count = int64_t{cursor->GetNumber(cMSGCOUNT)} + change.count;
      const int64_t bytes = BytesAt(cursor.get()) + change.bytes;
      // An emptied mailbox keeps its record at zero: mail comes and goes in most of them.
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      // A total at or below zero stores 0 messages and 0 bytes whatever the byte sum: for 3
      // messages and a change of -3, the record becomes 0 and 0.
      if (count > 0)
        SetTotals(cursor.get(), static_cast<int32_t>(count), bytes);
      else
        SetTotals(cursor.get(), 0, 0);
      // Every applied change bumps the serial by one.
      const uint64_t serial = SerialAt(cursor.get(), cSERIAL) + 1;
      SetSerials(cursor.get(), serial, arrival ? SerialAt(cursor.get(), cCUTSERIAL) : serial);
      if (cursor->Write() != 0) CursorOpenFailed();
    } else if (change.count > 0) {
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetLong(cUSERID, userId);
      SetTotals(cursor.get(), change.count, change.bytes);
      const uint64_t serial = FirstSerial();
      SetSerials(cursor.get(), serial, serial);
      if (cursor->Append() != 0) CursorOpenFailed();
    }
  }
}

// Deletes every record of the account, not just the first.
void MailBoxUsage::Remove(int32_t userId) {
  const std::string filter = UserFilter(userId);
  Cursor cursor(this);
  AutoRelate4set relation;
  relation.Init(cursor.get(), filter.c_str());
  for (int rc = WalkResult(cursor->First(relation)); rc == 0; rc = WalkResult(cursor->Next(relation)))
    cursor->DeleteCurrent();
}

// Wipes the whole table and writes one record for each account with a positive count, each
// starting at a fresh random serial with its cut equal to it.
void MailBoxUsage::Replace(const Changes& totals) {
  Cursor cursor(this);
  cursor->DeleteAll();
  for (const auto& [userId, total] : totals) {
    if (total.count <= 0) continue;
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetLong(cUSERID, userId);
    SetTotals(cursor.get(), total.count, total.bytes);
    const uint64_t serial = FirstSerial();
    SetSerials(cursor.get(), serial, serial);
    if (cursor->Append() != 0) CursorOpenFailed();
  }
}
