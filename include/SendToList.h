// SendToList: the outbound job queue "M_Outbound", one record per recipient of a stored message:
// the message id, the job's own number, sender and recipient, state (0 pending, 1 taken by a
// delivery session, 9 held for the background scan), retries, next-try time, flags, list title and
// priority. Due jobs are taken earliest first, the priority counting as seconds of lateness.
// SendListItem: the first eight columns of a job, as the administration link lists them. A job in
// delivery is a MailSession.
#pragma once
#include <cstdint>
#include <string>

#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MessageId.h"
#include "StoreTime.h"
#include "SystemTime.h"

class SendListItem : public GenericDatabaseItem {
 public:
  SendListItem() = default;
  ~SendListItem() override;

  void Reset() override;
  int FieldCount() override { return 8; }
  // The four texts normalised: blank -> none, else lower case.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new SendListItem(); }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  // Everything 0 or none, without freeing.
  void Init();

  int32_t MSGID1 = 0;
  int32_t MSGID2 = 0;
  int32_t MSGID3 = 0;
  int32_t JOBID = 0;
  char* FROMUSER = nullptr;
  char* FROMHOST = nullptr;
  char* TOUSER = nullptr;
  char* TOHOST = nullptr;
};

class SendToList : public GenericDatabase {
 public:
  // Job states (SENDSTATUS).
  static constexpr int32_t kPending = 0;
  static constexpr int32_t kTaken = 1;
  static constexpr int32_t kHeld = 9;
  // SNDFLAGS bit: the job carries a mailing-list title.
  static constexpr int32_t kListJob = 0x2;
  // Every this many DeleteJob calls the table is packed.
  static constexpr int32_t kPackEvery = 100;
  // Widths of the text fields: local parts 64 as addresses are normalised, domains whole.
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;
  static constexpr int kTitleWidth = 255;

  SendToList();

  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new SendListItem(); }
  const char* const* IndexedFields() override;
  const SortIndex* SortIndexes() override;
  // GenericDatabase::Open, then ResetInProgress; a failed reset fails the open.
  int Open() override;

  // Appends a job with a new random, non-zero, unused JOBID (given back in jobId when not null) and
  // RETRIES 0; PRIORITY outside 0..9 becomes 4; the list title is kept only for SNDFLAGS 0x2.
  // -100 when the recipient's local part is blank; -2 when a text is longer than its field
  // (logged, nothing written).
  virtual int AddJob(const MessageId& id, int32_t sendStatus, const char* fromUser, const char* fromHost,
                     const char* toUser, const char* toHost, StoreTime nextSendTime, int32_t sndFlags,
                     const char* listTitle, int32_t priority, int32_t* jobId = nullptr);
  int AddJob(const MessageId& id, int32_t sendStatus, const EMailAddr& sender, const EMailAddr& recipient,
             StoreTime nextSendTime, int32_t sndFlags, const char* listTitle, int32_t priority,
             int32_t* jobId = nullptr) {
    return AddJob(id, sendStatus, sender.LocalPart(), sender.Host(), recipient.LocalPart(), recipient.Host(),
                  nextSendTime, sndFlags, listTitle, priority, jobId);
  }
  // The first pending job due now, in "PRIORITY+NEXTSENDTI" order, is taken (state 1) into the
  // session: JOBID, id, RETRIES, the recipient (stored and current), NEXTSENDTI, SNDFLAGS, PRIORITY
  // and, for list jobs, the title in a new block. 0 taken, 1 none, -1 error or a job without
  // recipient (which stays taken until the next open).
  virtual int TakeNextDue(MailSession& session);
  // The same without the time condition (the queue is flushed).
  virtual int TakeNext(MailSession& session);
  // On the session's job (by JOBID): pending again with its RETRIES, NEXTSENDTI, SNDFLAGS, PRIORITY.
  virtual int Reschedule(const MailSession& session);
  // Deletes the job (0 also when it was not there); every 101st call packs the table.
  virtual int DeleteJob(int32_t jobId);
  int DeleteJob(const MailSession& session) { return DeleteJob(static_cast<int32_t>(session.jobId)); }
  // Deletes the job only while it is pending and gives its message id; 1 when there is no such job.
  virtual int DeletePendingJob(int32_t jobId, MessageId* id);
  // Deletes every job of the message; their number in count.
  virtual int DeleteMessageJobs(const MessageId& id, int32_t* count = nullptr);
  // SENDSTATUS of every job of the message: 0 when one changed, 1 none.
  virtual int SetMessageStatus(const MessageId& id, int32_t state, int32_t* count = nullptr);
  // The number of pending jobs (0 on error).
  virtual int32_t CountPending();
  // NEXTSENDTI of the earliest pending job: 0, 1 when none, -1 error.
  virtual int NextDueTime(SYSTEMTIME* time);
  // Every pending job due later than latest becomes due at latest: 0 some changed, 1 none, -1.
  virtual int BringDueTimesBack(StoreTime latest);
  // Every taken job becomes pending (run before the site's threads start): 0 changed, 1 none, -1.
  virtual int ResetInProgress();

  int32_t DeletionCount() const { return m_deletions; }

 protected:
  // The walk of TakeNextDue and TakeNext.
  int TakeFirst(const char* filter, MailSession& session);
  // Takes the cursor's record into the session with the new state and writes it at once.
  int LoadJob(MailSession& session, DBFRecord* cursor, int32_t newState);

 private:
  int32_t m_deletions = 0;  // DeleteJob and DeletePendingJob calls since the last pack
};
