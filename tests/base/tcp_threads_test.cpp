// Listener and session threads on loopback: session limit, admission, stopping a listener blocked
// in accept, back-off on descriptor exhaustion, and the listening address. Listeners are given
// configured ports that the test socket table maps onto ephemeral ones.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Pause.h"
#include "TCPThreads.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kWait = 30000;  // upper bound for a thread that must end; never reached when correct

uint32_t Net(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// Echoes every line back until its socket fails or it is stopped.
class EchoSession : public TCPClientThread {
 public:
  explicit EchoSession(std::atomic<int>& ended) : m_ended(ended) {}
  void run() override {
    char line[128];
    while (Socket()->ReadLine(line, sizeof line) >= 0) {
      Socket()->WriteText(line, false);
      Socket()->WriteText("\r\n", true);
    }
    m_ended++;
  }

 private:
  std::atomic<int>& m_ended;
};

class EchoListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new EchoSession(ended); }
  void RejectBusy(SocketObject* connection) override {
    rejected++;
    connection->WriteText("busy\r\n", true);
  }
  std::atomic<int> ended{0};
  std::atomic<int> rejected{0};
};

// Counts what reaches OnAccept and closes it.
class CountingListener : public TCPServerThread {
 public:
  int OnAccept(SocketObject* connection) override {
    accepted++;
    lastPeer = connection->PeerAddress();
    return 1;
  }
  std::atomic<int> accepted{0};
  std::atomic<uint32_t> lastPeer{0};
};

class RefuseAll : public AdmissionCheck {
 public:
  bool Check(uint32_t peer) override {
    checked = peer;
    return false;
  }
  std::atomic<uint32_t> checked{0};
};

std::string ReadLineFrom(SocketObject* s) {
  char buf[128];
  int n = s->ReadLine(buf, sizeof buf);
  return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf);
}

void StopAndJoin(TCPServerThread* listener) {
  ThreadHandleRef handle = listener->WaitHandle();
  listener->Stop();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->Wait(kWait));
}

TEST(TCPThreads, ListenRefusesPortZeroAndAllOnes) {
  for (uint16_t port : {uint16_t(0), uint16_t(0xFFFF)}) {
    SmartRef<CountingListener> listener(new CountingListener());
    listener->SetAddress(kLoopback, port);
    EXPECT_EQ(listener->Listen(nullptr), -1);
    EXPECT_FALSE(listener->ThreadHandle());
    EXPECT_EQ(listener->Server(), nullptr);
  }
}

TEST(TCPThreads, PortInUseFailsListenWithTheBindError) {
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("127.0.0.1", 2525);
  SmartRef<SocketServer> holder(new SocketServer());
  ASSERT_EQ(holder->Listen(2525, kLoopback), 0);
  SmartRef<CountingListener> listener(new CountingListener());
  // The table maps 2525 onto an ephemeral port; the second listener asks for that port itself.
  listener->SetAddress(kLoopback, holder->LocalPort());
  EXPECT_EQ(listener->Listen(nullptr), -1);
  ASSERT_NE(listener->Server(), nullptr);
  EXPECT_EQ(listener->Server()->LastError(), WSAEADDRINUSE);
  EXPECT_FALSE(listener->ThreadHandle());
}

TEST(TCPThreads, MaximumOfOneSessionRefusesTheSecondConnection) {
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("127.0.0.1", 2417);
  SmartRef<EchoListener> listener(new EchoListener());
  listener->SetAddress(kLoopback, 2417);
  listener->SetMaxChildren(1);
  SmartRef<ThreadGroup> listeners(new ThreadGroup());
  ASSERT_EQ(listener->Listen(listeners.Get()), 0);

  SmartRef<SocketObject> first(new SocketObject());
  ASSERT_EQ(first->ConnectAddress(Net("127.0.0.1"), 2417), 0);
  ASSERT_EQ(first->WriteText("hello\r\n", true), 0);
  EXPECT_EQ(ReadLineFrom(first.Get()), "hello");  // the session runs
  EXPECT_EQ(listener->Children()->Count(), 1u);

  SmartRef<SocketObject> second(new SocketObject());
  ASSERT_EQ(second->ConnectAddress(Net("127.0.0.1"), 2417), 0);
  EXPECT_EQ(ReadLineFrom(second.Get()), "busy");
  EXPECT_EQ(ReadLineFrom(second.Get()), "<-1>");  // closed right after the busy reply
  EXPECT_EQ(listener->rejected.load(), 1);

  // The first session is unaffected.
  ASSERT_EQ(first->WriteText("again\r\n", true), 0);
  EXPECT_EQ(ReadLineFrom(first.Get()), "again");

  // Stopping the listener stops its sessions too.
  StopAndJoin(listener.Get());
  EXPECT_TRUE(listener->Children()->StopAndWait(kWait));
  EXPECT_EQ(listener->ended.load(), 1);
  EXPECT_EQ(ReadLineFrom(first.Get()), "<-1>");
  EXPECT_TRUE(listeners->StopAndWait(kWait));
}

