// The mailbox entry table's usage and stored POP3 sizes: each account's usage equals the sum over
// its entries after every kind of add and delete, a failing one and a rolled-back one; a table of
// the older layout keeps its entries and gets its sizes later; a missing usage table is counted once,
// one that cannot be opened is left as it is; a process killed while adding and deleting leaves the
// usage equal to the entries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "MailBox.h"
#include "MailBoxUsage.h"
#include "POP3MsgList.h"
#include "support/TempSite.h"

namespace {

MessageId NewId() {
  MessageId id;
  id.Generate(0x7F000001);
  return id;
}

// The entries' own count and sum for one account, read by walking the entry table.
struct Totals {
  int32_t count = 0;
  int64_t bytes = 0;
  bool operator==(const Totals& o) const { return count == o.count && bytes == o.bytes; }
};

Totals Walked(MailBox& box, int32_t userId) {
  Totals t;
  BorrowedCursor cursor(&box, box.OpenHandle());
  EXPECT_TRUE(cursor);
  if (!cursor) return t;
  AutoRelate4set relation;
  const std::string filter = "USERID=" + std::to_string(userId);
  relation.Init(cursor.get(), filter.c_str());
  t.bytes = cursor->SumMatching(relation, "FILESIZE", &t.count);
  return t;
}

Totals Kept(MailBox& box, int32_t userId) {
  Totals t;
  t.bytes = box.UserUsage(userId, &t.count);
  EXPECT_EQ(t.count, box.CountUser(userId));
  return t;
}

void ExpectUsageOfEntries(MailBox& box, const std::string& step) {
  for (int32_t user : {1, 2, 3}) {
    const Totals walked = Walked(box, user), kept = Kept(box, user);
    EXPECT_EQ(walked.count, kept.count) << step << ", user " << user;
    EXPECT_EQ(walked.bytes, kept.bytes) << step << ", user " << user;
  }
}

TEST(MailBoxUsage, UsageEqualsTheEntriesAfterEveryChange) {
  TempSite site;
  MailBox box;
  ASSERT_EQ(0, box.Create());
  ASSERT_EQ(0, box.Open());
  const MessageId a = NewId(), b = NewId(), c = NewId(), d = NewId();
  constexpr uint32_t kHuge = 0x7FFFFFFF;  // three of them pass the kit's 32-bit numbers
  struct Step {
    const char* name;
    std::function<int()> run;
    int result;
  };
  const Step steps[] = {
      {"add", [&] { return box.AddEntry(1, a, 100, 0); }, 0},
      {"add a second", [&] { return box.AddEntry(1, b, 250, 1, 300); }, 0},
      {"add the same message to another account", [&] { return box.AddEntry(2, a, 100, 0); }, 0},
      {"add to a third", [&] { return box.AddEntry(3, c, 40, 0); }, 0},
      {"null id", [&] { return box.AddEntry(1, MessageId(), 10, 0); }, 1},
      {"huge sizes", [&] {
         for (int i = 0; i < 3; ++i)
           if (box.AddEntry(3, d, kHuge, 0) != 0) return -1;
         return 0;
       }, 0},
      {"a failing add", [&] {
         XbaseEngine::SetWriteFault(SQLITE_FULL);
         const int rc = box.AddEntry(1, c, 999, 0);
         XbaseEngine::SetWriteFault(0);
         return rc;
       }, -1},
      {"a failing delete", [&] {
         XbaseEngine::SetWriteFault(SQLITE_FULL);
         const int rc = box.DeleteEntry(1, b);
         XbaseEngine::SetWriteFault(0);
         return rc;
       }, -1},
      {"an add rolled back with its transaction", [&] {
         DatabaseTransaction tx;
         if (box.AddEntry(2, c, 555, 0) != 0) return -1;
         return tx.Rollback();
       }, 0},
      {"delete one", [&] { return box.DeleteEntry(1, b); }, 0},
      {"delete one that is not there", [&] { return box.DeleteEntry(1, b); }, 1},
      {"delete a message from every account", [&] { return box.DeleteByMessageId(a); }, 0},
      {"add again", [&] { return box.AddEntry(2, b, 70, 0) | box.AddEntry(1, c, 30, 0); }, 0},
      {"a failing expiry changes nothing", [&] {
         XbaseEngine::SetWriteFault(SQLITE_FULL);
         const int rc = box.ExpireAll(0x7FFFFFFF, nullptr);
         XbaseEngine::SetWriteFault(0);
         return rc + 100 * (Walked(box, 2).count == 0);
       }, -1},
      {"expire one account", [&] { return box.ExpireUser(2, 0x7FFFFFFF, nullptr); }, 0},
      {"delete an account's entries", [&] { return box.DeleteUser(3, nullptr); }, 1},
      {"add and expire all", [&] { return box.AddEntry(3, c, 5, 0) | box.ExpireAll(0x7FFFFFFF, nullptr); }, 0},
      {"add and delete without the lock", [&] { return box.AddEntry(1, d, 8, 0) | box.DeleteUserEntries(1); }, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.result, step.run()) << step.name;
    ExpectUsageOfEntries(box, step.name);
    if (std::string(step.name) == "huge sizes") {
      EXPECT_EQ(3 * int64_t{kHuge} + 40, Kept(box, 3).bytes);
    }
  }
  EXPECT_EQ(0, Kept(box, 1).count);
}

// The entry table as older sites have it: no POP3SIZE.
class OlderMailBox : public GenericDatabase {
 public:
  OlderMailBox() : GenericDatabase("M_MailBox") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"MSGID1", 'N', 11, 0, 0},   {"MSGID2", 'N', 11, 0, 0},   {"MSGID3", 'N', 11, 0, 0},
        {"USERID", 'N', 11, 0, 0},   {"RECVTIME", 'N', 11, 0, 0}, {"FILESIZE", 'N', 11, 0, 0},
        {"FLAGS", 'N', 11, 0, 0},    {"EXTFLAGS", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
  void Add(int32_t userId, const MessageId& id, int32_t size, int32_t recvTime) {
    BorrowedCursor cursor(this, OpenHandle());
    ASSERT_TRUE(cursor);
    ASSERT_EQ(0, cursor->AppendStart());
    const int32_t values[] = {int32_t(id.MSGID1), int32_t(id.MSGID2), int32_t(id.MSGID3), userId, recvTime, size, 0, 0};
    for (int i = 0; i < 8; ++i) cursor->SetLong(i, values[i]);
    ASSERT_EQ(0, cursor->Append());
  }
};

TEST(MailBoxUsage, OlderTableGetsItsSizesColumnAndItsUsageOnce) {
  TempSite site;
  const MessageId a = NewId(), b = NewId(), c = NewId();
  {
    OlderMailBox old;
    ASSERT_EQ(0, old.Create());
    old.Add(1, a, 100, 10);
    old.Add(1, b, 200, 20);
    old.Add(2, a, 100, 15);
    old.Add(1, c, 300, 30);
  }
  MailBox box;
  ASSERT_EQ(0, box.Open());
  EXPECT_EQ(9, box.FieldCountStored());
  ExpectUsageOfEntries(box, "opened");
  EXPECT_EQ(600, Kept(box, 1).bytes);

  POP3MsgList list;
  ASSERT_EQ(0, box.ListUser(1, list));
  ASSERT_EQ(3u, list.Count());
  const MessageId order[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(list[i].id == order[i]) << i;
    EXPECT_EQ(-1, list[i].pop3Size) << i;  // not counted yet
  }
  // A counted size goes to every holder of the message, once.
  EXPECT_EQ(0, box.StorePOP3Sizes({{a, 123}, {b, 456}}));
  EXPECT_EQ(1, box.StorePOP3Sizes({{a, 999}}));
  ASSERT_EQ(0, box.ListUser(1, list));
  EXPECT_EQ(123, list[0].pop3Size);
  EXPECT_EQ(456, list[1].pop3Size);
  EXPECT_EQ(-1, list[2].pop3Size);
  ASSERT_EQ(0, box.ListUser(2, list));
  EXPECT_EQ(123, list[0].pop3Size);

  // Opening again changes nothing; new entries carry their size.
  MailBox again;
  ASSERT_EQ(0, again.Open());
  ASSERT_EQ(0, again.AddEntry(2, c, 300, 0, 77));
  ExpectUsageOfEntries(again, "opened again");
  ASSERT_EQ(0, again.ListUser(2, list));
  ASSERT_EQ(2u, list.Count());
  EXPECT_EQ(77, list[1].pop3Size);
}

TEST(MailBoxUsage, MissingUsageTableIsCountedOnceFromTheEntries) {
  TempSite site;
  {
    MailBox box;
    ASSERT_EQ(0, box.Create());
    ASSERT_EQ(0, box.Open());
    ASSERT_EQ(0, box.AddEntry(1, NewId(), 10, 0));
    ASSERT_EQ(0, box.AddEntry(1, NewId(), 20, 0));
    ASSERT_EQ(0, box.AddEntry(3, NewId(), 5, 0));
    MailBoxUsage usage;
    usage.DefaultPath();
    ASSERT_EQ(0, usage.DeleteTableFiles());
  }
  MailBox box;
  ASSERT_EQ(0, box.Open());
  EXPECT_EQ(30, Kept(box, 1).bytes);
  ExpectUsageOfEntries(box, "counted");
  // A new entry table (the old one gone) starts with no usage.
  ASSERT_EQ(0, XbaseEngine::DropTable(CurrentDatabaseContext()->kit, box.TablePath().c_str()));
  ASSERT_EQ(0, box.Create());
  ASSERT_EQ(0, box.Open());
  EXPECT_EQ(0, Kept(box, 1).count);
  ExpectUsageOfEntries(box, "created anew");
}

// A usage table that is there but cannot be opened (a column the table kit does not know) is left as
// it is, as are the entries: the entry table does not open, and says why.
TEST(MailBoxUsage, UsageTableThatCannotBeOpenedIsLeftAsItIs) {
  TempSite site;
  std::string db;
  {
    MailBox box;
    ASSERT_EQ(0, box.Create());
    ASSERT_EQ(0, box.Open());
    ASSERT_EQ(0, box.AddEntry(1, NewId(), 10, 0));
    db = XbaseEngine::DatabaseFileFor(box.TablePath());
  }
  ReleaseDatabaseContext();
  auto rows = [&db](const char* sql) {
    sqlite3* handle = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK &&
        sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* text = sqlite3_column_text(st, i);
          out += std::string(text ? reinterpret_cast<const char*>(text) : "null") + ";";
        }
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return out;
  };
  rows("ALTER TABLE M_MailBoxUsage ADD COLUMN NOTE TEXT");
  const std::string entries = rows("SELECT * FROM M_MailBox"), usage = rows("SELECT * FROM M_MailBoxUsage");
  ASSERT_NE("", usage);
  MailBox box;
  EXPECT_EQ(-1, box.Open());
  EXPECT_EQ(-1, box.Probe());
  EXPECT_NE(std::string::npos, box.OpenFailure().find("Table M_MailBoxUsage of database file " + db +
                                                      " exists but cannot be opened (the columns of table "
                                                      "M_MailBoxUsage"))
      << box.OpenFailure();
  EXPECT_EQ(-1, box.OpenOrCreate());
  EXPECT_EQ(entries, rows("SELECT * FROM M_MailBox"));
  EXPECT_EQ(usage, rows("SELECT * FROM M_MailBoxUsage"));
}

