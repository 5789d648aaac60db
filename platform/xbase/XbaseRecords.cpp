// The table kit's current record (see XbaseEngine.h): the statements that load, append, rewrite and
// delete it, and its fields' values as the tables read and assign them.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <variant>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {

namespace {

// Gives the quoted field names, comma-separated, in field order, or empty for a table without
// fields. LoadRecord reads result column i as field i and Append binds field i at position i+1, so
// both rely on this order.
std::string ColumnList(const Table* t) {
  std::string s;
  for (auto& f : t->fields) {
    if (!s.empty()) s += ',';
    s += Expr::QuoteIdentifier(f->name);
  }
  return s;
}

}  // namespace

// Binds each parameter at consecutive positions from first: integers as int64 and strings as text
// that SQLite copies (SQLITE_TRANSIENT). LoadRecord passes 2 because the record number takes
// position 1.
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

// Runs one statement to completion with the given parameters.
int Run(Table* t, const std::string& sql, const std::vector<Param>& params) {
  // The statement comes from the connection's cache; the reset after stepping leaves it ready for
  // its next use. A row result counts as success.
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  BindParams(st, params, 1);
  rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return FailSql(t->ctx, t->conn, rc);
  return 0;
}

// Leaves eof and appending alone; callers set them.
void ClearCurrent(Table* t) {
  t->onRecord = false;
  t->recno = 0;
  t->deleted = false;
  for (auto& v : t->values) v = Value{};
  std::fill(t->dirty.begin(), t->dirty.end(), false);
}

// Loads record recno into the buffer when it exists and passes the filter: 1 loaded, 0 gone, <0 error.
int LoadRecord(Table* t, int64_t recno, const Walker* w) {
  // A table without fields still needs a selected column, so "SELECT 1" is enough to test that the
  // record exists. The filter's SQL is part of the statement text, so each filter gets its own
  // cached statement.
  std::string sql = "SELECT " + (t->fields.empty() ? std::string("1") : ColumnList(t)) + " FROM " +
                    Expr::QuoteIdentifier(t->name) + " WHERE " + kRecnoColumn + "=?";
  if (w && w->hasFilter) sql += " AND (" + w->filter.sql + ")";
  int rc;
  sqlite3_stmt* st = t->conn->Prepare(sql, rc);
  if (!st) return FailSql(t->ctx, t->conn, rc);
  sqlite3_bind_int64(st, 1, recno);
  // Filter parameters follow the record number from position 2 on, matching the order of the ?
  // marks.
  if (w && w->hasFilter) BindParams(st, w->filter.params, 2);
  rc = sqlite3_step(st);
  // No row means the record does not exist or fails the filter; both cases return 0 and leave the
  // buffer unchanged.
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
    // N columns are read as integers, where NULL reads as 0. W columns are read as blobs and
    // others as text, so a NULL value becomes empty bytes.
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
  // A freshly loaded record has nothing to write back.
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  t->recno = recno;
  t->onRecord = true;
  t->deleted = false;
  t->appending = false;
  t->eof = false;
  return 1;
}

