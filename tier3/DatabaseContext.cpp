// The per-thread context of the table kit, the error rule of the table layer and the transactions.
#include "DatabaseContext.h"

#include <atomic>

#include "GenericDatabase.h"
#include "ThreadObject.h"
#include "TraceLog.h"

namespace {

// The thread's context. A thread that exits without ReleaseDatabaseContext (one not started as a
// ThreadObject) still gives its context back here, so no connection outlives its thread.
struct ContextSlot {
  DatabaseContext* context = nullptr;
  ~ContextSlot() { ReleaseDatabaseContext(); }
};
thread_local ContextSlot tSlot;

struct HookInstaller {
  HookInstaller() {
    ThreadHooks::DetachDatabaseContext = &DetachDatabaseContext;
    ThreadHooks::ReleaseDatabaseContext = &ReleaseDatabaseContext;
  }
} gHookInstaller;

}  // namespace

int InitDatabaseContext(DatabaseContext* context) {
  if (!context) return -1;
  if (context->initialised) {
    if (XbaseEngine::ContextRelease(context->kit) == 0) context->initialised = 0;
  }
  if (!context->kit) context->kit = XbaseEngine::NewContext();
  int r = XbaseEngine::ContextInit(context->kit, XbaseEngine::kVersion, XbaseEngine::kContextSize);
  context->initialised = r == 0 ? 1 : 0;
  return r;
}

namespace {
std::atomic<int> gWaitMs{60000};
}  // namespace

void SetDatabaseWaitMs(int ms) { gWaitMs.store(ms); }

DatabaseContext* NewDatabaseContext() {
  auto* context = new DatabaseContext();
  InitDatabaseContext(context);
  // Kit options, once per context: writers wait up to a minute for another connection's write
  // lock; a missing database file is an error, never quietly made anew and empty (only creating a
  // table, which the site start does, makes the file).
  XbaseEngine::SetOption(context->kit, XbaseEngine::Option::BusyTimeoutMs, gWaitMs.load());
  XbaseEngine::SetOption(context->kit, XbaseEngine::Option::CreateDatabase, 0);
  return context;
}

void FreeDatabaseContext(DatabaseContext* context) {
  if (!context) return;
  if (context->kit) {
    if (XbaseEngine::TransactionDepth(context->kit) > 0)
      TraceLog(TRACE_CORE, TRACE_ERROR, "Thread ended inside a transaction; rolled back");
    XbaseEngine::FlushAll(context->kit);
    XbaseEngine::CloseAll(context->kit);
    if (context->initialised && XbaseEngine::ContextRelease(context->kit) == 0) context->initialised = 0;
    XbaseEngine::DeleteContext(context->kit);
  }
  delete context;
}

DatabaseContext* CurrentDatabaseContext() {
  if (!tSlot.context) tSlot.context = NewDatabaseContext();
  return tSlot.context;
}

void ReleaseDatabaseContext() {
  DatabaseContext* context = tSlot.context;
  tSlot.context = nullptr;
  FreeDatabaseContext(context);
}

DatabaseContextSwitch::DatabaseContextSwitch(DatabaseContext* context) : m_own(tSlot.context) {
  tSlot.context = context;
}

DatabaseContextSwitch::~DatabaseContextSwitch() { tSlot.context = m_own; }

void DetachDatabaseContext() { tSlot.context = nullptr; }

DatabaseContext* CheckDatabaseError() {
  DatabaseContext* context = CurrentDatabaseContext();
  int code = XbaseEngine::ErrorCode(context->kit);
  if (code < 0) throw GDatabaseException(code);
  return context;
}

namespace {
std::atomic<uint64_t> gDbfErrors{0};
}

uint64_t ReportedDbfErrors() { return gDbfErrors.load(std::memory_order_relaxed); }

void ReportDbfError(const GDatabaseException& e) {
  gDbfErrors.fetch_add(1, std::memory_order_relaxed);
  TraceLog(TRACE_CORE, TRACE_FATAL, "DBF Error [%d]", e.code);
  // A database that cannot be opened (a missing file above all) says why.
  if (e.code == XbaseEngine::XB_ERR_OPEN)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Database not available: %s",
             XbaseEngine::LastMessage(CurrentDatabaseContext()->kit));
}

int TransactionBegin() {
  DatabaseContext* context = CurrentDatabaseContext();
  // The outermost level takes the site database's write lock here and now: a thread that has not
  // touched a table yet connects first, or its BEGIN would wait until the first table call, which
  // may run under a table lock that another transaction's thread is waiting for.
  if (XbaseEngine::TransactionDepth(context->kit) == 0) {
    const int saved = XbaseEngine::ErrorCode(context->kit);
    XbaseEngine::TableExists(context->kit, (GenericDatabase::TableFolder() + "M_Connect").c_str());
    XbaseEngine::ErrorCode(context->kit) = saved;
  }
  return XbaseEngine::TransactionBegin(context->kit);
}
int TransactionCommit() { return XbaseEngine::TransactionCommit(CurrentDatabaseContext()->kit); }
int TransactionRollback() { return XbaseEngine::TransactionRollback(CurrentDatabaseContext()->kit); }

DatabaseTransaction::DatabaseTransaction() { m_open = TransactionBegin() == 0; }

DatabaseTransaction::~DatabaseTransaction() {
  if (m_open) TransactionRollback();
}

int DatabaseTransaction::Commit() {
  if (!m_open) return XbaseEngine::XB_ERR_TRANSACTION;
  m_open = false;
  return TransactionCommit();
}

int DatabaseTransaction::Rollback() {
  if (!m_open) return XbaseEngine::XB_ERR_TRANSACTION;
  m_open = false;
  return TransactionRollback();
}
