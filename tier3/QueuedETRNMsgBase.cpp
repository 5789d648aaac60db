// The ETRN hold queue: one record per held recipient of a virtual host in hold mode. A hold keeps
// its message: the routing that writes it takes an archive reference, and deleting a host's holds
// gives those references back.
#include "QueuedETRNMsgBase.h"

#include <cstdlib>
#include <cstring>

#include "MainMsgBase.h"
#include "MailEnvelope.h"
#include "RandomNumber.h"
#include "StoreTime.h"
#include "SystemTime.h"
#include "TextUtil.h"
#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableScopes.h"

using storeops::Change;
using storeops::Guarded;
using tablescope::Cursor;

namespace {

// Column positions in FieldList's order, used by DeleteHost to read a record's id words.
enum Column { kId1, kId2, kId3, kRetries, kSendStatus, kToUser, kToHost, kSndFlags, kListTitle, kHostToken, kRandom,
              kRecvTime };

// Keeps the bits: an id word of 2^31 or more is stored as a negative number, and Id casts it back
// to the same unsigned value.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// Null and blank text both become null, so an empty field is stored as absent; otherwise the item
// gets its own strdup copy.
char* CopyUnlessBlank(const char* text) { return (text && !IsBlank(text)) ? strdup(text) : nullptr; }

std::string HostFilter(int32_t hostToken) {
  sqlQueryClass q;
  return q.Format("HOSTTOKEN=%ld", hostToken);
}

}  // namespace

// ---- QueuedETRNMsgItem -------------------------------------------------------------------------

QueuedETRNMsgItem::~QueuedETRNMsgItem() { FreeFields(); }

void QueuedETRNMsgItem::Init() {
  MSGID1 = MSGID2 = MSGID3 = RETRIES = SENDSTATUS = SNDFLAGS = HOSTTOKEN = RANDOM = RECVTIME = 0;
  TOUSER = TOHOST = LISTTITLE = nullptr;
}

void QueuedETRNMsgItem::Reset() {
  FreeFields();
  Init();
}

void QueuedETRNMsgItem::AfterRead() {
  NormalizeNameField(&TOUSER);
  NormalizeNameField(&TOHOST);
  NormalizeNameField(&LISTTITLE);
}

// Index i follows the column order 0..11. For each index exactly one of the two arrays has a
// pointer, and that decides whether the field is a number or text.
bool QueuedETRNMsgItem::DescribeField(int i, ItemFieldDesc& out) {
  void* numbers[] = {&MSGID1, &MSGID2,   &MSGID3,    &RETRIES, &SENDSTATUS, nullptr,
                     nullptr, &SNDFLAGS, nullptr,    &HOSTTOKEN, &RANDOM,   &RECVTIME};
  char** texts[] = {nullptr, nullptr, nullptr, nullptr, nullptr, &TOUSER,
                    &TOHOST, nullptr, &LISTTITLE, nullptr, nullptr, nullptr};
  if (i < 0 || i >= 12) return false;
  if (numbers[i])
    out = {numbers[i], ItemNumber, true, true};
  else
    out = {texts[i], ItemText, true, true};
  return true;
}

// Reset frees the texts of an earlier use first. RETRIES, SENDSTATUS, RANDOM and RECVTIME stay 0
// here, and InsertUnlessPresent fills the last two.
void QueuedETRNMsgItem::FromSession(const MailSession& session, int32_t hostToken) {
  Reset();
  MSGID1 = Signed(session.id.MSGID1);
  MSGID2 = Signed(session.id.MSGID2);
  MSGID3 = Signed(session.id.MSGID3);
  TOUSER = CopyUnlessBlank(session.receiver.LocalPart());
  TOHOST = CopyUnlessBlank(session.receiver.Host());
  SNDFLAGS = static_cast<int32_t>(session.sendFlags);
  // The title is copied only when its block holds terminated text; otherwise LISTTITLE stays null.
  if (session.listTitle && session.listTitle->Text() && session.listTitle->IsTerminated())
    LISTTITLE = CopyUnlessBlank(session.listTitle->Text());
  HOSTTOKEN = hostToken;
}

MessageId QueuedETRNMsgItem::Id() const {
  return MessageId(static_cast<uint32_t>(MSGID1), static_cast<uint32_t>(MSGID2), static_cast<uint32_t>(MSGID3));
}

