// The usage table of the mailboxes: reading one account's totals and applying the changes of an
// entry-table operation.
#include "MailBoxUsage.h"

#include <cstdlib>
#include <string>

#include "TableScopes.h"
#include "sqlQueryClass.h"

using tablescope::Cursor;

namespace {

enum Column { cUSERID, cMSGCOUNT, cUSEDBYTES };

std::string UserFilter(int32_t userId) {
  sqlQueryClass q;
  return q.Format("USERID=%ld", userId);
}

int64_t BytesAt(DBFRecord* c) {
  std::string text;
  c->GetStdString(cUSEDBYTES, text);
  return std::strtoll(text.c_str(), nullptr, 10);
}

void SetTotals(DBFRecord* c, int32_t count, int64_t bytes) {
  c->SetLong(cMSGCOUNT, count);
  c->SetStdString(cUSEDBYTES, std::to_string(bytes));
}

}  // namespace

MailBoxUsage::MailBoxUsage() : GenericDatabase("M_MailBoxUsage") {}

const DbFieldInfo* MailBoxUsage::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USERID", 'N', 11, 0, 0},
      {"MSGCOUNT", 'N', 11, 0, 0},
      {"USEDBYTES", 'C', 20, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* MailBoxUsage::IndexedFields() {
  static const char* const fields[] = {"USERID", nullptr};
  return fields;
}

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

void MailBoxUsage::Apply(const Changes& changes) {
  Cursor cursor(this);
  for (const auto& [userId, change] : changes) {
    if (change.count == 0 && change.bytes == 0) continue;
    const std::string filter = UserFilter(userId);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    if (WalkResult(cursor->First(relation)) == 0) {
      const int64_t count = int64_t{cursor->GetNumber(cMSGCOUNT)} + change.count;
      const int64_t bytes = BytesAt(cursor.get()) + change.bytes;
      // An emptied mailbox keeps its record at zero: mail comes and goes in most of them.
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      if (count > 0)
        SetTotals(cursor.get(), static_cast<int32_t>(count), bytes);
      else
        SetTotals(cursor.get(), 0, 0);
      if (cursor->Write() != 0) CursorOpenFailed();
    } else if (change.count > 0) {
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetLong(cUSERID, userId);
      SetTotals(cursor.get(), change.count, change.bytes);
      if (cursor->Append() != 0) CursorOpenFailed();
    }
  }
}

void MailBoxUsage::Replace(const Changes& totals) {
  Cursor cursor(this);
  cursor->DeleteAll();
  for (const auto& [userId, total] : totals) {
    if (total.count <= 0) continue;
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetLong(cUSERID, userId);
    SetTotals(cursor.get(), total.count, total.bytes);
    if (cursor->Append() != 0) CursorOpenFailed();
  }
}
