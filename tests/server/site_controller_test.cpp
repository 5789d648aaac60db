// Site listeners on loopback: the site record from the site key, the start passes over the
// "Addresses" entries, the refusals before a session exists (busy, disk full, the single
// administration session), a port in use, and a site without SMTP and POP3 listeners. Listeners
// ask for their configured ports; the test socket table binds ephemeral ones instead.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "MD5.h"
#include "SystemInfo.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/AdminConnectionRoom.h"
#include "support/RawPeer.h"
#include "support/engine/EngineFixture.h"
#include "support/SpinWait.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

struct Entry {
  uint32_t address;
  uint16_t smtp, pop3, admin;
};

std::vector<uint8_t> AddressesValue(const std::vector<Entry>& entries) {
  std::vector<uint8_t> v;
  for (const Entry& e : entries) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(e.address >> (8 * i)));
    for (uint16_t port : {e.smtp, e.pop3, e.admin}) {
      v.push_back(static_cast<uint8_t>(port));
      v.push_back(static_cast<uint8_t>(port >> 8));
    }
  }
  return v;
}

// A session that keeps its connection until the peer closes it or the session is stopped. Each
// records its thread's handle, so that a test can wait until the thread has let go of everything.
class HeldSession : public TCPClientThread {
 public:
  void run() override {
    uint8_t byte;
    while (Socket()->ReadBytes(&byte, 1) > 0) {
    }
  }
  static bool WaitForAll() {
    std::vector<ThreadHandleRef> handles;
    {
      std::lock_guard<std::mutex> lock(s_lock);
      handles.swap(s_handles);
    }
    return WaitForThreads(handles, 30000);
  }

 protected:
  void preRun() override {
    std::lock_guard<std::mutex> lock(s_lock);
    s_handles.push_back(ThreadHandle());
  }

 private:
  static inline std::mutex s_lock;
  static inline std::vector<ThreadHandleRef> s_handles;
};

class HeldSMTPListener : public ServerThread_SMTP {
 public:
  using ServerThread_SMTP::ServerThread_SMTP;
  TCPThreadObject* CreateSession() override { return new HeldSession(); }
};

class SiteControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_threadsBefore = ThreadCount(); }
  // Sessions leave their groups just before their thread lets go of them: wait until every thread
  // started here is gone, so that none still uses the socket table when it goes.
  void TearDown() override {
    Site().StopListeners();
    EXPECT_TRUE(SpinUntil([&] { return ThreadCount() <= m_threadsBefore; }));
  }
  static size_t ThreadCount() {
    std::error_code ec;
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
                                std::filesystem::directory_iterator()));
  }

  // Writes the address entries (no value at all for a null list) and the domain into the site key.
  void WriteSiteKey(const std::vector<uint8_t>* addresses, const char* domain = "Example.TEST") {
    HKEY key = m_engine.SiteKey();
    SystemInfo::RegWriteString(key, "DomainName", domain);
    if (addresses)
      SystemInfo::RegWriteBinary(key, "Addresses", addresses->data(), uint32_t(addresses->size()));
    else
      RegDeleteValue(key, "Addresses");
  }
  void WriteSiteKey(const std::vector<Entry>& entries) {
    const std::vector<uint8_t> value = AddressesValue(entries);
    WriteSiteKey(&value);
  }
  uint32_t ReadRunning() {
    RegKeyHolder key;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key.out()) != REG_OK) return 99;
    uint32_t value = 98;
    SystemInfo::RegReadDword(key.get(), "Running", value);
    return value;
  }
  // The listener lines of the trace, in order.
  std::vector<std::string> ListenerLines() {
    std::vector<std::string> lines;
    for (const std::string& t : m_trace.Texts())
      if (t.rfind("Create ", 0) == 0 || t.rfind("Cannot create ", 0) == 0) lines.push_back(t);
    return lines;
  }
  SiteController& Site() { return m_engine->Site(); }

  EngineFixture m_engine;
  VirtualAgent* m_agent = &m_engine.Agent();
  TraceCapture m_trace;
  ScopedWinsockRoutes m_routes;
  size_t m_threadsBefore = 0;
};

