// The delivery sessions' and local delivery's services in the running engine, over the server object.
#include "Ostrel/delivery/SiteDeliveryServices.h"

#include <functional>
#include <memory>
#include <string>

#include "EMailAddr.h"
#include "GroupCommit.h"
#include "MailEnvelope.h"
#include "MainMsgService.h"
#include "OutgoingQueueBase.h"
#include "POBox.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ExtModuleService.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

// The agent's settings go out as a shared pointer to const, so callers can read them but not
// change them; LocalSettings below hands out the same pointer.
std::shared_ptr<const VirtualAgentParameters> SiteDeliveryServices::Settings() { return m_agent.Settings(); }
// The job calls forward to the agent's message service, and its int results come back unchanged.
int SiteDeliveryServices::TakeNextDueJob(MailSession& job) { return m_agent.MessageService().TakeNextDueJob(job); }
int SiteDeliveryServices::TakeNextJob(MailSession& job) { return m_agent.MessageService().TakeNextJob(job); }
int SiteDeliveryServices::TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) {
  return m_agent.MessageService().TakeJobs(jobs, most, due);
}
int SiteDeliveryServices::RescheduleJob(MailSession& job) { return m_agent.MessageService().RescheduleJob(job); }
int SiteDeliveryServices::FinishJob(MailSession& job) { return m_agent.MessageService().FinishJob(job); }
int SiteDeliveryServices::NextDueTime(SYSTEMTIME* time) { return m_agent.MessageService().NextDueTime(time); }
int SiteDeliveryServices::BringDueTimesBack(StoreTime latest) {
  return m_agent.MessageService().BringDueTimesBack(latest);
}
void SiteDeliveryServices::SmartHostLoginRefused(const char* reply) {
  TellSmartHostLoginRefused(m_agent, m_loginRefusalTold, reply);
}
void SiteDeliveryServices::SmartHostLoginTaken() { m_loginRefusalTold.store(false, std::memory_order_release); }

void TellSmartHostLoginRefused(VirtualAgent& site, std::atomic<bool>& told, const char* reply) {
  // Only the first refusal after a clear gets past the exchange, so refusals that arrive together
  // give one event-log entry and one postmaster mail; SmartHostLoginTaken clears the flag.
  if (told.exchange(true, std::memory_order_acq_rel)) return;
  // A null reply is written as an empty string, so the text is always complete.
  const std::string text = std::string("The smart host refused the login of this site (SmartHostUsername, ") +
                           "SmartHostPassword): " + (reply ? reply : "") +
                           ". Outgoing mail is kept and tried again; please correct the login.";
  TraceAndWarn(TRACE_ERROR, text);
  site.NotifyPostmaster("Error: smart host login refused", text.c_str());
}
int SiteDeliveryServices::StoreNotice(DaemonMessage& notice) {
  // The notice's header flags and envelope are stored through the same call that stores received
  // mail.
  return m_agent.MessageService().StoreReceivedMessage(notice.HeaderFlags(), 0, notice.Envelope(), 'A');
}
// Both local-delivery entries call LocalDelivery::DeliverIfLocal with this object as its site;
// they differ only in the finished pointer, which is null here.
int SiteDeliveryServices::DeliverIfLocal(const char* domain, MailSession& job) {
  return LocalDelivery::DeliverIfLocal(*this, domain, job, nullptr);
}
int SiteDeliveryServices::DeliverIfLocalAndFinish(const char* domain, MailSession& job, bool* finished) {
  return LocalDelivery::DeliverIfLocal(*this, domain, job, finished);
}
bool SiteDeliveryServices::IsLocalAddress(uint32_t address) { return m_agent.IsLocalAddress(address); }
bool SiteDeliveryServices::IsLocalDomain(const EMailAddr& address) {
  // LookupRecipient answers with a set of bits, and only kLocalDomain is tested here.
  return (m_agent.LookupRecipient(address) & VirtualAgent::kLocalDomain) != 0;
}
// The answer is 0 when the agent has no primary local address.
uint32_t SiteDeliveryServices::PrimaryLocalAddress() { return m_agent.PrimaryLocalAddress().value_or(0); }

bool SiteDeliveryServices::CanDial() { return m_agent.Dialup().CanDial(); }

