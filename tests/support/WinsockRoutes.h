// ScopedWinsockRoutes: a socket function table for tests. While the object lives it is the bound
// table: connects to chosen (address, port) routes are rewritten (for example 127.0.0.2:25 onto
// the real port of a fake peer on 127.0.0.2) or refused, and every connect is recorded, while the
// code under test still dials the address and port it would dial in production. Any other entry
// of the table may be replaced through table() before the code under test starts its threads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "WinsockApi.h"

class ScopedWinsockRoutes {
 public:
  struct ConnectRecord {
    uint32_t address;        // dialled IPv4 address, host order
    uint16_t port;           // dialled port
    uint32_t routedAddress;  // where the connection really went (host order)
    uint16_t routedPort;
    int error;               // Winsock code of connect(); WSAEINPROGRESS for a pending connect
  };

  ScopedWinsockRoutes();
  ~ScopedWinsockRoutes();
  ScopedWinsockRoutes(const ScopedWinsockRoutes&) = delete;
  ScopedWinsockRoutes& operator=(const ScopedWinsockRoutes&) = delete;

  // Connections to from:fromPort go to to:toPort instead (dotted addresses).
  void AddRoute(const char* from, uint16_t fromPort, const char* to, uint16_t toPort);
  // Connections to from:fromPort fail with WSAECONNREFUSED without touching the network.
  void RefuseRoute(const char* from, uint16_t fromPort);
  // A listen on address:port (dotted, "0.0.0.0" for every address) binds an ephemeral port
  // instead, and connects to address:port (any address for "0.0.0.0") reach that port: code that
  // listens on a configured port runs in tests without fixed ports.
  void AddListenRoute(const char* address, uint16_t port);
  // The port really bound for a listen route; 0 before the listen.
  uint16_t BoundPort(const char* address, uint16_t port) const;
  // Every connect made so far, in order.
  std::vector<ConnectRecord> Connects() const;
  // From now on, counts the bytes every recv takes off a socket (Received()).
  void CountReceived() { m_table.recv = CountingRecv; }
  // The bytes counted since CountReceived; set back to 0 with ResetReceived.
  size_t Received() const { return m_received.load(); }
  void ResetReceived() { m_received = 0; }

  // The installed table (its other entries forward to the table bound before).
  WinsockApi& table() { return m_table; }
  // The table bound before this one.
  const WinsockApi& base() const { return *m_base; }

 private:
  struct Route {
    uint32_t from;
    uint16_t fromPort;
    uint32_t to;
    uint16_t toPort;
    bool refuse;
  };
  struct ListenRoute {
    uint32_t address;
    uint16_t port;
    uint16_t boundPort;
  };
  static int RoutedConnect(int fd, const sockaddr* addr, socklen_t len);
  static int RoutedBind(int fd, const sockaddr* addr, socklen_t len);
  static ssize_t CountingRecv(int fd, void* buf, size_t len, int flags);

  const WinsockApi* m_base;
  const WinsockApi* m_previous;
  WinsockApi m_table;
  mutable std::mutex m_lock;
  std::vector<Route> m_routes;
  std::vector<ListenRoute> m_listenRoutes;
  std::vector<ConnectRecord> m_connects;
  std::atomic<size_t> m_received{0};
};
