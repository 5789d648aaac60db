// OutgoingQueueBase: the dial-up upstream queue "M_UpstreamQueue": one record per remote recipient
// of a message queued in dial-up mode for the provider's server, with its retry count and state
// (0 waiting, 1 being sent). The dial-up manager takes one archive reference per record it adds and
// the send-out gives it back when it removes the record. Besides the table's own lock the queue has
// a second reader-writer lock (the queue lock) that the send-out operations take.
#pragma once
#include <cstdint>

#include "GenericDatabase.h"
#include "MessageId.h"

class DBFRecord;
class EMailAddr;
class MailSession;

class OutgoingQueueBase : public GenericDatabase {
 public:
  static constexpr int32_t kWaiting = 0;
  static constexpr int32_t kSending = 1;
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;

  OutgoingQueueBase();

  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;
  // GenericDatabase::Open, then ResetInProgress (a failed reset fails the open).
  int Open() override;

  ReaderWriterSync& QueueLock() { return m_queueLock; }

  // Results: 0 done, 1 none, -1 table error, unless stated.
  // Appends the recipient (RETRIES 0, waiting); -100 for an empty recipient (nothing written);
  // -2 a text longer than its field.
  virtual int AddEntry(const MessageId& id, const EMailAddr& recipient);
  // The first waiting record (record order) into the session, marked being sent: 0, 1 none, -1.
  virtual int TakeNext(MailSession& session);
  // The session's RETRIES onto its record (being sent, same id and recipient).
  virtual int UpdateRetries(const MailSession& session);
  // Deletes the session's record (the first being sent with its id and recipient).
  virtual int RemoveSent(const MailSession& session);
  // The number of waiting records (0 on error).
  virtual int32_t CountPending();
  // Deletes every record of the message (purge).
  virtual int DeleteByMessageId(const MessageId& id);
  // Every record being sent becomes waiting: 0 changed, 1 none, -1. The Locked form takes the
  // queue's write lock (when a dial-up send-out starts).
  virtual int ResetInProgress();
  int ResetInProgressLocked();

 protected:
  // The cursor's record into the session: id, RETRIES, the recipient. -1 for an empty recipient.
  int LoadEntry(MailSession& session, DBFRecord* cursor);
  // Locks the cursor's record and sets SENDSTATUS.
  void SetStatus(DBFRecord* cursor, int32_t state);

 private:
  ReaderWriterSync m_queueLock;
};
