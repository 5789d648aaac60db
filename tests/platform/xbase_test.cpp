// Table kit over SQLite: the expression parser, filters and sorts run against real tables, walks
// that change the table under them, and nested transactions (including a process killed mid-way).
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/xbase/XbaseEngine.h"
#include "platform/xbase/XbaseExpression.h"
#include "support/ScopedTempDir.h"
#include "support/SqliteFile.h"

namespace xb = XbaseEngine;

namespace {

// A kit context for the test's thread, released at the end.
struct KitContext {
  xb::Context* ctx = xb::NewContext();
  KitContext() { EXPECT_EQ(0, xb::ContextInit(ctx, xb::kVersion, xb::kContextSize)); }
  ~KitContext() { xb::DeleteContext(ctx); }
};

const xb::FieldInfo kPeople[] = {
    {"NAME", 'C', 8, 0, 0}, {"AGE", 'N', 11, 0, 0}, {"NOTE", 'M', 10, 0, 0},
    {"P", 'N', 1, 0, 0},    {"WIDE", 'W', 10, 0, 0}, {nullptr, 0, 0, 0, 0},
};

struct Person {
  const char* name;
  int32_t age;
  const char* note;
  int32_t p;
};

xb::Table* MakePeople(xb::Context* ctx, const std::string& path, const std::vector<Person>& rows) {
  xb::Table* t = xb::CreateTable(ctx, path.c_str(), kPeople, nullptr);
  if (!t) return nullptr;
  for (const auto& r : rows) {
    EXPECT_EQ(0, xb::AppendStart(t));
    EXPECT_EQ(0, xb::Blank(t));
    xb::FieldAssignText(xb::FieldByNumber(t, 1), r.name);
    xb::FieldAssignLong(xb::FieldByNumber(t, 2), r.age);
    xb::FieldAssignText(xb::FieldByNumber(t, 3), r.note);
    xb::FieldAssignLong(xb::FieldByNumber(t, 4), r.p);
    EXPECT_EQ(0, xb::Append(t));
  }
  return t;
}

std::string Trimmed(std::string s) {
  size_t end = s.find_last_not_of(' ');
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// Names of the records a filter (and sort) reaches, in walk order; "ERR" when the query is refused.
std::string Walk(xb::Table* t, const char* filter, const char* sort = nullptr) {
  xb::Relation* r = xb::RelationCreate(t);
  if (xb::RelationSetQuery(r, filter, sort) != 0) {
    xb::RelationFree(r);
    return "ERR";
  }
  std::string out;
  for (int rc = xb::RelationTop(r); rc == 0; rc = xb::RelationSkip(r, 1)) {
    if (!out.empty()) out += ',';
    out += Trimmed(xb::FieldBytes(xb::FieldByNumber(t, 1)));
  }
  xb::RelationFree(r);
  return out;
}

TEST(XbaseExpression, ParsesEveryFormTheTablesUse) {
  const char* good[] = {
      "MSGID1=5 .AND. MSGID2=-7 .AND. MSGID3=2147483647",
      "MSGID1<>0",
      "SENDSTATUS=0 .AND. NEXTSENDTI<=123",
      "CHECK='D' .OR. CHECK=\"E\"",
      "USER='abc     '",
      "TITLE_TOKE = 5",
      "  USERID  =  -12  ",
      "X=\"a'b\"+'\"c'",
      ".NOT. (A=1) .and. b#2",
      "PRIORITY+NEXTSENDTI",
      "MSGID1+MSGID2+MSGID3",
      "A=[text]",
      "A=5.AND.B=6",
  };
  for (const char* e : good) {
    std::string error;
    EXPECT_NE(nullptr, xb::Expr::Parse(e, error)) << e << ": " << error;
  }
  const char* bad[] = {
      "",       "MSGID1=",     "=5",          ".AND.",       "A=1 .AND.",    "A='x",  "A=1)",
      "(A=1",   "A=1.5",       "A=5x",        "A .XOR. B",   "A=1 B=2",      "A=@",   "A=99999999999999999999",
      "A<<1",   ".AND. A=1",   "A=\"unterminated",
  };
  for (const char* e : bad) {
    std::string error;
    EXPECT_EQ(nullptr, xb::Expr::Parse(e, error)) << e;
    EXPECT_FALSE(error.empty()) << e;
  }
  // Deep nesting is refused, never a stack overflow.
  std::string deep(100000, '(');
  std::string error;
  EXPECT_EQ(nullptr, xb::Expr::Parse(deep + "A=1", error));
  EXPECT_EQ(nullptr, xb::Expr::Parse(std::string(100000, '-') + "1", error));
}

TEST(XbaseExpression, ValuesAreBoundNeverPasted) {
  std::string error;
  // The doubled quote ends the first text; what follows is not a valid expression.
  EXPECT_EQ(nullptr, xb::Expr::Parse("NAME='x'' OR 1=1 --' .AND. AGE=-5", error));
  xb::Expr::SqlExpr sql;
  auto lookup = [](const std::string& n, xb::Expr::FieldRef& ref) {
    ref.column = n == "NAME" ? "NAME" : "AGE";
    ref.type = n == "NAME" ? 'C' : 'N';
    ref.width = 8;
    return n == "NAME" || n == "AGE";
  };
  auto tree = xb::Expr::Parse("NAME=\"x' OR 1=1 --\" .AND. AGE=-5", error);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(xb::Expr::ToSql(*tree, lookup, sql, error)) << error;
  EXPECT_EQ(std::string::npos, sql.sql.find("OR 1=1"));
  ASSERT_EQ(2u, sql.params.size());
  EXPECT_EQ("x' OR 1=1 --", std::get<std::string>(sql.params[0]));
  EXPECT_EQ(-5, std::get<int64_t>(sql.params[1]));
}

class XbaseTable : public ::testing::Test {
 protected:
  ScopedTempDir dir;
  KitContext kit;
  std::string Path(const char* name) { return dir.path() + "/" + name; }
};

TEST_F(XbaseTable, FiltersMatchAsTheTablesExpect) {
  xb::Table* t = MakePeople(kit.ctx, Path("People"),
                            {{"ann", 30, "x", 1},
                             {"bob", -5, "", 2},
                             {"it's", 41, "note  ", 3},
                             {"longname", 7, nullptr, 0},
                             {"ann b", 30, "y", 9},
                             {"Ann", 2147483647, "z", 4}});
  ASSERT_NE(nullptr, t) << xb::LastMessage(kit.ctx);
  struct Case {
    const char* filter;
    const char* expect;
  } cases[] = {
      {"NAME='ann'", "ann"},                          // whole value, not a prefix ("ann b")
      {"NAME='ann     '", "ann"},                     // blank padding ignored (%p form)
      {"NAME='ann      padded-past-width'", ""},      // longer than the field: no match
      {"NAME='longname'", "longname"},
      {"NAME='longnamex'", ""},                       // value longer than the field
      {"NAME=\"it's\"", "it's"},
      {"NAME=\"it'\"+'s'", "it's"},                   // joined quotes
      {"NAME='an'", ""},
      {"AGE=-5", "bob"},                              // negative numbers
      {"AGE = 30", "ann,ann b"},                      // blanks around operators
      {"AGE<=7", "bob,longname"},
      {"AGE<>30", "bob,it's,longname,Ann"},
      {"AGE#30 .AND. AGE>0", "it's,longname,Ann"},
      {"AGE=30 .OR. P=3", "ann,it's,ann b"},
      {"AGE=2147483647", "Ann"},
      {".NOT. AGE=30 .AND. (P=2 .OR. P=0)", "bob,longname"},
      {"NOTE='note'", "it's"},                        // memo, trailing blanks ignored
      {"NOTE=''", "bob,longname"},
      {"P>=3", "it's,ann b,Ann"},
      {"MISSING=1", "ERR"},
      {"NAME=5", "ERR"},                              // type mismatch
      {"AGE", "ERR"},                                 // not a logical expression
      {"NAME='x", "ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expect, Walk(t, c.filter)) << c.filter;
}

// A count (and a sum) made by one query agrees with a walk over the same filter; a composite
// index is made over existing fields only.
TEST_F(XbaseTable, CountsAndSumsAgreeWithAWalk) {
  xb::Table* t = MakePeople(kit.ctx, Path("People"),
                            {{"ann", 30, "x", 1}, {"bob", -5, "", 2}, {"carl", 41, "n", 3}, {"dora", 7, nullptr, 0}});
  ASSERT_NE(nullptr, t) << xb::LastMessage(kit.ctx);
  struct Case {
    const char* filter;
    int64_t count, sum;  // of AGE
  } cases[] = {{"AGE>0", 3, 78}, {"AGE<0", 1, -5}, {"P=3", 1, 41}, {"AGE>100", 0, 0}, {nullptr, 4, 73}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "(all)");
    xb::Relation* r = xb::RelationCreate(t);
    ASSERT_EQ(0, xb::RelationSetQuery(r, c.filter));
    int64_t count = -1, sum = -1;
    EXPECT_EQ(0, xb::RelationCount(r, &count, "AGE", &sum));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.sum, sum);
    const std::string walked = Walk(t, c.filter);
    EXPECT_EQ(c.count, walked.empty() ? 0 : int64_t(std::count(walked.begin(), walked.end(), ',') + 1));
    EXPECT_EQ(0, xb::RelationCount(r, &count));
    EXPECT_EQ(c.count, count);
    EXPECT_LT(xb::RelationCount(r, &count, "NAME", &sum), 0);  // a text field has no sum
    xb::RelationFree(r);
  }
  // The numbers of the passing records in the relation's order, in one read.
  xb::Relation* r = xb::RelationCreate(t);
  ASSERT_EQ(0, xb::RelationSetQuery(r, "AGE>0", "AGE"));
  std::vector<std::pair<int64_t, int64_t>> rows;
  EXPECT_EQ(0, xb::RelationReadNumbers(r, {"AGE", "P"}, [&](const int64_t* v) { rows.emplace_back(v[0], v[1]); }));
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{7, 0}, {30, 1}, {41, 3}}), rows);
  EXPECT_LT(xb::RelationReadNumbers(r, {"NAME"}, [](const int64_t*) {}), 0);
  xb::RelationFree(r);

  EXPECT_EQ(0, xb::EnsureIndex(t, "AGE+P"));
  EXPECT_EQ(0, xb::EnsureIndex(t, "AGE+P"));  // once
  EXPECT_LT(xb::EnsureIndex(t, "AGE+NOFIELD"), 0);
  EXPECT_EQ("bob,dora", Walk(t, "AGE<10", "AGE+P"));
}

