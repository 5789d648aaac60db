// Message ids: the 31-day-month seconds of MSGID1, counter and seed bits, the file name forms, files
// made only new (a name taken gives another id), sizes, deletion with its retries on busy files, and deletions held back until their transaction
// commits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Clock.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MessageId.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "support/ScopedTempDir.h"
#include "support/ScopedTimeZone.h"
#include "support/TraceCapture.h"

namespace {

// 1980-01-01 00:00:00 UTC.
constexpr int64_t k1980 = 315532800;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSiteFolders(dir.path().c_str());
    ASSERT_TRUE(CreateServerFolders());
  }
  void TearDown() override {
    SetMessageFileUnlink(nullptr);
    SetSiteFolders("");
  }
  std::string Write(const MessageId& id, const std::string& body) {
    HeapText path(id.FilePath());
    std::ofstream(path.get(), std::ios::binary) << body;
    return path.get();
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  ScopedTempDir dir;
};

TEST(MessageIdGenerate, FirstWordCountsMonthsOf31Days) {
  ScopedTimeZone utc("UTC0");
  const struct {
    int64_t at;
    uint32_t msgid1;
  } cases[] = {
      {k1980, 0},
      {k1980 + 31 * 86400, 2678400},             // 1980-02-01
      {k1980 + (31 + 29) * 86400, 5356800},      // 1980-03-01 (February had 29 days)
      {k1980 + 86400 + 3600 + 60 + 1, 90061},    // 1980-01-02 01:01:01
  };
  for (const auto& c : cases) {
    Clock::ScopedFixedTime clock(c.at);
    MessageId id;
    id.Generate(0x12345678);
    EXPECT_EQ(id.MSGID1, c.msgid1) << c.at;
  }
}

TEST(MessageIdGenerate, FirstWordFollowsLocalTime) {
  ScopedTimeZone zone("XST-2");  // two hours east of UTC
  Clock::ScopedFixedTime clock(k1980);
  MessageId id;
  id.Generate(0);
  EXPECT_EQ(id.MSGID1, 2u * 3600);
}

TEST(MessageIdGenerate, SameSecondDiffersInCounterAndKeepsSeedHighBits) {
  Clock::ScopedFixedTime clock(1700000000);
  const uint32_t seed = 0x0100007F;  // 127.0.0.1 as received, read little-endian
  MessageId a, b;
  a.Generate(seed);
  b.Generate(seed);
  EXPECT_EQ(a.MSGID1, b.MSGID1);
  EXPECT_EQ(uint16_t(b.MSGID3) - uint16_t(a.MSGID3), 1);
  EXPECT_EQ(a.MSGID2 >> 16, seed >> 16);
  EXPECT_EQ(b.MSGID2 >> 16, seed >> 16);
  EXPECT_FALSE(a.Equals(b));
}

