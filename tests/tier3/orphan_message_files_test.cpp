// Message files that no record holds: set apart in their own folder, never deleted (a file of an
// archive record or of a job stays, a file being written stays, other names stay, a file of the same
// name there is never replaced), nothing moved when a table cannot be read or was made at this start;
// the files set apart that records hold again come back; and a file whose message a committed change
// deleted (its process killed before the file went) is removed, never set apart.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "DeletionNotes.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "OrphanMessageFiles.h"
#include "OutgoingQueueBase.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "support/ScopedTempDir.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

// The test is linked with readdir wrapped: while gReadsBeforeError is 0 or more, that many entries are
// read and the next read fails as a bad disk block would.
namespace {
int gReadsBeforeError = -1;
}  // namespace
extern "C" dirent* __real_readdir(DIR* dir);
extern "C" dirent* __wrap_readdir(DIR* dir) {
  if (gReadsBeforeError == 0) {
    errno = EIO;
    return nullptr;
  }
  if (gReadsBeforeError > 0) --gReadsBeforeError;
  return __real_readdir(dir);
}

namespace {

class OrphanMessageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, archive.Create());
    ASSERT_EQ(0, jobs.Create());
    ASSERT_EQ(0, jobs.Open());
  }
  static std::string Name(const MessageId& id) {
    const std::string path = TempSite::FileOf(id);
    return path.substr(path.rfind('/') + 1);
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(none)";
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Spooled(const MessageId& id) const { return Text(SpoolFolder + Name(id)); }
  std::string SetApart(const MessageId& id) const { return Text(orphans + Name(id)); }

  TempSite site;
  TraceCapture trace;
  MainMsgBase archive;
  SendToList jobs;
  const std::string orphans = site.path() + "/ORPHANS/";
};

TEST_F(OrphanMessageFilesTest, SetsApartOnlyFilesNoRecordHoldsAndNoWriterHasOpen) {
  const MessageId archived(1, 2, 3), queued(1, 2, 4), orphan(0xAB, 0xCD, 0xEF), other(9, 9, 9);
  for (const MessageId& id : {archived, queued, orphan, other}) Write(TempSite::FileOf(id), "mail " + Name(id));
  SmartRef<MainMsgItem> record(new MainMsgItem());
  record->SetId(archived);
  record->REFCOUNTER = 1;
  ASSERT_EQ(0, archive.AddMessage(record.Get()));
  ASSERT_EQ(0, jobs.AddJob(queued, SendToList::kPending, "a", "b.example", "c", "d.example", 0, 0, nullptr, 4));
  // Being written: a received message whose store has not run yet.
  MailEnvelope receiving;
  ASSERT_EQ(0, receiving.AddRecipient("c", "d.example"));
  const MessageId written(5, 6, 7);
  ASSERT_EQ(0, receiving.CreateMessageFile(written));
  ASSERT_EQ(0, receiving.File()->WriteText("Subject: half\r\n", false));
  // Names that are no message file's.
  const std::string notes = SpoolFolder + "notes.txt", lower = SpoolFolder + "b000000090000000900000009.eml";
  for (const std::string& path : {notes, lower}) Write(path, "x");

  EXPECT_EQ(2, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &jobs}));
  // "other" was no one's either; both keep their names and bytes.
  for (const MessageId& id : {orphan, other}) {
    EXPECT_EQ("(none)", Spooled(id));
    EXPECT_EQ("mail " + Name(id), SetApart(id));
  }
  for (const MessageId& id : {archived, queued}) EXPECT_EQ("mail " + Name(id), Spooled(id));
  EXPECT_TRUE(TempSite::HasFile(written));
  for (const std::string& path : {notes, lower}) EXPECT_EQ("x", Text(path)) << path;
  EXPECT_EQ(1, trace.Count("Set apart 2 message files that no record holds in " + orphans +
                           ": put each back with qmaildrop, or restore the database it belongs to, or remove it"));

  // Once its writer is gone, with no record made, the file is no one's too; a file of its name set
  // apart before is never replaced: it stays where it is.
  receiving.Reset();
  Write(orphans + Name(written), "set apart before");
  const std::string half = Spooled(written);
  EXPECT_EQ(0, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &jobs}));
  EXPECT_EQ(half, Spooled(written));
  EXPECT_EQ("set apart before", SetApart(written));
  EXPECT_EQ(1, trace.Count("Message file " + Name(written) + " of " + SpoolFolder + " is held by no record, and " +
                           orphans + " holds a file of that name already: it stays where it is"));
}

