// Empty message files made ahead of need, a batch and one folder sync at a time (see
// SpareMessageFiles.h).
#include "SpareMessageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "FileSync.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

// The process's running pool; its lock is held while a spare is taken from it, so that Stop never
// removes a spare being handed out.
std::mutex gRunningLock;
SpareMessageFiles* gRunning = nullptr;

// After a batch could not be made (a full disk, no descriptors), the next try waits this long.
constexpr auto kRetryAfter = std::chrono::seconds(1);

void RemoveSpare(const MessageId& id, int fd) {
  ::close(fd);
  HeapText path(id.FilePath());
  if (path) ::unlink(path.get());
}

}  // namespace

SpareMessageFiles::SpareMessageFiles(std::function<uint32_t()> seed, size_t capacity)
    : m_seed(std::move(seed)),
      m_capacity(std::max<size_t>(capacity, 1)),
      m_refillBelow(std::max<size_t>(m_capacity * 3 / 4, 1)) {}

SpareMessageFiles::~SpareMessageFiles() { Stop(); }

bool SpareMessageFiles::Start() {
  {
    std::lock_guard<std::mutex> hold(gRunningLock);
    if (gRunning && gRunning != this) return false;
    gRunning = this;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_running) return true;
  m_stopping = false;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR,
             "Spare message files: no thread can be made (%s); each message makes its own", e.what());
    std::lock_guard<std::mutex> unregister(gRunningLock);
    gRunning = nullptr;
    return false;
  }
  m_running = true;
  return true;
}

void SpareMessageFiles::Stop() {
  {
    std::lock_guard<std::mutex> hold(gRunningLock);
    if (gRunning == this) gRunning = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return;
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::deque<Spare> left;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    left.swap(m_ready);
    m_running = false;
  }
  // Not synced: a spare whose removal a crash undoes is removed by the next start.
  for (const Spare& spare : left) {
    if (AtItsName(spare))
      RemoveSpare(spare.id, spare.fd);
    else
      ::close(spare.fd);  // its name is not its own any more
  }
}

bool SpareMessageFiles::AtItsName(const Spare& spare) {
  HeapText path(spare.id.FilePath());
  struct stat st {};
  return path && ::stat(path.get(), &st) == 0 && st.st_dev == spare.device && st.st_ino == spare.inode;
}

bool SpareMessageFiles::Take(MessageId& id, int& fd) {
  bool refill = false;
  bool taken = false;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopping) return false;
    while (!m_ready.empty()) {
      const Spare spare = m_ready.front();
      m_ready.pop_front();
      if (AtItsName(spare)) {
        id = spare.id;
        fd = spare.fd;
        taken = true;
        break;
      }
      // Its folder was moved away or made anew: the name is not this file's (a file there now is
      // another's), so only the descriptor goes. The others were made in the same folder.
      ::close(spare.fd);
      ++dropped;
    }
    if (dropped > 0) {
      std::erase_if(m_ready, [&dropped](const Spare& spare) {
        if (AtItsName(spare)) return false;
        ::close(spare.fd);
        ++dropped;
        return true;
      });
    }
    refill = m_ready.size() < m_refillBelow;
  }
  if (dropped > 0)
    TraceLog(TRACE_CORE, TRACE_WARNING,
             "%zu spare message files are no longer at their names in %s (the folder was moved or made anew): "
             "dropped, and new ones are made there",
             dropped, SpoolFolder.c_str());
  if (refill) m_wake.notify_one();
  return taken;
}

size_t SpareMessageFiles::Ready() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ready.size();
}

bool SpareMessageFiles::Holds(const MessageId& id) const {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const Spare& spare : m_ready)
    if (spare.id == id) return true;
  return false;
}

bool SpareMessageFiles::TakeFromRunning(MessageId& id, int& fd) {
  std::lock_guard<std::mutex> hold(gRunningLock);
  return gRunning && gRunning->Take(id, fd);
}

bool SpareMessageFiles::RunningHolds(const MessageId& id) {
  std::lock_guard<std::mutex> hold(gRunningLock);
  return gRunning && gRunning->Holds(id);
}

bool SpareMessageFiles::IsUnwrittenSpare(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == 0 && st.st_mtim.tv_sec == kSpareMark && st.st_mtim.tv_nsec == 0;
}

void SpareMessageFiles::SetBatchHook(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_batchHook = std::move(hook);
}

void SpareMessageFiles::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping) {
    m_wake.wait(lock, [this] { return m_stopping || m_ready.size() < m_refillBelow; });
    if (m_stopping) break;
    const size_t wanted = m_capacity - m_ready.size();
    lock.unlock();
    const bool made = MakeBatch(wanted);
    lock.lock();
    if (!made) m_wake.wait_for(lock, kRetryAfter, [this] { return m_stopping; });
  }
}

bool SpareMessageFiles::MakeBatch(size_t wanted) {
  const uint32_t seed = m_seed ? m_seed() : 0;
  std::vector<Spare> batch;
  batch.reserve(wanted);
  // Never written yet: the mark time, which the first write replaces.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kSpareMark, 0}};
  int error = 0;
  while (batch.size() < wanted) {
    MessageId id;
    id.Generate(seed);
    const int fd = id.CreateNewFile();
    if (fd < 0) {
      error = errno;
      break;
    }
    struct stat st {};
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) {
      error = errno;
      RemoveSpare(id, fd);
      break;
    }
    batch.push_back({id, fd, st.st_dev, st.st_ino});
  }
  std::function<void(size_t)> hook;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    hook = m_batchHook;
  }
  if (hook) hook(batch.size());
  // Handed out only once their folder entries are on the disk.
  if (!batch.empty() && SyncFolder(SpoolFolder) != 0) {
    error = errno;
    for (const Spare& spare : batch) RemoveSpare(spare.id, spare.fd);
    batch.clear();
  }
  // Said once for a run of failures, and once when spares are made again.
  if (error && !m_failing)
    TraceLog(TRACE_CORE, TRACE_ERROR,
             "Spare message files cannot be made in %s (%s): each message makes its own", SpoolFolder.c_str(),
             std::strerror(error));
  if (!error && m_failing)
    TraceLog(TRACE_CORE, TRACE_INFO, "Spare message files are made again in %s", SpoolFolder.c_str());
  m_failing = error != 0;
  if (batch.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const Spare& spare : batch) m_ready.push_back(spare);
  }
  return error == 0;
}
