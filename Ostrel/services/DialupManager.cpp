// The dial-up manager (see DialupManager.h).
#include "Ostrel/services/DialupManager.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "Clock.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "MailEnvelope.h"
#include "OutgoingQueueBase.h"
#include "Pause.h"
#include "SystemFlags.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/POP3Robot.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

// Traces of the schedule and of the sessions go under both the dial-up and the POP3 robot trace
// flags.
constexpr uint32_t kDialupTrace = TRACE_DIALUP_SYSTEM | TRACE_POP3_ROBOT;
// When this top bit of DialupWorkingHour is set, DialupAt lists the times; otherwise its low bits
// are an hour mask, tested in IsWorkingHour by shifting with tm_hour.
constexpr uint32_t kPeriodicTimesFlag = 0x80000000u;  // DialupWorkingHour: dial at the listed times
// The first wait after start, when SystemFlags asks for a session at start, lasts this long
// instead of the scheduled delay.
constexpr uint32_t kStartDelaySeconds = 20;
// How long run() waits for the send-out's thread once the schedule loop has ended.
constexpr uint32_t kStopWaitMs = 10000;
// The waits of a transfer session look at the clock this often.
constexpr uint32_t kSessionWaitStepMs = 200;
// After the session's time: how long the ended transfers may take to stop.
constexpr uint32_t kEndWaitMs = 10000;

// Compared without regard to case; a null entry is never autodial.
bool IsAutodial(const char* entry) { return entry && strcasecmp(entry, ".autodial") == 0; }

// Milliseconds on the steady clock, so that WaitForNextSession measures a round's elapsed time
// unaffected by changes of the wall clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DialupManager::DialupManager(VirtualAgent& site) : ServiceThread(site), m_sendOut(new DialupSendOut(site)) {}

DialupManager::~DialupManager() = default;

void DialupManager::SetRasApi(std::unique_ptr<RasApi> ras) {
  std::lock_guard<std::mutex> hold(m_rasMutex);
  m_ras = std::move(ras);
}

RasApi& DialupManager::Ras() {
  std::lock_guard<std::mutex> hold(m_rasMutex);
  // The default layer is made lazily, on first use, under the mutex; a layer given earlier by
  // SetRasApi is kept.
  if (!m_ras) m_ras = std::make_unique<ProgramRasApi>(SiteKeyPath);
  return *m_ras;
}

std::tm DialupManager::LocalNow() {
  const time_t now = static_cast<time_t>(Clock::NowSeconds());
  std::tm local{};
  // localtime_r fills a local copy, so concurrent callers do not share the library's static
  // result.
  localtime_r(&now, &local);
  return local;
}

int DialupManager::StartService() {
  // The send-out's thread and the robot's are started before the schedule's own, which can start a
  // session soon after; the result is only the schedule thread's.
  m_sendOut->StartService();
  Site().Robot().StartService();
  return ServiceThread::StartService();
}

void DialupManager::Stop() {
  ServiceThread::Stop();
  m_sendOut->Stop();
  // Setting the robot's done event lets a WaitWithin on it in RunSession return at once instead of
  // polling on.
  Site().Robot().DoneEvent().Set();
}

void DialupManager::RefreshRasLists() {
  std::vector<std::string> names;
  // Only the enumeration matters: the names are dropped, and Ras() makes the default layer if none
  // exists yet.
  Ras().EnumEntries(names);
}

// A wake ends the current WaitForWake, and WaitForNextSession then measures the delay again from
// the new settings.
void DialupManager::RecomputeSchedule() { Wake(); }

void DialupManager::StartSessionNow() {
  // The flag is set before the wake, so the woken wait finds it and starts a session without
  // checking the hour.
  m_manualStart.store(true);
  Wake();
}

void DialupManager::SetOutgoingServer(const char* host, int32_t port) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_host = IsBlank(host) ? "" : host;
  m_port = port;
  // A blank host is kept as empty; the send-out receives the port cut to 16 bits, while
  // OutgoingServer returns the value as given.
  m_sendOut->SetUpstream(m_host.c_str(), static_cast<uint16_t>(port));
}

std::string DialupManager::OutgoingServer(int32_t* port) const {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (port) *port = m_port;
  return m_host;
}

bool DialupManager::CanDial() {
  auto settings = Site().Settings();
  return settings->OperatingMode == 1 && !IsBlank(settings->DialupEntry) && Ras().IsLoaded();
}

bool DialupManager::IsDedicatedWithRas() { return Site().Settings()->OperatingMode == 0 && Ras().IsLoaded(); }

bool DialupManager::ListPhonebookEntries(std::vector<std::string>& names) {
  names.clear();
  return Ras().EnumEntries(names) == 0 && !names.empty();
}

