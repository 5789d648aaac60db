// The loader's automation interface on its control socket: IControl's members through a real
// client link, the relay to a site's engine, the peer check, and several clients at once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Pindrel/Control.h"
#include "Pindrel/ControlClient.h"
#include "Pindrel/LoaderIdentity.h"
#include "Pindrel/SiteCtrl.h"
#include "pindrel/LoaderFixture.h"
#include "support/SpinWait.h"
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include "platform/com/ComSocketServer.h"
#include "platform/com/ServerSiteProxy.h"

using namespace pindrel;

namespace {

class ControlSocketTest : public LoaderFixture {
 protected:
  void SetUp() override {
    LoaderFixture::SetUp();
    socket_ = root_ / "control.sock";
  }
  void TearDown() override {
    if (server_) server_->Stop();
    StopSiteController();
    ReleaseSiteController();
    LoaderFixture::TearDown();
  }
  // The controller with its thread (which starts the sites) and the socket served.
  void Serve(ComSocketServer::PeerCheck check = [](const ComPeer&) { return true; }) {
    ASSERT_TRUE(StartSiteController(ComEngineFactory()));
    server_ = std::make_unique<ComSocketServer>(ControlClasses(), std::move(check));
    ASSERT_EQ(server_->Start(socket_, 0600, static_cast<gid_t>(-1)), 0);
  }
  void Connect(ControlClient& client) { ASSERT_EQ(client.Connect(socket_), S_OK); }
  std::vector<SiteRecord> Sites(ControlClient& client) {
    std::vector<SiteRecord> sites;
    EXPECT_EQ(client.GetSiteList(&sites), S_OK);
    return sites;
  }
  bool AllRunning(ControlClient& client, size_t count) {
    std::vector<SiteRecord> sites = Sites(client);
    return sites.size() == count &&
           std::all_of(sites.begin(), sites.end(), [](const SiteRecord& r) { return r.running == 1; });
  }

