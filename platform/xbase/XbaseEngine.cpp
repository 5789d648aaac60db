// The table kit over SQLite (see XbaseEngine.h): contexts and their connections, the field catalog,
// tables with a current-record buffer, record-order and filtered walks, and nested transactions.
#include "platform/xbase/XbaseEngine.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/xbase/XbaseExpression.h"

namespace XbaseEngine {
namespace {

constexpr const char* kDatabaseFile = "Quorvex.db";
constexpr const char* kRecnoColumn = "_recno";
constexpr size_t kStatementCacheLimit = 256;

std::atomic<uint64_t> gPacks{0}, gMemos{0}, gFlushes{0};
std::atomic<int> gWriteFault{0};  // SetWriteFault: the SQLite result every write fails with

int SqlError(int rc) { return XB_ERR_SQLITE - (rc & 0xff); }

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

// A folder's real path (links resolved); false when it cannot be resolved (it does not exist).
bool RealPath(const std::string& folder, std::string& out) {
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return false;
  out = real;
  std::free(real);
  return true;
}

std::string CanonicalFolder(const std::string& folder) {
  std::string out;
  return RealPath(folder, out) ? out : folder;
}

using Expr::Param;

}  // namespace

// ---- connections -------------------------------------------------------------------------------

// One field of a table as the catalog describes it (FieldInfo's name points into a Field).
struct CatalogField {
  std::string name;
  FieldInfo info{};
};

struct Connection {
  sqlite3* db = nullptr;
  std::string file;
  dev_t device = 0;  // the database file this connection opened
  ino_t inode = 0;
  bool gone = false;  // that file was removed or replaced: the connection is never used again
  bool checked = false;  // the file was found to be the one opened within the open transaction
  int txDepth = 0;      // transaction levels opened on this connection
  bool aborted = false;  // SQLite rolled the transaction back on its own
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  // Field lists read from the catalog, by lower-case table name. They hold while the schema cookie
  // stays the one they were read under (every catalog change changes the schema too); a rollback on
  // this connection forgets them, since it may take the cookie back to a value seen before.
  std::unordered_map<std::string, std::vector<CatalogField>> catalog;
  int64_t catalogCookie = -1;

  ~Connection() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    if (db) sqlite3_close_v2(db);
  }

  // A cached statement, reset and unbound.
  sqlite3_stmt* Prepare(const std::string& sql, int& rc) {
    auto it = statements.find(sql);
    if (it != statements.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      rc = SQLITE_OK;
      return it->second;
    }
    if (statements.size() >= kStatementCacheLimit) {
      for (auto& [s, stmt] : statements) sqlite3_finalize(stmt);
      statements.clear();
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                            &stmt, nullptr);
    if (rc != SQLITE_OK) return nullptr;
    statements.emplace(sql, stmt);
    return stmt;
  }

  int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  // A statement of transaction control, kept prepared (every change of a group opens and ends a
  // level), run to its end: SQLITE_OK or the error.
  int Step(const std::string& sql) {
    int rc;
    sqlite3_stmt* st = Prepare(sql, rc);
    if (!st) return rc;
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

  void ForgetCatalog() {
    catalog.clear();
    catalogCookie = -1;
  }
  int Rollback(const std::string& sql) {
    ForgetCatalog();
    return Step(sql);
  }
};

struct Context {
  bool initialised = false;
  int error = 0;
  int busyTimeoutMs = 60000;
  int createDatabase = 1;
  int txDepth = 0;
  std::string lastMessage;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<Table*> tables;
  std::unordered_map<std::string, std::string> canonicalFolders;  // absolute folder -> its real path
};

struct Field {
  Table* table = nullptr;
  int index = 0;
  FieldInfo info{};
  std::string name;
};

struct Value {
  int64_t number = 0;
  std::string bytes;
};

// A walk in record order or through a filter and sort, fetched in growing batches after the last
// (sort key, record number) seen, so that changes made during the walk never lose its place.
struct Walker {
  bool hasFilter = false, hasSort = false;
  Expr::SqlExpr filter, sort;
  std::vector<std::pair<int64_t, Param>> batch;
  size_t pos = 0;
  bool started = false;
  int64_t lastRecno = 0;
  Param lastKey;
  size_t batchSize = 16;

  void Restart() {
    batch.clear();
    pos = 0;
    started = false;
    lastRecno = 0;
    batchSize = 16;
  }
};

struct Table {
  Context* ctx = nullptr;
  Connection* conn = nullptr;
  std::string path, name;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<Value> values;
  std::vector<bool> dirty;
  int64_t recno = 0;
  bool onRecord = false, eof = true, appending = false, deleted = false;
  bool locked = false;  // LockAll opened a transaction level that Unlock ends
  Walker scan;
  std::vector<Relation*> relations;
};

struct Relation {
  Table* table = nullptr;
  Walker walker;
  std::string error;
};

namespace {

int Fail(Context* ctx, int code, const char* message = nullptr) {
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

// Process-wide SQLite settings, made before SQLite starts (a no-op after):
// - memory statistics off: they hold one process-wide mutex around every allocation of every
//   connection, and nothing reads them;
// - a nested level's undo journal kept in memory up to 16 MiB: the group commit runs every change as
//   a level of one transaction, and the default (64 KiB) sends most groups' journals to a file.
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 16 << 20);
  });
}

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

