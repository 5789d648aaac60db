// Forcing files and folder entries to the disk, and whole-file replacement (see FileSync.h).
#include "FileSync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "TextUtil.h"

namespace {

// The tests' write hook; empty while none is installed.
std::mutex hookMutex;
// Readers take a copy of the pointer under the lock, so a hook being called stays alive even if
// another thread replaces it meanwhile.
std::shared_ptr<const FileWriteHook> writeHook;

std::shared_ptr<const FileWriteHook> CurrentWriteHook() {
  std::lock_guard<std::mutex> hold(hookMutex);
  return writeHook;
}

// The tests' sync hook; empty while none is installed.
std::shared_ptr<const FileSyncHook> syncHook;

std::shared_ptr<const FileSyncHook> CurrentSyncHook() {
  std::lock_guard<std::mutex> hold(hookMutex);
  return syncHook;
}

// Folders are opened with O_DIRECTORY; fsync's errno is saved because close may overwrite it.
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

// The hook, when set, receives the target path rather than the file being written. A write of zero
// bytes becomes EIO, since retrying it could loop forever.
int WriteAll(const std::string& path, int fd, std::string_view bytes) {
  const std::shared_ptr<const FileWriteHook> hook = CurrentWriteHook();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = hook ? (*hook)(path, fd, bytes.data() + done, bytes.size() - done)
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

constexpr char kNewSuffix[] = ".new";

// The name ReplaceFile gives a new file of its own: path + ".new<pid>-<n>".
std::string UniqueNewName(const std::string& path, uint32_t n) {
  return path + kNewSuffix + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// The pid in a name of the form <base>.new<pid>-<n>, or nothing when the name is not of that form.
std::optional<std::string_view> LeftoverPid(std::string_view name, std::string_view base) {
  const std::string_view prefix = kNewSuffix;
  if (name.size() <= base.size() + prefix.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), prefix.size()) != prefix)
    return std::nullopt;
  const std::string_view rest = name.substr(base.size() + prefix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !AllDigits(rest.substr(0, dash)) || !AllDigits(rest.substr(dash + 1)))
    return std::nullopt;
  return rest.substr(0, dash);
}

}  // namespace

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string FolderOfFile(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int SyncFile(const std::string& path) {
  if (SyncPath(path.c_str(), 0) != 0) return -1;
  // The hook runs only after a successful fsync.
  if (const std::shared_ptr<const FileSyncHook> hook = CurrentSyncHook()) (*hook)(path);
  return 0;
}

int SyncFolder(const std::string& folder) {
  return SyncPath(folder.empty() ? "." : folder.c_str(), O_DIRECTORY);
}

void SetFileSyncHook(FileSyncHook hook) {
  std::lock_guard<std::mutex> hold(hookMutex);
  // An empty function removes the hook.
  syncHook = hook ? std::make_shared<const FileSyncHook>(std::move(hook)) : nullptr;
}

void SetFileWriteHook(FileWriteHook hook) {
  std::lock_guard<std::mutex> hold(hookMutex);
  writeHook = hook ? std::make_shared<const FileWriteHook>(std::move(hook)) : nullptr;
}

// Without options.mode the file is created with 0666 less the umask; with it, fchmod sets that
// exact mode. A given tempPath is truncated and reused; otherwise up to 100 fresh names are tried,
// moving on only past EEXIST.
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
      temp = UniqueNewName(path, ++counter);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return -1;
  int rc = 0;
  if (options.mode && ::fchmod(fd, *options.mode) != 0) rc = -1;
  // Ownership changes to root only when the process runs as root; otherwise the option is ignored.
  if (rc == 0 && options.rootOwned && ::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) rc = -1;
  if (rc == 0) rc = WriteAll(path, fd, bytes);
  if (rc == 0 && ::fsync(fd) != 0) rc = -1;
  // The errno of the first failing step is kept, so the unlink below cannot hide it.
  int error = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    error = errno;
  }
  // The rename happens only after the data is synced, so the path names either the old file or the
  // complete new one.
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
    rc = -1;
    error = errno;
  }
  if (rc != 0) {
    ::unlink(temp.c_str());
    errno = error;
    return -1;
  }
  // Syncing the folder makes the rename itself durable; its failure is reported although the file
  // is already replaced.
  return SyncFolder(FolderOfFile(path));
}

int RemoveReplaceFileLeftovers(const std::string& path) {
  const std::string folder = FolderOfFile(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);  // npos + 1: the whole name
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  const std::string ownPid = std::to_string(::getpid());
  std::vector<std::string> leftovers;
  // Names are gathered first and removed only after the listing is read, so the folder does not
  // change during readdir.
  while (const dirent* entry = ::readdir(dir)) {
    // A file of this process may be one that a save is writing now.
    const auto pid = LeftoverPid(entry->d_name, base);
    if (pid && *pid != ownPid) leftovers.emplace_back(entry->d_name);
  }
  int removed = 0;
  for (const std::string& name : leftovers) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link named like a leftover be removed itself, not its target;
    // folders are left alone.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
      ++removed;
  }
  ::closedir(dir);
  // The folder is synced only when something was removed; an unreadable folder counts as zero
  // removed.
  if (removed > 0) SyncFolder(folder);
  return removed;
}
