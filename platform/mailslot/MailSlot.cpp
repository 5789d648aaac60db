// Monitor mailslot channel over Unix datagram sockets: naming, stale-slot replacement under the
// owner's lock file, secure creation, and message reads with counts and time-outs.
#include "platform/mailslot/MailSlot.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Collect stops moving datagrams once this many are queued; the rest stay in the socket's own
// queue until reads drain the deque.
constexpr size_t kMaxWaiting = 4096;  // messages collected ahead of reads

// Creates each prefix in turn and accepts those already there, so "/run/q/mailslot" tries "/run",
// "/run/q" and then the whole path; the empty prefix before a leading slash is skipped.
bool MakeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // EEXIST also covers a plain file of that name, so the final path is checked to be a directory.
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Zeroing the structure leaves the copied path NUL-terminated, which is why a path of the full
// sun_path size is refused with ENAMETOOLONG.
bool SetAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Names a leaf through the /proc link of an open directory descriptor, so bind and mkdtemp reach
// the folder opened at creation, and the path stays short however long the folder's own path is.
std::string ThroughFolder(int dirFd, const std::string& leaf) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + leaf;
}

}  // namespace

// ---- MailSlotBase ----

MailSlotBase::MailSlotBase() = default;

MailSlotBase::~MailSlotBase() { MailSlotBase::Close(); }

void MailSlotBase::Close() {
  {
    std::lock_guard<std::mutex> guard(useLock_);
    // The exchange lets only one Close act on the descriptor and makes every later HandleUse see
    // -1 at once.
    int fd = handle_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);  // wakes a reader blocked on the slot in another thread
      // While a call holds the descriptor its number must not be freed for reuse, so the last
      // HandleUse closes it instead.
      if (users_ > 0)
        closeLater_ = fd;
      else
        ::close(fd);
    }
  }
  name_.clear();
}

// Loading the descriptor and counting the user under useLock_ keeps this from interleaving with
// Close's check of users_.
MailSlotBase::HandleUse::HandleUse(MailSlotBase& slot) : slot_(slot) {
  std::lock_guard<std::mutex> guard(slot_.useLock_);
  fd_ = slot_.handle_.load();
  if (fd_ >= 0) {
    ++slot_.users_;
  } else {
    errno = EBADF;
    slot_.SaveLastError();
  }
}

MailSlotBase::HandleUse::~HandleUse() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> guard(slot_.useLock_);
  // The last user to let go closes the descriptor that Close put off.
  if (--slot_.users_ == 0 && slot_.closeLater_ >= 0) {
    ::close(slot_.closeLater_);
    slot_.closeLater_ = -1;
  }
}

int MailSlotBase::Handle() const { return handle_.load(); }

uint32_t MailSlotBase::GetLastError() const { return lastError_; }

const char* MailSlotBase::GetName() const { return name_.c_str(); }

uint32_t MailSlotBase::SaveLastError() {
  lastError_ = static_cast<uint32_t>(errno);
  return lastError_;
}

