// Route-rewriting socket table for tests (see WinsockRoutes.h).
#include "WinsockRoutes.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

namespace {
// The one live instance. Table entries are plain function pointers, so RoutedConnect, RoutedBind
// and CountingRecv find their routes through this. When it is null they use the system table.
std::atomic<ScopedWinsockRoutes*> g_active{nullptr};

// Turns a dotted IPv4 address into a host-order number. Any text inet_pton rejects throws
// invalid_argument carrying that text.
uint32_t ParseAddress(const char* dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted, &a) != 1) throw std::invalid_argument(dotted);
  return ntohl(a.s_addr);
}
}  // namespace

// The table bound now becomes the base. Its copy keeps every entry except connect and bind. A
// second live instance throws logic_error before anything is installed.
ScopedWinsockRoutes::ScopedWinsockRoutes() : m_base(&Winsock()) {
  ScopedWinsockRoutes* expected = nullptr;
  if (!g_active.compare_exchange_strong(expected, this))
    throw std::logic_error("only one ScopedWinsockRoutes at a time");
  m_table = *m_base;
  m_table.connect = RoutedConnect;
  m_table.bind = RoutedBind;
  m_previous = SetWinsockApi(&m_table);
}

ScopedWinsockRoutes::~ScopedWinsockRoutes() {
  SetWinsockApi(m_previous);
  g_active.store(nullptr);
}

void ScopedWinsockRoutes::AddRoute(const char* from, uint16_t fromPort, const char* to,
                                   uint16_t toPort) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Routes keep their order, and RoutedConnect takes the first match, so a later route for the
  // same address and port has no effect.
  m_routes.push_back({ParseAddress(from), fromPort, ParseAddress(to), toPort, false});
}

void ScopedWinsockRoutes::RefuseRoute(const char* from, uint16_t fromPort) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_routes.push_back({ParseAddress(from), fromPort, 0, 0, true});
}

void ScopedWinsockRoutes::AddListenRoute(const char* address, uint16_t port) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_listenRoutes.push_back({ParseAddress(address), port, 0});
}

uint16_t ScopedWinsockRoutes::BoundPort(const char* address, uint16_t port) const {
  const uint32_t a = ParseAddress(address);
  std::lock_guard<std::mutex> lock(m_lock);
  for (const ListenRoute& r : m_listenRoutes)
    if (r.address == a && r.port == port) return r.boundPort;
  return 0;
}

int ScopedWinsockRoutes::RoutedBind(int fd, const sockaddr* addr, socklen_t len) {
  ScopedWinsockRoutes* self = g_active.load();
  // Null, non-IPv4 or short addresses go unchanged to the table bound before.
  if (!self || !addr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in))
    return (self ? self->m_base : &SystemWinsockApi())->bind(fd, addr, len);
  sockaddr_in local;
  std::memcpy(&local, addr, sizeof local);
  const uint32_t a = ntohl(local.sin_addr.s_addr);
  const uint16_t port = ntohs(local.sin_port);
  size_t route = SIZE_MAX;
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    // There is no break, so the last matching listen route wins here.
    for (size_t i = 0; i < self->m_listenRoutes.size(); ++i)
      if (self->m_listenRoutes[i].address == a && self->m_listenRoutes[i].port == port) route = i;
  }
  if (route == SIZE_MAX) return self->m_base->bind(fd, addr, len);
  local.sin_port = 0;
  int rc = self->m_base->bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  if (rc != 0) return rc;
  // errno is kept across getsockname, so the caller sees it as the bind left it.
  int saved = errno;
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  self->m_base->getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_listenRoutes[route].boundPort = ntohs(bound.sin_port);
  }
  errno = saved;
  return 0;
}

ssize_t ScopedWinsockRoutes::CountingRecv(int fd, void* buf, size_t len, int flags) {
  ScopedWinsockRoutes* self = g_active.load();
  const ssize_t n = (self ? self->m_base : &SystemWinsockApi())->recv(fd, buf, len, flags);
  // Only positive counts are added. End of stream (0) and errors (-1) leave Received unchanged.
  if (self && n > 0) self->m_received.fetch_add(size_t(n));
  return n;
}

std::vector<ScopedWinsockRoutes::ConnectRecord> ScopedWinsockRoutes::Connects() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_connects;
}

int ScopedWinsockRoutes::RoutedConnect(int fd, const sockaddr* addr, socklen_t len) {
  ScopedWinsockRoutes* self = g_active.load();
  // These connects pass through without being added to Connects.
  if (!self || !addr || addr->sa_family != AF_INET || len < sizeof(sockaddr_in))
    return (self ? self->m_base : &SystemWinsockApi())->connect(fd, addr, len);

  sockaddr_in target;
  std::memcpy(&target, addr, sizeof target);
  ConnectRecord rec{ntohl(target.sin_addr.s_addr), ntohs(target.sin_port), 0, 0, 0};
  bool refuse = false, matched = false;
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    for (const Route& r : self->m_routes) {
      if (r.from == rec.address && r.fromPort == rec.port) {
        refuse = r.refuse;
        matched = true;
        target.sin_addr.s_addr = htonl(r.to);
        target.sin_port = htons(r.toPort);
        break;
      }
    }
    if (!matched) {
      for (const ListenRoute& r : self->m_listenRoutes) {
        if (r.boundPort && r.port == rec.port && (r.address == rec.address || r.address == 0)) {
          target.sin_port = htons(r.boundPort);
          break;
        }
      }
    }
  }
  rec.routedAddress = ntohl(target.sin_addr.s_addr);
  rec.routedPort = ntohs(target.sin_port);
  int rc;
  if (refuse) {
    errno = ECONNREFUSED;
    rc = -1;
  } else {
    rc = self->m_base->connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  }
  // errno is saved right after the connect and restored last, so the error mapping and the
  // record's push cannot change what the caller sees.
  int saved = errno;
  rec.error = rc == 0 ? 0 : WsaErrorFromErrno(saved);
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_connects.push_back(rec);
  }
  errno = saved;
  return rc;
}
