// External modules: the running and feeding of a module, the places modules may hold and the stop (see
// ExtModuleService.h).
#include "Ostrel/services/ExtModuleService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "ChildProcessRedirection.h"
#include "MailEnvelope.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/VirtualAgent.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kModuleReply = "Launch extern module error.";
// Without a pidfd the module's end is looked for this often.
constexpr int kExitPollMs = 100;

// The deadline of the module this thread is running (feeds and waits on one thread at a time).
thread_local std::optional<SteadyClock::time_point> t_deadline;

// The place this thread took for its next module run, with the module's entry read then; or, with
// noModule, the answer that the name has no module (no place held), so that the run reads no entry.
struct HeldPlace {
  const ExtModuleService* owner = nullptr;
  std::string name;
  SmartRef<ExtModuleBaseItem> entry;
  bool noModule = false;
};
thread_local HeldPlace t_held;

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

SmartRef<ExtModuleBaseItem> NewEntry(const std::string& name) {
  SmartRef<ExtModuleBaseItem> entry(new ExtModuleBaseItem());
  entry->USER = strdup(name.c_str());
  return entry;
}

}  // namespace

ExtModuleService::ExtModuleService(VirtualAgent& site)
    : m_site(site), m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ExtModuleService::~ExtModuleService() {
  if (m_stopEvent >= 0) ::close(m_stopEvent);
}

// ---- places and the stop ----

uint32_t ExtModuleService::Share() {
  BoundedThreadGroup* sessions = m_site.Sender().Sessions();
  const uint32_t bound = sessions ? sessions->Maximum() : 1;
  return std::max(1u, bound / 2);
}

uint32_t ExtModuleService::PlacesTaken() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_places;
}

uint32_t ExtModuleService::Running() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

bool ExtModuleService::TakeSlot(const std::string& name) {
  const uint32_t share = Share();
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) {
    TraceLog(TRACE_ADDON, TRACE_INFO, "External module for name <%s> waits: the site stops", name.c_str());
    return false;
  }
  if (m_places >= share) {
    TraceLog(TRACE_ADDON, TRACE_INFO, "External module for name <%s> waits its turn (running: %u, at most %u at once)",
             name.c_str(), m_places, share);
    return false;
  }
  ++m_places;
  return true;
}

void ExtModuleService::GiveSlot() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_places > 0) --m_places;
}

bool ExtModuleService::ChildStarting() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return false;
  ++m_running;
  return true;
}

void ExtModuleService::ChildEnded() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_running > 0) --m_running;
  }
  m_changed.notify_all();
}

bool ExtModuleService::Stopping() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stopping;
}

int ExtModuleService::TakePlace(MailSession& job) {
  ReleasePlace();
  const char* local = job.receiver.LocalPart();
  if (IsBlank(local)) return 1;
  SmartRef<ExtModuleBaseItem> entry = NewEntry(local);
  LowerCaseInPlace(entry->USER);
  const std::string name = entry->USER;
  const int found = m_site.ExternalModuleTable().ReadItem(entry.Get());
  if (found == 1) t_held = HeldPlace{this, name, SmartRef<ExtModuleBaseItem>(), true};
  if (found != 0) return found;
  HeldPlace held{this, name, entry};
  if (!TakeSlot(name)) return kWaitTurn;
  t_held = std::move(held);
  return 0;
}

void ExtModuleService::ReleasePlace() {
  if (t_held.owner != this) return;
  const bool slot = !t_held.noModule;
  t_held = HeldPlace{};
  if (slot) GiveSlot();
}

void ExtModuleService::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  // Every thread running a module sees the event and ends its module's group.
  const uint64_t one = 1;
  if (m_stopEvent >= 0) (void)!::write(m_stopEvent, &one, sizeof one);
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_changed.wait_for(hold, std::chrono::milliseconds(kStopWaitMs), [this] { return m_running == 0; }))
    TraceLog(TRACE_ADDON, TRACE_ERROR, "Site stop: %u external modules have not ended within %d ms", m_running,
             kStopWaitMs);
}

void ExtModuleService::Start() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stopping = false;
  uint64_t count;
  if (m_stopEvent >= 0) (void)!::read(m_stopEvent, &count, sizeof count);
}

// ---- running a module ----

int ExtModuleService::ModuleExists(const char* name) { return m_site.ExternalModuleTable().NameExists(name); }

