// Scoped helpers of the table classes: a cursor borrowed for one operation, the table's shared and
// exclusive holds, and the write scope that every changing operation runs in.
//
// A changing operation begins its transaction before it takes the table's exclusive hold: SQLite's
// write lock covers the whole site database, so a thread that held a table lock while waiting for
// that write lock could block a thread whose transaction waits for the same table lock.
#pragma once
#include "DatabaseContext.h"
#include "GenericDatabase.h"

namespace tablescope {

class Cursor {
 public:
  explicit Cursor(GenericDatabase* table) : m_table(table), m_cursor(table->OpenHandle()) {
    if (!m_cursor) {
      CheckDatabaseError();
      throw GDatabaseException(-1);
    }
  }
  ~Cursor() { m_table->ReleaseHandle(m_cursor); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  DBFRecord* operator->() const { return m_cursor; }
  DBFRecord* get() const { return m_cursor; }

 private:
  GenericDatabase* m_table;
  DBFRecord* m_cursor;
};

// A walk step: 0 on a record, 3 at the end; a negative result becomes the table layer's exception.
inline int Step(int rc) {
  if (rc < 0) {
    CheckDatabaseError();
    throw GDatabaseException(rc);
  }
  return rc;
}

class ReadHold {
 public:
  explicit ReadHold(ReaderWriterSync& lock) : m_lock(lock) { m_lock.ReadLock(); }
  ~ReadHold() { m_lock.ReadUnlock(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  ReaderWriterSync& m_lock;
};

class WriteHold {
 public:
  explicit WriteHold(ReaderWriterSync& lock) : m_lock(lock) { m_lock.WriteLock(); }
  ~WriteHold() { m_lock.WriteUnlock(); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  ReaderWriterSync& m_lock;
};

// Transaction first, then the exclusive hold. Finish(result) commits a result of 0 or above and
// rolls back a negative one; a failed commit turns the result into -1.
class WriteScope {
 public:
  explicit WriteScope(ReaderWriterSync& lock) : m_hold(nullptr) {
    if (m_tx.Begun()) m_hold = new WriteHold(lock);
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
  WriteHold* m_hold;
};

}  // namespace tablescope
