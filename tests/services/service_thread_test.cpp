// The service thread pattern: a wake is never lost, a stop ends a waiting thread, a wake at start
// makes the first pass, and replaced service threads stop cleanly with the site.
#include <gtest/gtest.h>

#include <atomic>

#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "Ostrel/services/POP3Robot.h"
#include "Ostrel/services/ServiceThread.h"
#include "support/engine/EngineFixture.h"
#include "support/SpinWait.h"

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

}  // namespace
