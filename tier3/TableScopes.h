// Scoped helpers of the table classes: a cursor that must open, and the write scope that every
// changing operation runs in.
//
// A changing operation begins its transaction before it takes the table's exclusive hold: SQLite's
// write lock covers the whole site database, so a thread that held a table lock while waiting for
// that write lock could block a thread whose transaction waits for the same table lock.
#pragma once
#include "DatabaseContext.h"
#include "GenericDatabase.h"

namespace tablescope {

// A cursor borrowed for one operation; a table that cannot be opened throws.
class Cursor : public BorrowedCursor {
 public:
  explicit Cursor(GenericDatabase* table) : BorrowedCursor(table, table->OpenHandle()) {
    if (!*this) CursorOpenFailed();
  }
};

// Transaction first, then the exclusive hold. Finish(result) commits a result of 0 or above and
// rolls back a negative one; a failed commit turns the result into -1.
class WriteScope {
 public:
  explicit WriteScope(ReaderWriterSync& lock) : m_hold(nullptr) {
    if (m_tx.Begun()) m_hold = new AutoWriteLock(lock);
  }
  ~WriteScope() { delete m_hold; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  bool Ok() const { return m_tx.Begun(); }
  int Finish(int result) {
    if (result < 0) {
      m_tx.Rollback();
      return result;
    }
    return m_tx.Commit() == 0 ? result : -1;
  }

 private:
  DatabaseTransaction m_tx;
  AutoWriteLock* m_hold;
};

}  // namespace tablescope
