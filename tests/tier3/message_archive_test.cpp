// The message archive over a temporary site: adding records with the file's size, reference counts
// down to the deletion of record and file (and the file kept when the releasing transaction rolls
// back), scan states, whole domain names, and the start-up check against the message files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "MainMsgBase.h"
#include "StoreTime.h"
#include "support/ScopedTimeZone.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

constexpr int64_t kNoon = 1797251696;  // 2026-12-14 12:34:56 UTC

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, archive.Create()); }

  // Stores a message of the given size with the reference count.
  MessageId Store(uint32_t w1, uint32_t w2, uint32_t w3, int32_t refs, char check = 'A', size_t bytes = 10) {
    MessageId id(w1, w2, w3);
    TempSite::WriteMessage(id, bytes);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->REFCOUNTER = refs;
    item->SetCheck(check);
    item->SetSender("Ann", "Example.ORG");
    EXPECT_EQ(0, archive.AddMessage(item.Get()));
    return id;
  }
  // The record of the id, or null.
  SmartRef<MainMsgItem> Read(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    if (archive.ReadItem(item.Get()) != 0) return SmartRef<MainMsgItem>();
    return item;
  }

  ScopedTimeZone tz{"UTC0"};
  Clock::ScopedFixedTime clock{kNoon};
  TempSite site;
  TraceCapture trace;
  MainMsgBase archive;
};

TEST_F(ArchiveTest, AddMessageTakesTimeAndSizeAndRefusesMissingOrEmptyFiles) {
  SmartRef<MainMsgItem> item(new MainMsgItem());
  EXPECT_EQ(1, item->REFCOUNTER);
  EXPECT_EQ('A', item->CheckLetter());

  item->SetId(MessageId(1, 2, 3));
  item->SetSender("Ann", " ");  // a blank part is none
  EXPECT_EQ(nullptr, item->FROMHOST);
  EXPECT_EQ(-100, archive.AddMessage(item.Get()));  // no file
  TempSite::WriteMessage(MessageId(1, 2, 3), 0);
  EXPECT_EQ(-100, archive.AddMessage(item.Get()));  // empty file
  EXPECT_EQ(0, archive.CountMatching("MSGID1<>0"));

  TempSite::WriteMessage(MessageId(1, 2, 3), 1234);
  item->HDRFIELD = static_cast<int32_t>(0x80000011u);
  item->SYSFLAG = static_cast<int32_t>(0x20000001u);
  ASSERT_EQ(0, archive.AddMessage(item.Get()));
  EXPECT_EQ(1, archive.AddMessage(item.Get()));  // the id exists

  auto read = Read(MessageId(1, 2, 3));
  ASSERT_TRUE(read);
  EXPECT_EQ(1234, read->FILESIZE);
  EXPECT_EQ(0x11, read->HDRFIELD);
  EXPECT_EQ(static_cast<int32_t>(0x20000001u), read->SYSFLAG);
  SYSTEMTIME noon;
  GetLocalTime(&noon);
  EXPECT_EQ(static_cast<int32_t>(SystemTimeToStoreTime(noon)), read->RECVTIME);
  EXPECT_EQ(2026, read->RecvSystemTime.wYear);
  EXPECT_EQ(34, read->RecvSystemTime.wMinute);
  EXPECT_STREQ("Ann", read->FROMNAME);
  EXPECT_EQ(nullptr, read->FROMHOST);
  EXPECT_STREQ("A", read->CHECK);
}