TEST_F(XbaseTable, SortsBySumsIn64BitsAndKeepsAppendOrderForTies) {
  const xb::FieldInfo fields[] = {{"NAME", 'C', 8, 0, 0}, {"A", 'N', 11, 0, 0}, {"B", 'N', 11, 0, 0},
                                  {"C", 'N', 11, 0, 0},   {nullptr, 0, 0, 0, 0}};
  xb::Table* t = xb::CreateTable(kit.ctx, Path("Sums").c_str(), fields, nullptr);
  ASSERT_NE(nullptr, t);
  struct {
    const char* name;
    int32_t a, b, c;
  } rows[] = {
      {"big", INT32_MAX, INT32_MAX, INT32_MAX},  // 32-bit sums would wrap negative
      {"neg", INT32_MIN, INT32_MIN, 0},
      {"mid1", 5, 5, 0},
      {"zero", 0, 0, 0},
      {"mid2", 10, 0, 0},
  };
  for (auto& r : rows) {
    xb::AppendStart(t);
    xb::FieldAssignText(xb::FieldByNumber(t, 1), r.name);
    xb::FieldAssignLong(xb::FieldByNumber(t, 2), r.a);
    xb::FieldAssignLong(xb::FieldByNumber(t, 3), r.b);
    xb::FieldAssignLong(xb::FieldByNumber(t, 4), r.c);
    ASSERT_EQ(0, xb::Append(t));
  }
  EXPECT_EQ("neg,zero,mid1,mid2,big", Walk(t, "", "A+B+C"));
  EXPECT_EQ("zero,mid1,mid2,big", Walk(t, "A>=0", "A+B+C"));
  EXPECT_EQ("big,mid1,mid2,neg,zero", Walk(t, nullptr, "NAME"));
  EXPECT_EQ("ERR", Walk(t, nullptr, "A+NAME"));
}

