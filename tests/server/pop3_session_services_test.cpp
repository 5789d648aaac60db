// The POP3 session over a fake POP3SessionServices, without a site: what the session asks of its
// site and what it does with the answers. Logins and the mailbox lock, listings from the kept
// entries, the deletions of a QUIT and a failed one, the account commands of the client kit, the
// error limit the site sets, and the session count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EMailAddr.h"
#include "MD5.h"
#include "MailBoxListing.h"
#include "POP3LoginControl.h"
#include "POP3MsgList.h"
#include "Pause.h"
#include "TCPThreads.h"
#include "Ostrel/server/ClientThread_POP3.h"
#include "Ostrel/server/POP3SessionServices.h"
#include "support/RawPeer.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPOP3Port = 110;

// A site of one account, "john" (USERID 7, password "secret"), whose mailbox holds the entries
// given; every request is recorded.
class FakeServices : public POP3SessionServices {
 public:
  int32_t MaxFailedCommands() override { return errorLimit; }
  void SessionStarted() override { ++started; }
  void SessionEnded() override { ++ended; }
  POP3LoginControl& Logins() override { return *logins; }
  int ResolveUser(const char* name, int32_t* userId, int32_t* flags) override {
    if (std::string(name) != "john") return 1;
    *userId = 7;
    *flags = 0;
    return 0;
  }
  int Authenticate(const char* name, const char* password) override {
    return std::string(name) == "john" && std::string(password) == "secret" ? 0 : 1;
  }
  int MailboxPassword(const char* name, std::string& password) override {
    if (std::string(name) != "john") return 1;
    password = "secret";
    return 0;
  }
  int ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing) override {
    if (std::string(name) != "john") return 1;
    auto kept = std::make_shared<MailBoxListing>();
    for (const MailBoxEntry& entry : entries) kept->Append(entry, 1800000000);
    listing = kept;
    return 0;
  }
  int ReadSenderInfo(POP3MsgItem& entry) override {
    entry.sender = EMailAddr("alice", "example.org");
    entry.senderRead = true;
    return 0;
  }
  int StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes) override {
    std::lock_guard<std::mutex> hold(mutex);
    stored.insert(stored.end(), sizes.begin(), sizes.end());
    return 0;
  }
  int RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids, std::vector<int>* results) override {
    std::lock_guard<std::mutex> hold(mutex);
    removedBy = userId;
    removed = ids;
    results->assign(ids.size(), removeResult);
    return removeResult < 0 ? -1 : 0;
  }
  int ChangePassword(const char* name, const char* newPassword) override {
    calls.push_back(std::string("password ") + name + " " + newPassword);
    return 0;
  }
  int SetForwarding(const char* name, int mode, const EMailAddr& address) override {
    calls.push_back(std::string("forward ") + name + " " + std::to_string(mode) + " " + address.ToString());
    return 0;
  }
  int ForwardStoredMessages(const char* name, const EMailAddr& address) override {
    calls.push_back(std::string("remail ") + name + " " + address.ToString());
    return 0;
  }

  SmartRef<POP3LoginControl> logins{new POP3LoginControl()};
  std::vector<MailBoxEntry> entries;
  int32_t errorLimit = 0;
  int removeResult = 0;
  std::atomic<int> started{0}, ended{0};
  std::mutex mutex;
  std::vector<std::pair<MessageId, int64_t>> stored;
  int32_t removedBy = 0;
  std::vector<MessageId> removed;
  std::vector<std::string> calls;
};

class Listener : public TCPServerThreadWithGroup {
 public:
  explicit Listener(std::shared_ptr<FakeServices> services) : m_services(std::move(services)) {}
  TCPThreadObject* CreateSession() override { return new ClientThread_POP3(m_services); }

 private:
  std::shared_ptr<FakeServices> m_services;
};

