// Forcing files and folder entries to the disk, and whole-file replacement (see FileSync.h).
#include "FileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int WriteAll(int fd, std::string_view bytes, const FileWriteFunction& write) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write ? write(fd, bytes.data() + done, bytes.size() - done)
                            : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int SyncFile(const std::string& path) { return SyncPath(path.c_str(), 0); }

int SyncFolder(const std::string& folder) {
  return SyncPath(folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
}

int ReplaceFile(const std::string& path, std::string_view bytes, const ReplaceFileOptions& options) {
  const mode_t createMode = options.mode ? *options.mode : 0666;
  std::string temp = options.tempPath;
  int fd = -1;
  if (!temp.empty()) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, createMode);
  } else {
    // A name of this process's own; one a crashed process left behind is passed over.
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = path + ".new" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return -1;
  int rc = 0;
  if (options.mode && ::fchmod(fd, *options.mode) != 0) rc = -1;
  if (rc == 0 && options.rootOwned && ::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) rc = -1;
  if (rc == 0) rc = WriteAll(fd, bytes, options.write);
  if (rc == 0 && ::fsync(fd) != 0) rc = -1;
  int error = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    error = errno;
  }
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    rc = -1;
    error = errno;
  }
  if (rc != 0) {
    ::unlink(temp.c_str());
    errno = error;
    return -1;
  }
  return SyncFolder(FolderOf(path));
}
