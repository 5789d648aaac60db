// RunTableChange: one changing operation of a table class in a write scope (the transaction first,
// then the table's exclusive hold), with the message files released inside deleted only once that
// level has committed (or handed to the enclosing transaction's scope, to go when it commits).
#pragma once
#include "MessageId.h"
#include "tier3/TableScopes.h"

// work() returns the operation's result: a negative one rolls the level back; a failed commit
// turns the result into -1.
template <class Work>
int RunTableChange(ReaderWriterSync& table, Work&& work) {
  MessageFileDeletions files;
  tablescope::WriteScope scope(table);
  if (!scope.Ok()) return -1;
  const int result = scope.Finish(work());
  if (result >= 0) files.Committed();
  return result;
}

// Rewrites every record that matches the filter with set(cursor): the number rewritten, or -1 after
// a failure (a kit failure is reported).
template <class Set>
int32_t RewriteMatching(GenericDatabase& table, const char* filter, Set&& set) {
  int32_t changed = 0;
  try {
    BorrowedCursor cursor(&table, table.OpenHandle());
    if (!cursor) CursorOpenFailed();
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter);
    int rc;
    for (rc = cursor->First(relation); rc == 0; rc = cursor->Next(relation)) {
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      set(cursor.get());
      if (cursor->Write() != 0) return -1;
      ++changed;
    }
    WalkResult(rc);
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    return -1;
  }
  return changed;
}
