// The site's administration listener with its one session place: connections that never log in do
// not keep an administrator out (each is greeted at once; when the connection places are full, the
// one that has waited longest for its login answer past its grace makes room for a newcomer, idle or
// trickling alike), and a login refused because a session is open names that session.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "Pause.h"
#include "Brondel/client/ServerStub.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/admin/AdminConnectionRoom.h"
#include "Ostrel/server/admin/AdminSessionPlace.h"
#include "Ostrel/server/admin/ProControl.h"
#include "Ostrel/shared/AdminCommand.h"
#include "support/RawPeer.h"
#include "support/SpinWait.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kConfiguredPort = 2418;

std::mutex g_handleLock;
std::vector<ThreadHandleRef> g_handles;

// The site's session, with its thread kept so that the test waits for it to let go of everything.
class TrackedSession : public ProControl {
 public:
  using ProControl::ProControl;

 protected:
  void preRun() override {
    ProControl::preRun();
    std::lock_guard<std::mutex> lock(g_handleLock);
    g_handles.push_back(ThreadHandle());
  }
};

// Four places in all and two per address of another machine: small enough to fill.
constexpr uint32_t kPlaces = 4;

class SiteAdminListener : public ServerThread_Admin {
 public:
  SiteAdminListener(uint32_t places, uint32_t perPeer) : ServerThread_Admin(places, perPeer) {}
  TCPThreadObject* CreateSession() override { return new TrackedSession(Place(), Room()); }
};

class AdminPlaceTest : public ::testing::Test {
 protected:
  explicit AdminPlaceTest(uint32_t places = kPlaces, uint32_t perPeer = 2)
      : m_pauses([this](uint32_t ms) {
          std::unique_lock<std::mutex> hold(m_pauseLock);
          m_paused.push_back(ms);
          // While pauses are held, a pause lasts until the test lets them go.
          m_pauseEnds.wait(hold, [this] { return !m_holdPauses; });
          return true;
        }),
        m_listener(new SiteAdminListener(places, perPeer)) {
    AdminHarness::SetStoredPassword("pw");
    m_harness.routes().AddListenRoute("127.0.0.1", kConfiguredPort);
    m_listener->SetAddress(kLoopback, kConfiguredPort);
    EXPECT_EQ(m_listener->Listen(m_group.Get()), 0);
    m_address = "127.0.0.1:" + std::to_string(m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort));
  }
  ~AdminPlaceTest() override {
    HoldPauses(false);
    m_group->StopAndWait(30000);
    m_listener->Children()->StopAndWait(30000);
    std::vector<ThreadHandleRef> handles;
    {
      std::lock_guard<std::mutex> lock(g_handleLock);
      handles.swap(g_handles);
    }
    WaitForThreads(handles, 30000);
  }

  uint32_t Sessions() { return m_listener->Children()->Count(); }
  std::vector<uint32_t> Paused() {
    std::lock_guard<std::mutex> hold(m_pauseLock);
    return m_paused;
  }
  void HoldPauses(bool hold) {
    std::lock_guard<std::mutex> lock(m_pauseLock);
    m_holdPauses = hold;
    m_pauseEnds.notify_all();
  }

  EngineFixture m_engine;
  std::mutex m_pauseLock;
  std::condition_variable m_pauseEnds;
  bool m_holdPauses = false;
  std::vector<uint32_t> m_paused;
  ScopedPauseHook m_pauses;
  AdminHarness m_harness;
  SmartRef<SiteAdminListener> m_listener;
  SmartRef<ThreadGroup> m_group{new ThreadGroup()};
  std::string m_address;
};

