// The outbound job queue: adding jobs, taking due jobs in priority order, rescheduling, finishing
// and cancelling them, holding and releasing a message's jobs, and the reset of taken jobs at open.
#include "SendToList.h"

#include <cstdlib>
#include <cstring>

#include "RandomNumber.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "tier3/TableChange.h"

namespace {

// Column positions in FieldList's order, used by the cursor reads and writes below.
enum Column { kId1, kId2, kId3, kJobId, kFromUser, kFromHost, kToUser, kToHost, kRetries, kSendStatus,
              kNextSendTime, kSndFlags, kListTitle, kPriority };

constexpr char kIdFilter[] = "MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld";

// Priorities run 0..9; kMaxPriority also bounds the extra term of TakeNextDue's filter.
constexpr int32_t kMaxPriority = 9;
// The take's sort key is the sum of a job's priority and due time, so priority delays a job by up
// to nine time units. A priority 0 job due at 100 (key 100) goes before a priority 9 job due at 95
// (key 104).
constexpr const char* kTakeOrder = "PRIORITY+NEXTSENDTI";

// Out-of-range priorities become 4: -1 and 12 are both stored and read as 4.
int32_t ValidPriority(int32_t priority) { return priority >= 0 && priority <= kMaxPriority ? priority : 4; }

const char* Filter(sqlQueryClass& q, const MessageId& id) {
  return q.Format(kIdFilter, static_cast<int32_t>(id.MSGID1), static_cast<int32_t>(id.MSGID2),
                  static_cast<int32_t>(id.MSGID3));
}

std::string TextOf(DBFRecord* cursor, int field) {
  std::string text;
  cursor->GetStdString(field, text);
  return text;
}

}  // namespace

// ---- SendListItem ------------------------------------------------------------------------------

SendListItem::~SendListItem() { FreeFields(); }

void SendListItem::Init() {
  MSGID1 = MSGID2 = MSGID3 = JOBID = 0;
  FROMUSER = FROMHOST = TOUSER = TOHOST = nullptr;
}

void SendListItem::Reset() {
  FreeFields();
  Init();
}

void SendListItem::AfterRead() {
  NormalizeNameField(&FROMUSER);
  NormalizeNameField(&FROMHOST);
  NormalizeNameField(&TOUSER);
  NormalizeNameField(&TOHOST);
}

bool SendListItem::DescribeField(int i, ItemFieldDesc& out) {
  void* fields[] = {&MSGID1, &MSGID2, &MSGID3, &JOBID, &FROMUSER, &FROMHOST, &TOUSER, &TOHOST};
  if (i < 0 || i >= 8) return false;
  out = {fields[i], i < 4 ? ItemNumber : ItemText, true, true};
  return true;
}

// ---- SendToList --------------------------------------------------------------------------------

SendToList::SendToList() : GenericDatabase("M_Outbound") {}

