// The post office over a temporary site: lookup and authentication (clear, APOP digest, Windows
// logon), delivery under the quota at its exact boundary and with deliveries racing, removal of
// entries and accounts with their archive references and files, forwarding, and expiry by the
// server's and the accounts' day limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AccountHelperApi.h"
#include "Clock.h"
#include "MD5.h"
#include "MainMsgBase.h"
#include "EMailAddr.h"
#include "MailBoxUsage.h"
#include "MailEnvelope.h"
#include "POP3LoginControl.h"
#include "POP3MsgList.h"
#include "POBox.h"
#include "Pause.h"
#include "StoredCipher.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

using namespace std::chrono_literals;

class PostOfficeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
    for (int k = 0; k < StoredCipher::ContextCount; ++k)
      for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(7 * k + i);
    ASSERT_EQ(0, StoredCipher::Init(keys));
    if (archive.Open() != 0) {
      ASSERT_EQ(0, archive.Create());
    }
    ASSERT_EQ(0, po.Open());
    po.SetArchive(&archive);
    po.SetLoginControl(logins.Get());
    POBoxLinks links;
    links.systemFlags = [this] { return systemFlags.load(); };
    links.maxExpiryDay = [this] { return maxExpiryDay; };
    links.aliasExists = [](const char* name) { return std::strcmp(name, "sales") == 0; };
    links.queueStoredMessage = [this](const char* u, const char* h, const MessageId& id, int32_t flags, int32_t prio) {
      queued.push_back(std::string(u) + "@" + h);
      EXPECT_EQ(0, flags);
      EXPECT_EQ(4, prio);
      return archive.AddRef(id);  // the new job holds the message
    };
    links.windowsDomain = "WORKGROUP";
    po.SetLinks(links);
  }
  void TearDown() override {
    Clock::UseRealTime();
    StoredCipher::Clear();
    AccountHelperApi.WinCheckPassword = nullptr;
  }

  int Add(const char* name, const char* password, int32_t maxSize = -1, int32_t maxDay = -1, int32_t flags = 0) {
    SmartRef<UserItem> item(new UserItem());
    item->SetName(name);
    item->SetPassword(password);
    item->maxSize = maxSize;
    item->maxDay = maxDay;
    item->userFlag = flags;
    return po.AddAccount(item.Get());
  }

  // A stored message of the given size whose archive record counts refs holders.
  MessageId Store(size_t bytes, int32_t refs = 1) {
    MessageId id;
    id.Generate(0x7F000001);
    TempSite::WriteMessage(id, bytes);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->REFCOUNTER = refs;
    item->SetSender("alice", "example.org");
    item->HDRFIELD = 0x31;
    EXPECT_EQ(0, archive.AddMessage(item.Get()));
    return id;
  }

  // REFCOUNTER of the message's record, or -1 when it is gone.
  int32_t Refs(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    return archive.ReadItem(item.Get()) == 0 ? item->REFCOUNTER : -1;
  }

  // Delivers with the add-reference flag set; the reply is kept in lastReply.
  int Deliver(const char* name, const MessageId& id, uint32_t size = 0, int32_t jobFlags = 0) {
    lastReply.clear();
    return po.DeliverToMailbox(name, id, size, jobFlags, true, [this](int code, const char* text) {
      lastReply = std::to_string(code) + " " + text;
    });
  }

  TempSite site;
  MainMsgBase archive;
  POBox po;
  SmartRef<POP3LoginControl> logins{new POP3LoginControl()};
  std::atomic<uint32_t> systemFlags{0};
  int32_t maxExpiryDay = 0;
  std::vector<std::string> queued;
  std::string lastReply;
};