class POP3SessionServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes.AddListenRoute("127.0.0.1", kPOP3Port);
    listener = SmartRef<Listener>(new Listener(services));
    listener->SetAddress(kLoopback, kPOP3Port);
    ASSERT_EQ(0, listener->Listen(listeners.Get()));
    port = routes.BoundPort("127.0.0.1", kPOP3Port);
  }
  void TearDown() override {
    EXPECT_TRUE(listeners->StopAndWait(30000));
    EXPECT_TRUE(listener->Children()->StopAndWait(30000));
    listener.Reset();
  }

  // A message file of that content in the spool, listed with its POP3 size when counted is set.
  MailBoxEntry Entry(const std::string& content, bool counted = true) {
    MailBoxEntry entry;
    entry.id.Generate(kLoopback);
    FILE* f = std::fopen(TempSite::FileOf(entry.id).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    entry.fileSize = uint32_t(content.size());
    entry.pop3Size = counted ? int32_t(content.size()) : -1;
    services->entries.push_back(entry);
    return entry;
  }

  // A client past the greeting, logged in as john when asked.
  std::unique_ptr<LineClient> Connect(bool logIn = true) {
    auto client = std::make_unique<LineClient>(port);
    EXPECT_EQ("+OK", client->Line().substr(0, 3));
    if (logIn) {
      EXPECT_EQ("+OK Send password", client->Command("USER john"));
      EXPECT_EQ("+OK john has " + std::to_string(services->entries.size()) + " messages.",
                client->Command("PASS secret"));
    }
    return client;
  }
  void WaitForSessions() { ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 0; })); }

  TempSite site;
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  ScopedWinsockRoutes routes;
  SmartRef<ThreadGroup> listeners{new ThreadGroup()};
  SmartRef<Listener> listener;
  uint16_t port = 0;
  std::vector<uint32_t> pauses;
  std::mutex pauseMutex;
  ScopedPauseHook pauseHook{[this](uint32_t ms) {
    std::lock_guard<std::mutex> hold(pauseMutex);
    pauses.push_back(ms);
    return true;
  }};
};

// The login answers come from the site's checks; a refused one pauses before its answer.
TEST_F(POP3SessionServicesTest, LoginChecksAreTheSites) {
  auto client = Connect(false);
  EXPECT_EQ("+OK Send password", client->Command("USER mary"));
  EXPECT_EQ("-ERR Wrong password or no such mailbox", client->Command("PASS secret"));
  EXPECT_EQ("+OK Send password", client->Command("USER john"));
  EXPECT_EQ("-ERR Wrong password or no such mailbox", client->Command("PASS wrong"));
  EXPECT_EQ("+OK Send password", client->Command("USER john"));
  EXPECT_EQ("+OK john has 0 messages.", client->Command("PASS secret"));
  std::lock_guard<std::mutex> hold(pauseMutex);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{ClientThread_POP3::kWrongPasswordPauseMs,
                                           ClientThread_POP3::kWrongPasswordPauseMs}));
}

// APOP digests the greeting's time stamp with the password the site gives for the name.
TEST_F(POP3SessionServicesTest, ApopUsesTheSitesPassword) {
  auto client = std::make_unique<LineClient>(port);
  const std::string greeting = client->Line();
  const std::string stamp = greeting.substr(greeting.find('<'));
  MD5Class md5;
  uint8_t sum[MD5Class::DigestSize];
  char hex[2 * MD5Class::DigestSize + 1];
  md5.Init();
  md5.Update(stamp.data(), stamp.size());
  md5.Update("secret", 6);
  md5.Final(sum);
  Md5HexDigest(hex, sum);
  EXPECT_EQ("-ERR Wrong signature.", client->Command(std::string("APOP mary ") + hex));
  EXPECT_EQ("+OK john has 0 messages.", client->Command(std::string("APOP john ") + hex));
}

// One session at a time holds a mailbox: the site's lock refuses a second until the first ends.
TEST_F(POP3SessionServicesTest, TheSitesLockHoldsTheMailbox) {
  auto first = Connect();
  auto second = Connect(false);
  EXPECT_EQ("+OK Send password", second->Command("USER john"));
  EXPECT_EQ("-ERR Mailbox locked!", second->Command("PASS secret").substr(0, 20));
  EXPECT_EQ(1u, services->logins->Count());
  EXPECT_EQ("+OK ", first->Command("QUIT"));
  first.reset();
  second.reset();
  WaitForSessions();
  EXPECT_EQ(0u, services->logins->Count());
  auto third = Connect();
}