TEST(AddressEntries, ParseAndPass) {
  const std::vector<uint8_t> two = AddressesValue({{0xC0A8010A, 2525, 2110, 2417}, {0, 0, 0, 0}});
  std::vector<uint8_t> fifteen(15, 0x11);
  std::vector<uint8_t> empty;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* value;
    std::vector<Entry> entries;
  } cases[] = {
      {"missing", nullptr, {{0, 0, 0, 0}}},
      {"empty", &empty, {{0, 0, 0, 0}}},
      {"15 bytes", &fifteen, {{0, 0, 0, 0}}},
      {"two entries", &two, {{0xC0A8010A, 2525, 2110, 2417}, {0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<IP_Pair> got = ParseAddressEntries(c.value);
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].address, c.entries[i].address);
      EXPECT_EQ(got[i].smtpPort, c.entries[i].smtp);
      EXPECT_EQ(got[i].pop3Port, c.entries[i].pop3);
      EXPECT_EQ(got[i].adminPort, c.entries[i].admin);
    }
  }
  struct PassCase {
    Entry entry;
    int pass;
  } passes[] = {
      {{0x7F000003, 2525, 2110, 0}, 0}, {{0x7F000003, 2525, 0, 0}, 1}, {{0x7F000003, 0, 2110, 0}, 2},
      {{0x7F000003, 0, 0, 0}, 3},       {{0, 2525, 2110, 0}, 4},        {{0, 0, 0, 0xFFFF}, 7},
      {{0, 0xFFFF, 0, 0}, 5},  // 0xFFFF is not a default port
  };
  for (const PassCase& c : passes) {
    IP_Pair p;
    p.address = c.entry.address;
    p.smtpPort = c.entry.smtp;
    p.pop3Port = c.entry.pop3;
    p.adminPort = c.entry.admin;
    EXPECT_EQ(AddressEntryPass(p), c.pass) << std::hex << c.entry.address << std::dec << " " << c.entry.smtp
                                            << " " << c.entry.pop3;
  }
}

TEST_F(SiteControllerTest, PassesStartSpecificEntriesFirstAndTheAllDefaultEntryLast) {
  // Entry order in the value: all-default, default ports on 127.0.0.4, explicit ports on 127.0.0.3,
  // explicit SMTP with default POP3 on 127.0.0.5.
  for (const char* a : {"0.0.0.0"})
    for (uint16_t p : {25, 110, 2417}) m_routes.AddListenRoute(a, p);
  for (uint16_t p : {25, 110, 2417}) m_routes.AddListenRoute("127.0.0.4", p);
  for (uint16_t p : {2525, 2110, 2418}) m_routes.AddListenRoute("127.0.0.3", p);
  for (uint16_t p : {2526, 110}) m_routes.AddListenRoute("127.0.0.5", p);
  WriteSiteKey({{0, 0, 0, 0}, {0x7F000004, 0, 0, 0}, {0x7F000003, 2525, 2110, 2418}, {0x7F000005, 2526, 0, 0xFFFF}});

  ASSERT_TRUE(Site().StartListeners());
  const std::vector<std::string> expected = {
      // pass 0
      "Create ADMIN server at 7f000003:2418", "Create SMTP server at 7f000003:2525",
      "Create POP3 server at 7f000003:2110",
      // pass 1
      "Create SMTP server at 7f000005:2526", "Create POP3 server at 7f000005:110",
      // pass 3
      "Create ADMIN server at 7f000004:2417", "Create SMTP server at 7f000004:25",
      "Create POP3 server at 7f000004:110",
      // pass 7
      "Create ADMIN server at 0:2417", "Create SMTP server at 0:25", "Create POP3 server at 0:110"};
  EXPECT_EQ(ListenerLines(), expected);
  EXPECT_EQ(Site().SMTPListenerCount(), 4u);
  EXPECT_EQ(Site().POP3ListenerCount(), 4u);
  EXPECT_EQ(Site().AdminListenerCount(), 3u);
  EXPECT_EQ(ReadRunning(), 1u);
  // Specific SMTP addresses become the server's own; the all-address listener adds nothing.
  for (uint32_t a : {0x7F000003u, 0x7F000004u, 0x7F000005u}) EXPECT_TRUE(m_agent->IsLocalAddress(a));
  EXPECT_FALSE(m_agent->IsLocalAddress(0));

  // Every configured address and port takes connections.
  struct Probe {
    const char* address;
    uint16_t port;
  } probes[] = {{"127.0.0.3", 2525}, {"127.0.0.3", 2110}, {"127.0.0.3", 2418}, {"127.0.0.5", 2526},
                {"127.0.0.5", 110},  {"127.0.0.4", 25},   {"0.0.0.0", 25},     {"0.0.0.0", 2417}};
  for (const Probe& p : probes) {
    const uint16_t bound = m_routes.BoundPort(p.address, p.port);
    ASSERT_NE(bound, 0) << p.address << ":" << p.port;
    in_addr a{};
    inet_pton(AF_INET, std::strcmp(p.address, "0.0.0.0") == 0 ? "127.0.0.9" : p.address, &a);
    LineClient client(bound, ntohl(a.s_addr));
    EXPECT_TRUE(client.connected()) << p.address << ":" << p.port;
  }

  Site().StopListeners();
  EXPECT_EQ(Site().SMTPListenerCount() + Site().POP3ListenerCount() + Site().AdminListenerCount(), 0u);
  LineClient late(m_routes.BoundPort("127.0.0.3", 2525), 0x7F000003);
  EXPECT_FALSE(late.connected());
}

