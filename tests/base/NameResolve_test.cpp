// The resolver against a scripted DNS server on loopback: MX order, no MX, the suffix walk that only
// NXDOMAIN starts, malformed and truncated answers, a server that never answers, the path choice
// (system library, explicit server), the system library's result mapping, and host lookups.
#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Clock.h"
#include "DnsApi.h"
#include "NameResolve.h"
#include "Pause.h"
#include "SocketObject.h"
#include "DnsQuestions.h"
#include "support/FakeDnsServer.h"
#include "support/ScopedDnsApi.h"
#include "support/SpinWait.h"
#include "support/WinsockRoutes.h"

using namespace std::string_literals;
using Record = FakeDnsServer::Record;
using Reply = FakeDnsServer::Reply;

namespace {

const uint32_t kFakeServerHost = 0x7F000002;  // 127.0.0.2, where fake peers live

class NameResolveTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.Start());
    // The resolver dials port 53; the route takes it to the fake server's real port.
    routes_.AddRoute("127.0.0.2", 53, "127.0.0.2", dns_.Port());
    char tmpl[] = "/tmp/qv-resolv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    previousApi_ = SetDnsApi(nullptr);
    LocalDomainList.clear();
    LocalDomainSuffix = DNSSuffix();
    ResumeDnsQueries();
  }
  void TearDown() override {
    SetDnsApi(previousApi_);
    SetSystemDnsServers({});
    DNSList::SetConfigurationPath(nullptr);
    LocalDomainList.clear();
    LocalDomainSuffix = DNSSuffix();
    ResumeDnsQueries();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // A resolver configuration naming the fake server, with a search list.
  void WriteResolvConf(const std::string& text) {
    std::string path = dir_ + "/resolv.conf";
    std::ofstream(path) << text;
    DNSList::SetConfigurationPath(path.c_str());
  }

  int LookupExplicit(const char* domain, GarbageMXHosts& hosts) {
    NameResolve resolver;
    resolver.Init(&kFakeServerHost);
    return resolver.LookupMX(domain, hosts);
  }

  static Reply MxReply(std::vector<Record> answers) {
    Reply reply;
    reply.answers = std::move(answers);
    return reply;
  }

  ScopedPauseHook instantPauses_{[](uint32_t) { return true; }};
  FakeDnsServer dns_{"127.0.0.2"};
  ScopedWinsockRoutes routes_;
  std::string dir_;
  const DnsApiTable* previousApi_ = nullptr;
};

TEST_F(NameResolveTest, MailHostsComeInPreferenceOrder) {
  dns_.Set("example.com", 15,
           MxReply({{"example.com", 15, 300, 30, "c.example.com", ""},
                    {"example.com", 15, 300, 10, "A.Example.COM", ""},
                    {"a.example.com", 1, 300, 0, "", "192.0.2.1"},
                    {"example.com", 15, 300, 20, "b.example.com", ""}}));
  GarbageMXHosts hosts;
  ASSERT_EQ(LookupExplicit("example.com", hosts), kLookupFound);
  ASSERT_EQ(hosts.Count(), 3);  // the A record is not a mail host
  EXPECT_EQ(hosts[0].target, "a.example.com");
  EXPECT_EQ(hosts[0].preference, 10);
  EXPECT_EQ(hosts[1].target, "b.example.com");
  EXPECT_EQ(hosts[2].target, "c.example.com");
  for (const MXHost& host : hosts.hosts) EXPECT_EQ(host.type, kDnsTypeMX);

  auto queries = dns_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "example.com");
  EXPECT_EQ(queries[0].type, 15);
  EXPECT_TRUE(queries[0].tcp);
  // The code dialled port 53 of the configured server.
  auto connects = routes_.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].address, kFakeServerHost);
  EXPECT_EQ(connects[0].port, 53);
}