bool DialupManager::IsConnected() {
  // Only a connection dialled here is looked at; a status query that fails forgets the handle, so
  // Disconnect will not hang it up.
  if (!m_handle) return false;
  uint32_t state = 0;
  if (Ras().GetConnectStatus(m_handle, &state) != 0) {
    m_handle = 0;
    return false;
  }
  return state == RasApi::kConnected;
}

bool DialupManager::PauseAfterFailedDial(uint32_t ms) {
  // In short steps, so that a stop ends the pause at once.
  constexpr uint32_t kStep = 200;
  // The last step is the remainder: a 500 ms pause waits 200, 200, then 100 ms. False when a stop
  // comes or SystemPause fails.
  for (uint32_t waited = 0; waited < ms; waited += kStep) {
    if (ShouldStop() || !SystemPause(ms - waited < kStep ? ms - waited : kStep)) return false;
  }
  return !ShouldStop();
}

int DialupManager::Connect() {
  auto settings = Site().Settings();
  // With ".autodial" the system dials on demand, so nothing is dialled and nothing will be hung
  // up.
  if (IsAutodial(settings->DialupEntry)) return 1;
  // Attempts are retries plus one: with 2 retries, attempts 0, 1 and 2 dial, and after the third
  // failure 2 + 1 > 2 ends the loop.
  const int32_t retries = settings->DialupFailedRetry < 0 ? 0 : settings->DialupFailedRetry;
  for (int32_t attempt = 0;; ++attempt) {
    // Each attempt checks again, with fresh settings, whether dialling is still possible and
    // whether a connection dialled here already stands.
    if (!CanDial()) return 0;
    if (IsConnected()) return 1;
    if (settings->OperatingMode != 1) return 0;
    RasCredentials credentials{settings->DialupUser ? settings->DialupUser : "",
                               settings->DialupPassword ? settings->DialupPassword : "",
                               settings->DialupDomain ? settings->DialupDomain : ""};
    RasHandle handle = 0;
    const int rc = Ras().Dial(settings->DialupEntry, credentials, &handle);
    // The password copied into the credentials is wiped right after the dial, whatever its result.
    explicit_bzero(credentials.password.data(), credentials.password.size());
    m_lastDial.store(rc);
    if (rc == 0) {
      m_handle = handle;
      return 1;
    }
    TraceLog(TRACE_DIALUP_SYSTEM, TRACE_ERROR, "%s", Ras().ErrorText(rc).c_str());
    const VirtualAgentParameters::Range range = VirtualAgentParameters::kDialupFailedWaitRange;
    // The configured wait is kept to its range, in seconds, then turned into milliseconds.
    const uint32_t wait =
        std::clamp<uint32_t>(uint32_t(settings->DialupFailedWait), uint32_t(range.low), uint32_t(range.high)) * 1000u;
    if (!PauseAfterFailedDial(wait) || attempt + 1 > retries) return 0;
  }
}

int DialupManager::Disconnect() {
  if (!m_handle) return 1;  // nothing dialled here: other connections are not ours to end
  // A hang-up that fails is only traced; the handle is cleared all the same and the result is
  // still 1.
  const int rc = Ras().HangUp(m_handle);
  if (rc != 0) TraceLog(TRACE_DIALUP_SYSTEM, TRACE_ERROR, "%s", Ras().ErrorText(rc).c_str());
  m_handle = 0;
  return 1;
}

int DialupManager::StartTransfers() {
  if (Site().Settings()->OperatingMode == 1) {
    // Each done event is reset before its worker is woken, so the session's wait sees the end of
    // this run rather than an earlier one.
    m_sendOut->DoneEvent().Reset();
    m_sendOut->Wake();
  }
  Site().Robot().DoneEvent().Reset();
  Site().Robot().TriggerAll();
  return 1;
}

