// The outbound sender: passes over the due jobs, taken in batches, one delivery session per job on the
// pool's workers.
#include "Ostrel/delivery/SMTPSender.h"

#include <algorithm>
#include <set>
#include <vector>

#include "Clock.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "MailEnvelope.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "StoreTime.h"
#include "TraceLog.h"

SMTPSender::SMTPSender(DeliveryServices& services)
    : m_services(services), m_sessions(new BoundedThreadGroup(kInitialBound)) {}

SMTPSender::~SMTPSender() = default;

uint32_t SMTPSender::BoundFor(int32_t issueRate) {
  const int64_t bound = int64_t(issueRate) * 80 / 1000;
  return bound < 1 ? 1u : uint32_t(bound);
}

int32_t SMTPSender::ResendIntervalMinutes(int32_t setting) { return std::clamp<int32_t>(setting, 3, 2880); }

int32_t SMTPSender::LongestDelayMinutes(int32_t reSendInterval) {
  return ClientThread_SMTP_Send::RetryDelayMinutes(ClientThread_SMTP_Send::kLastPriority, reSendInterval);
}

void SMTPSender::SetMaximum(uint32_t n) {
  m_sessions->SetMaximum(std::max(1u, n));
  m_pool.SetSize(n);
}

void SMTPSender::run() {
  // The first pass comes kStartDelayMs after the start; only a stop cuts that short.
  // A wake or flush during the delay (the site start flushes) is reset here, or the wait would
  // return at once until the delay ends; the flush flag stays for the first pass, which reads the
  // whole queue anyway.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_startDelay);
  while (!IsStopping() && !ServerStopping) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    m_delayWaits.fetch_add(1, std::memory_order_relaxed);
    m_event.Wait(uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
    if (IsStopping()) return;
    m_event.Reset();
  }
  while (!ServerStopping && !IsStopping()) {
    SendPass();
    if (ServerStopping || IsStopping()) break;
    Wait();
  }
}

void SMTPSender::Stop() {
  ThreadObject::Stop();
  m_event.Set();
  m_sessions->StopAndWait(kStopWaitPerSessionMs * m_sessions->Count());
  // The sessions have ended (or had their time): the workers are idle and end at once.
  m_pool.Stop(kStopWaitPerSessionMs);
}

void SMTPSender::Wake() { m_event.Set(); }

void SMTPSender::FlushNow() {
  m_flush.store(1, std::memory_order_release);
  m_event.Set();
}

void SMTPSender::Wait() {
  m_event.Wait(WaitInterval());
  // Reset before the next pass reads the queue: a wake from now on is seen by that pass or makes
  // the wait after it end at once.
  m_event.Reset();
}

uint32_t SMTPSender::WaitInterval() {
  uint64_t ms = 0xFFFFFFFFu;
  // The earliest pending job's time, read through the index: it exists exactly when the queue holds
  // pending jobs, so no count (which grows with the queue) is asked first.
  SYSTEMTIME due{};
  if (m_services.NextDueTime(&due) == 0) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const StoreTime dueTime = SystemTimeToStoreTime(due);
    const StoreTime nowTime = SystemTimeToStoreTime(now);
    ms = dueTime > nowTime ? uint64_t(dueTime - nowTime) * 1000 : 0;
  }
  // A due job is taken at once, unless the last pass could take nothing (a table error, or a job
  // the queue does not hand out): then the minimum wait keeps the sender from spinning.
  if (ms == 0 && !m_lastPassStalled.load(std::memory_order_acquire)) return 0;
  const auto settings = m_services.Settings();
  const int32_t interval = ResendIntervalMinutes(settings ? settings->ReSendInterval : 10);
  ms = std::min<uint64_t>(ms, uint64_t(interval) * 60000);
  if (HandedBackCount() != 0) ms = std::min<uint64_t>(ms, kUnsettledRetryMs);
  return uint32_t(std::max<uint64_t>(ms, kMinimumWaitMs));
}

void SMTPSender::HandBack(SmartRef<MailSession> job, Ending ending) {
  if (!job) return;
  std::lock_guard<std::mutex> hold(m_unsettledLock);
  m_unsettled.emplace_back(std::move(job), ending);
}

size_t SMTPSender::HandedBackCount() {
  std::lock_guard<std::mutex> hold(m_unsettledLock);
  return m_unsettled.size();
}