TEST_F(ArchiveTest, DeliverySessionIsFilledFromTheRecord) {
  MessageId id(4, 5, 6);
  TempSite::WriteMessage(id, 321);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->SetSender("Ann", "Example.ORG");
  item->SYSFLAG = static_cast<int32_t>(0x30000003u);
  item->HDRFIELD = static_cast<int32_t>(0x800000A5u);
  item->SASLUSER = strdup("submitter");
  ASSERT_EQ(0, archive.AddMessage(item.Get()));

  MailSession session;
  session.id = id;
  session.saslUser = "stale";
  ASSERT_EQ(0, archive.LoadSessionInfo(session));
  EXPECT_STREQ("ann", session.sender.LocalPart());  // addresses are normalised
  EXPECT_STREQ("example.org", session.sender.Host());
  EXPECT_TRUE(session.noticeWanted);
  EXPECT_TRUE(session.sysFlagBit1);
  EXPECT_EQ(0xA5u, session.headerFields);
  EXPECT_EQ(321u, session.fileSize);
  EXPECT_EQ(static_cast<StoreTime>(item->RECVTIME), session.receiveTime);
  EXPECT_EQ("submitter", session.saslUser);

  session.id = MessageId(4, 5, 7);
  EXPECT_EQ(1, archive.LoadSessionInfo(session));
  EXPECT_TRUE(session.sender.IsEmpty());
  EXPECT_EQ("", session.saslUser);
  EXPECT_EQ(1, trace.Count("Cannot load info of message <000000040000000500000007>"));
}

TEST_F(ArchiveTest, IdWordsAboveTheSignedRangeRoundTrip) {
  const MessageId id = Store(0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1);
  auto read = Read(id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Id() == id);
  EXPECT_EQ(0, archive.ReleaseOne(id));
  EXPECT_FALSE(TempSite::HasFile(id));
}

TEST_F(ArchiveTest, ReferencesCountDownToTheDeletionOfRecordAndFile) {
  const MessageId id = Store(7, 8, 9, 3);
  ASSERT_EQ(0, archive.AddRef(id));  // 4
  ASSERT_EQ(0, archive.Release(id, 3));
  EXPECT_EQ(1, Read(id)->REFCOUNTER);
  EXPECT_TRUE(TempSite::HasFile(id));

  ASSERT_EQ(0, archive.ReleaseOne(id));
  EXPECT_FALSE(Read(id));
  EXPECT_FALSE(TempSite::HasFile(id));
  EXPECT_EQ(1, trace.Count("Delete " + TempSite::FileOf(id)));

  EXPECT_EQ(1, archive.ReleaseOne(id));
  EXPECT_EQ(1, trace.Count("Find no message to delete <000000070000000800000009>"));
  EXPECT_EQ(1, archive.AddRef(id));
  EXPECT_EQ(1, trace.Count("Addref cannot find related record."));
}

TEST_F(ArchiveTest, ReleaseBeyondTheCountAndAtZeroDeletes) {
  struct Case {
    int32_t refs;
    uint32_t n;
    bool gone;
  } cases[] = {{3, 2, false}, {2, 2, true}, {1, 5, true}, {0, 1, true}};
  uint32_t w3 = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.refs << " - " << c.n);
    const MessageId id = Store(5, 5, w3++, c.refs);
    ASSERT_EQ(0, archive.Release(id, c.n));
    EXPECT_EQ(c.gone, !Read(id));
    EXPECT_EQ(c.gone, !TempSite::HasFile(id));
  }
  EXPECT_EQ(1, trace.Count("<000000050000000500000004> counts zero"));

  const size_t before = trace.Lines().size();
  EXPECT_EQ(0, archive.Release(MessageId(), 1));  // the all-zero id: nothing, not even a line
  EXPECT_EQ(before, trace.Lines().size());
}