int SiteDeliveryServices::QueueUpstream(MailSession& job) {
  // The reference is taken before the record is appended, so an upstream record never exists
  // without one; the first nonzero code is returned.
  int r = m_agent.MessageService().AddRef(job.id);
  if (r != 0) return r;
  r = m_agent.UpstreamQueue().AddEntry(job.id, job.receiver);
  if (r != 0) {
    // When the append fails, the reference taken above is released, so the count is back to what
    // it was before the call.
    m_agent.MessageService().ReleaseOne(job.id);
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write message record from %s@%s [%d]",
             job.receiver.LocalPart() ? job.receiver.LocalPart() : "", job.receiver.Host() ? job.receiver.Host() : "", r);
  }
  return r;
}

int SiteDeliveryServices::Unsubscribe(const char* listTitle, const EMailAddr& member) {
  return m_agent.MailingLists().Unsubscribe(listTitle, member, false);
}

// The caller gets a pointer to the agent's own counter, not a copy.
StatisticCounter* SiteDeliveryServices::DeliveryCounter() { return &m_agent.Statistics().Deliveries(); }
uint16_t SiteDeliveryServices::CurrentHour() { return m_agent.Statistics().CurrentHour(); }

std::shared_ptr<const VirtualAgentParameters> SiteDeliveryServices::LocalSettings() { return m_agent.Settings(); }
int SiteDeliveryServices::ClassifyHost(const char* host, int32_t* hostToken) {
  return m_agent.ClassifyHost(host, hostToken);
}
int SiteDeliveryServices::RouteToVirtualHost(int32_t hostToken, MailSession& job) {
  return m_agent.VirtualHosts().RouteRecipient(hostToken, job);
}
int SiteDeliveryServices::HandleListMail(MailSession& job) { return m_agent.MailingLists().HandleListMail(job); }
int SiteDeliveryServices::AutoReply(MailSession& job) {
  const int rc = m_agent.AutoResponders().Reply(job);
  // Only kNotReadable is turned into kServiceNotNow; every other code of the auto-responder passes
  // through as it is.
  return rc == AutoMailBack::kNotReadable ? kServiceNotNow : rc;
}
int SiteDeliveryServices::StoreDocument(MailSession& job) { return m_agent.Documents().StoreDocument(job); }
// The module service's answers pass through as they are: its "wait your turn" is the delivery's.
static_assert(LocalDeliverySite::kModuleWaits == ExtModuleService::kWaitTurn);
int SiteDeliveryServices::RunModule(MailSession& job) { return m_agent.ExternalModules().RunModule(job); }
// ReserveModule and ReleaseModule forward to the module service's TakePlace and ReleasePlace.
int SiteDeliveryServices::ReserveModule(MailSession& job) { return m_agent.ExternalModules().TakePlace(job); }
void SiteDeliveryServices::ReleaseModule() { m_agent.ExternalModules().ReleasePlace(); }
int SiteDeliveryServices::ResolveAlias(const char* name, EMailAddr& target) {
  return m_agent.Aliases().ResolveAlias(name, target);
}
int SiteDeliveryServices::GetForwarding(const char* name, std::string& user, std::string& host, int32_t* flags) {
  return m_agent.Accounts().GetForwarding(name, user, host, flags);
}
int SiteDeliveryServices::QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                                             int32_t sndFlags, int32_t priority) {
  return m_agent.QueueStoredMessage(sender, recipient, id, sndFlags, priority);
}
int SiteDeliveryServices::DeliverToMailbox(const char* name, MailSession& job, bool* finished,
                                           const std::function<int()>& alsoInCommit) {
  // The post office calls this commit with its own add step and uses what it returns as the result
  // of the commit.
  POBox::MailboxCommit commit = [&](const std::function<int()>& add) {
    // The add and the caller's further change: both stay, or neither.
    const std::function<int()> change = [&]() -> int {
      const int added = add();
      if (added != 0 || !alsoInCommit) return added;
      // A failed further change comes back as -1, not its own code; for example add gives 0 and
      // alsoInCommit gives 5, so the result is -1. When add fails, alsoInCommit is not called.
      return alsoInCommit() == 0 ? 0 : -1;
    };
    // With finished, the change runs inside FinishJobWith, so the end of the job is part of the
    // same commit; without it, the change is a group commit of its own.
    if (finished) return m_agent.MessageService().FinishJobWith(job, change, finished);
    return GroupCommit::Run(change);
  };
  return m_agent.PostOffice().DeliverToMailbox(name, job.id, &job, true, commit);
}

// The services hold a reference to the agent, so the agent must outlive the object returned here.
std::unique_ptr<DeliveryServices> MakeSiteDeliveryServices(VirtualAgent& agent) {
  return std::make_unique<SiteDeliveryServices>(agent);
}
