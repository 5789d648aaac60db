// The background scanner (see OfflineMailProcessor.h).
#include "Ostrel/services/OfflineMailProcessor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "SendToList.h"
#include "SystemFlags.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ContentManager.h"

namespace {

// Stop time allowed per running worker. For example, 3 running workers give 2700 ms unless the
// caller's ms is larger.
constexpr uint32_t kWorkerStopMs = 900;

std::string IdText(const MessageId& id) {
  char text[32];
  return id.Format(text);
}

std::string PathOf(const MessageId& id) {
  // FilePath's string is freed here with std::free. A null result gives "".
  char* p = id.FilePath();
  std::string path = p ? p : "";
  std::free(p);
  return path;
}

}  // namespace

// Indexed by the reason that run sets: 1 for header rules, 2 for attachment removal, 3 for the
// virus scan. Index 0 is not used as a subject, and SendScanNotice maps any other reason to 3.
const char* const OfflineMailProcessor::kNoticeSubjects[4] = {
    "",
    "Returned Mail: Mail header contains forbidden phase",
    "Returned Mail: Removing attahments failed",
    "Returned Mail: Mail may contain virus",
};

// Leaves mode and size alone; every caller sets them after the copy.
void OfflineMailItem::CopyFrom(const MainMsgItem& record) {
  id = record.Id();
  fromName = record.FROMNAME ? record.FROMNAME : "";
  fromHost = record.FROMHOST ? record.FROMHOST : "";
  sysFlag = record.SYSFLAG;
  recvTime = record.RecvSystemTime;
  fileSize = record.FILESIZE;
}

// ---- the processor ----

OfflineMailProcessor::OfflineMailProcessor(VirtualAgent& site)
    : ServiceThread(site, true), m_workers(new BoundedThreadGroup(kMaxWorkers)) {}

OfflineMailProcessor::~OfflineMailProcessor() = default;

int OfflineMailProcessor::StartService() { return ServiceThread::StartService(); }

void OfflineMailProcessor::Stop() {
  ServiceThread::Stop();
  m_workers->StopAll();
}

bool OfflineMailProcessor::StopAndWait(uint32_t ms) {
  const bool threadEnded = ServiceThread::StopAndWait(ms);
  // For example, ms 1000 with 3 running workers gives max(1000, 2700) = 2700. The value is kept
  // below QV_INFINITE so this first wait stays finite.
  const uint64_t budget = std::max<uint64_t>(ms, uint64_t(kWorkerStopMs) * m_workers->Running());
  bool workersEnded = m_workers->StopAndWait(uint32_t(std::min<uint64_t>(budget, QV_INFINITE - 1)));
  if (!workersEnded) {
    // A scan in progress ends within its scanner's time limit; its worker uses the server object, so
    // the stop waits for it.
    TraceLog(TRACE_CORE, TRACE_WARNING, "Background scan: waiting for %u running scans", m_workers->Running());
    workersEnded = m_workers->StopAndWait(QV_INFINITE);
  }
  // The thread is waited for without limit even when its first wait timed out. The result still
  // reports false whenever either first wait did not end in time.
  if (!threadEnded) {
    ThreadHandleRef handle = ThreadHandle();
    if (handle) handle->Wait(QV_INFINITE);
  }
  return threadEnded && workersEnded;
}

void OfflineMailProcessor::SetRetryPolicy(int maxTries, uint32_t delayMs) {
  AutoWriteLock hold(m_lock);
  // A policy of 0 or fewer tries counts as one try.
  m_maxTries = std::max(1, maxTries);
  m_retryDelayMs = delayMs;
}

size_t OfflineMailProcessor::QueuedCount() {
  AutoReadLock hold(m_lock);
  return m_queue.size();
}

size_t OfflineMailProcessor::DeferredCount() {
  AutoReadLock hold(m_lock);
  return m_deferred.size();
}

uint32_t OfflineMailProcessor::RunningWorkers() { return m_workers->Count(); }

void OfflineMailProcessor::Enqueue(const MessageId& id, char check) {
  MainMsgItem record;
  record.SetId(id);
  // With no record to read, nothing is queued.
  if (Site().ArchiveTable().ReadItem(&record) != 0) return;  // no record: its jobs stay held
  OfflineMailItem item;
  item.CopyFrom(record);
  item.mode = check;
  // This size is what the scan charges against m_byteLimit while it runs.
  item.size = static_cast<uint32_t>(record.FILESIZE);
  AutoWriteLock hold(m_lock);
  m_queue.push_back(std::move(item));
}