Connection* ConnectionFor(Context* ctx, const std::string& folder, int& result) {
  std::string file = CanonicalFolderOf(ctx, folder) + "/" + kDatabaseFile;
  struct stat st{};
  for (auto& c : ctx->connections)
    if (c->file == file) {
      // A connection keeps the file it opened: once that file is removed (or replaced), what it
      // writes would be lost, so it fails from now on instead. Checked once per transaction.
      if (!c->checked || c->txDepth == 0) {
        const bool exists = ::stat(file.c_str(), &st) == 0;
        if (!exists || st.st_dev != c->device || st.st_ino != c->inode) c->gone = true;
      }
      result = SyncTransaction(ctx, c.get());
      c->checked = result == 0 && c->txDepth > 0;
      return result == 0 ? c.get() : nullptr;
    }
  const bool exists = ::stat(file.c_str(), &st) == 0;
  if (!exists && !ctx->createDatabase) {
    result = FailMissing(ctx, file);
    return nullptr;
  }
  ConfigureSqlite();
  auto conn = std::make_unique<Connection>();
  conn->file = file;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (ctx->createDatabase ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    result = Fail(ctx, XB_ERR_OPEN, conn->db ? sqlite3_errmsg(conn->db) : "cannot open database");
    return nullptr;
  }
  // A new database is readable by its owner alone, whoever made it; its WAL files take its mode.
  if (!exists) ::chmod(file.c_str(), 0600);
  sqlite3_extended_result_codes(conn->db, 0);
  sqlite3_busy_timeout(conn->db, ctx->busyTimeoutMs);
  static const char* setup[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=FULL",
      "CREATE TABLE IF NOT EXISTS xbase_fields (tbl TEXT NOT NULL COLLATE NOCASE, pos INTEGER NOT NULL,"
      " name TEXT NOT NULL, type TEXT NOT NULL, width INTEGER NOT NULL, decimals INTEGER NOT NULL,"
      " nulls INTEGER NOT NULL, PRIMARY KEY (tbl, pos))",
      "CREATE TABLE IF NOT EXISTS xbase_tags (tbl TEXT NOT NULL COLLATE NOCASE, tag TEXT NOT NULL"
      " COLLATE NOCASE, expr TEXT NOT NULL, PRIMARY KEY (tbl, tag))",
  };
  for (const char* sql : setup) {
    rc = conn->Exec(sql);
    if (rc != SQLITE_OK) {
      result = FailSql(ctx, conn.get(), rc);
      return nullptr;
    }
  }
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

void BindParams(sqlite3_stmt* stmt, const std::vector<Param>& params, int first) {
  int i = first;
  for (const auto& p : params) {
    if (auto n = std::get_if<int64_t>(&p))
      sqlite3_bind_int64(stmt, i, *n);
    else
      sqlite3_bind_text(stmt, i, std::get<std::string>(p).data(),
                        static_cast<int>(std::get<std::string>(p).size()), SQLITE_TRANSIENT);
    ++i;
  }
}

std::string ColumnList(const Table* t) {
  std::string s;
  for (auto& f : t->fields) {
    if (!s.empty()) s += ',';
    s += Expr::QuoteIdentifier(f->name);
  }
  return s;
}

bool LookupField(const Table* t, const std::string& name, Expr::FieldRef& out) {
  for (auto& f : t->fields)
    if (strcasecmp(f->name.c_str(), name.c_str()) == 0) {
      out.column = f->name;
      out.type = f->info.type;
      out.width = f->info.width;
      return true;
    }
  return false;
}

// Reads the catalog entry of a table: its fields in order. 0, XB_ERR_NOTABLE or an SQL error.
int ReadFields(Table* t) {
  Connection* conn = t->conn;
  int rc;
  sqlite3_stmt* cookie = conn->Prepare("PRAGMA schema_version", rc);
  if (!cookie) return FailSql(t->ctx, conn, rc);
  rc = sqlite3_step(cookie);
  const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(cookie, 0) : -1;
  sqlite3_reset(cookie);
  if (rc != SQLITE_ROW) return FailSql(t->ctx, conn, rc);
  if (version != conn->catalogCookie) {
    conn->catalog.clear();
    conn->catalogCookie = version;
  }
  std::string key = t->name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cached = conn->catalog.find(key);
  if (cached == conn->catalog.end()) {
    std::vector<CatalogField> list;
    sqlite3_stmt* st =
        conn->Prepare("SELECT name, type, width, decimals, nulls FROM xbase_fields WHERE tbl=? ORDER BY pos", rc);
    if (!st) return FailSql(t->ctx, conn, rc);
    sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      CatalogField f;
      f.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const unsigned char* type = sqlite3_column_text(st, 1);
      f.info.type = type ? static_cast<char>(type[0]) : 'C';
      f.info.width = static_cast<uint16_t>(sqlite3_column_int(st, 2));
      f.info.decimals = static_cast<uint16_t>(sqlite3_column_int(st, 3));
      f.info.nulls = static_cast<uint16_t>(sqlite3_column_int(st, 4));
      list.push_back(std::move(f));
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return FailSql(t->ctx, conn, rc);
    if (list.empty()) {
      // A table without a catalog entry may still exist (no fields); check the schema.
      sqlite3_stmt* ex = conn->Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE", rc);
      if (!ex) return FailSql(t->ctx, conn, rc);
      sqlite3_bind_text(ex, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(ex);
      sqlite3_reset(ex);
      if (rc == SQLITE_DONE) return Fail(t->ctx, XB_ERR_NOTABLE, "no such table");
      if (rc != SQLITE_ROW) return FailSql(t->ctx, conn, rc);
    }
    cached = conn->catalog.emplace(std::move(key), std::move(list)).first;
  }
  t->fields.clear();
  for (const CatalogField& c : cached->second) {
    auto f = std::make_unique<Field>();
    f->table = t;
    f->index = static_cast<int>(t->fields.size());
    f->name = c.name;
    f->info = c.info;
    t->fields.push_back(std::move(f));
  }
  for (auto& f : t->fields) f->info.name = f->name.c_str();
  t->values.assign(t->fields.size(), Value{});
  t->dirty.assign(t->fields.size(), false);
  return 0;
}

void ClearCurrent(Table* t) {
  t->onRecord = false;
  t->recno = 0;
  t->deleted = false;
  for (auto& v : t->values) v = Value{};
  std::fill(t->dirty.begin(), t->dirty.end(), false);
}

// Loads record recno into the buffer when it exists and passes the filter: 1 loaded, 0 gone, <0 error.
int LoadRecord(Table* t, int64_t recno, const Walker* w) {
  std::string sql = "SELECT " + (t->fields.empty() ? std::string("1") : ColumnList(t)) + " FROM " +
                    Expr::QuoteIdentifier(t->name) + " WHERE " + kRecnoColumn + "=?";
  if (w && w->hasFilter) sql += " AND (" + w->filter.sql + ")";
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  sqlite3_bind_int64(st, 1, recno);
  if (w && w->hasFilter) BindParams(st, w->filter.params, 2);
  rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(st);
    return 0;
  }
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    return FailSql(t->ctx, t->conn, rc);
  }
  for (size_t i = 0; i < t->fields.size(); ++i) {
    Value& v = t->values[i];
    int col = static_cast<int>(i);
    if (t->fields[i]->info.type == 'N') {
      v.number = sqlite3_column_int64(st, col);
      v.bytes.clear();
    } else {
      const void* data = t->fields[i]->info.type == 'W' ? sqlite3_column_blob(st, col)
                                                        : static_cast<const void*>(sqlite3_column_text(st, col));
      int n = sqlite3_column_bytes(st, col);
      v.number = 0;
      v.bytes.assign(data ? static_cast<const char*>(data) : "", data ? static_cast<size_t>(n) : 0);
    }
  }
  sqlite3_reset(st);
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  t->recno = recno;
  t->onRecord = true;
  t->deleted = false;
  t->appending = false;
  t->eof = false;
  return 1;
}

