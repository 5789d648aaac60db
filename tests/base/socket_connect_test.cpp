// SocketObject and SocketServer on loopback: listening, accepting through an admission check,
// connecting by address and by name, error codes, and the route-rewriting socket table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <thread>

#include "HostLookup.h"
#include "SocketObject.h"
#include "support/BlackholeListener.h"
#include "support/SpinWait.h"
#include "support/WinsockRoutes.h"

namespace {

uint32_t Net(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}
constexpr uint32_t kLoopbackHost = 0x7F000001;

class Refuser : public AdmissionCheck {
 public:
  explicit Refuser(uint32_t refused) : refused_(refused) {}
  bool Check(uint32_t peer) override {
    seen = peer;
    return peer != refused_;
  }
  uint32_t seen = 0;

 private:
  uint32_t refused_;
};

TEST(SocketConnect, ListenAcceptConnectAndAddresses) {
  SmartRef<SocketServer> server(new SocketServer());
  ASSERT_EQ(server->Listen(0, kLoopbackHost), 0);
  ASSERT_NE(server->LocalPort(), 0);
  EXPECT_EQ(server->LocalAddress(), kLoopbackHost);

  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.1"), server->LocalPort()), 0);
  EXPECT_EQ(client->PeerAddress(), kLoopbackHost);
  EXPECT_EQ(client->PeerAddressNet(), Net("127.0.0.1"));
  EXPECT_EQ(client->LocalAddressNet(), Net("127.0.0.1"));

  Refuser admitAll(0);
  SmartRef<SocketObject> conn(server->Accept(&admitAll));
  ASSERT_TRUE(conn);
  EXPECT_EQ(admitAll.seen, kLoopbackHost);
  EXPECT_EQ(conn->PeerAddress(), kLoopbackHost);
  EXPECT_EQ(conn->LocalAddress(), kLoopbackHost);

  ASSERT_EQ(client->WriteText("hello\r\n", true), 0);
  char line[16];
  EXPECT_EQ(conn->ReadLine(line, sizeof line), 5);
  EXPECT_STREQ(line, "hello");
}

TEST(SocketConnect, RefusedPeerLeavesNoConnectionAndNoError) {
  SmartRef<SocketServer> server(new SocketServer());
  ASSERT_EQ(server->Listen(0, kLoopbackHost), 0);
  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.1"), server->LocalPort()), 0);
  Refuser refuseLoopback(kLoopbackHost);
  EXPECT_EQ(server->Accept(&refuseLoopback), nullptr);
  EXPECT_EQ(server->LastError(), 0);
  // The peer sees its connection closed without a byte.
  uint8_t b;
  EXPECT_EQ(client->ReadUInt8(b), -1);
}

TEST(SocketConnect, PortInUseRecordsTheBindError) {
  SmartRef<SocketServer> first(new SocketServer());
  ASSERT_EQ(first->Listen(0, kLoopbackHost), 0);
  SmartRef<SocketServer> second(new SocketServer());
  EXPECT_EQ(second->Listen(first->LocalPort(), kLoopbackHost), -1);
  EXPECT_EQ(second->LastError(), WSAEADDRINUSE);
  EXPECT_FALSE(second->IsOpen());
}

TEST(SocketConnect, ConnectFailuresCloseAndRecord) {
  // A port that nobody listens on: take one from a listener and close it again.
  uint16_t port;
  {
    SmartRef<SocketServer> s(new SocketServer());
    ASSERT_EQ(s->Listen(0, kLoopbackHost), 0);
    port = s->LocalPort();
  }
  SmartRef<SocketObject> client(new SocketObject());
  EXPECT_EQ(client->ConnectAddress(Net("127.0.0.1"), port), -1);
  EXPECT_EQ(client->LastError(), WSAECONNREFUSED);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_EQ(client->ConnectHost("no-such-host.invalid", 25), -1);
  EXPECT_NE(client->LastError(), 0);
  EXPECT_EQ(client->ConnectHost(nullptr, 25), -1);
}

TEST(SocketConnect, ConnectHostByDottedAddressAndByName) {
  SmartRef<SocketServer> server(new SocketServer());
  ASSERT_EQ(server->Listen(0, kLoopbackHost), 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    SmartRef<SocketObject> client(new SocketObject());
    ASSERT_EQ(client->ConnectHost(host, server->LocalPort()), 0);
    EXPECT_EQ(client->PeerAddress(), kLoopbackHost);
    SmartRef<SocketObject> conn(server->Accept(nullptr));
    EXPECT_TRUE(conn);
  }
}

TEST(SocketConnect, RouteTableRewritesAndRecordsConnects) {
  // A fake peer on 127.0.0.2 with a real port; the code under test dials 127.0.0.2:25.
  SmartRef<SocketServer> fake(new SocketServer());
  ASSERT_EQ(fake->Listen(0, 0x7F000002), 0);
  ScopedWinsockRoutes routes;
  routes.AddRoute("127.0.0.2", 25, "127.0.0.2", fake->LocalPort());
  routes.RefuseRoute("127.0.0.3", 25);

  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.2"), 25), 0);
  EXPECT_EQ(client->PeerAddress(), 0x7F000002u);  // still the address it dialled
  SmartRef<SocketObject> conn(fake->Accept(nullptr));
  ASSERT_TRUE(conn);

  SmartRef<SocketObject> refused(new SocketObject());
  EXPECT_EQ(refused->ConnectAddress(Net("127.0.0.3"), 25), -1);
  EXPECT_EQ(refused->LastError(), WSAECONNREFUSED);

  auto log = routes.Connects();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].address, 0x7F000002u);
  EXPECT_EQ(log[0].port, 25);
  EXPECT_EQ(log[0].routedPort, fake->LocalPort());
  EXPECT_EQ(log[1].address, 0x7F000003u);
  EXPECT_EQ(log[1].error, WSAECONNREFUSED);
}