TEST_F(OrphanMessageFilesTest, ATableThatCannotBeReadMovesNothing) {
  const MessageId orphan(0xAB, 0xCD, 0xEF);
  TempSite::WriteMessage(orphan, 20);
  OutgoingQueueBase missing;  // never created: its table is not there
  EXPECT_EQ(-1, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &missing}));
  EXPECT_TRUE(TempSite::HasFile(orphan));
  EXPECT_EQ(-1, SetApartOrphanMessageFiles(site.path() + "/no-such-folder/", orphans, {&archive}));
}

// A holder table made at this start rather than opened (its records may be in a database that could
// not be read, or one restored later) says nothing of the files: none is moved. Opened, it does.
TEST_F(OrphanMessageFilesTest, AHolderMadeAtThisStartMovesNothing) {
  const MessageId orphan(0xAB, 0xCD, 0xEF);
  TempSite::WriteMessage(orphan, 20);
  OutgoingQueueBase made;
  ASSERT_EQ(0, made.OpenOrCreate());
  ASSERT_TRUE(made.MadeAtOpen());
  EXPECT_EQ(-1, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &made}));
  EXPECT_TRUE(TempSite::HasFile(orphan));
  EXPECT_EQ(1, trace.Count("Table " + made.TableName() +
                           " was made at this start: message files that no record holds are left where they are"));
  OutgoingQueueBase opened;
  ASSERT_EQ(0, opened.OpenOrCreate());
  ASSERT_FALSE(opened.MadeAtOpen());
  EXPECT_EQ(1, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &opened}));
  EXPECT_FALSE(TempSite::HasFile(orphan));
}

// A file set apart whose id a record holds again comes back into the SPOOL folder; one no record
// holds stays set apart, and so does one whose name the SPOOL folder holds.
TEST_F(OrphanMessageFilesTest, FilesSetApartThatRecordsHoldComeBack) {
  EXPECT_EQ(0, TakeBackHeldMessageFiles(SpoolFolder, orphans, {&archive, &jobs}));  // no folder yet
  const MessageId held(1, 2, 3), queued(1, 2, 4), nobodys(7, 7, 7), twice(1, 2, 5);
  ASSERT_EQ(0, ::mkdir(orphans.c_str(), 0700));
  for (const MessageId& id : {held, twice}) {
    Write(TempSite::FileOf(id), "in the spool");
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    record->REFCOUNTER = 1;
    ASSERT_EQ(0, archive.AddMessage(record.Get()));
  }
  ASSERT_EQ(0, std::remove(TempSite::FileOf(held).c_str()));
  ASSERT_EQ(0, jobs.AddJob(queued, SendToList::kPending, "a", "b.example", "c", "d.example", 0, 0, nullptr, 4));
  for (const MessageId& id : {held, queued, nobodys, twice}) Write(orphans + Name(id), "mail " + Name(id));

  EXPECT_EQ(2, TakeBackHeldMessageFiles(SpoolFolder, orphans, {&archive, &jobs}));
  for (const MessageId& id : {held, queued}) {
    EXPECT_EQ("mail " + Name(id), Spooled(id));
    EXPECT_EQ("(none)", SetApart(id));
  }
  EXPECT_EQ("mail " + Name(nobodys), SetApart(nobodys));
  EXPECT_EQ("in the spool", Spooled(twice));
  EXPECT_EQ("mail " + Name(twice), SetApart(twice));
  EXPECT_EQ(1, trace.Count("Took back 2 message files from " + orphans + " into " + SpoolFolder +
                           ": records hold them again"));
}

