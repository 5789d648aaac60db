// The table framework over the kit: items stored, read, updated, deleted and loaded; the error rule;
// the cursor's fields; the deferred flush and pack schedule; restructure; per-thread contexts and
// transactions; and many threads working on one table at once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "StoreTime.h"
#include "ThreadObject.h"
#include "support/PeopleTable.h"
#include "support/ScopedTempDir.h"
#include "support/TraceCapture.h"

namespace xb = XbaseEngine;

namespace {

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GenericDatabase::SetTableFolder(dir.path().c_str());
    table = std::make_unique<PeopleTable>();
    if (table->Open() != 0) {
      ASSERT_EQ(0, table->Create());
    }
  }
  void TearDown() override {
    table.reset();
    ReleaseDatabaseContext();
  }

  // Inserts n records named p0..p(n-1), in one transaction (one disk sync).
  void Fill(int n, int from = 0) {
    DatabaseTransaction tx;
    for (int i = from; i < from + n; ++i) {
      auto* p = new PersonItem(("p" + std::to_string(i)).c_str(), i, "note");
      ASSERT_EQ(0, table->InsertUnlessPresent(p));
      p->Release();
    }
    ASSERT_EQ(0, tx.Commit());
  }

  ScopedTempDir dir;
  std::unique_ptr<PeopleTable> table;
};

TEST_F(TableTest, ItemsRoundTripThroughTheirKey) {
  SmartRef<PersonItem> ann(new PersonItem("ann", 30, "first note", "ann-fwd"));
  ASSERT_EQ(0, table->InsertUnlessPresent(ann.Get()));
  EXPECT_EQ(1, table->InsertUnlessPresent(ann.Get()));  // the key exists: nothing written
  EXPECT_EQ(1, table->CountMatching("AGE=30"));

  SmartRef<PersonItem> read(new PersonItem("ANN", 0));
  NormalizeNameField(&read->name);
  ASSERT_EQ(0, table->ReadItem(read.Get()));
  EXPECT_STREQ("ann", read->name);  // names are normalised on read
  EXPECT_EQ(30, read->age);
  EXPECT_STREQ("first note", read->note);
  EXPECT_STREQ("ann-fwd", read->fwd);

  // A null text keeps the stored value; a field marked for clearing is blanked.
  SmartRef<PersonItem> upd(new PersonItem("ann", 31, nullptr, nullptr));
  ASSERT_EQ(0, table->UpdateItem(upd.Get()));
  ASSERT_EQ(0, table->ReadItem(read.Get()));
  EXPECT_EQ(31, read->age);
  EXPECT_STREQ("first note", read->note);
  EXPECT_STREQ("ann-fwd", read->fwd);
  upd->SetClearOnUpdate(3);
  ASSERT_EQ(0, table->UpdateItem(upd.Get()));
  ASSERT_EQ(0, table->ReadItem(read.Get()));
  EXPECT_EQ(nullptr, read->fwd);
  EXPECT_STREQ("first note", read->note);

  SmartRef<PersonItem> missing(new PersonItem("nobody", 1));
  EXPECT_EQ(1, table->UpdateItem(missing.Get()));
  EXPECT_EQ(1, table->ReadItem(missing.Get()));
  SmartRef<PersonItem> unnamed(new PersonItem(nullptr, 1));
  EXPECT_EQ(1, table->UpdateItem(unnamed.Get()));  // no key query
  EXPECT_EQ(1, table->DeleteItem(unnamed.Get()));

  // A quote in a name can neither break the filter nor match another record.
  SmartRef<PersonItem> quoted(new PersonItem("o'neil\"x", 5));
  ASSERT_EQ(0, table->InsertUnlessPresent(quoted.Get()));
  EXPECT_EQ(1, table->InsertUnlessPresent(quoted.Get()));
  SmartRef<PersonItem> readQuoted(new PersonItem("o'neil\"x", 0));
  ASSERT_EQ(0, table->ReadItem(readQuoted.Get()));
  EXPECT_EQ(5, readQuoted->age);

  EXPECT_EQ(0, table->DeleteItem(ann.Get()));
  EXPECT_EQ(1, table->Exists("AGE=31"));
  EXPECT_EQ(0, table->Exists("AGE=5"));
}

