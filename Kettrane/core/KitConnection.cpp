// KitConnection: the client kit's TCP connection to a POP3 server.
#include "Kettrane/core/KitConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

int KitConnection::Open(const std::string& host, uint16_t port, const KitResolver& resolve) {
  Close();
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    if (!(resolve ? resolve(host, &address) : KitSystemResolve(host, &address))) return -1;
  }
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  int rc;
  do {
    rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Close();
    return -1;
  }
  return 0;
}

void KitConnection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int KitConnection::SendCommand(std::string_view verb, std::string_view argument) {
  if (m_fd < 0) return -1;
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
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int KitConnection::ReadReply() {
  m_line.Reset();
  if (m_fd < 0) return -1;
  // One byte at a time: nothing of a following reply is taken from the socket.
  while (m_line.Current() == KitReplyLine::Step::NeedMore) {
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    m_line.Feed(c);
  }
  if (m_line.Current() != KitReplyLine::Step::Done) return -1;
  const KitReplyLine::Kind kind = m_line.Classify();
  return kind == KitReplyLine::kNeither ? -1 : kind;
}