// Files that cannot be moved (here: to a folder on another file system, as a read-only or full disk
// fails them all) stay where they are; each is named in the trace, and the system log hears of them
// once, with how many and the first.
TEST_F(OrphanMessageFilesTest, FilesThatCannotBeMovedAreReportedOnce) {
  ScopedTempDir shm("/dev/shm");
  struct stat spoolStat {
  }, shmStat{};
  ASSERT_EQ(0, ::stat(SpoolFolder.c_str(), &spoolStat));
  if (::stat(shm.path().c_str(), &shmStat) != 0 || shmStat.st_dev == spoolStat.st_dev)
    GTEST_SKIP() << "no second file system beside the test's folder";
  const std::string elsewhere = shm.path() + "/ORPHANS/";
  const MessageId ids[] = {MessageId(7, 7, 1), MessageId(7, 7, 2), MessageId(7, 7, 3)};
  for (const MessageId& id : ids) TempSite::WriteMessage(id, 20);
  EXPECT_EQ(0, SetApartOrphanMessageFiles(SpoolFolder, elsewhere, {&archive, &jobs}));
  for (const MessageId& id : ids) {
    EXPECT_TRUE(TempSite::HasFile(id));
    EXPECT_EQ(1, trace.Count("Cannot move " + SpoolFolder + Name(id) + " to " + elsewhere +
                             " (Invalid cross-device link)"));
  }
  // The first in the folder's order, which is the file system's.
  const std::string said = "Cannot move 3 message files that no record holds from " + SpoolFolder + " to " +
                           elsewhere + " (the first, B";
  const std::string end = ".EML: Invalid cross-device link): they stay where they are";
  int summaries = 0;
  for (const std::string& line : trace.Texts())
    if (line.rfind(said, 0) == 0 && line.size() == said.size() + 24 + end.size() &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      ++summaries;
  EXPECT_EQ(1, summaries);
}

// A file set apart that a record holds and that cannot come back (another file system, a folder that
// cannot be written) is not taken for one that came back or was never there: the take-back fails, so
// that the start keeps the records that name it.
TEST_F(OrphanMessageFilesTest, AHeldFileThatCannotComeBackFailsTheTakeBack) {
  ScopedTempDir shm("/dev/shm");
  struct stat spoolStat {
  }, shmStat{};
  ASSERT_EQ(0, ::stat(SpoolFolder.c_str(), &spoolStat));
  if (::stat(shm.path().c_str(), &shmStat) != 0 || shmStat.st_dev == spoolStat.st_dev)
    GTEST_SKIP() << "no second file system beside the test's folder";
  const std::string elsewhere = shm.path() + "/ORPHANS/";
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0700));
  const MessageId held(3, 3, 1), back(3, 3, 2);
  for (const MessageId& id : {held, back}) {
    Write(TempSite::FileOf(id), "stored");
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    record->REFCOUNTER = 1;
    ASSERT_EQ(0, archive.AddMessage(record.Get()));
    ASSERT_EQ(0, std::remove(TempSite::FileOf(id).c_str()));
  }
  Write(elsewhere + Name(held), "set apart");
  EXPECT_EQ(-1, TakeBackHeldMessageFiles(SpoolFolder, elsewhere, {&archive, &jobs}));
  EXPECT_EQ("set apart", Text(elsewhere + Name(held)));
  EXPECT_EQ(1, trace.Count("Cannot move " + elsewhere + Name(held) + " back to " + SpoolFolder +
                           " (Invalid cross-device link)"));
  // A SPOOL folder that cannot take it fails the same way on the same file system.
  const std::string local = orphans;
  ASSERT_EQ(0, ::mkdir(local.c_str(), 0700));
  Write(local + Name(back), "set apart here");
  EXPECT_EQ(-1, TakeBackHeldMessageFiles(site.path() + "/NO-SUCH-FOLDER/", local, {&archive, &jobs}));
  EXPECT_EQ("set apart here", SetApart(back));
}

