// The administration session byte by byte on loopback: the greeting, every login outcome with its
// pause, the first-login rule, the end code, unknown codes, a request that breaks off, a peer that
// goes away, and a handler that fails with an exception.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pause.h"
#include "POBox.h"
#include "UserBase.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"
#include "platform/registry/Registry.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"
#include "support/RawPeer.h"

namespace {

class AdminSessionTest : public ::testing::Test {
 protected:
  // Records every pause instead of waiting.
  explicit AdminSessionTest(std::function<ProControl*()> factory = nullptr)
      : m_pauses([this](uint32_t ms) {
          std::lock_guard<std::mutex> hold(m_pauseLock);
          m_paused.push_back(ms);
          return true;
        }),
        m_harness(std::move(factory)) {
    SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName();
  }
  ~AdminSessionTest() override { SiteKeyPath.clear(); }

  std::vector<uint32_t> Paused() {
    std::lock_guard<std::mutex> hold(m_pauseLock);
    return m_paused;
  }
  // The time paused in all (a pause may be taken in steps).
  uint32_t PausedMs() {
    const std::vector<uint32_t> paused = Paused();
    return std::accumulate(paused.begin(), paused.end(), 0u);
  }

  // Connects and reads the greeting; returns the challenge.
  uint32_t Greet(RawConnection& c) {
    EXPECT_TRUE(c.Connect(harness().port()));
    std::vector<uint8_t> greeting = c.Read(12);
    EXPECT_EQ(greeting.size(), 12u);
    if (greeting.size() != 12) return 0;
    return uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 | uint32_t(greeting[10]) << 8 |
           greeting[11];
  }
  // Greeting and a login with password; the status (0xFFFF when none came).
  uint16_t LogIn(RawConnection& c, const char* password) {
    const uint32_t challenge = Greet(c);
    c.Send(harness().LoginAnswer(challenge, password));
    return c.ReadU16();
  }

  AdminHarness& harness() { return m_harness; }

  EngineFixture m_engine;
  std::mutex m_pauseLock;
  std::vector<uint32_t> m_paused;
  ScopedPauseHook m_pauses;
  AdminHarness m_harness;
};

TEST_F(AdminSessionTest, GreetingIsVersionFlagsAndChallengeInTwelveBytes) {
  RawConnection c;
  ASSERT_TRUE(c.Connect(harness().port()));
  std::vector<uint8_t> greeting = c.Read(12);
  ASSERT_EQ(greeting.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(greeting.begin(), greeting.begin() + 8),
            (std::vector<uint8_t>{0, 0, 3, 0, 0, 0, 0x80, 0}));
  // The greeting came in one flush; nothing follows until the answer arrives.
  uint8_t extra = 0;
  EXPECT_EQ(::recv(c.fd(), &extra, 1, MSG_DONTWAIT), -1);
  // Two connections draw different challenges.
  c.Close();
  ASSERT_TRUE(harness().WaitForEndedSessions(1));
  RawConnection d;
  ASSERT_TRUE(d.Connect(harness().port()));
  std::vector<uint8_t> second = d.Read(12);
  ASSERT_EQ(second.size(), 12u);
  EXPECT_NE(std::vector<uint8_t>(greeting.begin() + 8, greeting.end()),
            std::vector<uint8_t>(second.begin() + 8, second.end()));
}

TEST_F(AdminSessionTest, LoginOutcomes) {
  AdminHarness::SetStoredPassword("right");
  struct Case {
    const char* name;
    const char* password;
    bool staleChallenge;
    size_t plainSize;
    std::vector<uint8_t> reply;  // everything the server sends after the greeting
    bool paused;
  } cases[] = {
      {"right password", "right", false, 20, {0, 0}, false},
      {"wrong password", "wrong", false, 20, {0, 2}, true},
      {"stale challenge", "right", true, 20, {0, 1}, true},
      {"plain block of 21 bytes", "right", false, 21, {}, false},
      {"plain block of 19 bytes", "right", false, 19, {}, false},
  };
  int ended = 0;
  for (const Case& k : cases) {
    m_paused.clear();
    RawConnection c;
    const uint32_t challenge = Greet(c);
    c.Send(harness().LoginAnswer(k.staleChallenge ? challenge + 1 : challenge, k.password, k.plainSize));
    if (k.reply == std::vector<uint8_t>{0, 0}) {
      EXPECT_EQ(c.Read(2), k.reply) << k.name;
      ASSERT_TRUE(c.SendU16(9999));
    }
    EXPECT_EQ(c.ReadToEnd(), k.paused || k.reply.empty() ? k.reply : std::vector<uint8_t>{}) << k.name;
    ASSERT_TRUE(harness().WaitForEndedSessions(++ended)) << k.name;
    EXPECT_EQ(PausedMs(), k.paused ? 7000u : 0u) << k.name;
  }
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("right"));
}

