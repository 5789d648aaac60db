// TraceLog: filtering, formatting and queuing of trace lines; the writer's process-wide controls;
// the event log (syslog source) for fatal lines and the engine's notices.
#include "TraceLog.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "AsyncLogging.h"
#include "platform/eventlog/SyslogClient.h"

// Both masks start with every bit set, so every class and level reaches the file until
// SetTraceMasks narrows them.
std::atomic<uint32_t> TraceClassMask{0xFFFFFFFFu};
std::atomic<uint32_t> TraceLevelMask{0xFFFFFFFFu};

namespace {

SyslogClient& EventSource() {
  static SyslogClient* client = new SyslogClient();  // never destroyed: usable during exit
  return *client;
}

std::string DefaultSystemLine() {
  struct utsname u;
  if (uname(&u) != 0) return "Linux";
  int major = 0, minor = 0, build = 0;
  std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
  char line[512];
  std::snprintf(line, sizeof line, "%s %d.%d Build %d %s", u.sysname, major, minor, build, u.version);
  return line;
}

std::mutex headerLock;
std::string systemLine;
std::string siteKey;
bool systemLineSet = false;

// The default line is computed once, on first need. A text set through SetTraceLogSystemText marks
// the line set, so the default never overwrites it.
void PushHeaderLines() {
  std::lock_guard<std::mutex> guard(headerLock);
  if (!systemLineSet) {
    systemLine = DefaultSystemLine();
    systemLineSet = true;
  }
  TheTraceLog().SetHeaderLines(systemLine, siteKey);
}

pid_t startedBy = 0;

// At exit the writer gets to write what is queued. A forked child that exits has no writer thread.
void StopAtExit() {
  if (::getpid() == startedBy) StopTraceLog();
}

}  // namespace

// The lowest set bit among bits 0-7 picks the letter. For example, mask 0x6 has bit 1 lowest and
// gives 'R'.
char TraceClassLetter(uint32_t classMask) {
  static const char kLetters[] = {'C', 'R', 'P', 'S', 'B', 'T', 'L', 'D'};
  for (int bit = 0; bit < 8; ++bit)
    if (classMask & (1u << bit)) return kLetters[bit];
  return (classMask & TRACE_ADDON) ? 'A' : 'E';
}

// Levels are tested in this fixed order, so for a mask with several levels the first match wins. A
// mask with none of these bits gives 'X'.
char TraceLevelLetter(uint32_t levelMask) {
  if (levelMask & TRACE_DETAIL) return 'D';
  if (levelMask & TRACE_INFO) return 'I';
  if (levelMask & TRACE_FATAL) return 'F';
  if (levelMask & TRACE_ERROR) return 'E';
  if (levelMask & TRACE_WARNING) return 'W';
  return 'X';
}

void SetTraceMasks(uint32_t classMask, uint32_t levelMask) {
  TraceClassMask.store(classMask, std::memory_order_relaxed);
  TraceLevelMask.store(levelMask, std::memory_order_relaxed);
}

// Fatal lines go to the event log even when the masks keep them out of the file. A line is
// formatted only when it has somewhere to go.
void TraceLog(uint32_t classMask, uint32_t levelMask, const char* format, ...) {
  const bool fatal = (levelMask & TRACE_FATAL) != 0;
  const bool toFile = (classMask & TraceClassMask.load(std::memory_order_relaxed)) != 0 &&
                      (levelMask & TraceLevelMask.load(std::memory_order_relaxed)) != 0;
  if (!fatal && !toFile) return;

  char text[RecordBlock::kTextLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);  // longer output is cut at 1024 characters
  va_end(args);

  if (fatal) WriteEventLog(false, text);
  if (!toFile) return;

  AsyncLogging& log = TheTraceLog();
  RecordBlock* record = log.AcquireRecord();
  if (record == nullptr) return;  // disabled, or out of memory: the line is dropped
  record->classMask = classMask;
  record->levelMask = levelMask;
  // Copies all kTextLimit+1 bytes, including any after the terminator, so record->text must be at
  // least that large.
  std::memcpy(record->text, text, sizeof text);
  log.Enqueue(record);
  record->Release();
}

// call_once makes repeated calls do nothing. The exit handler is registered only when the writer
// thread started.
void StartTraceLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    PushHeaderLines();
    // The starting process's id is stored so the exit handler acts only in that process, not in a
    // forked child.
    startedBy = ::getpid();
    if (TheTraceLog().StartThread()) std::atexit(StopAtExit);
  });
}

void SetTraceLogEnabled(bool enabled) {
  if (enabled)
    TheTraceLog().Enable();
  else
    TheTraceLog().Disable();
}

int SetTraceLogPath(const char* prefix) { return TheTraceLog().SetFilePrefix(prefix ? prefix : ""); }

// Waits at most 5 seconds for the writer thread to end after Finish.
void StopTraceLog() {
  AsyncLogging& log = TheTraceLog();
  log.Finish();
  if (ThreadHandleRef handle = log.ThreadHandle()) handle->Wait(5000);
}

void SetTraceLogSystemText(const char* text) {
  {
    std::lock_guard<std::mutex> guard(headerLock);
    systemLine = text ? text : "";
    systemLineSet = true;
  }
  PushHeaderLines();
}

void SetTraceLogSiteKey(const char* keyPath) {
  {
    std::lock_guard<std::mutex> guard(headerLock);
    siteKey = keyPath ? keyPath : "";
  }
  PushHeaderLines();
}

bool TraceLogFlush(uint32_t timeoutMs) { return TheTraceLog().WaitWritten(timeoutMs); }

std::string TraceLogFileName() { return TheTraceLog().OpenFileName(); }

int OpenEventSource(const char* name) {
  if (name == nullptr) return -1;
  // Names longer than 255 characters are cut to 255.
  EventSource().Open(std::string(name).substr(0, 255), SyslogClient::kFacilityMail);
  return 0;
}

void CloseEventSource() { EventSource().Close(); }

// Writes nothing while the source is closed or the text is null. The information flag picks info
// severity over error severity.
void WriteEventLog(bool information, const char* text) {
  SyslogClient& source = EventSource();
  if (!source.IsOpen() || text == nullptr) return;
  source.Write(information ? SyslogClient::kSeverityInfo : SyslogClient::kSeverityError, text);
}

void WriteEventLogWarning(const char* text) {
  SyslogClient& source = EventSource();
  if (!source.IsOpen() || text == nullptr) return;
  source.Write(SyslogClient::kSeverityWarning, text);
}

void TraceAndWarn(int level, const std::string& text) {
  TraceLog(TRACE_CORE, level, "%s", text.c_str());
  WriteEventLogWarning(("Quorvex " + text).c_str());
}