// Tells the test when the listener is inside accept(), and can fail the first accepts.
std::atomic<int> g_acceptCalls{0};
std::atomic<int> g_emfileLeft{0};
ScopedWinsockRoutes* g_routes = nullptr;
int WatchedAccept(int fd, sockaddr* addr, socklen_t* len) {
  g_acceptCalls++;
  g_acceptCalls.notify_all();
  if (g_emfileLeft.fetch_sub(1) > 0) {
    errno = EMFILE;
    return -1;
  }
  return g_routes->base().accept(fd, addr, len);
}

TEST(TCPThreads, StopEndsAListenerBlockedInAccept) {
  ScopedWinsockRoutes routes;
  g_routes = &routes;
  routes.table().accept = WatchedAccept;
  g_acceptCalls = 0;
  g_emfileLeft = 0;
  routes.AddListenRoute("127.0.0.1", 110);
  SmartRef<CountingListener> listener(new CountingListener());
  listener->SetAddress(kLoopback, 110);
  ASSERT_EQ(listener->Listen(nullptr), 0);
  g_acceptCalls.wait(0);  // the listener is in accept (or just about to block in it)
  StopAndJoin(listener.Get());
  EXPECT_EQ(listener->accepted.load(), 0);
  EXPECT_FALSE(listener->Server()->IsOpen());
  // The port is free again at once.
  SmartRef<SocketServer> again(new SocketServer());
  EXPECT_EQ(again->Listen(routes.BoundPort("127.0.0.1", 110), kLoopback), 0);
  g_routes = nullptr;
}

TEST(TCPThreads, AcceptBacksOffWhileOutOfDescriptors) {
  ScopedWinsockRoutes routes;
  g_routes = &routes;
  routes.table().accept = WatchedAccept;
  g_acceptCalls = 0;
  g_emfileLeft = 4;
  std::mutex lock;
  std::vector<uint32_t> pauses;
  ScopedPauseHook hook([&](uint32_t ms) {
    std::lock_guard<std::mutex> g(lock);
    pauses.push_back(ms);
    return true;
  });
  routes.AddListenRoute("127.0.0.1", 25);
  SmartRef<CountingListener> listener(new CountingListener());
  listener->SetAddress(kLoopback, 25);
  ASSERT_EQ(listener->Listen(nullptr), 0);
  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.1"), 25), 0);
  uint8_t b;
  EXPECT_EQ(client->ReadUInt8(b), -1);  // accepted after the failures, then closed by OnAccept
  EXPECT_EQ(listener->accepted.load(), 1);
  EXPECT_EQ(listener->lastPeer.load(), kLoopback);
  StopAndJoin(listener.Get());
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(pauses, (std::vector<uint32_t>{10, 20, 40, 80}));
  g_routes = nullptr;
}

TEST(TCPThreads, RefusedPeersNeverReachOnAccept) {
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("127.0.0.1", 2525);
  SmartRef<CountingListener> listener(new CountingListener());
  auto filter = std::make_shared<RefuseAll>();
  listener->SetAcceptFilter(filter);
  listener->SetAddress(kLoopback, 2525);
  ASSERT_EQ(listener->Listen(nullptr), 0);
  SmartRef<SocketObject> client(new SocketObject());
  ASSERT_EQ(client->ConnectAddress(Net("127.0.0.1"), 2525), 0);
  uint8_t b;
  EXPECT_EQ(client->ReadUInt8(b), -1);
  EXPECT_EQ(filter->checked.load(), kLoopback);
  EXPECT_EQ(listener->accepted.load(), 0);

  // With the filter removed the next peer gets through; the listener kept running.
  listener->SetAcceptFilter(nullptr);
  SmartRef<SocketObject> next(new SocketObject());
  ASSERT_EQ(next->ConnectAddress(Net("127.0.0.1"), 2525), 0);
  EXPECT_EQ(next->ReadUInt8(b), -1);
  EXPECT_EQ(listener->accepted.load(), 1);
  StopAndJoin(listener.Get());
}

TEST(TCPThreads, LocalAddressWithoutConnectingToItself) {
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("0.0.0.0", 2526);
  routes.AddListenRoute("127.0.0.2", 2527);
  SmartRef<CountingListener> any(new CountingListener());
  any->SetAddress(0, 2526);
  ASSERT_EQ(any->Listen(nullptr), 0);
  SmartRef<CountingListener> specific(new CountingListener());
  specific->SetAddress(0x7F000002, 2527);
  ASSERT_EQ(specific->Listen(nullptr), 0);

  EXPECT_EQ(any->LocalAddress(), Net("127.0.0.1"));
  EXPECT_EQ(specific->LocalAddress(), Net("127.0.0.2"));
  EXPECT_TRUE(routes.Connects().empty());
  StopAndJoin(any.Get());
  StopAndJoin(specific.Get());
  EXPECT_EQ(any->accepted.load(), 0);
}

}  // namespace
