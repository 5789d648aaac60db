// ScannerProcess (see ScannerProcess.h).
#include "ScannerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>

extern char** environ;

namespace {

constexpr int kNameAttempts = 16;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The process groups of the scanners running now. The process may end while a scan runs (a site
// stop does not wait for one): the groups still here are ended then, so that no scanner, nor what it
// started, runs on without its parent.
struct RunningGroups {
  std::mutex lock;
  std::set<pid_t> groups;
};

// Never destroyed: a scan may still end while the process ends. Made in static storage, not on the
// heap, so that unloading the plug-in leaves nothing behind (the set is empty once no scan runs).
RunningGroups& Running() {
  alignas(RunningGroups) static unsigned char storage[sizeof(RunningGroups)];
  static RunningGroups* const running = new (storage) RunningGroups();
  return *running;
}

void Remember(pid_t group) {
  RunningGroups& running = Running();
  std::lock_guard<std::mutex> hold(running.lock);
  running.groups.insert(group);
}

// Before the child is reaped: until then its group id cannot be another process's.
void Forget(pid_t group) {
  RunningGroups& running = Running();
  std::lock_guard<std::mutex> hold(running.lock);
  running.groups.erase(group);
}

struct EndRunningGroups {
  ~EndRunningGroups() {
    RunningGroups& running = Running();
    std::lock_guard<std::mutex> hold(running.lock);
    for (const pid_t group : running.groups) ::kill(-group, SIGKILL);
  }
} endRunningGroups;

// Waits for the child to end within the limit, without reaping it; true when it ended.
bool WaitWithLimit(pid_t pid, uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r != 0 && errno != EINTR)) {
      // Ended, or not our child any more: nothing left to wait for.
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int slice = static_cast<int>(std::min<int64_t>(left.count(), pidfd >= 0 ? 1000 : 10));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      timespec ts{slice / 1000, (slice % 1000) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

// What a scanner that ended by itself left running in its process group ends with it: SIGTERM, then
// SIGKILL once the group has emptied or the grace has passed. While any member is left, the group's id
// names this group and no other.
constexpr int kLeftoverGraceMs = 2000;
constexpr int kLeftoverStepMs = 50;

void EndLeftovers(pid_t group) {
  if (::kill(-group, 0) != 0) return;
  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < kLeftoverGraceMs; waited += kLeftoverStepMs) {
    if (::kill(-group, 0) != 0) return;
    timespec step{0, kLeftoverStepMs * 1000000L};
    ::nanosleep(&step, nullptr);
  }
  ::kill(-group, SIGKILL);
}

}  // namespace

ScannerProcess::ScannerProcess(std::string executable) : m_executable(std::move(executable)) {}

ScannerProcess::~ScannerProcess() { CloseHandles(); }

void ScannerProcess::SetWorkDir(const char* folder) {
  m_workDir = folder ? folder : "";
  if (!m_workDir.empty() && m_workDir.back() != '/') m_workDir.push_back('/');
}

bool ScannerProcess::MakeTempName(std::string& name) {
  uint8_t bytes[8];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  char text[40];
  std::snprintf(text, sizeof text, "$%02x%02x%02x%02x%02x%02x%02x%02x.tmp", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5], bytes[6], bytes[7]);
  name = m_workDir + text;
  return true;
}

bool ScannerProcess::CreateTempFile(const std::string& name, int& fd) {
  fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  return fd >= 0;
}

bool ScannerProcess::CreateOne(TempFile& file) {
  if (file.fd >= 0) return true;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name;
    if (!MakeTempName(name)) return false;
    if (CreateTempFile(name, file.fd)) {
      file.name = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool ScannerProcess::CreateTempFiles() {
  const bool list = CreateOne(m_list);
  const bool report = CreateOne(m_report);
  const bool error = CreateOne(m_error);
  return list && report && error;
}

void ScannerProcess::CloseHandles() {
  CloseFd(m_list.fd);
  CloseFd(m_report.fd);
  CloseFd(m_error.fd);
}

void ScannerProcess::DeleteTempFiles() {
  for (TempFile* file : {&m_list, &m_report, &m_error}) {
    if (!file->name.empty()) ::unlink(file->name.c_str());
  }
}

ScannerProcess::Outcome ScannerProcess::Run(const std::vector<std::string>& args, uint32_t timeLimitMs) {
  if (m_executable.empty()) return Outcome::kNotStarted;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(m_executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return Outcome::kNotStarted;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Outcome::kNotStarted;
  }
  // No standard handles: the scanner reads the list and writes the report by name.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, m_executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Outcome::kNotStarted;
  Remember(pid);

  const bool ended = WaitWithLimit(pid, timeLimitMs);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  Forget(pid);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid) status = 0;  // not our child any more
  if (!ended) return Outcome::kTimedOut;
  EndLeftovers(pid);
  if (WIFSIGNALED(status)) return Outcome::kCrashed;
  // An exec failure after the fork shows as exit status 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && ::access(m_executable.c_str(), X_OK) != 0)
    return Outcome::kNotStarted;
  return Outcome::kExited;
}