int FetchBatch(Table* t, Walker& w) {
  std::string key = w.hasSort ? "(" + w.sort.sql + ")" : std::string();
  std::string sql = "SELECT " + std::string(kRecnoColumn) + (w.hasSort ? "," + key : std::string()) + " FROM " +
                    Expr::QuoteIdentifier(t->name);
  std::vector<std::string> where;
  if (w.hasFilter) where.push_back("(" + w.filter.sql + ")");
  if (w.started) {
    if (w.hasSort)
      where.push_back("(" + key + "," + kRecnoColumn + ") > (?,?)");
    else
      where.push_back(std::string(kRecnoColumn) + " > ?");
  }
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY " + (w.hasSort ? key + "," : std::string()) + kRecnoColumn + " LIMIT ?";
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  std::vector<Param> params;
  if (w.hasSort) params.insert(params.end(), w.sort.params.begin(), w.sort.params.end());
  if (w.hasFilter) params.insert(params.end(), w.filter.params.begin(), w.filter.params.end());
  if (w.started) {
    if (w.hasSort) {
      params.insert(params.end(), w.sort.params.begin(), w.sort.params.end());
      params.push_back(w.lastKey);
    }
    params.push_back(w.lastRecno);
  }
  params.push_back(static_cast<int64_t>(w.batchSize));
  BindParams(st, params, 1);
  w.batch.clear();
  w.pos = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Param k;
    if (w.hasSort) {
      if (sqlite3_column_type(st, 1) == SQLITE_INTEGER)
        k = static_cast<int64_t>(sqlite3_column_int64(st, 1));
      else {
        const unsigned char* s = sqlite3_column_text(st, 1);
        k = std::string(s ? reinterpret_cast<const char*>(s) : "", static_cast<size_t>(sqlite3_column_bytes(st, 1)));
      }
    }
    w.batch.emplace_back(sqlite3_column_int64(st, 0), std::move(k));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return FailSql(t->ctx, t->conn, rc);
  w.batchSize = std::min<size_t>(w.batchSize * 4, 4096);
  return 0;
}

// Moves a walk to its next live record: 0 positioned, XB_EOF at the end, negative on error.
int Step(Table* t, Walker& w) {
  int r = SyncTransaction(t->ctx, t->conn);
  if (r) return r;
  t->appending = false;
  for (;;) {
    if (w.pos >= w.batch.size()) {
      // Fetch again even after a short batch: records appended since then are still reached.
      r = FetchBatch(t, w);
      if (r) return r;
      if (w.batch.empty()) {
        ClearCurrent(t);
        t->eof = true;
        return XB_EOF;
      }
      continue;
    }
    auto& [recno, key] = w.batch[w.pos++];
    w.started = true;
    w.lastRecno = recno;
    w.lastKey = key;
    r = LoadRecord(t, recno, &w);
    if (r < 0) return r;
    if (r == 1) return 0;
  }
}

