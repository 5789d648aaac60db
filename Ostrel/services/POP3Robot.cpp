// The POP3 robot's launcher (see POP3Robot.h).
#include "Ostrel/services/POP3Robot.h"

#include <chrono>
#include <exception>

#include "Clock.h"

#include "TraceLog.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ClientThread_POP3_Recv.h"

namespace {
// Time the launcher waits at its end for each session still running.
constexpr uint32_t kStopWaitPerSessionMs = 900;
// A session ends itself at its time limit; one still running this long after it is stopped.
constexpr uint32_t kSessionGraceSeconds = 60;
// The launcher's wait for its sessions looks at the clock this often.
constexpr uint32_t kWaitStepMs = 1000;
}  // namespace

POP3Robot::POP3Robot(VirtualAgent& site) : ServiceThread(site), m_sessions(new BoundedThreadGroup(kInitialSessions)) {}

POP3Robot::~POP3Robot() = default;

void POP3Robot::TriggerAll() {
  m_fetchAll.store(true);
  Wake();
}

void POP3Robot::Trigger() { Wake(); }

int POP3Robot::ResetBusy() { return Site().POP3RobotAccounts().ClearAllBusy(); }

int32_t POP3Robot::CountIdle(bool fetchableOnly) { return Site().POP3RobotAccounts().CountIdle(fetchableOnly); }

void POP3Robot::SetMaxSessions(int32_t n) { m_sessions->SetMaximum(n < 1 ? 1u : static_cast<uint32_t>(n)); }

int32_t POP3Robot::MaxSessions() { return static_cast<int32_t>(m_sessions->Maximum()); }

void POP3Robot::Stop() {
  ServiceThread::Stop();
  m_sessions->StopAll();
  m_done.Set();
}

ClientThread_POP3_Recv* POP3Robot::NewSession() { return new ClientThread_POP3_Recv(Site()); }

void POP3Robot::run() {
  while (!ShouldStop()) {
    try {
      Site().POP3RobotAccounts().ClearAllBusy();
      m_fetchAll.store(false);
      WaitForWake(QV_INFINITE);
      if (!ShouldStop()) LaunchSessions();
    } catch (const std::exception& e) {
      TraceLog(TRACE_POP3_ROBOT, TRACE_FATAL, "POP3 Robot launcher abnormal stopped. (%s)", e.what());
    }
    m_done.Set();
  }
  m_sessions->StopAndWait(kStopWaitPerSessionMs * (m_sessions->Count() + 1));
}

void POP3Robot::LaunchSessions() {
  if (ServerStopping.load() || Site().IsDiskFull()) return;
  POP3AgentBase& accounts = Site().POP3RobotAccounts();
  m_sessions->IdleEvent().Reset();
  m_endRun.store(false);
  const int32_t idle = accounts.CountIdle();
  const bool all = m_fetchAll.load();
  for (int32_t i = 0; i < idle && !ServerHalted.load() && !ShouldStop() && !m_endRun.load(); ++i) {
    SmartRef<POP3AgentItem> account(new POP3AgentItem());
    const int claimed = all ? accounts.ClaimNextIdle(account.Get()) : accounts.ClaimDue(account.Get());
    if (claimed != 0) break;
    // Disabled or incomplete accounts stay claimed and are skipped.
    if (!account->IsFetchable()) continue;
    SmartRef<ClientThread_POP3_Recv> session(NewSession());
    session->SetAccount(account.Get());
    if (!session->Start(m_sessions.Get())) break;  // the group stops
  }
  // Every session began by now, so every one has ended its time limit by then.
  const Clock::SteadyTime end =
      Clock::Steady() + std::chrono::seconds(ClientThread_POP3_Recv::kSessionSeconds + kSessionGraceSeconds);
  while (m_sessions->Running() > 0 && m_sessions->IdleEvent().Wait(kWaitStepMs) != QV_WAIT_OBJECT_0) {
    if (ShouldStop() || Clock::Steady() < end) continue;
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Sessions past their time limit stopped");
    EndSessions();
    m_sessions->IdleEvent().Wait(kStopWaitPerSessionMs * (m_sessions->Running() + 1));
    break;
  }
  TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "All sessions are done");
}

void POP3Robot::EndRun() {
  m_endRun.store(true);
  EndSessions();
}

void POP3Robot::EndSessions() {
  m_sessions->Lock();
  for (ThreadGroup::Iterator it(*m_sessions); !it.AtEnd(); it.Next()) it.Current()->Stop();
  m_sessions->Unlock();
}
