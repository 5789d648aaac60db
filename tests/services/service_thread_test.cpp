// The service thread pattern: a wake is never lost, a stop ends a waiting thread, a wake at start
// makes the first pass, replaced service threads stop cleanly with the site, and one that outlives
// the stop's wait keeps the site until it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "Ostrel/services/POP3Robot.h"
#include "Ostrel/services/ServiceThread.h"
#include "support/engine/EngineFixture.h"
#include "support/SpinWait.h"
#include "support/TraceCapture.h"

namespace {

constexpr uint32_t kEndWaitMs = 20000;

// A service that counts its passes; with holdFirstPass its first pass waits until released.
class CountingService : public ServiceThread {
 public:
  CountingService(VirtualAgent& site, bool wakeAtStart, bool holdFirstPass = false)
      : ServiceThread(site, wakeAtStart), m_hold(holdFirstPass) {}

  std::atomic<int> passes{0};
  AutoEvent inFirstPass{true, false};
  AutoEvent releaseFirstPass{true, false};

 protected:
  void run() override {
    for (;;) {
      WaitForWake(QV_INFINITE);
      if (ShouldStop()) break;
      if (++passes == 1 && m_hold) {
        inFirstPass.Set();
        releaseFirstPass.Wait();
      }
    }
  }

 private:
  const bool m_hold;
};

class ServiceThreadTest : public ::testing::Test {
 protected:
  EngineFixture engine;
};

TEST_F(ServiceThreadTest, WakeDuringAPassIsNotLost) {
  SmartRef<CountingService> service(new CountingService(engine.Agent(), false, true));
  ASSERT_EQ(0, service->StartService());
  service->Wake();
  ASSERT_EQ(QV_WAIT_OBJECT_0, service->inFirstPass.Wait(kEndWaitMs));
  service->Wake();  // while the first pass runs
  service->releaseFirstPass.Set();
  EXPECT_TRUE(SpinUntil([&] { return service->passes.load() == 2; }));
  EXPECT_TRUE(service->StopAndWait(kEndWaitMs));
  EXPECT_EQ(2, service->passes.load());
}

TEST_F(ServiceThreadTest, WakeAtStartMakesTheFirstPassAndStopEndsTheWait) {
  for (bool wakeAtStart : {true, false}) {
    SmartRef<CountingService> service(new CountingService(engine.Agent(), wakeAtStart));
    ASSERT_EQ(0, service->StartService());
    if (wakeAtStart) {
      EXPECT_TRUE(SpinUntil([&] { return service->passes.load() == 1; }));
    }
    ThreadHandleRef handle = service->ThreadHandle();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(service->StopAndWait(kEndWaitMs)) << wakeAtStart;
    EXPECT_TRUE(handle->Ended());
    EXPECT_EQ(wakeAtStart ? 1 : 0, service->passes.load());
  }
}

// A replaced service thread belongs to the site: the site's stop ends it.
TEST_F(ServiceThreadTest, SiteStopEndsEveryReplacedServiceThread) {
  struct Scheduler : BackgroundSchedular {
    using BackgroundSchedular::BackgroundSchedular;
    int StartService() override { return ServiceThread::StartService(); }
    void run() override {
      while (!ShouldStop()) WaitForWake(QV_INFINITE);
    }
  };
  struct Scanner : OfflineMailProcessor {
    using OfflineMailProcessor::OfflineMailProcessor;
    int StartService() override { return ServiceThread::StartService(); }
    void run() override {
      while (!ShouldStop()) WaitForWake(QV_INFINITE);
    }
  };
  struct Sync : AutoSyncAccounts {
    using AutoSyncAccounts::AutoSyncAccounts;
    int StartService() override { return ServiceThread::StartService(); }
    void run() override {
      while (!ShouldStop()) WaitForWake(QV_INFINITE);
    }
  };
  VirtualAgent& site = engine.Agent();
  site.ReplaceScheduler(SmartRef<BackgroundSchedular>(new Scheduler(site)));
  site.ReplaceBackgroundScanner(SmartRef<OfflineMailProcessor>(new Scanner(site)));
  site.ReplaceAccountSync(SmartRef<AutoSyncAccounts>(new Sync(site)));
  ServiceThread* services[] = {&site.Scheduler(), &site.BackgroundScanner(), &site.AccountSync()};
  std::vector<ThreadHandleRef> handles;
  for (ServiceThread* service : services) {
    ASSERT_EQ(0, service->StartService());
    handles.push_back(service->ThreadHandle());
    ASSERT_TRUE(handles.back());
  }
  site.Stop();
  for (const ThreadHandleRef& handle : handles) EXPECT_TRUE(handle->Ended());
}

// What a service that outlives the stop's wait saw: its thread runs, is let go, and finds its site.
struct Probe {
  AutoEvent running{true, false};
  AutoEvent release{true, false};
  std::atomic<bool> siteGone{false};
  std::atomic<bool> siteAlive{false};
};

// A service whose thread ignores the stop until the test lets it go, and then uses its site.
template <class Service>
class Lingering : public Service {
 public:
  Lingering(VirtualAgent& site, Probe& probe) : Service(site), m_probe(probe) {}
  int StartService() override { return ServiceThread::StartService(); }