// A folder of files set apart whose listing breaks off is not a folder without files: the take-back
// fails, so that the start keeps every record; setting apart moves nothing either.
TEST_F(OrphanMessageFilesTest, AListingThatBreaksOffFailsTheTakeBack) {
  const MessageId held(1, 2, 3);
  Write(TempSite::FileOf(held), "set apart");
  SmartRef<MainMsgItem> record(new MainMsgItem());
  record->SetId(held);
  record->REFCOUNTER = 1;
  ASSERT_EQ(0, archive.AddMessage(record.Get()));
  ASSERT_EQ(0, std::remove(TempSite::FileOf(held).c_str()));
  ASSERT_EQ(0, ::mkdir(orphans.c_str(), 0700));
  Write(orphans + Name(held), "set apart");
  const MessageId nobodys(7, 7, 7);
  Write(TempSite::FileOf(nobodys), "no record");
  for (const int reads : {0, 1}) {
    gReadsBeforeError = reads;
    EXPECT_EQ(-1, TakeBackHeldMessageFiles(SpoolFolder, orphans, {&archive, &jobs})) << reads;
    gReadsBeforeError = reads;
    EXPECT_EQ(-1, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &jobs})) << reads;
    gReadsBeforeError = -1;
  }
  EXPECT_EQ("set apart", SetApart(held));
  EXPECT_EQ("no record", Spooled(nobodys));
}

// A deletion committed, then the process killed before the file went (the unlink made to fail here):
// the start removes the file, known by its deletion's note, and sets nothing apart; a note whose id a
// record holds again (its database restored) keeps the file. Notes of files that went go with a later
// change: they never pile up.
TEST_F(OrphanMessageFilesTest, AFileWhoseDeletionWasCommittedIsRemovedNotSetApart) {
  DeletionNotes notes;
  ASSERT_EQ(0, notes.Create());
  archive.SetDeletionNotes(&notes);
  auto store = [&](const MessageId& id) {
    Write(TempSite::FileOf(id), "mail " + Name(id));
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    record->REFCOUNTER = 1;
    ASSERT_EQ(0, archive.AddMessage(record.Get()));
  };
  std::vector<MessageId> noted;
  const MessageId read(3, 3, 1), restored(3, 3, 2);
  for (const MessageId& id : {read, restored}) store(id);
  SetMessageFileUnlink([](const char*) {
    errno = EIO;
    return -1;
  });
  for (const MessageId& id : {read, restored}) {
    MessageTransaction tx;  // a POP3 deletion: the entry's release, committed
    ASSERT_EQ(0, archive.ReleaseOne(id));
    ASSERT_EQ(0, tx.Commit());
  }
  SetMessageFileUnlink(nullptr);
  ASSERT_EQ(0, notes.ReadAll(noted));
  EXPECT_EQ(2u, noted.size());
  // The database of "restored" comes back from a backup that still holds it.
  store(restored);

  // The next start's sweeps.
  EXPECT_EQ(1, RemoveDeletedMessageFiles(SpoolFolder, notes, {&archive, &jobs}));
  EXPECT_EQ(0, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive, &jobs}));
  EXPECT_FALSE(TempSite::HasFile(read));
  EXPECT_EQ("(none)", SetApart(read));
  EXPECT_EQ("mail " + Name(restored), Spooled(restored));
  ASSERT_EQ(0, notes.ReadAll(noted));
  EXPECT_TRUE(noted.empty());

  // Deletions that go as they should leave at most the last one's note.
  for (uint32_t i = 10; i < 15; ++i) {
    store(MessageId(3, 3, i));
    ASSERT_EQ(0, archive.ReleaseOne(MessageId(3, 3, i)));
    EXPECT_FALSE(TempSite::HasFile(MessageId(3, 3, i)));
    ASSERT_EQ(0, notes.ReadAll(noted));
    EXPECT_LE(noted.size(), 1u);
  }
  archive.SetDeletionNotes(nullptr);
}

}  // namespace
