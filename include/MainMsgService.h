// MainMsgService: the message store, the one door through which every message enters the archive
// and through which its outbound jobs are taken, rescheduled and finished. Each operation joins the
// archive (MainMsgBase) and the job queue (SendToList) in one transaction of the calling thread's
// database context, so that the archive's reference count always equals the holders of the message:
// a store either leaves the record with every job (and the secret copy) or nothing at all, and a
// commit that fails is a failed store. Concurrent operations share one commit (GroupCommit.h): each is
// a nested level of the group's transaction, as atomic and as durable as a transaction of its own.
// Also here: the readers of a stored message's header (a field, an address, X-Priority and
// Return-Receipt-To) that the store and the delivery notices use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Locks.h"
#include "MessageId.h"
#include "SmartPointer.h"
#include "StoreTime.h"
#include "SystemFlags.h"
#include "SystemTime.h"

class EMailAddr;
class MailEnvelope;
class MailSession;
class MainMsgBase;
class POBox;
class SendToList;

// Header flags the store examines (HDRFIELD).
constexpr uint32_t kHdrReturnReceipt = 0x08;
constexpr uint32_t kHdrPriority = 0x40;

// What the store asks of the server around it. Unset members answer "nothing": no settings flag,
// no secret-copy mailbox, no background scanner, no sender to wake, address 0, "localhost".
struct MainMsgServiceLinks {
  std::function<uint32_t()> systemFlags;          // the setting SystemFlags
  std::function<std::string()> secretCCMailbox;   // the setting SecretCCmailbox
  // OfflineMailProcessor::Enqueue (id, CHECK letter) followed by OfflineMailProcessor::Wake.
  std::function<void(const MessageId& id, char check)> enqueueForScan;
  std::function<void()> wakeSender;               // SMTPSender::Wake
  std::function<uint32_t()> primaryLocalAddress;  // VirtualAgent::PrimaryLocalAddress, 0 when none
  std::function<std::string()> localHostName;     // LocalHostName
};

class MainMsgService {
 public:
  // Result of StoreReceivedMessage beyond 0 / 1 / -1: the message file is missing or empty.
  static constexpr int kNoMessageFile = -100;
  // Result of the stores: an archive record with the id exists already, so nothing was stored and
  // the message file belongs to that record: a caller must not delete it. (Told apart from 1, "no
  // recipient", after which the caller's file is its own to delete.)
  static constexpr int kAlreadyStored = 2;

  MainMsgService(MainMsgBase& archive, SendToList& jobs);
  virtual ~MainMsgService();
  MainMsgService(const MainMsgService&) = delete;
  MainMsgService& operator=(const MainMsgService&) = delete;

  // The post office that takes the secret copy (may stay null: no copy).
  void SetPostOffice(POBox* postOffice) { m_postOffice = postOffice; }
  void SetLinks(MainMsgServiceLinks links) { m_links = std::move(links); }

  MainMsgBase& Archive() { return m_archive; }
  SendToList& Jobs() { return m_jobs; }
  // The service lock: shared around RescheduleJob and FinishJob, exclusive around CancelJob.
  ReaderWriterSync& ServiceLock() { return m_lock; }

