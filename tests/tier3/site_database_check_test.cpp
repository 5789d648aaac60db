// The check every program runs on a site's database before it opens its tables: what is not there is
// made only where the program can tell a new site from a lost database; a table opens only with the
// program's fields; a damaged file or a write-ahead log laid over a restored one is refused and left
// as it is; a file another program holds, or a place that cannot be written, is not called damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "MailBox.h"
#include "MailingListTables.h"
#include "MainMsgBase.h"
#include "POBox.h"
#include "SendToList.h"
#include "SiteDatabaseCheck.h"
#include "SiteFolders.h"
#include "UserBase.h"
#include "support/FileText.h"
#include "support/ScopedTempDir.h"
#include "support/SqliteFile.h"

namespace {

namespace fs = std::filesystem;

// Every file and folder below root with its size, and every table of the database (when there),
// read past the table kit: what a check must leave as it was.
std::string Snapshot(const std::string& root, const std::string& db) {
  std::string out;
  std::error_code ec;
  if (fs::exists(root, ec))
    for (const auto& entry : fs::recursive_directory_iterator(root, ec))
      out += entry.path().string() + (entry.is_directory() ? "/" : " " + std::to_string(entry.file_size())) +
             "\n";
  // Read as an immutable file: this look leaves no log file of its own beside it.
  sqlite3* handle = nullptr;
  if (fs::exists(db, ec) && sqlite3_open_v2(("file:" + db + "?immutable=1").c_str(), &handle,
                                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out += std::string("table ") + (const char*)sqlite3_column_text(st, 0) + "\n";
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return out;
}

// A site's mail folder whose tables (those qmaildrop stores into) were made and then closed.
class SiteDatabaseCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSiteFolders(dir_.path().c_str());
    ASSERT_TRUE(CreateServerFolders());
    GenericDatabase::SetTableFolder(DBFolder.c_str());
    db_ = XbaseEngine::DatabaseFileFor(DBFolder + "M_ACCOUNTS");
    POBox box;
    MainMsgBase archive;
    ASSERT_EQ(0, GenericDatabase::OpenOrCreateTables({&box.Users(), &box.Entries(), &archive}, nullptr));
    ReleaseDatabaseContext();
  }
  void TearDown() override { ReleaseDatabaseContext(); }

  // The check of the tables qmaildrop stores into, for a program that knows what use says.
  std::string Check(SiteDatabaseUse::Kind kind) {
    POBox box;
    MainMsgBase archive;
    SiteDatabaseUse use;
    use.kind = kind;
    use.site = "vhCheck";
    use.startAnew = " (to start anew, forget the mark)";
    return CheckSiteDatabase({&box.Users(), &box.Entries(), &archive}, use);
  }
  std::string Restore() const {
    return ": restore the file from its backup, and remove " + db_ + "-wal and " + db_ +
           "-shm beside it (a write-ahead log of the file it replaces would be laid over it)";
  }

  ScopedTempDir dir_;
  std::string db_;
};

// A program that cannot tell a new site from a lost database (it knows only the folder) makes
// nothing and says why; one that knows the site has made its tables refuses a lost database with how
// to restore it, and a missing folder with how to find it; a new site's start makes what is missing.
// No check makes or changes a file, a folder or a table.
TEST_F(SiteDatabaseCheckTest, WhatIsNotThereIsMadeOnlyWhereTheProgramCanTell) {
  const std::string folder = DBFolder.substr(0, DBFolder.size() - 1);
  const std::string nothingMade =
      ": no database or table is made here, since a new site cannot be told from a lost one: start the site, "
      "or "
      "add a mailbox with qsite add-mailbox, to make its tables";
  const std::string lostFile = "Database file " + db_ + " is missing";
  auto gone = [&](const std::string& table) {
    return "Table " + table + " of database file " + db_ +
           " was made by the site and is gone (the site's record of its tables names it): nothing is made in "
           "its place" +
           Restore();
  };
  const std::string spoolAdvice =
      ": if it lies on a disk that is not mounted, mount it, or put the folder back where it was; nothing is "
      "made in its place (should its messages be lost for good, make it anew as an empty folder)";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string newSite, madeSite, folderOnly;  // the message's start for each; empty: go on
  };
  const std::vector<Case> cases = {
      {"whole", [] {}, "", "", ""},
      {"no database folder", [&] { fs::remove_all(folder); }, "",
       "Database folder " + folder +
           " is missing, yet site vhCheck has made its tables: if its mail folder "
           "lies on a disk that is not mounted, mount it",
       "Database folder " + folder +
           " is missing (if the mail folder lies on a disk that is not mounted, mount "
           "it)" +
           nothingMade},
      {"no database file", [&] { fs::remove(db_); }, "",
       lostFile + ", yet site vhCheck has made its tables" + Restore() + " (to start anew, forget the mark)",
       lostFile + nothingMade + ", or, if it had them, restore the file from its backup"},
      {"an empty file", [&] { std::fclose(std::fopen(db_.c_str(), "w")); }, "",
       "Database file " + db_ + " is empty, yet site vhCheck has made its tables" + Restore(),
       "Database file " + db_ + " is empty" + nothingMade},
      // A table the database records as made is never made anew, even where the site's mark is gone.
      {"the accounts dropped", [&] { RunSql(db_, "DROP TABLE M_ACCOUNTS"); }, gone("M_ACCOUNTS"),
       "Database file " + db_ + " lacks the site's tables M_ACCOUNTS, yet site vhCheck has made its tables" +
           Restore(),
       "Database file " + db_ + " lacks the site's tables M_ACCOUNTS" + nothingMade},
      {"the mailbox entries renamed", [&] { RunSql(db_, "ALTER TABLE M_MailBox RENAME TO M_Kept"); },
       gone("M_MailBox"),
       "Database file " + db_ + " lacks the site's tables M_MailBox, yet site vhCheck has made its tables",
       "Database file " + db_ + " lacks the site's tables M_MailBox" + nothingMade},
      {"the archive dropped", [&] { RunSql(db_, "DROP TABLE M_MailArchive"); }, gone("M_MailArchive"),
       gone("M_MailArchive"), gone("M_MailArchive")},
      // The message files' folder is made for a new site only: in place of a lost one, new mail would
      // go where the records' files are not.
      {"no message folder", [] { fs::remove_all(SpoolFolder); }, "",
       "Message folder " + SpoolFolder + " is missing, yet site vhCheck has made its tables" + spoolAdvice,
       "Message folder " + SpoolFolder + " is missing beside the site's database file " + db_ + spoolAdvice},
      {"a file for the message folder",
       [] {
         fs::remove_all(SpoolFolder);
         std::fclose(std::fopen(SpoolFolder.substr(0, SpoolFolder.size() - 1).c_str(), "w"));
       },
       "", "Message folder " + SpoolFolder + " is not a folder, yet site vhCheck has made its tables" + spoolAdvice,
       "Message folder " + SpoolFolder + " is not a folder beside the site's database file " + db_ + spoolAdvice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.damage();
    const std::string before = Snapshot(dir_.path(), db_);
    const std::pair<SiteDatabaseUse::Kind, std::string> kinds[] = {
        {SiteDatabaseUse::kNewSite, c.newSite},
        {SiteDatabaseUse::kMadeSite, c.madeSite},
        {SiteDatabaseUse::kFolderOnly, c.folderOnly},
    };
    for (const auto& [kind, expected] : kinds) {
      SCOPED_TRACE(kind);
      const std::string why = Check(kind);
      if (expected.empty()) {
        EXPECT_EQ("", why);
      } else {
        EXPECT_EQ(0u, why.find(expected)) << why;
      }
      // A folder that is not there is not a damaged file.
      if (std::string(c.name) == "no database folder" || std::string(c.name) == "no message folder") {
        EXPECT_EQ(std::string::npos, why.find("restore the file")) << why;
      }
      EXPECT_EQ(before, Snapshot(dir_.path(), db_));
    }
    ReleaseDatabaseContext();
    fs::remove_all(dir_.path() + "/DB");
    fs::remove(SpoolFolder.substr(0, SpoolFolder.size() - 1));
  }
}

// A table opens only when its fields are the program's (names, types and widths, in order), however
// well its catalog matches its columns; an older layout opens only for a table that converts it. The
// check and the open say which table and how it differs, and change nothing.
TEST_F(SiteDatabaseCheckTest, ATableOpensOnlyWithTheProgramsFields) {
  const std::string accounts = "Table M_ACCOUNTS of database file " + db_ + " exists but cannot be opened (";
  const std::string passwordField = "CIPPASSWD C " + std::to_string(kAccountPasswordWidth);
  struct Case {
    const char* name;
    std::string sql;      // run past the kit, catalog and columns alike
    std::string failure;  // the check's and the open's reason; empty: opens
  };
  const std::vector<Case> cases = {
      {"a field dropped, the catalog renumbered",
       "ALTER TABLE M_ACCOUNTS DROP COLUMN CIPPASSWD;"
       "DELETE FROM xbase_fields WHERE tbl='M_ACCOUNTS' AND name='CIPPASSWD';"
       "UPDATE xbase_fields SET pos=pos+100 WHERE tbl='M_ACCOUNTS' AND pos>2;"
       "UPDATE xbase_fields SET pos=pos-101 WHERE tbl='M_ACCOUNTS' AND pos>100;",
       accounts + "its fields are not the program's: its field 3 is FULLNAME M 10 where the program has " +
           passwordField + ")" + Restore()},
      {"the last field dropped",
       "ALTER TABLE M_ACCOUNTS DROP COLUMN MAX_VPOP3;"
       "DELETE FROM xbase_fields WHERE tbl='M_ACCOUNTS' AND name='MAX_VPOP3';",
       accounts + "its fields are not the program's: it lacks the program's field 10, MAX_VPOP3 N 11)" +
           Restore()},
      {"a field renamed",
       "ALTER TABLE M_ACCOUNTS RENAME COLUMN FULLNAME TO NICKNAME;"
       "UPDATE xbase_fields SET name='NICKNAME' WHERE tbl='M_ACCOUNTS' AND name='FULLNAME';",
       accounts + "its fields are not the program's: its field 4 is NICKNAME M 10 where the program has "
                  "FULLNAME M 10)"},
      {"a field of another type",
       "UPDATE xbase_fields SET type='C' WHERE tbl='M_ACCOUNTS' AND name='FULLNAME';",
       accounts + "its fields are not the program's: its field 4 is FULLNAME C 10 where the program has "
                  "FULLNAME M 10)"},
      {"a narrower field", "UPDATE xbase_fields SET width=20 WHERE tbl='M_ACCOUNTS' AND name='CIPPASSWD';",
       accounts + "its fields are not the program's: its field 3 is CIPPASSWD C 20 where the program has " +
           passwordField + ")"},
      {"a field the program does not have",
       "ALTER TABLE M_ACCOUNTS ADD COLUMN EXTRA TEXT NOT NULL DEFAULT '';"
       "INSERT INTO xbase_fields VALUES ('M_ACCOUNTS', 10, 'EXTRA', 'C', 20, 0, 0);",
       accounts +
           "its fields are not the program's: its field 11, EXTRA C 20, is not one of the program's 10)"},
      {"a narrower field of the mailbox entries, which their open does not convert",
       "UPDATE xbase_fields SET width=10 WHERE tbl='M_MailBox' AND name='FLAGS';",
       "Table M_MailBox of database file " + db_ +
           " exists but cannot be opened (its fields are not the program's: its field 7 is FLAGS N 10 where "
           "the program has FLAGS N 11)"},
      {"an older layout of the mailbox entries, converted when opened",
       "ALTER TABLE M_MailBox DROP COLUMN POP3SIZE;"
       "DELETE FROM xbase_fields WHERE tbl='M_MailBox' AND name='POP3SIZE';",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RunSql(db_, c.sql);
    const std::string before = FileText(db_);
    const std::string why = Check(SiteDatabaseUse::kMadeSite);
    EXPECT_EQ(before, FileText(db_));
    POBox box;
    MainMsgBase archive;
    std::string opened = "<none>";
    const int rc = GenericDatabase::OpenOrCreateTables({&box.Users(), &box.Entries(), &archive}, &opened);
    if (c.failure.empty()) {
      EXPECT_EQ("", why);
      ASSERT_EQ(0, rc) << opened;
      DBFRecord cursor(box.Entries().TablePath().c_str());
      ASSERT_EQ(0, cursor.Open(CurrentDatabaseContext()));
      EXPECT_EQ("", box.Entries().LayoutDifference(GenericDatabase::StoredFields(cursor)));
    } else {
      EXPECT_EQ(c.failure, why.substr(0, c.failure.size()));
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(why, opened);
      ReleaseDatabaseContext();
      EXPECT_EQ(before, FileText(db_));
    }
    ReleaseDatabaseContext();
    fs::remove_all(dir_.path() + "/DB");
  }
}

// The database records every table the site opens or makes. A recorded table that is gone (the queue,
// the archive, a list table, the mailbox tables) was lost: the check and the open refuse it, naming
// it, whatever the program knows of the site, and make nothing; a table the record does not name is
// new to the site and is made. A database from before the record gets one at its first open.
TEST_F(SiteDatabaseCheckTest, ARecordedTableThatIsGoneIsNeverMadeAnew) {
  auto tablesOf = [](POBox& box, MainMsgBase& archive, SendToList& jobs, MailingListTitles& titles,
                     SubscriberBase& members) {
    return std::vector<GenericDatabase*>{&box.Users(), &box.Entries(), &archive, &jobs, &titles, &members};
  };
  auto openAll = [&] {
    POBox box;
    MainMsgBase archive;
    SendToList jobs;
    MailingListTitles titles;
    SubscriberBase members;
    std::string why;
    const int rc = GenericDatabase::OpenOrCreateTables(tablesOf(box, archive, jobs, titles, members), &why);
    ReleaseDatabaseContext();
    return rc == 0 ? std::string() : why;
  };
  auto check = [&](SiteDatabaseUse::Kind kind) {
    POBox box;
    MainMsgBase archive;
    SendToList jobs;
    MailingListTitles titles;
    SubscriberBase members;
    SiteDatabaseUse use;
    use.kind = kind;
    use.site = "vhCheck";
    const std::string why = CheckSiteDatabase(tablesOf(box, archive, jobs, titles, members), use);
    ReleaseDatabaseContext();
    return why;
  };
  const std::string lists = SubscriberBase().TableName();
  const std::string titles = MailingListTitles().TableName();
  for (const std::string& table : {std::string("M_Outbound"), std::string("M_MailArchive"), titles, lists,
                                   std::string("M_MailBox"), std::string("M_ACCOUNTS")}) {
    SCOPED_TRACE(table);
    SetUp();
    ASSERT_EQ("", openAll());
    RunSql(db_, "DROP TABLE \"" + table + "\"; DELETE FROM xbase_fields WHERE tbl='" + table + "'; DELETE FROM xbase_tags WHERE tbl='" + table + "';");
    const std::string before = Snapshot(dir_.path(), db_);
    const std::string gone = "Table " + table + " of database file " + db_ + " was made by the site and is gone";
    // The core tables' own message comes first where the program knows the site made them.
    const bool core = table == "M_MailBox" || table == "M_ACCOUNTS";
    EXPECT_EQ(0u, check(SiteDatabaseUse::kNewSite).find(gone));
    if (!core) {
      EXPECT_EQ(0u, check(SiteDatabaseUse::kMadeSite).find(gone));
      EXPECT_EQ(0u, check(SiteDatabaseUse::kFolderOnly).find(gone));
    }
    EXPECT_EQ(0u, openAll().find(gone));
    EXPECT_EQ(before, Snapshot(dir_.path(), db_));
    // Taken out of the record (a table new to the site), it is made.
    RunSql(db_, "DELETE FROM M_SiteRecord WHERE NAME='" + table + "'");
    EXPECT_EQ("", openAll());
    ReleaseDatabaseContext();
    fs::remove_all(dir_.path() + "/DB");
  }
  // A database made before the record: its tables are recorded at the first open.
  SetUp();
  ASSERT_EQ("", openAll());
  RunSql(db_, "DROP TABLE M_SiteRecord; DELETE FROM xbase_fields WHERE tbl='M_SiteRecord';");
  ASSERT_EQ("", openAll());
  RunSql(db_, "DROP TABLE M_Outbound; DELETE FROM xbase_fields WHERE tbl='M_Outbound';");
  EXPECT_EQ(0u, openAll().find("Table M_Outbound of database file " + db_ + " was made by the site and is gone"));
}

// Ends a process that wrote the database without folding its write-ahead log into the file, as a
// killed run does: the log stays beside the file.
void WriteAndDie(const std::string& db, const std::string& sql) {
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3* handle = nullptr;
    const bool ok = sqlite3_open(db.c_str(), &handle) == SQLITE_OK &&
                    sqlite3_exec(handle, ("PRAGMA wal_autocheckpoint=0;" + sql).c_str(), nullptr, nullptr,
                                 nullptr) == SQLITE_OK;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A damaged page of a table's records, or the write-ahead log of a crashed run laid over a file
// restored from an older backup, fails SQLite's quick check: refused with the advice to restore the
// file without its write-ahead files, and the file is left byte for byte as it was (the log is not
// folded into it).
TEST_F(SiteDatabaseCheckTest, ADamagedFileOrAStaleLogIsRefusedAndLeftAsItIs) {
  const std::string filler =
      "CREATE TABLE filler (x);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
      "INSERT INTO filler SELECT randomblob(500) FROM n;";
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"a damaged page of records",
       [&] {
         RunSql(db_, filler);
         SpoilTablePage(db_, "filler", 6);
       }},
      {"a crashed run's log over an older backup",
       [&] {
         const std::string backup = FileText(db_);
         RunSql(db_, filler + "PRAGMA wal_checkpoint(TRUNCATE);");
         WriteAndDie(db_, "INSERT INTO filler SELECT randomblob(500) FROM filler LIMIT 300;");
         FILE* f = std::fopen(db_.c_str(), "wb");  // the backup copied over the file, the log left beside it
         ASSERT_NE(nullptr, f);
         std::fwrite(backup.data(), 1, backup.size(), f);
         std::fclose(f);
         ASSERT_TRUE(fs::exists(db_ + "-wal"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.damage();
    const std::string bytes = FileText(db_), log = FileText(db_ + "-wal");
    for (SiteDatabaseUse::Kind kind :
         {SiteDatabaseUse::kNewSite, SiteDatabaseUse::kMadeSite, SiteDatabaseUse::kFolderOnly}) {
      const std::string why = Check(kind);
      EXPECT_EQ(0u, why.find("Database file " + db_ + " fails SQLite's quick check (")) << why;
      EXPECT_NE(std::string::npos, why.find(Restore())) << why;
      EXPECT_EQ(bytes, FileText(db_));
      EXPECT_EQ(log, FileText(db_ + "-wal"));
    }
    ReleaseDatabaseContext();
    fs::remove_all(dir_.path() + "/DB");
  }
}

// Sets or clears the immutable flag of a file or folder; false when the file system or the process
// cannot.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Makes path unwritable for this process: read-only by its mode, or, for a process that writes
// whatever the mode says, immutable. An undo to run afterwards, or none when neither works here.
std::function<void()> MakeUnwritable(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  ::chmod(path.c_str(), st.st_mode & ~mode_t(0222));
  if (::access(path.c_str(), W_OK) != 0) return [path, st] { ::chmod(path.c_str(), st.st_mode); };
  ::chmod(path.c_str(), st.st_mode);
  if (SetImmutable(path, true)) return [path] { SetImmutable(path, false); };
  return nullptr;
}

// A file that another program holds locked, or a folder or file the site cannot write, is not a
// damaged file: the check says so (naming the process that holds it) and advises no restore.
TEST_F(SiteDatabaseCheckTest, AHeldOrUnwritableFileIsNotCalledDamaged) {
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t holder = fork();
  if (holder == 0) {
    sqlite3* handle = nullptr;
    const bool ok =
        sqlite3_open(db_.c_str(), &handle) == SQLITE_OK &&
        sqlite3_exec(handle,
                     "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM M_ACCOUNTS;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    char c = ok ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  const std::string held = Check(SiteDatabaseUse::kMadeSite);
  EXPECT_EQ(
      0u, held.find("Database file " + db_ + " is held by another program, which keeps it locked (process " +
                    std::to_string(holder)))
      << held;
  EXPECT_NE(std::string::npos, held.find("the file is not damaged, do not restore it")) << held;
  // The open says the same.
  POBox box;
  std::string why;
  EXPECT_EQ(-1, GenericDatabase::ProbeTables({&box.Users()}, &why));
  EXPECT_EQ(0u, why.find("Database file " + db_ + " is held by another program")) << why;
  ASSERT_EQ(1, ::write(release[1], "x", 1));
  int status = 0;
  ASSERT_EQ(holder, waitpid(holder, &status, 0));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ("", Check(SiteDatabaseUse::kMadeSite));

  const std::string folder = DBFolder.substr(0, DBFolder.size() - 1);
  const struct {
    std::string path;
    std::string message;
  } places[] = {
      {folder, "Database folder " + folder + " cannot be written ("},
      {db_, "Database file " + db_ + " cannot be read and written ("},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.path);
    const std::function<void()> undo = MakeUnwritable(place.path);
    if (!undo) {
      std::printf("(not run here: %s cannot be made unwritable for this process)\n", place.path.c_str());
      continue;
    }
    const std::string unwritable = Check(SiteDatabaseUse::kMadeSite);
    undo();
    EXPECT_EQ(0u, unwritable.find(place.message)) << unwritable;
    EXPECT_NE(std::string::npos, unwritable.find("the file is not damaged, do not restore it")) << unwritable;
  }
}

}  // namespace
