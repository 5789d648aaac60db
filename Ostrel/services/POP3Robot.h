// POP3Robot: collects mail from remote POP3 accounts listed in "M_ExternalPOP3". Stand-in until the
// robot is built: the table is real (the server object owns it); the robot starts no thread and
// collects nothing.
#pragma once
#include <atomic>
#include <cstdint>

#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/services/ServiceThread.h"

class POP3Robot : public ServiceThread {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  explicit POP3Robot(VirtualAgent& site) : ServiceThread(site) {}

  int StartService() override { return 0; }
  // Bound of parallel robot sessions.
  virtual void SetMaxSessions(int32_t n) { m_maxSessions.store(n, std::memory_order_relaxed); }
  int32_t MaxSessions() const { return m_maxSessions.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> m_maxSessions{1};
};
