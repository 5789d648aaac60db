// AsyncLogging: the trace log's single writer thread. Callers stamp a pooled record and queue it;
// the writer appends queued lines to one file per local day ("<prefix>YYYYMMDD.log") and writes
// once per batch. Only the writer touches the file; a batch the disk takes only in part (a full
// disk) keeps its whole lines and drops the rest, so no line is ever left cut in the file.
//
// States: 0 writing, 1 disable requested, 2 disabled, 3 enable requested, 4 stop requested,
// 5 finished. A request that reverses one the writer has not carried out yet cancels it, so the
// last Enable/Disable call always decides the final state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "Locks.h"
#include "SmartContainers.h"
#include "SmartPointer.h"
#include "SystemTime.h"
#include "ThreadObject.h"

// One queued trace line.
class RecordBlock : public SmartPointer {
 public:
  static constexpr size_t kTextLimit = 1024;
  uint32_t traceId = 0;
  uint32_t classMask = 0;
  uint32_t levelMask = 0;
  SYSTEMTIME time{};
  char text[kTextLimit + 1] = {};
};

enum : uint32_t {
  TRACE_STATE_WRITING = 0,
  TRACE_STATE_DISABLE_REQUESTED = 1,
  TRACE_STATE_DISABLED = 2,
  TRACE_STATE_ENABLE_REQUESTED = 3,
  TRACE_STATE_STOP_REQUESTED = 4,
  TRACE_STATE_FINISHED = 5,
};

class AsyncLogging : public ThreadObject {
 public:
  static constexpr uint32_t kPoolSize = 20;

  AsyncLogging();
  ~AsyncLogging() override;

  // Starts the writer thread without a group.
  virtual ThreadHandleRef StartThread();
  // Queues a record (the queue takes its own reference) and wakes the writer; while not writing the
  // record goes back to the pool instead.
  virtual void Enqueue(RecordBlock* record);
  virtual void Disable();
  virtual void Enable();
  // Asks the writer to write what is queued, close the file and end. The resulting state.
  virtual uint32_t Finish();
  // A stamped record from the pool (or a new one) in states 0, 3 and 4; null otherwise or when
  // none can be made. The caller owns one reference.
  virtual RecordBlock* AcquireRecord();
  // The LOG folder (with its trailing '/'); used by the next file opened. -1 when too long.
  virtual int SetFilePrefix(const std::string& prefix);

  // Stopping the thread finishes the log (the writer blocks on its wake-up event, not on a flag).
  void Stop() override;

  uint32_t State() const { return state_.load(std::memory_order_acquire); }
  // Waits until every record queued before the call has been handled by the writer; false on
  // time-out or when the writer does not run.
  bool WaitWritten(uint32_t ms);
  // The second and third header lines of each file: the system line and the site's registry key.
  void SetHeaderLines(const std::string& systemLine, const std::string& siteKey);
  // The name of the file for the given local date under the current prefix.
  std::string FileNameFor(const SYSTEMTIME& date);
  // The name of the file open now; empty when none.
  std::string OpenFileName();
  uint32_t PooledRecords() { return pool_.Count(); }

  // The line as written to the file, with its line end; CR and LF inside the text are escaped.
  static std::string FormatLine(const RecordBlock& record);

 protected:
  void run() override;
  virtual void FlushQueue();
  virtual void ProcessState();
  // A new day's file; and, once a second, a file that is no longer at its name (its folder removed,
  // moved or replaced) is left for a new one at the name as soon as one can be made there.
  virtual void CheckDayRollover();
  virtual void UpdateTime();
  virtual void WriteHeader();
  virtual bool OpenLogFile();
  virtual void CloseLogFile();
  virtual void StampRecord(RecordBlock* record);
  virtual void WriteRecord(const RecordBlock& record);
  // Writes the lines gathered so far to the file: all of them, or as many whole ones as the disk
  // took (the file is cut back to the end of the last whole line).
  void WritePending();

 private:
  bool CompareState(uint32_t expected, uint32_t desired) {
    return state_.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  }
  static bool AcceptsRecords(uint32_t state) {
    return state == TRACE_STATE_WRITING || state == TRACE_STATE_ENABLE_REQUESTED ||
           state == TRACE_STATE_STOP_REQUESTED;
  }
  void ReportProgress(uint64_t handled);
  // Waits for the wake-up event and clears it; the flush requests seen so far.
  uint64_t WaitForWork();

  AutoEvent wake_{true, false};
  SmartPointer_Queue queue_;
  SmartPointer_FreePool pool_{kPoolSize};
  std::atomic<uint32_t> state_{TRACE_STATE_DISABLED};

  // Writer-only state.
  int fd_ = -1;
  std::string pending_;  // whole lines waiting for the next write
  std::string fileName_;
  SYSTEMTIME fileDate_{};  // local date of the open file (year 0 at first)
  SYSTEMTIME now_{};       // local time last read
  int placeChecked_ = -1;  // the second of the day the open file was last looked for at its name
  std::string line_;       // the line being written, reused

  std::mutex settingsLock_;  // prefix, header lines, open file name
  std::string prefix_;
  std::string systemLine_;
  std::string siteKey_;
  std::string openName_;

  std::mutex progressLock_;  // WaitWritten bookkeeping
  std::condition_variable progress_;
  uint64_t requested_ = 0;
  uint64_t handled_ = 0;
  bool running_ = false;
};

// The process's one writer (made on first use, disabled until enabled).
AsyncLogging& TheTraceLog();
