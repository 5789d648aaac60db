// POP3Robot: collects mail from remote POP3 accounts listed in "M_ExternalPOP3". One launcher thread
// waits for a trigger (the dial-up manager's, at every transfer session), then starts one session
// (ClientThread_POP3_Recv) per claimed account in a bounded group, waits for all of them, clears the
// claims and signals its done event. Every account is fetched at most once per run. A session ends
// itself at its time limit (ClientThread_POP3_Recv), so an account held up never holds the others;
// the launcher stops any session still running a grace time after that limit.
#pragma once
#include <atomic>
#include <cstdint>

#include "Locks.h"
#include "ThreadObject.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/services/ServiceThread.h"

class ClientThread_POP3_Recv;

class POP3Robot : public ServiceThread {
 public:
  // The session group's bound before the settings give the server's.
  static constexpr uint32_t kInitialSessions = 50;

  explicit POP3Robot(VirtualAgent& site);
  ~POP3Robot() override;

  // Fetch every account at the next run, then wake the launcher.
  virtual void TriggerAll();
  // Wake the launcher: the run fetches the accounts added up to now.
  virtual void Trigger();
  // Clears every claim (before each dial-up session).
  virtual int ResetBusy();
  // Unclaimed accounts (0 on error); fetchableOnly: only the enabled, complete ones.
  virtual int32_t CountIdle(bool fetchableOnly = false);
  // Bound of parallel robot sessions.
  virtual void SetMaxSessions(int32_t n);
  int32_t MaxSessions();
  // The stop request; wakes the launcher, the session group and every waiter of the done event.
  void Stop() override;
  // Signalled after every run (and at stop); the dial-up manager resets it before a trigger.
  AutoEvent& DoneEvent() { return m_done; }
  // One run on the calling thread (the launcher's step; tests call it directly).
  virtual void LaunchSessions();
  // Stops the sessions of the current run (their sockets shut down); the run then ends.
  void EndSessions();
  // Ends the current run: no further account is started and the running sessions are stopped.
  virtual void EndRun();

 protected:
  void run() override;
  // Makes the session for one account (tests give their own).
  virtual ClientThread_POP3_Recv* NewSession();

 private:
  SmartRef<BoundedThreadGroup> m_sessions;
  std::atomic<bool> m_fetchAll{false};
  std::atomic<bool> m_endRun{false};
  AutoEvent m_done{false, false};
};