void OfflineMailProcessor::ReleaseBudget(uint32_t size) {
  AutoWriteLock hold(m_lock);
  // Saturates at 0: releasing 500 with 300 in progress leaves 0, not a wrapped value.
  m_bytesInProgress = size > m_bytesInProgress ? 0 : m_bytesInProgress - size;
}

// Moves every deferred item that is due into the queue. It returns the ms until the earliest one
// still waiting, or QV_INFINITE when none waits. For example, an item due in 1500 ms gives 1500.
// The clamp keeps the result at 1 or more, so a wait never spins at 0.
uint32_t OfflineMailProcessor::QueueDueItems() {
  AutoWriteLock hold(m_lock);
  const Clock::SteadyTime now = Clock::Steady();
  Clock::SteadyTime next = Clock::SteadyTime::max();
  for (auto it = m_deferred.begin(); it != m_deferred.end();) {
    if (it->due <= now) {
      m_queue.push_back(std::move(it->item));
      it = m_deferred.erase(it);
    } else {
      next = std::min(next, it->due);
      ++it;
    }
  }
  if (next == Clock::SteadyTime::max()) return QV_INFINITE;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, 0x7FFFFFFF));
}

void OfflineMailProcessor::StartQueuedItems() {
  for (;;) {
    OfflineMailItem item;
    {
      AutoWriteLock hold(m_lock);
      if (m_queue.empty()) return;
      // The sum is taken in 64 bits so it cannot overflow. For example, with a 10 MB limit, 8 MB
      // in progress and a 3 MB front item, 11 > 10: the item stays at the front until a finished
      // worker's postRun releases its size and wakes the thread.
      const uint64_t sum = uint64_t(m_bytesInProgress) + m_queue.front().size;
      if (sum > m_byteLimit) {
        TraceLog(TRACE_CORE, TRACE_INFO, "Batch scan: to busy. do it later (%d<%d)", int(m_byteLimit), int(sum));
        return;
      }
      item = std::move(m_queue.front());
      m_queue.pop_front();
      // The budget is charged before the worker starts. StartWorker gives it back on failure, and
      // postRun gives it back otherwise.
      m_bytesInProgress = uint32_t(sum);
    }
    // Started outside the lock, so Enqueue and the counters are not held up meanwhile.
    StartWorker(item);
    if (ShouldStop()) return;
  }
}

void OfflineMailProcessor::run() {
  uint32_t wait = QV_INFINITE;
  while (!ShouldStop()) {
    // The event starts signalled, and is reset right after each wait: a wake that comes while the
    // queue is being drained ends the next wait at once.
    WaitForWake(wait);
    if (ShouldStop()) break;
    // The wait for the next loop is the time until the next deferred item is due.
    wait = QueueDueItems();
    StartQueuedItems();
  }
}

void OfflineMailProcessor::StartWorker(const OfflineMailItem& item) {
  TraceLog(TRACE_CORE, TRACE_INFO, "Background scanning <%s>.", IdText(item.id).c_str());
  // The worker gets its own copy of the item and a shared reference to this processor, which it
  // drops in postRun.
  SmartRef<OfflineMailSubProcessor> worker(new OfflineMailSubProcessor(item, this, Site()));
  if (!worker->Start(m_workers.Get())) {
    // The group stops: the message stays held for the next start.
    ReleaseBudget(item.size);
  }
}

int OfflineMailProcessor::OnScanPassed(const OfflineMailItem& item, uint32_t newSize) {
  MainMsgItem record;
  record.SetId(item.id);
  record.FILESIZE = static_cast<int32_t>(newSize);
  // 'H' is set before the outbound status and 'A' after it. A stop in between leaves 'H', which
  // ReloadPending finishes with OnScanPassed. Any failing step returns -1, and run then defers the
  // item.
  if (Site().ArchiveTable().SetCheck('H', &record) != 0) return -1;
  if (Site().OutboundTable().SetMessageStatus(item.id, 0) < 0) return -1;
  if (Site().ArchiveTable().SetCheck('A', &record) != 0) return -1;
  return 0;
}

int OfflineMailProcessor::OnScanFailed(const OfflineMailItem& item) {
  MainMsgItem record;
  record.SetId(item.id);
  // 'G' is set before the purge, so an interrupted purge is finished by ReloadPending at the next
  // start.
  if (Site().ArchiveTable().SetCheck('G', &record) != 0) return -1;
  return Site().PurgeMessage(item.id) < 0 ? -1 : 0;
}