// ---- QueuedETRNMsgBase -------------------------------------------------------------------------

QueuedETRNMsgBase::QueuedETRNMsgBase() : GenericDatabase("M_QueuedETRN") {}

const DbFieldInfo* QueuedETRNMsgBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},   {"MSGID2", 'N', 11, 0, 0},  {"MSGID3", 'N', 11, 0, 0},
      {"RETRIES", 'N', 11, 0, 0},  {"SENDSTATUS", 'N', 1, 0, 0}, {"TOUSER", 'C', kNameWidth, 0, 0},
      {"TOHOST", 'C', kHostWidth, 0, 0}, {"SNDFLAGS", 'N', 11, 0, 0}, {"LISTTITLE", 'M', 10, 0, 0},
      {"HOSTTOKEN", 'N', 11, 0, 0}, {"RANDOM", 'N', 11, 0, 0}, {"RECVTIME", 'N', 11, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// HOSTTOKEN is the field that the DeleteHost and ListHost filters name.
const char* const* QueuedETRNMsgBase::IndexedFields() {
  static const char* const fields[] = {"HOSTTOKEN", "MSGID1", nullptr};
  return fields;
}

// Host, message id and RANDOM together name one hold, so two holds of one message for one host are
// told apart by their RANDOM values.
char* QueuedETRNMsgBase::DeleteQuery(GenericDatabaseItem* item) {
  auto* h = static_cast<QueuedETRNMsgItem*>(item);
  if (!h) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("HOSTTOKEN=%ld .AND. RANDOM=%ld .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld",
                         h->HOSTTOKEN, h->RANDOM, h->MSGID1, h->MSGID2, h->MSGID3));
}

int QueuedETRNMsgBase::InsertUnlessPresent(GenericDatabaseItem* item) {
  auto* h = static_cast<QueuedETRNMsgItem*>(item);
  if (!h) return -1;
  h->RECVTIME = Signed(StoreTimeNow());
  // Masked to 31 bits so the value is never negative as an int32_t.
  h->RANDOM = static_cast<int32_t>(MessageIdRandom.Next() & 0x7FFFFFFFu);
  // A text wider than its column rejects the record with -2 before the table is touched.
  if (OversizedField(h) >= 0) return -2;
  return RunTableChange(*this, [&] { return GenericDatabase::InsertUnlessPresent(h); });
}

// Returns 0 when at least one hold was deleted and 1 when the host had none. With an archive, each
// deleted hold gives back one reference to its message.
int QueuedETRNMsgBase::DeleteHost(int32_t hostToken, MainMsgBase* archive) {
  const std::string filter = HostFilter(hostToken);
  return Change(*this, [&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    bool any = false;
    for (int rc = WalkResult(cursor->First(relation)); rc == 0; rc = WalkResult(cursor->Next(relation))) {
      if (archive) {
        const MessageId id(static_cast<uint32_t>(cursor->GetNumber(kId1)),
                           static_cast<uint32_t>(cursor->GetNumber(kId2)),
                           static_cast<uint32_t>(cursor->GetNumber(kId3)));
        // A table error rolls the whole deletion back: no hold loses its reference alone.
        if (archive->ReleaseOne(id) < 0) return -1;
      }
      cursor->DeleteCurrent();
      any = true;
    }
    return any ? 0 : 1;
  });
}

int QueuedETRNMsgBase::DeleteByMessageId(const MessageId& id) { return storeops::DeleteMessageRecords(*this, id); }

// The list is emptied first. A result of 0 means it holds one item per hold of the host, and 1
// means the host has none. Below 0, the partly filled list is emptied again.
int QueuedETRNMsgBase::ListHost(int32_t hostToken, GenericDatabaseItemArray& list) {
  list.DeleteAll();
  const std::string filter = HostFilter(hostToken);
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    for (int r = WalkResult(cursor->First(relation)); r == 0; r = WalkResult(cursor->Next(relation))) {
      auto* item = new QueuedETRNMsgItem();
      // Appended before it is filled, so the list already owns the item while RecordToItem reads
      // the record into it.
      list.Append(item);
      RecordToItem(cursor.get(), item);
    }
    return list.Count() > 0 ? 0 : 1;
  });
  if (rc < 0) list.DeleteAll();
  return rc;
}