TEST_F(ArchiveTest, FileGoesOnlyWhenTheReleasingTransactionCommits) {
  const MessageId id = Store(1, 1, 1, 1);
  {
    MessageTransaction tx;
    ASSERT_TRUE(tx.Begun());
    ASSERT_EQ(0, archive.ReleaseOne(id));
    EXPECT_TRUE(TempSite::HasFile(id));  // not yet committed
    ASSERT_EQ(0, tx.Rollback());
  }
  ASSERT_TRUE(Read(id));  // the record came back, and so its file must still be there
  EXPECT_TRUE(TempSite::HasFile(id));

  {
    MessageTransaction outer;
    {
      MessageTransaction inner;  // a nested level commits, yet nothing is durable before the outer
      ASSERT_EQ(0, archive.ReleaseOne(id));
      ASSERT_EQ(0, inner.Commit());
    }
    EXPECT_TRUE(TempSite::HasFile(id));
    ASSERT_EQ(0, outer.Commit());
  }
  EXPECT_FALSE(Read(id));
  EXPECT_FALSE(TempSite::HasFile(id));
}

TEST_F(ArchiveTest, DomainNamesAreKeptWholeAndOverlongTextsRefused) {
  const std::string host = std::string(240, 'a') + ".example.org";  // 252 characters
  MessageId id(2, 2, 2);
  TempSite::WriteMessage(id, 5);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->SetSender("bob", host.c_str());
  ASSERT_EQ(0, archive.AddMessage(item.Get()));
  EXPECT_EQ(host, Read(id)->FROMHOST);

  MessageId other(2, 2, 3);
  TempSite::WriteMessage(other, 5);
  item->SetId(other);
  item->SetSender(std::string(65, 'u').c_str(), "example.org");
  EXPECT_EQ(-2, archive.AddMessage(item.Get()));
  item->SetSender("bob", "example.org");
  std::free(item->SASLUSER);
  item->SASLUSER = strdup(std::string(256, 's').c_str());
  EXPECT_EQ(-2, archive.AddMessage(item.Get()));
  EXPECT_FALSE(Read(other));
  EXPECT_EQ(1, trace.Count("Value too long for M_MailArchive.SASLUSER (256 > 255)"));
}

TEST_F(ArchiveTest, ScanStatesAreTakenInIdOrderAndResetAfterARestart) {
  Store(30, 0, 0, 1, 'B');
  Store(10, 0, 0, 1, 'B');
  Store(20, 0, 0, 1, 'C');
  Store(40, 0, 0, 1, 'A');

  SmartRef<MainMsgItem> got(new MainMsgItem());
  ASSERT_EQ(0, archive.TakeByCheck('B', 'D', got.Get()));
  EXPECT_EQ(10, got->MSGID1);
  EXPECT_EQ('D', got->CheckLetter());
  ASSERT_EQ(0, archive.TakeByCheck('B', 'D', got.Get()));
  EXPECT_EQ(30, got->MSGID1);
  EXPECT_EQ(1, archive.TakeByCheck('B', 'D', got.Get()));
  ASSERT_EQ(0, archive.TakeByCheck('C', 0, nullptr));  // looked at, not taken
  ASSERT_EQ(0, archive.TakeByCheck('C', 'E', got.Get()));
  EXPECT_EQ(20, got->MSGID1);

  got->FILESIZE = 0;
  got->SetId(MessageId(10, 0, 0));
  ASSERT_EQ(0, archive.SetCheck('H', got.Get()));
  EXPECT_EQ(10, Read(MessageId(10, 0, 0))->FILESIZE);  // a size of 0 leaves the size alone
  got->FILESIZE = 77;
  ASSERT_EQ(0, archive.SetCheck('G', got.Get()));
  EXPECT_EQ(77, Read(MessageId(10, 0, 0))->FILESIZE);
  got->SetId(MessageId(99, 0, 0));
  EXPECT_EQ(1, archive.SetCheck('G', got.Get()));

  // A restart: records the scanner had taken go back to their hold.
  ASSERT_EQ(0, archive.ResetScanStates());
  EXPECT_EQ('G', Read(MessageId(10, 0, 0))->CheckLetter());
  EXPECT_EQ('B', Read(MessageId(30, 0, 0))->CheckLetter());
  EXPECT_EQ('C', Read(MessageId(20, 0, 0))->CheckLetter());
  EXPECT_EQ('A', Read(MessageId(40, 0, 0))->CheckLetter());
  EXPECT_EQ(1, archive.ResetScanStates());
}

