// The table kit's tables (see XbaseEngine.h): the field catalog, create, open, drop, rename and the
// indexes, and the maintenance hooks.
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {

namespace {

// The two catalog tables, fields first and tags second; PrepareCatalog's present flags and its
// choice of which name to report as missing follow this order.
constexpr const char* kCatalogTables[] = {"xbase_fields", "xbase_tags"};

// The columns of a table in order; none when the table is not there. 0 or an SQL error.
int ReadColumns(Table* t, std::vector<std::string>& columns) {
  columns.clear();
  int rc;
  sqlite3_stmt* st = t->conn->Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid", rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? 0 : FailSql(t->ctx, t->conn, rc);
}

// Puts ", " between names and nothing before the first, so {"ID", "NAME"} gives "ID, NAME" and an
// empty list gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// A table's catalog entry checked against its columns: the record number, then one column per
// field in the entry's order. 0, XB_ERR_NOTABLE when the table is not there (a catalog entry left
// over names nothing), or XB_ERR_CATALOG saying how they differ.
int CheckColumns(Table* t, const std::vector<CatalogField>& list) {
  std::vector<std::string> columns;
  if (int r = ReadColumns(t, columns)) return r;
  if (columns.empty()) return Fail(t->ctx, XB_ERR_NOTABLE, "no such table");
  std::vector<std::string> fields;
  for (const CatalogField& f : list) fields.push_back(f.name);
  // The first column must be the record number and there must be exactly one more column than
  // fields: fields {NAME, AGE} need the record number, NAME and AGE. Names compare without case,
  // as SQLite treats identifiers.
  bool same = strcasecmp(columns[0].c_str(), kRecnoColumn) == 0 && columns.size() == fields.size() + 1;
  // Stops at the first position where a column and its field differ, leaving same false.
  for (size_t i = 0; same && i < fields.size(); ++i)
    same = strcasecmp(columns[i + 1].c_str(), fields[i].c_str()) == 0;
  if (same) return 0;
  const std::string message = "the columns of table " + t->name + " (" + JoinNames(columns) +
                              ") are not the fields the table kit's catalog gives it (" +
                              (fields.empty() ? std::string("none") : JoinNames(fields)) + ")";
  return Fail(t->ctx, XB_ERR_CATALOG, message.c_str());
}

}  // namespace

// Settles the catalog for a connection. When both catalog tables are there, nothing is done. When
// one is missing beside the database's own tables, its name is kept for CatalogReady to report,
// and nothing is created. Otherwise both are created, unless the context is read-only.
int PrepareCatalog(Context* ctx, Connection* conn) {
  int rc;
  sqlite3_stmt* st = conn->Prepare("SELECT name FROM sqlite_master WHERE type='table'", rc);
  if (!st) return FailSql(ctx, conn, rc);
  bool present[2] = {false, false};
  bool ownTables = false;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    bool catalog = false;
    for (int i = 0; i < 2; ++i)
      if (strcasecmp(name, kCatalogTables[i]) == 0) present[i] = catalog = true;
    // Tables with the sqlite_ prefix are SQLite's own, such as the sqlite_sequence that
    // AUTOINCREMENT creates, and do not count as the database's tables.
    if (!catalog && strncasecmp(name, "sqlite_", 7) != 0) ownTables = true;
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return FailSql(ctx, conn, rc);
  if (present[0] && present[1]) return 0;
  if (ownTables) {
    // With xbase_fields present the missing one is xbase_tags; in every other case, including both
    // missing, xbase_fields is named.
    conn->catalogMissing = kCatalogTables[present[0] ? 1 : 0];
    return 0;
  }
  if (ctx->readOnly) {
    conn->catalogAbsent = true;  // a reader makes nothing: no table of this database is there
    return 0;
  }
  // IF NOT EXISTS covers a database holding just one catalog table and nothing else. tbl is NOCASE
  // so lookups match table names in any case; the keys allow one row per field position and per
  // tag.
  static const char* make[] = {
      "CREATE TABLE IF NOT EXISTS xbase_fields (tbl TEXT NOT NULL COLLATE NOCASE, pos INTEGER NOT NULL,"
      " name TEXT NOT NULL, type TEXT NOT NULL, width INTEGER NOT NULL, decimals INTEGER NOT NULL,"
      " nulls INTEGER NOT NULL, PRIMARY KEY (tbl, pos))",
      "CREATE TABLE IF NOT EXISTS xbase_tags (tbl TEXT NOT NULL COLLATE NOCASE, tag TEXT NOT NULL"
      " COLLATE NOCASE, expr TEXT NOT NULL, PRIMARY KEY (tbl, tag))",
  };
  for (const char* sql : make)
    if ((rc = conn->Exec(sql)) != SQLITE_OK) return FailSql(ctx, conn, rc);
  return 0;
}

// 0 unless PrepareCatalog found a catalog table missing; then every call fails with XB_ERR_CATALOG
// naming it.
int CatalogReady(Table* t) {
  if (t->conn->catalogMissing.empty()) return 0;
  return Fail(
      t->ctx, XB_ERR_CATALOG,
      ("the table kit's catalog table " + t->conn->catalogMissing + " is missing from the database").c_str());
}

// Reads the catalog entry of a table: its fields in order, checked against the table's columns.
int ReadFields(Table* t) {
  if (int r = CatalogReady(t)) return r;
  // A read-only context on a database without catalog tables holds no table, so every one reads as
  // absent.
  if (t->conn->catalogAbsent) return Fail(t->ctx, XB_ERR_NOTABLE, "no such table");
  Connection* conn = t->conn;
  int rc;
  // schema_version is SQLite's schema cookie, which moves with every CREATE, DROP or ALTER; a new
  // value drops every cached entry. Writes to catalog rows alone do not move it.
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
  // The key is lowercased so "Orders" and "ORDERS" share one cache entry, as they share the NOCASE
  // catalog rows.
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
      // Only the first character of the stored type is used; a NULL type reads as 'C'.
      f.info.type = type ? static_cast<char>(type[0]) : 'C';
      f.info.width = static_cast<uint16_t>(sqlite3_column_int(st, 2));
      f.info.decimals = static_cast<uint16_t>(sqlite3_column_int(st, 3));
      f.info.nulls = static_cast<uint16_t>(sqlite3_column_int(st, 4));
      list.push_back(std::move(f));
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return FailSql(t->ctx, conn, rc);
    // A table without a catalog entry is one without fields only when its one column is the
    // record number.
    if (int r = CheckColumns(t, list)) return r;
    // An entry is cached only after it matched the columns, so a table that failed is read and
    // checked again next time.
    cached = conn->catalog.emplace(std::move(key), std::move(list)).first;
  }
  t->fields.clear();
  // Each Field is a new object owned by this table and indexed by its position, so tables sharing
  // a cached entry share no Field.
  for (const CatalogField& c : cached->second) {
    auto f = std::make_unique<Field>();
    f->table = t;
    f->index = static_cast<int>(t->fields.size());
    f->name = c.name;
    f->info = c.info;
    t->fields.push_back(std::move(f));
  }
  // info.name points at each Field's own name, which stays put for as long as the table holds that
  // Field.
  for (auto& f : t->fields) f->info.name = f->name.c_str();
  // One value slot and one dirty flag per field, all reset, so nothing of an earlier read
  // survives.
  t->values.assign(t->fields.size(), Value{});
  t->dirty.assign(t->fields.size(), false);
  return 0;
}

