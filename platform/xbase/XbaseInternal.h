// The table kit's own records (contexts, connections, tables, walks) and the helpers its source files
// share. XbaseEngine.h is the kit's interface: nothing outside platform/xbase/ includes this file.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/xbase/XbaseEngine.h"
#include "platform/xbase/XbaseExpression.h"

namespace XbaseEngine {

inline constexpr const char* kDatabaseFile = "Quorvex.db";
inline constexpr const char* kRecnoColumn = "_recno";
inline constexpr size_t kStatementCacheLimit = 256;

using Expr::Param;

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
  bool gone = false;  // that file is not in its place (removed, moved away or replaced): not used
  bool checked = false;  // the file was found to be the one opened within the open transaction
  int txDepth = 0;      // transaction levels opened on this connection
  bool aborted = false;  // SQLite rolled the transaction back on its own (while levels are open)
  // The catalog table this database lacks though it holds tables of its own; empty when whole.
  std::string catalogMissing;
  // A read-only connection's database holds neither a table of its own nor the catalog: every
  // table is missing from it.
  bool catalogAbsent = false;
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

  // One transaction level fewer on this connection. Out of the last one, nothing of the transaction
  // stays: a transaction SQLite rolled back on its own (a commit that met a full disk) fails only
  // itself, never the next one.
  void LeaveLevel() {
    if (--txDepth > 0) return;
    checked = false;
    aborted = false;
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
  int writeAheadLog = 1;
  int readOnly = 0;
  int syncCommits = 1;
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

namespace detail {

// Counters of the maintenance hooks and the write fault (SetWriteFault): the SQLite result every
// write fails with, 0 for none. Process-wide.
extern std::atomic<uint64_t> gPacks, gMemos, gFlushes;
extern std::atomic<int> gWriteFault;

inline int SqlError(int rc) { return XB_ERR_SQLITE - (rc & 0xff); }

// The file layer every connection opens through (XbaseDiskFault.cpp): its registered name.
const char* FaultFileSystem();

// Engine and connections (XbaseEngine.cpp).
bool ValidName(const std::string& name, size_t maxLength);
// Splits a table path into its folder and table name; both separators are accepted.
void SplitPath(const std::string& path, std::string& folder, std::string& name);
// A folder's real path (links resolved), or the folder as given when it cannot be resolved.
std::string CanonicalFolder(const std::string& folder);
// Sets the context's error code (and its message when given); returns the code.
int Fail(Context* ctx, int code, const char* message = nullptr);
// An SQLite failure: marks a transaction SQLite rolled back on its own as aborted.
int FailSql(Context* ctx, Connection* conn, int rc);
// The message of a missing database file.
int FailMissing(Context* ctx, const std::string& file);
// The context's connection to a folder's database, opened on first use and brought up to the
// context's transaction depth; null with result set on failure.
Connection* ConnectionFor(Context* ctx, const std::string& folder, int& result);

// Transactions (XbaseTransactions.cpp).
// Brings a connection up to the context's transaction depth before it is used.
int SyncTransaction(Context* ctx, Connection* conn);
// Any use of a table: its connection synced to the context's transaction depth.
int TableSync(Table* t);
// A write of a table's records: synced like any use, then refused while a write fault is set.
int WriteSync(Table* t);

// Statements over the current record (XbaseRecords.cpp).
void BindParams(sqlite3_stmt* stmt, const std::vector<Param>& params, int first);
// Runs one statement to completion with the given parameters.
int Run(Table* t, const std::string& sql, const std::vector<Param>& params);
// Empties the record buffer (no current record).
void ClearCurrent(Table* t);
// Loads record recno into the buffer when it exists and passes the filter: 1 loaded, 0 gone, <0 error.
int LoadRecord(Table* t, int64_t recno, const Walker* w);

// The catalog (XbaseTables.cpp).
// Makes the catalog of a database that holds no table of its own yet, or notes the catalog table
// missing from one that does (Connection::catalogMissing). 0 or an SQL error.
int PrepareCatalog(Context* ctx, Connection* conn);
// 0 when the table's database has its catalog, else XB_ERR_CATALOG saying which table is missing.
int CatalogReady(Table* t);
// Reads the catalog entry of a table: its fields in order, checked against the table's columns.
// 0, XB_ERR_NOTABLE, XB_ERR_CATALOG or an SQL error.
int ReadFields(Table* t);

// Expressions turned into SQL, and walks (XbaseWalks.cpp).
// The table's field of that name (any case) as the expression compiler refers to it.
bool LookupField(const Table* t, const std::string& name, Expr::FieldRef& out);
// Column list of a key expression ("USER", "A+B"): the fields it names, in order.
bool KeyColumns(Table* t, const char* expression, std::vector<std::string>& cols);
// Compiles a filter and a sort into a fresh walk: 0 or XB_ERR_EXPR with the reason in error.
int PrepareWalker(Table* t, Walker& w, const char* filter, const char* sort, std::string& error);

}  // namespace detail
}  // namespace XbaseEngine