  // Stores a received (or composed) message: the archive record, one job per recipient and the
  // secret copy, in one transaction. check: 'A' ready, 'B' or 'C' held for the background scanner.
  // 0 stored; 1 no recipient (nothing stored); kAlreadyStored the id is in the archive already;
  // kNoMessageFile; -1 a table error, a failed commit, or a header the flags ask to read that cannot
  // be read (nothing stored).
  // alsoInStore, when given, is a change of the caller's made in the store's own transaction after the
  // jobs (it may run more than once): a non-zero result undoes the whole store (-1).
  int StoreReceivedMessage(uint32_t headerFlags, uint32_t systemFlags, MailEnvelope& envelope, char check,
                           const std::function<int()>& alsoInStore = nullptr);
  // One archive record (REFCOUNTER 1, CHECK 'A') and one job now (SNDFLAGS 0, PRIORITY 4), in one
  // transaction: 0, or the failing step's code (nothing stored; kAlreadyStored as above). alsoInStore
  // as for StoreReceivedMessage.
  int StoreGeneratedMessage(const MessageId& id, const EMailAddr& sender, const EMailAddr& recipient,
                            uint32_t headerFlags, uint32_t systemFlags,
                            const std::function<int()>& alsoInStore = nullptr);
  // One more job for a stored message (its reference taken in the same transaction); wakes the
  // sender on success. 0 or the failing step's code (1 when the message is not in the archive).
  // alsoInStore as for StoreReceivedMessage.
  int QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                         int32_t sndFlags, int32_t priority, const std::function<int()>& alsoInStore = nullptr);

  // Takes the next due job (TakeNextJob: the next pending one, whatever its time) into the session
  // with its message's record: 0, 1 none, -1 error. A job whose record is gone is not handed out:
  // "Error fillup related data [%d]", every job of the message removed, the load's result returned.
  // After a table error while loading the record the job stays pending (nothing removed).
  int TakeNextDueJob(MailSession& session);
  int TakeNextJob(MailSession& session);
  // Takes up to `most` jobs (due ones, or with `due` false the next pending ones whatever their time)
  // in one change of the group commit, each as TakeNextDueJob would, into new sessions appended to
  // jobs in the queue's order. The result is that of the take that ended the batch: 0 when `most`
  // were taken, 1 none left, or the failing take's code (as TakeNextDueJob's); the jobs taken before
  // it stay taken and are handed out. -1 with nothing appended when the batch could not be committed.
  int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due);
  // Pending again with the session's retries, time, flags and priority: SendToList::Reschedule's result.
  int RescheduleJob(MailSession& session);
  // The job is done: its record deleted and its archive reference released, together. 0 done; -1
  // when the change could not be committed (the job stays taken, to be tried again).
  int FinishJob(MailSession& session);
  // A local delivery and the end of its job as ONE change of the group commit (one commit, one
  // wait): `delivery` (a change that puts the job's message into a mailbox, run as a nested level)
  // and, when it returns 0, FinishJob's deletion and release in the same transaction, so the job is
  // finished exactly when its delivery is committed. Returns delivery's result (-1 also when the
  // change could not be committed; after any failure nothing of it remains). *finished is true only
  // when the job was finished with the delivery; a delivery whose finish could not be written is
  // kept, and the job is left to be finished as after a delivery of its own (FinishJob).
  int FinishJobWith(MailSession& session, const std::function<int()>& delivery, bool* finished);
  // Every job of the message deleted and the record released by their number: Release's result.
  int RemoveMessageJobs(const MessageId& id);
  // Cancels a pending job (administration): 0, 1 no such pending job, -1.
  int CancelJob(int32_t jobId);
  // Fills each session from its message's record; a session whose record cannot be read is logged
  // ("Error read information [%d]"), taken out of the list and released. 0.
  virtual int LoadJobListInfo(std::vector<SmartRef<MailSession>>& sessions);

  int NextDueTime(SYSTEMTIME* time);
  // SendToList::BringDueTimesBack.
  int BringDueTimesBack(StoreTime latest);
  int32_t CountPendingJobs();
  int AddRef(const MessageId& id);
  int ReleaseOne(const MessageId& id);

  // Prepares a mailing-list message: the envelope's sender and recipient (a missing recipient domain
  // becomes LocalHostName), a new message file under a new id, opened, with the generated header
  // written (headerFlags filled). 0, or -1 (the file, when made, is removed).
  int ComposeListMessage(const char* senderLocal, const char* senderHost, const char* recipientLocal,
                         const char* recipientHost, MailEnvelope& envelope, uint32_t* headerFlags);

 private:
  int TakeJob(MailSession& session, bool due);
  // TakeJobChange's result for a take that failed yet changed the queue (kept by the group commit).
  static constexpr int kTakeFailedCommitted = 3;
  int TakeJobChange(MailSession& session, bool due);
  // FinishJob's change, in a transaction of the caller's: 0 or -1 (nothing changed).
  int FinishJobChange(MailSession& session);
  uint32_t SystemFlags() const { return m_links.systemFlags ? m_links.systemFlags() : 0; }

  MainMsgBase& m_archive;
  SendToList& m_jobs;
  POBox* m_postOffice = nullptr;
  MainMsgServiceLinks m_links;
  ReaderWriterSync m_lock;
};

// Header readers; each opens the message file itself and reads only its header block (up to the
// first empty line). A field is named `field` when its name equals it, case ignored (blanks may stand
// before the colon). Its value is the field unfolded: its continuation lines (lines that begin with a
// blank or a tab) joined to it without their line ends, the blanks after the colon left out; an
// empty or blank field has an empty value. A value longer than kMaxHeaderValue bytes is cut there.
constexpr size_t kMaxHeaderValue = 16384;
// Calls visit with the value of every field named `field`, in the header's order, until visit
// returns false. The number of fields visited (0 none), -1 when the file cannot be opened or read
// (visit may have seen fields before the error).
int ForEachMessageHeaderField(const char* path, const char* field,
                              const std::function<bool(const std::string& value)>& visit);
// The value of the first field named `field`, at most size - 1 bytes: 1 found (also when the value is
// empty), 0 not found, -1 the file cannot be opened or read.
int ReadMessageHeaderField(const char* path, const char* field, char* buffer, size_t size);
// The field's value as an address (an encoded word decoded, a bare address put between brackets,
// a missing '>' added) parsed into recipient; *parseResult is EMailAddr::ParsePath's code.
// 1 found, 0 not found (or blank), -1 the file cannot be opened or read.
int ReadMessageHeaderAddress(const char* path, const char* field, char* buffer, size_t size,
                             EMailAddr& recipient, int* parseResult);
// 1 when the message has an "X-PRIORITY" field (*priority = the first decimal digit of its value,
// 0 when none), 0 when it has none, -1 when its header cannot be read.
int ReadPriorityHeader(const MessageId& id, int* priority);
// 1 when the message has a "Return-Receipt-To" field holding a valid address (into recipient), 0
// when it has none (or not a valid one), -1 when its header cannot be read.
int ReadReceiptAddress(const MessageId& id, EMailAddr& recipient);
