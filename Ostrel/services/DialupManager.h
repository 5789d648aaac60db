// DialupManager: the site's schedule of transfer sessions. In dial-up mode (OperatingMode 1) it
// dials the provider through a phone-book entry (platform/ras) at the configured times, lets the
// send-out empty the upstream queue and the POP3 robot collect the remote mailboxes, and hangs up
// what it dialled. In the other modes it only wakes the POP3 robot every POP3FetchDuration minutes.
// It also answers the delivery sessions (can mail be queued for the provider) and lists the
// phone-book entries for the console. It starts the robot's and the send-out's threads. Outside
// dial-up mode, mail left in the upstream queue is handed to ordinary delivery.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "Locks.h"
#include "Ostrel/services/DialupSendOut.h"
#include "Ostrel/services/ServiceThread.h"
#include "platform/ras/RasApi.h"

class VirtualAgentParameters;

class DialupManager : public ServiceThread {
 public:
  explicit DialupManager(VirtualAgent& site);
  ~DialupManager() override;

  // Replaces the remote-access layer (tests); by default the site key's phone book.
  void SetRasApi(std::unique_ptr<RasApi> ras);
  // Starts the send-out's and the robot's threads, then its own. 0 or -1.
  int StartService() override;
  // The stop request; wakes the schedule wait and both done-event waits at once.
  void Stop() override;
  // Re-reads the phone book (site start).
  virtual void RefreshRasLists();
  // The settings changed: the current wait is measured again.
  virtual void RecomputeSchedule();
  // A session now (COM LaunchDialing). A request that comes while a session runs is kept for the
  // next wait, which then ends at once.
  virtual void StartSessionNow();
  virtual void SetOutgoingServer(const char* host, int32_t port);
  std::string OutgoingServer(int32_t* port = nullptr) const;

  // Dial-up mode, a phone book and a phone-book entry to dial.
  virtual bool CanDial();
  // Dedicated-line mode (OperatingMode 0) with a phone book.
  virtual bool IsDedicatedWithRas();
  // 1 when connected (".autodial": the system dials on demand), else 0, after the dial attempts.
  virtual int Connect();
  // Hangs up the connection this site dialled, and only that one: the machine's other connections
  // are never ended. 1.
  virtual int Disconnect();
  // Hooks around a transfer session for a manager built on this one; this manager's own loop calls
  // none of them. Before the session 1 (go on), after it 0, after the hang-up 1.
  virtual int BeforeSession() { return 1; }
  virtual int AfterSessionHook() { return 0; }
  virtual int AfterDisconnectHook() { return 1; }
  virtual bool IsConnected();
  // Wakes the robot, and in dial-up mode the send-out. 1.
  virtual int StartTransfers();
  int LastDialResult() const { return m_lastDial.load(); }
  // The phone-book entries; false without a phone book, on error or with none.
  virtual bool ListPhonebookEntries(std::vector<std::string>& names);
  // One transfer session as the schedule runs it (tests call it directly). A session ends
  // kSessionLimitSeconds after its transfers started: the robot's run and the send-out's pass still
  // going are ended then, and a dialled line is hung up.
  virtual void RunSession();
  static constexpr uint32_t kSessionLimitSeconds = 7800;
  // Outside dial-up mode: every job of the upstream queue becomes an ordinary outbound job (each in
  // one transaction with its record's removal). The number handed over.
  int HandOverUpstream();

  // Seconds to the next session at local time now.
  static uint32_t NextSessionDelay(const VirtualAgentParameters& settings, const std::tm& now);
  // Periodic dial-up may dial in the hour of now (every other case: true).
  static bool IsWorkingHour(const VirtualAgentParameters& settings, const std::tm& now);

  DialupSendOut& SendOut() { return *m_sendOut; }

 protected:
  void run() override;
  // Waits until a session is due; false when asked to stop.
  virtual bool WaitForNextSession();
  // The pause after a failed dial (stops early at a stop); true when the full time passed.
  virtual bool PauseAfterFailedDial(uint32_t ms);
  // Waits for the event until end (on the steady clock), or a stop; false when the time ran out.
  bool WaitWithin(AutoEvent& event, Clock::SteadyTime end);

 private:
  RasApi& Ras();
  static std::tm LocalNow();

  std::mutex m_rasMutex;  // guards the making of the remote-access layer
  std::unique_ptr<RasApi> m_ras;
  SmartRef<DialupSendOut> m_sendOut;
  std::atomic<bool> m_firstSession{true};
  std::atomic<bool> m_manualStart{false};
  std::atomic<int> m_lastDial{0};
  RasHandle m_handle = 0;  // the connection this site dialled (manager's thread only)
  mutable std::mutex m_mutex;  // guards the upstream host and port
  std::string m_host;
  int32_t m_port = 25;
};