void OfflineMailProcessor::OnScanDeferred(OfflineMailItem item) {
  // With maxTries 3, the first and second deferrals are retried after the delay, and the third
  // tells the postmaster and drops the item from memory. Its record keeps its state until the next
  // start.
  ++item.tries;
  int maxTries;
  uint32_t delay;
  {
    // The policy is copied under the read lock so the log and the postmaster notice run without
    // it.
    AutoReadLock hold(m_lock);
    maxTries = m_maxTries;
    delay = m_retryDelayMs;
  }
  const std::string id = IdText(item.id);
  if (item.tries >= maxTries) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Background scan of <%s> failed %d times; the message stays held", id.c_str(),
             item.tries);
    char text[512];
    // snprintf cuts a long text at 512 bytes rather than overrunning.
    std::snprintf(text, sizeof text,
                  "The message <%s> from <%s@%s> could not be checked by the background scanner after %d tries.\r\n"
                  "It stays held and is checked again when the site starts next.\r\n",
                  id.c_str(), item.fromName.c_str(), item.fromHost.c_str(), item.tries);
    Site().NotifyPostmaster("Background scan failed", text);
    return;
  }
  TraceLog(TRACE_CORE, TRACE_WARNING, "Background scan of <%s> deferred (%d)", id.c_str(), item.tries);
  {
    AutoWriteLock hold(m_lock);
    m_deferred.push_back(Deferred{std::move(item), Clock::Steady() + std::chrono::milliseconds(delay)});
  }
  Wake();  // the thread computes its next wait with this item
}

int OfflineMailProcessor::ReloadPending() {
  MainMsgBase& archive = Site().ArchiveTable();
  // A failure here returns -1 before any held message is touched.
  if (archive.ResetScanStates() < 0) return -1;
  MainMsgItem record;
  // A purge or a release that a stop interrupted is finished without a new check.
  for (char letter : {'G', 'H'}) {
    for (;;) {
      const int rc = archive.TakeByCheck(letter, 0, &record);
      if (rc == 1) break;
      OfflineMailItem item;
      if (rc == 0) item.CopyFrom(record);
      if (rc != 0 || (letter == 'G' ? OnScanFailed(item) : OnScanPassed(item, 0)) != 0) {
        TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot finish the held messages in state %c", letter);
        return -1;
      }
    }
  }
  for (char letter : {'B', 'C'}) {
    // A 'B' record is taken as 'D' and a 'C' record as 'E', while the item keeps mode 'B' or 'C'.
    // run treats all four letters as checks, and only 'C' and 'E' add the header rules.
    const char taken = letter == 'B' ? 'D' : 'E';
    for (;;) {
      const int rc = archive.TakeByCheck(letter, taken, &record);
      if (rc == 1) break;
      if (rc != 0) return -1;
      OfflineMailItem item;
      item.CopyFrom(record);
      item.mode = letter;
      item.size = static_cast<uint32_t>(record.FILESIZE);
      AutoWriteLock hold(m_lock);
      m_queue.push_back(std::move(item));
    }
  }
  return 0;
}

// ---- one message ----

OfflineMailSubProcessor::OfflineMailSubProcessor(const OfflineMailItem& item, OfflineMailProcessor* processor,
                                                 VirtualAgent& site)
    : m_item(item), m_processor(SmartRef<OfflineMailProcessor>::Share(processor)), m_site(site) {}

OfflineMailSubProcessor::~OfflineMailSubProcessor() = default;

