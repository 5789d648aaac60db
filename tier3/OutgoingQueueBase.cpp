// The dial-up upstream queue: recipients waiting for the provider's server.
#include "OutgoingQueueBase.h"

#include "Ostrel/server/MailEnvelope.h"

OutgoingQueueBase::OutgoingQueueBase() : GenericDatabase("M_UpstreamQueue") {}
const DbFieldInfo* OutgoingQueueBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"MSGID1", 'N', 11, 0, 0},  {"MSGID2", 'N', 11, 0, 0},    {"MSGID3", 'N', 11, 0, 0},
      {"RETRIES", 'N', 11, 0, 0}, {"SENDSTATUS", 'N', 1, 0, 0}, {"TOUSER", 'C', kNameWidth, 0, 0},
      {"TOHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}
const char* const* OutgoingQueueBase::IndexedFields() { return nullptr; }
int OutgoingQueueBase::Open() { return GenericDatabase::Open(); }
int OutgoingQueueBase::AddEntry(const MessageId&, const EMailAddr&) { return -1; }
int OutgoingQueueBase::TakeNext(MailSession&) { return -1; }
int OutgoingQueueBase::UpdateRetries(const MailSession&) { return -1; }
int OutgoingQueueBase::RemoveSent(const MailSession&) { return -1; }
int32_t OutgoingQueueBase::CountPending() { return 0; }
int OutgoingQueueBase::DeleteByMessageId(const MessageId&) { return -1; }
int OutgoingQueueBase::ResetInProgress() { return -1; }
int OutgoingQueueBase::ResetInProgressLocked() { return -1; }
int OutgoingQueueBase::LoadEntry(MailSession&, DBFRecord*) { return -1; }
void OutgoingQueueBase::SetStatus(DBFRecord*, int32_t) {}