TEST_F(AdminPlaceTest, IdleConnectionsDoNotKeepTheAdministratorOut) {
  // Three clients that connected and wait in the login, as a client that reconnects whenever it is
  // dropped always has: the administrator logs in beside them.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(idle.back()->Connect(m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort)));
    ASSERT_EQ(idle.back()->Read(12).size(), 12u);
  }
  ServerStub first(m_harness.linkKey());
  ASSERT_EQ(first.Connect(m_address.c_str(), "pw"), 0);
  EXPECT_EQ(first.LastStatus(), AdminLink::kStatusOk);

  // One session at a time: a second administrator with the right password is told at once (no
  // pause) that a session is open, and from where.
  idle.pop_back();
  ASSERT_TRUE(SpinUntil([&] { return Sessions() == 3; }));
  ServerStub second(m_harness.linkKey());
  EXPECT_EQ(second.Connect(m_address.c_str(), "pw"), -1);
  EXPECT_EQ(second.LastStatus(), AdminLink::kStatusSessionOpen);
  EXPECT_EQ(second.OpenSessionPeer(), htonl(kLoopback));
  EXPECT_EQ(m_listener->Place()->Holder(), htonl(kLoopback));
  EXPECT_TRUE(Paused().empty());
  // A wrong password learns nothing of the open session.
  ASSERT_TRUE(SpinUntil([&] { return Sessions() == 3; }));
  ServerStub wrong(m_harness.linkKey());
  EXPECT_EQ(wrong.Connect(m_address.c_str(), "nope"), -1);
  EXPECT_EQ(wrong.LastStatus(), AdminLink::kStatusWrongPassword);
  EXPECT_EQ(wrong.OpenSessionPeer(), 0u);

  // The place is free again once the session has ended.
  first.EndSession();
  first.Close();
  ASSERT_TRUE(SpinUntil([&] { return m_listener->Place()->Holder() == 0; }));
  second.Close();
  ASSERT_TRUE(SpinUntil([&] { return Sessions() == 2; }));
  EXPECT_EQ(second.Connect(m_address.c_str(), "pw"), 0);
  second.EndSession();
}

TEST_F(AdminPlaceTest, NewcomersTakeThePlacesOfTheLongestWaiting) {
  Clock::ScopedFixedTime fixed(1800000000);
  const uint16_t port = m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort);
  auto connect = [&] {
    auto c = std::make_unique<RawConnection>();
    EXPECT_TRUE(c->Connect(port));
    return c;
  };
  // Every place is taken from this machine (more than another machine's address may hold), each
  // greeted at once: trickling clients (even places) and idle ones, one after another.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (uint32_t i = 0; i < kPlaces; ++i) {
    held.push_back(connect());
    ASSERT_EQ(held.back()->Read(12).size(), 12u) << i;
    Clock::Advance(std::chrono::milliseconds(100));
  }
  // Past their grace, the trickling ones send a few more bytes of their answer: that buys no time.
  Clock::Advance(std::chrono::milliseconds(AdminConnectionRoom::kGraceMs));
  for (uint32_t i = 0; i < kPlaces; i += 2) ASSERT_TRUE(held[i]->Send(std::vector<uint8_t>(3, 0)));

  // The administrator takes the place of the one that has waited longest, and logs in.
  ServerStub admin(m_harness.linkKey());
  ASSERT_EQ(admin.Connect(m_address.c_str(), "pw"), 0);
  EXPECT_TRUE(held[0]->ClosedWithoutData());
  // Logged in, it is never dropped: each newcomer takes the next one's place, idle or trickling.
  std::vector<std::unique_ptr<RawConnection>> later;
  for (uint32_t i = 1; i < kPlaces; ++i) {
    later.push_back(connect());
    ASSERT_EQ(later.back()->Read(12).size(), 12u) << i;
    EXPECT_TRUE(held[i]->ClosedWithoutData()) << i;
  }
  EXPECT_EQ(m_listener->Room()->Count(), kPlaces);
  // Now the session came first of all that hold a place, and they are all past their grace: the
  // next newcomer still takes a waiting one's place, and the session goes on.
  Clock::Advance(std::chrono::milliseconds(AdminConnectionRoom::kGraceMs));
  auto last = connect();
  ASSERT_EQ(last->Read(12).size(), 12u);
  EXPECT_TRUE(later[0]->ClosedWithoutData());
  std::vector<std::string> services;
  EXPECT_EQ(admin.ListBlocklistServices(services), 0);
  EXPECT_TRUE(admin.IsConnected());
  EXPECT_EQ(m_listener->Place()->Holder(), htonl(kLoopback));
  admin.EndSession();
}

// The site's own bounds: 128 places, 4 per address of another machine.
class AdminSiteBoundsTest : public AdminPlaceTest {
 protected:
  AdminSiteBoundsTest() : AdminPlaceTest(AdminConnectionRoom::kMaxConnections, AdminConnectionRoom::kMaxConnectionsPerPeer) {}
};

