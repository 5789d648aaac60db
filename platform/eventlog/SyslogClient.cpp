// SyslogClient: RFC 3164 messages over a Unix datagram socket, sent without blocking.
#include "platform/eventlog/SyslogClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Clock.h"

namespace {
std::mutex pathLock;
std::string pathOverride;

constexpr size_t kMaxMessage = 8192;
}  // namespace

void SyslogClient::SetSocketPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(pathLock);
  pathOverride = path;
}

std::string SyslogClient::SocketPath() {
  {
    std::lock_guard<std::mutex> guard(pathLock);
    if (!pathOverride.empty()) return pathOverride;
  }
  const char* env = std::getenv("QUORVEX_SYSLOG_SOCKET");
  if (env != nullptr && *env != '\0') return env;
  return "/dev/log";
}

SyslogClient::~SyslogClient() { Close(); }

void SyslogClient::Open(const std::string& ident, int facility) {
  std::lock_guard<std::mutex> guard(lock_);
  ident_ = ident;
  facility_ = facility;
  open_ = true;
}

void SyslogClient::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  DisconnectLocked();
  open_ = false;
}

bool SyslogClient::IsOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

void SyslogClient::DisconnectLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connectedPath_.clear();
}

bool SyslogClient::ConnectLocked() {
  std::string path = SocketPath();
  if (fd_ >= 0 && path == connectedPath_) return true;
  DisconnectLocked();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  connectedPath_ = path;
  return true;
}

bool SyslogClient::Write(int severity, const std::string& text) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(Clock::NowSeconds());
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);

  std::lock_guard<std::mutex> guard(lock_);
  if (!open_) return false;
  char head[320];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", facility_ | (severity & 7),
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                ident_.substr(0, 255).c_str(), static_cast<int>(::getpid()));
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::string message = head + body;
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);

  // One retry with a fresh connection covers a syslog daemon that was restarted. A message that
  // finds no daemon (its socket gone or refusing) is given up and counted as one that finds it full.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ConnectLocked()) break;
    if (dropped_ > 0) {
      // The count of the messages given up goes first, so that the log says where it has a gap.
      char notice[400];
      std::snprintf(notice, sizeof notice, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %llu earlier messages could not be written "
                    "to the system log (its socket was full or not there)", facility_ | kSeverityWarning, kMonths[tm.tm_mon % 12],
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ident_.substr(0, 255).c_str(),
                    static_cast<int>(::getpid()), static_cast<unsigned long long>(dropped_));
      const int sent = SendLocked(notice, false);
      if (sent < 0) {
        DisconnectLocked();
        continue;
      }
      if (sent == 0) {
        ++dropped_;
        return false;
      }
      dropped_ = 0;
    }
    const int sent = SendLocked(message, true);
    if (sent > 0) return true;
    if (sent == 0) {
      ++dropped_;
      return false;
    }
    DisconnectLocked();
  }
  ++dropped_;
  return false;
}

int SyslogClient::SendLocked(const std::string& message, bool wait) {
  // A burst fills the datagram queue faster than the daemon reads it: room is waited for briefly,
  // but not again while messages are being given up (a daemon that has stopped reading).
  for (int round = 0; round < 2; ++round) {
    const ssize_t sent = ::send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(message.size())) return 1;
    if (sent >= 0 || errno == EMSGSIZE) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait || dropped_ > 0 || round > 0) return 0;
    pollfd room{fd_, POLLOUT, 0};
    if (::poll(&room, 1, kFullWaitMs) <= 0) return 0;
  }
  return 0;
}