namespace {

// Builds an unregistered Table: the context must be initialised, the path given and its last part
// accepted by ValidName with 100; the folder part picks the connection. On failure r holds the
// error and nullptr returns; on success the caller owns the Table.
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


// With IF NOT EXISTS a second call under the same name does nothing, even with other columns.
// Columns keep the given order, so {DATE, ID} keys first on DATE, then ID.
int CreateIndex(Table* t, const std::string& indexName, const std::vector<std::string>& cols) {
  std::string sql = "CREATE INDEX IF NOT EXISTS " + Expr::QuoteIdentifier(indexName) + " ON " +
                    Expr::QuoteIdentifier(t->name) + " (";
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? "," : "") + Expr::QuoteIdentifier(cols[i]);
  sql += ")";
  int rc = t->conn->Exec(sql.c_str());
  return rc == SQLITE_OK ? 0 : FailSql(t->ctx, t->conn, rc);
}

}  // namespace
}  // namespace detail

using namespace detail;

// Validates the description, then within one transaction or savepoint checks the table is not
// there, clears stale catalog rows, writes a catalog row per field and the table, reads the fields
// back and adds an index and catalog row per tag. Any failure undoes it all and returns nullptr.
Table* CreateTable(Context* ctx, const char* path, const FieldInfo* fields, const TagInfo* tags) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return nullptr;
  std::unique_ptr<Table> guard(t);
  // Validate the description before anything is written.
  std::vector<std::string> seen;
  // The list ends at the first entry with a null name; a null list gives a table holding only the
  // record number.
  for (const FieldInfo* f = fields; f && f->name; ++f) {
    std::string n = f->name;
    // strchr finds the string's terminator when asked for '\0', so without the zero check a zero
    // type would pass.
    if (!ValidName(n, 10) || !std::strchr("CNMW", f->type) || f->type == 0) {
      Fail(ctx, XB_ERR_NAME, "invalid field description");
      return nullptr;
    }
    // Duplicates are found without case, so "Name" after "NAME" is refused.
    for (auto& s : seen)
      if (strcasecmp(s.c_str(), n.c_str()) == 0) {
        Fail(ctx, XB_ERR_NAME, "duplicate field name");
        return nullptr;
      }
    seen.push_back(n);
  }
  if (CatalogReady(t)) return nullptr;
  // Inside a context transaction the work goes into a savepoint, so a failure undoes only this
  // create and the outer transaction goes on.
  bool ownTransaction = ctx->txDepth == 0;
  int rc = ownTransaction ? t->conn->Exec("BEGIN IMMEDIATE") : t->conn->Exec("SAVEPOINT xb_create");
  if (rc != SQLITE_OK) {
    FailSql(ctx, t->conn, rc);
    return nullptr;
  }
  // The generic code is recorded only when ctx->error is not negative, so an error an earlier step
  // already reported is the one the caller sees.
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
  // A table that is there is never replaced, whether it opens or not; catalog rows left by a table
  // that is gone describe nothing and go.
  const int exists = TableExists(ctx, path);
  if (exists != 0) {
    if (exists > 0) Fail(ctx, XB_ERR_EXISTS, ("table " + t->name + " exists").c_str());
    return abort(XB_ERR_CREATE);
  }
  for (const char* sql : {"DELETE FROM xbase_fields WHERE tbl=?", "DELETE FROM xbase_tags WHERE tbl=?"})
    if (Run(t, sql, {t->name})) return abort(XB_ERR_CREATE);
  // With AUTOINCREMENT, SQLite does not hand out a record number again after its row is deleted.
  std::string ddl = "CREATE TABLE " + q + " (" + kRecnoColumn + " INTEGER PRIMARY KEY AUTOINCREMENT";
  int pos = 0;
  // pos counts from 0 in description order, which ReadFields restores by sorting on it.
  for (const FieldInfo* f = fields; f && f->name; ++f, ++pos) {
    ddl += "," + Expr::QuoteIdentifier(f->name);
    // N and C columns are NOT NULL with defaults 0 and '', so an appended row has a value in each;
    // M and W may be NULL.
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
  // The CREATE moved the schema cookie, so this reads the new catalog rows and checks them against
  // the new columns; KeyColumns below also needs these fields.
  if (ReadFields(t)) return abort(XB_ERR_CREATE);
  for (const TagInfo* g = tags; g && g->name; ++g) {
    std::vector<std::string> cols;
    if (!ValidName(g->name, 10) || !KeyColumns(t, g->expression, cols)) {
      Fail(ctx, XB_ERR_EXPR, "invalid index tag");
      return abort(XB_ERR_EXPR);
    }
    // For tag BYDATE of ORDERS the index is xbase_tag_ORDERS_BYDATE; the table name in it is why
    // RenameTable drops these indexes.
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
  // From here the context owns the table and CloseTable deletes it.
  guard.release();
  ctx->tables.push_back(t);
  ClearCurrent(t);
  return t;
}

// Opens a table by reading and checking its catalog entry; only Maintenance mode writes anything.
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
    // A tag that no longer resolves to fields is skipped; only a failed CREATE INDEX fails the
    // open. Existing indexes stay, and names use the current table name, so after a rename they
    // return under the new one.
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
  // A level still held by LockAll is rolled back, not committed.
  if (t->locked) TransactionRollback(ctx);  // a lock left by a failed operation changes nothing
  while (!t->relations.empty()) RelationFree(t->relations.back());
  auto& v = ctx->tables;
  v.erase(std::remove(v.begin(), v.end(), t), v.end());
  delete t;
  return 0;
}

