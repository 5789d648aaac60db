// The site's scheduler: the wait until just after the next minute, which job runs when on an injected
// monotonic clock (start, intervals, triggers, a changed synchronisation period, a wall clock set
// back), and on a started site the free-space check and the expiry of old mail run by themselves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "POBox.h"
#include "TraceLog.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "support/FreePorts.h"
#include "support/ScopedTimeZone.h"
#include "support/SpinWait.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kEndWaitMs = 20000;

// Records the jobs it runs ("disk", "sweep", "sync") instead of running them.
class RecordingScheduler : public BackgroundSchedular {
 public:
  using BackgroundSchedular::BackgroundSchedular;

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::string> out;
    out.swap(m_jobs);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_jobs.size();
  }

 protected:
  void CheckDiskSpace() override { Record("disk"); }
  void CleanSweep() override { Record("sweep"); }
  void SyncAccounts() override { Record("sync"); }

 private:
  void Record(const char* job) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_jobs.push_back(job);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_jobs;
};

using Jobs = std::vector<std::string>;

Clock::TimePoint UtcTime(int64_t secondsSince1970, int ms) {
  return Clock::TimePoint(std::chrono::seconds(secondsSince1970)) + std::chrono::milliseconds(ms);
}

TEST(BackgroundSchedularWaitTest, WakesJustAfterTheNextLocalMinute) {
  // 2023-11-14 10:15:20 UTC
  constexpr int64_t k101520 = 1'699'956'920;
  const struct {
    const char* zone;
    int64_t seconds;
    int ms;
    uint32_t wait;
  } cases[] = {
      {"UTC0", k101520, 500, 40490},       // next wake 10:16:00.990
      {"UTC0", k101520 + 40, 990, 60000},  // woken on time: the next minute's 00.990
      {"UTC0", k101520 - 20, 0, 60990},    // exactly on the minute
      {"UTC0", k101520 + 39, 999, 991},    // the last millisecond of the minute
      {"LMT-0:00:17", k101520, 500, 23490},  // local time is 10:15:37.500
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(c.wait, BackgroundSchedular::WaitUntilNextMinuteMs(UtcTime(c.seconds, c.ms)))
        << c.zone << " " << c.seconds << "." << c.ms;
  }
}

class BackgroundSchedularTest : public ::testing::Test {
 protected:
  // Stops the scheduler and waits for its thread where a test's clock goes out of scope (also when
  // an assertion ends the test early): the thread reads that clock at every wake.
  struct StopAtScopeEnd {
    RecordingScheduler& scheduler;
    ~StopAtScopeEnd() { EXPECT_TRUE(scheduler.StopAndWait(kEndWaitMs)); }
  };

  EngineFixture engine;
  SmartRef<RecordingScheduler> scheduler{new RecordingScheduler(engine.Agent())};
};

TEST_F(BackgroundSchedularTest, EachJobRunsWhenItsOwnIntervalHasPassed) {
  // A monotonic clock may be small (seconds since boot): the first pass still runs every job.
  const struct {
    int64_t now;
    int64_t syncInterval;
    Jobs jobs;
  } steps[] = {
      {5, 3600, {"disk", "sweep", "sync"}},
      {604, 3600, {}},
      {605, 3600, {"disk"}},
      {1204, 3600, {}},
      {3605, 3600, {"disk", "sync"}},
      // The period goes from 1 to 4 hours: measured from the last run, at 3605.
      {7205, 14400, {"disk"}},
      {18004, 14400, {"disk"}},
      {18005, 14400, {"sync"}},
      {79204, 14400, {"disk", "sync"}},
      {79205, 14400, {"sweep"}},  // 22 hours after the first pass
  };
  for (const auto& step : steps) {
    scheduler->RunDueJobs(step.now, step.syncInterval);
    EXPECT_EQ(step.jobs, scheduler->Take()) << "at " << step.now;
  }
}

TEST_F(BackgroundSchedularTest, TriggersMakeTheirJobDueAtOnceAndRestartItsInterval) {
  scheduler->RunDueJobs(1000, 3600);
  ASSERT_EQ((Jobs{"disk", "sweep", "sync"}), scheduler->Take());
  scheduler->TriggerAccountSync();
  scheduler->RunDueJobs(1010, 3600);
  EXPECT_EQ((Jobs{"sync"}), scheduler->Take());
  // The next scheduled synchronisation follows one period after the triggered one.
  scheduler->RunDueJobs(4600, 3600);
  EXPECT_EQ((Jobs{"disk"}), scheduler->Take());
  scheduler->RunDueJobs(4610, 3600);
  EXPECT_EQ((Jobs{"sync"}), scheduler->Take());
  scheduler->TriggerCleanSweep();
  scheduler->RunDueJobs(4620, 3600);
  EXPECT_EQ((Jobs{"sweep"}), scheduler->Take());
  scheduler->RunDueJobs(4620 + 79199, 3600);
  EXPECT_EQ((Jobs{"disk", "sync"}), scheduler->Take());
}

