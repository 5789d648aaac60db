// The mailbox entry table "M_MailBox": adding and deleting entries, listings, usage and counts, and
// the expiry walk that releases each message's archive record once per group of its entries.
#include "MailBox.h"

#include "MainMsgBase.h"
#include "POP3MsgList.h"
#include "StoreTime.h"
#include "SystemTime.h"
#include "TableChange.h"
#include "TableScopes.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"

using tablescope::Cursor;

namespace {

enum Column { cMSGID1, cMSGID2, cMSGID3, cUSERID, cRECVTIME, cFILESIZE, cFLAGS, cEXTFLAGS };

int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

MessageId IdAt(DBFRecord* c) {
  return MessageId(static_cast<uint32_t>(c->GetNumber(cMSGID1)), static_cast<uint32_t>(c->GetNumber(cMSGID2)),
                   static_cast<uint32_t>(c->GetNumber(cMSGID3)));
}

std::string UserFilter(int32_t userId) {
  sqlQueryClass q;
  return q.Format("USERID=%ld", userId);
}

std::string EntryFilter(int32_t userId, const MessageId& id) {
  sqlQueryClass q;
  return q.Format("USERID=%ld .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", userId, Signed(id.MSGID1),
                  Signed(id.MSGID2), Signed(id.MSGID3));
}

uint32_t NowStoreTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return SystemTimeToStoreTime(now);
}

// Runs body under the error rule of the table layer: its result, or -1 after a table error.
template <class Body>
int Guarded(Body&& body) {
  try {
    return body();
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception on the mailbox table");
  }
  return -1;
}

// One change in the shared write scope, under the error rule.
template <class Body>
int GuardedChange(ReaderWriterSync& table, Body&& body) {
  return RunTableChange(table, [&] { return Guarded(body); });
}

}  // namespace

MailBox::MailBox() : GenericDatabase("M_MailBox") {}

const DbFieldInfo* MailBox::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},   {"MSGID2", 'N', 11, 0, 0},   {"MSGID3", 'N', 11, 0, 0},
      {"USERID", 'N', 11, 0, 0},   {"RECVTIME", 'N', 11, 0, 0}, {"FILESIZE", 'N', 11, 0, 0},
      {"FLAGS", 'N', 11, 0, 0},    {"EXTFLAGS", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Entries are found by owner and by message; the engine keeps its own indexes of both, and one of
// owner and arrival that gives a mailbox's listing in order without a sort.
const char* const* MailBox::IndexedFields() {
  static const char* const fields[] = {"USERID", "MSGID1", "USERID+RECVTIME", nullptr};
  return fields;
}

int MailBox::AddEntry(int32_t userId, const MessageId& id, uint32_t fileSize, int32_t flags) {
  if (id.IsNull()) return 1;
  if (fileSize == 0) fileSize = static_cast<uint32_t>(id.FileSize());
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    if (cursor->AppendStart() != 0) CursorOpenFailed();
    cursor->SetLong(cMSGID1, Signed(id.MSGID1));
    cursor->SetLong(cMSGID2, Signed(id.MSGID2));
    cursor->SetLong(cMSGID3, Signed(id.MSGID3));
    cursor->SetLong(cUSERID, userId);
    cursor->SetLong(cRECVTIME, Signed(NowStoreTime()));
    cursor->SetLong(cFILESIZE, Signed(fileSize));
    cursor->SetLong(cFLAGS, flags);
    cursor->SetLong(cEXTFLAGS, 0);
    if (cursor->Append() != 0) CursorOpenFailed();
    return 0;
  });
}

int MailBox::DeleteEntry(int32_t userId, const MessageId& id) {
  const std::string filter = EntryFilter(userId, id);
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    cursor->DeleteCurrent();
    return 0;
  });
}

int MailBox::DeleteByMessageId(const MessageId& id) {
  sqlQueryClass q;
  q.Format("MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", Signed(id.MSGID1), Signed(id.MSGID2), Signed(id.MSGID3));
  return RunTableChange(*this, [&] { return DeleteMatching(q.Text()); });
}