int PrepareWalker(Table* t, Walker& w, const char* filter, const char* sort, std::string& error) {
  w = Walker{};
  auto lookup = [t](const std::string& name, Expr::FieldRef& ref) { return LookupField(t, name, ref); };
  if (filter && *filter) {
    auto tree = Expr::Parse(filter, error);
    if (!tree) return XB_ERR_EXPR;
    if (!Expr::ToSql(*tree, lookup, w.filter, error)) return XB_ERR_EXPR;
    if (w.filter.type != Expr::Type::Logical) {
      error = "filter is not a logical expression";
      return XB_ERR_EXPR;
    }
    w.hasFilter = true;
  }
  if (sort && *sort) {
    auto tree = Expr::Parse(sort, error);
    if (!tree) return XB_ERR_EXPR;
    if (!Expr::ToSql(*tree, lookup, w.sort, error)) return XB_ERR_EXPR;
    if (w.sort.type == Expr::Type::Logical) {
      error = "sort is a logical expression";
      return XB_ERR_EXPR;
    }
    w.hasSort = true;
  }
  return 0;
}

// Runs one statement to completion with the given parameters.
int Run(Table* t, const std::string& sql, const std::vector<Param>& params) {
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  BindParams(st, params, 1);
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return FailSql(t->ctx, t->conn, rc);
  return 0;
}

void BindStored(sqlite3_stmt* st, const Table* t, size_t i, int at) {
  const Value& v = t->values[i];
  switch (t->fields[i]->info.type) {
    case 'N': sqlite3_bind_int64(st, at, v.number); break;
    case 'W': sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_text(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT); break;
  }
}

int64_t ParseLong(const std::string& s) {
  const char* p = s.c_str();
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return v;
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

}  // namespace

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
          if (--d->txDepth == 0) d->checked = false;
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
      if (level == 1) c->aborted = false;
      if (--c->txDepth == 0) c->checked = false;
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
    if (--c->txDepth == 0) c->checked = false;
  }
  --ctx->txDepth;
  return result;
}

}  // namespace

int TransactionCommit(Context* ctx) { return EndLevel(ctx, true); }
int TransactionRollback(Context* ctx) { return EndLevel(ctx, false); }

// ---- tables ------------------------------------------------------------------------------------

std::string DatabaseFileFor(const std::string& tablePath) {
  std::string folder, name;
  SplitPath(tablePath, folder, name);
  return CanonicalFolder(folder) + "/" + kDatabaseFile;
}

namespace {

Table* NewTable(Context* ctx, const char* path, int& r) {
  if (!ctx || !ctx->initialised) {
    r = Fail(ctx, XB_ERR_CONTEXT, "context not initialised");
    return nullptr;
  }
  if (!path) {
    r = Fail(ctx, XB_ERR_NAME, "no table path");
    return nullptr;
  }
  std::string folder, name;
  SplitPath(path, folder, name);
  if (!ValidName(name, 100)) {
    r = Fail(ctx, XB_ERR_NAME, "invalid table name");
    return nullptr;
  }
  Connection* conn = ConnectionFor(ctx, folder, r);
  if (!conn) return nullptr;
  auto* t = new Table();
  t->ctx = ctx;
  t->conn = conn;
  t->path = path;
  t->name = name;
  return t;
}

// Column list of a key expression ("USER", "A+B"): the fields it names, in order.
bool KeyColumns(Table* t, const char* expression, std::vector<std::string>& cols) {
  std::string error;
  auto tree = Expr::Parse(expression ? expression : "", error);
  if (!tree) return false;
  std::vector<const Expr::Node*> stack{tree.get()};
  std::vector<const Expr::Node*> leaves;
  while (!stack.empty()) {
    const Expr::Node* n = stack.back();
    stack.pop_back();
    if (n->kind == Expr::Kind::Add) {
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
    } else {
      leaves.push_back(n);
    }
  }
  for (const Expr::Node* n : leaves) {
    Expr::FieldRef ref;
    if (n->kind != Expr::Kind::Field || !LookupField(t, n->text, ref)) return false;
    cols.push_back(ref.column);
  }
  return !cols.empty();
}

int CreateIndex(Table* t, const std::string& indexName, const std::vector<std::string>& cols) {
  std::string sql = "CREATE INDEX IF NOT EXISTS " + Expr::QuoteIdentifier(indexName) + " ON " +
                    Expr::QuoteIdentifier(t->name) + " (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? "," : "") + Expr::QuoteIdentifier(cols[i]);
  sql += ")";
  int rc = t->conn->Exec(sql.c_str());
  return rc == SQLITE_OK ? 0 : FailSql(t->ctx, t->conn, rc);
}

}  // namespace