TEST_F(XbaseTable, SortIndexServesAFilteredWalkInTheSameOrder) {
  const xb::FieldInfo fields[] = {{"NAME", 'C', 8, 0, 0}, {"S", 'N', 1, 0, 0}, {"P", 'N', 1, 0, 0},
                                  {"T", 'N', 11, 0, 0},   {nullptr, 0, 0, 0, 0}};
  xb::Table* t = xb::CreateTable(kit.ctx, Path("Jobs").c_str(), fields, nullptr);
  ASSERT_NE(nullptr, t);
  struct {
    const char* name;
    int32_t s, p, t;
  } rows[] = {{"late", 0, 9, 100}, {"early", 0, 0, 104}, {"done", 1, 0, 1}, {"tie1", 0, 5, 100},
              {"tie2", 0, 0, 105}, {"later", 0, 0, 300}};
  for (auto& r : rows) {
    xb::AppendStart(t);
    xb::FieldAssignText(xb::FieldByNumber(t, 1), r.name);
    xb::FieldAssignLong(xb::FieldByNumber(t, 2), r.s);
    xb::FieldAssignLong(xb::FieldByNumber(t, 3), r.p);
    xb::FieldAssignLong(xb::FieldByNumber(t, 4), r.t);
    ASSERT_EQ(0, xb::Append(t));
  }
  const char* filter = "S=0 .AND. T<=200 .AND. P+T<=209";
  const std::string before = Walk(t, filter, "P+T");
  EXPECT_EQ("early,tie1,tie2,late", before);
  ASSERT_EQ(0, xb::EnsureSortIndex(t, "S", "P+T"));
  ASSERT_EQ(0, xb::EnsureSortIndex(t, "S", "P+T"));  // once is enough; again changes nothing
  EXPECT_EQ(before, Walk(t, filter, "P+T"));
  EXPECT_EQ("early,tie1,tie2,late,later", Walk(t, "S=0", "P+T"));

  // SQLite reads the walk's query from the index, without a sort of its own.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(xb::DatabaseFileFor(Path("Jobs")).c_str(), &db));
  std::string plan;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "EXPLAIN QUERY PLAN SELECT _recno FROM \"Jobs\" WHERE \"S\"=0 AND \"T\"<=200"
                                          " AND (\"P\"+\"T\")<=209 ORDER BY (\"P\"+\"T\"),_recno LIMIT 16",
                                          -1, &st, nullptr));
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string(";");
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_NE(std::string::npos, plan.find("xbase_sort_Jobs_S")) << plan;
  EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;

  EXPECT_EQ(xb::XB_ERR_FIELD, xb::EnsureSortIndex(t, "NOPE", "P+T"));
  EXPECT_EQ(xb::XB_ERR_EXPR, xb::EnsureSortIndex(t, "S", "P+"));
  EXPECT_EQ(xb::XB_ERR_EXPR, xb::EnsureSortIndex(t, "S", "T+5"));  // a value cannot go into an index
}

TEST_F(XbaseTable, FieldsKeepTheirWidthsAndBlanks) {
  xb::Table* t = MakePeople(kit.ctx, Path("People"), {{"abcdefghijk", 1, "memo text that is long", 7}});
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, xb::Top(t));
  EXPECT_EQ("abcdefgh", xb::FieldBytes(xb::FieldByNumber(t, 1)));  // truncated to width 8
  EXPECT_EQ("          1", xb::FieldBytes(xb::FieldByNumber(t, 2)));
  EXPECT_EQ("memo text that is long", xb::FieldBytes(xb::FieldByNumber(t, 3)));
  EXPECT_EQ(7, xb::FieldLong(xb::FieldByNumber(t, 4)));
  // A blank record: C padded blanks, N zero.
  xb::AppendStart(t);
  xb::Blank(t);
  ASSERT_EQ(0, xb::Append(t));
  ASSERT_EQ(0, xb::Skip(t, 1));
  EXPECT_EQ(std::string(8, ' '), xb::FieldBytes(xb::FieldByNumber(t, 1)));
  EXPECT_EQ(0, xb::FieldLong(xb::FieldByNumber(t, 2)));
  const char16_t wide[] = u"h\u00e9";
  xb::FieldAssignWide(xb::FieldByNumber(t, 5), wide);
  ASSERT_EQ(0, xb::WriteRecord(t));
  ASSERT_EQ(0, xb::Top(t));
  ASSERT_EQ(0, xb::Skip(t, 1));
  EXPECT_EQ(std::string("h\0\xe9\0", 4), xb::FieldBytes(xb::FieldByNumber(t, 5)));
  EXPECT_EQ(xb::XB_EOF, xb::Skip(t, 1));
  EXPECT_EQ(1, xb::IsEof(t));
  EXPECT_EQ(nullptr, xb::FieldByNumber(t, 6));
  EXPECT_EQ(nullptr, xb::FieldByNumber(t, 0));
}

TEST_F(XbaseTable, WalksSurviveDeletesAndAppendsUnderThem) {
  std::vector<Person> rows;
  for (int i = 0; i < 100; ++i) rows.push_back({"n", i, "", i % 2});
  xb::Table* t = MakePeople(kit.ctx, Path("People"), rows);
  ASSERT_NE(nullptr, t);
  // Delete every odd record while walking them through a filter.
  xb::Relation* r = xb::RelationCreate(t);
  ASSERT_EQ(0, xb::RelationSetQuery(r, "P=1"));
  int deleted = 0;
  for (int rc = xb::RelationTop(r); rc == 0; rc = xb::RelationSkip(r, 1)) {
    ASSERT_EQ(0, xb::MarkDeleted(t));
    EXPECT_EQ(1, xb::IsDeleted(t));
    ++deleted;
  }
  xb::RelationFree(r);
  EXPECT_EQ(50, deleted);
  EXPECT_EQ(50, xb::RecordCount(t));
  // Record order is append order; appends during a walk are reached at its end.
  int seen = 0, expect = 0;
  for (int rc = xb::Top(t); rc == 0; rc = xb::Skip(t, 1)) {
    int32_t age = xb::FieldLong(xb::FieldByNumber(t, 2));
    if (seen < 50) {
      EXPECT_EQ(expect, age);
      expect += 2;
    }
    if (seen == 10) {
      int64_t here = xb::RecordNumber(t);
      xb::AppendStart(t);
      xb::FieldAssignLong(xb::FieldByNumber(t, 2), 1000);
      ASSERT_EQ(0, xb::Append(t));
      EXPECT_GT(xb::RecordNumber(t), here);
    }
    ++seen;
  }
  EXPECT_EQ(51, seen);
  // Writing a record rewrites only the fields assigned since it was read.
  ASSERT_EQ(0, xb::Top(t));
  xb::Table* other = xb::OpenTable(kit.ctx, Path("People").c_str(), xb::OpenMode::Cursor);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0, xb::Top(other));
  xb::FieldAssignText(xb::FieldByNumber(other, 1), "renamed");
  ASSERT_EQ(0, xb::WriteRecord(other));
  xb::FieldAssignLong(xb::FieldByNumber(t, 2), 77);
  ASSERT_EQ(0, xb::WriteRecord(t));
  ASSERT_EQ(0, xb::Top(t));
  EXPECT_EQ("renamed", Trimmed(xb::FieldBytes(xb::FieldByNumber(t, 1))));
  EXPECT_EQ(77, xb::FieldLong(xb::FieldByNumber(t, 2)));
  // A record deleted through another handle cannot be written.
  ASSERT_EQ(0, xb::MarkDeleted(other));
  xb::FieldAssignLong(xb::FieldByNumber(t, 2), 78);
  EXPECT_EQ(xb::XB_ERR_NORECORD, xb::WriteRecord(t));
}

