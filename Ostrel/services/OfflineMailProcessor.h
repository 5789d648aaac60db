// OfflineMailProcessor: the background scanner of the messages held for scanning (archive CHECK 'B'
// or 'C', their jobs held). One thread queues them and starts one OfflineMailSubProcessor per message,
// at most 80 at once; each runs the content checks its connection class asks for, then releases the
// message for delivery ('H', jobs pending, 'A') or purges it ('G', purge) and tells its sender why.
//
// A check that can only be tried again later (451: the scanner could not scan, the file could not be
// read or rewritten) leaves the message held: it is tried again after a delay, a bounded number of
// times, and then the postmaster is told; it stays held until the next start of the site.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Clock.h"
#include "Locks.h"
#include "MessageId.h"
#include "SmartPointer.h"
#include "SystemTime.h"
#include "Ostrel/services/ServiceThread.h"

class BoundedThreadGroup;
class MainMsgItem;

// One held message: the letter it was queued under, its size and what its archive record says.
struct OfflineMailItem {
  char mode = 0;  // 'B' or 'C' (also 'D' or 'E' from a start-up reload)
  MessageId id;
  uint32_t size = 0;
  std::string fromName;  // the record's sender
  std::string fromHost;
  int32_t sysFlag = 0;
  SYSTEMTIME recvTime{};
  int32_t fileSize = 0;
  int tries = 0;  // checks so far that ended in "try again later"

  void CopyFrom(const MainMsgItem& record);
};

class OfflineMailProcessor : public ServiceThread {
 public:
  static constexpr uint32_t kMaxWorkers = 80;
  // Tries of a message whose checks answer "try again later", and the pause between them.
  static constexpr int kDefaultMaxTries = 5;
  static constexpr uint32_t kDefaultRetryDelayMs = 10 * 60 * 1000;
  // Notice subjects by reason (1 header rules, 2 attachment removal, 3 virus scan).
  static const char* const kNoticeSubjects[4];

  explicit OfflineMailProcessor(VirtualAgent& site);
  ~OfflineMailProcessor() override;

  int StartService() override;
  // The stop request for the thread and every worker; does not wait.
  void Stop() override;
  // Stop, then waits for the thread and the workers (the workers at least 900 ms each, and for as long
  // as a running scan needs: they use the server object). true when all ended within ms.
  bool StopAndWait(uint32_t ms) override;

  // Queues a stored message held under the letter (when its archive record exists); no wake.
  virtual void Enqueue(const MessageId& id, char check);
  // Start-up: 'D'/'E' back to 'B'/'C'; finishes 'G' (purge) and 'H' (release); takes every 'B' as 'D'
  // and every 'C' as 'E' into the queue. 0, or -1 when a table failed (the rest waits for the next
  // start).
  virtual int ReloadPending();

  // The passed check: CHECK 'H' (FILESIZE := newSize when not 0), jobs pending, CHECK 'A'. 0 or -1.
  virtual int OnScanPassed(const OfflineMailItem& item, uint32_t newSize);
  // The failed check: CHECK 'G', then the purge of the message. 0 or -1.
  virtual int OnScanFailed(const OfflineMailItem& item);
  // Keeps the message for another try after the delay, or tells the postmaster once the tries are
  // used up.
  virtual void OnScanDeferred(OfflineMailItem item);
  // Bytes in progress - size, not below 0.
  void ReleaseBudget(uint32_t size);

  // Tests and diagnostics.
  void SetRetryPolicy(int maxTries, uint32_t delayMs);
  size_t QueuedCount();
  size_t DeferredCount();
  uint32_t RunningWorkers();

 protected:
  void run() override;
  // Traces "Background scanning <...>." and starts a worker for the item (waiting while 80 run).
  virtual void StartWorker(const OfflineMailItem& item);

 private:
  struct Deferred {
    OfflineMailItem item;
    Clock::SteadyTime due;
  };
  // Moves the deferred items that are due into the queue; the time until the next one (QV_INFINITE:
  // none).
  uint32_t QueueDueItems();
  void StartQueuedItems();

  ReaderWriterSync m_lock;  // the queue, the deferred list and the budget
  std::deque<OfflineMailItem> m_queue;
  std::vector<Deferred> m_deferred;
  uint32_t m_bytesInProgress = 0;
  const uint32_t m_byteLimit = 0xFFFFFFFFu;
  SmartRef<BoundedThreadGroup> m_workers;
  int m_maxTries = kDefaultMaxTries;
  uint32_t m_retryDelayMs = kDefaultRetryDelayMs;
};

// One held message checked on its own thread.
class OfflineMailSubProcessor : public ThreadObject {
 public:
  OfflineMailSubProcessor(const OfflineMailItem& item, OfflineMailProcessor* processor, VirtualAgent& site);
  ~OfflineMailSubProcessor() override;

  // The notice to the refused message's sender: reason 1 to 3, the scanner's report for reason 3.
  virtual void SendScanNotice(int reason, const std::string& report);

 protected:
  void run() override;
  void postRun() override;

 private:
  OfflineMailItem m_item;
  SmartRef<OfflineMailProcessor> m_processor;
  VirtualAgent& m_site;
  uint32_t m_newSize = 0;
};
