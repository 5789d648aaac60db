// TableChange: runs one changing operation of a table class in a transaction of the calling
// thread's context (a nested level inside the caller's) that is begun before the table's lock is
// taken. Every writer thus waits for the database's write lock while holding no table lock, so a
// thread inside a transaction never waits for a table lock held by a thread that waits for it.
// Message files released inside go when the outermost transaction commits.
#pragma once
#include "Locks.h"
#include "MessageId.h"

enum class TableLock { Read, Write };

// work() returns the operation's result: a negative one rolls the level back; a failed commit
// turns the result into -1.
template <class Work>
int RunTableChange(ReaderWriterSync& table, TableLock kind, Work&& work) {
  MessageTransaction transaction;
  if (!transaction.Begun()) return -1;
  int result;
  if (kind == TableLock::Write) {
    AutoWriteLock lock(table);
    result = work();
  } else {
    AutoReadLock lock(table);
    result = work();
  }
  if (result < 0) {
    transaction.Rollback();
    return result;
  }
  return transaction.Commit() == 0 ? result : -1;
}
