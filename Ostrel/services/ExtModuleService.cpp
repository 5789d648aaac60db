// External modules: the running and feeding of a module (see ExtModuleService.h).
#include "Ostrel/services/ExtModuleService.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ChildProcessRedirection.h"
#include "MailEnvelope.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/server/VirtualAgent.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kModuleReply = "Launch extern module error.";

// The deadline of the module this thread is running (feeds and waits on one thread at a time).
thread_local std::optional<SteadyClock::time_point> t_deadline;

// Sets this thread's deadline for the life of the object, unless one is set already.
class DeadlineScope {
 public:
  explicit DeadlineScope(int limitMs) {
    if (t_deadline) return;
    t_deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    m_owner = true;
  }
  ~DeadlineScope() {
    if (m_owner) t_deadline.reset();
  }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  bool m_owner = false;
};

// Milliseconds left before the deadline; 0 when it has passed.
int RemainingMs() {
  if (!t_deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_deadline - SteadyClock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Reads what the module wrote and drops it. false at the end of its output (or an error).
bool DropOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes the whole block into the module's input before the deadline, dropping its output meanwhile
// so that a module writing before it reads cannot stall us. size, or -1.
long WriteBlock(ChildProcessRedirection& child, const void* data, size_t size) {
  const int in = child.InputHandle();
  int out = child.OutputHandle();
  if (in < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(in, p + done, size - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;  // EPIPE: the module has gone
    const int left = RemainingMs();
    if (left == 0) return -1;
    pollfd fds[2] = {{in, POLLOUT, 0}, {out, POLLIN, 0}};
    const int rc = ::poll(fds, out >= 0 ? 2 : 1, left);
    if (rc < 0 && errno != EINTR) return -1;
    if (out >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !DropOutput(out)) out = -1;
    if (fds[0].revents & POLLERR) return -1;
  }
  return long(size);
}

// After the feed: drops the module's output until it closes it or the deadline passes, then waits for
// the module's end in the time left; a module still running then is ended. true when it ended itself.
bool AwaitEnd(ChildProcessRedirection& child) {
  const int out = child.OutputHandle();
  while (out >= 0) {
    const int left = RemainingMs();
    if (left == 0) break;
    pollfd fd{out, POLLIN, 0};
    const int rc = ::poll(&fd, 1, left);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && !DropOutput(out)) break;
  }
  if (child.Wait(nullptr, RemainingMs()) == 0) return true;
  child.Terminate();
  return false;
}

}  // namespace

// ---- running a module ----

int ExtModuleService::ModuleExists(const char* name) { return m_site.ExternalModuleTable().NameExists(name); }

int ExtModuleService::RunModule(MailSession& job) {
  SmartRef<ExtModuleBaseItem> entry(new ExtModuleBaseItem());
  const char* local = job.receiver.LocalPart();
  if (IsBlank(local)) return 1;
  entry->USER = LowerCaseInPlace(strdup(local));
  const std::string name = entry->USER;
  const int found = m_site.ExternalModuleTable().ReadItem(entry.Get());
  if (found != 0) return found;

  const char* path = entry->MODULEPATH ? entry->MODULEPATH : "";
  const char* arguments = entry->CMDLINE ? entry->CMDLINE : "";
  DeadlineScope deadline(m_timeLimitMs.load());
  ChildProcessRedirection child;
  if (!child.Launch(path, arguments)) {
    TraceLog(TRACE_ADDON, TRACE_ERROR, "Cannot launch external module [%s] with parameter [%s] for name <%s>", path,
             arguments, name.c_str());
    job.AddHostHistory(559, kModuleReply);
    return -1;
  }
  if (FeedMessage(job, child) < 0) {
    child.Terminate();
    job.AddHostHistory(559, kModuleReply);
    return -1;
  }
  child.CloseInput();
  const bool ended = AwaitEnd(child);
  child.CloseHandles();
  if (!ended) {
    // Stopped before it finished: it has not handled the message.
    TraceLog(TRACE_ADDON, TRACE_ERROR, "External module [%s] for name <%s> ended at its time limit", path,
             name.c_str());
    job.AddHostHistory(559, kModuleReply);
    return -1;
  }
  return 0;
}

int ExtModuleService::FeedMessage(MailSession& job, ChildProcessRedirection& child) {
  DeadlineScope deadline(m_timeLimitMs.load());
  // A failed envelope write shows again at the message's first block.
  WriteString(child, job.sender.LocalPart());
  WriteString(child, job.sender.Host());
  WriteString(child, job.receiver.LocalPart());
  WriteString(child, job.receiver.Host());

  HeapText path(job.id.FilePath());
  FILE* file = path ? std::fopen(path.get(), "rb") : nullptr;
  if (!file) {
    WriteByte(child, 0);
    TraceLog(TRACE_ADDON, TRACE_ERROR, "Cannot open source file [%s]", path ? path.get() : "");
    return -1;
  }
  int result = 0;
  char block[kFeedBlock];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof block, file);
    if (n > 0 && WriteBlock(child, block, n) != long(n)) {
      result = -1;
      break;
    }
    if (n < sizeof block) {
      if (std::ferror(file)) result = -1;
      break;
    }
  }
  std::fclose(file);
  if (result < 0) {
    TraceLog(TRACE_ADDON, TRACE_ERROR, "Cannot write the message to external module [%s]", child.CommandLine().c_str());
    return -1;
  }
  return WriteByte(child, 0) == 1 ? 0 : -1;
}

int ExtModuleService::WriteString(ChildProcessRedirection& child, const char* text) {
  if (text && *text) {
    const size_t length = std::strlen(text);
    if (WriteBlock(child, text, length) != long(length)) return 0;
  }
  return WriteByte(child, 0);
}

int ExtModuleService::WriteByte(ChildProcessRedirection& child, uint8_t byte) {
  return WriteBlock(child, &byte, 1) == 1 ? 1 : -1;
}