 protected:
  void run() override {
    m_probe.running.Set();
    m_probe.release.Wait();
    m_probe.siteAlive = !m_probe.siteGone.load();
    if (m_probe.siteAlive) (void)this->Site().SiteName();  // a freed site shows under the address checker
  }

 private:
  Probe& m_probe;
};

// A mail service of the site that tells when the site has gone.
class GoneSpy : public DocBaseManager {
 public:
  GoneSpy(VirtualAgent& site, std::atomic<bool>& gone) : DocBaseManager(site), m_gone(gone) {}
  ~GoneSpy() override { m_gone = true; }

 private:
  std::atomic<bool>& m_gone;
};

// A service thread still running when the stop's wait ends is named, and keeps the server object
// (which it uses) after its owners let go, until it ends. (The background scanner's stop waits for
// its thread and its scans to their end.)
TEST_F(ServiceThreadTest, AThreadThatOutlivesTheStopWaitKeepsTheSiteUntilItEnds) {
  using Replace = std::function<ServiceThread&(VirtualAgent&, Probe&)>;
  struct {
    const char* name;
    Replace replace;
  } cases[] = {
      {"scheduler",
       [](VirtualAgent& site, Probe& probe) -> ServiceThread& {
         site.ReplaceScheduler(
             SmartRef<BackgroundSchedular>(new Lingering<BackgroundSchedular>(site, probe)));
         return site.Scheduler();
       }},
      {"POP3 robot",
       [](VirtualAgent& site, Probe& probe) -> ServiceThread& {
         site.ReplaceRobot(SmartRef<POP3Robot>(new Lingering<POP3Robot>(site, probe)));
         return site.Robot();
       }},
      {"dial-up manager",
       [](VirtualAgent& site, Probe& probe) -> ServiceThread& {
         site.ReplaceDialup(SmartRef<DialupManager>(new Lingering<DialupManager>(site, probe)));
         return site.Dialup();
       }},
      {"account synchroniser",
       [](VirtualAgent& site, Probe& probe) -> ServiceThread& {
         site.ReplaceAccountSync(SmartRef<AutoSyncAccounts>(new Lingering<AutoSyncAccounts>(site, probe)));
         return site.AccountSync();
       }},
  };
  for (const auto& c : cases) {
    Probe probe;
    SmartRef<VirtualAgent> site(new VirtualAgent());
    site->SetServiceStopWait(0);
    site->ReplaceDocuments(std::make_unique<GoneSpy>(*site, probe.siteGone));
    ServiceThread& service = c.replace(*site, probe);
    ASSERT_EQ(0, service.StartService()) << c.name;
    const ThreadHandleRef handle = service.ThreadHandle();
    ASSERT_TRUE(handle) << c.name;
    ASSERT_EQ(QV_WAIT_OBJECT_0, probe.running.Wait(kEndWaitMs)) << c.name;
    {
      TraceCapture trace;
      site->Stop();
      EXPECT_EQ(1, trace.Count(std::string("Site stop: the ") + c.name +
                               " thread has not ended within 0 ms; the server object is kept until it ends"))
          << c.name;
    }
    site.Reset();  // its last owner lets go while the thread still runs
    EXPECT_FALSE(probe.siteGone.load()) << c.name;
    probe.release.Set();
    ASSERT_TRUE(handle->Wait(kEndWaitMs)) << c.name;
    EXPECT_TRUE(probe.siteAlive.load()) << c.name;
    EXPECT_TRUE(probe.siteGone.load()) << c.name << ": let go once its thread ended";
  }
}

}  // namespace
