// The table kit's transactions (see XbaseEngine.h): a context's nested levels, the outermost an
// IMMEDIATE transaction and the inner ones savepoints, opened on each connection as it is first used
// within them and ended on every connection at once; the table lock, which is one such level.
#include <sqlite3.h>

#include <string>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {

// Brings a connection up to the context's transaction depth before it is used.
int SyncTransaction(Context* ctx, Connection* conn) {
  if (conn->gone) return FailMissing(ctx, conn->file);
  if (conn->aborted) return Fail(ctx, XB_ERR_TRANSACTION, "transaction was aborted");
  while (conn->txDepth < ctx->txDepth) {
    int rc;
    if (conn->txDepth == 0) {
      rc = conn->Step("BEGIN IMMEDIATE");
    } else {
      std::string sql = "SAVEPOINT xb_" + std::to_string(conn->txDepth + 1);
      rc = conn->Step(sql);
    }
    if (rc != SQLITE_OK) return FailSql(ctx, conn, rc);
    ++conn->txDepth;
  }
  return 0;
}

int TableSync(Table* t) {
  if (!t || !t->conn) return XB_ERR_OPEN;
  return SyncTransaction(t->ctx, t->conn);
}

// A write of a table's records: synced like any use, then refused while a write fault is set.
int WriteSync(Table* t) {
  if (int r = TableSync(t)) return r;
  if (const int fault = gWriteFault.load(std::memory_order_relaxed)) return Fail(t->ctx, SqlError(fault), sqlite3_errstr(fault));
  return 0;
}

}  // namespace detail

using namespace detail;

int TransactionBegin(Context* ctx) {
  if (!ctx || !ctx->initialised) return XB_ERR_CONTEXT;
  ++ctx->txDepth;
  for (auto& c : ctx->connections) {
    int r = SyncTransaction(ctx, c.get());
    if (r) {
      --ctx->txDepth;
      // Undo what this level opened on the connections that made it.
      for (auto& d : ctx->connections)
        if (d->txDepth > ctx->txDepth) {
          if (d->txDepth == 1) {
            d->Rollback("ROLLBACK");
          } else {
            std::string sp = "xb_" + std::to_string(d->txDepth);
            d->Rollback("ROLLBACK TO " + sp);
            d->Step("RELEASE " + sp);
          }
          d->LeaveLevel();
        }
      return r;
    }
  }
  return 0;
}

namespace {

// Ends the innermost level on every connection; commit or roll back.
int EndLevel(Context* ctx, bool commit) {
  if (!ctx || ctx->txDepth <= 0) return Fail(ctx, XB_ERR_TRANSACTION, "no transaction");
  int level = ctx->txDepth;
  int result = 0;
  for (auto& c : ctx->connections) {
    if (c->txDepth < level) continue;
    if (c->aborted) {
      // SQLite already rolled the whole transaction back.
      c->LeaveLevel();
      if (commit) result = Fail(ctx, XB_ERR_TRANSACTION, "transaction was aborted");
      continue;
    }
    std::string sp = "xb_" + std::to_string(level);
    int rc = SQLITE_OK;
    if (commit) {
      const int fault = level == 1 ? gWriteFault.load(std::memory_order_relaxed) : 0;
      rc = fault ? fault : c->Step(level == 1 ? "COMMIT" : "RELEASE " + sp);
      if (rc != SQLITE_OK) {
        result = FailSql(ctx, c.get(), rc);
        commit = false;  // the rest of this level is rolled back as well
      }
    }
    if (!commit || rc != SQLITE_OK) {
      if (!sqlite3_get_autocommit(c->db)) {
        if (level == 1) {
          c->Rollback("ROLLBACK");
        } else {
          c->Rollback("ROLLBACK TO " + sp);
          c->Step("RELEASE " + sp);
        }
      } else if (level > 1) {
        c->aborted = true;  // the outer levels are gone too
      }
    }
    c->LeaveLevel();
  }
  --ctx->txDepth;
  return result;
}

}  // namespace

int TransactionCommit(Context* ctx) { return EndLevel(ctx, true); }
int TransactionRollback(Context* ctx) { return EndLevel(ctx, false); }

// The table lock is a transaction level of the context: what is changed between LockAll and
// Unlock (a record rewrite, a delete-matching pass) is committed at once, or not at all.
int LockAll(Table* t) {
  if (!t) return XB_ERR_OPEN;
  if (t->locked) return 0;
  int r = TransactionBegin(t->ctx);
  if (r == 0) t->locked = true;
  return r;
}

int Unlock(Table* t) {
  if (!t) return XB_ERR_OPEN;
  if (!t->locked) return 0;
  t->locked = false;
  return TransactionCommit(t->ctx);
}

}  // namespace XbaseEngine
