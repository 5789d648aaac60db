// The site's scheduler thread and its three periodic jobs (see BackgroundSchedular.h).
#include "Ostrel/services/BackgroundSchedular.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include "SiteClock.h"
#include "TraceLog.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoSyncAccounts.h"

namespace {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

BackgroundSchedular::BackgroundSchedular(VirtualAgent& site) : ServiceThread(site, true) {}

void BackgroundSchedular::SetMonotonicClock(MonotonicSeconds clock) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_clock = std::move(clock);
}

int64_t BackgroundSchedular::MonotonicNow() {
  MonotonicSeconds clock;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    clock = m_clock;
  }
  return clock ? clock() : SteadySeconds();
}

uint32_t BackgroundSchedular::WaitUntilNextMinuteMs(Clock::TimePoint now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto sinceSecond = now - std::chrono::system_clock::from_time_t(seconds);
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count();
  if (ms < 0 || ms > 999) ms = 0;  // a time point before 1970 rounds the other way
  // A leap second (tm_sec 60) still gives a wait of at least 0.99 s.
  const int64_t past = int64_t(local.tm_sec > 59 ? 59 : local.tm_sec) * 1000 + ms;
  return uint32_t(60990 - past);
}

void BackgroundSchedular::run() {
  // Below normal: the jobs yield to the sessions.
  ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 1);
  for (;;) {
    WaitForWake(WaitUntilNextMinuteMs(Clock::Now()));
    if (ShouldStop()) break;
    const int64_t syncInterval = int64_t(Site().Settings()->AutoSyncMailboxesPeriod) * 3600;
    RunDueJobs(MonotonicNow(), syncInterval);
  }
}

bool BackgroundSchedular::TakeIfDue(Job& job, int64_t now, int64_t interval) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (job.lastRun && now - *job.lastRun < interval) return false;
  job.lastRun = now;
  return true;
}

void BackgroundSchedular::RunDueJobs(int64_t now, int64_t syncInterval) {
  // A full disk refuses all mail: it is looked at every minute until it has room again.
  if (TakeIfDue(m_disk, now, Site().IsDiskFull() ? 0 : kDiskCheckInterval)) CheckDiskSpace();
  if (TakeIfDue(m_sweep, now, kCleanSweepInterval)) CleanSweep();
  if (TakeIfDue(m_sync, now, syncInterval)) SyncAccounts();
  Site().ReloadUnreadListFiles();
  // The time the site saw, for the count of ages after a restart (written at most every ten minutes).
  Site().OwnClock().Record(false);
}

void BackgroundSchedular::TriggerAccountSync() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sync.lastRun.reset();
  }
  Wake();
}

void BackgroundSchedular::TriggerCleanSweep() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sweep.lastRun.reset();
  }
  Wake();
}

void BackgroundSchedular::CheckDiskSpace() { Site().CheckDiskSpace(); }

void BackgroundSchedular::CleanSweep() {
  TraceLog(TRACE_CORE, TRACE_DETAIL, "Clean sweep expired email messages");
  Site().ExpireOldMail();
}

void BackgroundSchedular::SyncAccounts() { Site().TriggerAccountSync(); }
