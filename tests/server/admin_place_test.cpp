// The site's administration listener with its one session place: connections that never log in do
// not keep an administrator out, and a login refused because a session is open names that session.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pause.h"
#include "Brondel/client/ServerStub.h"
#include "Ostrel/server/SiteController.h"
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

class SiteAdminListener : public ServerThread_Admin {
 public:
  TCPThreadObject* CreateSession() override { return new TrackedSession(Place()); }
};

class AdminPlaceTest : public ::testing::Test {
 protected:
  AdminPlaceTest() : m_pauses([this](uint32_t ms) {
    std::lock_guard<std::mutex> hold(m_pauseLock);
    m_paused.push_back(ms);
    return true;
  }) {
    AdminHarness::SetStoredPassword("pw");
    m_harness.routes().AddListenRoute("127.0.0.1", kConfiguredPort);
    m_listener->SetAddress(kLoopback, kConfiguredPort);
    EXPECT_EQ(m_listener->Listen(m_group.Get()), 0);
    m_address = "127.0.0.1:" + std::to_string(m_harness.routes().BoundPort("127.0.0.1", kConfiguredPort));
  }
  ~AdminPlaceTest() override {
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

  EngineFixture m_engine;
  std::mutex m_pauseLock;
  std::vector<uint32_t> m_paused;
  ScopedPauseHook m_pauses;
  AdminHarness m_harness;
  SmartRef<SiteAdminListener> m_listener{new SiteAdminListener()};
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