TEST_F(SiteControllerTest, EntryRulesDecideWhichListenersStart) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool starts;
    std::vector<std::string> lines;
  } cases[] = {
      {"SMTP off, POP3 default", {{0x7F000003, 0xFFFF, 0, 0}}, true,
       {"Create ADMIN server at 7f000003:2417", "Create POP3 server at 7f000003:110"}},
      {"administration only", {{0x7F000003, 0xFFFF, 0xFFFF, 0}, {0x7F000004, 0xFFFF, 0xFFFF, 2418}}, false,
       {"Create ADMIN server at 7f000003:2417", "Create ADMIN server at 7f000004:2418"}},
      {"everything off", {{0x7F000003, 0xFFFF, 0xFFFF, 0xFFFF}}, false, {}},
  };
  for (const char* a : {"127.0.0.3", "127.0.0.4"})
    for (uint16_t p : {110, 2417, 2418}) m_routes.AddListenRoute(a, p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = ListenerLines().size();
    const int refusalsBefore = m_trace.Count("No SMTP or POP3 server could be started");
    WriteSiteKey(c.entries);
    EXPECT_EQ(Site().StartListeners(), c.starts);
    std::vector<std::string> lines = ListenerLines();
    lines.erase(lines.begin(), lines.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(ReadRunning(), c.starts ? 1u : 0u);
    EXPECT_EQ(m_trace.Count("No SMTP or POP3 server could be started") - refusalsBefore, c.starts ? 0 : 1);
    Site().StopListeners();
  }
}

TEST_F(SiteControllerTest, PortInUseIsTracedAndTheOtherListenersStillStart) {
  SmartRef<SocketServer> holder(new SocketServer());
  ASSERT_EQ(holder->Listen(0, 0x7F000005), 0);
  const uint16_t taken = holder->LocalPort();
  m_routes.AddListenRoute("127.0.0.5", 2110);
  m_routes.AddListenRoute("127.0.0.5", 2418);
  WriteSiteKey({{0x7F000005, taken, 2110, 2418}});

  ASSERT_TRUE(Site().StartListeners());
  char failed[96];
  std::snprintf(failed, sizeof failed, "Cannot create SMTP server at 7f000005:%d, error = %x", taken,
                unsigned(WSAEADDRINUSE));
  const std::vector<std::string> expected = {"Create ADMIN server at 7f000005:2418", failed,
                                             "Create POP3 server at 7f000005:2110"};
  EXPECT_EQ(ListenerLines(), expected);
  EXPECT_EQ(Site().SMTPListenerCount(), 0u);
  EXPECT_EQ(Site().POP3ListenerCount(), 1u);
  // A site that runs without SMTP says so.
  EXPECT_EQ(m_trace.Count("No SMTP server could be started: the site receives no mail, only POP3 runs"), 1);
  EXPECT_FALSE(m_agent->IsLocalAddress(0x7F000005));
  EXPECT_EQ(ReadRunning(), 1u);
  // The start's answer names the listener it runs without: the SMTP one of the first entry.
  EXPECT_EQ(Site().MissingListeners(), MissingListenerBit(0, SiteController::kSMTP));
  Site().StopListeners();
  holder.Reset();
  m_routes.AddListenRoute("127.0.0.5", taken);
  ASSERT_TRUE(Site().StartListeners());
  EXPECT_EQ(Site().MissingListeners(), 0u) << "a later start with every listener forgets the missing one";
}

TEST(MissingListenerBitTest, ThreeBitsPerEntryTheTenthSharedByTheRest) {
  EXPECT_EQ(MissingListenerBit(0, SiteController::kAdmin), 0x1u);
  EXPECT_EQ(MissingListenerBit(0, SiteController::kPOP3), 0x4u);
  EXPECT_EQ(MissingListenerBit(1, SiteController::kSMTP), 0x10u);
  EXPECT_EQ(MissingListenerBit(9, SiteController::kPOP3), 1u << 29);
  EXPECT_EQ(MissingListenerBit(15, SiteController::kPOP3), 1u << 29);
}

