// ChildProcessRedirection: posix_spawn with redirected pipes, our own argument splitting, and the
// process-wide reaper that collects children their owners let go of while they still ran.
#include "ChildProcessRedirection.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Pause.h"

extern char** environ;

// glibc 2.36 declares the pidfd calls without C linkage, so they are reached as system calls.
static int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves a descriptor that landed on 0, 1 or 2 (possible when this process closed its standard
// streams) above them, so the child's redirections cannot overwrite one another.
bool LiftAboveStandard(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

bool MakePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  if (!LiftAboveStandard(readEnd) || !LiftAboveStandard(writeEnd)) {
    int saved = errno;
    CloseFd(readEnd);
    CloseFd(writeEnd);
    errno = saved;
    return false;
  }
  return true;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Reaps children released while still running. The thread runs only while children are pending
// and ends by itself when the last one is reaped; it waits on the children's pidfds, so it reaps
// exactly the children handed to it and never another part of the process's.
class ChildReaper {
public:
  static ChildReaper& Instance() {
    static ChildReaper* reaper = new ChildReaper;  // never destroyed: the thread may outlive main
    return *reaper;
  }

  void Add(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back({pid, pidfd});
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    } else {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  size_t Pending() {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size();
  }

  bool WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    return idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                          [this] { return pending_.empty(); });
  }

private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  ChildReaper() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool needTimer = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < pending_.size();) {
          int status;
          pid_t done = ::waitpid(pending_[i].pid, &status, WNOHANG);
          if (done == pending_[i].pid || (done < 0 && errno == ECHILD)) {
            if (pending_[i].pidfd >= 0) ::close(pending_[i].pidfd);
            pending_[i] = pending_.back();
            pending_.pop_back();
          } else {
            ++i;
          }
        }
        if (pending_.empty()) {
          running_ = false;
          idle_.notify_all();
          return;
        }
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        for (const Child& child : pending_) {
          if (child.pidfd >= 0)
            fds.push_back({child.pidfd, POLLIN, 0});
          else
            needTimer = true;
        }
      }
      // Without a pidfd (very old kernels) the children are polled every 100 ms.
      ::poll(fds.data(), fds.size(), needTimer ? 100 : -1);
      uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
  }

  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<Child> pending_;
  bool running_ = false;
  int wake_ = -1;
};

}  // namespace

size_t PendingChildCount() { return ChildReaper::Instance().Pending(); }

bool WaitForReleasedChildren(int timeoutMs) { return ChildReaper::Instance().WaitIdle(timeoutMs); }

ChildProcessRedirection::ChildProcessRedirection() = default;

ChildProcessRedirection::~ChildProcessRedirection() {
  CloseHandles();
  ReleaseChild();
}

void ChildProcessRedirection::CloseHandles() {
  CloseFd(outputRead_);
  CloseFd(outputWrite_);
  CloseFd(inputRead_);
  CloseFd(inputWrite_);
}

void ChildProcessRedirection::OnError(int) {}

void ChildProcessRedirection::CreatePipes() {
  if (!MakePipe(outputRead_, outputWrite_)) OnError(errno);
  if (!MakePipe(inputRead_, inputWrite_)) OnError(errno);
  if (outputRead_ >= 0) SetNonBlocking(outputRead_);
  if (inputWrite_ >= 0) SetNonBlocking(inputWrite_);
}

