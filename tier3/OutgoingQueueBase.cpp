// The dial-up upstream queue: recipients waiting for the provider's server, taken one at a time by
// the dial-up send-out, their retries written back, removed once sent, and given back to waiting
// when the table opens or a send-out starts.
#include "OutgoingQueueBase.h"

#include "MailEnvelope.h"
#include "TextUtil.h"
#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableScopes.h"

using storeops::Change;
using storeops::Guarded;
using tablescope::Cursor;

namespace {

// The enumerators give each column's index in the order FieldList declares it, from MSGID1 at 0 to
// TOHOST at 6, so the cursor calls address columns by these values.
enum Column { kId1, kId2, kId3, kRetries, kSendStatus, kToUser, kToHost };

// Id words are kept in signed numeric columns, so a word such as 0xFFFFFFFF is stored as -1;
// LoadEntry casts it back to uint32_t, giving the same bits.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// The record of the session's recipient that is being sent.
std::string SentFilter(const MailSession& session) {
  // A missing local part or host is matched as empty text, and the filter only finds a record
  // still marked with status 1.
  sqlQueryClass q;
  return q.Format("SENDSTATUS=1 .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld .AND. TOUSER=%p .AND. TOHOST=%p",
                  Signed(session.id.MSGID1), Signed(session.id.MSGID2), Signed(session.id.MSGID3),
                  session.storedReceiver.LocalPart() ? session.storedReceiver.LocalPart() : "",
                  OutgoingQueueBase::kNameWidth, session.storedReceiver.Host() ? session.storedReceiver.Host() : "",
                  OutgoingQueueBase::kHostWidth);
}

}  // namespace

// M_UpstreamQueue is the table name passed to the base.
OutgoingQueueBase::OutgoingQueueBase() : GenericDatabase("M_UpstreamQueue") {}

const DbFieldInfo* OutgoingQueueBase::FieldList() {
  // The entry with a null name ends the list, and the order must stay in step with Column.
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},  {"MSGID2", 'N', 11, 0, 0},    {"MSGID3", 'N', 11, 0, 0},
      {"RETRIES", 'N', 11, 0, 0}, {"SENDSTATUS", 'N', 1, 0, 0}, {"TOUSER", 'C', kNameWidth, 0, 0},
      {"TOHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* OutgoingQueueBase::IndexedFields() {
  // MSGID1 and SENDSTATUS are indexed; the null pointer ends the list.
  static const char* const fields[] = {"MSGID1", "SENDSTATUS", nullptr};
  return fields;
}

int OutgoingQueueBase::Open() {
  // Records left marked as in progress by an earlier run go back to waiting; ResetInProgress
  // returns 1 when there were none, which still counts as success here.
  if (GenericDatabase::Open() != 0) return -1;
  return ResetInProgress() < 0 ? -1 : 0;
}

// Returns -100 for an empty recipient and -2 when a part is too long for its column; otherwise it
// returns the result of the change, under the queue's exclusive hold.
int OutgoingQueueBase::AddEntry(const MessageId& id, const EMailAddr& recipient) {
  if (recipient.IsEmpty()) return -100;
  if (!TextFits(kToUser, recipient.LocalPart()) || !TextFits(kToHost, recipient.Host())) return -2;
  AutoWriteLock queue(m_queueLock);
  return Change(*this, [&] {
    Cursor cursor(this);
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetLong(kId1, Signed(id.MSGID1));
    cursor->SetLong(kId2, Signed(id.MSGID2));
    cursor->SetLong(kId3, Signed(id.MSGID3));
    cursor->SetLong(kRetries, 0);
    cursor->SetLong(kSendStatus, kWaiting);
    cursor->SetText(kToUser, recipient.LocalPart());
    cursor->SetText(kToHost, recipient.Host());
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  });
}

int OutgoingQueueBase::LoadEntry(MailSession& session, DBFRecord* cursor) {
  session.id = MessageId(static_cast<uint32_t>(cursor->GetNumber(kId1)), static_cast<uint32_t>(cursor->GetNumber(kId2)),
                         static_cast<uint32_t>(cursor->GetNumber(kId3)));
  session.retries = static_cast<uint32_t>(cursor->GetNumber(kRetries));
  std::string user, host;
  cursor->GetStdString(kToUser, user);
  cursor->GetStdString(kToHost, host);
  // A blank local part refuses the record, but a blank host is still accepted as long as the
  // assembled receiver is not empty.
  if (IsBlank(user.c_str())) return -1;
  session.storedReceiver.Set(user.c_str(), host.c_str());
  session.receiver.Assign(session.storedReceiver);
  return session.receiver.IsEmpty() ? -1 : 0;
}

void OutgoingQueueBase::SetStatus(DBFRecord* cursor, int32_t state) {
  // The record is locked before the column is set; the caller is the one that writes it.
  if (cursor->LockForUpdate() != 0) CursorOpenFailed();
  cursor->SetLong(kSendStatus, state);
}

int OutgoingQueueBase::TakeNext(MailSession& session) {
  // TakeNext and UpdateRetries only share the queue hold, while AddEntry and RemoveSent take it
  // exclusively.
  AutoReadLock queue(m_queueLock);
  // A record without recipient is marked taken all the same (committed), so that it does not come
  // back in this pass; the taker sees the failure.
  const int result = Change(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), "SENDSTATUS=0");
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    const int loaded = LoadEntry(session, cursor.get());
    SetStatus(cursor.get(), kSending);
    if (cursor->Write() != 0) return -1;
    // Returning 2 rather than a negative value lets the change commit the taken mark even though
    // the recipient failed to load.
    return loaded < 0 ? 2 : 0;
  });
  // The results are 0 when an entry was loaded, 1 when nothing is waiting, and -1 when the write
  // failed or the record had no recipient.
  return result == 2 ? -1 : result;
}

int OutgoingQueueBase::UpdateRetries(const MailSession& session) {
  const std::string filter = SentFilter(session);
  AutoReadLock queue(m_queueLock);
  return Change(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    // The result is 1 when no in-progress record matches the session, so no retry count is
    // written.
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    if (cursor->LockForUpdate() != 0) CursorOpenFailed();
    cursor->SetLong(kRetries, static_cast<int32_t>(session.retries));
    return cursor->Write() == 0 ? 0 : -1;
  });
}

int OutgoingQueueBase::RemoveSent(const MailSession& session) {
  const std::string filter = SentFilter(session);
  AutoWriteLock queue(m_queueLock);
  return Change(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    // The result is 1 when no in-progress record matches, and nothing is deleted.
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    cursor->DeleteCurrent();
    return 0;
  });
}

int32_t OutgoingQueueBase::CountPending() {
  const int32_t n = CountMatching("SENDSTATUS=0");
  // A negative count is reported as 0.
  return n > 0 ? n : 0;
}

int OutgoingQueueBase::DeleteByMessageId(const MessageId& id) { return storeops::DeleteMessageRecords(*this, id); }

int OutgoingQueueBase::ResetInProgress() {
  // Returns 0 when records changed, 1 when none matched, and -1 on failure; it takes no queue hold
  // of its own.
  return RunTableChange(*this, [&] {
    const int32_t changed = RewriteMatching(*this, "SENDSTATUS=1", [](DBFRecord* c) { c->SetLong(kSendStatus, kWaiting); });
    if (changed < 0) return -1;
    return changed > 0 ? 0 : 1;
  });
}

int OutgoingQueueBase::ResetInProgressLocked() {
  // This wraps the reset in the queue's exclusive hold, so no take or removal runs while records
  // go back to waiting.
  AutoWriteLock queue(m_queueLock);
  return ResetInProgress();
}