Table* CreateTable(Context* ctx, const char* path, const FieldInfo* fields, const TagInfo* tags) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return nullptr;
  std::unique_ptr<Table> guard(t);
  // Validate the description before anything is written.
  std::vector<std::string> seen;
  for (const FieldInfo* f = fields; f && f->name; ++f) {
    std::string n = f->name;
    if (!ValidName(n, 10) || !std::strchr("CNMW", f->type) || f->type == 0) {
      Fail(ctx, XB_ERR_NAME, "invalid field description");
      return nullptr;
    }
    for (auto& s : seen)
      if (strcasecmp(s.c_str(), n.c_str()) == 0) {
        Fail(ctx, XB_ERR_NAME, "duplicate field name");
        return nullptr;
      }
    seen.push_back(n);
  }
  bool ownTransaction = ctx->txDepth == 0;
  int rc = ownTransaction ? t->conn->Exec("BEGIN IMMEDIATE") : t->conn->Exec("SAVEPOINT xb_create");
  if (rc != SQLITE_OK) {
    FailSql(ctx, t->conn, rc);
    return nullptr;
  }
  auto abort = [&](int code) {
    if (ownTransaction) {
      t->conn->Rollback("ROLLBACK");
    } else {
      t->conn->Rollback("ROLLBACK TO xb_create");
      t->conn->Exec("RELEASE xb_create");
    }
    if (ctx->error >= 0) Fail(ctx, code);
    return nullptr;
  };
  std::string q = Expr::QuoteIdentifier(t->name);
  std::vector<std::string> stmts = {
      "DROP TABLE IF EXISTS " + q,
      "DELETE FROM xbase_fields WHERE tbl=" + std::string("?"),
      "DELETE FROM xbase_tags WHERE tbl=?",
  };
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::vector<Param> p;
    if (i > 0) p.push_back(t->name);
    if (Run(t, stmts[i], p)) return abort(XB_ERR_CREATE);
  }
  std::string ddl = "CREATE TABLE " + q + " (" + kRecnoColumn + " INTEGER PRIMARY KEY AUTOINCREMENT";
  int pos = 0;
  for (const FieldInfo* f = fields; f && f->name; ++f, ++pos) {
    ddl += "," + Expr::QuoteIdentifier(f->name);
    switch (f->type) {
      case 'N': ddl += " INTEGER NOT NULL DEFAULT 0"; break;
      case 'C': ddl += " TEXT NOT NULL DEFAULT ''"; break;
      case 'M': ddl += " TEXT"; break;
      case 'W': ddl += " BLOB"; break;
    }
    if (Run(t, "INSERT INTO xbase_fields (tbl,pos,name,type,width,decimals,nulls) VALUES (?,?,?,?,?,?,?)",
            {t->name, static_cast<int64_t>(pos), std::string(f->name), std::string(1, f->type),
             static_cast<int64_t>(f->width), static_cast<int64_t>(f->decimals), static_cast<int64_t>(f->nulls)}))
      return abort(XB_ERR_CREATE);
  }
  ddl += ")";
  if (Run(t, ddl, {})) return abort(XB_ERR_CREATE);
  if (ReadFields(t)) return abort(XB_ERR_CREATE);
  for (const TagInfo* g = tags; g && g->name; ++g) {
    std::vector<std::string> cols;
    if (!ValidName(g->name, 10) || !KeyColumns(t, g->expression, cols)) {
      Fail(ctx, XB_ERR_EXPR, "invalid index tag");
      return abort(XB_ERR_EXPR);
    }
    if (CreateIndex(t, "xbase_tag_" + t->name + "_" + g->name, cols)) return abort(XB_ERR_CREATE);
    if (Run(t, "INSERT INTO xbase_tags (tbl,tag,expr) VALUES (?,?,?)",
            {t->name, std::string(g->name), std::string(g->expression)}))
      return abort(XB_ERR_CREATE);
  }
  rc = ownTransaction ? t->conn->Exec("COMMIT") : t->conn->Exec("RELEASE xb_create");
  if (rc != SQLITE_OK) {
    FailSql(ctx, t->conn, rc);
    return abort(XB_ERR_CREATE);
  }
  guard.release();
  ctx->tables.push_back(t);
  ClearCurrent(t);
  return t;
}

Table* OpenTable(Context* ctx, const char* path, OpenMode mode) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return nullptr;
  std::unique_ptr<Table> guard(t);
  if (ReadFields(t)) return nullptr;
  if (mode == OpenMode::Maintenance) {
    // Rebuild the indexes of the table's tags when they went missing.
    int rc;
    sqlite3_stmt* st = t->conn->Prepare("SELECT tag, expr FROM xbase_tags WHERE tbl=?", rc);
    if (!st) {
      FailSql(ctx, t->conn, rc);
      return nullptr;
    }
    sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::pair<std::string, std::string>> tags;
    while (sqlite3_step(st) == SQLITE_ROW)
      tags.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_reset(st);
    for (auto& [tag, expr] : tags) {
      std::vector<std::string> cols;
      if (KeyColumns(t, expr.c_str(), cols) && CreateIndex(t, "xbase_tag_" + t->name + "_" + tag, cols))
        return nullptr;
    }
  }
  guard.release();
  ctx->tables.push_back(t);
  ClearCurrent(t);
  return t;
}

int CloseTable(Table* t) {
  if (!t) return 0;
  Context* ctx = t->ctx;
  if (t->locked) TransactionRollback(ctx);  // a lock left by a failed operation changes nothing
  while (!t->relations.empty()) RelationFree(t->relations.back());
  auto& v = ctx->tables;
  v.erase(std::remove(v.begin(), v.end(), t), v.end());
  delete t;
  return 0;
}

int DropTable(Context* ctx, const char* path) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  t->conn->ForgetCatalog();  // catalog rows of a table that was not there change no cookie
  if (Run(t, "DROP TABLE IF EXISTS " + Expr::QuoteIdentifier(t->name), {})) return ctx->error;
  if (Run(t, "DELETE FROM xbase_fields WHERE tbl=?", {t->name})) return ctx->error;
  if (Run(t, "DELETE FROM xbase_tags WHERE tbl=?", {t->name})) return ctx->error;
  return 0;
}