int DialupManager::HandOverUpstream() {
  OutgoingQueueBase& queue = Site().UpstreamQueue();
  // Jobs a dial-up session left taken wait again, and go with the others.
  queue.ResetInProgressLocked();
  int handed = 0;
  for (;;) {
    SmartRef<MailSession> job(new MailSession());
    const int taken = queue.TakeNext(*job);
    // TakeNext answers 1 when no job is left and a negative value when the queue cannot be read; 0
    // gives a job.
    if (taken == 1) break;
    if (taken < 0) {
      TraceLog(TRACE_DIALUP_SYSTEM, TRACE_ERROR, "Upstream queue cannot be read: jobs left for later");
      break;
    }
    // A record that cannot be loaded stays taken until the next hand-over.
    const int loaded = Site().ArchiveTable().LoadSessionInfo(*job);
    if (loaded != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Error fillup related data [%d]", loaded);
      continue;
    }
    // The ordinary job takes over the upstream record's reference, in one transaction with it.
    const int rc = Site().MessageService().QueueStoredMessage(
        job->sender, job->receiver, job->id, 0, int32_t(job->priority), [&] {
          // The callback answers -1 when the upstream record cannot be removed or the archive's
          // reference cannot be released; the job is then not counted.
          if (queue.RemoveSent(*job) != 0) return -1;
          return Site().ArchiveTable().ReleaseOne(job->id) == 0 ? 0 : -1;
        });
    if (rc != 0) {
      TraceLog(TRACE_DIALUP_SYSTEM, TRACE_ERROR, "Cannot hand the upstream job of %s@%s to delivery [%d]",
               job->receiver.LocalPart() ? job->receiver.LocalPart() : "",
               job->receiver.Host() ? job->receiver.Host() : "", rc);
      continue;
    }
    ++handed;
  }
  if (handed > 0)
    TraceLog(kDialupTrace, TRACE_INFO, "Not in dial-up mode: %d upstream jobs handed to delivery", handed);
  return handed;
}

bool DialupManager::WaitWithin(AutoEvent& event, Clock::SteadyTime end) {
  for (;;) {
    if (event.Wait(kSessionWaitStepMs) == QV_WAIT_OBJECT_0) return true;
    // After a stop the deadline no longer counts: the loop ends only when the event is set, which
    // Stop does for the robot's event.
    if (!ShouldStop() && Clock::Steady() >= end) return false;
  }
}

void DialupManager::RunSession() {
  auto settings = Site().Settings();
  POP3Robot& robot = Site().Robot();
  // Outside dial-up mode a session only hands over upstream jobs and lets the robot run, ending
  // its run if it outlasts the limit.
  if (settings->OperatingMode != 1) {
    HandOverUpstream();
    StartTransfers();
    if (!WaitWithin(robot.DoneEvent(), Clock::Steady() + std::chrono::seconds(kSessionLimitSeconds))) {
      TraceLog(kDialupTrace, TRACE_WARNING, "POP3 Robot run past its time limit: ended");
      robot.EndRun();
      robot.DoneEvent().Wait(kEndWaitMs);
    }
    return;
  }
  // Marks left by an earlier session are cleared before the count, so that unfinished work from a
  // broken session is counted again.
  m_sendOut->ResetInProgress();
  robot.ResetBusy();
  // Only enabled, complete robot accounts are work worth a call.
  if (m_sendOut->PendingCount() + robot.CountIdle(true) == 0) {
    TraceLog(kDialupTrace, TRACE_INFO, "Nothing to do, give up");
    return;
  }
  Clock::SteadyTime start = Clock::Steady();
  try {
    if (Connect()) {
      // The session's limit counts from the connection, not from the dialling; if Connect fails,
      // the elapsed time traced includes the dial attempts.
      start = Clock::Steady();
      const Clock::SteadyTime end = start + std::chrono::seconds(kSessionLimitSeconds);
      StartTransfers();
      const bool robotDone = WaitWithin(robot.DoneEvent(), end);
      // After a stop the send-out's wait is skipped, since WaitWithin would ignore the deadline
      // then.
      const bool sendDone = ShouldStop() || WaitWithin(m_sendOut->DoneEvent(), end);
      if (!robotDone || !sendDone) {
        TraceLog(kDialupTrace, TRACE_WARNING, "Dialup session past its time limit: transfers ended");
        if (!robotDone) {
          robot.EndRun();
          robot.DoneEvent().Wait(kEndWaitMs);
        }
        if (!sendDone) {
          m_sendOut->EndPass();
          m_sendOut->DoneEvent().Wait(kEndWaitMs);
        }
      }
    }
  } catch (const std::exception& e) {
    TraceLog(kDialupTrace, TRACE_FATAL, "Dialup session abnormal stopped (%s)", e.what());
  }
  // Reached after an exception too; only a line dialled here is hung up.
  Disconnect();
  TraceLog(kDialupTrace, TRACE_DETAIL, "%d seconds elapsed",
           int(std::chrono::duration_cast<std::chrono::seconds>(Clock::Steady() - start).count()));
}

