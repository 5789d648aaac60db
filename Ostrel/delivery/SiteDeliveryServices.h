// SiteDeliveryServices: the engine's DeliveryServices and LocalDeliverySite over the site's server
// object: its settings, message store, post office, mail services, own addresses, upstream queue and
// statistics. The server object makes one for its sender and its local delivery.
#pragma once
#include <atomic>
#include <memory>

#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/LocalDelivery.h"

class VirtualAgent;

class SiteDeliveryServices : public DeliveryServices, public LocalDeliverySite {
 public:
  explicit SiteDeliveryServices(VirtualAgent& agent) : m_agent(agent) {}

  // DeliveryServices.
  std::shared_ptr<const VirtualAgentParameters> Settings() override;
  int TakeNextDueJob(MailSession& job) override;
  int TakeNextJob(MailSession& job) override;
  int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) override;
  int RescheduleJob(MailSession& job) override;
  int FinishJob(MailSession& job) override;
  int NextDueTime(SYSTEMTIME* time) override;
  int StoreNotice(DaemonMessage& notice) override;
  int DeliverIfLocal(const char* domain, MailSession& job) override;
  int DeliverIfLocalAndFinish(const char* domain, MailSession& job, bool* finished) override;
  bool IsLocalAddress(uint32_t address) override;
  bool IsLocalDomain(const EMailAddr& address) override;
  uint32_t PrimaryLocalAddress() override;
  // Dial-up mode with a phone book and an entry to dial.
  bool CanDial() override;
  // One more reference on the message for its upstream record, given back when the append fails.
  int QueueUpstream(MailSession& job) override;
  // A member whose copy failed for good leaves the list (not a request by mail).
  int Unsubscribe(const char* listTitle, const EMailAddr& member) override;
  StatisticCounter* DeliveryCounter() override;
  uint16_t CurrentHour() override;
  int BringDueTimesBack(StoreTime latest) override;
  void SmartHostLoginRefused(const char* reply) override;
  void SmartHostLoginTaken() override;

  // LocalDeliverySite.
  std::shared_ptr<const VirtualAgentParameters> LocalSettings() override;
  int ClassifyHost(const char* host, int32_t* hostToken) override;
  int RouteToVirtualHost(int32_t hostToken, MailSession& job) override;
  int HandleListMail(MailSession& job) override;
  int AutoReply(MailSession& job) override;
  int StoreDocument(MailSession& job) override;
  int RunModule(MailSession& job) override;
  int ReserveModule(MailSession& job) override;
  void ReleaseModule() override;
  int ResolveAlias(const char* name, EMailAddr& target) override;
  int GetForwarding(const char* name, std::string& user, std::string& host, int32_t* flags) override;
  int QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id, int32_t sndFlags,
                         int32_t priority) override;
  // The mailbox add, alsoInCommit and, with finished, the end of the job are one change of the group
  // commit.
  int DeliverToMailbox(const char* name, MailSession& job, bool* finished,
                       const std::function<int()>& alsoInCommit) override;

 private:
  VirtualAgent& m_agent;
  std::atomic<bool> m_loginRefusalTold{false};
};

// Tells the event log and the postmaster that the smart host refused the site's login, unless told
// already (told is set then; clearing it lets the next refusal be told).
void TellSmartHostLoginRefused(VirtualAgent& site, std::atomic<bool>& told, const char* reply);