TEST_F(SiteControllerTest, SiteRecordFromTheSiteKey) {
  const std::vector<uint8_t> every = AddressesValue({{0, 0, 0, 0}});
  WriteSiteKey(&every, "Mail.Example.TEST\x01tail");
  ASSERT_TRUE(Site().LoadSite());
  VHostInfo site = Site().SiteRecord();
  EXPECT_EQ(site.name, "vhTest");
  EXPECT_EQ(site.domainName, "mail.example.test");
  EXPECT_EQ(site.mailPath, m_engine.MailPath());
  ASSERT_EQ(site.addresses.size(), 1u);
  EXPECT_EQ(site.addresses[0].address, 0u);
  EXPECT_EQ(site.addresses[0].smtpPort, 0);
  EXPECT_FALSE(site.running);
  // A missing NameHash is written as the digest of the name; a stored one is taken as it stands.
  uint8_t digest[16];
  Md5OfText("vhTest", digest);
  EXPECT_TRUE(std::equal(digest, digest + 16, site.nameHash));
  RegKeyHolder key;
  ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhTest", key.out()), REG_OK);
  std::vector<uint8_t> stored;
  ASSERT_EQ(SystemInfo::RegReadBinary(key.get(), "NameHash", stored), 0);
  EXPECT_EQ(stored, std::vector<uint8_t>(digest, digest + 16));

  const std::vector<uint8_t> other(16, 0xAB);
  SystemInfo::RegWriteBinary(key.get(), "NameHash", other.data(), 16);
  SystemInfo::RegWriteDword(key.get(), "Running", 1);
  ASSERT_TRUE(Site().LoadSite());
  site = Site().SiteRecord();
  EXPECT_TRUE(std::all_of(site.nameHash, site.nameHash + 16, [](uint8_t b) { return b == 0xAB; }));
  EXPECT_TRUE(site.running);

  // The statistics carry the digest once the listeners start.
  m_routes.AddListenRoute("0.0.0.0", 25);
  m_routes.AddListenRoute("0.0.0.0", 110);
  m_routes.AddListenRoute("0.0.0.0", 2417);
  ASSERT_TRUE(Site().StartListeners());
  SiteDigest expected;
  expected.fill(0xAB);
  EXPECT_EQ(m_agent->Statistics().GetSiteDigest(), expected);
}

TEST_F(SiteControllerTest, MissingSiteKeyFailsTheStart) {
  m_agent->SetSiteName("vhNoSuchSite");
  EXPECT_FALSE(Site().LoadSite());
  EXPECT_FALSE(Site().StartListeners());
  EXPECT_TRUE(ListenerLines().empty());
}

// Addresses stored with another type than its own are never taken for entries, nor for no value (every
// local address on the default ports): the start fails, naming the value and why, and nothing listens.
TEST_F(SiteControllerTest, AddressesOfAnotherTypeFailTheStart) {
  WriteSiteKey(nullptr);
  HKEY key = m_engine.SiteKey();
  ASSERT_EQ(0, SystemInfo::RegWriteString(key, "Addresses", "127.0.0.1:2525:2110:2417"));
  m_routes.AddListenRoute("0.0.0.0", 25);
  EXPECT_FALSE(Site().StartListeners());
  EXPECT_TRUE(ListenerLines().empty());
  EXPECT_EQ(1, m_trace.Count("Site value Addresses of " + RegKeyPath(key) +
                             " is stored as REG_SZ, not as REG_BINARY: the site does not know where to listen"));
}

