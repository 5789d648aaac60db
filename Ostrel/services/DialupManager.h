// DialupManager: dial-up connections and the transfer schedule. Stand-in until the dial-up manager is
// built: it keeps the upstream server it is given, starts no thread and never dials, so mail queued
// for the upstream server is never sent.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "Ostrel/services/ServiceThread.h"

class DialupManager : public ServiceThread {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  explicit DialupManager(VirtualAgent& site) : ServiceThread(site) {}

  int StartService() override { return 0; }
  virtual void RefreshRasLists() {}
  virtual void RecomputeSchedule() {}
  // Asks for a dial-up session now.
  virtual void StartSessionNow() { Wake(); }
  virtual void SetOutgoingServer(const char* host, int32_t port) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_host = host ? host : "";
    m_port = port;
  }
  std::string OutgoingServer(int32_t* port = nullptr) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (port) *port = m_port;
    return m_host;
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_host;
  int32_t m_port = 25;
};
