// The delivery sessions' services in the running engine: the server object's settings, message
// store, local delivery, own addresses, upstream queue and statistics.
#include <memory>

#include "MainMsgService.h"
#include "OutgoingQueueBase.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "MailEnvelope.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

class SiteDeliveryServices : public DeliveryServices {
 public:
  explicit SiteDeliveryServices(VirtualAgent& agent) : m_agent(agent) {}

  std::shared_ptr<const VirtualAgentParameters> Settings() override { return m_agent.Settings(); }
  int TakeNextDueJob(MailSession& job) override { return m_agent.MessageService().TakeNextDueJob(job); }
  int TakeNextJob(MailSession& job) override { return m_agent.MessageService().TakeNextJob(job); }
  int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) override {
    return m_agent.MessageService().TakeJobs(jobs, most, due);
  }
  int RescheduleJob(MailSession& job) override { return m_agent.MessageService().RescheduleJob(job); }
  int FinishJob(MailSession& job) override { return m_agent.MessageService().FinishJob(job); }
  int NextDueTime(SYSTEMTIME* time) override { return m_agent.MessageService().NextDueTime(time); }
  int StoreNotice(DaemonMessage& notice) override {
    return m_agent.MessageService().StoreReceivedMessage(notice.HeaderFlags(), 0, notice.Envelope(), 'A');
  }
  int DeliverIfLocal(const char* domain, MailSession& job) override { return m_agent.DeliverIfLocal(domain, job); }
  int DeliverIfLocalAndFinish(const char* domain, MailSession& job, bool* finished) override {
    return m_agent.DeliverIfLocal(domain, job, finished);
  }
  bool IsLocalAddress(uint32_t address) override { return m_agent.IsLocalAddress(address); }
  bool IsLocalDomain(const EMailAddr& address) override {
    return (m_agent.LookupRecipient(address) & VirtualAgent::kLocalDomain) != 0;
  }
  uint32_t PrimaryLocalAddress() override { return m_agent.PrimaryLocalAddress().value_or(0); }

  // Dial-up mode with a phone book and an entry to dial.
  bool CanDial() override { return m_agent.Dialup().CanDial(); }
  // One more reference on the message for its upstream record, given back when the append fails.
  int QueueUpstream(MailSession& job) override {
    int r = m_agent.MessageService().AddRef(job.id);
    if (r != 0) return r;
    r = m_agent.UpstreamQueue().AddEntry(job.id, job.receiver);
    if (r != 0) {
      m_agent.MessageService().ReleaseOne(job.id);
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write message record from %s@%s [%d]",
               job.receiver.LocalPart() ? job.receiver.LocalPart() : "", job.receiver.Host() ? job.receiver.Host() : "",
               r);
    }
    return r;
  }
  // A member whose copy failed for good leaves the list (not a request by mail).
  int Unsubscribe(const char* listTitle, const EMailAddr& member) override {
    return m_agent.MailingLists().Unsubscribe(listTitle, member, false);
  }

  StatisticCounter* DeliveryCounter() override { return &m_agent.Statistics().Deliveries(); }
  uint16_t CurrentHour() override { return m_agent.Statistics().CurrentHour(); }

 private:
  VirtualAgent& m_agent;
};

}  // namespace

std::unique_ptr<DeliveryServices> MakeSiteDeliveryServices(VirtualAgent& agent) {
  return std::make_unique<SiteDeliveryServices>(agent);
}
