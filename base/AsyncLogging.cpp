// AsyncLogging: the trace log's writer thread, its record pool and its daily files.
#include "AsyncLogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TraceLog.h"

namespace {

// A batch is written once it holds this much, so that a long queue does not grow one buffer.
constexpr size_t kPendingLimit = 64 * 1024;
constexpr const char* kProductLine = "Quorvex.3 3.03";
constexpr size_t kDateNameLength = 12;  // "YYYYMMDD.log"

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

// Appends the line for record to out (out is reused, so a busy writer allocates nothing per line).
void FormatLineInto(const RecordBlock& record, std::string& out) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "[%02d:%02d:%02d],(%04x),%c,%c,", record.time.wHour,
                        record.time.wMinute, record.time.wSecond, record.traceId,
                        TraceClassLetter(record.classMask), TraceLevelLetter(record.levelMask));
  out.assign(head, static_cast<size_t>(n));
  size_t len = strnlen(record.text, RecordBlock::kTextLimit);
  // A line end that closes the text is the line's own; any other is escaped so that text from a
  // peer can never start a line of its own.
  while (len > 0 && (record.text[len - 1] == '\n' || record.text[len - 1] == '\r')) --len;
  for (size_t i = 0; i < len; ++i) {
    char c = record.text[i];
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  out += '\n';
}
}  // namespace

AsyncLogging::AsyncLogging() = default;

AsyncLogging::~AsyncLogging() {
  if (fd_ >= 0) ::close(fd_);
}

ThreadHandleRef AsyncLogging::StartThread() {
  {
    std::lock_guard<std::mutex> guard(progressLock_);
    if (running_) return ThreadHandle();
    running_ = true;  // before the thread runs, so a flush right after the start waits for it
  }
  ThreadHandleRef handle = Start(nullptr);
  if (!handle) {
    std::lock_guard<std::mutex> guard(progressLock_);
    running_ = false;
  }
  return handle;
}

void AsyncLogging::Stop() {
  ThreadObject::Stop();
  Finish();
}

RecordBlock* AsyncLogging::AcquireRecord() {
  if (!AcceptsRecords(State())) return nullptr;
  RecordBlock* record = static_cast<RecordBlock*>(pool_.Take());
  if (record == nullptr) record = new (std::nothrow) RecordBlock();
  if (record == nullptr) return nullptr;
  StampRecord(record);
  return record;
}

void AsyncLogging::Enqueue(RecordBlock* record) {
  if (record == nullptr) return;
  if (AcceptsRecords(State())) {
    queue_.Push(record);
    wake_.Set();
  } else {
    pool_.Put(record);
  }
}

void AsyncLogging::Enable() {
  for (;;) {
    uint32_t s = State();
    if (s == TRACE_STATE_DISABLED) {
      if (!CompareState(s, TRACE_STATE_ENABLE_REQUESTED)) continue;
      wake_.Set();
    } else if (s == TRACE_STATE_DISABLE_REQUESTED) {
      // The writer has not closed the file yet: the disable is withdrawn.
      if (!CompareState(s, TRACE_STATE_WRITING)) continue;
    }
    return;
  }
}

void AsyncLogging::Disable() {
  for (;;) {
    uint32_t s = State();
    if (s == TRACE_STATE_WRITING) {
      if (!CompareState(s, TRACE_STATE_DISABLE_REQUESTED)) continue;
      wake_.Set();
    } else if (s == TRACE_STATE_ENABLE_REQUESTED) {
      // The pending enable is withdrawn; a writer that is opening the file closes it again.
      if (!CompareState(s, TRACE_STATE_DISABLED)) continue;
    }
    return;
  }
}

uint32_t AsyncLogging::Finish() {
  for (;;) {
    uint32_t s = State();
    if (s >= TRACE_STATE_STOP_REQUESTED) return s;
    if (CompareState(s, TRACE_STATE_STOP_REQUESTED)) break;
  }
  wake_.Set();
  return TRACE_STATE_STOP_REQUESTED;
}