int MailBox::DeleteUserEntries(int32_t userId) { return DeleteMatching(UserFilter(userId).c_str()); }

int MailBox::DeleteUser(int32_t userId, MainMsgBase* archive) {
  const std::string filter = UserFilter(userId);
  return GuardedChange(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    bool released = false;
    for (int rc = WalkResult(cursor->First(relation)); rc == 0; rc = WalkResult(cursor->Next(relation))) {
      const int r = archive ? archive->ReleaseOne(IdAt(cursor.get())) : 1;
      if (r < 0) return -1;  // the whole removal is rolled back: no entry loses its reference
      if (r == 0) released = true;
      cursor->DeleteCurrent();
    }
    return released ? 0 : 1;
  });
}

int MailBox::ListUser(int32_t userId, POP3MsgList& listing) {
  const std::string filter = UserFilter(userId);
  AutoReadLock hold(*this);
  int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str(), "RECVTIME");
    // One count and one read of the few numbers a listing needs, however large the mailbox.
    int32_t n = cursor->CountMatching(relation);
    listing.Allocate(static_cast<size_t>(n));
    size_t filled = 0;
    const int rc = XbaseEngine::RelationReadNumbers(
        relation, {"MSGID1", "MSGID2", "MSGID3", "FILESIZE", "FLAGS"}, [&](const int64_t* v) {
          if (filled >= listing.Count()) return;
          POP3MsgItem& item = listing[filled++];
          item.id = MessageId(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]));
          item.size = static_cast<uint32_t>(v[3]);
          item.flags = static_cast<uint32_t>(v[4]);
        });
    if (rc < 0) throw GDatabaseException(rc);
    listing.Shorten(filled);
    return listing.Count() > 0 ? 0 : 1;
  });
  if (rc != 0) listing.Clear();
  return rc;
}

int64_t MailBox::UserUsage(int32_t userId, int32_t* count) {
  if (count) *count = 0;
  const std::string filter = UserFilter(userId);
  AutoReadLock hold(*this);
  int32_t n = 0;
  int64_t sum = 0;
  int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    sum = cursor->SumMatching(relation, "FILESIZE", &n);
    return 0;
  });
  if (rc != 0) return -1;
  if (count) *count = n;
  return sum;
}

int32_t MailBox::CountUser(int32_t userId) {
  const std::string filter = UserFilter(userId);
  AutoReadLock hold(*this);
  return Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    return static_cast<int>(cursor->CountMatching(relation));
  });
}

int MailBox::Expire(const char* filter, MainMsgBase* archive) {
  bool failed = false;
  int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter, "MSGID1+MSGID2+MSGID3");
    int deleted = 0;
    MessageId group;
    uint32_t groupSize = 0;
    auto releaseGroup = [&] {
      if (groupSize > 0 && archive && archive->Release(group, groupSize) < 0) failed = true;
      groupSize = 0;
    };
    for (int r = WalkResult(cursor->First(relation)); r == 0; r = WalkResult(cursor->Next(relation))) {
      MessageId id = IdAt(cursor.get());
      if (groupSize > 0 && !(id == group)) releaseGroup();
      group = id;
      ++groupSize;
      cursor->DeleteCurrent();
      ++deleted;
    }
    releaseGroup();
    return deleted > 0 ? 0 : 1;
  });
  if (failed) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error delete message in box");
    return -1;
  }
  return rc;
}

int MailBox::ExpireUser(int32_t userId, uint32_t cutOff, MainMsgBase* archive) {
  sqlQueryClass q;
  q.Format("USERID=%ld .AND. RECVTIME<=%ld", userId, Signed(cutOff));
  return Expire(q.Text(), archive);
}

int MailBox::ExpireAll(uint32_t cutOff, MainMsgBase* archive) {
  sqlQueryClass q;
  q.Format("RECVTIME<=%ld", Signed(cutOff));
  return Expire(q.Text(), archive);
}