TEST_F(PostOfficeTest, ResolveAndAuthenticate) {
  ASSERT_EQ(0, Add("John", "pw1"));
  EXPECT_EQ(1, Add("sales", "pw"));  // a mailbox alias has the name
  EXPECT_EQ(1, Add("", "pw"));
  ASSERT_EQ(0, Add("off", "pw", -1, -1, kUserDisabled));

  int32_t id = -1, flags = -1;
  EXPECT_EQ(0, po.ResolveUser("mailer-daemon", &id, &flags));
  EXPECT_EQ(0, id);
  EXPECT_EQ(0, flags);
  EXPECT_EQ(0, po.ResolveUser("JOHN", &id, &flags));
  EXPECT_NE(0, id);
  EXPECT_EQ(1, po.ResolveUser("nobody", &id, &flags));
  EXPECT_EQ(1, po.ResolveUser(nullptr, &id, &flags));

  EXPECT_EQ(0, po.Authenticate("john", "pw1"));
  EXPECT_EQ(1, po.Authenticate("john", "pw2"));
  EXPECT_EQ(1, po.Authenticate("john", ""));
  EXPECT_EQ(1, po.Authenticate("nobody", "pw1"));
  EXPECT_EQ(1, po.Authenticate("off", "pw"));
  EXPECT_EQ(1, po.Authenticate("mailer-daemon", ""));

  // APOP: the digest of the greeting's time stamp followed by the stored clear password.
  const char* stamp = "<1234.0000000001@example.org>";
  char* clear = nullptr;
  ASSERT_EQ(0, po.Users().GetPassword("john", &clear));
  uint8_t digest[MD5Class::DigestSize];
  char hex[33];
  Md5OfText((std::string(stamp) + clear).c_str(), digest);
  Md5HexDigest(hex, digest);
  free(clear);
  uint8_t client[MD5Class::DigestSize];
  char clientHex[33];
  Md5OfText((std::string(stamp) + "pw1").c_str(), client);
  Md5HexDigest(clientHex, client);
  EXPECT_STREQ(clientHex, hex);
}

uint32_t FakeWindowsLogon(const char* domain, const char* user, const char* password) {
  if (std::strcmp(domain, "WORKGROUP") != 0) return 1326;
  return std::strcmp(user, "win") == 0 && std::strcmp(password, "winpw") == 0 ? 0 : 1326;
}

TEST_F(PostOfficeTest, WindowsAccountsLogOnThroughTheHelperOnlyWhenEnabled) {
  ASSERT_EQ(0, Add("win", nullptr, -1, -1, kUserWindowsAuth | kUserWindowsExtra));
  EXPECT_EQ(1, po.Authenticate("win", "winpw"));  // no helper
  AccountHelperApi.WinCheckPassword = &FakeWindowsLogon;
  EXPECT_EQ(1, po.Authenticate("win", "winpw"));  // flag 0x10 not set
  systemFlags = kSysFlagWindowsAuth;
  TraceCapture trace;
  EXPECT_EQ(0, po.Authenticate("WIN", "winpw"));
  EXPECT_EQ(1, po.Authenticate("win", "wrong"));
  EXPECT_EQ(1, trace.Count("Logon error. (52e)"));
  // Only accounts marked for Windows go to the Windows logon.
  ASSERT_EQ(0, Add("local", "winpw"));
  EXPECT_EQ(0, po.Authenticate("local", "winpw"));
  EXPECT_EQ(1, po.Authenticate("local", "x"));
}

TEST_F(PostOfficeTest, DeliveryRefusalsAndTheQuotaBoundary) {
  ASSERT_EQ(0, Add("box", "pw", 1000));
  ASSERT_EQ(0, Add("off", "pw", -1, -1, kUserDisabled));
  const MessageId m900 = Store(900), m100 = Store(100), m99 = Store(99);

  EXPECT_EQ(1, Deliver("MAILER-DAEMON", m100));
  EXPECT_EQ("553 Requested action not taken: mailbox name not allowed.", lastReply);
  EXPECT_EQ(1, Deliver("nobody", m100));
  EXPECT_EQ(1, Deliver("off", m100));
  EXPECT_EQ("553 Requested action not taken: mailbox name not allowed.", lastReply);

  ASSERT_EQ(0, Deliver("box", m900));
  EXPECT_EQ("", lastReply);
  EXPECT_EQ(2, Refs(m900));
  int32_t id, flags;
  int64_t space;
  ASSERT_EQ(0, po.GetMailboxSpace("box", &id, &space, &flags));
  EXPECT_EQ(100, space);
  // 100 bytes left: a 100-byte message does not fit, a 99-byte one does.
  EXPECT_EQ(2, Deliver("box", m100));
  EXPECT_EQ("552 Requested mail action aborted: exceeded storage allocation", lastReply);
  EXPECT_EQ(1, Refs(m100));
  ASSERT_EQ(0, Deliver("box", m99));
  ASSERT_EQ(0, po.GetMailboxSpace("box", &id, &space, &flags));
  EXPECT_EQ(1, space);

  // A limit lowered below the contents leaves no space (never a negative "unlimited").
  ASSERT_EQ(0, po.Users().SetMaxSize("box", 500));
  ASSERT_EQ(0, po.GetMailboxSpace("box", &id, &space, &flags));
  EXPECT_EQ(0, space);
  EXPECT_EQ(2, Deliver("box", m100));
  // Without a limit there is always room.
  ASSERT_EQ(0, po.Users().SetMaxSize("box", 0));
  ASSERT_EQ(0, po.GetMailboxSpace("box", &id, &space, &flags));
  EXPECT_EQ(-1, space);
  EXPECT_EQ(0, Deliver("box", m100));
  EXPECT_EQ(3, po.Entries().CountUser(id));
}