// Trailing slashes are trimmed but a lone "/" is kept, so "/tmp/q//" gives "/tmp/q".
std::string MailSlotBase::RuntimeFolder() {
  const char* env = std::getenv("QUORVEX_RUNTIME");
  std::string folder = env && *env ? env : "/run/quorvex";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Splits at backslashes into path components, so "A\B\C" becomes "<runtime>/mailslot/A/B/C";
// "A\\B", "A\..\B" or any '/' fails with EINVAL, which keeps every name inside the mailslot
// folder.
bool MailSlotBase::BuildName(const char* shortName) {
  name_.clear();
  if (shortName == nullptr || *shortName == '\0') {
    errno = EINVAL;
    return false;
  }
  std::string relative;
  std::string component;
  for (const char* p = shortName;; ++p) {
    if (*p == '\\' || *p == '\0') {
      if (component.empty() || component == "." || component == "..") {
        errno = EINVAL;
        return false;
      }
      relative += (relative.empty() ? "" : "/") + component;
      component.clear();
      if (*p == '\0') break;
    } else if (*p == '/') {
      errno = EINVAL;
      return false;
    } else {
      component.push_back(*p);
    }
  }
  name_ = RuntimeFolder() + "/mailslot/" + relative;
  // Only PATH_MAX bounds the name here; names too long for a socket address are reached through
  // descriptors by MakeAddress and Create.
  if (name_.size() >= PATH_MAX) {
    name_.clear();
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// BuildName always leaves at least one slash in a non-empty name, which this and LeafName rely on.
std::string MailSlotBase::FolderPath() const { return name_.substr(0, name_.rfind('/')); }

std::string MailSlotBase::LeafName() const { return name_.substr(name_.rfind('/') + 1); }

bool MailSlotBase::MakeAddress(sockaddr_un& addr, int& pathFd) {
  pathFd = -1;
  if (name_.size() < sizeof addr.sun_path) return SetAddress(addr, name_);
  // Too long for a socket address: connect through a descriptor of the socket file itself.
  pathFd = ::open(name_.c_str(), O_PATH | O_CLOEXEC);
  // The descriptor must stay open until connect has resolved the /proc path; the caller closes it
  // afterwards.
  if (pathFd < 0) return false;
  return SetAddress(addr, "/proc/self/fd/" + std::to_string(pathFd));
}

// ---- MailSlotClient ----

int MailSlotClient::Open(const char* shortName) {
  // Opening again first drops any earlier connection.
  Close();
  if (!BuildName(shortName)) {
    SaveLastError();
    return 0;
  }
  sockaddr_un addr;
  int pathFd = -1;
  int fd = -1;
  bool ok = MakeAddress(addr, pathFd);
  if (ok) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting a datagram socket fails when nothing is bound at the path, which is how a missing
    // slot or a gone reader shows.
    ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!ok) {
    SaveLastError();
    if (fd >= 0) ::close(fd);
    if (pathFd >= 0) ::close(pathFd);
    name_.clear();
    return 0;
  }
  if (pathFd >= 0) ::close(pathFd);
  handle_.store(fd);
  return 1;
}

// A null length sends an empty datagram; MSG_DONTWAIT makes a full reader queue fail with EAGAIN
// (saved) instead of blocking.
int MailSlotClient::Write(const void* data, uint32_t* length) {
  HandleUse use(*this);
  if (use.fd() < 0) {
    if (length) *length = 0;
    return 0;
  }
  ssize_t n = ::send(use.fd(), data, length ? *length : 0, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    SaveLastError();
    if (length) *length = 0;
    return 0;
  }
  if (length) *length = static_cast<uint32_t>(n);
  return 1;
}

// ---- MailSlotServer ----

MailSlotServer::~MailSlotServer() { MailSlotServer::Close(); }

// The socket file is unlinked before the lock descriptor is closed, so a new owner that takes the
// lock afterwards cannot lose its fresh socket to this removal; the handle check limits the unlink
// to a slot that was created.
void MailSlotServer::Close() {
  if (dirFd_ >= 0) {
    // The lock is still ours, so the socket file under the name is ours to remove.
    if (handle_.load() >= 0) ::unlinkat(dirFd_, LeafName().c_str(), 0);
    ::close(dirFd_);
    dirFd_ = -1;
  }
  MailSlotBase::Close();
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  // Read and the info calls use the queue under useLock_, so it is emptied under it too.
  std::lock_guard<std::mutex> guard(useLock_);
  waiting_.clear();
}

int MailSlotServer::Create(const char* shortName, bool adminsOnly) {
  Close();
  {
    std::lock_guard<std::mutex> guard(useLock_);
    // Each creation starts with reads that wait without limit.
    readTimeout_ = kMailSlotWaitForever;
  }
  // errno is saved first, before the closes below can change it.
  auto fail = [this](int fd) {
    SaveLastError();
    if (fd >= 0) ::close(fd);
    if (dirFd_ >= 0) ::close(dirFd_);
    dirFd_ = -1;
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    name_.clear();
    return 0;
  };
  if (!BuildName(shortName) || !MakeFolders(FolderPath())) return fail(-1);
  // Every later step works relative to this directory descriptor, so renaming folders along the
  // path cannot redirect them.
  dirFd_ = ::open(FolderPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return fail(-1);
  const std::string leaf = LeafName();
  const std::string lockName = leaf + ".lock";

  // Ownership: the lock on "<leaf>.lock" is held for the life of the slot. Retry when the file
  // we locked was replaced meanwhile by another creator.
  for (;;) {
    // O_NOFOLLOW refuses a symbolic link planted at the lock name.
    lockFd_ = ::openat(dirFd_, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return fail(-1);
    // A lock already held means a live owner, reported as EADDRINUSE.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) errno = EADDRINUSE;
      return fail(-1);
    }
    struct stat held, named;
    // When the name no longer refers to the file locked, that lock guards nothing, so the loop
    // opens the name again.
    if (::fstat(lockFd_, &held) == 0 && ::fstatat(dirFd_, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      break;
    ::close(lockFd_);
    lockFd_ = -1;
  }

  // A socket file under the name now belongs to a dead owner, unless a live process is bound to
  // it without taking the lock: probe it before replacing it.
  struct stat existing;
  if (::fstatat(dirFd_, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // Anything other than a socket at the name is refused with EEXIST, so the rename below never
    // replaces a plain file.
    if (!S_ISSOCK(existing.st_mode)) {
      errno = EEXIST;
      return fail(-1);
    }
    sockaddr_un probeAddr;
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int target = ::openat(dirFd_, leaf.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    // Connecting through the O_PATH descriptor succeeds only while some socket is bound to that
    // very file; a failed socket or openat counts as not live.
    bool live = probe >= 0 && target >= 0 &&
                SetAddress(probeAddr, "/proc/self/fd/" + std::to_string(target)) &&
                ::connect(probe, reinterpret_cast<sockaddr*>(&probeAddr), sizeof probeAddr) == 0;
    if (probe >= 0) ::close(probe);
    if (target >= 0) ::close(target);
    if (live) {
      errno = EADDRINUSE;
      return fail(-1);
    }
  }

  // Bind inside a private folder, set the mode, then move the socket under its name (replacing a
  // stale one atomically): the socket is never reachable with a mode wider than asked for.
  std::string privateDir = ThroughFolder(dirFd_, ".slot-XXXXXX");
  // mkdtemp makes the folder with mode 0700, so until fchmodat no other user can reach the socket
  // inside it.
  if (::mkdtemp(privateDir.data()) == nullptr) return fail(-1);
  const std::string privateName = privateDir.substr(privateDir.rfind('/') + 1);
  const std::string tempLeaf = privateName + "/s";
  // Keeps errno so that fail saves the error of the step that failed, not that of the cleanup.
  auto removePrivate = [&] {
    int saved = errno;
    ::unlinkat(dirFd_, tempLeaf.c_str(), 0);
    ::unlinkat(dirFd_, privateName.c_str(), AT_REMOVEDIR);
    errno = saved;
  };
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  // Bind makes the socket file in the private folder, fchmodat sets 0600 or 0660, and renameat
  // moves it over the leaf, atomically replacing a stale socket.
  if (fd < 0 || !SetAddress(addr, ThroughFolder(dirFd_, tempLeaf)) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fchmodat(dirFd_, tempLeaf.c_str(), adminsOnly ? 0600 : 0660, 0) != 0 ||
      ::renameat(dirFd_, tempLeaf.c_str(), dirFd_, leaf.c_str()) != 0) {
    removePrivate();
    return fail(fd);
  }
  // After the rename the first unlink finds nothing; the second removes the now empty private
  // folder.
  removePrivate();
  handle_.store(fd);
  return 1;
}

// A peek with MSG_TRUNC returns the datagram's real length without taking it, so the buffer is
// sized exactly and an empty datagram becomes an empty entry; the loop ends at EAGAIN.
void MailSlotServer::Collect(int fd) {
  while (waiting_.size() < kMaxWaiting) {
    ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (size < 0) return;
    std::vector<char> message(static_cast<size_t>(size));
    ssize_t n = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (n < 0) return;
    message.resize(static_cast<size_t>(n));
    waiting_.push_back(std::move(message));
  }
}

int MailSlotServer::Read(void* buffer, uint32_t* length) {
  HandleUse use(*this);
  if (use.fd() < 0) return 0;
  if (length == nullptr) {
    errno = EINVAL;
    SaveLastError();
    return 0;
  }
  bool waiting;
  uint32_t timeoutMs;
  {
    std::lock_guard<std::mutex> guard(useLock_);
    // Queued messages are read without polling the socket.
    waiting = !waiting_.empty();
    timeoutMs = readTimeout_;
  }
  if (!waiting) {
    pollfd pfd{use.fd(), POLLIN, 0};
    // kMailSlotWaitForever becomes -1 (no limit) and larger values are clamped, so 0xFFFFFFFE
    // waits INT_MAX ms.
    int timeout = timeoutMs == kMailSlotWaitForever ? -1
                  : timeoutMs > INT_MAX             ? INT_MAX
                                                    : static_cast<int>(timeoutMs);
    int n;
    // An interrupted poll starts again with the full time-out.
    while ((n = ::poll(&pfd, 1, timeout)) < 0 && errno == EINTR) {
    }
    // A zero return is the time-out; a negative one keeps poll's own errno. A shutdown by Close
    // wakes the poll with a positive count and ends below with EBADF.
    if (n == 0) errno = ETIMEDOUT;
    if (n <= 0) {
      SaveLastError();
      return 0;
    }
  }
  std::lock_guard<std::mutex> guard(useLock_);
  // After Close the descriptor is only held for this call, so nothing more is collected from it.
  if (handle_.load() >= 0) Collect(use.fd());
  if (waiting_.empty()) {
    errno = handle_.load() < 0 ? EBADF : EAGAIN;  // closed meanwhile, or nothing after all
    SaveLastError();
    return 0;
  }
  const std::vector<char>& message = waiting_.front();
  // A message too big for the buffer stays at the front; GetNextInfo tells the size for a retry.
  if (message.size() > *length) {
    errno = EMSGSIZE;
    SaveLastError();
    return 0;
  }
  if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
  *length = static_cast<uint32_t>(message.size());
  waiting_.pop_front();
  return 1;
}

int MailSlotServer::GetNextInfo(uint32_t* nextSize, uint32_t* messageCount) {
  HandleUse use(*this);
  if (use.fd() < 0) return 0;
  std::lock_guard<std::mutex> guard(useLock_);
  Collect(use.fd());
  // An empty queue reports kMailSlotNoMessage, which differs from an empty message's 0.
  if (nextSize) *nextSize = waiting_.empty() ? kMailSlotNoMessage : static_cast<uint32_t>(waiting_.front().size());
  if (messageCount) *messageCount = static_cast<uint32_t>(waiting_.size());
  return 1;
}

int MailSlotServer::GetInfo(uint32_t* messageCount, uint32_t* maxMessageSize) {
  HandleUse use(*this);
  if (use.fd() < 0) return 0;
  std::lock_guard<std::mutex> guard(useLock_);
  Collect(use.fd());
  if (messageCount) *messageCount = static_cast<uint32_t>(waiting_.size());
  // The maximum message size is always reported as 0, meaning no limit.
  if (maxMessageSize) *maxMessageSize = 0;
  return 1;
}

int MailSlotServer::SetReadTimeout(uint32_t milliseconds) {
  HandleUse use(*this);
  if (use.fd() < 0) return 0;
  std::lock_guard<std::mutex> guard(useLock_);
  // Only later reads see the new time-out; a closed slot refuses the change.
  readTimeout_ = milliseconds;
  return 1;
}

void MailSlotServer::DiscardAll() {
  uint32_t count = 0, maxSize = 0;
  // GetInfo always reports a maximum size of 0, so this returns here without reading.
  if (!GetInfo(&count, &maxSize) || count == 0 || maxSize == 0) return;
  std::vector<char> buffer(maxSize);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = maxSize;
    if (!Read(buffer.data(), &length)) break;
  }
}