// A table whose record vanishes between the lookup and the write of an update.
class VanishingTable : public PeopleTable {
 public:
  int ItemToRecord(DBFRecord* cursor, GenericDatabaseItem* item) override {
    int r = PeopleTable::ItemToRecord(cursor, item);
    DeleteFirstMatching("AGE=7", false);  // the same record, through another cursor
    return r;
  }
};

TEST_F(TableTest, FailedWriteIsNotASuccessfulUpdate) {
  table.reset();
  VanishingTable vanishing;
  SmartRef<PersonItem> p(new PersonItem("gone", 7));
  ASSERT_EQ(0, vanishing.InsertUnlessPresent(p.Get()));
  p->age = 8;
  uint64_t before = ReportedDbfErrors();
  EXPECT_EQ(-1, vanishing.UpdateItem(p.Get()));
  EXPECT_EQ(before, ReportedDbfErrors());  // logged as a write error, not a kit exception
  EXPECT_EQ(0, vanishing.OpenCursors());
}

TEST_F(TableTest, LoadAllKeepsRecordOrderAndOwnership) {
  GenericDatabaseItemArray list;
  EXPECT_EQ(1, table->LoadAll(list));
  EXPECT_EQ(0u, list.Count());
  Fill(5);
  ASSERT_EQ(0, table->LoadAll(list));
  ASSERT_EQ(5u, list.Count());
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(static_cast<int32_t>(i), static_cast<PersonItem*>(list.At(i))->age);
  // An item held elsewhere survives the list's DeleteAll.
  GenericDatabaseItem* kept = list.At(2);
  kept->AddRef();
  list.DeleteAll();
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(2, static_cast<PersonItem*>(kept)->age);
  EXPECT_EQ(0, kept->Release());
}

TEST_F(TableTest, KitFailuresAreReportedOnceAndReturnMinusOne) {
  Fill(3);
  struct Case {
    const char* filter;
  } malformed[] = {{"AGE="}, {"NOSUCH=1"}, {"NAME=5"}, {"AGE='x"}, {"(AGE=1"}};
  for (const auto& c : malformed) {
    uint64_t before = ReportedDbfErrors();
    EXPECT_EQ(-1, table->Exists(c.filter)) << c.filter;
    EXPECT_EQ(0, table->CountMatching(c.filter)) << c.filter;
    int32_t count = 99;
    EXPECT_EQ(-1, table->DeleteMatching(c.filter, &count)) << c.filter;
    EXPECT_EQ(0, count);
    EXPECT_EQ(-1, table->DeleteFirstMatching(c.filter, false));
    EXPECT_EQ(before + 4, ReportedDbfErrors()) << c.filter;
  }
  EXPECT_EQ(0, table->OpenCursors());
  EXPECT_EQ(3, table->CountMatching(""));

  // A table that does not exist: every operation reports and fails, the cursor is given back.
  PeopleTable absent("T_Absent");
  uint64_t before = ReportedDbfErrors();
  SmartRef<PersonItem> p(new PersonItem("x", 1));
  EXPECT_EQ(-1, absent.InsertUnlessPresent(p.Get()));
  GenericDatabaseItemArray list;
  EXPECT_EQ(-1, absent.LoadAll(list));
  EXPECT_EQ(-1, absent.Open());
  EXPECT_EQ(before + 2, ReportedDbfErrors());
  EXPECT_EQ(0, absent.OpenCursors());
}

