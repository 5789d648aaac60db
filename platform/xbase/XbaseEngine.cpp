// The table kit over SQLite (see XbaseEngine.h): contexts, their options and their connections, one
// per database file, opened and checked against the file they opened; the maintenance counters.
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {

std::atomic<uint64_t> gPacks{0}, gMemos{0}, gFlushes{0};
std::atomic<int> gWriteFault{0};

bool ValidName(const std::string& name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return strncasecmp(name.c_str(), "sqlite_", 7) != 0 && strncasecmp(name.c_str(), "xbase_", 6) != 0;
}

// Splits a table path into its folder and table name; both separators are accepted.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = path.substr(0, cut);
    if (folder.empty()) folder = "/";
    name = path.substr(cut + 1);
  }
}

namespace {

// A folder's real path (links resolved); false when it cannot be resolved (it does not exist).
bool RealPath(const std::string& folder, std::string& out) {
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return false;
  out = real;
  std::free(real);
  return true;
}

}  // namespace

std::string CanonicalFolder(const std::string& folder) {
  std::string out;
  return RealPath(folder, out) ? out : folder;
}

int Fail(Context* ctx, int code, const char* message) {
  if (ctx) {
    ctx->error = code;
    if (message) ctx->lastMessage = message;
  }
  return code;
}

int FailSql(Context* ctx, Connection* conn, int rc) {
  if (conn && conn->txDepth > 0 && sqlite3_get_autocommit(conn->db)) {
    conn->aborted = true;
    conn->ForgetCatalog();
  }
  return Fail(ctx, SqlError(rc), conn ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc));
}

// The message of a missing database file.
int FailMissing(Context* ctx, const std::string& file) {
  return Fail(ctx, XB_ERR_OPEN, ("database file " + file + " is missing").c_str());
}

namespace {

// Process-wide SQLite settings, made before SQLite starts (a no-op after):
// - memory statistics off: they hold one process-wide mutex around every allocation of every
//   connection, and nothing reads them;
// - a nested level's undo journal kept in memory up to 16 MiB: the group commit runs every change as
//   a level of one transaction, and the default (64 KiB) sends most groups' journals to a file.
//   SQLite takes that memory as one first piece of the whole size; AddressSanitizer and
//   ThreadSanitizer map such a piece afresh at every change (a list's distribution test ran over
//   100 times slower), so a build under either keeps the journal in SQLite's small pieces instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XB_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XB_UNDER_SANITIZER 1
#endif
#endif
#ifdef XB_UNDER_SANITIZER
constexpr int kStatementJournalSpill = -1;
#else
constexpr int kStatementJournalSpill = 16 << 20;
#endif

void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill);
  });
}

// CanonicalFolder, remembered per context for absolute folders that exist (every table operation
// asks again for its folder's database).
std::string CanonicalFolderOf(Context* ctx, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return CanonicalFolder(folder);
  auto it = ctx->canonicalFolders.find(folder);
  if (it != ctx->canonicalFolders.end()) return it->second;
  std::string out;
  if (!RealPath(folder, out)) return folder;
  ctx->canonicalFolders.emplace(folder, out);
  return out;
}

}  // namespace