// Listings come from the kept entries: sizes kept are used as they are, one without a size is
// counted from its file once and handed back to the site to keep.
TEST_F(POP3SessionServicesTest, ListingsFromTheKeptEntries) {
  const MailBoxEntry kept = Entry("Subject: one\r\n\r\nbody\r\n");
  const MailBoxEntry uncounted = Entry("Subject: two\r\n\r\n.dot\r\n", false);
  auto client = Connect();
  const size_t lead = std::string("X-UIDL: ").size() + 24 + 2;
  EXPECT_EQ("+OK 1 " + std::to_string(lead + kept.pop3Size), client->Command("LIST 1"));
  const std::string second = client->Command("LIST 2");
  ASSERT_EQ("+OK 2 ", second.substr(0, 6));
  const size_t counted = std::stoul(second.substr(6));
  EXPECT_EQ("+OK 2 " + std::to_string(lead + kept.pop3Size + counted), client->Command("STAT"));
  EXPECT_EQ("+OK <alice@example.org>", client->Command("XSENDER 2"));
  std::lock_guard<std::mutex> hold(services->mutex);
  ASSERT_EQ(1u, services->stored.size());
  EXPECT_TRUE(services->stored[0].first == uncounted.id);
  EXPECT_EQ(int64_t(counted - lead), services->stored[0].second);
}

// QUIT hands the marked entries to the site in one request; a failed deletion is answered as one.
TEST_F(POP3SessionServicesTest, QuitRemovesTheMarkedEntries) {
  for (const int result : {0, -1}) {
    SCOPED_TRACE(result);
    services->entries.clear();
    services->removeResult = result;
    Entry("Subject: a\r\n\r\na\r\n");
    const MailBoxEntry second = Entry("Subject: b\r\n\r\nb\r\n");
    auto client = Connect();
    EXPECT_EQ("+OK ", client->Command("DELE 2"));
    EXPECT_EQ(result == 0 ? "+OK " : "-ERR Cannot delete email", client->Command("QUIT"));
    std::lock_guard<std::mutex> hold(services->mutex);
    EXPECT_EQ(7, services->removedBy);
    ASSERT_EQ(1u, services->removed.size());
    EXPECT_TRUE(services->removed[0] == second.id);
  }
}

// The client kit's commands reach the site's account changes.
TEST_F(POP3SessionServicesTest, AccountCommandsReachTheSite) {
  auto client = Connect();
  EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", client->Command("CHPW n3w"));
  EXPECT_EQ("+OK Password changed.", client->Command("CHPW n3w"));
  EXPECT_EQ("+OK ", client->Command("CHFW bob@example.org"));
  EXPECT_EQ("+OK ", client->Command("CHCC"));
  EXPECT_EQ("+OK ", client->Command("REMAIL carol@example.org"));
  EXPECT_EQ("+OK ", client->Command("QUIT"));
  EXPECT_EQ(services->calls, (std::vector<std::string>{"password john n3w", "forward john 1 bob@example.org",
                                                      "forward john 2 ", "remail john carol@example.org"}));
}

// The site's error limit ends a session, and every session is counted in and out once.
TEST_F(POP3SessionServicesTest, ErrorLimitAndSessionCount) {
  services->errorLimit = 3;
  auto client = Connect(false);
  EXPECT_EQ("-ERR Wrong command", client->Command("BOGUS"));
  EXPECT_EQ("-ERR Wrong command", client->Command("BOGUS"));
  EXPECT_EQ("-ERR Wrong command", client->Command("BOGUS"));
  EXPECT_EQ("<closed>", client->Line());
  client.reset();
  WaitForSessions();
  EXPECT_EQ(1, services->started.load());
  EXPECT_EQ(1, services->ended.load());
}

}  // namespace