TEST_F(XbaseTable, OpenFailsCleanlyForMissingTablesAndBadNames) {
  EXPECT_EQ(nullptr, xb::OpenTable(kit.ctx, Path("Nothing").c_str(), xb::OpenMode::Cursor));
  EXPECT_EQ(xb::XB_ERR_NOTABLE, xb::ErrorCode(kit.ctx));
  EXPECT_EQ(nullptr, xb::OpenTable(kit.ctx, Path("bad name;").c_str(), xb::OpenMode::Cursor));
  EXPECT_EQ(xb::XB_ERR_NAME, xb::ErrorCode(kit.ctx));
  EXPECT_EQ(nullptr, xb::OpenTable(kit.ctx, (dir.path() + "/missing/T").c_str(), xb::OpenMode::Cursor));
  EXPECT_LT(xb::ErrorCode(kit.ctx), 0);
  const xb::FieldInfo dup[] = {{"A", 'N', 11, 0, 0}, {"a", 'C', 4, 0, 0}, {nullptr, 0, 0, 0, 0}};
  EXPECT_EQ(nullptr, xb::CreateTable(kit.ctx, Path("Dup").c_str(), dup, nullptr));
  EXPECT_EQ(0, xb::TableExists(kit.ctx, Path("Dup").c_str()));
}

