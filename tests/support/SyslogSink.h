// SyslogSink: a Unix datagram socket in a fresh folder that stands in for /dev/log, so tests can
// read what the event log sent. Point SyslogClient at path() (SyslogClient::SetSocketPath).
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "support/ScopedTempDir.h"

class SyslogSink {
 public:
  SyslogSink() : path_(dir_.file("log.sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SyslogSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }
  // Sets a small receive buffer so that the queue fills quickly.
  void ShrinkBuffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // The next datagram, waiting at most timeoutMs; nothing when none came.
  std::optional<std::string> Receive(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  ScopedTempDir dir_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};