Connection* ConnectionFor(Context* ctx, const std::string& folder, int& result) {
  std::string file = CanonicalFolderOf(ctx, folder) + "/" + kDatabaseFile;
  struct stat st{};
  for (auto& c : ctx->connections)
    if (c->file == file) {
      // A connection keeps the file it opened: while that file is not in its place (removed, moved
      // away, replaced), what it writes would be lost, so it fails instead; once the same file is
      // back (moved back, its disk mounted again) it serves the next transaction. Checked once per
      // transaction.
      if (!c->checked || c->txDepth == 0) {
        const bool exists = ::stat(file.c_str(), &st) == 0;
        if (!exists || st.st_dev != c->device || st.st_ino != c->inode) c->gone = true;
        else if (c->txDepth == 0) c->gone = false;
      }
      result = SyncTransaction(ctx, c.get());
      c->checked = result == 0 && c->txDepth > 0;
      return result == 0 ? c.get() : nullptr;
    }
  const bool exists = ::stat(file.c_str(), &st) == 0;
  const bool makes = ctx->createDatabase && !ctx->readOnly;
  if (!exists && !makes) {
    result = FailMissing(ctx, file);
    return nullptr;
  }
  // A reader must not fold a write-ahead log that was there before it into the file: the log may be
  // a crashed run's, lying beside a file restored from its backup.
  const bool logThere = ctx->readOnly && ::access((file + "-wal").c_str(), F_OK) == 0;
  ConfigureSqlite();
  auto conn = std::make_unique<Connection>();
  conn->file = file;
  // Opened for writing even to read: a connection that reads a write-ahead-log database through a
  // read-only handle could not remove the log files it made when it closes.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (makes ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &conn->db, flags, FaultFileSystem());
  if (rc != SQLITE_OK) {
    result = Fail(ctx, XB_ERR_OPEN, conn->db ? sqlite3_errmsg(conn->db) : "cannot open database");
    return nullptr;
  }
  // A new database is readable by its owner alone, whoever made it; its WAL files take its mode.
  if (!exists) ::chmod(file.c_str(), 0600);
  sqlite3_extended_result_codes(conn->db, 0);
  sqlite3_busy_timeout(conn->db, ctx->busyTimeoutMs);
  if (ctx->readOnly) sqlite3_db_config(conn->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, logThere ? 1 : 0, nullptr);
  std::vector<const char*> setup;
  if (ctx->readOnly) {
    setup.push_back("PRAGMA query_only=1");
  } else {
    if (ctx->writeAheadLog) setup.push_back("PRAGMA journal_mode=WAL");
    setup.push_back(ctx->syncCommits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  }
  for (const char* sql : setup) {
    rc = conn->Exec(sql);
    if (rc != SQLITE_OK) {
      result = FailSql(ctx, conn.get(), rc);
      return nullptr;
    }
  }
  if ((result = PrepareCatalog(ctx, conn.get())) != 0) return nullptr;
  if (::stat(file.c_str(), &st) != 0) {
    result = FailMissing(ctx, file);
    return nullptr;
  }
  conn->device = st.st_dev;
  conn->inode = st.st_ino;
  Connection* raw = conn.get();
  ctx->connections.push_back(std::move(conn));
  result = SyncTransaction(ctx, raw);
  return result == 0 ? raw : nullptr;
}

}  // namespace detail

using namespace detail;

// ---- contexts ----------------------------------------------------------------------------------

Context* NewContext() { return new Context(); }

void DeleteContext(Context* ctx) {
  if (!ctx) return;
  ContextRelease(ctx);
  delete ctx;
}

int ContextInit(Context* ctx, int version, int size) {
  if (!ctx) return XB_ERR_CONTEXT;
  if (version != kVersion || size != kContextSize) return Fail(ctx, XB_ERR_CONTEXT, "wrong kit version");
  ctx->initialised = true;
  ctx->error = 0;
  return 0;
}

int ContextRelease(Context* ctx) {
  if (!ctx) return XB_ERR_CONTEXT;
  while (ctx->txDepth > 0) TransactionRollback(ctx);
  CloseAll(ctx);
  ctx->connections.clear();
  ctx->initialised = false;
  return 0;
}

int& ErrorCode(Context* ctx) { return ctx->error; }