namespace {

// Binds field i's buffered value at position at, by field type: N as integer, W as blob, and
// others as text.
void BindStored(sqlite3_stmt* st, const Table* t, size_t i, int at) {
  const Value& v = t->values[i];
  switch (t->fields[i]->info.type) {
    case 'N': sqlite3_bind_int64(st, at, v.number); break;
    case 'W': sqlite3_bind_blob(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_text(st, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT); break;
  }
}

// Skips leading blanks and control bytes, reads a decimal integer up to the first non-digit and
// clamps it to the 32-bit range: " 42abc" gives 42, "abc" gives 0 and "5000000000" gives
// 2147483647.
int64_t ParseLong(const std::string& s) {
  const char* p = s.c_str();
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  errno = 0;
  long long v = std::strtoll(p, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return v;
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- fields ------------------------------------------------------------------------------------

int FieldCount(Table* t) { return t ? static_cast<int>(t->fields.size()) : XB_ERR_OPEN; }

// Numbers start at 1, so field 1 is fields[0]. Zero or a number above the count sets XB_ERR_FIELD
// on the table's context and returns null.
Field* FieldByNumber(Table* t, int number) {
  if (!t || number < 1 || number > static_cast<int>(t->fields.size())) {
    if (t) Fail(t->ctx, XB_ERR_FIELD, "field number out of range");
    return nullptr;
  }
  return t->fields[static_cast<size_t>(number - 1)].get();
}

const FieldInfo& FieldDescription(Field* f) { return f->info; }

namespace {

// Converts text to the field's stored form and marks the field dirty. N values are parsed as
// numbers. C values are cut to the width and then stripped of trailing blanks, the form C columns
// are kept in, so with width 5 "ab   xyz" becomes "ab". Other types are kept as given.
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

// N fields store the number directly; other types take its decimal text through StoreText, so a
// width-3 C field given 12345 holds "123".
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

// A null text assigns the empty value.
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

// Each UTF-16 unit becomes two bytes, low byte first, so u"A" becomes 0x41 0x00; a null pointer
// gives no bytes. W and M fields keep those bytes as they are, and other types pass them through
// StoreText.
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

// A null field reads as 0, and so does any W field; other non-N values are parsed from their text
// by ParseLong.
int32_t FieldLong(Field* f) {
  if (!f) return 0;
  const Value& v = f->table->values[static_cast<size_t>(f->index)];
  if (f->info.type == 'N') return static_cast<int32_t>(v.number);
  if (f->info.type == 'W') return 0;
  return static_cast<int32_t>(ParseLong(v.bytes));
}

// N values are right-aligned in blanks (42 at width 5 is "   42") and C values are padded on the
// right ("ab" at width 5 is "ab   "). Values already at or past the width are returned whole.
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

// ---- changing ----------------------------------------------------------------------------------

int IsEof(Table* t) {
  if (!t) return XB_ERR_OPEN;
  // A table that is being appended to never reports end of file, even with eof set.
  return t->eof && !t->appending ? 1 : 0;
}

int IsDeleted(Table* t) { return t && t->deleted ? 1 : 0; }
int64_t RecordNumber(Table* t) { return t ? t->recno : 0; }

// Prepares a new record in the buffer only; nothing is written until Append.
int AppendStart(Table* t) {
  if (int r = TableSync(t)) return r;
  ClearCurrent(t);
  t->appending = true;
  t->eof = false;
  return 0;
}

// Every field is marked dirty, so a following WriteRecord writes all of them as zero or empty.
int Blank(Table* t) {
  if (!t) return XB_ERR_OPEN;
  for (auto& v : t->values) v = Value{};
  std::fill(t->dirty.begin(), t->dirty.end(), true);
  return 0;
}

// Inserts every field from the buffer, not only the dirty ones; a table without fields gets a row
// of defaults.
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
  // The new record's number is the rowid SQLite reports for the last insert on this connection.
  t->recno = sqlite3_last_insert_rowid(t->conn->db);
  t->onRecord = true;
  t->eof = false;
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  return 0;
}

int WriteRecord(Table* t) {
  if (int r = WriteSync(t)) return r;
  // A record removed through MarkDeleted cannot be rewritten.
  if (!t->onRecord || t->deleted) return Fail(t->ctx, XB_ERR_NORECORD, "no current record");
  // Only the fields assigned since the record was read are written, so a writer never undoes
  // another writer's change to a different field of the same record.
  std::string sql;
  std::vector<size_t> cols;
  for (size_t i = 0; i < t->fields.size(); ++i)
    if (t->dirty[i]) cols.push_back(i);
  // When nothing was assigned, nothing is written and no statement runs.
  if (cols.empty()) return 0;
  // With dirty fields 0 and 2 this builds UPDATE "T" SET "A"=?,"C"=? WHERE _recno=?, with the
  // record number bound at position 3.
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
  // No changed row means no row has this record number any longer; the dirty flags are kept.
  if (sqlite3_changes(t->conn->db) == 0) return Fail(t->ctx, XB_ERR_NORECORD, "record no longer exists");
  std::fill(t->dirty.begin(), t->dirty.end(), false);
  return 0;
}

// Removes the row itself but leaves the buffer on it with deleted set, so a second call returns 0
// without running a statement.
int MarkDeleted(Table* t) {
  if (int r = WriteSync(t)) return r;
  if (!t->onRecord) return Fail(t->ctx, XB_ERR_NORECORD, "no current record");
  if (t->deleted) return 0;
  if (int r = Run(t, "DELETE FROM " + Expr::QuoteIdentifier(t->name) + " WHERE " + kRecnoColumn + "=?", {t->recno}))
    return r;
  t->deleted = true;
  return 0;
}

}  // namespace XbaseEngine