TEST_F(TableTest, CursorReadsFieldsAsTheFrameworkExpects) {
  DBFRecord* c = table->OpenHandle();
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(0, c->AppendStart());
  c->SetText(0, "abc   ");
  c->SetLong(1, -42);
  c->SetText(2, nullptr);
  c->SetWide(4, u"wide\u00e9  ");
  SYSTEMTIME invalid{};
  invalid.wYear = 1960;  // not a time the runtime converts: stored as 0
  c->SetDate(3, invalid);
  ASSERT_EQ(0, c->Append());
  ASSERT_EQ(0, c->First(nullptr));
  char* text = c->GetText(0);
  EXPECT_STREQ("abc", text);
  free(text);
  EXPECT_EQ(nullptr, c->GetText(2));  // blank: null
  std::string s = "junk";
  c->GetStdString(2, s);
  EXPECT_EQ("", s);
  EXPECT_EQ(-42, c->GetLong(1));
  EXPECT_EQ(0, c->GetNumber(3));
  char16_t* wide = c->GetWide(4);
  EXPECT_EQ(std::u16string(u"wide\u00e9"), std::u16string(wide));
  free(wide);
  // Dates: a StoreTime number read back as local time.
  SYSTEMTIME t{};
  t.wYear = 2020;
  t.wMonth = 2;
  t.wDay = 29;
  t.wHour = 13;
  t.wMinute = 14;
  t.wSecond = 15;
  c->SetLong(1, static_cast<int32_t>(SystemTimeToStoreTime(t)));
  ASSERT_EQ(0, c->Write());
  SYSTEMTIME back;
  c->GetDate(1, back);
  EXPECT_EQ(2020, back.wYear);
  EXPECT_EQ(29, back.wDay);
  EXPECT_EQ(15, back.wSecond);
  EXPECT_THROW(c->GetLong(9), GDatabaseException);
  table->ReleaseHandle(c);

  // A cursor whose table is not open throws code -1 on field access.
  DBFRecord closed("nowhere");
  try {
    closed.GetNumber(0);
    FAIL();
  } catch (const GDatabaseException& e) {
    EXPECT_EQ(-1, e.code);
  }
}

TEST_F(TableTest, DeletedRecordsAreNeverReached) {
  Fill(4);
  DBFRecord* c = table->OpenHandle();
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(4, c->DeleteAll());
  EXPECT_EQ(1, c->DeleteCounter());
  EXPECT_EQ(xb::XB_EOF, c->First(nullptr));
  EXPECT_TRUE(c->IsEof());
  EXPECT_EQ(0, c->CountMatching(nullptr));
  EXPECT_EQ(0, c->DeleteAll());
  EXPECT_EQ(1, c->DeleteCounter());  // a pass that marked nothing does not count
  table->ReleaseHandle(c);
}

TEST_F(TableTest, PackIsDeferredAndDecays) {
  table->UseFakeClock();
  Fill(200);
  auto packs = [] { return xb::GetCounters().packs; };
  uint64_t start = packs();
  // A deleting release while another cursor is open does not pack.
  DBFRecord* held = table->OpenHandle();
  ASSERT_EQ(0, table->DeleteFirstMatching("AGE=0", false));
  EXPECT_EQ(1, table->Deletions());
  EXPECT_TRUE(table->NeedsPack());
  table->ReleaseHandle(held);
  EXPECT_EQ(start, packs());
  // 90 deleting releases reach the threshold; the 91st packs once ten minutes have passed.
  {
    DatabaseTransaction tx;
    for (int i = 1; i < 90; ++i) ASSERT_EQ(0, table->DeleteFirstMatching(("AGE=" + std::to_string(i)).c_str(), false));
    ASSERT_EQ(0, tx.Commit());
  }
  EXPECT_EQ(90, table->Deletions());
  EXPECT_EQ(start, packs());
  table->now += 600000;
  ASSERT_EQ(0, table->DeleteFirstMatching("AGE=90", false));
  EXPECT_EQ(start + 1, packs());
  EXPECT_EQ(0, table->Deletions());
  EXPECT_FALSE(table->NeedsPack());
  // Within the ten minutes, 95 deletions counted while a cursor was held decay to 63 on release.
  held = table->OpenHandle();
  {
    DatabaseTransaction tx;
    for (int i = 91; i < 186; ++i) ASSERT_EQ(0, table->DeleteFirstMatching(("AGE=" + std::to_string(i)).c_str(), false));
    ASSERT_EQ(0, tx.Commit());
  }
  EXPECT_EQ(95, table->Deletions());
  table->now += 1000;
  table->ReleaseHandle(held);
  EXPECT_EQ(63, table->Deletions());
  EXPECT_TRUE(table->NeedsPack());
  EXPECT_EQ(start + 1, packs());
  // A non-deleting release past the interval packs what is pending.
  table->now += 600000;
  EXPECT_EQ(14, table->CountMatching(""));
  EXPECT_EQ(start + 1, packs());  // 63 is not above the threshold
  table->SetPackThreshold(50);
  table->SetPackThreshold(0);  // ignored
  EXPECT_EQ(50, table->PackThreshold());
  EXPECT_EQ(14, table->CountMatching(""));
  EXPECT_EQ(start + 2, packs());
  // DeleteFirstMatching with its pack flag packs at once.
  ASSERT_EQ(0, table->DeleteFirstMatching("AGE=199", true));
  EXPECT_EQ(start + 3, packs());
}