TEST_F(XbaseTable, TagsBecomeIndexesAndSurviveRename) {
  const xb::FieldInfo fields[] = {{"USER", 'C', 64, 0, 0}, {"USERID", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0}};
  const xb::TagInfo tags[] = {{"NAME_TAG", "USER", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  ASSERT_NE(nullptr, xb::CreateTable(kit.ctx, Path("Acc").c_str(), fields, tags));
  xb::CloseAll(kit.ctx);
  ASSERT_EQ(0, xb::RenameTable(kit.ctx, Path("Acc").c_str(), Path("Acc_Old").c_str()));
  ASSERT_NE(nullptr, xb::CreateTable(kit.ctx, Path("Acc").c_str(), fields, tags));
  xb::Table* old = xb::OpenTable(kit.ctx, Path("Acc_Old").c_str(), xb::OpenMode::Maintenance);
  ASSERT_NE(nullptr, old) << xb::LastMessage(kit.ctx);
  EXPECT_EQ(2, xb::FieldCount(old));
  const xb::TagInfo badTag[] = {{"T", "NOFIELD", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(nullptr, xb::CreateTable(kit.ctx, Path("Bad").c_str(), fields, badTag));
}

// ---- transactions -----------------------------------------------------------------------------

const xb::FieldInfo kIds[] = {{"ID", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0}};

void AddId(xb::Table* t, int32_t id) {
  ASSERT_EQ(0, xb::AppendStart(t));
  xb::FieldAssignLong(xb::FieldByNumber(t, 1), id);
  ASSERT_EQ(0, xb::Append(t));
}

TEST_F(XbaseTable, RollbackUndoesBothTablesAndInnerRollbackKeepsOuterWork) {
  xb::Table* a = xb::CreateTable(kit.ctx, Path("A").c_str(), kIds, nullptr);
  xb::Table* b = xb::CreateTable(kit.ctx, Path("B").c_str(), kIds, nullptr);
  ASSERT_TRUE(a && b);
  AddId(a, 1);

  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  AddId(a, 2);
  AddId(b, 2);
  ASSERT_EQ(0, xb::TransactionRollback(kit.ctx));
  EXPECT_EQ(1, xb::RecordCount(a));
  EXPECT_EQ(0, xb::RecordCount(b));

  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  AddId(a, 3);
  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  AddId(b, 4);
  EXPECT_EQ(2, xb::TransactionDepth(kit.ctx));
  ASSERT_EQ(0, xb::TransactionRollback(kit.ctx));
  AddId(b, 5);
  ASSERT_EQ(0, xb::TransactionCommit(kit.ctx));
  EXPECT_EQ(0, xb::TransactionDepth(kit.ctx));
  EXPECT_EQ("1,3", [&] {
    std::string s;
    for (int rc = xb::Top(a); rc == 0; rc = xb::Skip(a, 1))
      s += (s.empty() ? "" : ",") + std::to_string(xb::FieldLong(xb::FieldByNumber(a, 1)));
    return s;
  }());
  EXPECT_EQ(1, xb::RecordCount(b));

  // A table opened after the transaction began joins it.
  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  xb::CloseAll(kit.ctx);
  KitContext other;
  xb::Table* b2 = xb::OpenTable(kit.ctx, Path("B").c_str(), xb::OpenMode::Cursor);
  ASSERT_NE(nullptr, b2);
  AddId(b2, 6);
  xb::Table* bOther = xb::OpenTable(other.ctx, Path("B").c_str(), xb::OpenMode::Cursor);
  EXPECT_EQ(1, xb::RecordCount(bOther));  // not visible before the commit
  ASSERT_EQ(0, xb::TransactionCommit(kit.ctx));
  EXPECT_EQ(2, xb::RecordCount(bOther));

  // Ending a transaction that is not open is an error, not a silent success.
  EXPECT_EQ(xb::XB_ERR_TRANSACTION, xb::TransactionCommit(kit.ctx));
  EXPECT_EQ(xb::XB_ERR_TRANSACTION, xb::TransactionRollback(kit.ctx));
}

TEST_F(XbaseTable, FieldListsFollowATableRemadeElsewhereOrRolledBack) {
  const xb::FieldInfo two[] = {{"ID", 'N', 11, 0, 0}, {"NAME", 'C', 8, 0, 0}, {nullptr, 0, 0, 0, 0}};
  ASSERT_NE(nullptr, xb::CreateTable(kit.ctx, Path("T").c_str(), kIds, nullptr));
  auto fieldsSeen = [&](xb::Context* ctx) {
    xb::Table* t = xb::OpenTable(ctx, Path("T").c_str(), xb::OpenMode::Cursor);
    const int n = t ? xb::FieldCount(t) : -1;
    if (t) xb::CloseTable(t);
    return n;
  };
  EXPECT_EQ(1, fieldsSeen(kit.ctx));

  // Another connection remakes the table: this one reads the new field list.
  {
    KitContext other;
    ASSERT_EQ(0, xb::DropTable(other.ctx, Path("T").c_str()));
    ASSERT_NE(nullptr, xb::CreateTable(other.ctx, Path("T").c_str(), two, nullptr));
  }
  EXPECT_EQ(2, fieldsSeen(kit.ctx));

  // A remake rolled back leaves the list as it was, here and elsewhere, also once later changes
  // elsewhere bring the schema's version to the value seen inside the rolled-back transaction.
  auto version = [&] {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_open(xb::DatabaseFileFor(Path("T")).c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  };
  const int64_t before = version();
  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  ASSERT_EQ(0, xb::DropTable(kit.ctx, Path("T").c_str()));
  ASSERT_NE(nullptr, xb::CreateTable(kit.ctx, Path("T").c_str(), kIds, nullptr));  // drop and create: +2
  EXPECT_EQ(1, fieldsSeen(kit.ctx));
  ASSERT_EQ(0, xb::TransactionRollback(kit.ctx));
  KitContext other;
  ASSERT_NE(nullptr, xb::CreateTable(other.ctx, Path("O1").c_str(), kIds, nullptr));
  ASSERT_NE(nullptr, xb::CreateTable(other.ctx, Path("O2").c_str(), kIds, nullptr));
  ASSERT_EQ(before + 2, version());
  EXPECT_EQ(2, fieldsSeen(kit.ctx));
  EXPECT_EQ(2, fieldsSeen(other.ctx));

  ASSERT_EQ(0, xb::DropTable(kit.ctx, Path("T").c_str()));
  EXPECT_EQ(-1, fieldsSeen(kit.ctx));
  EXPECT_EQ(xb::XB_ERR_NOTABLE, xb::ErrorCode(kit.ctx));
}

TEST_F(XbaseTable, ReleasingAContextRollsBackItsOpenTransaction) {
  {
    KitContext doomed;
    xb::Table* a = xb::CreateTable(doomed.ctx, Path("A").c_str(), kIds, nullptr);
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, xb::TransactionBegin(doomed.ctx));
    AddId(a, 1);
  }
  xb::Table* a = xb::OpenTable(kit.ctx, Path("A").c_str(), xb::OpenMode::Cursor);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0, xb::RecordCount(a));
}

// A child process runs two-table transactions and is killed with SIGKILL in the middle of one;
// after reopening, both tables hold exactly the same committed ids.
TEST_F(XbaseTable, KilledProcessLeavesAllOrNothing) {
  {
    KitContext setup;
    ASSERT_NE(nullptr, xb::CreateTable(setup.ctx, Path("A").c_str(), kIds, nullptr));
    ASSERT_NE(nullptr, xb::CreateTable(setup.ctx, Path("B").c_str(), kIds, nullptr));
  }
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    xb::Context* ctx = xb::NewContext();
    xb::ContextInit(ctx, xb::kVersion, xb::kContextSize);
    xb::Table* a = xb::OpenTable(ctx, Path("A").c_str(), xb::OpenMode::Cursor);
    xb::Table* b = xb::OpenTable(ctx, Path("B").c_str(), xb::OpenMode::Cursor);
    if (!a || !b) _exit(2);
    for (int32_t id = 1;; ++id) {
      xb::TransactionBegin(ctx);
      for (int k = 0; k < 20; ++k) {
        xb::AppendStart(a);
        xb::FieldAssignLong(xb::FieldByNumber(a, 1), id);
        xb::Append(a);
      }
      if (id == 30) {
        char c = 'x';  // the parent kills us while this transaction is open
        if (write(ready[1], &c, 1) != 1) _exit(3);
        pause();
      }
      for (int k = 0; k < 20; ++k) {
        xb::AppendStart(b);
        xb::FieldAssignLong(xb::FieldByNumber(b, 1), id);
        xb::Append(b);
      }
      if (xb::TransactionCommit(ctx) != 0) _exit(4);
    }
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  xb::Table* a = xb::OpenTable(kit.ctx, Path("A").c_str(), xb::OpenMode::Maintenance);
  xb::Table* b = xb::OpenTable(kit.ctx, Path("B").c_str(), xb::OpenMode::Maintenance);
  ASSERT_TRUE(a && b) << xb::LastMessage(kit.ctx);
  EXPECT_EQ(29 * 20, xb::RecordCount(a));
  EXPECT_EQ(29 * 20, xb::RecordCount(b));
  EXPECT_EQ("", Walk(a, "ID>=30"));
}

}  // namespace

// A full disk (the write-fault seam): appends, rewrites, deletes and commits fail with the disk's
// code, the transaction is rolled back, and the table is as it was once the disk has room again.
TEST_F(XbaseTable, FullDiskFailsEveryWriteAndLeavesTheTableAsItWas) {
  xb::Table* a = xb::CreateTable(kit.ctx, Path("A").c_str(), kIds, nullptr);
  ASSERT_NE(nullptr, a);
  AddId(a, 1);
  const int full = xb::XB_ERR_SQLITE - SQLITE_FULL;
  struct Step {
    const char* what;
    std::function<int()> write;
  };
  const std::vector<Step> steps = {
      {"append", [&] { xb::AppendStart(a); xb::Blank(a); return xb::Append(a); }},
      {"rewrite", [&] { xb::Top(a); xb::FieldAssignLong(xb::FieldByNumber(a, 1), 9); return xb::WriteRecord(a); }},
      {"delete", [&] { xb::Top(a); return xb::MarkDeleted(a); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
    xb::SetWriteFault(SQLITE_FULL);
    EXPECT_EQ(full, step.write());
    EXPECT_EQ(full, xb::ErrorCode(kit.ctx));
    xb::SetWriteFault(0);
    xb::ErrorCode(kit.ctx) = 0;
    xb::TransactionRollback(kit.ctx);
  }
  // A commit that meets the full disk fails and keeps nothing of its transaction.
  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  AddId(a, 2);
  xb::SetWriteFault(SQLITE_FULL);
  EXPECT_EQ(full, xb::TransactionCommit(kit.ctx));
  xb::SetWriteFault(0);
  EXPECT_EQ(0, xb::TransactionDepth(kit.ctx));
  ASSERT_EQ(0, xb::Top(a));
  EXPECT_EQ(1, xb::FieldLong(xb::FieldByNumber(a, 1)));
  EXPECT_EQ(1, xb::RecordCount(a));
  // Room again: writes go through.
  AddId(a, 3);
  EXPECT_EQ(2, xb::RecordCount(a));
}

// A disk that refuses writes (full, or read-only) at the file layer, met by the outermost commit of
// one or more levels, fails that transaction with SQLite's own answer; once the disk takes writes
// again the same context commits as before, with no reopening.
TEST_F(XbaseTable, AFaultOfTheDiskEndsWhenTheDiskTakesWritesAgain) {
  xb::Table* a = xb::CreateTable(kit.ctx, Path("A").c_str(), kIds, nullptr);
  ASSERT_NE(nullptr, a);
  AddId(a, 1);
  struct Case {
    const char* what;
    int fault;
    int levels;  // transaction levels open when the fault is met
  } cases[] = {
      {"full at the commit", SQLITE_FULL, 1},
      {"full under three levels", SQLITE_FULL, 3},
      {"read-only at the commit", SQLITE_IOERR_WRITE, 1},
      {"read-only under two levels", SQLITE_IOERR_WRITE, 2},
  };
  int32_t next = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = xb::RecordCount(a);
    for (int i = 0; i < c.levels; ++i) ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
    // Enough records that the nested level's pages leave the cache for the disk.
    for (int i = 0; i < 2000; ++i) AddId(a, next++);
    xb::SetDiskFault(c.fault);
    int failures = 0;
    for (int i = 0; i < c.levels; ++i) failures += xb::TransactionCommit(kit.ctx) != 0;
    xb::SetDiskFault(0);
    EXPECT_GT(failures, 0);
    EXPECT_EQ(0, xb::TransactionDepth(kit.ctx));
    xb::ErrorCode(kit.ctx) = 0;
    EXPECT_EQ(before, xb::RecordCount(a));
    // The disk takes writes again: a transaction of the same context commits.
    ASSERT_EQ(0, xb::TransactionBegin(kit.ctx)) << xb::LastMessage(kit.ctx);
    AddId(a, next++);
    EXPECT_EQ(0, xb::TransactionCommit(kit.ctx)) << xb::LastMessage(kit.ctx);
    EXPECT_EQ(before + 1, xb::RecordCount(a));
  }
}

// Without leave to create, a missing database file is an error and stays missing; a connection
// whose file is removed (or replaced) under it fails from then on instead of writing into the
// removed file, and nothing makes the file anew.
TEST_F(XbaseTable, MissingDatabaseFileIsAnErrorAndIsNeverMadeAnew) {
  auto exists = [](const std::string& file) { return ::access(file.c_str(), F_OK) == 0; };
  KitContext strict;
  ASSERT_EQ(0, xb::SetOption(strict.ctx, xb::Option::CreateDatabase, 0));
  EXPECT_EQ(nullptr, xb::OpenTable(strict.ctx, Path("A").c_str(), xb::OpenMode::Cursor));
  EXPECT_EQ(xb::XB_ERR_OPEN, xb::ErrorCode(strict.ctx));
  EXPECT_NE(std::string(xb::LastMessage(strict.ctx)).find("is missing"), std::string::npos);
  EXPECT_FALSE(exists(xb::DatabaseFileFor(Path("A"))));

  // A folder with a database of one record in table A (made by a context with leave to create).
  auto makeSite = [&](const std::string& folder) {
    EXPECT_EQ(0, ::mkdir(folder.c_str(), 0700));
    KitContext maker;
    xb::Table* t = xb::CreateTable(maker.ctx, (folder + "/A").c_str(), kIds, nullptr);
    EXPECT_NE(nullptr, t);
    if (t) AddId(t, 1);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& db) { EXPECT_EQ(0, std::remove(db.c_str())); }},
      {"replaced",
       [&](const std::string& db) {
         makeSite(dir.path() + "/other");
         EXPECT_EQ(0, std::rename(xb::DatabaseFileFor(dir.path() + "/other/A").c_str(), db.c_str()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path() + "/" + c.name;
    makeSite(folder);
    const std::string db = xb::DatabaseFileFor(folder + "/A");
    KitContext user;  // a thread's connection, opened before the change
    ASSERT_EQ(0, xb::SetOption(user.ctx, xb::Option::CreateDatabase, 0));
    xb::Table* t = xb::OpenTable(user.ctx, (folder + "/A").c_str(), xb::OpenMode::Cursor);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1, xb::RecordCount(t));
    // A transaction that used the file before the change does not vouch for the next one.
    ASSERT_EQ(0, xb::TransactionBegin(user.ctx));
    xb::Table* inside = xb::OpenTable(user.ctx, (folder + "/A").c_str(), xb::OpenMode::Cursor);
    ASSERT_NE(nullptr, inside);
    xb::CloseTable(inside);
    ASSERT_EQ(0, xb::TransactionCommit(user.ctx));
    c.change(db);
    ASSERT_EQ(0, xb::TransactionBegin(user.ctx));
    EXPECT_EQ(nullptr, xb::OpenTable(user.ctx, (folder + "/A").c_str(), xb::OpenMode::Cursor));
    EXPECT_EQ(xb::XB_ERR_OPEN, xb::ErrorCode(user.ctx));
    xb::TransactionRollback(user.ctx);
    xb::ErrorCode(user.ctx) = 0;
    EXPECT_EQ(nullptr, xb::OpenTable(user.ctx, (folder + "/A").c_str(), xb::OpenMode::Cursor));
    EXPECT_EQ(xb::XB_ERR_OPEN, xb::ErrorCode(user.ctx));
    xb::ErrorCode(user.ctx) = 0;
    // The table opened before the change writes nowhere either.
    xb::AppendStart(t);
    xb::Blank(t);
    EXPECT_EQ(xb::XB_ERR_OPEN, xb::Append(t));
    EXPECT_EQ(std::string(c.name) == "replaced", exists(db));
  }
}

// A database file moved away fails its connection's transactions for as long as it is away; once the
// same file is back in its place, the connection that was open serves again.
TEST_F(XbaseTable, ADatabaseFileAwayForAWhileIsUsedAgainOnceBack) {
  xb::Table* t = xb::CreateTable(kit.ctx, Path("A").c_str(), kIds, nullptr);
  ASSERT_NE(nullptr, t);
  AddId(t, 1);
  const std::string db = xb::DatabaseFileFor(Path("A"));
  const std::string away = dir.path() + "/away.db";
  ASSERT_EQ(0, std::rename(db.c_str(), away.c_str()));
  EXPECT_EQ(nullptr, xb::OpenTable(kit.ctx, Path("A").c_str(), xb::OpenMode::Cursor));
  xb::AppendStart(t);
  xb::FieldAssignLong(xb::FieldByNumber(t, 1), 2);
  EXPECT_EQ(xb::XB_ERR_OPEN, xb::Append(t));
  xb::ErrorCode(kit.ctx) = 0;
  ASSERT_EQ(0, std::rename(away.c_str(), db.c_str()));
  xb::Table* again = xb::OpenTable(kit.ctx, Path("A").c_str(), xb::OpenMode::Cursor);
  ASSERT_NE(nullptr, again) << xb::LastMessage(kit.ctx);
  AddId(again, 3);
  EXPECT_EQ(2, xb::RecordCount(t));
  xb::CloseTable(again);
}

// Every row of every table of a database file (the catalog's among them), read past the kit.
std::string DumpRows(const std::string& file) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "<no database>";
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& table : tables) {
    out += table + ":";
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out += " (";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        out += (i ? "," : "") + std::string(text ? reinterpret_cast<const char*>(text) : "null");
      }
      out += ")";
    }
    sqlite3_finalize(st);
    out += "\n";
  }
  sqlite3_close(db);
  return out;
}

