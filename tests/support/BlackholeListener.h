// BlackholeListener: a loopback port that never answers a connect. It listens with the smallest
// backlog and never accepts; the connections that fill its accept queue are held, so the kernel drops
// every later SYN and a client's connect stays pending, as one to a host that does not answer.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

class BlackholeListener {
 public:
  BlackholeListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 0) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    m_port = ntohs(address.sin_port);
    // Connections that complete fill the queue; the first that stays pending shows it is full.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        ::close(fd);
        m_full = true;
        break;
      }
      m_fillers.push_back(fd);
    }
  }
  ~BlackholeListener() {
    for (int fd : m_fillers) ::close(fd);
    if (m_fd >= 0) ::close(m_fd);
  }
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;

  uint16_t port() const { return m_port; }
  // False when the queue could not be filled (a connect would be answered).
  bool full() const { return m_full; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  bool m_full = false;
  std::vector<int> m_fillers;
};
