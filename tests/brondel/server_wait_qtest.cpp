// The administration client against servers that stall, trickle or send too much, with the console's
// wait prompt as its wait hook: each exchange ends by its one deadline however often a byte comes,
// the window's timers run while it waits, the prompt's Cancel ends it, and a list past the client's
// limits (too many entries, too many bytes) is refused before it is held.
#include <gtest/gtest.h>

#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <string>

#include "Brondel/app/ServerWaitPrompt.h"
#include "Brondel/client/ServerStub.h"
#include "GenericDatabaseItem.h"
#include "Ostrel/shared/AdminCommand.h"
#include "brondel/FakeAdminServer.h"
#include "support/BlackholeListener.h"
#include "support/FakeLookup.h"
#include "support/WinsockRoutes.h"

namespace {

using fake_admin::FakeAdminServer;
using Failure = ServerStub::Failure;

// Keeps the connection open and silent until the client closes it.
bool Silent(RawConnection& peer) {
  peer.ReadToEnd();
  return false;
}

// A list of one record whose bytes come one every 50 ms.
bool Trickle(RawConnection& peer) {
  peer.SendU32(1);
  for (int i = 0; i < 400; ++i) {
    const uint8_t byte = 'a';
    if (!peer.Send(&byte, 1)) return false;
    pollfd p{peer.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) != 0) break;  // the client closed
  }
  return Silent(peer);
}

// A list that announces more entries than the client takes.
bool Huge(RawConnection& peer) {
  peer.SendU32(1000000);
  return Silent(peer);
}

// A list of few entries with long texts: more bytes than the client takes.
bool LongNames(RawConnection& peer) {
  peer.SendU32(500);
  std::vector<uint8_t> name(256, 'n');
  name[0] = 255;  // a counted text of 255 bytes
  for (int i = 0; i < 4000; ++i)
    if (!peer.Send(name)) return false;
  return Silent(peer);
}

TEST(ServerWaitTest, EveryExchangeEndsByItsDeadlineOrCancel) {
  struct Case {
    const char* name;
    bool (*answer)(RawConnection&);
    uint32_t exchangeMs;
    bool cancel;  // press the prompt's Cancel once it shows
    Failure failure;
    bool waits;  // the exchange waits on the server long enough for the window's timer to run
  } cases[] = {
      {"no answer", Silent, 600, false, Failure::TimedOut, true},
      {"an answer a byte every 50 ms", Trickle, 600, false, Failure::TimedOut, true},
      {"no answer, Cancel", Silent, 600000, true, Failure::Cancelled, true},
      {"an answer a byte every 50 ms, Cancel", Trickle, 600000, true, Failure::Cancelled, true},
      {"a million entries", Huge, 600000, false, Failure::TooLarge, false},
      {"long names", LongNames, 600000, false, Failure::TooLarge, false},
  };
  for (const Case& c : cases) {
    FakeAdminServer server({{AdminCommand::ListMailboxes, c.answer}});
    QWidget window;
    window.show();
    ServerWaitPrompt prompt(&window);
    ServerStub stub(fake_admin::kLinkKey);
    stub.SetExchangeTimeout(c.exchangeMs);
    stub.SetListLimits({1000, 64 * 1024});
    stub.SetWaitHook([&] { return prompt.Waiting(); });
    ASSERT_EQ(0, stub.Connect(server.address().c_str(), "secret")) << c.name;

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ++ticks;
      if (c.cancel && prompt.Box() && prompt.Box()->isVisible())
        prompt.Box()->findChild<QPushButton*>()->click();
    });
    timer.start(10);
    GenericDatabaseItemArray list;
    EXPECT_EQ(-1, stub.ListMailboxes(list)) << c.name;
    timer.stop();
    EXPECT_EQ(c.failure, stub.LastFailure()) << c.name << ": " << stub.FailureText();
    EXPECT_EQ(0, list.Count()) << c.name;
    EXPECT_FALSE(stub.IsConnected()) << c.name;
    if (c.waits) {
      EXPECT_GT(ticks, 0) << c.name << ": the window's timer never ran while the console waited";
    }
    stub.Close();
    server.Join();
  }
}

// A login whose server is not reached: a name service that never answers, a connect that is never
// answered. The window's timers run meanwhile, and the prompt's Cancel returns control within a second.
TEST(ServerWaitTest, CancelDuringTheConnectReturnsAtOnce) {
  BlackholeListener blackhole;
  ASSERT_TRUE(blackhole.full());
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"name service never answers", "admin.site.test"},
      {"connect never answered", "127.0.0.1:" + std::to_string(blackhole.port())},
  };
  for (const Case& c : cases) {
    FakeLookup lookup;
    FakeLookup::Stall();
    ScopedWinsockRoutes routes;
    routes.table().getaddrinfo_a = FakeLookup::Start;
    routes.table().gai_suspend = FakeLookup::Suspend;
    routes.table().gai_error = FakeLookup::Error;
    routes.table().gai_cancel = FakeLookup::Cancel;
    routes.table().freeaddrinfo = FakeLookup::Free;
    QWidget window;
    window.show();
    ServerWaitPrompt prompt(&window);
    ServerStub stub(fake_admin::kLinkKey);
    stub.SetExchangeTimeout(600000);
    stub.SetTimeout(600000);
    stub.SetWaitHook([&] { return prompt.Waiting(); });
    int ticks = 0;
    std::chrono::steady_clock::time_point clicked;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ++ticks;
      if (clicked == std::chrono::steady_clock::time_point() && prompt.Box() && prompt.Box()->isVisible()) {
        clicked = std::chrono::steady_clock::now();
        prompt.Box()->findChild<QPushButton*>()->click();
      }
    });
    timer.start(10);
    EXPECT_EQ(-1, stub.Connect(c.address.c_str(), "secret")) << c.name;
    const auto returned = std::chrono::steady_clock::now();
    timer.stop();
    ASSERT_NE(std::chrono::steady_clock::time_point(), clicked) << c.name << ": the prompt never showed";
    EXPECT_LT(returned - clicked, std::chrono::seconds(1)) << c.name;
    EXPECT_EQ(Failure::Cancelled, stub.LastFailure()) << c.name << ": " << stub.FailureText();
    EXPECT_GT(ticks, 0) << c.name << ": the window's timer never ran while the console waited";
  }
}

// What each failure says.
TEST(ServerWaitTest, FailureTexts) {
  FakeAdminServer server({{AdminCommand::ListMailboxes, Huge}});
  ServerStub stub(fake_admin::kLinkKey);
  stub.SetListLimits({5000, 2u << 20});
  ASSERT_EQ(0, stub.Connect(server.address().c_str(), "secret"));
  GenericDatabaseItemArray list;
  EXPECT_EQ(-1, stub.ListMailboxes(list));
  EXPECT_EQ("The server's answer is larger than this client takes (at most 5000 entries and 2 MB in one answer).",
            stub.FailureText());
  stub.Close();
  server.Join();
}

}  // namespace