TEST_F(NameResolveTest, NoMailHostMeansNothingFound) {
  // NODATA: the name exists, no MX (an SOA in the authority section).
  Reply nodata;
  nodata.authorities = {{"nomx.example", 6, 300, 0, "", ""}};
  dns_.Set("nomx.example", 15, nodata);
  // An answer that holds only other record types.
  dns_.Set("aonly.example", 15, MxReply({{"aonly.example", 1, 300, 0, "", "192.0.2.9"}}));
  // A CNAME without MX behind it.
  dns_.Set("alias.example", 15, MxReply({{"alias.example", 5, 300, 0, "target.example", ""}}));
  for (const char* domain : {"nomx.example", "aonly.example", "alias.example"}) {
    GarbageMXHosts hosts;
    EXPECT_EQ(LookupExplicit(domain, hosts), kLookupNothing) << domain;
    EXPECT_EQ(hosts.Count(), 0) << domain;
  }
}

TEST_F(NameResolveTest, OnlyANonexistentNameIsRetriedWithSuffixes) {
  WriteResolvConf("nameserver 127.0.0.2\nsearch corp.example other.example\n");
  InitLocalDomain("mail.corp.example");
  NameResolve resolver;
  EXPECT_EQ(resolver.Init(nullptr), 2);  // two search-list suffixes
  ASSERT_EQ(resolver.List().servers.size(), 1u);
  GarbageMXHosts hosts;
  EXPECT_EQ(resolver.LookupMX("nosuch.example", hosts), kLookupNothing);
  std::vector<std::string> asked;
  for (const auto& q : dns_.Queries()) asked.push_back(q.name);
  EXPECT_EQ(asked, (std::vector<std::string>{"nosuch.example", "nosuch.example.mail.corp.example",
                                             "nosuch.example.corp.example", "nosuch.example.example",
                                             "nosuch.example.corp.example", "nosuch.example.example",
                                             "nosuch.example.other.example", "nosuch.example.example"}));

  // A name that exists without MX is not suffixed.
  dns_.Set("nomx.example", 15, Reply());
  const size_t before = dns_.QueryCount();
  EXPECT_EQ(resolver.LookupMX("nomx.example", hosts), kLookupNothing);
  EXPECT_EQ(dns_.QueryCount(), before + 1);
}