TEST(SocketConnect, DisconnectEndsABlockedAccept) {
  SmartRef<SocketServer> server(new SocketServer());
  ASSERT_EQ(server->Listen(0, kLoopbackHost), 0);
  std::atomic<bool> done{false};
  SocketObject* got = reinterpret_cast<SocketObject*>(1);
  int err = 0;
  std::thread acceptor([&] {
    got = server->Accept(nullptr);
    err = server->LastError();
    done = true;
  });
  // Whether the acceptor is already waiting or not, the stop must end its accept.
  server->Disconnect();
  acceptor.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(err == WSAEINTR) << err;
  EXPECT_FALSE(server->IsOpen());
}


// A stop (Disconnect from another thread) while the first of a host's addresses does not answer
// ends the whole connect: no further address is dialled, each on a fresh socket with its full time.
TEST(SocketConnect, DisconnectDuringAConnectEndsTheAddressList) {
  BlackholeListener blackhole;
  if (!blackhole.full()) GTEST_SKIP() << "the loopback accept queue could not be filled";
  ScopedWinsockRoutes routes;
  for (const char* to : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) routes.AddRoute(to, 25, "127.0.0.1", blackhole.port());
  SmartRef<SocketObject> client(new SocketObject());
  client->SetTimeout(20000);
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    // Disconnect acts only once the connect has its socket: repeat until the connect returns.
    while (!ended.load()) {
      if (!routes.Connects().empty()) client->Disconnect();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int rc = client->ConnectAny({Net("127.0.0.2"), Net("127.0.0.3"), Net("127.0.0.4")}, 25);
  ended = true;
  stopper.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(client->LastError(), WSAEINTR);
  EXPECT_EQ(routes.Connects().size(), 1u);
}

}  // namespace

namespace {

TEST(SocketConnect, ListenRouteGivesAConfiguredPortAnEphemeralOne) {
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("0.0.0.0", 25);
  SmartRef<SocketServer> server(new SocketServer());
  ASSERT_EQ(server->Listen(25, 0), 0);
  const uint16_t real = routes.BoundPort("0.0.0.0", 25);
  ASSERT_NE(real, 0);
  EXPECT_EQ(server->LocalPort(), real);
  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.1"), 25), 0);
  SmartRef<SocketObject> conn(server->Accept(nullptr));
  ASSERT_TRUE(conn);
  EXPECT_EQ(routes.Connects().at(0).routedPort, real);
}

}  // namespace
namespace {

// Lookups from several threads with the system's resolver, given up at every step (before, during
// and just as the library ends them, by the deadline or by the check): none may touch freed memory
// or be left behind once the library is done.
TEST(HostLookup, ConcurrentLookupsGivenUpAtEveryStepLeaveNothingBehind) {
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&found, t] {
      for (int i = 0; i < 60; ++i) {
        const auto end = i % 5 == 0 ? std::chrono::steady_clock::time_point::max()
                                    : std::chrono::steady_clock::now() + std::chrono::microseconds((i % 4) * 50 * (t + 1));
        int asked = 0;
        std::vector<uint32_t> addresses;
        int error = 0;
        if (LookupHostWithin("localhost", end,
                             [&] { return i % 7 != 0 || ++asked < 2; }, addresses, &error) == 0)
          ++found;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_TRUE(SpinUntil([] { return HostLookupsLeft() == 0; }));
}

}  // namespace
