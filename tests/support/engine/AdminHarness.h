// AdminHarness: the site's administration listener (one session at a time) on 127.0.0.1 with an
// ephemeral port, serving ProControl sessions on the server object of an EngineFixture; with the
// installation's link key for clients and helpers that build login answers byte by byte.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "InstallationKeys.h"
#include "SmartPointer.h"
#include "TCPThreads.h"
#include "support/WinsockRoutes.h"

class ProControl;

class AdminHarness {
 public:
  // factory makes each session (null: plain ProControl sessions).
  explicit AdminHarness(std::function<ProControl*()> factory = nullptr);
  ~AdminHarness();
  AdminHarness(const AdminHarness&) = delete;
  AdminHarness& operator=(const AdminHarness&) = delete;

  uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  const uint8_t* linkKey() const { return m_keys.LinkKey(); }
  // Sessions made by a factory call this at the end of their Run.
  static void SessionEnded();
  // Sessions that have ended so far.
  int endedSessions() const;
  // Waits until n sessions have ended; false after a generous bound.
  bool WaitForEndedSessions(int n) const;

  // The 32-byte login answer: the challenge (little-endian) and the digest of password, sealed
  // under the link key; plainSize other than 20 pads or cuts the plain block.
  std::vector<uint8_t> LoginAnswer(uint32_t challenge, const char* password, size_t plainSize = 20) const;
  // The harness's socket routes (one table at a time): tests add their own listeners' routes here.
  ScopedWinsockRoutes& routes() { return m_routes; }
  // Sets the stored administration password (null: none).
  static void SetStoredPassword(const char* password);
  // True when the stored digest is that of password (null: none stored).
  static bool StoredPasswordIs(const char* password);

 private:
  ScopedWinsockRoutes m_routes;
  InstallationKeys m_keys;
  SmartRef<TCPServerThreadWithGroup> m_listener;
  SmartRef<ThreadGroup> m_group;
  uint16_t m_port = 0;
};
