// The server's host name changed by a settings save while SMTP sessions name it in their replies:
// every reply names the old or the new host whole. Built with ThreadSanitizer (QV_TSAN), the test
// also shows that the name is never read while it is being written.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NameResolve.h"
#include "TCPThreads.h"
#include "TextUtil.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/VirtualAgent.h"
#include "support/RawPeer.h"
#include "support/WinsockRoutes.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSmtpPort = 25;
constexpr int kSaves = 200;       // at least this many saves,
constexpr int kMinSessions = 40;  // and on until this many sessions have run meanwhile
constexpr int kClients = 2;

class TestSMTPListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new ClientThread_SMTP(); }
};

TEST(HostNameChangeTest, SessionsReadTheHostNameWholeWhileSettingsChangeIt) {
  EngineFixture engine;
  ScopedWinsockRoutes routes;
  routes.AddListenRoute("127.0.0.1", kSmtpPort);
  SmartRef<TestSMTPListener> listener(new TestSMTPListener());
  listener->SetAddress(kLoopback, kSmtpPort);
  SmartRef<ThreadGroup> listeners(new ThreadGroup());
  ASSERT_EQ(0, listener->Listen(listeners.Get()));
  const uint16_t port = routes.BoundPort("127.0.0.1", kSmtpPort);

  // A short name and one too long for a string's own buffer, so that each save reallocates it.
  const std::string names[] = {"a.example", "a-much-longer-host-name-that-needs-the-heap.example"};
  std::atomic<bool> saving{true};
  std::atomic<int> sessions{0};
  std::atomic<int> clientsRunning{kClients};
  std::vector<std::string> wrong[kClients];
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Sessions go on until the saves are done.
      while (saving.load()) {
        LineClient client(port);
        if (!client.connected() || client.Reply().rfind("220", 0) != 0) {
          wrong[i].push_back("<no session>");
          break;
        }
        const std::string reply = client.Command("HELO client.example");
        if (reply.rfind("250 " + names[0] + " Hello, ", 0) != 0 &&
            reply.rfind("250 " + names[1] + " Hello, ", 0) != 0)
          wrong[i].push_back(reply);
        client.Command("QUIT");
        ++sessions;
      }
      --clientsRunning;
    });
  }
  int saves = 0;
  while (saves < kSaves || (sessions.load() < kMinSessions && clientsRunning.load() > 0)) {
    engine.ChangeSettings(
        [&](VirtualAgentParameters& p) { ReplaceWithDup(&p.DomainName, names[saves % 2].c_str()); });
    ++saves;
  }
  saving = false;
  for (std::thread& t : clients) t.join();

  for (int i = 0; i < kClients; ++i) EXPECT_EQ(std::vector<std::string>{}, wrong[i]) << "client " << i;
  EXPECT_GE(sessions.load(), kMinSessions);
  EXPECT_EQ(names[(saves - 1) % 2], LocalHostName());
  listener->Stop();
  EXPECT_TRUE(listener->Children()->StopAndWait(30000));
  EXPECT_TRUE(listeners->StopAndWait(30000));
}

}  // namespace