int TableExists(Context* ctx, const char* path) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  int saved = ctx->error;
  r = ReadFields(t);
  if (r == XB_ERR_NOTABLE) {
    ctx->error = saved;
    return 0;
  }
  return r == 0 ? 1 : r;
}

int RenameTable(Context* ctx, const char* from, const char* to) {
  int r;
  Table* t = NewTable(ctx, from, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  std::string folder, newName;
  SplitPath(to ? to : "", folder, newName);
  if (!ValidName(newName, 100)) return Fail(ctx, XB_ERR_NAME, "invalid table name");
  if ((r = ReadFields(t))) return r;
  // Index names carry the table name: the moved table's indexes are dropped (they are rebuilt
  // by a maintenance open) and its tags move with it in the catalog.
  int rc;
  std::vector<std::string> indexes;
  sqlite3_stmt* st = t->conn->Prepare(
      "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name=? COLLATE NOCASE AND sql IS NOT NULL", rc);
  if (!st) return FailSql(ctx, t->conn, rc);
  sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_reset(st);
  for (auto& idx : indexes)
    if (Run(t, "DROP INDEX IF EXISTS " + Expr::QuoteIdentifier(idx), {})) return ctx->error;
  if (Run(t, "ALTER TABLE " + Expr::QuoteIdentifier(t->name) + " RENAME TO " + Expr::QuoteIdentifier(newName), {}))
    return ctx->error;
  if (Run(t, "UPDATE xbase_fields SET tbl=? WHERE tbl=?", {newName, t->name})) return ctx->error;
  if (Run(t, "UPDATE xbase_tags SET tbl=? WHERE tbl=?", {newName, t->name})) return ctx->error;
  return 0;
}

int EnsureIndex(Table* t, const char* fieldName) {
  if (int r = TableSync(t)) return r;
  // "A+B": one index over the fields in that order (a filter on A with a range or order on B).
  if (fieldName && std::strchr(fieldName, '+')) {
    std::vector<std::string> cols;
    if (!KeyColumns(t, fieldName, cols)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
    std::string name = "xbase_idx_" + t->name;
    for (const std::string& c : cols) name += "_" + c;
    return CreateIndex(t, name, cols);
  }
  Expr::FieldRef ref;
  if (!fieldName || !LookupField(t, fieldName, ref)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
  return CreateIndex(t, "xbase_idx_" + t->name + "_" + ref.column, {ref.column});
}

int EnsureSortIndex(Table* t, const char* fieldName, const char* sortExpression) {
  if (int r = TableSync(t)) return r;
  Expr::FieldRef ref;
  if (!fieldName || !LookupField(t, fieldName, ref)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
  // The key is written exactly as a walk's sort writes it, so SQLite matches the two expressions.
  Walker w;
  std::string error;
  if (PrepareWalker(t, w, nullptr, sortExpression, error) != 0 || !w.hasSort || !w.sort.params.empty())
    return Fail(t->ctx, XB_ERR_EXPR, "invalid sort index expression");
  std::string name = "xbase_sort_" + t->name + "_" + ref.column;
  std::string sql = "CREATE INDEX IF NOT EXISTS " + Expr::QuoteIdentifier(name) + " ON " +
                    Expr::QuoteIdentifier(t->name) + " (" + Expr::QuoteIdentifier(ref.column) + ",(" +
                    w.sort.sql + "))";
  int rc = t->conn->Exec(sql.c_str());
  return rc == SQLITE_OK ? 0 : FailSql(t->ctx, t->conn, rc);
}

int FlushTable(Table* t) {
  if (!t) return XB_ERR_OPEN;
  gFlushes.fetch_add(1, std::memory_order_relaxed);
  return 0;  // committed changes are already on disk (synchronous=FULL)
}

int PackTable(Table* t) {
  if (!t) return XB_ERR_OPEN;
  gPacks.fetch_add(1, std::memory_order_relaxed);
  return 0;  // deletes are physical: nothing is left to pack out
}

int CompressMemo(Table* t) {
  if (!t) return XB_ERR_OPEN;
  gMemos.fetch_add(1, std::memory_order_relaxed);
  return 0;  // memo texts live in their rows
}

Context* TableContext(Table* t) { return t ? t->ctx : nullptr; }
const std::string& TablePath(Table* t) { return t->path; }

int RecordCount(Table* t) {
  if (int r = TableSync(t)) return r;
  int rc;
  sqlite3_stmt* st = t->conn->Prepare("SELECT count(*) FROM " + Expr::QuoteIdentifier(t->name), rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  rc = sqlite3_step(st);
  int n = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) return FailSql(t->ctx, t->conn, rc);
  return n;
}

// ---- fields ------------------------------------------------------------------------------------

int FieldCount(Table* t) { return t ? static_cast<int>(t->fields.size()) : XB_ERR_OPEN; }

Field* FieldByNumber(Table* t, int number) {
  if (!t || number < 1 || number > static_cast<int>(t->fields.size())) {
    if (t) Fail(t->ctx, XB_ERR_FIELD, "field number out of range");
    return nullptr;
  }
  return t->fields[static_cast<size_t>(number - 1)].get();
}

const FieldInfo& FieldDescription(Field* f) { return f->info; }

namespace {

void StoreText(Field* f, std::string bytes) {
  Table* t = f->table;
  Value& v = t->values[static_cast<size_t>(f->index)];
  switch (f->info.type) {
    case 'N':
      v.number = ParseLong(bytes);
      break;
    case 'C': {
      if (bytes.size() > f->info.width) bytes.resize(f->info.width);
      size_t end = bytes.find_last_not_of(' ');
      bytes.erase(end == std::string::npos ? 0 : end + 1);
      v.bytes = std::move(bytes);
      break;
    }
    default:
      v.bytes = std::move(bytes);
      break;
  }
  t->dirty[static_cast<size_t>(f->index)] = true;
}

}  // namespace

int FieldAssignLong(Field* f, int32_t value) {
  if (!f) return XB_ERR_FIELD;
  if (f->info.type == 'N') {
    f->table->values[static_cast<size_t>(f->index)].number = value;
    f->table->dirty[static_cast<size_t>(f->index)] = true;
  } else {
    StoreText(f, std::to_string(value));
  }
  return 0;
}

int FieldAssignText(Field* f, const char* text) {
  if (!f) return XB_ERR_FIELD;
  if (f->info.type == 'W') {
    // A wide field takes the text's bytes as they are.
    f->table->values[static_cast<size_t>(f->index)].bytes = text ? text : "";
    f->table->dirty[static_cast<size_t>(f->index)] = true;
    return 0;
  }
  StoreText(f, text ? text : "");
  return 0;
}

int FieldAssignWide(Field* f, const char16_t* text) {
  if (!f) return XB_ERR_FIELD;
  std::string bytes;
  for (const char16_t* p = text; p && *p; ++p) {
    bytes += static_cast<char>(*p & 0xFF);
    bytes += static_cast<char>(*p >> 8);
  }
  if (f->info.type == 'W' || f->info.type == 'M') {
    f->table->values[static_cast<size_t>(f->index)].bytes = std::move(bytes);
    f->table->dirty[static_cast<size_t>(f->index)] = true;
    return 0;
  }
  StoreText(f, std::move(bytes));
  return 0;
}

int32_t FieldLong(Field* f) {
  if (!f) return 0;
  const Value& v = f->table->values[static_cast<size_t>(f->index)];
  if (f->info.type == 'N') return static_cast<int32_t>(v.number);
  if (f->info.type == 'W') return 0;
  return static_cast<int32_t>(ParseLong(v.bytes));
}

std::string FieldBytes(Field* f) {
  if (!f) return {};
  const Value& v = f->table->values[static_cast<size_t>(f->index)];
  switch (f->info.type) {
    case 'N': {
      std::string digits = std::to_string(v.number);
      if (digits.size() < f->info.width) digits.insert(0, f->info.width - digits.size(), ' ');
      return digits;
    }
    case 'C': {
      std::string s = v.bytes;
      if (s.size() < f->info.width) s.append(f->info.width - s.size(), ' ');
      return s;
    }
    default:
      return v.bytes;
  }
}

// ---- walking and changing ----------------------------------------------------------------------

int Top(Table* t) {
  if (int r = TableSync(t)) return r;
  t->scan.Restart();
  return Step(t, t->scan);
}

int Skip(Table* t, int count) {
  if (!t) return XB_ERR_OPEN;
  if (count != 1) return Fail(t->ctx, XB_ERR_FIELD, "only forward skips are supported");
  if (t->eof && !t->onRecord) return XB_EOF;
  return Step(t, t->scan);
}

int IsEof(Table* t) {
  if (!t) return XB_ERR_OPEN;
  return t->eof && !t->appending ? 1 : 0;
}

int IsDeleted(Table* t) { return t && t->deleted ? 1 : 0; }
int64_t RecordNumber(Table* t) { return t ? t->recno : 0; }

int AppendStart(Table* t) {
  if (int r = TableSync(t)) return r;
  ClearCurrent(t);
  t->appending = true;
  t->eof = false;
  return 0;
}

int Blank(Table* t) {
  if (!t) return XB_ERR_OPEN;
  for (auto& v : t->values) v = Value{};
  std::fill(t->dirty.begin(), t->dirty.end(), true);
  return 0;
}

int Append(Table* t) {
  if (int r = WriteSync(t)) return r;
  if (!t->appending) return Fail(t->ctx, XB_ERR_NORECORD, "append without AppendStart");
  std::string sql;
  if (t->fields.empty()) {
    sql = "INSERT INTO " + Expr::QuoteIdentifier(t->name) + " DEFAULT VALUES";
  } else {
    sql = "INSERT INTO " + Expr::QuoteIdentifier(t->name) + " (" + ColumnList(t) + ") VALUES (";
    for (size_t i = 0; i < t->fields.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  for (size_t i = 0; i < t->fields.size(); ++i) BindStored(st, t, i, static_cast<int>(i + 1));
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return FailSql(t->ctx, t->conn, rc);
  t->appending = false;
  t->recno = sqlite3_last_insert_rowid(t->conn->db);
  t->onRecord = true;
  t->eof = false;
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  return 0;
}

int WriteRecord(Table* t) {
  if (int r = WriteSync(t)) return r;
  if (!t->onRecord || t->deleted) return Fail(t->ctx, XB_ERR_NORECORD, "no current record");
  // Only the fields assigned since the record was read are written, so a writer never undoes
  // another writer's change to a different field of the same record.
  std::string sql;
  std::vector<size_t> cols;
  for (size_t i = 0; i < t->fields.size(); ++i)
    if (t->dirty[i]) cols.push_back(i);
  if (cols.empty()) return 0;
  sql = "UPDATE " + Expr::QuoteIdentifier(t->name) + " SET ";
  for (size_t k = 0; k < cols.size(); ++k)
    sql += (k ? "," : "") + Expr::QuoteIdentifier(t->fields[cols[k]]->name) + "=?";
  sql += std::string(" WHERE ") + kRecnoColumn + "=?";
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  for (size_t k = 0; k < cols.size(); ++k) BindStored(st, t, cols[k], static_cast<int>(k + 1));
  sqlite3_bind_int64(st, static_cast<int>(cols.size() + 1), t->recno);
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return FailSql(t->ctx, t->conn, rc);
  if (sqlite3_changes(t->conn->db) == 0) return Fail(t->ctx, XB_ERR_NORECORD, "record no longer exists");
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  return 0;
}

int MarkDeleted(Table* t) {
  if (int r = WriteSync(t)) return r;
  if (!t->onRecord) return Fail(t->ctx, XB_ERR_NORECORD, "no current record");
  if (t->deleted) return 0;
  if (int r = Run(t, "DELETE FROM " + Expr::QuoteIdentifier(t->name) + " WHERE " + kRecnoColumn + "=?", {t->recno}))
    return r;
  t->deleted = true;
  return 0;
}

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

// ---- relations ---------------------------------------------------------------------------------

Relation* RelationCreate(Table* t) {
  if (!t) return nullptr;
  auto* r = new Relation();
  r->table = t;
  t->relations.push_back(r);
  return r;
}

int RelationSetQuery(Relation* r, const char* filter, const char* sort) {
  if (!r) return XB_ERR_OPEN;
  r->error.clear();
  return PrepareWalker(r->table, r->walker, filter, sort, r->error);
}

int RelationTop(Relation* r) {
  if (!r) return XB_ERR_OPEN;
  if (int e = TableSync(r->table)) return e;
  r->walker.Restart();
  return Step(r->table, r->walker);
}

int RelationSkip(Relation* r, int count) {
  if (!r) return XB_ERR_OPEN;
  if (count != 1) return Fail(r->table->ctx, XB_ERR_FIELD, "only forward skips are supported");
  if (r->table->eof && !r->table->onRecord) return XB_EOF;
  return Step(r->table, r->walker);
}

int RelationFree(Relation* r) {
  if (!r) return 0;
  auto& v = r->table->relations;
  v.erase(std::remove(v.begin(), v.end(), r), v.end());
  delete r;
  return 0;
}

const char* RelationError(Relation* r) { return r ? r->error.c_str() : ""; }

int RelationReadNumbers(Relation* r, const std::vector<std::string>& fields,
                        const std::function<void(const int64_t*)>& row) {
  if (!r) return XB_ERR_OPEN;
  Table* t = r->table;
  if (int e = TableSync(t)) return e;
  if (fields.empty()) return Fail(t->ctx, XB_ERR_FIELD, "no field");
  std::string sql = "SELECT ";
  for (size_t i = 0; i < fields.size(); ++i) {
    Expr::FieldRef ref;
    if (!LookupField(t, fields[i], ref) || ref.type != 'N') return Fail(t->ctx, XB_ERR_FIELD, "no such field");
    sql += (i ? "," : "") + Expr::QuoteIdentifier(ref.column);
  }
  sql += " FROM " + Expr::QuoteIdentifier(t->name);
  const Walker& w = r->walker;
  if (w.hasFilter) sql += " WHERE (" + w.filter.sql + ")";
  sql += " ORDER BY " + (w.hasSort ? "(" + w.sort.sql + ")," : std::string()) + kRecnoColumn;
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  std::vector<Param> params;
  if (w.hasFilter) params.insert(params.end(), w.filter.params.begin(), w.filter.params.end());
  if (w.hasSort) params.insert(params.end(), w.sort.params.begin(), w.sort.params.end());
  BindParams(st, params, 1);
  std::vector<int64_t> values(fields.size());
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (size_t i = 0; i < fields.size(); ++i) values[i] = sqlite3_column_int64(st, static_cast<int>(i));
    row(values.data());
  }
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? 0 : FailSql(t->ctx, t->conn, rc);
}

int RelationCount(Relation* r, int64_t* count, const char* sumField, int64_t* sum) {
  if (count) *count = 0;
  if (sum) *sum = 0;
  if (!r) return XB_ERR_OPEN;
  Table* t = r->table;
  if (int e = TableSync(t)) return e;
  Expr::FieldRef ref;
  const bool summing = sumField && sum;
  if (summing && (!LookupField(t, sumField, ref) || ref.type != 'N')) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
  std::string sql = "SELECT count(*)" + (summing ? ", total(" + Expr::QuoteIdentifier(ref.column) + ")" : std::string()) +
                    " FROM " + Expr::QuoteIdentifier(t->name);
  if (r->walker.hasFilter) sql += " WHERE (" + r->walker.filter.sql + ")";
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  if (r->walker.hasFilter) BindParams(st, r->walker.filter.params, 1);
  rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    return FailSql(t->ctx, t->conn, rc);
  }
  if (count) *count = sqlite3_column_int64(st, 0);
  if (summing) *sum = static_cast<int64_t>(sqlite3_column_double(st, 1));
  sqlite3_reset(st);
  return 0;
}

void SetWriteFault(int sqliteResult) { gWriteFault.store(sqliteResult, std::memory_order_relaxed); }

Counters GetCounters() {
  return Counters{gPacks.load(), gMemos.load(), gFlushes.load()};
}

}  // namespace XbaseEngine