// An answer over TCP trickled a byte at a time: the whole answer has one time, counted from the
// start of its reading on the project clock (moved on after each byte taken, nothing waits for real).
TEST_F(NameResolveTest, ATrickledAnswerHasOneTime) {
  routes_.CountReceived();
  Clock::ScopedFixedTime time(1800000000);
  struct Case {
    const char* name;
    double step;  // time-outs per byte
    int result;
  };
  for (const Case& c : std::vector<Case>{{"a byte every fifth of the time", 0.2, kLookupFailed},
                                         {"all bytes within the time", 0.01, kLookupFound}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SmartRef<SocketObject> socket(new SocketObject());
    socket->Attach(fds[0], 0);
    socket->SetTimeout(600000);  // never waited for real
    const std::string answer = "\x00\x1e"s + std::string(30, 'x');
    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    routes_.ResetReceived();
    std::thread reader([&] {
      NameResolve resolver;
      std::vector<uint8_t> bytes;
      result = resolver.Exchange(socket.Get(), {0, 1, 2}, bytes);
      done = true;
    });
    for (size_t i = 0; i < answer.size() && !done; ++i) {
      ASSERT_EQ(::send(fds[1], answer.data() + i, 1, MSG_NOSIGNAL), 1);
      ASSERT_TRUE(SpinUntil([&] { return routes_.Received() >= i + 1 || done; }));
      Clock::Advance(std::chrono::milliseconds(int64_t(600000 * c.step)));
    }
    reader.join();
    EXPECT_EQ(result.load(), c.result);
    ::close(fds[1]);
  }
}

TEST_F(NameResolveTest, ServerFailureReportsAServerError) {
  Reply servfail;
  servfail.rcode = 2;
  dns_.SetDefault(servfail);
  GarbageMXHosts hosts;
  EXPECT_EQ(LookupExplicit("broken.example", hosts), kLookupServerError);
}

// A query that got no usable answer is a failure of the lookup (tried again later), whatever the
// later queries of the walk say about other names; only an answer about the name asked says that
// it has no MX.
TEST_F(NameResolveTest, AFailureIsNotTurnedIntoNothingFound) {
  Reply servfail;
  servfail.rcode = 2;
  Reply nxdomain;
  nxdomain.rcode = 3;
  Reply empty;  // a TCP answer of no bytes at all
  empty.tcpLengthOverride = 0;
  struct Case {
    const char* name;
    std::string resolvConf;  // empty: the explicit server
    std::string domain;
    std::vector<std::pair<std::string, Reply>> replies;
    Reply fallback;
    int result;
    std::vector<std::string> asked;
  };
  Reply refused;
  refused.rcode = 5;
  Reply truncated;
  truncated.truncated = true;
  truncated.answers = {{"a.example", 15, 300, 10, "mx.a.example", ""}};
  Reply forged = truncated;  // the answer to another query
  forged.truncated = false;
  forged.raw = FakeDnsServer::Compose(0x4321, "a.example", 15, forged);
  forged.patchId = false;
  Reply unreadable;
  unreadable.raw = "\x12\x34\x81\x80\x00\x01\x00\x05"s;  // a header cut short
  // The name with the local domain has a mail host: a walk that started on a failure would take it.
  const std::vector<std::pair<std::string, Reply>> suffixed = {
      {"a.example.corp.example", MxReply({{"a.example.corp.example", 15, 300, 10, "mx.wrong.example", ""}})}};
  const std::vector<Case> cases = {
      {"server failure", "", "a.example", {{"a.example", servfail}}, nxdomain, kLookupServerError, {"a.example"}},
      {"refused", "", "a.example", {{"a.example", refused}}, nxdomain, kLookupServerError, {"a.example"}},
      {"truncated", "", "a.example", {{"a.example", truncated}}, nxdomain, kLookupMalformed, {"a.example"}},
      {"an answer to another query", "", "a.example", {{"a.example", forged}}, nxdomain, kLookupMalformed,
       {"a.example"}},
      {"an unreadable answer", "", "a.example", {{"a.example", unreadable}}, nxdomain, kLookupMalformed,
       {"a.example"}},
      {"an empty answer", "", "a.example", {{"a.example", empty}}, nxdomain, kLookupMalformed, {"a.example"}},
      // A failure of a suffixed name, after the name itself did not exist, is a failure as well.
      {"unknown name, then a server failure of the suffixed one", "", "b.example",
       {{"b.example", nxdomain}, {"b.example.corp.example", servfail}}, nxdomain, kLookupServerError,
       {"b.example", "b.example.corp.example"}},
      // Answers that the name does not exist walk the suffixes; the last ends the lookup.
      {"unknown name, a second server down", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n", "d.example", {},
       nxdomain, kLookupNothing, {"d.example", "d.example.corp.example", "d.example.example"}},
  };
  for (const auto& [name, reply] : suffixed) dns_.Set(name, 15, reply);
  routes_.RefuseRoute("127.0.0.3", 53);
  LocalDomainSuffix.Assign("corp.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns_.SetDefault(c.fallback);
    for (const auto& [name, reply] : c.replies) dns_.Set(name, 15, reply);
    NameResolve resolver;
    if (c.resolvConf.empty()) {
      resolver.Init(&kFakeServerHost);
    } else {
      WriteResolvConf(c.resolvConf);
      resolver.Init(nullptr);
    }
    const size_t before = dns_.QueryCount();
    GarbageMXHosts hosts;
    EXPECT_EQ(resolver.LookupMX(c.domain.c_str(), hosts), c.result);
    const auto queries = dns_.Queries();
    std::vector<std::string> asked;
    for (size_t i = before; i < queries.size(); ++i) asked.push_back(queries[i].name);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(NameResolveTest, MalformedAndTruncatedAnswersFailCleanly) {
  // An answer record whose owner is a pointer to itself.
  Reply loop;
  loop.raw = "\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00"s + "\4loop\7example\0\0\x0f\0\x01"s +
             "\xc0\x1d"s + "\x00\x0f\x00\x01\x00\x00\x00\x3c\x00\x04\x00\x0a\xc0\x1d"s;
  dns_.Set("loop.example", 15, loop);

  // Two answers announced, one present.
  Reply shortReply = MxReply({{"cut.example", 15, 300, 10, "mx.cut.example", ""}});
  std::string full = FakeDnsServer::Compose(0x1234, "cut.example", 15, shortReply);
  full[7] = 2;
  Reply cut;
  cut.raw = full;
  dns_.Set("cut.example", 15, cut);

  // The TCP length promises more than the server sends before closing.
  Reply promise = MxReply({{"promise.example", 15, 300, 10, "mx.promise.example", ""}});
  promise.tcpLengthOverride = 400;
  dns_.Set("promise.example", 15, promise);

  // The server marks its answer as truncated.
  Reply tc = MxReply({{"tc.example", 15, 300, 10, "mx.tc.example", ""}});
  tc.truncated = true;
  dns_.Set("tc.example", 15, tc);

  // Eleven bytes.
  Reply tiny;
  tiny.raw = std::string("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00", 11);
  dns_.Set("tiny.example", 15, tiny);

  // Not the answer to our query (another id).
  Reply other = MxReply({{"other.example", 15, 300, 10, "mx.other.example", ""}});
  other.raw = FakeDnsServer::Compose(0x4321, "other.example", 15, other);
  other.patchId = false;
  dns_.Set("other.example", 15, other);

  struct {
    const char* domain;
    int result;
  } cases[] = {{"loop.example", kLookupMalformed},   {"cut.example", kLookupMalformed},
               {"promise.example", kLookupFailed},   {"tc.example", kLookupMalformed},
               {"tiny.example", kLookupMalformed},   {"other.example", kLookupMalformed}};
  for (const auto& c : cases) {
    GarbageMXHosts hosts;
    EXPECT_EQ(LookupExplicit(c.domain, hosts), c.result) << c.domain;
    EXPECT_EQ(hosts.Count(), 0) << c.domain;
  }
}

TEST_F(NameResolveTest, CancelCutsOffAServerThatNeverAnswers) {
  Reply silent;
  silent.silent = true;
  dns_.Set("slow.example", 15, silent);
  std::atomic<int> result{99};
  std::thread lookup([&] {
    GarbageMXHosts hosts;
    result = LookupExplicit("slow.example", hosts);
  });
  // Not an assertion: the cancel and the join below end the lookup thread on every path.
  EXPECT_TRUE(SpinUntil([&] { return dns_.HeldConnections() == 1; }));
  EXPECT_EQ(DnsQueriesInProgress(), 1u);
  CancelDnsQueries();
  lookup.join();
  EXPECT_EQ(result.load(), kLookupFailed);
  EXPECT_EQ(DnsQueriesInProgress(), 0u);

  // Later queries fail at once without connecting; a second cancel changes nothing.
  CancelDnsQueries();
  size_t connections = dns_.Connections();
  GarbageMXHosts hosts;
  EXPECT_EQ(LookupExplicit("example.com", hosts), kLookupFailed);
  EXPECT_EQ(dns_.Connections(), connections);
  EXPECT_EQ(routes_.Connects().size(), 1u);
}

TEST_F(NameResolveTest, NoServerKnownMeansNothingFound) {
  WriteResolvConf("# no servers\n");
  NameResolve resolver;
  resolver.Init(nullptr);
  EXPECT_FALSE(resolver.IsAvailable());
  GarbageMXHosts hosts;
  EXPECT_EQ(resolver.LookupMX("example.com", hosts), kLookupNothing);
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(NameResolveTest, UnreachableServerIsANetworkFailure) {
  routes_.RefuseRoute("127.0.0.3", 53);
  const uint32_t unreachable = 0x7F000003;
  NameResolve resolver;
  resolver.Init(&unreachable);
  GarbageMXHosts hosts;
  EXPECT_EQ(resolver.LookupMX("example.com", hosts), kLookupFailed);
}

// ---- the system library path ----

struct CountingApi {
  static inline std::atomic<int> calls{0};
  static inline int status = 0;
  static int Query(const char*, uint16_t, DnsRecordList** result) {
    ++calls;
    *result = nullptr;
    if (status != 0) return status;
    *result = new DnsRecordList;
    (*result)->records = {{"d.example", 15, 60, "mx2.d.example", kMXNoAddress, 20},
                          {"d.example", 15, 60, "mx1.d.example", kMXNoAddress, 10},
                          {"d.example", 5, 60, "x.example", kMXNoAddress, kMXNoPreference}};
    return 0;
  }
  static void Free(DnsRecordList* list) { delete list; }
};
const DnsApiTable kCountingTable = {CountingApi::Query, CountingApi::Free};

TEST_F(NameResolveTest, SystemLibraryResultsAndRetries) {
  SetDnsApi(&kCountingTable);
  struct {
    int status;
    int result;
    int calls;
  } cases[] = {
      {0, kLookupFound, 1},
      // A definite answer is taken at once; only one that said nothing for sure is asked again.
      {kDnsErrorNameError, kLookupNothing, 1},
      {kDnsInfoNoRecords, kLookupNothing, 1},
      {kDnsErrorTimeout, kLookupServerError, 2},
      {kDnsErrorServerFailure, kLookupServerError, 2},
      {kDnsErrorBadPacket, kLookupNoServer, 2},
      {kDnsErrorRefused, kLookupNoServer, 2},
  };
  for (const auto& c : cases) {
    CountingApi::calls = 0;
    CountingApi::status = c.status;
    NameResolve resolver;  // never initialised: the system library alone answers
    EXPECT_TRUE(resolver.IsAvailable());
    GarbageMXHosts hosts;
    EXPECT_EQ(resolver.LookupMX("d.example", hosts), c.result) << c.status;
    EXPECT_EQ(CountingApi::calls.load(), c.calls) << c.status;
    if (c.result == kLookupFound) {
      ASSERT_EQ(hosts.Count(), 2);
      EXPECT_EQ(hosts[0].target, "mx1.d.example");
      EXPECT_EQ(hosts[1].target, "mx2.d.example");
    }
  }
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(NameResolveTest, ExplicitServerIsAskedEvenWithTheSystemLibrary) {
  SetDnsApi(&kCountingTable);
  CountingApi::calls = 0;
  CountingApi::status = 0;
  dns_.Set("example.com", 15, MxReply({{"example.com", 15, 300, 5, "own.example.com", ""}}));
  GarbageMXHosts hosts;
  ASSERT_EQ(LookupExplicit("example.com", hosts), kLookupFound);
  ASSERT_EQ(hosts.Count(), 1);
  EXPECT_EQ(hosts[0].target, "own.example.com");
  EXPECT_EQ(CountingApi::calls.load(), 0);
}

TEST_F(NameResolveTest, LibresolvPathAgainstTheFakeServer) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = dns_.AddressNet();
  server.sin_port = htons(dns_.Port());
  SetSystemDnsServers({server});
  BindDnsApi();

  dns_.Set("example.com", 15,
           MxReply({{"example.com", 15, 300, 20, "b.example.com", ""},
                    {"example.com", 15, 300, 10, "a.example.com", ""}}));
  // Too big for UDP: the library asks again over TCP.
  Reply big = MxReply({{"big.example", 15, 300, 10, "mx.big.example", ""}});
  big.udpTruncated = true;
  dns_.Set("big.example", 15, big);
  Reply nodata;
  dns_.Set("nomx.example", 15, nodata);

  NameResolve resolver;
  GarbageMXHosts hosts;
  ASSERT_EQ(resolver.LookupMX("example.com", hosts), kLookupFound);
  ASSERT_EQ(hosts.Count(), 2);
  EXPECT_EQ(hosts[0].target, "a.example.com");
  EXPECT_EQ(hosts[1].target, "b.example.com");
  EXPECT_FALSE(dns_.Queries().back().tcp);

  ASSERT_EQ(resolver.LookupMX("big.example", hosts), kLookupFound);
  ASSERT_EQ(hosts.Count(), 1);
  EXPECT_EQ(hosts[0].target, "mx.big.example");
  EXPECT_TRUE(dns_.Queries().back().tcp);

  size_t before = dns_.QueryCount();
  EXPECT_EQ(resolver.LookupMX("nosuch.example", hosts), kLookupNothing);
  EXPECT_EQ(dns_.QueryCount() - before, 1u);  // as given, once: a definite answer, never with a suffix
  for (size_t i = before; i < dns_.QueryCount(); ++i) EXPECT_EQ(dns_.Queries()[i].name, "nosuch.example");
  EXPECT_EQ(resolver.LookupMX("nomx.example", hosts), kLookupNothing);
}

// ---- name-server list, local domain, host lookups ----

TEST(DNSListTest, ServersAreFilteredAndKeptInOrder) {
  DNSList list;
  list.AddServers("10.0.0.1,10.0.0.1 0.0.0.0");
  ASSERT_EQ(list.servers.size(), 1u);
  EXPECT_EQ(list.servers[0], inet_addr("10.0.0.1"));
  list.AddServers("\t10.0.0.2\r\n255.255.255.255,junk 10.0.0.1 10.0.0.3");
  ASSERT_EQ(list.servers.size(), 3u);
  EXPECT_EQ(list.servers[1], inet_addr("10.0.0.2"));
  EXPECT_EQ(list.servers[2], inet_addr("10.0.0.3"));
  EXPECT_EQ(list.AddSearchList("a.example,b.example bad..name"), 2);
  EXPECT_EQ(list.searchList[1].LabelCount(), 2);

  const uint32_t explicitServer = 0x0A000009;
  EXPECT_EQ(list.Init(&explicitServer), 0);
  ASSERT_EQ(list.servers.size(), 1u);
  EXPECT_EQ(list.servers[0], inet_addr("10.0.0.9"));
  EXPECT_TRUE(list.searchList.empty());
}

TEST(LocalDomainTest, HostNameAndDomain) {
  LocalDomainList.clear();
  SetLocalHostName("Mail.Example.COM");
  EXPECT_EQ(LocalHostName(), "mail.example.com");
  SetLocalHostName("  ");
  EXPECT_EQ(LocalHostName(), "localhost");
  LocalDomainList = {"First.Example", "second.example"};
  SetLocalHostName(nullptr);
  EXPECT_EQ(LocalHostName(), "first.example");
  LocalDomainList.clear();
  InitLocalDomain("mx.example.org");
  ASSERT_EQ(LocalDomainList.size(), 1u);
  EXPECT_EQ(LocalDomainList[0], "mx.example.org");
  EXPECT_EQ(LocalDomainSuffix.LabelCount(), 3);
  LocalDomainList.clear();
  LocalDomainSuffix = DNSSuffix();
}

TEST(HostLookupTest, AddressLiterals) {
  struct {
    const char* text;
    const char* address;  // null: not a literal
  } cases[] = {
      {"  [10.1.2.3]", "10.1.2.3"}, {"[10.1.2.3]", "10.1.2.3"}, {"10.1.2.3", nullptr},
      {"[10.1.2.3", nullptr},       {"[10.1.2.3]x", nullptr},   {"[]", nullptr},
      {"[host.example]", nullptr},  {nullptr, nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseAddressLiteral(c.text), c.address ? inet_addr(c.address) : 0xFFFFFFFFu)
        << (c.text ? c.text : "(null)");
  std::string long_literal = "[" + std::string(251, '1') + "]";
  EXPECT_EQ(ParseAddressLiteral(long_literal.c_str()), 0xFFFFFFFFu);

  char buffer[16];
  char* end = FormatAddress(0x0A010203, buffer);
  EXPECT_STREQ(buffer, "10.1.2.3");
  EXPECT_EQ(end, buffer + 8);
  const uint8_t bytes[4] = {192, 0, 2, 255};
  FormatAddressBytes(bytes, buffer);
  EXPECT_STREQ(buffer, "192.0.2.255");
}

// Host lookups through a socket table whose resolver functions are scripted.
struct ScriptedHosts {
  static int GetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
    std::string name = node;
    if (name == "fail.example") return EAI_FAIL;
    if (name == "later.example") return EAI_AGAIN;
    if (name != "two.example") return EAI_NONAME;
    auto* second = new addrinfo{};
    auto* first = new addrinfo{};
    for (auto [ai, address] : {std::pair{first, "192.0.2.1"}, std::pair{second, "192.0.2.2"}}) {
      auto* sa = new sockaddr_in{};
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = inet_addr(address);
      ai->ai_family = AF_INET;
      ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
      ai->ai_addrlen = sizeof *sa;
    }
    first->ai_canonname = strdup("Two.Example");
    first->ai_next = second;
    *res = first;
    return 0;
  }
  static void FreeAddrInfo(addrinfo* ai) {
    while (ai) {
      addrinfo* next = ai->ai_next;
      delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      free(ai->ai_canonname);
      delete ai;
      ai = next;
    }
  }
  static int GetNameInfo(const sockaddr* sa, socklen_t, char* host, socklen_t hostLength, char*, socklen_t, int) {
    if (reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr != inet_addr("192.0.2.1")) return EAI_NONAME;
    snprintf(host, hostLength, "%s", "Named.Example");
    return 0;
  }
};

TEST(HostLookupTest, ScriptedLookups) {
  ScopedWinsockRoutes routes;
  ScopedDnsApi dns(ScopedDnsApi::NoSuchNames());
  routes.table().getaddrinfo = ScriptedHosts::GetAddrInfo;
  routes.table().freeaddrinfo = ScriptedHosts::FreeAddrInfo;
  routes.table().getnameinfo = ScriptedHosts::GetNameInfo;

  std::vector<uint32_t> addresses{7};
  std::vector<std::string> names{"old"};
  ASSERT_EQ(ResolveHostAddresses("two.example", addresses, names), 0);
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0xC0000201, 0xC0000202}));
  EXPECT_EQ(names, (std::vector<std::string>{"Two.Example"}));
  EXPECT_EQ(ResolveHostAddresses("unknown.example", addresses, names), -1);
  EXPECT_TRUE(addresses.empty());
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(ResolveHostAddresses("fail.example", addresses, names), -2);
  // A lookup that failed for now is no answer that the name is unknown.
  EXPECT_EQ(ResolveHostAddresses("later.example", addresses, names), -2);

  std::string name;
  EXPECT_EQ(ResolveCanonicalName("two.example", name), 0);
  EXPECT_EQ(name, "Two.Example");
  EXPECT_EQ(ResolveCanonicalName("unknown.example", name), -1);

  ASSERT_EQ(ResolveHostOrLiteral("[10.0.0.1]", addresses, names), 0);
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0A000001}));
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(ResolveHostOrLiteral("10.0.0.1", addresses, names), -1);  // not a literal: a name
  ASSERT_EQ(ResolveHostOrDotted("10.0.0.1", addresses, names), 0);
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0A000001}));

  DescribeHostAddress("[192.0.2.1]", name, DnsQuestion::kRecipientLiteralName);
  EXPECT_EQ(name, "named.example");
  DescribeHostAddress("192.0.2.7", name, DnsQuestion::kRecipientLiteralName);
  EXPECT_EQ(name, "192.0.2.7");
  DescribeHostAddress("host.example", name, DnsQuestion::kRecipientLiteralName);
  EXPECT_EQ(name, "host.example");
}

}  // namespace
