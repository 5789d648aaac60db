// The resolver's paths against every kind of answer that holds no record (the fake DNS server): the
// own TCP client, the system library (libresolv) and the blocklist's UDP question each tell a sure
// "none" (NXDOMAIN, a whole "no data") from a failure, and read an answer whole whatever its size.
// The system library follows a resolver configuration rewritten while it runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DnsApi.h"
#include "DnsQuestions.h"
#include "NameResolve.h"
#include "Pause.h"
#include "SocketObject.h"
#include "support/DnsAnswerKinds.h"
#include "support/FakeDnsServer.h"
#include "support/ScopedDnsApi.h"
#include "support/ScopedTempDir.h"
#include "support/WinsockRoutes.h"

namespace {

using Record = FakeDnsServer::Record;
using Reply = FakeDnsServer::Reply;

const char* Outcome(int threeWay) {
  return threeWay == kDnsFound ? "found" : threeWay == kDnsNone ? "none" : "failed";
}

int FromLookup(int lookupResult) {
  return lookupResult == kLookupFound ? kDnsFound : lookupResult == kLookupNothing ? kDnsNone : kDnsFailed;
}

class DnsPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.Start());
    routes_.AddRoute("127.0.0.2", 53, "127.0.0.2", dns_.Port());
    std::ofstream(dir_.file("resolv.conf")) << "nameserver 127.0.0.2\n";
    SetResolverConfiguration(dir_.file("resolv.conf").c_str());
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = dns_.AddressNet();
    server.sin_port = htons(dns_.Port());
    SetSystemDnsServers({server});
    DefaultSocketTimeout = 300;
  }
  void TearDown() override {
    SetSystemDnsServers({});
    SetResolverConfiguration(nullptr);
    DefaultSocketTimeout = socketTimeout_;
  }

  const uint32_t socketTimeout_ = DefaultSocketTimeout.load();
  ScopedPauseHook instantPauses_{[](uint32_t) { return true; }};
  ScopedTempDir dir_;
  FakeDnsServer dns_{"127.0.0.2"};
  ScopedWinsockRoutes routes_;
};

TEST_F(DnsPathsTest, EveryPathTellsNoneFromFailure) {
  // Columns: the answers without records, then a found name and one whose answer is over 4096 bytes.
  struct Column {
    std::string name;
    Reply reply;
    int expected;
  };
  std::vector<Column> columns;
  for (const DnsAnswerKind& kind : DnsAnswerKinds())
    columns.push_back({kind.name, kind.reply, kind.sure ? kDnsNone : kDnsFailed});
  Reply found;
  found.answers.push_back({"host.example", 1, 60, 0, "", "192.0.2.9"});
  columns.push_back({"found", found, kDnsFound});
  Reply big;
  for (int i = 0; i < 300; ++i)
    big.answers.push_back({"host.example", 1, 60, 0, "", "192.0.2." + std::to_string(i % 250 + 1)});
  columns.push_back({"over 4096 bytes", big, kDnsFound});

  const struct {
    const char* name;
    std::function<int()> ask;
  } paths[] = {
      {"own client",
       [] {
         ScopedDnsApi none(nullptr);
         NameResolve resolver;
         resolver.Init(nullptr);
         std::vector<MXHost> records;
         return FromLookup(resolver.LookupRecords(kDnsTypeA, "host.example", records));
       }},
      {"system library",
       [] {
         ScopedDnsApi system(&SystemDnsApi());
         NameResolve resolver;
         resolver.Init(nullptr);
         std::vector<MXHost> records;
         return FromLookup(resolver.LookupRecords(kDnsTypeA, "host.example", records));
       }},
      {"blocklist question",
       [] {
         return AskAddressRecord(DnsQuestion::kBlocklist, "host.example", {inet_addr("127.0.0.2")}, 300);
       }},
  };
  for (const auto& path : paths) {
    for (const Column& column : columns) {
      SCOPED_TRACE(std::string(path.name) + ", " + column.name);
      dns_.Set("host.example", 1, column.reply);
      const size_t before = dns_.QueryCount();
      EXPECT_STREQ(Outcome(path.ask()), Outcome(column.expected));
      EXPECT_GT(dns_.QueryCount(), before) << "the fake server was not asked";
    }
  }
}

// The system library's state of a thread is made again when the resolver configuration changes: a
// file rewritten to name a working server is used from the next query on, on the same thread.
TEST(ResolverConfigurationTest, ARewrittenFileIsUsedAtTheNextQuery) {
  FakeDnsServer old{"127.0.0.2"}, fresh{"127.0.0.3"};
  ASSERT_TRUE(old.Start());
  ASSERT_TRUE(fresh.Start(old.Port()));
  Reply refused;
  refused.rcode = 5;
  old.SetDefault(refused);
  Reply found;
  found.answers.push_back({"host.example", 1, 60, 0, "", "192.0.2.9"});
  fresh.Set("host.example", 1, found);
  old.Set("host.example", 1, refused);

  ScopedTempDir dir;
  const std::string path = dir.file("resolv.conf");
  std::ofstream(path) << "nameserver 127.0.0.2\n";
  SetResolverConfiguration(path.c_str(), old.Port());
  ScopedDnsApi system(&SystemDnsApi());
  auto lookup = [] {
    NameResolve resolver;
    resolver.Init(nullptr);
    std::vector<MXHost> records;
    return resolver.LookupRecords(kDnsTypeA, "host.example", records);
  };

  EXPECT_NE(lookup(), kLookupFound);
  EXPECT_GT(old.QueryCount(), 0u);
  EXPECT_EQ(fresh.QueryCount(), 0u);
  // Rewritten in place, as an operator or a DHCP client does.
  std::ofstream(path, std::ios::trunc) << "# fixed\nnameserver 127.0.0.3\n";
  const size_t oldAsked = old.QueryCount();
  EXPECT_EQ(lookup(), kLookupFound);
  EXPECT_EQ(fresh.QueryCount(), 1u);
  EXPECT_EQ(old.QueryCount(), oldAsked);
  // Replaced by another file under its name.
  const std::string next = dir.file("resolv.conf.new");
  std::ofstream(next) << "nameserver 127.0.0.2\n";
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  EXPECT_NE(lookup(), kLookupFound);
  EXPECT_GT(old.QueryCount(), oldAsked);
  SetResolverConfiguration(nullptr);
}

}  // namespace