TEST_F(TableTest, FlushOnlyWhenTheLastCursorWrote) {
  auto flushes = [] { return xb::GetCounters().flushes; };
  uint64_t start = flushes();
  DBFRecord* reader = table->OpenHandle();
  SmartRef<PersonItem> p(new PersonItem("w", 1));
  ASSERT_EQ(0, table->InsertUnlessPresent(p.Get()));  // wrote, but another cursor is open
  EXPECT_EQ(start, flushes());
  table->ReleaseHandle(reader);  // the last cursor did not write
  EXPECT_EQ(start, flushes());
  SmartRef<PersonItem> q(new PersonItem("v", 1));
  ASSERT_EQ(0, table->InsertUnlessPresent(q.Get()));
  EXPECT_EQ(start + 1, flushes());
}

// The same table with two more fields, a text conversion and defaults.
class PeopleV2 : public PeopleTable {
 public:
  int failAt = -1;
  int converted = 0;
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"NAME", 'C', 64, 0, 0}, {"AGE", 'N', 11, 0, 0}, {"NOTE", 'M', 10, 0, 0}, {"FWD", 'C', 64, 0, 0},
        {"WNAME", 'W', 10, 0, 0}, {"LIMIT", 'N', 11, 0, 0}, {"TAG", 'C', 8, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
  void ConvertText(int field, std::string& text, int) override {
    if (field == 0 && converted++ == failAt) throw GDatabaseException(-77);
    if (field == 0) text += "!";
  }
  void DefaultNumber(int, int32_t& value, int) override { value = -1; }
  void DefaultText(int, std::string& text, int width) override { text = "w" + std::to_string(width); }
};

TEST_F(TableTest, RestructureCopiesEveryRecordOrChangesNothing) {
  Fill(5);
  table.reset();
  {
    PeopleV2 failing;
    failing.failAt = 3;
    uint64_t before = ReportedDbfErrors();
    EXPECT_EQ(-5, failing.Restructure());
    EXPECT_EQ(before + 1, ReportedDbfErrors());
  }
  // The failed conversion left the table as it was.
  PeopleTable same;
  ASSERT_EQ(0, same.Open());
  EXPECT_EQ(5, same.FieldCountStored());
  EXPECT_EQ(5, same.CountMatching(""));

  PeopleV2 v2;
  ASSERT_EQ(0, v2.Restructure());
  EXPECT_EQ(7, v2.FieldCountStored());
  EXPECT_EQ(5, v2.CountMatching("LIMIT=-1 .AND. TAG='w8'"));
  EXPECT_EQ(1, v2.CountMatching("NAME='p3!' .AND. AGE=3 .AND. NOTE='note'"));
  EXPECT_EQ(1, xb::TableExists(CurrentDatabaseContext()->kit, (v2.TablePath() + "_Old").c_str()));
  // A table that is not there cannot be moved aside.
  PeopleTable ghost("T_Ghost");
  EXPECT_EQ(-1, ghost.Restructure());
}

TEST_F(TableTest, TransactionsSpanTablesAndNest) {
  PeopleTable other("T_Other");
  ASSERT_EQ(0, other.Create());
  {
    DatabaseTransaction tx;
    ASSERT_TRUE(tx.Begun());
    SmartRef<PersonItem> a(new PersonItem("a", 1));
    ASSERT_EQ(0, table->InsertUnlessPresent(a.Get()));
    ASSERT_EQ(0, other.InsertUnlessPresent(a.Get()));
    {
      DatabaseTransaction inner;
      SmartRef<PersonItem> b(new PersonItem("b", 2));
      ASSERT_EQ(0, other.InsertUnlessPresent(b.Get()));
      EXPECT_EQ(0, inner.Rollback());
    }
    EXPECT_EQ(1, other.CountMatching(""));
    EXPECT_EQ(0, tx.Rollback());
  }
  EXPECT_EQ(0, table->CountMatching(""));
  EXPECT_EQ(0, other.CountMatching(""));
  {
    DatabaseTransaction tx;
    SmartRef<PersonItem> c(new PersonItem("c", 3));
    ASSERT_EQ(0, table->InsertUnlessPresent(c.Get()));
    {
      DatabaseTransaction inner;
      ASSERT_EQ(0, other.InsertUnlessPresent(c.Get()));
      EXPECT_EQ(0, inner.Commit());
    }
    // Left open: rolled back when the scope ends.
  }
  EXPECT_EQ(0, table->CountMatching("") + other.CountMatching(""));
  EXPECT_NE(0, TransactionCommit());
}

