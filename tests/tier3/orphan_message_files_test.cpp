// The sweep of message files that no record holds: a file of an archive record or of a job stays, an
// orphan goes, a file being written (its MessageFile alive, not yet stored) stays, other names stay, and
// a table that cannot be read, or one made at this start, removes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "OrphanMessageFiles.h"
#include "OutgoingQueueBase.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

class OrphanMessageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, archive.Create());
    ASSERT_EQ(0, jobs.Create());
    ASSERT_EQ(0, jobs.Open());
  }

  TempSite site;
  TraceCapture trace;
  MainMsgBase archive;
  SendToList jobs;
};

TEST_F(OrphanMessageFilesTest, RemovesOnlyFilesNoRecordHoldsAndNoWriterHasOpen) {
  const MessageId archived(1, 2, 3), queued(1, 2, 4), orphan(0xAB, 0xCD, 0xEF), other(9, 9, 9);
  for (const MessageId& id : {archived, queued, orphan, other}) TempSite::WriteMessage(id, 20);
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
  for (const std::string& path : {notes, lower}) std::fclose(std::fopen(path.c_str(), "w"));

  EXPECT_EQ(2, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &jobs}));
  // "other" was no one's either.
  EXPECT_FALSE(TempSite::HasFile(orphan));
  EXPECT_FALSE(TempSite::HasFile(other));
  EXPECT_TRUE(TempSite::HasFile(archived));
  EXPECT_TRUE(TempSite::HasFile(queued));
  EXPECT_TRUE(TempSite::HasFile(written));
  for (const std::string& path : {notes, lower}) EXPECT_EQ(0, ::access(path.c_str(), F_OK)) << path;
  EXPECT_EQ(1, trace.Count("Removed 2 message files that no record holds"));

  // Once its writer is gone, with no record made, the file is an orphan too.
  receiving.Reset();
  EXPECT_EQ(1, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &jobs}));
  EXPECT_FALSE(TempSite::HasFile(written));
  EXPECT_EQ(0, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &jobs}));
}

TEST_F(OrphanMessageFilesTest, ATableThatCannotBeReadRemovesNothing) {
  const MessageId orphan(0xAB, 0xCD, 0xEF);
  TempSite::WriteMessage(orphan, 20);
  OutgoingQueueBase missing;  // never created: its table is not there
  EXPECT_EQ(-1, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &missing}));
  EXPECT_TRUE(TempSite::HasFile(orphan));
  EXPECT_EQ(-1, RemoveOrphanMessageFiles(site.path() + "/no-such-folder/", {&archive}));
}

// A holder table made at this start rather than opened (its records may be in a database that could
// not be read, or one restored later) says nothing of the files: none is removed. Opened, it does.
TEST_F(OrphanMessageFilesTest, AHolderMadeAtThisStartRemovesNothing) {
  const MessageId orphan(0xAB, 0xCD, 0xEF);
  TempSite::WriteMessage(orphan, 20);
  OutgoingQueueBase made;
  ASSERT_EQ(0, made.OpenOrCreate());
  ASSERT_TRUE(made.MadeAtOpen());
  EXPECT_EQ(-1, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &made}));
  EXPECT_TRUE(TempSite::HasFile(orphan));
  EXPECT_EQ(1, trace.Count("Table " + made.TableName() +
                           " was made at this start: message files that no record holds are kept"));
  OutgoingQueueBase opened;
  ASSERT_EQ(0, opened.OpenOrCreate());
  ASSERT_FALSE(opened.MadeAtOpen());
  EXPECT_EQ(1, RemoveOrphanMessageFiles(SpoolFolder, {&archive, &opened}));
  EXPECT_FALSE(TempSite::HasFile(orphan));
}

}  // namespace
