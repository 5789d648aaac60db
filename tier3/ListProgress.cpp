// ListProgressBase: the progress records of list distributions.
#include "ListProgress.h"

#include <vector>

#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableScopes.h"

using storeops::Change;
using storeops::Guarded;
using tablescope::Cursor;

namespace {

// Column indexes follow the order FieldList declares its fields, so kId1 is MSGID1 and kComplete
// is COMPLETE; the two must change together.
enum Column { kId1, kId2, kId3, kJob, kToken, kLastMember, kCopyId, kComplete };

// Bits of the COMPLETE digit: 1 the distribution is complete, 2 the command was made (records written
// before that bit existed hold 0 or 1).
constexpr int32_t kCompleteBit = 1;
constexpr int32_t kCommandDoneBit = 2;

// A record is keyed by the posting's three id parts, the job and the token. The id parts are cast
// to int32_t just as Put stores them, so a part above INT32_MAX matches its stored negative value.
std::string RecordFilter(const MessageId& posting, int32_t jobId, int32_t token) {
  sqlQueryClass q;
  return q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld .AND. JOBID=%ld .AND. TITLE_TOKE=%ld",
                  static_cast<int32_t>(posting.MSGID1), static_cast<int32_t>(posting.MSGID2),
                  static_cast<int32_t>(posting.MSGID3), jobId, token);
}

void Put(DBFRecord* cursor, const ListProgress& p) {
  cursor->SetLong(kId1, static_cast<int32_t>(p.posting.MSGID1));
  cursor->SetLong(kId2, static_cast<int32_t>(p.posting.MSGID2));
  cursor->SetLong(kId3, static_cast<int32_t>(p.posting.MSGID3));
  cursor->SetLong(kJob, p.jobId);
  cursor->SetLong(kToken, p.token);
  cursor->SetText(kLastMember, p.lastMember.c_str());
  cursor->SetText(kCopyId, p.copyId.c_str());
  // Complete with the command made stores 3; the command made alone stores 2.
  cursor->SetLong(kComplete, (p.complete ? kCompleteBit : 0) | (p.commandDone ? kCommandDoneBit : 0));
}

}  // namespace

const DbFieldInfo* ListProgressBase::FieldList() {
  // The entry with a null name ends the list. COMPLETE is one digit wide, enough for the largest
  // value of the two bits, 3.
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},       {"MSGID2", 'N', 11, 0, 0},
      {"MSGID3", 'N', 11, 0, 0},       {"JOBID", 'N', 11, 0, 0},
      {"TITLE_TOKE", 'N', 11, 0, 0},   {"LASTMEMBER", 'C', kMemberWidth, 0, 0},
      {"COPYID", 'C', kCopyIdWidth, 0, 0}, {"COMPLETE", 'N', 1, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* ListProgressBase::IndexedFields() {
  static const char* const fields[] = {"JOBID", nullptr};
  return fields;
}

// Returns 0 and fills progress from the first matching record, 1 when none matches, -1 on a table
// error; a null progress only tests whether the record is there.
int ListProgressBase::Read(const MessageId& posting, int32_t jobId, int32_t token, ListProgress* progress) {
  const std::string filter = RecordFilter(posting, jobId, token);
  AutoReadLock hold(*this);
  return Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    const int rc = WalkResult(cursor->First(relation));
    // Any nonzero walk result counts as not found.
    if (rc != 0) return 1;
    if (progress) {
      progress->posting = posting;
      progress->jobId = jobId;
      progress->token = token;
      cursor->GetStdString(kLastMember, progress->lastMember);
      cursor->GetStdString(kCopyId, progress->copyId);
      const int32_t state = cursor->GetLong(kComplete);
      progress->complete = (state & kCompleteBit) != 0;
      progress->commandDone = (state & kCommandDoneBit) != 0;
    }
    return 0;
  });
}

int ListProgressBase::Record(const ListProgress& progress) {
  // Text too wide for its column is refused with -1 before any change begins.
  if (!TextFits(kLastMember, progress.lastMember.c_str()) || !TextFits(kCopyId, progress.copyId.c_str())) return -1;
  const std::string filter = RecordFilter(progress.posting, progress.jobId, progress.token);
  return Change(*this, [&] {
    // Every matching record is overwritten, and only when none matched is one appended, so a key's
    // first write adds its record and later writes update it.
    const int32_t rewritten = RewriteMatching(*this, filter.c_str(), [&](DBFRecord* cursor) { Put(cursor, progress); });
    if (rewritten < 0) return -1;
    if (rewritten > 0) return 0;
    Cursor cursor(this);
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    Put(cursor.get(), progress);
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  });
}

// The keys are gathered under the read lock first; each record whose job is gone is then deleted
// in its own change after the lock is released, so jobExists runs without holding the table. A
// failed delete makes the result -1, but the remaining keys are still tried.
int ListProgressBase::RemoveFinished(const std::function<bool(const MessageId&, int32_t)>& jobExists) {
  struct Key {
    MessageId posting;
    int32_t jobId;
    int32_t token;
  };
  std::vector<Key> keys;
  {
    AutoReadLock hold(*this);
    const int rc = Guarded([&] {
      Cursor cursor(this);
      int r;
      for (r = cursor->First(nullptr); r == 0; r = cursor->Next(nullptr))
        keys.push_back({MessageId(uint32_t(cursor->GetLong(kId1)), uint32_t(cursor->GetLong(kId2)),
                                  uint32_t(cursor->GetLong(kId3))),
                        cursor->GetLong(kJob), cursor->GetLong(kToken)});
      WalkResult(r);
      cursor->EndScan();
      return 0;
    });
    // A failed scan returns -1 before anything is deleted.
    if (rc != 0) return -1;
  }
  int result = 0;
  for (const Key& k : keys) {
    if (jobExists(k.posting, k.jobId)) continue;
    const std::string filter = RecordFilter(k.posting, k.jobId, k.token);
    if (Change(*this, [&] { return DeleteMatching(filter.c_str()) < 0 ? -1 : 0; }) != 0) result = -1;
  }
  return result;
}