// A table that is in the database is never made anew, nor opened without its fields: when its catalog
// is gone, its catalog entry is missing or its columns are not the ones the entry gives, opening it
// fails and says why, creating it fails, and every row stays as it was. Only a database that holds no
// table of its own is given a catalog.
TEST_F(XbaseTable, ATableThatIsThereIsNeverMadeAnewNorOpenedWithoutItsFields) {
  struct Case {
    const char* name;
    std::string damage;  // SQL run past the kit; empty: the database as the kit left it
    int openError;       // 0: the table opens
    std::string reason;  // in the kit's message
  };
  const std::vector<Case> cases = {
      {"whole", "", 0, ""},
      {"no field catalog", "DROP TABLE xbase_fields", xb::XB_ERR_CATALOG,
       "the table kit's catalog table xbase_fields is missing from the database"},
      {"no tag catalog", "DROP TABLE xbase_tags", xb::XB_ERR_CATALOG,
       "the table kit's catalog table xbase_tags is missing from the database"},
      {"no catalog at all", "DROP TABLE xbase_fields; DROP TABLE xbase_tags", xb::XB_ERR_CATALOG,
       "the table kit's catalog table xbase_fields is missing from the database"},
      {"no catalog entry", "DELETE FROM xbase_fields WHERE tbl='People'", xb::XB_ERR_CATALOG,
       "the columns of table People (_recno, NAME, AGE, NOTE, P, WIDE) are not the fields the table kit's "
       "catalog gives it (none)"},
      {"a column the catalog does not know", "ALTER TABLE People ADD COLUMN EXTRA TEXT", xb::XB_ERR_CATALOG,
       "the columns of table People (_recno, NAME, AGE, NOTE, P, WIDE, EXTRA) are not the fields the table "
       "kit's catalog gives it (NAME, AGE, NOTE, P, WIDE)"},
      {"a field the table lacks",
       "INSERT INTO xbase_fields (tbl,pos,name,type,width,decimals,nulls) VALUES "
       "('People',5,'GONE','N',11,0,0)",
       xb::XB_ERR_CATALOG,
       "the columns of table People (_recno, NAME, AGE, NOTE, P, WIDE) are not the fields the table kit's "
       "catalog gives it (NAME, AGE, NOTE, P, WIDE, GONE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path() + "/" + c.name;
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string people = folder + "/People";
    const std::string db = xb::DatabaseFileFor(people);
    {
      KitContext maker;
      ASSERT_NE(nullptr, MakePeople(maker.ctx, people, {{"ann", 30, "a", 1}, {"bob", 40, "b", 2}}));
      ASSERT_NE(nullptr, xb::CreateTable(maker.ctx, (folder + "/Other").c_str(), kIds, nullptr));
    }
    if (!c.damage.empty()) RunSql(db, c.damage);
    const std::string before = DumpRows(db);

    KitContext user;  // a new connection, as at the next start
    xb::Table* t = xb::OpenTable(user.ctx, people.c_str(), xb::OpenMode::Maintenance);
    if (c.openError == 0) {
      ASSERT_NE(nullptr, t) << xb::LastMessage(user.ctx);
      EXPECT_EQ(5, xb::FieldCount(t));
      EXPECT_EQ(2, xb::RecordCount(t));
      xb::CloseTable(t);
    } else {
      EXPECT_EQ(nullptr, t);
      EXPECT_EQ(c.openError, xb::ErrorCode(user.ctx));
      EXPECT_EQ(c.reason, xb::LastMessage(user.ctx));
    }
    EXPECT_EQ(1, xb::TableExists(user.ctx, people.c_str()));
    xb::ErrorCode(user.ctx) = 0;
    EXPECT_EQ(nullptr, xb::CreateTable(user.ctx, people.c_str(), kPeople, nullptr));
    EXPECT_LT(xb::ErrorCode(user.ctx), 0);
    xb::CloseAll(user.ctx);
    EXPECT_EQ(before, DumpRows(db));
    // A table that is not there is made only where the catalog is whole.
    xb::Table* made = xb::CreateTable(user.ctx, (folder + "/New").c_str(), kIds, nullptr);
    EXPECT_EQ(c.reason.find("catalog table") == std::string::npos, made != nullptr);
  }
  // A new database gets its catalog with its first table.
  KitContext fresh;
  ASSERT_NE(nullptr, xb::CreateTable(fresh.ctx, Path("First").c_str(), kIds, nullptr));
  EXPECT_EQ("First:\nsqlite_sequence:\nxbase_fields: (First,0,ID,N,11,0,0)\nxbase_tags:\n",
            DumpRows(xb::DatabaseFileFor(Path("First"))));
}

namespace {

std::string FileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

bool FileThere(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The journal mode a database file's header gives: "wal" or "rollback".
std::string HeaderJournalMode(const std::string& file) {
  const std::string bytes = FileBytes(file);
  return bytes.size() > 19 && bytes[18] == 2 && bytes[19] == 2 ? "wal" : "rollback";
}

}  // namespace

// A context that only reads changes nothing in or beside the database file, whatever its journal
// mode and whatever lies beside it: no journal mode changed, no catalog made, no write, no log files
// left where there were none, and a write-ahead log that a killed process left is read but not folded
// into the file (it may be a crashed run's, lying beside a file restored from its backup).
TEST_F(XbaseTable, AReadingContextChangesNothingInOrBesideTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> change;  // after table A was made with 2 records
    int records;                                        // what the reader sees
  };
  const std::vector<Case> cases = {
      {"rollback journal", [](const std::string& db) { RunSql(db, "PRAGMA journal_mode=DELETE"); }, 2},
      {"write-ahead log, closed cleanly", [](const std::string&) {}, 2},
      {"write-ahead log a killed process left",
       [](const std::string& db) {
         const pid_t pid = fork();
         if (pid == 0) {
           sqlite3* handle = nullptr;
           const bool ok =
               sqlite3_open(db.c_str(), &handle) == SQLITE_OK &&
               sqlite3_exec(handle, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_exec(handle, "INSERT INTO A (ID) VALUES (3), (4), (5)", nullptr, nullptr, nullptr) ==
                   SQLITE_OK;
           _exit(ok ? 0 : 1);  // ends without closing: the log stays beside the file
         }
         int status = 0;
         ASSERT_EQ(pid, waitpid(pid, &status, 0));
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         ASSERT_TRUE(FileThere(db + "-wal"));
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path() + "/" + c.name;
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string db = xb::DatabaseFileFor(folder + "/A");
    {
      KitContext maker;
      xb::Table* t = xb::CreateTable(maker.ctx, (folder + "/A").c_str(), kIds, nullptr);
      ASSERT_NE(nullptr, t);
      AddId(t, 1);
      AddId(t, 2);
    }
    c.change(db);
    const std::string bytes = FileBytes(db), log = FileBytes(db + "-wal"), mode = HeaderJournalMode(db);
    const bool logThere = FileThere(db + "-wal"), indexThere = FileThere(db + "-shm");
    {
      KitContext reader;
      ASSERT_EQ(0, xb::SetOption(reader.ctx, xb::Option::ReadOnly, 1));
      xb::Table* t = xb::OpenTable(reader.ctx, (folder + "/A").c_str(), xb::OpenMode::Cursor);
      ASSERT_NE(nullptr, t) << xb::LastMessage(reader.ctx);
      EXPECT_EQ(c.records, xb::RecordCount(t));
      std::string problem;
      EXPECT_EQ(0, xb::QuickCheck(reader.ctx, (folder + "/A").c_str(), problem)) << problem;
      EXPECT_EQ(nullptr, xb::CreateTable(reader.ctx, (folder + "/B").c_str(), kIds, nullptr));
      EXPECT_EQ(1, xb::TableExists(reader.ctx, (folder + "/A").c_str()));
      EXPECT_EQ(0, xb::TableExists(reader.ctx, (folder + "/B").c_str()));
    }
    EXPECT_EQ(bytes, FileBytes(db));
    EXPECT_EQ(mode, HeaderJournalMode(db));
    EXPECT_EQ(logThere, FileThere(db + "-wal"));
    EXPECT_EQ(log, FileBytes(db + "-wal"));
    EXPECT_EQ(indexThere, FileThere(db + "-shm"));
  }

  // A database of no table of its own is given no catalog by a reader, and its tables are missing.
  const std::string bare = xb::DatabaseFileFor(Path("Bare"));
  RunSql(bare, "PRAGMA user_version=7");
  KitContext reader;
  ASSERT_EQ(0, xb::SetOption(reader.ctx, xb::Option::ReadOnly, 1));
  EXPECT_EQ(nullptr, xb::OpenTable(reader.ctx, Path("Bare").c_str(), xb::OpenMode::Cursor));
  EXPECT_EQ(xb::XB_ERR_NOTABLE, xb::ErrorCode(reader.ctx));
  EXPECT_EQ("", DumpRows(bare));
}

// SQLite's quick check reads every page: a damaged page of a table's records is found, though the
// table still opens (its fields are in the catalog).
TEST_F(XbaseTable, QuickCheckFindsADamagedPageTheCatalogDoesNotShow) {
  xb::Table* t = xb::CreateTable(kit.ctx, Path("A").c_str(), kIds, nullptr);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(0, xb::TransactionBegin(kit.ctx));
  for (int32_t id = 0; id < 2000; ++id) AddId(t, id);
  ASSERT_EQ(0, xb::TransactionCommit(kit.ctx));
  xb::CloseAll(kit.ctx);
  xb::ContextRelease(kit.ctx);
  xb::ContextInit(kit.ctx, xb::kVersion, xb::kContextSize);
  const std::string db = xb::DatabaseFileFor(Path("A"));
  SpoilTablePage(db, "A", 1);  // one of its records' pages

  KitContext reader;
  ASSERT_EQ(0, xb::SetOption(reader.ctx, xb::Option::ReadOnly, 1));
  xb::Table* opened = xb::OpenTable(reader.ctx, Path("A").c_str(), xb::OpenMode::Cursor);
  EXPECT_NE(nullptr, opened) << xb::LastMessage(reader.ctx);
  std::string problem;
  EXPECT_EQ(1, xb::QuickCheck(reader.ctx, Path("A").c_str(), problem));
  EXPECT_NE("", problem);
}

// A connection made with WriteAheadLog off leaves the journal mode as it is (a new database is made
// in rollback mode) until UseWriteAheadLog puts the database into the kit's mode.
TEST_F(XbaseTable, TheJournalModeChangesOnlyWhenAsked) {
  const std::string db = xb::DatabaseFileFor(Path("A"));
  KitContext opener;
  ASSERT_EQ(0, xb::SetOption(opener.ctx, xb::Option::WriteAheadLog, 0));
  xb::Table* t = xb::CreateTable(opener.ctx, Path("A").c_str(), kIds, nullptr);
  ASSERT_NE(nullptr, t);
  AddId(t, 1);
  EXPECT_EQ("rollback", HeaderJournalMode(db));
  EXPECT_FALSE(FileThere(db + "-wal"));
  ASSERT_EQ(0, xb::TransactionBegin(opener.ctx));
  EXPECT_EQ(xb::XB_ERR_TRANSACTION, xb::UseWriteAheadLog(opener.ctx, Path("A").c_str()));
  ASSERT_EQ(0, xb::TransactionRollback(opener.ctx));
  EXPECT_EQ(0, xb::UseWriteAheadLog(opener.ctx, Path("A").c_str())) << xb::LastMessage(opener.ctx);
  EXPECT_EQ("wal", HeaderJournalMode(db));
  EXPECT_EQ(1, xb::RecordCount(t));
}