// The start-up check removes no record for a file it does not find: a file not there (2 of 4 not yet
// back from a copy or restore), emptied, one that cannot be looked at, a folder that holds none of
// them. Every record stays, what is missing is said in the trace (and the system log), each record is
// looked at once, and a file not there is one the delivery waits for (FileMissingAtStart).
TEST_F(ArchiveTest, StartUpCheckKeepsEveryRecordAndSaysWhatIsMissing) {
  EXPECT_EQ(1, archive.CheckConsistency());  // empty table
  const std::string spool = SpoolFolder;
  const std::string away = spool.substr(0, spool.size() - 1) + ".away";
  struct {
    const char* what;
    std::function<void(const std::vector<MessageId>&)> damage;
    std::vector<size_t> missing;  // of the four records
    std::string said;             // a trace line that starts so
  } cases[] = {
      {"two of four files not back yet", [](const std::vector<MessageId>& ids) {
         std::remove(TempSite::FileOf(ids[1]).c_str());
         std::remove(TempSite::FileOf(ids[3]).c_str());
       }, {1, 3}, "2 archive records name message files that are not in " + spool},
      {"a file emptied", [](const std::vector<MessageId>& ids) { TempSite::WriteMessage(ids[2], 0); },
       {2}, "1 archive record names a message file that is not in " + spool},
      {"every file gone", [](const std::vector<MessageId>& ids) {
         for (const MessageId& id : ids) std::remove(TempSite::FileOf(id).c_str());
       }, {0, 1, 2, 3}, "4 archive records name message files that are not in " + spool},
      {"the folder moved away and made anew", [&](const std::vector<MessageId>&) {
         ASSERT_EQ(0, std::rename(spool.c_str(), away.c_str()));
         ASSERT_EQ(0, ::mkdir(spool.c_str(), 0700));
       }, {0, 1, 2, 3}, "4 archive records name message files that are not in " + spool},
      {"a file that cannot be looked at", [](const std::vector<MessageId>& ids) {
         std::remove(TempSite::FileOf(ids[1]).c_str());
         ASSERT_EQ(0, ::symlink(TempSite::FileOf(ids[1]).c_str(), TempSite::FileOf(ids[1]).c_str()));  // a loop
       }, {}, "The message files of 1 archive records cannot be looked at in " + spool},
  };
  uint32_t w1 = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, archive.DeleteTableFiles());
    ASSERT_EQ(0, archive.Create());
    std::vector<MessageId> ids;
    for (uint32_t i = 1; i <= 4; ++i) ids.push_back(Store(w1, 0, i, 2, i == 3 ? 'B' : 'A'));
    ++w1;
    c.damage(ids);
    const size_t before = trace.Texts().size();
    ASSERT_EQ(0, archive.CheckConsistency());
    EXPECT_EQ(4, archive.CountMatching("MSGID1<>0"));
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(std::count(c.missing.begin(), c.missing.end(), i) > 0, MainMsgBase::FileMissingAtStart(ids[i])) << i;
    int told = 0, checks = 0;
    const std::vector<std::string> texts = trace.Texts();
    for (size_t i = before; i < texts.size(); ++i) {
      told += texts[i].rfind(c.said, 0) == 0;
      checks += texts[i].rfind("Check <", 0) == 0;
    }
    EXPECT_EQ(1, told);
    EXPECT_EQ(4, checks);
    if (::access(away.c_str(), F_OK) == 0) {
      ASSERT_EQ(0, ::rmdir(spool.c_str()));
      ASSERT_EQ(0, std::rename(away.c_str(), spool.c_str()));
    }
    for (const MessageId& id : ids) std::remove(TempSite::FileOf(id).c_str());
  }
  EXPECT_EQ(1, trace.Count("Check <000000010000000000000003> 2 B"));
}

}  // namespace