uint32_t DialupManager::NextSessionDelay(const VirtualAgentParameters& p, const std::tm& now) {
  if (p.OperatingMode != 1) {
    // POP3FetchDuration of 0 or less means every five minutes; a larger value is capped at the
    // range's top.
    if (p.POP3FetchDuration <= 0) return 5 * 60;
    const VirtualAgentParameters::Range range = VirtualAgentParameters::kPOP3FetchDurationRange;
    return std::min<uint32_t>(uint32_t(p.POP3FetchDuration), uint32_t(range.high)) * 60;
  }
  const uint16_t count = p.DialupAt ? p.DialupAt[0] : 0;
  // DialupAt[0] is the count and DialupAt[1..count] are minutes after midnight.
  if ((uint32_t(p.DialupWorkingHour) & kPeriodicTimesFlag) && count > 0) {
    const int minute = now.tm_hour * 60 + now.tm_min;
    int next = -1, first = -1;
    for (uint16_t i = 1; i <= count; ++i) {
      const int t = p.DialupAt[i];
      if (first < 0 || t < first) first = t;
      if (t > minute && (next < 0 || t < next)) next = t;
    }
    // Times 480 and 1080, now 19:30:15: minute 1170, no later time, so 1440 - 1170 + 480 = 750
    // minutes, 44985 seconds. A time equal to the current minute waits for the next day.
    const int minutes = next >= 0 ? next - minute : 1440 - minute + first;
    return uint32_t(minutes * 60 - now.tm_sec);
  }
  // Kept to its range, as the settings keep it, so that the seconds cannot overflow; 0 is a minute.
  const VirtualAgentParameters::Range range = VirtualAgentParameters::kDialupDurationRange;
  const uint32_t minutes = std::clamp<uint32_t>(uint32_t(p.DialupDuration), uint32_t(range.low), uint32_t(range.high));
  return (minutes > 0 ? minutes : 1) * 60;
}

bool DialupManager::IsWorkingHour(const VirtualAgentParameters& p, const std::tm& now) {
  if (p.OperatingMode != 1 || (uint32_t(p.DialupWorkingHour) & kPeriodicTimesFlag)) return true;
  // Bit n allows hour n: a mask of 0x300 allows 08:00 to 09:59.
  return (uint32_t(p.DialupWorkingHour) >> now.tm_hour) & 1;
}

bool DialupManager::WaitForNextSession() {
  auto settings = Site().Settings();
  // The exchange makes only the first wait after start eligible for the short start delay.
  const bool atStart = m_firstSession.exchange(false) && (uint32_t(settings->SystemFlags) & kSysFlagSessionAtStart);
  uint32_t delay = atStart ? kStartDelaySeconds : NextSessionDelay(*settings, LocalNow());
  int64_t roundStart = SteadyMs();
  uint64_t remainingMs = uint64_t(delay) * 1000;
  for (;;) {
    settings = Site().Settings();
    TraceLog(kDialupTrace, TRACE_DETAIL, "Sleep Dialup/POP3 Robot session %d min (mode:%d)", int(remainingMs / 60000),
             settings->OperatingMode);
    // A delay as long as QV_INFINITE or longer is kept just below it, so it never becomes an
    // endless wait.
    const bool woken = WaitForWake(remainingMs >= QV_INFINITE ? QV_INFINITE - 1 : uint32_t(remainingMs));
    if (ShouldStop()) return false;
    settings = Site().Settings();
    if (m_manualStart.exchange(false)) {
      TraceLog(kDialupTrace, TRACE_DETAIL, "Start Dialup/POP3 Robot session (mode:%d)", settings->OperatingMode);
      return true;
    }
    const bool timed = settings->OperatingMode == 1 && (uint32_t(settings->DialupWorkingHour) & kPeriodicTimesFlag) &&
                       settings->DialupAt && settings->DialupAt[0] > 0;
    // Outside dial-up mode each wake also hands upstream jobs to delivery.
    if (woken && settings->OperatingMode != 1) HandOverUpstream();
    if (woken) {
      // The settings changed: a timed schedule starts a new round, a periodic one keeps its start;
      // the first session after start keeps its short delay.
      if (!atStart) delay = NextSessionDelay(*settings, LocalNow());
      // A periodic round keeps its start: with 60 minutes set, a change to 30 after 20 elapsed
      // leaves 10 minutes; a timed schedule measures anew from now.
      if (timed && !atStart) roundStart = SteadyMs();
      const int64_t left = int64_t(delay) * 1000 - (SteadyMs() - roundStart);
      if (left > 0) {
        remainingMs = uint64_t(left);
        continue;
      }
    }
    // Outside the working hours no session starts; a full new round is waited, and the hour is
    // checked again at its end.
    if (!IsWorkingHour(*settings, LocalNow())) {
      delay = NextSessionDelay(*settings, LocalNow());
      roundStart = SteadyMs();
      remainingMs = uint64_t(delay) * 1000;
      continue;
    }
    TraceLog(kDialupTrace, TRACE_DETAIL, "Start Dialup/POP3 Robot session (mode:%d)", settings->OperatingMode);
    return true;
  }
}

void DialupManager::run() {
  while (!ShouldStop()) {
    if (!WaitForNextSession()) break;
    RunSession();
  }
  // The send-out's thread gets up to kStopWaitMs to end after the schedule loop stops.
  m_sendOut->StopAndWait(kStopWaitMs);
}