// A disk below the free-space ratio refuses all mail; once space is freed the site takes mail again
// at the next minute's check, not ten minutes later. The operator hears of it once when the site
// stops taking mail and once when it takes it again, however many checks found the disk full.
TEST(BackgroundSchedularDiskTest, AFullDiskIsCheckedEveryMinuteUntilItHasRoomAgain) {
  EngineFixture engine;
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.DiskFreespaceRatio = 500; });  // 5 %
  std::atomic<uint64_t> available{100};
  engine->SetVolumeSpaceFunction([&](const char*, uint64_t* a, uint64_t* t) {
    *a = available.load();
    *t = 10000;
    return 0;
  });
  SmartRef<BackgroundSchedular> scheduler(new BackgroundSchedular(engine.Agent()));
  TraceCapture trace;
  scheduler->RunDueJobs(5, 3600);
  ASSERT_TRUE(engine->IsDiskFull());
  scheduler->RunDueJobs(66, 3600);  // still full: checked again a minute on
  EXPECT_TRUE(engine->IsDiskFull());
  available = 9000;
  scheduler->RunDueJobs(127, 3600);
  EXPECT_FALSE(engine->IsDiskFull());
  // With room again the check goes back to its ten-minute interval.
  available = 100;
  scheduler->RunDueJobs(188, 3600);
  EXPECT_FALSE(engine->IsDiskFull());
  scheduler->RunDueJobs(727, 3600);
  EXPECT_TRUE(engine->IsDiskFull());
  ASSERT_TRUE(TraceLogFlush());
  int stopped = 0, resumed = 0;
  for (const std::string& text : trace.Texts()) {
    stopped += text.rfind("Taking mail stopped working: ", 0) == 0;
    resumed += text == "Taking mail works again";
  }
  EXPECT_EQ(2, stopped);
  EXPECT_EQ(1, resumed);
}

TEST_F(BackgroundSchedularTest, ThreadRunsEveryJobAtStartThenOnTriggersAndPeriodChanges) {
  std::atomic<int64_t> monotonic{100};
  scheduler->SetMonotonicClock([&] { return monotonic.load(); });
  Clock::ScopedFixedTime wall(1'700'000'000);
  StopAtScopeEnd stop{*scheduler};
  ASSERT_EQ(0, scheduler->StartService());
  ASSERT_TRUE(SpinUntil([&] { return scheduler->Count() == 3; }));
  EXPECT_EQ((Jobs{"disk", "sweep", "sync"}), scheduler->Take());

  // A trigger wakes the thread at once.
  scheduler->TriggerAccountSync();
  ASSERT_TRUE(SpinUntil([&] { return scheduler->Count() == 1; }));
  EXPECT_EQ((Jobs{"sync"}), scheduler->Take());

  // The wall clock set back a year changes nothing: the intervals run on the monotonic clock.
  Clock::SetFixedSeconds(1'700'000'000 - 365 * 86400);
  monotonic = 100 + 600;
  scheduler->Wake();
  ASSERT_TRUE(SpinUntil([&] { return scheduler->Count() == 1; }));
  EXPECT_EQ((Jobs{"disk"}), scheduler->Take());

  // The period is read at every wake: 4 hours from the triggered run at 100 is not yet due at 3700.
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.AutoSyncMailboxesPeriod = 4; });
  monotonic = 100 + 3600;
  scheduler->Wake();
  ASSERT_TRUE(SpinUntil([&] { return scheduler->Count() == 1; }));
  EXPECT_EQ((Jobs{"disk"}), scheduler->Take());
  monotonic = 100 + 4 * 3600;
  scheduler->Wake();
  ASSERT_TRUE(SpinUntil([&] { return scheduler->Count() == 2; }));
  EXPECT_EQ((Jobs{"disk", "sync"}), scheduler->Take());

  ThreadHandleRef handle = scheduler->ThreadHandle();
  EXPECT_TRUE(scheduler->StopAndWait(kEndWaitMs));
  EXPECT_TRUE(handle->Ended());
  EXPECT_EQ(0u, scheduler->Count());
}

// A started site runs the free-space check and the clean sweep at once, with nobody calling them.
TEST(BackgroundSchedularSiteTest, StartedSiteChecksTheDiskAndExpiresOldMail) {
  const std::vector<uint16_t> ports = FreePorts(3);
  ASSERT_EQ(ports.size(), 3u);
  EngineFixture::Options options;
  options.writeKey = [&](HKEY key) {
    uint8_t entry[10] = {0x01, 0x00, 0x00, 0x7F};  // 127.0.0.1, then the SMTP, POP3 and admin ports
    for (int i = 0; i < 3; ++i) {
      entry[4 + 2 * i] = uint8_t(ports[i] & 0xFF);
      entry[5 + 2 * i] = uint8_t(ports[i] >> 8);
    }
    RegSetValue(key, "Addresses", REG_BINARY, entry, sizeof entry);
  };
  Clock::ScopedFixedTime wall(1'700'000'000);
  EngineFixture engine(options);
  ASSERT_EQ(0, engine.AddMailbox("box", "pw"));
  const MessageId old = engine.StoreMessage();
  ASSERT_EQ(0, engine->PostOffice().DeliverToMailbox("box", old, 100, 0, false, [](int, const char*) {}));
  int32_t userId = 0;
  ASSERT_EQ(0, engine->PostOffice().ResolveUser("box", &userId, nullptr));
  ASSERT_EQ(1, engine->PostOffice().Entries().CountUser(userId));

  Clock::Advance(24h * 40);
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    p.MaxExpiryDay = 30;
    p.DiskFreespaceRatio = 500;
  });
  // 1 % free: below the 5 % the site asks for.
  engine->SetVolumeSpaceFunction([](const char*, uint64_t* available, uint64_t* total) {
    *available = 1;
    *total = 100;
    return 0;
  });
  ASSERT_FALSE(engine->IsDiskFull());
  ASSERT_EQ(0, engine->Start());
  EXPECT_TRUE(SpinUntil([&] { return engine->IsDiskFull(); }));
  EXPECT_TRUE(SpinUntil([&] { return engine->PostOffice().Entries().CountUser(userId) == 0; }));
  engine->Stop();
  EXPECT_TRUE(engine->Scheduler().ThreadHandle()->Ended());
}

}  // namespace
