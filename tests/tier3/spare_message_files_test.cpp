// Spare message files: none is handed out before its batch's folder sync; a received message takes
// one (its id becomes the spare's, its file needs no folder sync) and the pool refills; the stop
// removes the spares not taken and the files written stay; a message stored in a spare is committed
// without a folder sync, one in a file of its own with one; and the start removes a spare never
// written while it sets apart every file that may hold mail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GroupCommit.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "OrphanMessageFiles.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "SpareMessageFiles.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

std::set<std::string> SpoolNames() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(SpoolFolder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

std::string NameOf(const MessageId& id) {
  const std::string path = TempSite::FileOf(id);
  return path.substr(path.rfind('/') + 1);
}

bool StatOf(const MessageId& id, struct stat& st) { return ::lstat(TempSite::FileOf(id).c_str(), &st) == 0; }

// A received message for bob@example.net written through a message file, as a session writes it.
void Receive(MailEnvelope& env, const char* body) {
  env.sender.Set("alice", "example.org");
  ASSERT_EQ(0, env.AddRecipient("bob", "example.net"));
  ASSERT_EQ(0, env.CreateMessageFile(MessageId(1, 2, 3)));
  ASSERT_EQ(0, env.File()->Create());
  ASSERT_EQ(0, env.File()->WriteText(body, true));
}

TEST(SpareMessageFilesTest, SparesAreHandedOutAfterTheirFolderSyncTakenAndRemovedAtTheStop) {
  TempSite site;
  SpareMessageFiles spares([] { return 0x7F000001u; }, 4);
  // The first batch waits in the hook, made but not synced yet.
  std::atomic<bool> release{false};
  std::atomic<int> batches{0};
  spares.SetBatchHook([&](size_t) {
    if (++batches == 1) SpinUntil([&] { return release.load(); });
  });
  ASSERT_TRUE(spares.Start());
  SpareMessageFiles other([] { return 0u; }, 1);
  EXPECT_FALSE(other.Start()) << "one pool runs in a process";

  ASSERT_TRUE(SpinUntil([&] { return batches.load() == 1; }));
  const std::set<std::string> made = SpoolNames();
  EXPECT_EQ(4u, made.size());
  for (const std::string& name : made) {
    struct stat st;
    ASSERT_EQ(0, ::lstat((SpoolFolder + name).c_str(), &st));
    EXPECT_TRUE(SpareMessageFiles::IsUnwrittenSpare(st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 07777) << name;
  }
  // Not synced: not handed out, and a message makes its own file.
  EXPECT_EQ(0u, spares.Ready());
  {
    MailEnvelope own;
    Receive(own, "Subject: before the sync");
    EXPECT_FALSE(own.File()->EntrySynced());
    EXPECT_EQ(0u, made.count(NameOf(own.File()->Id())));
    EXPECT_EQ(0, own.CloseMessageFile());
    own.File()->Id().DeleteFile();
  }
  release = true;
  ASSERT_TRUE(SpinUntil([&] { return spares.Ready() == 4; }));

  // Taken by two messages: the ids are the spares', the files need no folder sync, the mark goes with
  // the first write; the pool makes new ones.
  std::vector<MessageId> taken;
  for (const char* body : {"Subject: one", "Subject: two"}) {
    MailEnvelope env;
    Receive(env, body);
    const MessageId id = env.File()->Id();
    EXPECT_TRUE(env.File()->EntrySynced());
    EXPECT_EQ(1u, made.count(NameOf(id)));
    EXPECT_FALSE(spares.Holds(id));
    EXPECT_EQ(0, env.CloseMessageFile());
    struct stat st;
    ASSERT_TRUE(StatOf(id, st));
    EXPECT_FALSE(SpareMessageFiles::IsUnwrittenSpare(st));
    EXPECT_EQ(off_t(std::string(body).size() + 2), st.st_size);
    taken.push_back(id);
  }
  ASSERT_TRUE(SpinUntil([&] { return spares.Ready() == 4; }));
  EXPECT_GE(batches.load(), 2);
  std::vector<MessageId> ready;
  for (const std::string& name : SpoolNames()) {
    MessageId id;
    for (const MessageId& t : taken)
      if (NameOf(t) == name) id = t;
    if (!id.IsNull()) continue;
    ready.push_back(MessageId(std::stoul(name.substr(1, 8), nullptr, 16),
                              std::stoul(name.substr(9, 8), nullptr, 16),
                              std::stoul(name.substr(17, 8), nullptr, 16)));
    EXPECT_TRUE(MessageFileInUse(ready.back())) << name << ": the start's sweep leaves a spare alone";
  }
  EXPECT_EQ(4u, ready.size());

  spares.Stop();
  EXPECT_EQ(std::set<std::string>({NameOf(taken[0]), NameOf(taken[1])}), SpoolNames());
  MailEnvelope after;
  Receive(after, "Subject: after the stop");
  EXPECT_FALSE(after.File()->EntrySynced());
  EXPECT_EQ(0, after.CloseMessageFile());
}

// The smallest pool keeps its one spare ready, taken or not.
TEST(SpareMessageFilesTest, APoolOfOneKeepsOneReady) {
  TempSite site;
  SpareMessageFiles spares([] { return 0u; }, 1);
  ASSERT_TRUE(spares.Start());
  ASSERT_TRUE(SpinUntil([&] { return spares.Ready() == 1; }));
  MailEnvelope env;
  Receive(env, "Subject: one");
  EXPECT_TRUE(env.File()->EntrySynced());
  EXPECT_TRUE(SpinUntil([&] { return spares.Ready() == 1; }));
}

// The SPOOL folder moved away (or removed) and made anew under a running pool: no spare of the old
// folder is handed out (each taken one is the file at its name), the stale ones are dropped and said,
// new ones are made in the new folder, and a message written now is stored there.
TEST(SpareMessageFilesTest, AFolderMadeAnewGetsNewSpares) {
  TempSite site;
  TraceCapture trace;
  SpareMessageFiles spares([] { return 0u; }, 4);
  ASSERT_TRUE(spares.Start());
  ASSERT_TRUE(SpinUntil([&] { return spares.Ready() == 4; }));
  const std::string spool = SpoolFolder.substr(0, SpoolFolder.size() - 1);
  ASSERT_EQ(0, ::rename(spool.c_str(), (spool + ".away").c_str()));
  ASSERT_EQ(0, ::mkdir(spool.c_str(), 0700));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    MailEnvelope env;
    Receive(env, "Subject: after the folder was made anew");
    const MessageId id = env.File()->Id();
    EXPECT_EQ(0, env.CloseMessageFile());
    struct stat st;
    ASSERT_TRUE(StatOf(id, st)) << "the message is in the folder that is there now";
    EXPECT_EQ(off_t(std::strlen("Subject: after the folder was made anew") + 2), st.st_size);
  }
  EXPECT_EQ(1, trace.Count("4 spare message files are no longer at their names in " + SpoolFolder +
                           " (the folder was moved or made anew): dropped, and new ones are made there"));
  ASSERT_TRUE(SpinUntil([&] { return spares.Ready() > 0; }));
  spares.Stop();
  EXPECT_EQ(6u, SpoolNames().size()) << "the six messages stay, the new spares are removed";
  ASSERT_EQ(0, std::system(("rm -rf '" + spool + ".away'").c_str()));
}

// The commit of a message in a spare syncs no folder; a message in a file of its own has its folder
// synced by the commit's group, as before.
TEST(SpareMessageFilesTest, AMessageInASpareIsStoredWithoutAFolderSync) {
  TempSite site;
  MainMsgBase archive;
  SendToList jobs;
  ASSERT_EQ(0, archive.Create());
  ASSERT_EQ(0, jobs.Create());
  ASSERT_EQ(0, jobs.Open());
  MainMsgService store(archive, jobs);
  struct Case {
    const char* name;
    bool spares;
    uint64_t folderSyncs;
  } cases[] = {{"in a spare", true, 0}, {"in a file of its own", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareMessageFiles spares([] { return 0u; }, 2);
    if (c.spares) {
      ASSERT_TRUE(spares.Start());
      ASSERT_TRUE(SpinUntil([&] { return spares.Ready() == 2; }));
    }
    MailEnvelope env;
    Receive(env, "Subject: stored");
    EXPECT_EQ(c.spares, env.File()->EntrySynced());
    const GroupCommit::Totals before = GroupCommit::Counters();
    ASSERT_EQ(0, store.StoreReceivedMessage(0, 0, env, 'A'));
    EXPECT_EQ(c.folderSyncs, GroupCommit::Counters().folderSyncs - before.folderSyncs);
  }
}

// At the start, a spare never written (empty, with the mark time) is removed; an empty file of another
// time (a file another process has just made), a written file with the mark time and every other file
// no record holds are set apart as before.
TEST(SpareMessageFilesTest, TheStartRemovesOnlySparesNeverWritten) {
  TempSite site;
  TraceCapture trace;
  MainMsgBase archive;
  ASSERT_EQ(0, archive.Create());
  const std::string orphans = site.path() + "/ORPHANS/";
  struct Case {
    MessageId id;
    const char* bytes;
    bool markTime;
    bool removed;
  } cases[] = {
      {MessageId(1, 1, 1), "", true, true},
      {MessageId(1, 1, 2), "", false, false},
      {MessageId(1, 1, 3), "Subject: written\r\n", true, false},
      {MessageId(1, 1, 4), "Subject: other\r\n", false, false},
  };
  const struct timespec mark[2] = {{0, UTIME_OMIT}, {SpareMessageFiles::kSpareMark, 0}};
  for (const Case& c : cases) {
    const int fd = ::open(TempSite::FileOf(c.id).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(std::strlen(c.bytes)), ::write(fd, c.bytes, std::strlen(c.bytes)));
    if (c.markTime) {
      ASSERT_EQ(0, ::futimens(fd, mark));
    }
    ::close(fd);
  }
  EXPECT_EQ(3, SetApartOrphanMessageFiles(SpoolFolder, orphans, {&archive}));
  for (const Case& c : cases) {
    SCOPED_TRACE(NameOf(c.id));
    EXPECT_FALSE(TempSite::HasFile(c.id));
    struct stat st;
    EXPECT_EQ(!c.removed, ::lstat((orphans + NameOf(c.id)).c_str(), &st) == 0);
  }
  EXPECT_EQ(1, trace.Count("Removed 1 unused spare message file from " + SpoolFolder));
}

}  // namespace
