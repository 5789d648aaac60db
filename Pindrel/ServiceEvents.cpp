// ServiceEvents: event-log entries through the event-log stand-in.
#include "Pindrel/ServiceEvents.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "AccountHelperApi.h"
#include "platform/eventlog/EventLog.h"

namespace pindrel {
namespace {

// hookLock guards eventHook. LogEvent holds it while the hook runs, so a hook that calls LogEvent
// or SetEventHook would lock the same std::mutex again.
std::mutex hookLock;
std::function<void(EventKind, const std::string&)> eventHook;

}  // namespace

void SetEventHook(std::function<void(EventKind, const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(hookLock);
  eventHook = std::move(hook);
}

void LogEvent(EventKind kind, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(hookLock);
    if (eventHook) {
      eventHook(kind, text);
      return;
    }
  }
  // The source is opened and closed again for each entry, so no handle lives between calls.
  void* source = EventLogOpen("Quorvex");
  if (!source) return;  // the source cannot be registered: nothing is written
  bool error = kind == EventKind::Error;
  EventLogWrite(source, error ? EVENTLOG_TYPE_ERROR : EVENTLOG_TYPE_INFORMATION,
                error ? kEventIdError : kEventIdInformation, text.c_str());
  EventLogClose(source);
}

std::string SystemErrorText(int32_t code) {
  // Only 1 to 4095 are taken as errno values. Zero, negatives and larger codes print in hex; for
  // example, -5 gives "Error 0xFFFFFFFB".
  if (code > 0 && code < 4096) return std::strerror(code);
  char text[32];
  std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<uint32_t>(code));
  return text;
}

void LogSystemError(int32_t code) { LogEvent(EventKind::Error, SystemErrorText(code)); }

}  // namespace pindrel
