// BackgroundSchedular: the site's periodic jobs. One thread wakes shortly after every minute begins
// (or at once when triggered) and runs, each when its interval has passed since its own last run: the
// free-space check of the mail disk (600 s, and at every wake while the disk is full), the clean sweep of expired mail (22 hours) and the
// trigger of the account synchronisation (AutoSyncMailboxesPeriod hours, re-read at every wake); and
// at every wake, the list files of the site that could not be read are tried again and the time the
// site saw is noted (SiteClock, written at most every ten minutes). All
// three run as soon as the thread starts. Intervals are measured on a monotonic clock, so a wall clock
// set back does not hold the jobs up.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "Clock.h"
#include "Ostrel/services/ServiceThread.h"

class BackgroundSchedular : public ServiceThread {
 public:
  // Seconds of a monotonic clock; tests inject their own.
  using MonotonicSeconds = std::function<int64_t()>;

  static constexpr int64_t kDiskCheckInterval = 600;
  static constexpr int64_t kCleanSweepInterval = 79200;

  explicit BackgroundSchedular(VirtualAgent& site);

  // Replaces the monotonic clock (null: the system's steady clock). Set before StartService.
  void SetMonotonicClock(MonotonicSeconds clock);

  // Runs, in order, every job whose interval has passed since its last run (or that never ran or
  // was triggered), and makes now its last run. now: seconds of the monotonic clock.
  virtual void RunDueJobs(int64_t now, int64_t syncInterval);
  // The account synchronisation is due at once: runs at the next wake, which comes now.
  virtual void TriggerAccountSync();
  // The clean sweep is due at once, the same way.
  virtual void TriggerCleanSweep();

  // Milliseconds from the local time `now` until 0.99 s after the next minute begins.
  static uint32_t WaitUntilNextMinuteMs(Clock::TimePoint now);

 protected:
  void run() override;
  // The jobs; tests count them.
  virtual void CheckDiskSpace();
  virtual void CleanSweep();
  virtual void SyncAccounts();

 private:
  struct Job {
    std::optional<int64_t> lastRun;  // empty: never ran, or triggered
  };
  // true when the job is due at now; then now becomes its last run.
  bool TakeIfDue(Job& job, int64_t now, int64_t interval);
  int64_t MonotonicNow();

  std::mutex m_mutex;  // guards the jobs' last runs and the clock
  Job m_disk, m_sweep, m_sync;
  MonotonicSeconds m_clock;
};