// A ThreadObject thread that ends inside a transaction gets it rolled back and its context freed.
class TableWorker : public ThreadObject {
 public:
  TableWorker(PeopleTable* t, bool commit) : table(t), commit(commit) {}
  void run() override {
    context = CurrentDatabaseContext();
    same = context == CurrentDatabaseContext();
    TransactionBegin();
    SmartRef<PersonItem> p(new PersonItem(commit ? "kept" : "lost", 1));
    inserted = table->InsertUnlessPresent(p.Get());
    if (commit) committed = TransactionCommit();
  }
  PeopleTable* table;
  bool commit;
  DatabaseContext* context = nullptr;
  bool same = false;
  int inserted = -9, committed = -9;
};

TEST_F(TableTest, ThreadContextsAreOwnAndReleasedAtThreadEnd) {
  DatabaseContext* mine = CurrentDatabaseContext();
  EXPECT_EQ(mine, CurrentDatabaseContext());
  for (bool commit : {false, true}) {
    auto* worker = new TableWorker(table.get(), commit);
    ThreadHandleRef handle = worker->Start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->Wait(60000));
    EXPECT_TRUE(worker->same);
    EXPECT_NE(mine, worker->context);
    EXPECT_EQ(0, worker->inserted);
    if (commit) {
      EXPECT_EQ(0, worker->committed);
    }
    worker->Release();
  }
  EXPECT_EQ(1, table->CountMatching("NAME='kept'"));
  EXPECT_EQ(0, table->CountMatching("NAME='lost'"));
}

// The database file removed while the site runs: this thread (its connection made before) and a new
// thread both fail their operations with a "DBF Error" and the reason, and neither makes an empty
// database in its place; only creating the tables again does.
TEST_F(TableTest, RemovedDatabaseIsAnErrorAndIsNotMadeAnewByUse) {
  Fill(2);
  const std::string db = xb::DatabaseFileFor(table->TablePath());
  ASSERT_EQ(0, std::remove(db.c_str()));
  TraceCapture trace;
  // Runs fn on a thread of its own (its own context), as a session or the next site start would.
  auto onNewThread = [](const std::function<void()>& fn) {
    std::thread([&] {
      fn();
      ReleaseDatabaseContext();
    }).join();
  };
  SmartRef<PersonItem> p(new PersonItem("late", 1));
  const uint64_t before = ReportedDbfErrors();
  EXPECT_EQ(-1, table->InsertUnlessPresent(p.Get()));
  int other = -9;
  onNewThread([&] { other = table->InsertUnlessPresent(p.Get()); });
  EXPECT_EQ(-1, other);
  EXPECT_EQ(before + 2, ReportedDbfErrors());
  EXPECT_EQ(::access(db.c_str(), F_OK), -1);
  const std::string reason = "Database not available: database file " + db + " is missing";
  EXPECT_EQ(2, trace.Count(reason));

  int created = -9, inserted = -9, count = -9;
  onNewThread([&] {
    created = table->Create();  // the site start
    inserted = table->InsertUnlessPresent(p.Get());
    count = table->CountMatching("");
  });
  EXPECT_EQ(0, created);
  EXPECT_EQ(0, inserted);
  EXPECT_EQ(1, count);
}

