// KitConnection: the client kit's TCP connection to a POP3 server.
#include "Kettrane/core/KitConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The longest single wait: a cancel is seen within it.
constexpr std::chrono::milliseconds kCancelSlice{100};

}  // namespace

bool KitSystemResolve(const std::string& host, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = false;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  return ok;
}

KitConnection::KitConnection(const KitLimits& limits)
    : m_end(std::chrono::steady_clock::now() + limits.deadline), m_cancel(limits.cancel) {}

int KitConnection::Wait(short events) {
  for (;;) {
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return kKitLinkCancelled;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kKitLinkTimedOut;
    pollfd p{m_fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelSlice).count()));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return kKitLinkLost;
  }
}

int KitConnection::Open(const std::string& host, uint16_t port, const KitResolver& resolve) {
  Close();
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    if (!(resolve ? resolve(host, &address) : KitSystemResolve(host, &address))) return kKitLinkUnknownHost;
  }
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return kKitLinkRefused;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      Close();
      return kKitLinkRefused;
    }
    if (const int waited = Wait(POLLOUT)) {
      Close();
      return waited;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      Close();
      return kKitLinkRefused;
    }
  }
  return 0;
}

void KitConnection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int KitConnection::SendCommand(std::string_view verb, std::string_view argument) {
  if (m_fd < 0) return kKitLinkLost;
  std::string line(verb);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::send(m_fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int waited = Wait(POLLOUT)) return waited;
      continue;
    }
    if (n <= 0) return kKitLinkLost;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int KitConnection::ReadReply() {
  m_line.Reset();
  if (m_fd < 0) return kKitLinkLost;
  // One byte at a time: nothing of a following reply is taken from the socket.
  while (m_line.Current() == KitReplyLine::Step::NeedMore) {
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int waited = Wait(POLLIN)) return waited;
      continue;
    }
    if (n <= 0) return kKitLinkLost;
    m_line.Feed(c);
  }
  if (m_line.Current() != KitReplyLine::Step::Done) return kKitLinkNotPop3;
  const KitReplyLine::Kind kind = m_line.Classify();
  if (kind == KitReplyLine::kNeither) return kKitLinkNotPop3;
  return kind;
}
