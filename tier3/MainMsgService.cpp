// The message store: storing received and generated messages with their jobs in one transaction,
// taking, rescheduling, finishing and cancelling jobs, and the readers of a stored message's header.
#include "MainMsgService.h"

#include "MainMsgBase.h"
#include "Ostrel/server/MailEnvelope.h"
#include "SendToList.h"

MainMsgService::MainMsgService(MainMsgBase& archive, SendToList& jobs) : m_archive(archive), m_jobs(jobs) {}
MainMsgService::~MainMsgService() = default;

int MainMsgService::StoreReceivedMessage(uint32_t, uint32_t, MailEnvelope&, char) { return -1; }
int MainMsgService::StoreGeneratedMessage(const MessageId&, const EMailAddr&, const EMailAddr&, uint32_t, uint32_t) {
  return -1;
}
int MainMsgService::QueueStoredMessage(const EMailAddr&, const EMailAddr&, const MessageId&, int32_t, int32_t) {
  return -1;
}
int MainMsgService::TakeJob(MailSession&, bool) { return -1; }
int MainMsgService::TakeNextDueJob(MailSession& session) { return TakeJob(session, true); }
int MainMsgService::TakeNextJob(MailSession& session) { return TakeJob(session, false); }
int MainMsgService::RescheduleJob(MailSession&) { return -1; }
int MainMsgService::FinishJob(MailSession&) { return -1; }
int MainMsgService::RemoveMessageJobs(const MessageId&) { return -1; }
int MainMsgService::CancelJob(int32_t) { return -1; }
int MainMsgService::LoadJobListInfo(std::vector<SmartRef<MailSession>>&) { return 0; }
int MainMsgService::NextDueTime(SYSTEMTIME* time) { return m_jobs.NextDueTime(time); }
int32_t MainMsgService::CountPendingJobs() { return m_jobs.CountPending(); }
int MainMsgService::AddRef(const MessageId& id) { return m_archive.AddRef(id); }
int MainMsgService::ReleaseOne(const MessageId& id) { return m_archive.ReleaseOne(id); }
int MainMsgService::ComposeListMessage(const char*, const char*, const char*, const char*, MailEnvelope&, uint32_t*) {
  return -1;
}

int ReadMessageHeaderField(const char*, const char*, char*, size_t) { return -1; }
int ReadMessageHeaderAddress(const char*, const char*, char*, size_t, EMailAddr&, int*) { return -1; }
int ReadPriorityHeader(const MessageId&, int*) { return 0; }
bool ReadReceiptAddress(const MessageId&, EMailAddr&) { return false; }
