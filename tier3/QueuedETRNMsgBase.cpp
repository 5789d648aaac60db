// The ETRN hold queue: one record per held recipient of a virtual host in hold mode.
#include "QueuedETRNMsgBase.h"

#include "MainMsgBase.h"
#include "Ostrel/server/MailEnvelope.h"

QueuedETRNMsgItem::~QueuedETRNMsgItem() { FreeFields(); }
void QueuedETRNMsgItem::Init() {
  MSGID1 = MSGID2 = MSGID3 = RETRIES = SENDSTATUS = SNDFLAGS = HOSTTOKEN = RANDOM = RECVTIME = 0;
  TOUSER = TOHOST = LISTTITLE = nullptr;
}
void QueuedETRNMsgItem::Reset() {
  FreeFields();
  Init();
}
void QueuedETRNMsgItem::AfterRead() {}
bool QueuedETRNMsgItem::DescribeField(int, ItemFieldDesc&) { return false; }
void QueuedETRNMsgItem::FromSession(const MailSession&, int32_t) {}
MessageId QueuedETRNMsgItem::Id() const {
  return MessageId(static_cast<uint32_t>(MSGID1), static_cast<uint32_t>(MSGID2), static_cast<uint32_t>(MSGID3));
}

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
const char* const* QueuedETRNMsgBase::IndexedFields() { return nullptr; }
char* QueuedETRNMsgBase::DeleteQuery(GenericDatabaseItem*) { return nullptr; }
int QueuedETRNMsgBase::InsertUnlessPresent(GenericDatabaseItem*) { return -1; }
int QueuedETRNMsgBase::DeleteHost(int32_t, MainMsgBase*) { return -1; }
int QueuedETRNMsgBase::DeleteByMessageId(const MessageId&) { return -1; }
int QueuedETRNMsgBase::ListHost(int32_t, GenericDatabaseItemArray&) { return -1; }
