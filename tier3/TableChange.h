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