TEST_F(AdminSiteBoundsTest, ClientsAnsweringWronglyDoNotKeepTheAdministratorOut) {
  Clock::ScopedFixedTime fixed(1800000000);
  // The pause after a refused answer lasts longer than anything the test does.
  HoldPauses(true);
  const uint16_t port = m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort);
  // 400 local clients that hold the link key answer each greeting at once, but wrongly: a wrong
  // password, or the right one around another connection's challenge (as a console retrying with an
  // old session's answer); each newcomer beyond the places takes the place of one that is waiting out
  // its pause.
  constexpr size_t kClients = 400;
  const size_t places = AdminConnectionRoom::kMaxConnections;
  std::vector<std::unique_ptr<RawConnection>> clients;
  size_t closed = 0;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConnection>());
    RawConnection& c = *clients.back();
    ASSERT_TRUE(c.Connect(port)) << i;
    const std::vector<uint8_t> greeting = c.Read(12);
    ASSERT_EQ(greeting.size(), 12u) << "client " << i << " was never greeted";
    const uint32_t challenge = uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 |
                               uint32_t(greeting[10]) << 8 | greeting[11];
    ASSERT_TRUE(c.Send(i % 2 ? m_harness.LoginAnswer(challenge + 1, "pw") : m_harness.LoginAnswer(challenge, "old")));
    if ((i + 1) % places == 0 || i + 1 == kClients) {
      // Every client that holds a place is in its pause; then their grace has passed.
      ASSERT_TRUE(SpinUntil([&] { return Paused().size() == i + 1; })) << Paused().size();
      Clock::Advance(std::chrono::milliseconds(AdminConnectionRoom::kGraceMs));
    }
    // Those that lost their place got no verdict: their connection was closed.
    for (; closed + places <= i; ++closed) {
      EXPECT_TRUE(clients[closed]->ClosedWithoutData()) << closed;
      clients[closed]->Close();
    }
  }
  EXPECT_EQ(m_listener->Room()->Count(), places);

  // The administrator gets in at once, in the place of the longest waiting.
  ServerStub admin(m_harness.linkKey());
  ASSERT_EQ(admin.Connect(m_address.c_str(), "pw"), 0);
  EXPECT_TRUE(clients[closed]->ClosedWithoutData());
  std::vector<std::string> services;
  EXPECT_EQ(admin.ListBlocklistServices(services), 0);
  admin.EndSession();

  // A client that kept its place still waits out its whole pause before its verdict.
  HoldPauses(false);
  EXPECT_EQ(clients.back()->ReadU16(), (kClients - 1) % 2 ? AdminLink::kStatusFailed : AdminLink::kStatusWrongPassword);
  EXPECT_TRUE(clients.back()->ClosedWithoutData());
}

TEST_F(AdminPlaceTest, ListenerWaitingForRoomStopsAtOnce) {
  Clock::ScopedFixedTime fixed(1800000000);
  const uint16_t port = m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort);
  std::vector<std::unique_ptr<RawConnection>> fresh;
  for (uint32_t i = 0; i <= kPlaces; ++i) {
    fresh.push_back(std::make_unique<RawConnection>());
    ASSERT_TRUE(fresh.back()->Connect(port));
  }
  for (uint32_t i = 0; i < kPlaces; ++i) ASSERT_EQ(fresh[i]->Read(12).size(), 12u);
  // All are in their grace: the last one waits, and the stop ends that wait.
  EXPECT_TRUE(m_group->StopAndWait(30000));
  EXPECT_TRUE(fresh.back()->ClosedWithoutData());
}

// A connection's session as the room sees it (never started).
class IdleSession : public TCPClientThread {
  void run() override {}
};

