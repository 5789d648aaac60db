// Forcing files and folder entries to the disk (see FileSync.h).
#include "FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

int SyncPath(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

int SyncFile(const std::string& path) { return SyncPath(path.c_str(), 0); }

int SyncFolder(const std::string& folder) {
  return SyncPath(folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
}
