// The table kit's walks (see XbaseEngine.h): filter, sort and key expressions turned into SQL, the
// record-order walk and the relations' filtered and sorted walks, fetched in growing batches, and the
// relations' counts and number reads.
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "platform/xbase/XbaseInternal.h"

namespace XbaseEngine {
namespace detail {

// A match copies the field's stored spelling, type and width into out, so SQL uses the catalog's
// spelling; with no match out is untouched and false returns.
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

// Accepts only field names joined by '+', appending their columns to cols in source order.
bool KeyColumns(Table* t, const char* expression, std::vector<std::string>& cols) {
  std::string error;
  auto tree = Expr::Parse(expression ? expression : "", error);
  if (!tree) return false;
  // The right child is pushed before the left, so the left pops first and leaves come out in
  // source order whatever the grouping: "A+B+C" yields A, B, C.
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
    // Any leaf that is not a known field, such as a constant, rejects the whole expression.
    if (n->kind != Expr::Kind::Field || !LookupField(t, n->text, ref)) return false;
    cols.push_back(ref.column);
  }
  return !cols.empty();
}

int PrepareWalker(Table* t, Walker& w, const char* filter, const char* sort, std::string& error) {
  // Reset first, so an earlier query is gone even when this one fails.
  w = Walker{};
  auto lookup = [t](const std::string& name, Expr::FieldRef& ref) { return LookupField(t, name, ref); };
  if (filter && *filter) {
    auto tree = Expr::Parse(filter, error);
    if (!tree) return XB_ERR_EXPR;
    if (!Expr::ToSql(*tree, lookup, w.filter, error)) return XB_ERR_EXPR;
    // A null or empty filter or sort leaves that part off; on failure error holds the message.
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

namespace {

// Each batch asks for the rows after the last one taken, ordered by sort key then record number,
// at most batchSize. With last key "SMITH" at record 12, the next batch starts at "SMITH" with a
// record above 12, or at a greater key.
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
      // Integer keys stay integers; any other key is kept as text so it can be bound back for the
      // next comparison.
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
  // Batches grow fourfold up to 4096 rows: 64 is followed by 256, 1024, then 4096.
  w.batchSize = std::min<size_t>(w.batchSize * 4, 4096);
  return 0;
}

// Moves a walk to its next live record: 0 positioned, XB_EOF at the end, negative on error.
int Step(Table* t, Walker& w) {
  // Joins the context's transaction first so fetches and loads see the same data.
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
    // The position is recorded before loading, so the next fetch resumes after this row even when
    // the row is passed over.
    auto& [recno, key] = w.batch[w.pos++];
    w.started = true;
    w.lastRecno = recno;
    w.lastKey = key;
    r = LoadRecord(t, recno, &w);
    if (r < 0) return r;
    // 1 means the record loaded; any other non-negative result moves on to the next candidate.
    if (r == 1) return 0;
  }
}

}  // namespace
}  // namespace detail

using namespace detail;

// ---- walking -----------------------------------------------------------------------------------

int Top(Table* t) {
  if (int r = TableSync(t)) return r;
  t->scan.Restart();
  return Step(t, t->scan);
}

// Only single forward steps; at the end with no current record, XB_EOF returns without querying
// again.
int Skip(Table* t, int count) {
  if (!t) return XB_ERR_OPEN;
  if (count != 1) return Fail(t->ctx, XB_ERR_FIELD, "only forward skips are supported");
  if (t->eof && !t->onRecord) return XB_EOF;
  return Step(t, t->scan);
}

// ---- relations ---------------------------------------------------------------------------------

Relation* RelationCreate(Table* t) {
  // Kept on the table's list so CloseTable frees it; its walks load into the table's current
  // record.
  if (!t) return nullptr;
  auto* r = new Relation();
  r->table = t;
  t->relations.push_back(r);
  return r;
}

// Sets the walk RelationTop starts; a relation with no query walks in record order.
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
  // The end state checked is the table's, shared with its other walks.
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

// Reads the given N fields of every matching row in the relation's order in one statement, without
// loading records. The array handed to row is reused and valid only during that call.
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
  // The filter's placeholders come before the sort's, matching the order params are collected
  // below.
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

// Counts matching rows, ignoring the sort, and can sum an N field; outputs are zeroed first so a
// failure leaves zeros.
int RelationCount(Relation* r, int64_t* count, const char* sumField, int64_t* sum) {
  if (count) *count = 0;
  if (sum) *sum = 0;
  if (!r) return XB_ERR_OPEN;
  Table* t = r->table;
  if (int e = TableSync(t)) return e;
  Expr::FieldRef ref;
  // Summing needs both a field and a place for the result.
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
  // total() gives a float, 0.0 when no rows match; the cast drops any fraction.
  if (summing) *sum = static_cast<int64_t>(sqlite3_column_double(st, 1));
  sqlite3_reset(st);
  return 0;
}

}  // namespace XbaseEngine