TEST(MessageIdGenerate, ThreadsNeverShareAnId) {
  Clock::ScopedFixedTime clock(1700000000);
  std::mutex lock;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<MessageId> mine(2000);
      for (MessageId& id : mine) id.Generate(0xC0A80001);
      std::lock_guard<std::mutex> hold(lock);
      for (const MessageId& id : mine) {
        EXPECT_FALSE(id.IsNull());
        seen.emplace(id.MSGID1, id.MSGID2, id.MSGID3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 16000u);
}

TEST_F(SpoolTest, NameForms) {
  const MessageId id(0x1, 0xA, 0xFF);
  HeapText path(id.FilePath());
  EXPECT_EQ(std::string(path.get()), dir.path() + "/SPOOL/B000000010000000A000000FF.EML");
  char text[25];
  EXPECT_STREQ(id.Format(text), "000000010000000A000000FF");
  const MessageId high(0xFFFFFFFF, 0x80000000, 0xDEADBEEF);
  EXPECT_STREQ(high.Format(text), "FFFFFFFF80000000DEADBEEF");
}

TEST_F(SpoolTest, CopiesAndComparisons) {
  const MessageId a(1, 2, 3);
  MessageId b, c;
  b.Assign(a);
  a.CopyTo(c);
  EXPECT_TRUE(b.Equals(a));
  EXPECT_TRUE(c == a);
  EXPECT_FALSE(MessageId(1, 2, 4).Equals(a));
  EXPECT_TRUE(MessageId().IsNull());
  EXPECT_FALSE(MessageId(0, 0, 1).IsNull());
}

// A message file is only ever made new: when its id's name is taken (another process's message, a
// file put back by hand), the file there stays as it was and the message takes another id, whichever
// way the file is made.
TEST_F(SpoolTest, AFileOfTheSameNameIsNeverOverwritten) {
  const struct {
    const char* how;
    // Makes the message's file for id and writes "new" into it; the id that names the file.
    MessageId (*make)(const MessageId& id);
  } ways[] = {
      {"MessageId::CreateNewFile",
       [](const MessageId& id) {
         MessageId made = id;
         const int fd = made.CreateNewFile();
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::write(fd, "new", 3), 3);
         ::close(fd);
         return made;
       }},
      {"MessageFile of an envelope",
       [](const MessageId& id) {
         MailEnvelope envelope;
         EXPECT_EQ(envelope.AddRecipient("bob", "example.test"), 0);
         EXPECT_EQ(envelope.CreateMessageFile(id), 0);
         MessageFile& file = *envelope.File();
         EXPECT_EQ(file.WriteText("new", false), 0);
         const MessageId made = file.Id();
         // The id being written is the new one; the taken name is nobody's of this process.
         EXPECT_TRUE(MessageFileInUse(made));
         EXPECT_FALSE(MessageFileInUse(id));
         EXPECT_EQ(envelope.CloseMessageFile(), 0);
         // Closed, the file is not made a second time.
         EXPECT_NE(file.WriteText("again", false), 0);
         EXPECT_TRUE(file.Id() == made);
         return made;
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    const MessageId taken(0x11, 0xC0A80001, 0x22);
    const std::string held = Write(taken, "held by another message");
    const MessageId made = way.make(taken);
    EXPECT_FALSE(made == taken);
    EXPECT_EQ(made.MSGID2 >> 16, taken.MSGID2 >> 16);  // the seed's high half stays
    std::ifstream kept(held, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "held by another message");
    HeapText path(made.FilePath());
    std::ifstream written(path.get(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(held.c_str());
    ::unlink(path.get());
  }
}

// Message files that cannot be made for a while (their folder away, read-only or full): the system
// log hears it once when it begins, however many messages are refused, and once when a file is
// written whole again.
TEST_F(SpoolTest, MessageFilesThatCannotBeMadeAreSaidOnceAndSoIsTheirReturn) {
  TraceCapture trace;
  auto write = [](uint32_t n) {
    MessageFile file(MessageId(0x31, 0xC0A80001, n));
    if (file.Create() != 0 || file.WriteText("text", true) != 0) return -1;
    return file.Close();
  };
  const std::string spool = SpoolFolder;
  const std::string away = dir.path() + "/SPOOL.away";
  ASSERT_EQ(0, write(1));
  ASSERT_EQ(0, ::rename(spool.c_str(), away.c_str()));
  EXPECT_EQ(-1, write(2));
  EXPECT_EQ(-1, write(3));
  ASSERT_EQ(0, ::rename(away.c_str(), spool.c_str()));
  EXPECT_EQ(0, write(4));
  EXPECT_EQ(0, write(5));
  ASSERT_TRUE(TraceLogFlush());
  std::vector<std::string> stopped;
  int resumed = 0;
  for (const std::string& text : trace.Texts()) {
    if (text.rfind("Writing message files stopped working: ", 0) == 0) stopped.push_back(text);
    resumed += text == "Writing message files works again";
  }
  ASSERT_EQ(1u, stopped.size());
  EXPECT_NE(stopped[0].find("No such file or directory"), std::string::npos) << stopped[0];
  EXPECT_EQ(1, resumed);
}

TEST_F(SpoolTest, FileSize) {
  const MessageId id(7, 8, 9);
  EXPECT_EQ(id.FileSize(), 0u);
  Write(id, std::string(1234, 'x'));
  EXPECT_EQ(id.FileSize(), 1234u);
  Write(id, "");
  EXPECT_EQ(id.FileSize(), 0u);
}

TEST_F(SpoolTest, DeleteLogsAndRemoves) {
  TraceCapture trace;
  const MessageId id(1, 2, 3);
  const std::string path = Write(id, "body");
  int pauses = 0;
  ScopedPauseHook hook([&](uint32_t) { ++pauses; return true; });
  id.DeleteFile();
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(trace.Count("Delete " + path), 1);
}

TEST_F(SpoolTest, MissingFileFailsOnceWithoutRetry) {
  TraceCapture trace;
  const MessageId id(4, 5, 6);
  HeapText path(id.FilePath());
  int pauses = 0;
  ScopedPauseHook hook([&](uint32_t) { ++pauses; return true; });
  id.DeleteFile();
  EXPECT_EQ(pauses, 0);
  char expected[512];
  std::snprintf(expected, sizeof expected, "Delete %s failed (%x)", path.get(), unsigned(ENOENT));
  EXPECT_EQ(trace.Count(expected), 1);
}

int gUnlinkCalls = 0;
int gUnlinkError = 0;
int gUnlinkFailures = 0;  // how many calls fail before one succeeds
int FakeUnlink(const char* path);
// The next `failures` removals fail with `error`; later ones remove the file.
void FailRemovals(int error, int failures) {
  gUnlinkCalls = 0;
  gUnlinkError = error;
  gUnlinkFailures = failures;
  SetMessageFileUnlink(FakeUnlink);
}
int FakeUnlink(const char* path) {
  ++gUnlinkCalls;
  if (gUnlinkCalls <= gUnlinkFailures) {
    errno = gUnlinkError;
    return -1;
  }
  return ::unlink(path);
}

TEST_F(SpoolTest, BusyFileIsTriedFiveTimes768MsApart) {
  for (int error : {EACCES, EPERM, EBUSY}) {
    const MessageId id(1, 1, 1);
    const std::string path = Write(id, "body");
    FailRemovals(error, 100);
    std::vector<uint32_t> waits;
    ScopedPauseHook hook([&](uint32_t ms) { waits.push_back(ms); return true; });
    id.DeleteFile();
    EXPECT_EQ(gUnlinkCalls, 5) << error;
    EXPECT_EQ(waits, std::vector<uint32_t>(5, 768)) << error;
    EXPECT_TRUE(Exists(path));
  }
}

TEST_F(SpoolTest, BusyFileDeletedWhenReleased) {
  const MessageId id(2, 2, 2);
  const std::string path = Write(id, "body");
  FailRemovals(EBUSY, 2);
  int pauses = 0;
  ScopedPauseHook hook([&](uint32_t) { ++pauses; return true; });
  id.DeleteFile();
  EXPECT_EQ(gUnlinkCalls, 3);
  EXPECT_EQ(pauses, 2);
  EXPECT_FALSE(Exists(path));
}

TEST_F(SpoolTest, StopEndsTheRetries) {
  const MessageId id(3, 3, 3);
  Write(id, "body");
  FailRemovals(EACCES, 100);
  WakeAllPauses();
  id.DeleteFile();
  ResetPauses();
  EXPECT_EQ(gUnlinkCalls, 1);
}

TEST_F(SpoolTest, DeferredDeletionWaitsForCommit) {
  const MessageId a(10, 0, 1), b(10, 0, 2);
  const std::string pa = Write(a, "a"), pb = Write(b, "b");
  {
    MessageFileDeletions scope;
    a.DeleteFileAfterCommit();
    EXPECT_TRUE(Exists(pa));
    EXPECT_EQ(scope.Count(), 1u);
    scope.Committed();
    EXPECT_FALSE(Exists(pa));
  }
  {
    MessageFileDeletions scope;
    b.DeleteFileAfterCommit();
  }  // never committed: the release was rolled back
  EXPECT_TRUE(Exists(pb));
  EXPECT_EQ(MessageFileDeletions::Current(), nullptr);
  b.DeleteFileAfterCommit();  // no scope: at once
  EXPECT_FALSE(Exists(pb));
}

TEST_F(SpoolTest, NestedScopeHandsItsFilesToTheOuterOne) {
  const MessageId a(11, 0, 1), b(11, 0, 2);
  const std::string pa = Write(a, "a"), pb = Write(b, "b");
  {
    MessageFileDeletions outer;
    {
      MessageFileDeletions inner;
      a.DeleteFileAfterCommit();
      inner.Committed();
    }
    EXPECT_TRUE(Exists(pa));
    EXPECT_EQ(outer.Count(), 1u);
  }  // the outer transaction rolled back: both records are back, so is the file
  EXPECT_TRUE(Exists(pa));
  {
    MessageFileDeletions outer;
    {
      MessageFileDeletions inner;
      a.DeleteFileAfterCommit();
      b.DeleteFileAfterCommit();
      inner.Committed();
    }
    outer.Committed();
  }
  EXPECT_FALSE(Exists(pa));
  EXPECT_FALSE(Exists(pb));
}

TEST_F(SpoolTest, MessageTransactionDeletesOnlyAfterCommit) {
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  const MessageId a(12, 0, 1), b(12, 0, 2);
  const std::string pa = Write(a, "a"), pb = Write(b, "b");
  {
    MessageTransaction txn;
    ASSERT_TRUE(txn.Begun());
    a.DeleteFileAfterCommit();
    EXPECT_TRUE(Exists(pa));
    EXPECT_EQ(txn.Commit(), 0);
  }
  EXPECT_FALSE(Exists(pa));
  {
    MessageTransaction txn;
    b.DeleteFileAfterCommit();
    EXPECT_EQ(txn.Rollback(), 0);
  }
  EXPECT_TRUE(Exists(pb));
  {
    MessageTransaction txn;
    b.DeleteFileAfterCommit();
  }  // left open: rolled back
  EXPECT_TRUE(Exists(pb));
  ReleaseDatabaseContext();
}

}  // namespace
