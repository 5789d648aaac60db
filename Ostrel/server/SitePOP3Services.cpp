// SitePOP3Services: a POP3 session's services over its site's server object.
#include "Ostrel/server/POP3SessionServices.h"

#include "EMailAddr.h"
#include "POBox.h"
#include "POP3LoginControl.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"

SitePOP3Services::SitePOP3Services(VirtualAgent& agent) : m_agent(SmartRef<VirtualAgent>::Share(&agent)) {}

SitePOP3Services::~SitePOP3Services() = default;

// Reads the settings anew at each call, so a change of settings reaches sessions already running;
// with no settings the answer is 0.
int32_t SitePOP3Services::MaxFailedCommands() {
  auto settings = m_agent->Settings();
  return settings ? settings->MaxTranscationError : 0;
}

// Enters the session into the current hour's POP3 session statistics; SessionEnded leaves it
// again, so each call here must be matched by one SessionEnded.
void SitePOP3Services::SessionStarted() {
  StatisticProfile& statistics = m_agent->Statistics();
  statistics.POP3ServerSessions().Enter(statistics.CurrentHour());
}

// Takes the session off the server object's POP3 count, the one ServerThread_POP3::CreateSession
// added, before it leaves the statistics.
void SitePOP3Services::SessionEnded() {
  m_agent->EndPOP3Session();
  m_agent->Statistics().POP3ServerSessions().Leave();
}

POP3LoginControl& SitePOP3Services::Logins() { return m_agent->POP3Logins(); }

// This and the user and mailbox calls after it go straight to the server object's post office and
// answer its result unchanged.
int SitePOP3Services::ResolveUser(const char* name, int32_t* userId, int32_t* flags) {
  return m_agent->PostOffice().ResolveUser(name, userId, flags);
}

int SitePOP3Services::Authenticate(const char* name, const char* password) {
  return m_agent->PostOffice().Authenticate(name, password);
}

// Unlike the calls around it, the password comes from the server object itself, not from its post
// office.
int SitePOP3Services::MailboxPassword(const char* name, std::string& password) {
  return m_agent->GetMailboxPassword(name, password);
}

int SitePOP3Services::ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing) {
  return m_agent->PostOffice().ListKept(name, listing);
}

int SitePOP3Services::ReadSenderInfo(POP3MsgItem& entry) { return m_agent->PostOffice().ReadSenderInfo(entry); }

// The sizes go to the post office's entries, not through the post office itself.
int SitePOP3Services::StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes) {
  return m_agent->PostOffice().Entries().StorePOP3Sizes(sizes);
}

int SitePOP3Services::RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids,
                                         std::vector<int>* results) {
  return m_agent->PostOffice().RemoveMessagesById(userId, ids, results);
}

int SitePOP3Services::ChangePassword(const char* name, const char* newPassword) {
  return m_agent->PostOffice().ChangePassword(name, newPassword);
}

int SitePOP3Services::SetForwarding(const char* name, int mode, const EMailAddr& address) {
  return m_agent->PostOffice().SetForwarding(name, mode, address);
}

int SitePOP3Services::ForwardStoredMessages(const char* name, const EMailAddr& address) {
  return m_agent->PostOffice().ForwardStoredMessages(name, address);
}