size_t SMTPSender::SettleHandedBack() {
  std::vector<std::pair<SmartRef<MailSession>, Ending>> todo;
  {
    std::lock_guard<std::mutex> hold(m_unsettledLock);
    todo.swap(m_unsettled);
  }
  std::vector<std::pair<SmartRef<MailSession>, Ending>> kept;
  for (auto& [job, ending] : todo) {
    // A negative result is the store failing again; 0 done, 1 the job is gone already.
    const int rc = ending == Ending::Finish ? m_services.FinishJob(*job) : m_services.RescheduleJob(*job);
    if (rc < 0) {
      kept.emplace_back(std::move(job), ending);
    } else {
      TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Job %x %s after an earlier store error", job->jobId,
               ending == Ending::Finish ? "finished" : "pending again");
    }
  }
  std::lock_guard<std::mutex> hold(m_unsettledLock);
  m_unsettled.insert(m_unsettled.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return m_unsettled.size();
}

uint32_t SMTPSender::FreePlaces() {
  // Only this thread adds sessions, so the places free once one is can only grow until it adds.
  if (!m_sessions->AcquireSlot()) return 0;
  m_sessions->ReleaseSlot();
  const uint32_t maximum = m_sessions->Maximum(), running = m_sessions->Running();
  return maximum > running ? maximum - running : 1;
}

bool SMTPSender::StartSession(const SmartRef<MailSession>& job) {
  SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(m_services, this));
  session->AttachJob(job.Get());
  return m_pool.Start(session.Get(), m_sessions.Get()) != nullptr;
}

void SMTPSender::GiveBack(SmartRef<MailSession> job) {
  if (m_services.RescheduleJob(*job) < 0) HandBack(std::move(job), Ending::Reschedule);
}

void SMTPSender::SendPass() {
  const bool flush = m_flush.exchange(0, std::memory_order_acq_rel) != 0;
  if (ServerHalted) return;
  SettleHandedBack();
  // Due times are on the wall clock: after the clock was set back they lie as far ahead as the step.
  // At the first pass, and at each pass that finds the clock earlier than the one before, no due
  // time is left later than the longest retry delay from now.
  // A table error leaves the check to the next pass.
  const StoreTime now = StoreTimeNow();
  if (m_lastPassTime == 0 || now < m_lastPassTime) m_dueTimesToCheck = true;
  if (m_dueTimesToCheck) {
    const auto settings = m_services.Settings();
    const int32_t latest = LongestDelayMinutes(settings ? settings->ReSendInterval : 10);
    const int r = m_services.BringDueTimesBack(now + StoreTime(latest) * 60);
    if (r >= 0) m_dueTimesToCheck = false;
    if (r == 0)
      TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Jobs due more than %d minutes ahead are due in %d minutes now",
               int(latest), int(latest));
  }
  m_lastPassTime = now;
  // Each job at most once per pass: a job that one of this pass's sessions rescheduled is held
  // taken until the pass ends and then given back as it was.
  std::set<uint32_t> tried;
  std::vector<SmartRef<MailSession>> heldBack;
  bool tookAny = false;
  while (!ServerStopping && !IsStopping()) {
    // As many jobs as there are free places, taken in one commit.
    const uint32_t places = FreePlaces();
    if (places == 0) break;  // the group stops
    std::vector<SmartRef<MailSession>> batch;
    const int taken = m_services.TakeJobs(batch, places, !flush);
    tookAny = tookAny || !batch.empty();
    for (size_t i = 0; i < batch.size(); ++i) {
      SmartRef<MailSession>& job = batch[i];
      // After a stop the jobs not yet started go back to pending.
      if (ServerStopping || IsStopping()) {
        GiveBack(std::move(job));
        continue;
      }
      if (!tried.insert(job->jobId).second) {
        heldBack.push_back(std::move(job));
        continue;
      }
      SYSTEMTIME at{};
      StoreTimeToSystemTime(&at, job->nextSendTime);
      TraceLog(TRACE_CORE, TRACE_DETAIL, "Sending job %x <%08X%08X%08X> at %d/%d/%d %d:%d:%d", job->jobId,
               job->id.MSGID1, job->id.MSGID2, job->id.MSGID3, at.wYear, at.wMonth, at.wDay, at.wHour, at.wMinute,
               at.wSecond);
      if (!StartSession(job)) GiveBack(std::move(job));  // the group or the pool stops
      job.Reset();
    }
    if (taken != 0) {
      m_lastPassStalled.store(taken < 0 || !tookAny, std::memory_order_release);
      break;
    }
  }
  for (SmartRef<MailSession>& job : heldBack) GiveBack(std::move(job));
}
