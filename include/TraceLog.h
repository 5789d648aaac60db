// TraceLog: the one diagnostic call of the system. A line passes when its class and level bits meet
// the process-wide masks; fatal lines also go to the event log.
#pragma once
#include <cstdint>

// Trace classes (first argument, a bit mask).
enum : uint32_t {
  TRACE_CORE = 0x001,
  TRACE_SMTP_SERVER = 0x002,
  TRACE_POP3_SERVER = 0x004,
  TRACE_SMTP_SENDER = 0x008,
  TRACE_POP3_ROBOT = 0x010,
  TRACE_NETWORKING = 0x020,
  TRACE_DIALUP_SENDER = 0x040,
  TRACE_DIALUP_SYSTEM = 0x080,
  TRACE_ADDON = 0x100,
};

// Trace levels (second argument, a bit mask).
enum : uint32_t {
  TRACE_FATAL = 0x01,
  TRACE_ERROR = 0x02,
  TRACE_WARNING = 0x04,
  TRACE_INFO = 0x08,
  TRACE_DETAIL = 0x10,
};

void TraceLog(uint32_t classMask, uint32_t levelMask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
