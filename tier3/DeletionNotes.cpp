// The notes of deleted messages whose files may still be there (see DeletionNotes.h).
#include "DeletionNotes.h"

#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableChange.h"
#include "tier3/TableScopes.h"

using storeops::Guarded;
using tablescope::Cursor;

namespace {

// Column indexes follow the field order of FieldList: MSGID1 is column 0, MSGID2 column 1, MSGID3
// column 2.
enum Column { kId1, kId2, kId3 };

// Each id part is written as a signed 32-bit value, the same form Note stores with SetLong, so the
// filter matches what was appended even for a part above 0x7FFFFFFF.
std::string IdFilter(const MessageId& id) {
  sqlQueryClass q;
  return q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", static_cast<int32_t>(id.MSGID1),
                  static_cast<int32_t>(id.MSGID2), static_cast<int32_t>(id.MSGID3));
}

}  // namespace

const DbFieldInfo* DeletionNotes::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},
      {"MSGID2", 'N', 11, 0, 0},
      {"MSGID3", 'N', 11, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Takes the ids MessageFileDeletions reports as removed, deletes their notes, then appends the new
// note, all in one RunTableChange; when the change fails the taken ids are given back, so a later
// Note tries them again.
int DeletionNotes::Note(const MessageId& id) {
  std::vector<MessageId> removed;
  MessageFileDeletions::TakeRemoved(removed);
  const int rc = RunTableChange(*this, [&] {
    try {
      // A failed delete ends the change with -1 before the new note is appended.
      for (const MessageId& gone : removed)
        if (DeleteMatching(IdFilter(gone).c_str()) < 0) return -1;
      Cursor cursor(this);
      // CursorOpenFailed throws, so a refused append reaches the catch below and the change gives
      // -1.
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetLong(kId1, static_cast<int32_t>(id.MSGID1));
      cursor->SetLong(kId2, static_cast<int32_t>(id.MSGID2));
      cursor->SetLong(kId3, static_cast<int32_t>(id.MSGID3));
      if (cursor->Append() != 0) CursorOpenFailed();
      return 0;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
  // Notes not dropped now are dropped by a later change, or by the next start.
  if (rc != 0) MessageFileDeletions::GiveBackRemoved(removed);
  return rc;
}

// Clears ids first, then walks every record under a read lock until First or Next gives nonzero;
// the uint32_t casts undo the int32_t casts made in Note.
int DeletionNotes::ReadAll(std::vector<MessageId>& ids) {
  ids.clear();
  AutoReadLock hold(*this);
  return Guarded([&] {
    Cursor cursor(this);
    int rc;
    for (rc = cursor->First(nullptr); rc == 0; rc = cursor->Next(nullptr))
      ids.emplace_back(uint32_t(cursor->GetLong(kId1)), uint32_t(cursor->GetLong(kId2)),
                       uint32_t(cursor->GetLong(kId3)));
    // A negative end code is turned into an exception here, so only a walk that simply ran out
    // reaches the return of 0.
    WalkResult(rc);
    cursor->EndScan();
    return 0;
  });
}

// Deletes every note that matches id, duplicates included, as one table change; a failed delete
// gives -1.
int DeletionNotes::Drop(const MessageId& id) {
  const std::string filter = IdFilter(id);
  return RunTableChange(*this, [&] { return DeleteMatching(filter.c_str()) < 0 ? -1 : 0; });
}
