// TraceLog: the one diagnostic call of the system. A line passes when its class and level bits meet
// the process-wide masks; it is then queued to the writer thread (AsyncLogging), which appends it to
// the day's file in the LOG folder. Fatal lines also go to the event log (syslog) when its source
// is open, whatever the masks say.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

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

// Process-wide filters (settings TraceClass and TraceLogLevel); all ones until settings apply.
extern std::atomic<uint32_t> TraceClassMask;
extern std::atomic<uint32_t> TraceLevelMask;
void SetTraceMasks(uint32_t classMask, uint32_t levelMask);

// The letter written for a class mask (lowest class bit; 'A' add-on, 'E' none) and a level mask
// ('D' 'I' 'F' 'E' 'W' tested in that order, 'X' none).
char TraceClassLetter(uint32_t classMask);
char TraceLevelLetter(uint32_t levelMask);

// The writer: start once at site start; the file on or off (setting EnableTraceLog); the LOG
// folder with its trailing '/' (takes effect with the next file opened; -1 when too long).
void StartTraceLog();
void SetTraceLogEnabled(bool enabled);
int SetTraceLogPath(const char* prefix);
// Writes what is queued, closes the file and ends the writer (waits up to 5 s for it).
void StopTraceLog();
// The second and third header lines of each file: the running system ("Linux 6.1 Build 0 ..." by
// default, from uname) and the site's registry key path (empty by default).
void SetTraceLogSystemText(const char* text);
void SetTraceLogSiteKey(const char* keyPath);
// Waits until every line logged before the call is in the file (tests and operators); false on
// time-out or when the writer is not running.
bool TraceLogFlush(uint32_t timeoutMs = 10000);
// The file written now; empty when none is open.
std::string TraceLogFileName();

// The event log: syslog, facility mail, through platform/eventlog. OpenEventSource keeps the source
// name (at most 255 characters) and opens it; 0 on success. WriteEventLog sends an information
// (true) or error (false) event, WriteEventLogWarning a warning; nothing while no source is open.
int OpenEventSource(const char* name);
void CloseEventSource();
void WriteEventLog(bool information, const char* text);
void WriteEventLogWarning(const char* text);
// What an operator must hear of: text in the trace log (core, at level) and, as "Quorvex " + text, a
// warning in the event log.
void TraceAndWarn(int level, const std::string& text);