TEST_F(AdminSessionTest, FirstLoginFromThisMachineSetsThePassword) {
  AdminHarness::SetStoredPassword(nullptr);
  std::vector<uint8_t> before;
  uint32_t type = 0;
  RegQueryValue(m_engine.SiteKey(), "BrondelAdminPassword", &type, before);
  {
    RawConnection c;
    EXPECT_EQ(LogIn(c, "first"), 0);
  }
  ASSERT_TRUE(harness().WaitForEndedSessions(1));
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("first"));
  // Saved at once: a restart of the site keeps it.
  std::vector<uint8_t> after;
  EXPECT_EQ(RegQueryValue(m_engine.SiteKey(), "BrondelAdminPassword", &type, after), 0);
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  {
    RawConnection c;
    EXPECT_EQ(LogIn(c, "other"), 2);
  }
  ASSERT_TRUE(harness().WaitForEndedSessions(2));
  RawConnection c;
  EXPECT_EQ(LogIn(c, "first"), 0);
}

TEST_F(AdminSessionTest, EmptyFirstPasswordIsRefused) {
  AdminHarness::SetStoredPassword(nullptr);
  RawConnection c;
  EXPECT_EQ(LogIn(c, ""), 2);
  EXPECT_TRUE(c.ClosedWithoutData());
  EXPECT_EQ(PausedMs(), 7000u);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs(nullptr));
}

TEST_F(AdminSessionTest, EndCodeAndUnknownCodesCloseWithoutReply) {
  AdminHarness::SetStoredPassword("pw");
  int ended = 0;
  for (uint16_t code : {uint16_t(9999), uint16_t(11), uint16_t(29), uint16_t(201), uint16_t(10000)}) {
    RawConnection c;
    ASSERT_EQ(LogIn(c, "pw"), 0) << code;
    ASSERT_TRUE(c.SendU16(code));
    EXPECT_TRUE(c.ClosedWithoutData()) << code;
    ASSERT_TRUE(harness().WaitForEndedSessions(++ended)) << code;
  }
}

TEST_F(AdminSessionTest, RequestBrokenOffEndsTheSessionWithoutChange) {
  AdminHarness::SetStoredPassword("pw");
  SmartRef<UserItem> alice(new UserItem());
  alice->SetName("alice");
  alice->SetPassword("x");
  ASSERT_EQ(GlobalVirtualAgent->PostOffice().AddAccount(alice.Get()), 0);

  RawConnection c;
  ASSERT_EQ(LogIn(c, "pw"), 0);
  // DeleteMailbox with a name of 5 bytes of which 2 arrive.
  const uint8_t partial[] = {0, 2, 5, 'a', 'l'};
  ASSERT_TRUE(c.Send(partial, sizeof partial));
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.ClosedWithoutData());
  ASSERT_TRUE(harness().WaitForEndedSessions(1));
  EXPECT_TRUE(GlobalVirtualAgent->Accounts().NameExists("alice"));
}

TEST_F(AdminSessionTest, PeerThatGoesAwayFreesTheOneSessionPlace) {
  AdminHarness::SetStoredPassword("pw");
  for (int round = 1; round <= 2; ++round) {
    RawConnection c;
    if (round == 1) {
      ASSERT_EQ(LogIn(c, "pw"), 0);  // idle in the command loop
    } else {
      Greet(c);  // idle before the login
    }
    c.Close();
    ASSERT_TRUE(harness().WaitForEndedSessions(round));
  }
  RawConnection next;
  EXPECT_EQ(LogIn(next, "pw"), 0);
}

