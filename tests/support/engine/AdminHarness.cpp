#include "support/engine/AdminHarness.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>
#include <cstring>

#include "MD5.h"
#include "RC6.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"
#include "support/SpinWait.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kConfiguredPort = 2417;
std::atomic<int> g_ended{0};
// The handles of the session threads started, so that teardown waits until each thread has let go of
// everything (its last release included), not only until it left its group.
std::mutex g_handleLock;
std::vector<ThreadHandleRef> g_handles;

class CountedSession : public ProControl {
 public:
  using ProControl::ProControl;
  // The count goes up when ProControl::Run returns, which can be before the thread has released
  // everything. The recorded handles cover that gap.
  void Run() override {
    ProControl::Run();
    g_ended++;
  }

 protected:
  void preRun() override {
    ProControl::preRun();
    std::lock_guard<std::mutex> lock(g_handleLock);
    // Only CountedSession records its handle, so threads of factory-made sessions are not waited
    // for here.
    g_handles.push_back(ThreadHandle());
  }
};

// The site's administration listener (its connection bounds and its one session place); a factory's
// sessions are made without the place.
class TestAdminListener : public ServerThread_Admin {
 public:
  explicit TestAdminListener(std::function<ProControl*()> factory) : m_factory(std::move(factory)) {}
  TCPThreadObject* CreateSession() override { return m_factory ? m_factory() : new CountedSession(Place()); }

 private:
  std::function<ProControl*()> m_factory;
};

}  // namespace

void AdminHarness::SessionEnded() { g_ended++; }

// The shared count is reset, so endedSessions counts from this harness. The listen route must
// exist before Listen for the bind to be rewritten.
AdminHarness::AdminHarness(std::function<ProControl*()> factory) {
  g_ended = 0;
  LoadInstallationKeys(m_keys);
  m_routes.AddListenRoute("127.0.0.1", kConfiguredPort);
  m_listener = SmartRef<TCPServerThreadWithGroup>(new TestAdminListener(std::move(factory)));
  m_listener->SetAddress(kLoopback, kConfiguredPort);
  m_group = SmartRef<ThreadGroup>(new ThreadGroup());
  // If Listen does not return 0, m_port stays 0.
  if (m_listener->Listen(m_group.Get()) == 0) m_port = m_routes.BoundPort("127.0.0.1", kConfiguredPort);
}

AdminHarness::~AdminHarness() {
  // The listener stops first so no new sessions start. Then its group stops, then the sessions'
  // group, and last the recorded threads, each wait bounded by 30 seconds.
  m_listener->Stop();
  m_group->StopAndWait(30000);
  if (m_listener->Children()) m_listener->Children()->StopAndWait(30000);
  std::vector<ThreadHandleRef> handles;
  {
    std::lock_guard<std::mutex> lock(g_handleLock);
    // Handles are taken out under the lock and waited on outside it, so a session still in preRun
    // is not held up on g_handleLock.
    handles.swap(g_handles);
  }
  WaitForThreads(handles, 30000);
}

int AdminHarness::endedSessions() const { return g_ended.load(); }

bool AdminHarness::WaitForEndedSessions(int n) const {
  return SpinUntil([&] { return g_ended.load() >= n; });
}

std::vector<uint8_t> AdminHarness::LoginAnswer(uint32_t challenge, const char* password,
                                               size_t plainSize) const {
  // At least 20 bytes, so the 4 challenge bytes and the 16-byte MD5 digest fit before the resize.
  // A plainSize of 8 keeps the challenge and 4 digest bytes; 24 adds 4 zero bytes. Challenge
  // 0x01020304 is written as 04 03 02 01.
  std::vector<uint8_t> plain(std::max<size_t>(plainSize, 20), 0);
  for (int i = 0; i < 4; ++i) plain[i] = uint8_t(challenge >> (8 * i));
  Md5OfText(password, plain.data() + 4);
  plain.resize(plainSize);
  RC6Context context;
  context.SetKey(m_keys.LinkKey(), kInstallationKeySize);
  std::vector<uint8_t> sealed;
  SealBlock(context, plain.data(), plain.size(), sealed);
  // The sealed block is zero-padded or cut to exactly 32 bytes.
  sealed.resize(32, 0);
  return sealed;
}

void AdminHarness::SetStoredPassword(const char* password) {
  if (!password) {
    GlobalVirtualAgent->SetAdminPassword(nullptr, 0);
    return;
  }
  uint8_t digest[MD5Class::DigestSize];
  Md5OfText(password, digest);
  GlobalVirtualAgent->SetAdminPassword(digest, sizeof digest);
}

bool AdminHarness::StoredPasswordIs(const char* password) {
  auto settings = GlobalVirtualAgent->Settings();
  const SmartBlock& stored = settings->BrondelAdminPassword;
  if (!password) return stored.Length() == 0;
  uint8_t digest[MD5Class::DigestSize];
  Md5OfText(password, digest);
  return stored.Length() == sizeof digest && std::memcmp(stored.Data(), digest, sizeof digest) == 0;
}