// A process killed while it adds and deletes entries leaves each account's usage equal to its
// entries: every change and its usage are one transaction.
TEST(MailBoxUsage, KilledProcessLeavesUsageEqualToTheEntries) {
  TempSite site;
  {
    MailBox box;
    ASSERT_EQ(0, box.Create());
    ASSERT_EQ(0, box.Open());
  }
  ReleaseDatabaseContext();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    DetachDatabaseContext();
    MailBox box;
    if (box.Open() != 0) _exit(4);
    std::vector<MessageId> ids;
    for (uint32_t i = 0;; ++i) {
      ids.push_back(NewId());
      if (box.AddEntry(1 + int32_t(i % 3), ids.back(), 100 + i, 0) != 0) _exit(5);
      if (i % 4 == 3 && box.DeleteByMessageId(ids[i / 2]) != 0) _exit(6);
      if (i == 200) {
        const uint8_t b = 1;
        if (write(ready[1], &b, 1) != 1) _exit(3);
      }
    }
  }
  close(ready[1]);
  uint8_t b = 0;
  ASSERT_EQ(1, read(ready[0], &b, 1));
  kill(pid, SIGKILL);
  close(ready[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  MailBox box;
  ASSERT_EQ(0, box.Open());
  EXPECT_GT(Kept(box, 1).count, 0);
  ExpectUsageOfEntries(box, "after the kill");
}

}  // namespace