int SetOption(Context* ctx, Option option, int value) {
  if (!ctx) return XB_ERR_CONTEXT;
  switch (option) {
    case Option::BusyTimeoutMs:
      ctx->busyTimeoutMs = value;
      for (auto& c : ctx->connections) sqlite3_busy_timeout(c->db, value);
      return 0;
    case Option::CreateDatabase:
      ctx->createDatabase = value;
      return 0;
    case Option::WriteAheadLog: ctx->writeAheadLog = value; return 0;
    case Option::ReadOnly: ctx->readOnly = value; return 0;
    case Option::SyncCommits: {
      // Without the write-ahead log an unsynced commit could leave the database torn by a crash.
      const int sync = value || !ctx->writeAheadLog ? 1 : 0;
      if (ctx->syncCommits == sync) return 0;
      if (ctx->txDepth > 0) return Fail(ctx, XB_ERR_CONTEXT, "sync mode changed inside a transaction");
      ctx->syncCommits = sync;
      for (auto& c : ctx->connections) {
        if (ctx->readOnly) continue;
        const int rc = c->Exec(sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        if (rc != SQLITE_OK) {
          // Unsure of the connection's mode: the next call sets it again.
          ctx->syncCommits = -1;
          return FailSql(ctx, c.get(), rc);
        }
      }
      return 0;
    }
  }
  return XB_ERR_CONTEXT;
}

int FlushAll(Context* ctx) {
  if (!ctx) return XB_ERR_CONTEXT;
  gFlushes.fetch_add(1, std::memory_order_relaxed);
  return 0;  // every commit is already durable (synchronous=FULL)
}

int CloseAll(Context* ctx) {
  if (!ctx) return XB_ERR_CONTEXT;
  while (!ctx->tables.empty()) CloseTable(ctx->tables.back());
  return 0;
}

int TransactionDepth(Context* ctx) { return ctx ? ctx->txDepth : 0; }

const char* LastMessage(Context* ctx) { return ctx ? ctx->lastMessage.c_str() : ""; }

std::string DatabaseFileFor(const std::string& tablePath) {
  std::string folder, name;
  SplitPath(tablePath, folder, name);
  return CanonicalFolder(folder) + "/" + kDatabaseFile;
}

namespace {

// Runs a pragma that answers one row on the connection of the table's folder: 0 with the row's first
// column as text, or the failure's code (a pragma that answers no row is one).
int PragmaRow(Context* ctx, const char* tablePath, const char* pragma, std::string& text) {
  text.clear();
  std::string folder, name;
  SplitPath(tablePath, folder, name);
  int result = 0;
  Connection* conn = ConnectionFor(ctx, folder, result);
  if (!conn) return result;
  int rc;
  sqlite3_stmt* st = conn->Prepare(pragma, rc);
  if (!st) return FailSql(ctx, conn, rc);
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(st, 0);
    text = column ? reinterpret_cast<const char*>(column) : "";
  }
  sqlite3_reset(st);
  return rc == SQLITE_ROW ? 0 : FailSql(ctx, conn, rc);
}

}  // namespace

int QuickCheck(Context* ctx, const char* tablePath, std::string& problem) {
  problem.clear();
  if (!ctx || !ctx->initialised) return XB_ERR_CONTEXT;
  if (!tablePath) return Fail(ctx, XB_ERR_NAME, "no table path");
  if (const int rc = PragmaRow(ctx, tablePath, "PRAGMA quick_check(1)", problem); rc != 0) {
    problem.clear();
    return rc;
  }
  if (problem == "ok") {
    problem.clear();
    return 0;
  }
  return 1;
}

int UseWriteAheadLog(Context* ctx, const char* tablePath) {
  if (!ctx || !ctx->initialised) return XB_ERR_CONTEXT;
  if (!tablePath) return Fail(ctx, XB_ERR_NAME, "no table path");
  if (ctx->readOnly) return Fail(ctx, XB_ERR_OPEN, "a read-only context changes no journal mode");
  if (ctx->txDepth > 0)
    return Fail(ctx, XB_ERR_TRANSACTION, "the journal mode changes outside transactions only");
  std::string mode;
  if (const int rc = PragmaRow(ctx, tablePath, "PRAGMA journal_mode=WAL", mode); rc != 0) return rc;
  if (strcasecmp(mode.c_str(), "wal") == 0) return 0;
  return Fail(ctx, XB_ERR_OPEN, "the database stays out of write-ahead-log mode");
}

int Checkpoint(Context* ctx, const char* tablePath) {
  if (!ctx || !ctx->initialised) return XB_ERR_CONTEXT;
  if (!tablePath) return Fail(ctx, XB_ERR_NAME, "no table path");
  if (ctx->readOnly) return Fail(ctx, XB_ERR_OPEN, "a read-only context folds no write-ahead log");
  if (ctx->txDepth > 0) return Fail(ctx, XB_ERR_TRANSACTION, "a checkpoint runs outside transactions only");
  std::string busy;
  if (const int rc = PragmaRow(ctx, tablePath, "PRAGMA wal_checkpoint(TRUNCATE)", busy); rc != 0) return rc;
  if (busy == "0") return 0;
  return Fail(ctx, XB_ERR_SQLITE - SQLITE_BUSY, "another connection kept the write-ahead log from being folded into the file");
}

int SqliteResultOf(int code) {
  return code <= XB_ERR_SQLITE && code > XB_ERR_SQLITE - 256 ? XB_ERR_SQLITE - code : 0;
}

void SetWriteFault(int sqliteResult) { gWriteFault.store(sqliteResult, std::memory_order_relaxed); }

Counters GetCounters() {
  return Counters{gPacks.load(), gMemos.load(), gFlushes.load()};
}

}  // namespace XbaseEngine
