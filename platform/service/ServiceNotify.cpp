// ServiceNotify: state reports to the service manager by one datagram each.
#include "platform/service/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

const char* NotifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path && *path ? path : nullptr;
}

}  // namespace

bool StartedByServiceManager() { return NotifySocket() != nullptr; }

int NotifyServiceManager(const std::string& state) {
  const char* path = NotifySocket();
  if (!path) return 0;
  size_t length = std::strlen(path);
  // Only a path or an abstract name fits; anything else is not a socket we can reach.
  if ((path[0] != '/' && path[0] != '@') || length < 2 || length >= sizeof(sockaddr_un::sun_path))
    return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, length);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                          (path[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), size);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size()) ? 1 : -1;
}