  std::string socket_;
  std::unique_ptr<ComSocketServer> server_;
};

TEST_F(ControlSocketTest, ListsStartsStopsAndRemovesSites) {
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test");
  Serve();
  ControlClient client;
  Connect(client);
  ASSERT_TRUE(SpinUntil([&] { return AllRunning(client, 2); }));
  int32_t result = 99;
  EXPECT_EQ(client.StopSite("VHA", &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(client.StopSite("vha", &result), S_OK);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(client.RemoveSite("vhb", &result), S_OK);
  EXPECT_EQ(result, -2);
  EXPECT_EQ(client.StartSite("vha", &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(client.StartSite("vha", &result), S_OK);
  EXPECT_EQ(result, -2);

  std::string text;
  uint32_t number = 0;
  EXPECT_EQ(client.VersionInformation(&text), S_OK);
  EXPECT_EQ(text, "Quorvex 3.0 BETA 1");
  EXPECT_EQ(client.VersionNumber(&number), S_OK);
  EXPECT_EQ(number & 0xFFFF, 0u);
  EXPECT_EQ(number & 0x7FFFFFFF, 0x30000u);
  EXPECT_EQ(client.Init(), S_OK);

  // Stop: every site stops, the controller's thread ends, the interface goes on serving.
  EXPECT_EQ(client.Stop(), S_OK);
  for (const SiteRecord& r : Sites(client)) EXPECT_EQ(r.running, 0u) << r.keyName;
  EXPECT_EQ(client.RemoveSite("vhb", &result), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Sites(client).size(), 1u);
}

TEST_F(ControlSocketTest, UpdateSiteChecksTheRecordItIsGiven) {
  Serve();
  ControlClient client;
  Connect(client);
  EXPECT_TRUE(Sites(client).empty());  // no site: no array

  SiteRecord site{"", "New.Test", "/srv/new", 0, 0, {{0x7F000001, 25, 110, 0}}};
  std::vector<uint8_t> bytes = EncodeSiteRecord(site);
  auto withSize = [&](uint32_t size) {
    std::string b(bytes.begin(), bytes.end());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(size >> (8 * i));
    return b;
  };
  int32_t result = 99;
  for (uint32_t size : {803u, 805u}) {
    EXPECT_EQ(client.UpdateSiteBytes(withSize(size), &result), S_OK);
    EXPECT_EQ(result, -6) << size;
  }
  EXPECT_EQ(client.UpdateSiteBytes(std::string(bytes.begin(), bytes.end() - 1), &result), S_OK);
  EXPECT_EQ(result, -6);
  EXPECT_TRUE(Sites(client).empty());

  // An empty key name becomes "vh" and the domain name, as given.
  EXPECT_EQ(client.UpdateSite(site, &result), S_OK);
  EXPECT_EQ(result, 0);
  std::vector<SiteRecord> sites = Sites(client);
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].keyName, "vhNew.Test");
  EXPECT_EQ(sites[0].running, 0u);
  // A domain too long to follow "vh" in the field is refused, not cut.
  site.domainName = std::string(258, 'd');
  EXPECT_EQ(client.UpdateSite(site, &result), S_OK);
  EXPECT_EQ(result, -6);
  EXPECT_EQ(Sites(client).size(), 1u);
}

TEST_F(ControlSocketTest, SiteObjectRelaysCallsToTheRunningEngine) {
  WriteSite("vha", "a.test");
  WriteSite("vhb", "b.test");
  Serve();
  ControlClient client;
  Connect(client);
  ASSERT_TRUE(SpinUntil([&] { return AllRunning(client, 2); }));
  int32_t result = 0;
  ASSERT_EQ(client.StopSite("vhb", &result), S_OK);

  ComProxy none;
  EXPECT_EQ(client.GetSiteObject("b.test", &none), S_OK);  // stopped: no object
  EXPECT_FALSE(none.IsCreated());
  EXPECT_EQ(client.GetSiteObject("x.test", &none), S_OK);  // unknown: no object either
  EXPECT_FALSE(none.IsCreated());

  ComProxy site;
  ASSERT_EQ(client.GetSiteObject("A.TEST", &site), S_OK);
  ASSERT_TRUE(site.IsCreated());
  ComOuts out(1);
  EXPECT_EQ(site.Invoke(kDispFlushQueuedJobs, {}, out), S_OK);
  EXPECT_EQ(EngineEvents("member"), std::vector<std::string>{"member 15"});
  ComOuts pidOut(1);
  EXPECT_EQ(site.Invoke(kDispProcessID, {}, pidOut), S_OK);
  EXPECT_EQ(pidOut[0]->AsInt(), EngineOf("vha"));
  // The loader alone starts and stops its sites.
  EXPECT_EQ(site.Invoke(kDispStopService, {}, out), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(site.Invoke(kDispRunService, {ComValue::Str("vhb")}, out), static_cast<HRESULT>(0x80070005));
  EXPECT_TRUE(EngineEvents("stop").size() == 1);  // only vhb's
  site.Release();
  // The client's link still serves the control object.
  EXPECT_EQ(Sites(client).size(), 2u);
}

TEST_F(ControlSocketTest, RefusedPeersAreClosedBeforeAnyCall) {
  std::atomic<int> seen{0};
  Serve([&](const ComPeer& peer) {
    ++seen;
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.pid, ::getpid());
    return false;
  });
  ControlClient client;
  EXPECT_EQ(client.Connect(socket_), CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(server_->RefusedCount(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlSocketTest, SeveralClientsAtOnce) {
  WriteSite("vha", "a.test");
  Serve();
  constexpr int kClients = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&] {
      ControlClient client;
      if (client.Connect(socket_) != S_OK) return;
      for (int n = 0; n < 20; ++n) {
        std::vector<SiteRecord> sites;
        if (client.GetSiteList(&sites) != S_OK || sites.size() != 1) return;
      }
      ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  // One after another too: a link that ended leaves the server serving.
  for (int i = 0; i < 3; ++i) {
    ControlClient client;
    Connect(client);
    EXPECT_EQ(Sites(client).size(), 1u);
  }
}

TEST_F(ControlSocketTest, AStaleSocketIsReplacedAndALiveOneKept) {
  Serve();
  ComSocketServer second(ControlClasses(), [](const ComPeer&) { return true; });
  EXPECT_EQ(second.Start(socket_, 0600, static_cast<gid_t>(-1)), EADDRINUSE);
  ControlClient client;
  Connect(client);  // the first server still answers
  EXPECT_TRUE(Sites(client).empty());
  server_->Stop();
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0);  // removed at the stop
  // A socket file left behind by a server that ended is replaced.
  {
    ComSocketServer stale(ControlClasses(), [](const ComPeer&) { return true; });
    ASSERT_EQ(stale.Start(socket_, 0600, static_cast<gid_t>(-1)), 0);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // a socket file nobody listens on
  EXPECT_EQ(second.Start(socket_, 0600, static_cast<gid_t>(-1)), 0);
  second.Stop();
}

// A loader that has stopped accepting (stopped, or its queue full) is still the socket's owner: a
// second server does not wait on it for ever, nor take its socket over.
TEST_F(ControlSocketTest, ASocketWhoseListenerAcceptsNothingIsKept) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ComSocketServer second(ControlClasses(), [](const ComPeer&) { return true; });
  auto started = std::async(std::launch::async, [&] { return second.Start(socket_, 0600, static_cast<gid_t>(-1)); });
  const bool ended = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(listener);  // ends a probe that still waits
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(ended) << "the probe of the socket waited past its time";
  EXPECT_EQ(started.get(), EADDRINUSE);
  second.Stop();
}

}  // namespace