TEST_F(PostOfficeTest, EntryFlagsAndSizesComeFromTheJob) {
  ASSERT_EQ(0, Add("box", "pw"));
  const MessageId a = Store(300), b = Store(40);
  ASSERT_EQ(0, Deliver("box", a, 0, 0x4));   // size read from the file
  ASSERT_EQ(0, Deliver("box", b, 45, 0x3));  // the job's size
  POP3MsgList list;
  ASSERT_EQ(0, po.ListMessages("box", list));
  ASSERT_EQ(2u, list.Count());
  EXPECT_TRUE(list[0].id == a);
  EXPECT_EQ(300u, list[0].size);
  EXPECT_EQ(1u, list[0].flags);
  EXPECT_EQ(45u, list[1].size);
  EXPECT_EQ(0u, list[1].flags);
  EXPECT_STREQ("alice", list[0].sender.LocalPart());
  EXPECT_STREQ("example.org", list[0].sender.Host());
  EXPECT_EQ(0x31u, list[0].headerFlags);
  EXPECT_EQ(0, list[0].missing);
  int32_t count = 0;
  int32_t id;
  ASSERT_EQ(0, po.ResolveUser("box", &id, nullptr));
  EXPECT_EQ(345, po.Entries().UserUsage(id, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ(1, po.ListMessages("nobody", list));
  EXPECT_EQ(0u, list.Count());

  // The listing of a login reads no archive record; one entry's sender is read when asked for.
  POP3MsgList entries;
  ASSERT_EQ(0, po.ListEntries("box", entries));
  ASSERT_EQ(2u, entries.Count());
  EXPECT_TRUE(entries[0].id == a);
  EXPECT_EQ(300u, entries[0].size);
  EXPECT_EQ(45u, entries[1].size);
  EXPECT_EQ(0, entries[0].senderRead);
  EXPECT_TRUE(entries[0].sender.IsEmpty());
  EXPECT_EQ(0, po.ReadSenderInfo(entries[0]));
  EXPECT_EQ(1, entries[0].senderRead);
  EXPECT_STREQ("alice", entries[0].sender.LocalPart());
  EXPECT_EQ(0x31u, entries[0].headerFlags);
  POP3MsgItem gone;
  gone.id.Generate(5);
  EXPECT_EQ(1, po.ReadSenderInfo(gone));
  EXPECT_EQ(1, gone.missing);
  EXPECT_EQ(1, po.ListEntries("nobody", entries));
  EXPECT_EQ(0u, entries.Count());
}

TEST_F(PostOfficeTest, DeliveryThroughAJobRecordsTheReplyOnItsHost) {
  ASSERT_EQ(0, Add("box", "pw", 100));
  const MessageId m = Store(150);
  SmartRef<MailSession> job(new MailSession());
  job->id = m;
  job->fileSize = 150;
  job->sendFlags = 0x4;
  job->destDomain = "localhost";
  job->AddDestHost();
  EXPECT_EQ(2, po.DeliverToMailbox("box", m, job.Get(), true));
  ASSERT_EQ(1u, job->CurrentHost()->history.size());
  EXPECT_EQ(552, job->CurrentHost()->history[0].code);
  EXPECT_EQ("Requested mail action aborted: exceeded storage allocation", job->CurrentHost()->history[0].text);
  job->fileSize = 60;  // the job's size is what counts
  ASSERT_EQ(0, po.DeliverToMailbox("box", m, job.Get(), true));
  POP3MsgList list;
  ASSERT_EQ(0, po.ListMessages("box", list));
  EXPECT_EQ(60u, list[0].size);
  EXPECT_EQ(1u, list[0].flags);
  EXPECT_EQ(2, Refs(m));
}

TEST_F(PostOfficeTest, RacingDeliveriesNeverExceedTheQuota) {
  ASSERT_EQ(0, Add("box", "pw", 1000));
  constexpr int kMessages = 8;
  std::vector<MessageId> ids;
  for (int i = 0; i < kMessages; ++i) ids.push_back(Store(300));
  std::atomic<int> delivered{0}, over{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kMessages; ++i) {
    threads.emplace_back([&, i] {
      int rc = po.DeliverToMailbox("box", ids[i], 0, 0, true, nullptr);
      (rc == 0 ? delivered : rc == 2 ? over : other)++;
      ReleaseDatabaseContext();
    });
  }
  for (auto& t : threads) t.join();
  // 3 x 300 leaves 100 bytes: a fourth never fits, whatever the interleaving.
  EXPECT_EQ(3, delivered.load());
  EXPECT_EQ(kMessages - 3, over.load());
  EXPECT_EQ(0, other.load());
}

// A mailbox that holds the message already is left as it is, whoever delivers it again: no second
// entry (its UIDL would be the first one's), no reference taken, even for a full mailbox. Racing
// deliveries of one message add it once.
TEST_F(PostOfficeTest, AMailboxHoldsEachMessageOnce) {
  const struct {
    const char* name;
    int32_t maxSize;
    bool withSession;  // a job's delivery, else one without a session (the secret copy, qmaildrop)
  } cases[] = {
      {"again", -1, true},
      {"again into a full mailbox", 150, true},
      {"again without a session", -1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string box = "box" + std::to_string(n++);
    ASSERT_EQ(0, Add(box.c_str(), "pw", c.maxSize));
    const MessageId m = Store(100);
    SmartRef<MailSession> job(new MailSession());
    job->id = m;
    ASSERT_EQ(0, po.DeliverToMailbox(box.c_str(), m, job.Get(), true));
    if (c.withSession)
      EXPECT_EQ(POBox::kAlreadyHeld, po.DeliverToMailbox(box.c_str(), m, job.Get(), true));
    else
      EXPECT_EQ(POBox::kAlreadyHeld, po.DeliverToMailbox(box.c_str(), m, 0, 0, true, nullptr));
    int32_t userId = 0;
    ASSERT_EQ(0, po.Users().LookupUser(box.c_str(), &userId, nullptr));
    EXPECT_EQ(1, po.Entries().CountUser(userId));
    EXPECT_EQ(0, po.Entries().HasEntry(userId, m));
    EXPECT_EQ(1, po.Entries().HasEntry(userId, Store(10)));
    EXPECT_EQ(2, Refs(m));
  }

  ASSERT_EQ(0, Add("raced", "pw"));
  const MessageId m = Store(100);
  std::atomic<int> added{0}, held{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      SmartRef<MailSession> job(new MailSession());
      job->id = m;
      const int rc = po.DeliverToMailbox("raced", m, job.Get(), true);
      (rc == 0 ? added : rc == POBox::kAlreadyHeld ? held : other)++;
      ReleaseDatabaseContext();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, added.load());
  EXPECT_EQ(5, held.load());
  EXPECT_EQ(0, other.load());
  EXPECT_EQ(2, Refs(m));
}

TEST_F(PostOfficeTest, UnmeasurableUsageRefusesForNow) {
  ASSERT_EQ(0, Add("box", "pw", 1000));
  const MessageId m = Store(10);
  ASSERT_EQ(0, po.Entries().DeleteTableFiles());  // the entry table is gone: usage cannot be read
  EXPECT_EQ(-1, Deliver("box", m));
  EXPECT_EQ(451, std::stoi(lastReply.substr(0, 3)));
  EXPECT_EQ(1, Refs(m));
}

TEST_F(PostOfficeTest, RemovingAMessageTwiceReleasesItOnce) {
  ASSERT_EQ(0, Add("box", "pw"));
  const MessageId m = Store(50, 2);  // one other holder besides the mailbox
  ASSERT_EQ(0, po.DeliverToMailbox("box", m, 0, 0, false, nullptr));
  EXPECT_EQ(0, po.RemoveMessage("box", m));
  EXPECT_EQ(1, Refs(m));
  EXPECT_EQ(1, po.RemoveMessage("box", m));
  EXPECT_EQ(1, Refs(m));
  EXPECT_EQ(0, po.RemoveMessage("", m));
  EXPECT_EQ(1, po.RemoveMessage("nobody", m));
  EXPECT_EQ(0, po.RemoveMessageById(0, m));
  EXPECT_TRUE(TempSite::HasFile(m));
}

// Several removals in one transaction, each on its own: a missing entry answers 1 and the others
// go, their references released; the kept listing follows them, so the next listing is not read
// whole. Inside a caller's transaction (which may yet roll back) nothing is kept.
TEST_F(PostOfficeTest, RemovingSeveralMessagesAtOnce) {
  ASSERT_EQ(0, Add("box", "pw"));
  int32_t userId = 0;
  ASSERT_EQ(0, po.Users().LookupUser("box", &userId, nullptr));
  std::vector<MessageId> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Store(10 + i, 2));
    ASSERT_EQ(0, po.DeliverToMailbox("box", ids.back(), 0, 0, false, nullptr));
  }
  std::shared_ptr<const MailBoxListing> listing;
  ASSERT_EQ(0, po.ListKept("box", listing));
  const MessageId missing = Store(9, 1);
  std::vector<int> results;
  ASSERT_EQ(0, po.RemoveMessagesById(userId, {ids[1], missing, ids[3]}, &results));
  EXPECT_EQ((std::vector<int>{0, 1, 0}), results);
  EXPECT_EQ(1, Refs(ids[1]));
  EXPECT_EQ(1, Refs(missing));
  EXPECT_EQ(2, Refs(ids[0]));

  const MailBox::ListingCounts before = po.Entries().KeptListingCounts();
  ASSERT_EQ(0, po.ListKept("box", listing));
  const MailBox::ListingCounts after = po.Entries().KeptListingCounts();
  EXPECT_EQ(before.same + 1, after.same);
  EXPECT_EQ(before.read, after.read);
  ASSERT_EQ(3u, listing->Count());
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE((*listing)[i].id == ids[i == 0 ? 0 : i == 1 ? 2 : 4]) << i;

  {
    DatabaseTransaction outer;
    ASSERT_EQ(0, po.RemoveMessageById(userId, ids[0]));
    outer.Rollback();
  }
  EXPECT_EQ(after.derived, po.Entries().KeptListingCounts().derived);
  ASSERT_EQ(0, po.ListKept("box", listing));
  EXPECT_EQ(3u, listing->Count());
}

TEST_F(PostOfficeTest, RemovingAnAccountTakesItsMailAndFiles) {
  ASSERT_EQ(0, Add("box", "pw"));
  ASSERT_EQ(0, Add("keep", "pw"));
  const MessageId only = Store(10, 0), shared = Store(20, 0);
  ASSERT_EQ(0, Deliver("box", only));
  ASSERT_EQ(0, Deliver("box", shared));
  ASSERT_EQ(0, Deliver("keep", shared));
  EXPECT_EQ(2, Refs(shared));

  EXPECT_EQ(0, po.RemoveAccount("BOX"));
  int32_t id;
  EXPECT_EQ(1, po.ResolveUser("box", &id, nullptr));
  EXPECT_EQ(-1, Refs(only));
  EXPECT_FALSE(TempSite::HasFile(only));
  EXPECT_EQ(1, Refs(shared));
  EXPECT_TRUE(TempSite::HasFile(shared));
  GenericDatabaseItemArray accounts;
  ASSERT_EQ(0, po.ListAccounts(accounts));
  ASSERT_EQ(1u, accounts.Count());
  EXPECT_EQ(1, static_cast<UserItem*>(accounts.At(0))->messageCount);
  EXPECT_EQ(1, po.RemoveAccount(""));
}

TEST_F(PostOfficeTest, ForwardingSettingsAndStoredMailForwarding) {
  ASSERT_EQ(0, Add("box", "pw"));
  struct Case {
    int mode;
    const char* user;
    int32_t bits;
  } cases[] = {{2, "fwd", kUserForwardKeep}, {1, "fwd", kUserForward}, {3, "fwd", 0}, {1, "", 0}, {0, "fwd", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, po.SetForwarding("box", c.mode, c.user, "Remote.Example"));
    std::string u, h;
    int32_t flags;
    ASSERT_EQ(0, po.Users().GetForwarding("box", u, h, &flags));
    EXPECT_EQ(c.bits, flags) << c.mode;
    EXPECT_EQ(c.bits ? "remote.example" : "", h) << c.mode;
  }

  const MessageId a = Store(10, 0), b = Store(20, 0);
  ASSERT_EQ(0, Deliver("box", a));
  ASSERT_EQ(0, Deliver("box", b));
  EXPECT_EQ(1, po.ForwardStoredMessages("", "x", "y"));
  EXPECT_EQ(2, po.ForwardStoredMessages("box", nullptr, nullptr));  // no address anywhere
  ASSERT_EQ(0, po.SetForwarding("box", 1, EMailAddr("Fwd", "Remote.Example")));
  ASSERT_EQ(0, po.ForwardStoredMessages("box", nullptr, nullptr));
  EXPECT_EQ((std::vector<std::string>{"fwd@remote.example", "fwd@remote.example"}), queued);
  int32_t id;
  ASSERT_EQ(0, po.ResolveUser("box", &id, nullptr));
  EXPECT_EQ(0, po.Entries().CountUser(id));
  EXPECT_EQ(1, Refs(a));  // now held by its job only
  EXPECT_EQ(1, Refs(b));
}

TEST_F(PostOfficeTest, ExpiryUsesTheSmallerDayLimit) {
  Clock::SetFixedSeconds(1'700'000'000);
  ASSERT_EQ(0, Add("week", "pw", -1, 7));
  ASSERT_EQ(0, Add("plain", "pw", -1, 0));
  ASSERT_EQ(0, Add("long", "pw", -1, 100));
  const MessageId old = Store(10, 0), mid = Store(10, 0), fresh = Store(10, 0);
  for (const char* name : {"week", "plain", "long"}) ASSERT_EQ(0, Deliver(name, old));
  Clock::Advance(24h * 20);
  for (const char* name : {"week", "plain", "long"}) ASSERT_EQ(0, Deliver(name, mid));
  Clock::Advance(24h * 12);
  for (const char* name : {"week", "plain", "long"}) ASSERT_EQ(0, Deliver(name, fresh));
  Clock::Advance(24h * 2);
  // Now: old is 34 days old, mid 14, fresh 2.
  maxExpiryDay = 30;
  po.ExpireMessages();
  auto count = [&](const char* name) {
    int32_t id;
    EXPECT_EQ(0, po.ResolveUser(name, &id, nullptr));
    return po.Entries().CountUser(id);
  };
  EXPECT_EQ(1, count("week"));   // 7 days: only fresh stays
  EXPECT_EQ(2, count("plain"));  // no own limit: the server's 30 days
  EXPECT_EQ(2, count("long"));   // 100 days, but the server's 30 is smaller
  EXPECT_EQ(-1, Refs(old));
  EXPECT_FALSE(TempSite::HasFile(old));
  EXPECT_EQ(2, Refs(mid));
  EXPECT_EQ(3, Refs(fresh));

  // Without a server limit only the accounts' own limits apply.
  maxExpiryDay = 0;
  Clock::Advance(24h * 60);
  po.ExpireMessages();
  EXPECT_EQ(0, count("week"));
  EXPECT_EQ(2, count("plain"));  // no limit at all
  EXPECT_EQ(2, count("long"));   // 74 and 62 days old: within its 100
}

TEST_F(PostOfficeTest, ALoggedInMailboxKeepsItsExpiredMail) {
  Clock::SetFixedSeconds(1'700'000'000);
  ASSERT_EQ(0, Add("box", "pw", -1, 7));
  const MessageId m = Store(10, 0);
  ASSERT_EQ(0, Deliver("box", m));
  int32_t id;
  ASSERT_EQ(0, po.ResolveUser("box", &id, nullptr));
  // A second entry of the same message, as an older version could leave: one group, released by 2.
  ASSERT_EQ(0, po.Entries().AddEntry(id, m, 10, 0));
  ASSERT_EQ(0, archive.AddRef(m));
  Clock::Advance(24h * 10);
  uint32_t cookie = 0;
  ASSERT_EQ(nullptr, logins->Lock(id, &cookie));
  po.ExpireMessages();
  EXPECT_EQ(2, po.Entries().CountUser(id));
  EXPECT_EQ(1u, logins->Count());  // the session keeps its lock
  ASSERT_TRUE(logins->Unlock(id, cookie));
  po.ExpireMessages();
  EXPECT_EQ(0, po.Entries().CountUser(id));
  EXPECT_EQ(-1, Refs(m));
  EXPECT_EQ(0u, logins->Count());
}

TEST_F(PostOfficeTest, ClearingAMailboxReleasesEveryEntry) {
  ASSERT_EQ(0, Add("box", "pw"));
  const MessageId a = Store(10, 0), b = Store(10, 1);
  ASSERT_EQ(0, Deliver("box", a));
  ASSERT_EQ(0, Deliver("box", b));
  EXPECT_EQ(0, po.DeleteUserMessages("box"));
  EXPECT_EQ(-1, Refs(a));
  EXPECT_EQ(1, Refs(b));
  EXPECT_EQ(0, po.DeleteUserMessages("box"));  // an empty mailbox cleared is a success too
  EXPECT_EQ(1, po.DeleteUserMessages("nobody"));
}

// An account that goes takes its usage record with it, whether its mailbox held mail or had been
// emptied (a record at zero).
TEST_F(PostOfficeTest, RemovingAnAccountLeavesNoUsageRecord) {
  MailBoxUsage usage;
  ASSERT_EQ(0, usage.Open());
  for (const bool emptied : {false, true}) {
    ASSERT_EQ(0, Add("box", "pw"));
    int32_t id = 0;
    ASSERT_EQ(0, po.ResolveUser("box", &id, nullptr));
    ASSERT_EQ(0, Deliver("box", Store(10, 0)));
    if (emptied) {
      ASSERT_EQ(0, po.DeleteUserMessages("box"));
    }
    const std::string record = "USERID=" + std::to_string(id);
    ASSERT_EQ(1, usage.CountMatching(record.c_str())) << emptied;
    EXPECT_EQ(0, po.RemoveAccount("box")) << emptied;
    EXPECT_EQ(0, usage.CountMatching(record.c_str())) << emptied;
  }
}

TEST(POP3LoginControlTest, LocksCookiesAndRemoval) {
  SmartRef<POP3LoginControl> control(new POP3LoginControl());
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(nullptr, control->Lock(5, &c1));
  ASSERT_EQ(nullptr, control->Lock(6, &c2));
  EXPECT_EQ(c1 + 1, c2);
  POP3_Session* holder = control->Lock(5, nullptr);
  ASSERT_NE(nullptr, holder);
  EXPECT_EQ(c1, holder->cookie);
  holder->Release();
  EXPECT_FALSE(control->Unlock(5, c1 + 100));
  EXPECT_TRUE(control->Unlock(5, c1));
  EXPECT_EQ(nullptr, control->Find(5));
  EXPECT_TRUE(control->Remove(6));
  EXPECT_FALSE(control->Remove(6));
  ASSERT_EQ(nullptr, control->Lock(7, nullptr));
  control->ReleaseAll();
  EXPECT_EQ(0u, control->Count());
}

}  // namespace

// A refused login's pause is counted on the steady clock from the attempt's start: a step of the
// wall clock during the password check neither cuts the pause short (a refusal answered at once
// tells a guesser which refusal it was) nor lengthens it.
TEST(LoginRefusalPause, AStepOfTheWallClockDuringTheCheckChangesNoPause) {
  const Clock::Duration day = std::chrono::hours(24);
  struct Case {
    const char* name;
    Clock::Duration step;
    Clock::Duration checkTook;  // time the check took after the step
    uint32_t paused;            // ms paused of a 2000 ms pause
  };
  const std::vector<Case> cases = {
      {"a day forward", day, {}, 2000},
      {"a day forward, a check of 0.5 s", day, std::chrono::milliseconds(500), 1500},
      {"a day back, a check of 0.5 s", -day, std::chrono::milliseconds(500), 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::ScopedFixedTime fixed(1800000000);
    std::vector<uint32_t> pauses;
    ScopedPauseHook hook([&](uint32_t ms) {
      pauses.push_back(ms);
      return true;
    });
    LoginRefusalPause pause;
    Clock::SetFixed(Clock::Now() + c.step);
    Clock::Advance(c.checkTook);
    EXPECT_TRUE(pause.Finish(2000));
    EXPECT_EQ(pauses, std::vector<uint32_t>{c.paused});
  }
}