// The choice of the connection that makes room: the one waiting longest for its login answer past
// its grace, of the newcomer's own address when that address (another machine's) is at its bound;
// the machine's own addresses have no bound of their own.
TEST(AdminConnectionRoom, DropsTheLongestWaitingConnectionPastItsGrace) {
  constexpr uint32_t A = 0x0100000A, B = 0x0200000A, C = 0x0300000A, L = 0x0100007F;
  struct Held {
    uint32_t peer;
    int ageMs;  // since its greeting
    bool loggedIn;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    uint32_t newcomer;
    bool local;
    AdminConnectionRoom::Outcome outcome;
    int dropped;    // index into held, or -1
    int retryInMs;  // for kFull: when to look again (-1: only a leaving connection makes room)
  };
  const int grace = int(AdminConnectionRoom::kGraceMs);
  using R = AdminConnectionRoom;
  const std::vector<Case> cases = {
      {"places left", {{A, 9000, false}, {B, 9000, false}}, A, false, R::kFree, -1, 0},
      {"this machine is not bound per address", {{L, 10, false}, {L, 10, false}, {A, 10, false}}, L, true, R::kFree,
       -1, 0},
      {"address at its bound: its own longest waiting goes, not an older one of another address",
       {{B, 9000, false}, {A, grace, false}, {A, grace + 500, false}}, A, false, R::kDropped, 2, 0},
      {"address at its bound, none of its own past the grace: closed at once",
       {{B, 9000, false}, {A, grace - 300, false}, {A, grace - 100, false}}, A, false, R::kRefused, -1, 0},
      {"full in all: any address's longest waiting, for this machine too",
       {{A, grace, false}, {B, grace + 7, false}, {C, 10, false}, {L, 5, false}}, L, true, R::kDropped, 1, 0},
      {"full in all, all in their grace: wait for the first grace to end",
       {{A, grace - 300, false}, {B, grace - 100, false}, {C, 10, false}, {L, 5, false}}, C, false, R::kFull, -1,
       100},
      {"a logged-in connection never goes, however old",
       {{L, 90000, true}, {L, grace, false}, {A, 10, false}, {B, 10, false}}, L, true, R::kDropped, 1, 0},
      {"nothing waiting: only a leaving connection makes room",
       {{L, 9000, true}, {L, 9000, true}, {A, 9000, true}, {B, 9000, true}}, C, false, R::kFull, -1, -1},
  };
  Clock::ScopedFixedTime fixed(1800000000);
  const Clock::SteadyTime now = Clock::Steady() + std::chrono::hours(24);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminConnectionRoom room(4, 2);
    std::vector<SmartRef<IdleSession>> sessions;
    for (const Held& h : c.held) {
      sessions.emplace_back(new IdleSession());
      // Each connection enters when it is h.ageMs old at now.
      Clock::Advance(std::chrono::duration_cast<Clock::Duration>(now - std::chrono::milliseconds(h.ageMs) - Clock::Steady()));
      room.Enter(sessions.back().Get(), h.peer);
      if (h.loggedIn) {
        EXPECT_TRUE(room.LoggedIn(sessions.back().Get()));
      }
    }
    Clock::SteadyTime retryAt;
    EXPECT_EQ(room.Choose(c.newcomer, c.local, now, retryAt), c.outcome);
    for (size_t i = 0; i < sessions.size(); ++i) {
      EXPECT_EQ(sessions[i]->IsStopping(), int(i) == c.dropped) << i;
      // A dropped connection whose answer comes in after all is not let in.
      if (int(i) == c.dropped) {
        EXPECT_FALSE(room.LoggedIn(sessions[i].Get()));
      }
    }
    EXPECT_EQ(room.Count(), uint32_t(c.held.size() - (c.dropped >= 0 ? 1 : 0)));
    if (c.outcome == R::kFull) {
      EXPECT_EQ(retryAt, c.retryInMs < 0 ? Clock::SteadyTime::max() : now + std::chrono::milliseconds(c.retryInMs));
    }
    for (auto& s : sessions) room.Leave(s.Get());
    EXPECT_EQ(room.Count(), 0u);
  }
}

TEST(AdminSessionPlace, TakenOnceUntilReleased) {
  AdminSessionPlace place;
  EXPECT_EQ(place.Holder(), 0u);
  EXPECT_TRUE(place.Take(htonl(0x7F000005)));
  EXPECT_FALSE(place.Take(htonl(0x7F000006)));
  EXPECT_EQ(place.Holder(), htonl(0x7F000005));
  place.Release();
  EXPECT_TRUE(place.Take(htonl(0x7F000006)));
  EXPECT_EQ(place.Holder(), htonl(0x7F000006));
}

}  // namespace
