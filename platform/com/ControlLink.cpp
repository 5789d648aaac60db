// The owner-only control socket of operator tools (see ControlLink.h).
#include "platform/com/ControlLink.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "control socket path too long: " + path;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

using Deadline = std::chrono::steady_clock::time_point;

// How long the probe of a listener already there waits for its connection to be taken.
constexpr uint32_t kProbeWaitMs = 1000;

// Reads size bytes, all of them by the deadline however they trickle in.
bool ReadAll(int fd, char* data, size_t size, Deadline end) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

void PutNumber(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
}

bool ReadNumber(int fd, uint32_t& n, Deadline end) {
  unsigned char bytes[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(bytes), sizeof bytes, end)) return false;
  n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return true;
}

// The folder of path, made 0700 when missing; it must be a folder of this user that no one else
// may write to.
bool PrepareFolder(const std::string& path, std::string& error) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = path.substr(0, slash);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Reason("cannot make", folder);
    return false;
  }
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    error = Reason("cannot read", folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    error = folder + " is not a folder of this user closed to others";
    return false;
  }
  return true;
}

}  // namespace

int ControlListen(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!MakeAddress(path, address, error) || !PrepareFolder(path, error)) return -1;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    std::string ignored;
    // A process whose queue is full listens there all the same.
    const int other = ControlConnect(path, ignored, kProbeWaitMs);
    if (other >= 0 || other == kControlNotTaken) {
      if (other >= 0) ::close(other);
      error = "another process listens on " + path;
      return kControlInUse;
    }
    ::unlink(path.c_str());  // left behind by a process that has ended
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Reason("cannot make a socket for", path);
    return -1;
  }
  // The socket file is made owner-only from the start: no one else can connect in between.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    error = Reason("cannot listen on", path);
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLocalWithin(int fd, const sockaddr_un& address, uint32_t waitMs) {
  // A stream connect on this socket family waits for a place in the listener's queue as long as the
  // send time-out allows (none: for ever).
  if (waitMs != 0) {
    timeval wait{};
    wait.tv_sec = waitMs / 1000;
    wait.tv_usec = (waitMs % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int ControlConnect(const std::string& path, std::string& error, uint32_t timeoutMs) {
  sockaddr_un address;
  if (!MakeAddress(path, address, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Reason("cannot make a socket for", path);
    return -1;
  }
  if (ConnectLocalWithin(fd, address, timeoutMs) != 0) {
    const bool notTaken = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
    const uint32_t seconds = (timeoutMs + 999) / 1000;
    error = notTaken ? "the process listening on " + path + " took no connection within " + std::to_string(seconds) +
                           (seconds == 1 ? " second" : " seconds")
                     : Reason("cannot connect to", path);
    ::close(fd);
    return notTaken ? kControlNotTaken : -1;
  }
  return fd;
}

bool ControlPeerIsOwner(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

bool ControlSend(int fd, const std::vector<std::string>& texts) {
  if (texts.size() > kControlMaxTexts) return false;
  std::string frame;
  PutNumber(frame, uint32_t(texts.size()));
  for (const std::string& text : texts) {
    if (text.size() > kControlMaxText) return false;
    PutNumber(frame, uint32_t(text.size()));
    frame += text;
  }
  return WriteAll(fd, frame.data(), frame.size());
}

bool ControlReceive(int fd, std::vector<std::string>& texts, uint32_t timeoutMs) {
  texts.clear();
  // One deadline for the whole message, however its bytes trickle in.
  const Deadline end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint32_t count = 0;
  if (!ReadNumber(fd, count, end) || count > kControlMaxTexts) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!ReadNumber(fd, size, end) || size > kControlMaxText) return false;
    std::string text(size, '\0');
    if (!ReadAll(fd, text.data(), size, end)) return false;
    texts.push_back(std::move(text));
  }
  return true;
}