// Drops the table, then its catalog rows; errors return the context's recorded error.
int DropTable(Context* ctx, const char* path) {
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  if (int r = CatalogReady(t)) return r;
  t->conn->ForgetCatalog();  // catalog rows of a table that was not there change no cookie
  // IF EXISTS lets a missing table still reach the catalog cleanup below.
  if (Run(t, "DROP TABLE IF EXISTS " + Expr::QuoteIdentifier(t->name), {})) return ctx->error;
  if (Run(t, "DELETE FROM xbase_fields WHERE tbl=?", {t->name})) return ctx->error;
  if (Run(t, "DELETE FROM xbase_tags WHERE tbl=?", {t->name})) return ctx->error;
  return 0;
}

int TableExists(Context* ctx, const char* path) {
  if (ctx && path) {
    struct stat st{};
    // A missing database file or folder answers 0 before any connection is made; other stat
    // failures go on to the query.
    if (::stat(DatabaseFileFor(path).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  }
  int r;
  Table* t = NewTable(ctx, path, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  int rc;
  sqlite3_stmt* st =
      t->conn->Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE", rc);
  if (!st) return FailSql(ctx, t->conn, rc);
  sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : FailSql(ctx, t->conn, rc);
}

// Renames within the database of from; only the last part of to is used.
int RenameTable(Context* ctx, const char* from, const char* to) {
  int r;
  Table* t = NewTable(ctx, from, r);
  if (!t) return r;
  std::unique_ptr<Table> guard(t);
  std::string folder, newName;
  SplitPath(to ? to : "", folder, newName);
  if (!ValidName(newName, 100)) return Fail(ctx, XB_ERR_NAME, "invalid table name");
  // Reading the fields first fails the rename for a table that is absent or out of step with its
  // catalog entry.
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
  // EnsureIndex and EnsureSortIndex indexes go too; a maintenance open rebuilds only tag indexes,
  // the rest return when those calls are made again.
  for (auto& idx : indexes)
    if (Run(t, "DROP INDEX IF EXISTS " + Expr::QuoteIdentifier(idx), {})) return ctx->error;
  if (Run(t, "ALTER TABLE " + Expr::QuoteIdentifier(t->name) + " RENAME TO " + Expr::QuoteIdentifier(newName), {}))
    return ctx->error;
  if (Run(t, "UPDATE xbase_fields SET tbl=? WHERE tbl=?", {newName, t->name})) return ctx->error;
  if (Run(t, "UPDATE xbase_tags SET tbl=? WHERE tbl=?", {newName, t->name})) return ctx->error;
  return 0;
}

// Field names resolve to their catalog spelling, so "cust" and "CUST" name one index.
int EnsureIndex(Table* t, const char* fieldName) {
  if (int r = TableSync(t)) return r;
  // "A+B": one index over the fields in that order (a filter on A with a range or order on B).
  if (fieldName && std::strchr(fieldName, '+')) {
    std::vector<std::string> cols;
    if (!KeyColumns(t, fieldName, cols)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
    std::string name = "xbase_idx_" + t->name;
    // For ORDERS and "CUST+DATE" the name is xbase_idx_ORDERS_CUST_DATE.
    for (const std::string& c : cols) name += "_" + c;
    return CreateIndex(t, name, cols);
  }
  Expr::FieldRef ref;
  if (!fieldName || !LookupField(t, fieldName, ref)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
  return CreateIndex(t, "xbase_idx_" + t->name + "_" + ref.column, {ref.column});
}

// An index on a field and then a sort key, for walks that filter on the field and sort by the
// expression.
int EnsureSortIndex(Table* t, const char* fieldName, const char* sortExpression) {
  if (int r = TableSync(t)) return r;
  Expr::FieldRef ref;
  if (!fieldName || !LookupField(t, fieldName, ref)) return Fail(t->ctx, XB_ERR_FIELD, "no such field");
  // The key is written exactly as a walk's sort writes it, so SQLite matches the two expressions.
  Walker w;
  std::string error;
  // The sort must exist and carry no bound parameters, since SQLite allows none in an index
  // expression.
  if (PrepareWalker(t, w, nullptr, sortExpression, error) != 0 || !w.hasSort || !w.sort.params.empty())
    return Fail(t->ctx, XB_ERR_EXPR, "invalid sort index expression");
  // One sort index per field: another expression for the same field finds the name taken and
  // changes nothing.
  std::string name = "xbase_sort_" + t->name + "_" + ref.column;
  std::string sql = "CREATE INDEX IF NOT EXISTS " + Expr::QuoteIdentifier(name) + " ON " +
                    Expr::QuoteIdentifier(t->name) + " (" + Expr::QuoteIdentifier(ref.column) + ",(" +
                    w.sort.sql + "))";
  int rc = t->conn->Exec(sql.c_str());
  return rc == SQLITE_OK ? 0 : FailSql(t->ctx, t->conn, rc);
}

int FlushTable(Table* t) {
  if (!t) return XB_ERR_OPEN;
  // Only tallied; relaxed order suffices for a counter nothing waits on.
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
// Unlike TableContext, t must not be null.
const std::string& TablePath(Table* t) { return t->path; }

// The count or a negative error, told apart by sign.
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

}  // namespace XbaseEngine