void OfflineMailSubProcessor::run() {
  const std::string path = PathOf(m_item.id);
  // The class number is bits 28–29 of SYSFLAG, read through uint32_t so the shift is not signed.
  // For example, 0x20000000 gives class 2.
  const int classNumber = int(uint32_t(m_item.sysFlag) >> 28) & 3;
  const uint32_t flags = ClassPolicies.Get(classNumber).flags;
  ContentManager& content = m_site.Content();
  const char mode = m_item.mode;
  // A mode other than 'B' to 'E' runs no check and passes with 200.
  int code = 200;
  int reason = 0;
  std::string report;
  if (mode == 'B' || mode == 'C' || mode == 'D' || mode == 'E') {
    if ((mode == 'C' || mode == 'E') && (flags & kClassHeaderRules)) {
      // A stop ends the check: the message stays held for the next start.
      code = content.CheckHeaderRulesFile(path.c_str(), [] { return !ServerStopping.load() && !ServerHalted.load(); });
      if (code != 200) reason = 1;
    }
    // Each check runs only while code is still 200, and reason records which check failed first.
    if (code == 200 && (flags & kClassRemoveAttachments)) {
      code = content.RemoveAttachments(path.c_str());
      if (code == 200)
        m_newSize = static_cast<uint32_t>(m_item.id.FileSize());
      else
        reason = 2;
    }
    if (code == 200 && (flags & kClassScanVirus)) {
      const std::string id = IdText(m_item.id);
      TraceLog(TRACE_CORE, TRACE_DETAIL, "Background scan virus <%s>", id.c_str());
      code = content.ScanAttachments(path.c_str(), report);
      TraceLog(TRACE_CORE, TRACE_DETAIL, "Background scan virus <%s> completed result = %03d", id.c_str(), code);
      if (code != 200) reason = 3;
    }
  }
  if (code == 200) {
    // A failure to record the pass is deferred and tried again.
    if (m_processor->OnScanPassed(m_item, m_newSize) != 0) {
      m_processor->OnScanDeferred(m_item);
      return;
    }
    // The sender is woken so the released message goes out without waiting.
    m_site.Sender().Wake();
    return;
  }
  // A check that can succeed later keeps the message held.
  if (code == ContentManager::kTryLater) {
    m_processor->OnScanDeferred(m_item);
    return;
  }
  // When the failure cannot be recorded or the message cannot be purged, the item is deferred and
  // no notice is sent.
  if (m_processor->OnScanFailed(m_item) != 0) {
    m_processor->OnScanDeferred(m_item);
    return;
  }
  // The sender is told when the message asked for failure notices (SYSFLAG bit 0) and, with
  // SystemFlags bit 14, only when the sender is local.
  if (m_item.fromName.empty() || !(m_item.sysFlag & 1)) return;
  const EMailAddr sender(m_item.fromName.c_str(), m_item.fromHost.c_str());
  const bool localOnly = uint32_t(m_site.Settings()->SystemFlags) & kSysFlagNoForeignBounces;
  // When the setting is on, a sender whose domain is not local gets no notice.
  if (localOnly && !(m_site.LookupRecipient(sender) & VirtualAgent::kLocalDomain)) return;
  // Only a virus result carries the scanner's report into the notice.
  SendScanNotice(reason, reason == 3 ? report : std::string());
}

void OfflineMailSubProcessor::postRun() {
  // Wakes the processor after the budget is released, so queued items held back by the byte limit
  // can start. The shared reference is dropped last.
  m_processor->ReleaseBudget(m_item.size);
  m_processor->Wake();
  m_processor = SmartRef<OfflineMailProcessor>();
}

void OfflineMailSubProcessor::SendScanNotice(int reason, const std::string& report) {
  const SYSTEMTIME& t = m_item.recvTime;
  char head[160];
  // The receive time comes from the record's SYSTEMTIME fields.
  std::snprintf(head, sizeof head,
                "\r\n\r\nReceived at %04d/%02d/%02d %02d:%02d:%02d\r\nThe original message had delivery problems.\r\n\r\n",
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  std::string text = std::string(head) + report;
  EscapeDotLines(text);
  PlainTextMessage notice(m_site.PrimaryLocalAddress().value_or(0));
  notice.SetText(text);
  // Any reason outside 1–3 uses the virus subject.
  const char* subject = OfflineMailProcessor::kNoticeSubjects[reason >= 1 && reason <= 3 ? reason : 3];
  const int rc = notice.Compose(nullptr, nullptr, m_item.fromName.c_str(), m_item.fromHost.c_str(), subject);
  if (rc != 0) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Cannot generate error notificatoin email. (%d)", rc);
    return;
  }
  TraceLog(TRACE_CORE, TRACE_WARNING, "Generating error notificatoin email. (%d)", 0);
  // The notice is sent with an empty sender, addressed to the original message's sender.
  const int stored = m_site.MessageService().StoreGeneratedMessage(
      notice.Id(), EMailAddr(), EMailAddr(m_item.fromName.c_str(), m_item.fromHost.c_str()), notice.HeaderFlags(), 0);
  if (stored != 0) {
    // On kAlreadyStored the file is kept; on any other failure the notice's file is deleted.
    if (stored != MainMsgService::kAlreadyStored) notice.Id().DeleteFile();
    return;
  }
  m_site.Sender().Wake();
}