int AsyncLogging::SetFilePrefix(const std::string& prefix) {
  if (prefix.size() + kDateNameLength >= PATH_MAX || prefix.find('\0') != std::string::npos) return -1;
  std::lock_guard<std::mutex> guard(settingsLock_);
  prefix_ = prefix;
  return 0;
}

void AsyncLogging::SetHeaderLines(const std::string& systemLine, const std::string& siteKey) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  systemLine_ = systemLine;
  siteKey_ = siteKey;
}

std::string AsyncLogging::FileNameFor(const SYSTEMTIME& date) {
  char name[32];
  std::snprintf(name, sizeof name, "%04d%02d%02d.log", date.wYear, date.wMonth, date.wDay);
  std::lock_guard<std::mutex> guard(settingsLock_);
  return prefix_ + name;
}

std::string AsyncLogging::OpenFileName() {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return openName_;
}

std::string AsyncLogging::FormatLine(const RecordBlock& record) {
  std::string line;
  FormatLineInto(record, line);
  return line;
}

void AsyncLogging::StampRecord(RecordBlock* record) {
  ThreadRecord& thread = CurrentThreadRecord();
  if (thread.traceId == 0) thread.traceId = CurrentThreadId();
  record->traceId = thread.traceId;
  GetLocalTime(&record->time);
}

void AsyncLogging::UpdateTime() { GetLocalTime(&now_); }

bool AsyncLogging::OpenLogFile() {
  std::string name = FileNameFor(now_);
  // A new trace file is 0640 whatever the process's umask; an existing one keeps its mode.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    ::fchmod(fd, 0640);
  } else if (errno == EEXIST) {
    // Only a plain file at the name is appended to: a link put there is not followed elsewhere, and a
    // pipe or a device neither holds the writer in its open nor takes the lines.
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  fd_ = fd;
  fileDate_ = now_;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    openName_ = name;
  }
  WriteHeader();
  return true;
}

void AsyncLogging::CloseLogFile() {
  if (fd_ < 0) return;
  WritePending();
  ::close(fd_);  // write errors are not reported anywhere
  fd_ = -1;
  std::lock_guard<std::mutex> guard(settingsLock_);
  openName_.clear();
}

void AsyncLogging::WriteHeader() {
  std::string systemLine, siteKey;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    systemLine = systemLine_;
    siteKey = siteKey_;
  }
  char date[64];
  std::snprintf(date, sizeof date, "Date: %04d/%02d/%02d %02d:%02d:%02d\n", now_.wYear, now_.wMonth, now_.wDay,
                now_.wHour, now_.wMinute, now_.wSecond);
  pending_ += date;
  pending_ += systemLine + "\n" + siteKey + "\n" + kProductLine + "\n";
}

void AsyncLogging::WriteRecord(const RecordBlock& record) {
  if (fd_ < 0) return;
  FormatLineInto(record, line_);
  pending_ += line_;
  if (pending_.size() >= kPendingLimit) WritePending();
}

void AsyncLogging::WritePending() {
  if (fd_ < 0 || pending_.empty()) {
    pending_.clear();
    return;
  }
  struct stat st;
  const off_t start = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
  size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t w = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (done < pending_.size() && done > 0 && start >= 0) {
    // The disk took part of a line: the file ends at the last whole line written. When even that
    // fails nothing can say so: the trace log is what failed.
    const size_t lastEnd = pending_.rfind('\n', done - 1);
    const size_t keep = lastEnd == std::string::npos ? 0 : lastEnd + 1;
    if (keep < done) {
      [[maybe_unused]] const int cut = ::ftruncate(fd_, start + static_cast<off_t>(keep));
    }
  }
  pending_.clear();
}