// The site's open of its tables: a table that does not exist is made; one that is there is opened,
// or, when it cannot be (its catalog entry gone, columns the kit does not know), left as it was with
// the reason, and no table of the list is made or opened.
TEST_F(TableTest, OpenOrCreateMakesOnlyATableThatIsNotThere) {
  Fill(3);
  const std::string db = xb::DatabaseFileFor(table->TablePath());
  table.reset();
  ReleaseDatabaseContext();
  auto runSql = [&](const char* sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(handle, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(handle);
  };
  struct Case {
    const char* name;
    const char* damage;  // SQL run past the kit on T_People (each case on the one before), or null
    int result;
    std::string failure;  // OpenFailure after the table's name and file
  };
  // Restored without the write-ahead files of the damaged file, which would be laid over the backup.
  const std::string restore =
      ": restore the file from its backup, and remove " + db + "-wal and " + db +
      "-shm beside it (a write-ahead log of the file it replaces would be laid over it)";
  const std::vector<Case> cases = {
      {"whole", nullptr, 0, ""},
      {"unknown column", "ALTER TABLE T_People ADD COLUMN EXTRA TEXT", -1,
       "exists but cannot be opened (the columns of table T_People (_recno, NAME, AGE, NOTE, FWD, WNAME, "
       "EXTRA) are not the fields the table kit's catalog gives it (NAME, AGE, NOTE, FWD, WNAME))" +
           restore},
      {"catalog entry gone too", "DELETE FROM xbase_fields WHERE tbl='T_People'", -1,
       "exists but cannot be opened (the columns of table T_People (_recno, NAME, AGE, NOTE, FWD, WNAME, "
       "EXTRA) "
       "are not the fields the table kit's catalog gives it (none))" +
           restore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) runSql(c.damage);
    PeopleTable people, fresh("T_Fresh");
    std::string why = "<none>";
    EXPECT_EQ(c.result, GenericDatabase::OpenOrCreateTables({&fresh, &people}, &why));
    xb::Context* kit = CurrentDatabaseContext()->kit;
    if (c.result == 0) {
      EXPECT_TRUE(fresh.MadeAtOpen());
      EXPECT_FALSE(people.MadeAtOpen());
      EXPECT_EQ(3, people.CountMatching(""));
      EXPECT_EQ(0, fresh.CountMatching(""));
      EXPECT_EQ("<none>", why);
      ASSERT_EQ(0, xb::DropTable(kit, fresh.TablePath().c_str()));
    } else {
      EXPECT_EQ("Table T_People of database file " + db + " " + c.failure, why);
      EXPECT_EQ(why, people.OpenFailure());
      EXPECT_EQ(0, xb::TableExists(kit, fresh.TablePath().c_str()));  // nothing made
      EXPECT_EQ(-1, people.OpenOrCreate());
      EXPECT_FALSE(people.MadeAtOpen());
      sqlite3* handle = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &handle));
      sqlite3_stmt* count = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(handle, "SELECT count(*) FROM T_People", -1, &count, nullptr));
      ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
      EXPECT_EQ(3, sqlite3_column_int(count, 0));
      sqlite3_finalize(count);
      sqlite3_close(handle);
    }
    ReleaseDatabaseContext();
  }
}

// Many threads insert, read and delete at once: nothing is lost, no record is seen half-written.
TEST_F(TableTest, ManyThreadsLoseNothing) {
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> failures{0}, torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int32_t age = t * 1000 + i;
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string note(static_cast<size_t>(i % 7 + 1) * 10, static_cast<char>('a' + t));
        SmartRef<PersonItem> p(new PersonItem(name.c_str(), age, note.c_str(), name.c_str()));
        if (table->InsertUnlessPresent(p.Get()) != 0) ++failures;
        SmartRef<PersonItem> r(new PersonItem(name.c_str(), 0));
        if (table->ReadItem(r.Get()) != 0 || r->age != age || !r->note || note != r->note) ++failures;
        if (i % 2 == 0 && table->DeleteItem(r.Get()) != 0) ++failures;
        // Every record of the table is whole: its fields agree with each other.
        GenericDatabaseItemArray all;
        if (table->LoadAll(all) < 0) ++failures;
        for (GenericDatabaseItem* item : all) {
          auto* q = static_cast<PersonItem*>(item);
          std::string expectName = "t" + std::to_string(q->age / 1000) + "-" + std::to_string(q->age % 1000);
          if (!q->name || expectName != q->name || !q->fwd || expectName != q->fwd || !q->note ||
              q->note[0] != 'a' + q->age / 1000)
            ++torn;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, torn.load());
  EXPECT_EQ(kThreads * kEach / 2, table->CountMatching(""));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kEach; i += 2) {
      SmartRef<PersonItem> r(new PersonItem(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str(), 0));
      EXPECT_EQ(0, table->ReadItem(r.Get()));
    }
}

}  // namespace