std::vector<std::string> ChildProcessRedirection::SplitArguments(const char* text) {
  std::vector<std::string> args;
  if (text == nullptr) return args;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    std::string arg;
    bool quoted = false;
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t slashes = 0;
        while (*p == '\\') {
          ++slashes;
          ++p;
        }
        if (*p == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++p;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (*p == '"') {
        // Inside quotes, a doubled quote is one literal quote.
        if (quoted && p[1] == '"') {
          arg.push_back('"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.push_back(*p++);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

int ChildProcessRedirection::Launch(const char* programPath, const char* arguments,
                                     const std::vector<std::string>& environment) {
  IgnoreSigpipeOnce();
  if (pid_ > 0) ReleaseChild();
  CloseHandles();
  commandLine_ = std::string(programPath ? programPath : "") + " " + (arguments ? arguments : "");
  captured_.clear();
  if (programPath == nullptr || *programPath == '\0') {
    OnError(ENOENT);
    return 0;
  }

  CreatePipes();

  std::vector<std::string> args = SplitArguments(arguments);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programPath));
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A missing pipe leaves the child with our own stream, as a failed redirection would.
  if (inputRead_ >= 0) posix_spawn_file_actions_adddup2(&actions, inputRead_, 0);
  if (outputWrite_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputWrite_, 1);
    posix_spawn_file_actions_adddup2(&actions, outputWrite_, 2);
  }
  int firstClosed = 3;
  for (const PassedDescriptor& d : passed_) {
    posix_spawn_file_actions_adddup2(&actions, d.ourFd, d.childFd);
    firstClosed = std::max(firstClosed, d.childFd + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own: Terminate reaches what the child starts, and a signal meant for our own
  // group (a terminal's interrupt) does not reach the child behind our back.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // The inherited environment, less the names the caller gives, then the caller's entries.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t nameLength = eq ? size_t(eq - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const std::string& entry : environment) replaced = replaced || entry.compare(0, nameLength, *e, nameLength) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid, programPath, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // The child holds its own copies now.
  CloseFd(inputRead_);
  CloseFd(outputWrite_);

  if (rc != 0) {
    OnError(rc);
    CloseHandles();
    ClearProcess();
    return 0;
  }
  pid_ = pid;
  group_ = pid;
  pidfd_ = PidfdOpen(pid);  // -1 on kernels without it; then pid-based calls are used
  return 1;
}

void ChildProcessRedirection::ClearProcess() {
  CloseFd(pidfd_);
  pid_ = 0;
}

void ChildProcessRedirection::ReleaseChild() {
  if (pid_ <= 0) return;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ChildReaper::Instance().Add(pid_, pidfd_);
    pidfd_ = -1;
  }
  ClearProcess();
}

// Waits up to timeoutMs for the child to end, without reaping it (its group id stays ours to
// signal); true when it has ended.
bool ChildProcessRedirection::AwaitExit(int timeoutMs) {
  if (pidfd_ >= 0) {
    pollfd pfd{pidfd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return n != 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;  // not our child any more: nothing to wait for
    } else if (info.si_pid == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcessRedirection::Terminate() {
  CloseHandles();
  if (pid_ > 0) {
    // The child is not reaped before the last signal, so its group id cannot have been given to
    // another process meanwhile. A child that has ended may have left members of its group running.
    ::kill(-pid_, SIGTERM);
    AwaitExit(stopGraceMs_);
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  group_ = 0;
  ClearProcess();
  return 0;
}

int ChildProcessRedirection::EndGroup() {
  if (pid_ > 0) {
    Terminate();
    group_ = 0;
    return 0;
  }
  const pid_t group = group_;
  group_ = 0;
  // While any member is left, the group's id names this group and no other.
  if (group <= 0 || ::kill(-group, 0) != 0) return 0;
  ::kill(-group, SIGTERM);
  constexpr int kStepMs = 100;
  for (int waited = 0; waited < stopGraceMs_; waited += kStepMs) {
    if (::kill(-group, 0) != 0) return 0;
    if (!SystemPause(uint32_t(std::min(kStepMs, stopGraceMs_ - waited)))) break;
  }
  ::kill(-group, SIGKILL);
  return 0;
}

bool ChildProcessRedirection::AwaitExitReading(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
    if (outputRead_ < 0) {
      // The output has ended: only the child's end is waited for.
      if (left >= 0) return AwaitExit(left);
      while (!AwaitExit(60000)) {
      }
      return true;
    }
    // Without a pidfd the child's end is looked for every 10 ms.
    pollfd fds[2] = {{outputRead_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const nfds_t count = pidfd_ >= 0 ? 2 : 1;
    const int wait = pidfd_ >= 0 ? left : (left < 0 ? 10 : std::min(left, 10));
    const int n = ::poll(fds, count, wait);
    if (n < 0 && errno != EINTR) return AwaitExit(left < 0 ? INT_MAX : left);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) DrainOutput();
    if (AwaitExit(0)) return true;
    if (left == 0) return false;
  }
}

int ChildProcessRedirection::Wait(int* exitStatus, int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (timeoutMs != 0 && outputRead_ >= 0) {
    // The child's output is read while it runs (kept up to the limit), so a child whose output
    // fills the pipe is never held up by it.
    if (!AwaitExitReading(timeoutMs)) return 1;
  } else if (timeoutMs >= 0) {
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      int n;
      while ((n = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
      }
      if (n == 0) return 1;
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        int status;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
          if (exitStatus) *exitStatus = status;
          ClearProcess();
          return 0;
        }
        if (done < 0) {
          ClearProcess();
          return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  ClearProcess();
  if (done < 0) return -1;
  if (exitStatus) *exitStatus = status;
  return 0;
}

// Reads whatever output is available without blocking; false when the output has reached its end
// or failed (the read end is then closed).
bool ChildProcessRedirection::DrainOutput() {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(outputRead_, buffer, sizeof buffer);
    if (n > 0) {
      size_t room = outputLimit_ > captured_.size() ? outputLimit_ - captured_.size() : 0;
      captured_.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    CloseFd(outputRead_);
    return false;
  }
}

long ChildProcessRedirection::WriteInput(const void* data, size_t size) {
  if (inputWrite_ < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(inputWrite_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;  // EPIPE: the child has gone
    pollfd fds[2] = {{inputWrite_, POLLOUT, 0}, {outputRead_, POLLIN, 0}};
    nfds_t count = outputRead_ >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0 && errno != EINTR) return -1;
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) DrainOutput();
    if (fds[0].revents & POLLERR) return -1;
  }
  return static_cast<long>(size);
}

void ChildProcessRedirection::CloseInput() { CloseFd(inputWrite_); }

int ChildProcessRedirection::ReadOutput(std::string& out) {
  while (outputRead_ >= 0) {
    if (!DrainOutput()) break;
    pollfd pfd{outputRead_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
      out.append(captured_);
      captured_.clear();
      return -1;
    }
  }
  out.append(captured_);
  captured_.clear();
  return 0;
}
