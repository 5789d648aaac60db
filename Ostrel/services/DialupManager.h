// DialupManager: dial-up connections and the transfer schedule. Stand-in until the dial-up manager is
// built: it keeps the upstream server it is given and runs no thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class DialupManager {
 public:
  DialupManager() = default;
  virtual ~DialupManager() = default;
  DialupManager(const DialupManager&) = delete;
  DialupManager& operator=(const DialupManager&) = delete;

  virtual void RefreshRasLists() {}
  virtual int Start() { return 0; }
  virtual void Stop() {}
  virtual void RecomputeSchedule() {}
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