void AsyncLogging::CheckDayRollover() {
  if (State() == TRACE_STATE_DISABLED) return;
  UpdateTime();
  if (fd_ >= 0 && SameDate(now_, fileDate_)) {
    const int second = now_.wHour * 3600 + now_.wMinute * 60 + now_.wSecond;
    if (second == placeChecked_) return;
    placeChecked_ = second;
    struct stat atName, open;
    if (::stat(OpenFileName().c_str(), &atName) == 0 && ::fstat(fd_, &open) == 0 && atName.st_dev == open.st_dev &&
        atName.st_ino == open.st_ino)
      return;
    // The file is gone from its name: the lines go on into it until a file can be made there again
    // (the folder back), then into that one.
    WritePending();
    const int previous = fd_;
    if (OpenLogFile()) ::close(previous);
    return;
  }
  CloseLogFile();
  // A new day's file that cannot be opened now (a folder away for a while, no descriptor or inode
  // left) drops the lines meanwhile; the trace stays on and the open is tried again at the next
  // batch, so the file comes back with its cause's end.
  OpenLogFile();
}

void AsyncLogging::ProcessState() {
  switch (State()) {
    case TRACE_STATE_WRITING:
      CheckDayRollover();
      break;
    case TRACE_STATE_DISABLE_REQUESTED:
      if (CompareState(TRACE_STATE_DISABLE_REQUESTED, TRACE_STATE_DISABLED)) CloseLogFile();
      break;
    case TRACE_STATE_ENABLE_REQUESTED:
      UpdateTime();
      CloseLogFile();
      if (!OpenLogFile()) {
        CompareState(TRACE_STATE_ENABLE_REQUESTED, TRACE_STATE_DISABLED);
      } else if (!CompareState(TRACE_STATE_ENABLE_REQUESTED, TRACE_STATE_WRITING) &&
                 State() == TRACE_STATE_DISABLED) {
        CloseLogFile();  // disabled again while the file was being opened
      }
      break;
    default:
      break;
  }
}

void AsyncLogging::FlushQueue() {
  while (SmartPointer* item = queue_.Pop()) {
    RecordBlock* record = static_cast<RecordBlock*>(item);
    WriteRecord(*record);
    pool_.Put(record);
    record->Release();
  }
  WritePending();
  if (State() == TRACE_STATE_STOP_REQUESTED) {
    CloseLogFile();
    CompareState(TRACE_STATE_STOP_REQUESTED, TRACE_STATE_FINISHED);
  }
}

uint64_t AsyncLogging::WaitForWork() {
  wake_.Wait(QV_INFINITE);
  wake_.Reset();
  std::lock_guard<std::mutex> guard(progressLock_);
  return requested_;
}

void AsyncLogging::ReportProgress(uint64_t handled) {
  std::lock_guard<std::mutex> guard(progressLock_);
  if (handled > handled_) handled_ = handled;
  progress_.notify_all();
}

void AsyncLogging::run() {
  uint64_t seen = WaitForWork();
  while (State() != TRACE_STATE_FINISHED) {
    ProcessState();
    if (State() == TRACE_STATE_FINISHED) break;
    FlushQueue();
    ReportProgress(seen);
    if (State() == TRACE_STATE_FINISHED) break;
    seen = WaitForWork();
  }
  CloseLogFile();
  std::lock_guard<std::mutex> guard(progressLock_);
  handled_ = requested_;
  running_ = false;
  progress_.notify_all();
}

bool AsyncLogging::WaitWritten(uint32_t ms) {
  uint64_t target;
  {
    std::lock_guard<std::mutex> guard(progressLock_);
    if (!running_) return false;
    target = ++requested_;
  }
  wake_.Set();
  std::unique_lock<std::mutex> lock(progressLock_);
  progress_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return handled_ >= target || !running_; });
  return handled_ >= target && running_;
}

AsyncLogging& TheTraceLog() {
  // Made on first use and never destroyed, so lines logged during static destruction stay safe.
  static AsyncLogging* log = new AsyncLogging();
  return *log;
}