// The login has a deadline of its own: a connection that sends nothing, or trickles its answer,
// loses the one session place once the deadline has passed, without a status, and the next console
// gets in. The idle case runs with a short deadline; the trickle case moves the clock instead.
TEST_F(AdminSessionTest, LoginThatDoesNotArriveInTimeFreesTheSessionPlace) {
  AdminHarness::SetStoredPassword("pw");
  struct Case {
    const char* name;
    bool trickle;
  };
  int ended = 0;
  for (const Case& c : {Case{"idle", false}, Case{"trickle", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::optional<Clock::ScopedFixedTime> frozen;
      struct RestoreDeadline {
        ~RestoreDeadline() { ProControl::SetLoginDeadline(ProControl::kLoginDeadlineMs); }
      } restore;
      if (c.trickle) {
        frozen.emplace(Clock::Now());
      } else {
        ProControl::SetLoginDeadline(200);
      }
      RawConnection slow;
      const uint32_t challenge = Greet(slow);
      if (c.trickle) {
        const std::vector<uint8_t> answer = harness().LoginAnswer(challenge, "pw");
        ASSERT_TRUE(slow.Send(answer.data(), 10));
        Clock::Advance(std::chrono::milliseconds(ProControl::kLoginDeadlineMs + 1));
        ASSERT_TRUE(slow.Send(answer.data() + 10, 1));
      }
      ASSERT_TRUE(harness().WaitForEndedSessions(++ended));
      EXPECT_TRUE(slow.ClosedWithoutData());
    }
    RawConnection next;
    EXPECT_EQ(LogIn(next, "pw"), 0);
    next.SendU16(9999);
    ASSERT_TRUE(harness().WaitForEndedSessions(++ended));
  }
  EXPECT_TRUE(Paused().empty());
}

// The login's deadline runs on the steady clock: a step of the wall clock while the answer trickles
// in neither ends the login at once nor gives it more time.
TEST_F(AdminSessionTest, AStepOfTheWallClockDuringTheLoginChangesNoDeadline) {
  AdminHarness::SetStoredPassword("pw");
  const Clock::Duration day = std::chrono::hours(24);
  const Clock::Duration deadline = std::chrono::milliseconds(ProControl::kLoginDeadlineMs);
  struct Case {
    const char* name;
    Clock::Duration step;
    Clock::Duration passed;  // time that passes after the step
    bool loggedIn;
  };
  const std::vector<Case> cases = {
      {"a day forward", day, {}, true},
      {"a day forward, most of the time passed", day, deadline * 9 / 10, true},
      {"a day back, the time passed", -day, deadline + std::chrono::milliseconds(1), false},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::ScopedFixedTime frozen(Clock::Now());
    RawConnection slow;
    const std::vector<uint8_t> answer = harness().LoginAnswer(Greet(slow), "pw");
    ASSERT_TRUE(slow.Send(answer.data(), 10));
    Clock::SetFixed(Clock::Now() + c.step);
    Clock::Advance(c.passed);
    ASSERT_TRUE(slow.Send(answer.data() + 10, answer.size() - 10));
    if (c.loggedIn) {
      EXPECT_EQ(slow.ReadU16(), 0);
      slow.SendU16(9999);
    } else {
      EXPECT_TRUE(slow.ClosedWithoutData());
    }
    ASSERT_TRUE(harness().WaitForEndedSessions(++ended));
  }
}

// A session whose handler for code 5 throws after the whole request was read.
class ThrowingSession : public ProControl {
 public:
  bool Dispatch(uint16_t code) override {
    if (code != 5) return ProControl::Dispatch(code);
    std::string name;
    if (!ReadText(name)) return true;
    Reply([]() -> int { throw std::runtime_error("table failure"); });
    return true;
  }
  void Run() override {
    ProControl::Run();
    AdminHarness::SessionEnded();
  }
};

class AdminSessionFailureTest : public AdminSessionTest {
 protected:
  AdminSessionFailureTest() : AdminSessionTest([] { return new ThrowingSession(); }) {}
};

TEST_F(AdminSessionFailureTest, HandlerExceptionAnswersRefusalAndTheSessionGoesOn) {
  AdminHarness::SetStoredPassword("pw");
  RawConnection c;
  ASSERT_EQ(LogIn(c, "pw"), 0);
  ASSERT_TRUE(c.SendU16(5));
  ASSERT_TRUE(c.SendText("alice"));
  EXPECT_EQ(c.ReadU16(), 1);
  // The link is still in step: the next command is served.
  ASSERT_TRUE(c.SendU16(10));
  EXPECT_EQ(c.Read(4).size(), 4u);
}

}  // namespace
