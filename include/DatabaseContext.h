// DatabaseContext: the calling thread's own context of the table kit, created on its first table
// call and released at the end of every ThreadObject thread (and of any other thread when it exits);
// the table layer's exception GDatabaseException, the error rule that raises it and the one line
// that reports it ("DBF Error [%d]"); and the transactions of the thread's context.
#pragma once
#include <cstdint>

#include "platform/xbase/XbaseEngine.h"

struct DatabaseContext {
  XbaseEngine::Context* kit = nullptr;  // the kit's context: connections, open tables, error code
  int16_t initialised = 0;              // set when XbaseEngine::ContextInit succeeded
};

// Thrown by the cursor and the query operations; caught by every table operation.
class GDatabaseException {
 public:
  explicit GDatabaseException(int32_t c) : code(c) {}
  virtual ~GDatabaseException() = default;
  // -1: a cursor without field objects; 10: a relation (query) that cannot be made; otherwise the
  // negative error code of the thread's context.
  int32_t code;
};

// The calling thread's context, made (and its kit options set) on first use.
DatabaseContext* CurrentDatabaseContext();
// (Re)initialises a context: 0 on success; the initialised flag follows the result.
int InitDatabaseContext(DatabaseContext* context);
// End of a thread: flushes and closes its tables, rolls back (and logs) a transaction still open,
// releases and frees its context. Without a context it only forgets the pointer.
void ReleaseDatabaseContext();
// Start of a thread: forgets the pointer without touching any context.
void DetachDatabaseContext();
// A context that belongs to no thread (the group commit's own), made with a thread's kit options;
// FreeDatabaseContext flushes and closes its tables and frees it.
DatabaseContext* NewDatabaseContext();
// How long a writer of a context made from now on waits for another program's hold on the database
// before it fails (a minute); tests shorten it.
void SetDatabaseWaitMs(int ms);
void FreeDatabaseContext(DatabaseContext* context);

// Runs the calling thread on another context for the scope, then gives the thread its own back.
class DatabaseContextSwitch {
 public:
  explicit DatabaseContextSwitch(DatabaseContext* context);
  ~DatabaseContextSwitch();
  DatabaseContextSwitch(const DatabaseContextSwitch&) = delete;
  DatabaseContextSwitch& operator=(const DatabaseContextSwitch&) = delete;

 private:
  DatabaseContext* m_own;
};
// Throws GDatabaseException with the context's code when it is negative; else the context.
DatabaseContext* CheckDatabaseError();
// Logs "DBF Error [%d]" (class core, level fatal).
void ReportDbfError(const GDatabaseException& e);
// How many "DBF Error" lines this process has written (for operators and tests).
uint64_t ReportedDbfErrors();

// Transactions of the calling thread's context, spanning every table it touches. They nest (inner
// levels are savepoints); commit and roll-back end the innermost level. Each returns 0, or a
// negative code: a commit that fails has rolled its level back, and the caller must treat the
// operation as failed.
int TransactionBegin();
int TransactionCommit();
int TransactionRollback();

// A transaction scope: Begin() in the constructor (see Begun()), Commit() or Rollback() to end it;
// one still open when the scope ends is rolled back.
class DatabaseTransaction {
 public:
  DatabaseTransaction();
  ~DatabaseTransaction();
  DatabaseTransaction(const DatabaseTransaction&) = delete;
  DatabaseTransaction& operator=(const DatabaseTransaction&) = delete;

  bool Begun() const { return m_open; }
  int Commit();
  int Rollback();

 private:
  bool m_open = false;
};