// Addresses whose bytes are not whole entries (none at all among them) are never taken for every local
// address on the default ports: the start fails, naming the value, and nothing listens.
TEST_F(SiteControllerTest, AddressesThatAreNotWholeEntriesFailTheStart) {
  const struct {
    const char* what;
    size_t size;
  } cases[] = {{"9 bytes", 9}, {"no bytes", 0}, {"15 bytes", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> value(c.size, 0);
    WriteSiteKey(&value);
    for (uint16_t port : {25, 110, 2417}) m_routes.AddListenRoute("0.0.0.0", port);
    EXPECT_FALSE(Site().StartListeners());
    EXPECT_TRUE(ListenerLines().empty());
    EXPECT_EQ(1, m_trace.Count("Site value Addresses of " + RegKeyPath(m_engine.SiteKey()) + " holds " +
                               std::to_string(c.size) +
                               " bytes, not one or more whole 10-byte address entries: the site does not know "
                               "where to listen"));
  }
}

TEST_F(SiteControllerTest, MaximumReachesRunningListenersAndLaterOnes) {
  // Set before the listeners exist (as the site start applies its settings), then changed.
  Site().SetMaxConnections(0x80000003);
  for (uint16_t p : {25, 110, 2417}) m_routes.AddListenRoute("127.0.0.3", p);
  WriteSiteKey({{0x7F000003, 0, 0, 0}});
  ASSERT_TRUE(Site().StartListeners());
  auto maxima = [&] {
    std::vector<int32_t> out;
    for (auto& l : Site().SMTPListeners()) out.push_back(l->MaxChildren());
    for (auto& l : Site().POP3Listeners()) out.push_back(l->MaxChildren());
    for (auto& l : Site().AdminListeners()) out.push_back(l->MaxChildren());
    return out;
  };
  EXPECT_EQ(maxima(), (std::vector<int32_t>{3, 3, ServerThread_Admin::kMaxConnections}));
  // One peer address gets half the places, at least one; the administration listener has its own rule.
  auto perPeer = [&] {
    std::vector<int32_t> out;
    for (auto& l : Site().SMTPListeners()) out.push_back(l->MaxChildrenPerPeer());
    for (auto& l : Site().POP3Listeners()) out.push_back(l->MaxChildrenPerPeer());
    return out;
  };
  EXPECT_EQ(perPeer(), (std::vector<int32_t>{1, 1}));
  Site().SetMaxConnections(257);
  EXPECT_EQ(maxima(), (std::vector<int32_t>{257, 257, ServerThread_Admin::kMaxConnections}));
  EXPECT_EQ(perPeer(), (std::vector<int32_t>{128, 128}));
}

// The listener classes themselves, with a session that holds its connection.
class ListenerTest : public SiteControllerTest {
 protected:
  template <class Listener>
  uint16_t Start(Listener* listener) {
    m_routes.AddListenRoute("127.0.0.1", 2600);
    listener->SetAddress(kLoopback, 2600);
    EXPECT_EQ(listener->Listen(m_group.Get()), 0);
    m_listeners.push_back(SmartRef<TCPServerThreadWithGroup>::Share(listener));
    return m_routes.BoundPort("127.0.0.1", 2600);
  }
  // The sessions end before the socket table they use goes.
  void TearDown() override {
    m_group->StopAndWait(30000);
    for (auto& listener : m_listeners) EXPECT_TRUE(listener->Children()->StopAndWait(30000));
    EXPECT_TRUE(HeldSession::WaitForAll());
    SiteControllerTest::TearDown();
  }
  SmartRef<ThreadGroup> m_group{new ThreadGroup()};
  std::vector<SmartRef<TCPServerThreadWithGroup>> m_listeners;
};

TEST_F(ListenerTest, SMTPBusyPastTheMaximum) {
  SmartRef<HeldSMTPListener> listener(new HeldSMTPListener(*m_agent));
  listener->SetMaxChildren(1);
  const uint16_t port = Start(listener.Get());
  LineClient first(port);
  ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 1; }));
  LineClient second(port);
  EXPECT_EQ(second.ReadAll(), "421 System is too busy! Please try again later.\r\n");
}

TEST_F(ListenerTest, OnePeerAddressGetsBusyPastItsBound) {
  SmartRef<HeldSMTPListener> listener(new HeldSMTPListener(*m_agent));
  listener->SetMaxChildren(10);
  listener->SetMaxChildrenPerPeer(2);
  const uint16_t port = Start(listener.Get());
  LineClient first(port), second(port);
  ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 2; }));
  LineClient third(port);
  EXPECT_EQ(third.ReadAll(), "421 System is too busy! Please try again later.\r\n");
  // Another address is served beside them, up to its own bound.
  constexpr uint32_t kOther = 0x7F00000A;
  LineClient other(port, kLoopback, kOther), otherSecond(port, kLoopback, kOther);
  ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 4; }));
  EXPECT_EQ(listener->ChildrenOf(htonl(kOther)), 2u);
  EXPECT_EQ(listener->ChildrenOf(htonl(kLoopback)), 2u);
  LineClient otherThird(port, kLoopback, kOther);
  EXPECT_EQ(otherThird.ReadAll(), "421 System is too busy! Please try again later.\r\n");
}

