// POP3Robot: collects mail from remote POP3 accounts listed in "M_ExternalPOP3". Stand-in until the
// robot is built: the table is real (the server object owns it); the robot starts no thread and
// collects nothing.
#pragma once
#include <atomic>
#include <cstdint>

#include "GenericDatabase.h"
#include "Ostrel/services/ServiceThread.h"

class POP3AgentBase : public GenericDatabase {
 public:
  POP3AgentBase() : GenericDatabase("M_ExternalPOP3") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"BUSY", 'N', 11, 0, 0},     {"OWNER", 'M', 10, 0, 0},    {"FLAG", 'N', 11, 0, 0},
        {"RECVTIME", 'N', 11, 0, 0}, {"POP3HOST", 'C', 64, 0, 0}, {"POP3USER", 'C', 64, 0, 0},
        {"POP3PASS", 'C', 64, 0, 0}, {"FWDHOST", 'M', 64, 0, 0},  {"FWDUSER", 'M', 64, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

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