int ExtModuleService::RunModule(MailSession& job) {
  const char* local = job.receiver.LocalPart();
  if (IsBlank(local)) return 1;
  SmartRef<ExtModuleBaseItem> entry = NewEntry(local);
  LowerCaseInPlace(entry->USER);
  const std::string name = entry->USER;

  // The place this thread took for this name (its entry read then), else one taken now; given back
  // when the module has ended.
  struct PlaceScope {
    ExtModuleService& service;
    bool held = false;
    ~PlaceScope() {
      if (held) service.GiveSlot();
    }
  } place{*this};
  bool read = false;
  if (t_held.owner == this) {
    const HeldPlace held = std::move(t_held);
    t_held = HeldPlace{};
    if (held.noModule && held.name == name) return 1;
    if (!held.noModule) {
      place.held = true;
      if (held.name == name) {
        entry = held.entry;
        read = true;
      }
    }
  }
  if (!read) {
    const int found = m_site.ExternalModuleTable().ReadItem(entry.Get());
    if (found != 0) return found;
  }
  if (!place.held) {
    if (!TakeSlot(name)) return kWaitTurn;
    place.held = true;
  }

  const char* path = entry->MODULEPATH ? entry->MODULEPATH : "";
  const char* arguments = entry->CMDLINE ? entry->CMDLINE : "";
  DeadlineScope deadline(m_timeLimitMs.load());
  // Counted from before its start until it is reaped, so that the stop waits for it; none starts once
  // the stop has come.
  struct RunningScope {
    ExtModuleService& service;
    bool counted = false;
    ~RunningScope() {
      if (counted) service.ChildEnded();
    }
  } running{*this};
  if (!ChildStarting()) {
    TraceLog(TRACE_ADDON, TRACE_INFO, "External module for name <%s> waits: the site stops", name.c_str());
    return kWaitTurn;
  }
  running.counted = true;
  ChildProcessRedirection child;
  if (!child.Launch(path, arguments)) {
    TraceLog(TRACE_ADDON, TRACE_ERROR, "Cannot launch external module [%s] with parameter [%s] for name <%s>", path,
             arguments, name.c_str());
    job.AddHostHistory(559, kModuleReply);
    return -1;
  }
  End end = End::kStop;
  if (FeedMessage(job, child) < 0) {
    child.Terminate();
    if (!Stopping()) {
      job.AddHostHistory(559, kModuleReply);
      return -1;
    }
  } else {
    child.CloseInput();
    end = AwaitEnd(child);
    child.CloseHandles();
    // What the module started ends with it, also when it ended by itself.
    child.EndGroup();
  }
  if (end == End::kStop) {
    // Ended by the stop, not by its own fault: the job is tried again after the start.
    TraceLog(TRACE_ADDON, TRACE_INFO, "External module [%s] for name <%s> ended at the site's stop", path,
             name.c_str());
    return kWaitTurn;
  }
  if (end == End::kTimeLimit) {
    // Stopped before it finished: it has not handled the message.
    TraceLog(TRACE_ADDON, TRACE_ERROR, "External module [%s] for name <%s> ended at its time limit", path,
             name.c_str());
    job.AddHostHistory(559, kModuleReply);
    return -1;
  }
  return 0;
}

// After the feed: drops the module's output and waits for the module's end until the deadline or the
// stop; a module still running then is ended with its group.
ExtModuleService::End ExtModuleService::AwaitEnd(ChildProcessRedirection& child) {
  int out = child.OutputHandle();
  End end = End::kTimeLimit;
  for (;;) {
    const int process = child.ProcessHandle();
    if (process < 0 && child.Wait(nullptr, 0) != 1) return End::kItself;
    const int left = RemainingMs();
    if (left == 0) break;
    pollfd fds[3] = {{m_stopEvent, POLLIN, 0}, {process, POLLIN, 0}, {out, POLLIN, 0}};
    const int rc = ::poll(fds, 3, process >= 0 ? left : std::min(left, kExitPollMs));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents & POLLIN) {
      end = End::kStop;
      break;
    }
    if ((fds[1].revents & POLLIN) && child.Wait(nullptr, 0) != 1) return End::kItself;
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR) && !DropOutput(out)) out = -1;
  }
  child.Terminate();
  return end;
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
    if (!Stopping())
      TraceLog(TRACE_ADDON, TRACE_ERROR, "Cannot write the message to external module [%s]",
               child.CommandLine().c_str());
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

// Writes the whole block into the module's input before the deadline and the stop, dropping its output
// meanwhile so that a module writing before it reads cannot stall us. size, or -1.
long ExtModuleService::WriteBlock(ChildProcessRedirection& child, const void* data, size_t size) {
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
    pollfd fds[3] = {{in, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}, {out, POLLIN, 0}};
    const int rc = ::poll(fds, 3, left);
    if (rc < 0 && errno != EINTR) return -1;
    if (fds[1].revents & POLLIN) return -1;
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !DropOutput(out)) out = -1;
    if (fds[0].revents & POLLERR) return -1;
  }
  return long(size);
}