TEST_F(ListenerTest, SMTPRefusesEveryConnectionWhileTheDiskIsFull) {
  m_agent->SetVolumeSpaceFunction([](const char*, uint64_t* available, uint64_t* total) {
    *available = 1;
    *total = 1000;
    return 0;
  });
  m_agent->CheckDiskSpace();
  ASSERT_TRUE(m_agent->IsDiskFull());
  SmartRef<HeldSMTPListener> listener(new HeldSMTPListener(*m_agent));
  const uint16_t port = Start(listener.Get());
  for (int i = 0; i < 2; ++i) {
    LineClient client(port);
    EXPECT_EQ(client.ReadAll(), "421 Storage is full. Please try again later.\r\n");
  }
  EXPECT_EQ(listener->Children()->Count(), 0u);

  // Space again: the next connection gets a session.
  m_agent->SetVolumeSpaceFunction([](const char*, uint64_t* available, uint64_t* total) {
    *available = 900;
    *total = 1000;
    return 0;
  });
  m_agent->CheckDiskSpace();
  LineClient client(port);
  EXPECT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 1; }));
}

TEST_F(ListenerTest, POP3BusyLineIsTraced) {
  class HeldPOP3Listener : public ServerThread_POP3 {
   public:
    using ServerThread_POP3::ServerThread_POP3;
    TCPThreadObject* CreateSession() override { return new HeldSession(); }
  };
  SmartRef<HeldPOP3Listener> listener(new HeldPOP3Listener(*m_agent));
  listener->SetMaxChildren(1);
  const uint16_t port = Start(listener.Get());
  LineClient first(port);
  ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 1; }));
  LineClient second(port);
  EXPECT_EQ(second.ReadAll(), "-ERR System too busy! Please try again later.\r\n");
  EXPECT_EQ(m_trace.Count("POP3 server is too busy"), 1);
}

TEST_F(ListenerTest, AdministrationConnectionsAreGreetedAtOnceUpToTheBoundInAll) {
  // Connections in their login hold no session place (ProControl takes it at the login). The
  // listener greets every connection at once up to its bound in all; the machine's own addresses,
  // which all its users share, have no bound of their own. Beyond the bound, the connection that
  // has waited longest for its login answer makes room once its grace has passed.
  Clock::ScopedFixedTime fixed(1800000000);
  SmartRef<ServerThread_Admin> listener(new ServerThread_Admin());
  listener->SetMaxChildren(50);  // stays
  EXPECT_EQ(listener->MaxChildren(), ServerThread_Admin::kMaxConnections);
  const uint16_t port = Start(listener.Get());
  auto connect = [&](uint32_t source) {
    auto c = std::make_unique<RawConnection>();
    EXPECT_TRUE(c->Connect(port, kLoopback, source));
    return c;
  };
  // Many more than another machine's address may hold come from 127.0.0.1 and 127.0.0.2.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < ServerThread_Admin::kMaxConnections; ++i) {
    held.push_back(connect(i % 2 ? kLoopback : kLoopback + 1));
    ASSERT_EQ(held.back()->Read(12).size(), 12u) << i;
  }
  EXPECT_EQ(listener->Room()->Count(), uint32_t(ServerThread_Admin::kMaxConnections));
  EXPECT_GT(listener->Room()->CountOf(htonl(kLoopback)), uint32_t(ServerThread_Admin::kMaxConnectionsPerPeer));

  // Full: the next one is greeted once the first has had its grace, and takes its place.
  held.push_back(connect(kLoopback));
  Clock::Advance(std::chrono::milliseconds(AdminConnectionRoom::kGraceMs));
  ASSERT_EQ(held.back()->Read(12).size(), 12u);
  EXPECT_TRUE(held[0]->ClosedWithoutData());
  EXPECT_EQ(listener->Room()->Count(), uint32_t(ServerThread_Admin::kMaxConnections));
}

TEST_F(ListenerTest, POP3SessionCountReturnsToZeroWhenSessionsEnd) {
  SmartRef<ServerThread_POP3> listener(new ServerThread_POP3(*m_agent));
  const uint16_t port = Start(listener.Get());
  for (int i = 0; i < 3; ++i) {
    LineClient client(port);
    EXPECT_TRUE(client.connected());
  }
  // The listener may not have taken the last connection yet when the clients are gone: wait for both.
  EXPECT_TRUE(SpinUntil([&] { return listener->Children()->Count() == 0 && m_agent->POP3SessionCount() == 0; }))
      << m_agent->POP3SessionCount();
}

}  // namespace