const DbFieldInfo* SendToList::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},      {"MSGID2", 'N', 11, 0, 0},        {"MSGID3", 'N', 11, 0, 0},
      {"JOBID", 'N', 11, 0, 0},       {"FROMUSER", 'C', kNameWidth, 0, 0}, {"FROMHOST", 'C', kHostWidth, 0, 0},
      {"TOUSER", 'C', kNameWidth, 0, 0}, {"TOHOST", 'C', kHostWidth, 0, 0}, {"RETRIES", 'N', 11, 0, 0},
      {"SENDSTATUS", 'N', 1, 0, 0},   {"NEXTSENDTI", 'N', 11, 0, 0},    {"SNDFLAGS", 'N', 11, 0, 0},
      {"LISTTITLE", 'C', kTitleWidth, 0, 0}, {"PRIORITY", 'N', 1, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* SendToList::IndexedFields() {
  // SENDSTATUS+NEXTSENDTI serves the due-job take and the next due time: only the due jobs are
  // read, however many wait for a later time. A message's jobs are found by all three id words (the
  // first is only the second the id was made in).
  static const char* const fields[] = {"JOBID", "MSGID1+MSGID2+MSGID3", "SENDSTATUS", "SENDSTATUS+NEXTSENDTI",
                                       nullptr};
  return fields;
}

const GenericDatabase::SortIndex* SendToList::SortIndexes() {
  // The take's order: the first pending jobs in that order are read straight from the index, so a
  // take stays as quick with 100 000 due jobs as with one.
  static const SortIndex indexes[] = {{"SENDSTATUS", kTakeOrder}, {nullptr, nullptr}};
  return indexes;
}

// An open fails when taken jobs cannot be given back, so no job is left marked taken from an
// earlier run.
int SendToList::Open() {
  if (GenericDatabase::Open() != 0) return -1;
  return ResetInProgress() < 0 ? -1 : 0;
}

// Returns -100 for a blank receiver and -2 when a text is wider than its column, both before the
// table is changed. A blank sender drops the sender host too, and a title is kept only for list
// jobs (kListJob).
int SendToList::AddJob(const MessageId& id, int32_t sendStatus, const char* fromUser, const char* fromHost,
                       const char* toUser, const char* toHost, StoreTime nextSendTime, int32_t sndFlags,
                       const char* listTitle, int32_t priority, int32_t* jobId) {
  if (jobId) *jobId = 0;
  if (IsBlank(toUser)) return -100;
  if (IsBlank(fromUser)) fromUser = fromHost = nullptr;
  if (!(sndFlags & kListJob)) listTitle = nullptr;
  if (!TextFits(kFromUser, fromUser) || !TextFits(kFromHost, fromHost) || !TextFits(kToUser, toUser) ||
      !TextFits(kToHost, toHost) || !TextFits(kListTitle, listTitle))
    return -2;
  return RunTableChange(*this, [&] {
    try {
      int32_t number;
      sqlQueryClass q;
      // Draws random job numbers until Exists gives 1 for the JOBID filter, the same
      // nothing-matched result this table's other calls use. A 0 is skipped, since continue goes
      // to the always-true condition and draws again. An Exists error ends the change with -1.
      do {
        number = static_cast<int32_t>(SystemRandom.Next());
        if (number == 0) continue;
        const int found = Exists(q.Format("JOBID=%ld", number));
        if (found < 0) return -1;
        if (found == 1) break;
      } while (true);
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetLong(kId1, static_cast<int32_t>(id.MSGID1));
      cursor->SetLong(kId2, static_cast<int32_t>(id.MSGID2));
      cursor->SetLong(kId3, static_cast<int32_t>(id.MSGID3));
      cursor->SetLong(kJobId, number);
      cursor->SetText(kFromUser, fromUser);
      cursor->SetText(kFromHost, fromHost);
      cursor->SetText(kToUser, toUser);
      cursor->SetText(kToHost, toHost);
      cursor->SetLong(kRetries, 0);
      cursor->SetLong(kSendStatus, sendStatus);
      cursor->SetLong(kNextSendTime, static_cast<int32_t>(nextSendTime));
      cursor->SetLong(kSndFlags, sndFlags);
      cursor->SetText(kListTitle, listTitle);
      cursor->SetLong(kPriority, ValidPriority(priority));
      if (cursor->Append() != 0) CursorOpenFailed();
      // The job number goes out only after the append succeeds; on any earlier exit jobId stays 0.
      if (jobId) *jobId = number;
      return 0;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

// Needs the cursor on the job's record inside a table change. It marks the record newState, copies
// the job into the session, and writes the record before checking the receiver, so a job with a
// blank receiver is still marked. Returns -1 on a failed write or a blank receiver.
int SendToList::LoadJob(MailSession& session, DBFRecord* cursor, int32_t newState) {
  if (cursor->LockForUpdate() != 0) CursorOpenFailed();
  cursor->SetLong(kSendStatus, newState);
  session.jobId = static_cast<uint32_t>(cursor->GetNumber(kJobId));
  session.id = MessageId(static_cast<uint32_t>(cursor->GetNumber(kId1)),
                         static_cast<uint32_t>(cursor->GetNumber(kId2)), static_cast<uint32_t>(cursor->GetNumber(kId3)));
  session.retries = static_cast<uint32_t>(cursor->GetNumber(kRetries));
  const std::string toUser = TextOf(cursor, kToUser);
  const std::string toHost = TextOf(cursor, kToHost);
  session.nextSendTime = static_cast<StoreTime>(cursor->GetNumber(kNextSendTime));
  session.sendFlags = static_cast<uint32_t>(cursor->GetNumber(kSndFlags));
  // A stored priority outside 0..9 reaches the session as 4.
  session.priority = static_cast<uint32_t>(ValidPriority(cursor->GetNumber(kPriority)));
  session.listTitle.Reset();
  if (session.sendFlags & kListJob) {
    SmartRef<SmartBlock> title(new SmartBlock());
    // The title text is copied with strdup and handed to the block.
    title->Adopt(strdup(TextOf(cursor, kListTitle).c_str()));
    session.listTitle = title;
  }
  // Written at once; a taken job is given back at the next open (after a crash too).
  if (cursor->Write() != 0) return -1;
  XbaseEngine::FlushTable(cursor->Handle());
  if (IsBlank(toUser.c_str())) return -1;
  session.storedReceiver.Set(toUser.c_str(), toHost.c_str());
  session.receiver.Assign(session.storedReceiver);
  return 0;
}

// Takes the first job matching filter in the take order: 0 when taken, 1 when none matched, and -1
// for an error or a taken job without a receiver. The inner 2 keeps that last case a success for
// RunTableChange, so its status change is committed.
int SendToList::TakeFirst(const char* filter, MailSession& session) {
  const int result = RunTableChange(*this, [&] {
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      AutoRelate4set relation;
      relation.Init(cursor.get(), filter, kTakeOrder);
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      // A job without recipient stays taken (committed), yet the taker sees the failure.
      return LoadJob(session, cursor.get(), kTaken) < 0 ? 2 : 0;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
  return result == 2 ? -1 : result;
}

int SendToList::TakeNextDue(MailSession& session) {
  sqlQueryClass q;
  // The last term follows from the others (PRIORITY is 0..9); it bounds the walk of the take's
  // index to the due jobs, where the time condition alone would filter every pending job after it.
  const int32_t now = static_cast<int32_t>(StoreTimeNow());
  // With now at 1000, the filter asks for NEXTSENDTI<=1000 and PRIORITY+NEXTSENDTI<=1009. Any job
  // meeting the first term also meets the second, since PRIORITY is at most 9.
  return TakeFirst(q.Format("SENDSTATUS=0 .AND. NEXTSENDTI<=%ld .AND. PRIORITY+NEXTSENDTI<=%ld", now,
                            static_cast<int32_t>(static_cast<int64_t>(now) + kMaxPriority)),
                   session);
}

// Ignores the due time: the first pending job in take order is taken even if it is due later.
int SendToList::TakeNext(MailSession& session) { return TakeFirst("SENDSTATUS=0", session); }

// Finds the job by number whatever its status, puts it back to pending, and stores the session's
// retries, due time, flags and priority. Returns 1 when the job is gone.
int SendToList::Reschedule(const MailSession& session) {
  return RunTableChange(*this, [&] {
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      sqlQueryClass q;
      AutoRelate4set relation;
      relation.Init(cursor.get(), q.Format("JOBID=%ld", static_cast<int32_t>(session.jobId)));
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      cursor->SetLong(kSendStatus, kPending);
      cursor->SetLong(kRetries, static_cast<int32_t>(session.retries));
      cursor->SetLong(kNextSendTime, static_cast<int32_t>(session.nextSendTime));
      cursor->SetLong(kSndFlags, static_cast<int32_t>(session.sendFlags));
      cursor->SetLong(kPriority, ValidPriority(static_cast<int32_t>(session.priority)));
      return cursor->Write() == 0 ? 0 : -1;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

int SendToList::DeleteJob(int32_t jobId) {
  return RunTableChange(*this, [&] {
    bool pack = false;
    // Every deletion counts. When the count passes kPackEvery, it restarts and this deletion asks
    // DeleteFirstMatching to pack: with kPackEvery of N, the (N+1)th deletion since the last pack
    // does so.
    if (++m_deletions > kPackEvery) {
      m_deletions = 0;
      pack = true;
    }
    sqlQueryClass q;
    return DeleteFirstMatching(q.Format("JOBID=%ld", jobId), pack);
  });
}

// Deletes only a pending job (SENDSTATUS 0), so a job a sender has taken is left alone and gives
// 1. Its deletion counts toward the next pack by DeleteJob but never packs by itself.
int SendToList::DeletePendingJob(int32_t jobId, MessageId* id) {
  return RunTableChange(*this, [&] {
    ++m_deletions;
    try {
      BorrowedCursor cursor(this, OpenHandle());
      if (!cursor) CursorOpenFailed();
      sqlQueryClass q;
      AutoRelate4set relation;
      relation.Init(cursor.get(), q.Format("SENDSTATUS=0 .AND. JOBID=%ld", jobId));
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (id)
        *id = MessageId(static_cast<uint32_t>(cursor->GetNumber(kId1)),
                        static_cast<uint32_t>(cursor->GetNumber(kId2)), static_cast<uint32_t>(cursor->GetNumber(kId3)));
      cursor->DeleteCurrent();
      return 0;
    } catch (const GDatabaseException& e) {
      ReportDbfError(e);
    }
    return -1;
  });
}

int SendToList::DeleteMessageJobs(const MessageId& id, int32_t* count) {
  // count is 0 unless DeleteMatching sets it, even when the change fails before DeleteMatching
  // runs.
  if (count) *count = 0;
  return RunTableChange(*this, [&] {
    sqlQueryClass q;
    return DeleteMatching(Filter(q, id), count);
  });
}

// Sets the status of every job of the message; returns 1 with count 0 when the message has none.
int SendToList::SetMessageStatus(const MessageId& id, int32_t state, int32_t* count) {
  if (count) *count = 0;
  return RunTableChange(*this, [&] {
    sqlQueryClass q;
    const int32_t changed = RewriteMatching(*this, Filter(q, id), [&](DBFRecord* c) { c->SetLong(kSendStatus, state); });
    if (changed < 0) return -1;
    if (count) *count = changed;
    return changed > 0 ? 0 : 1;
  });
}

int32_t SendToList::CountPending() {
  AutoReadLock lock(*this);
  return CountMatching("SENDSTATUS=0");
}

// Gives the earliest due time among pending jobs, by due time alone with priority not counted.
// Returns 1 when nothing is pending, and fills time only when it is not null.
int SendToList::NextDueTime(SYSTEMTIME* time) {
  AutoReadLock lock(*this);
  try {
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) CursorOpenFailed();
    AutoRelate4set relation;
    relation.Init(cursor.get(), "SENDSTATUS=0", "NEXTSENDTI");
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    if (time) cursor->GetDate(kNextSendTime, *time);
    return 0;
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  }
  return -1;
}

// Pulls every pending job due after latest back to latest. With latest at 500, a job due at 800
// becomes due at 500 and a job due at 300 keeps its time. Returns 1 when no job changed.
int SendToList::BringDueTimesBack(StoreTime latest) {
  return RunTableChange(*this, [&] {
    sqlQueryClass q;
    const int32_t at = static_cast<int32_t>(latest);
    const int32_t changed = RewriteMatching(*this, q.Format("SENDSTATUS=0 .AND. NEXTSENDTI>%ld", at),
                                            [&](DBFRecord* c) { c->SetLong(kNextSendTime, at); });
    if (changed < 0) return -1;
    return changed > 0 ? 0 : 1;
  });
}

// Returns 1 when no job had status 1, which Open counts as success; a failed begin, rewrite or
// commit gives -1.
int SendToList::ResetInProgress() {
  // One transaction: every taken job is given back, or none is.
  DatabaseTransaction transaction;
  if (!transaction.Begun()) return -1;
  const int32_t changed = RewriteMatching(*this, "SENDSTATUS=1", [](DBFRecord* c) { c->SetLong(kSendStatus, kPending); });
  if (changed < 0) return -1;
  if (transaction.Commit() != 0) return -1;
  return changed > 0 ? 0 : 1;
}
