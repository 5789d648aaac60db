// DeliveryServices: what the outbound sender and its delivery sessions need of the site around them:
// the settings, the message store's job operations, local delivery, the server's own addresses and
// domains, the dial-up upstream queue, the mailing lists and the delivery statistics. The running
// engine uses SiteDeliveryServices (SiteDeliveryServices.h) over the server object; tests give their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MailEnvelope.h"
#include "SmartPointer.h"
#include "StoreTime.h"
#include "SystemTime.h"

class DaemonMessage;
class EMailAddr;
class StatisticCounter;
class VirtualAgent;
class VirtualAgentParameters;

class DeliveryServices {
 public:
  virtual ~DeliveryServices() = default;

  virtual std::shared_ptr<const VirtualAgentParameters> Settings() = 0;

  // The message store's job operations (MainMsgService).
  virtual int TakeNextDueJob(MailSession& job) = 0;
  virtual int TakeNextJob(MailSession& job) = 0;
  // Up to `most` jobs (due ones, or any pending one when due is false) appended to jobs, in the
  // queue's order: MainMsgService::TakeJobs's result (0 all taken, 1 none left, else the failing
  // take's code). The store takes them in one commit; by default they are taken one by one.
  virtual int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) {
    while (most-- > 0) {
      SmartRef<MailSession> job(new MailSession());
      const int taken = due ? TakeNextDueJob(*job) : TakeNextJob(*job);
      if (taken != 0) return taken;
      jobs.push_back(std::move(job));
    }
    return 0;
  }
  virtual int RescheduleJob(MailSession& job) = 0;
  virtual int FinishJob(MailSession& job) = 0;
  virtual int NextDueTime(SYSTEMTIME* time) = 0;
  // Pending jobs due later than `latest` become due at `latest` (a clock set back): 0 some changed,
  // 1 none, -1 error.
  virtual int BringDueTimesBack(StoreTime latest) {
    (void)latest;
    return 1;
  }
  // Stores a composed notice (its header flags, SYSFLAG 0, its envelope, CHECK 'A'):
  // MainMsgService::StoreReceivedMessage's result.
  virtual int StoreNotice(DaemonMessage& notice) = 0;

  // Local delivery (LocalDelivery::DeliverIfLocal) for the job's destination domain (its recipient's domain, or the
  // relay host it is routed to): 0 not local, else a delivery status.
  virtual int DeliverIfLocal(const char* domain, MailSession& job) = 0;
  // The same, allowed to end the job with its delivery: *finished true when the job was finished in
  // the commit that put it into a mailbox (the session must not end it again). By default nothing
  // is joined: DeliverIfLocal, *finished false.
  virtual int DeliverIfLocalAndFinish(const char* domain, MailSession& job, bool* finished) {
    *finished = false;
    return DeliverIfLocal(domain, job);
  }
  // One of the server's own IPv4 addresses (host order).
  virtual bool IsLocalAddress(uint32_t address) = 0;
  // The address's domain is one of the site's (VirtualAgent::LookupRecipient bit 1).
  virtual bool IsLocalDomain(const EMailAddr& address) = 0;
  // The seed of generated message ids: the primary local address, 0 when none.
  virtual uint32_t PrimaryLocalAddress() = 0;

  // Dial-up: whether the site can dial, and the upstream queue append for the job's current
  // recipient (0 queued).
  virtual bool CanDial() = 0;
  virtual int QueueUpstream(MailSession& job) = 0;
  // Removes a member from a list after a final failure; the list service's result.
  virtual int Unsubscribe(const char* listTitle, const EMailAddr& member) = 0;

  // The smart host refused the site's login (reply: what it said) / took it. The refusal is told
  // once in the event log and to the postmaster, not again until a login was taken.
  virtual void SmartHostLoginRefused(const char* reply) { (void)reply; }
  virtual void SmartHostLoginTaken() {}

  // The statistics' delivery counter and the hour the sessions count in; null when none.
  virtual StatisticCounter* DeliveryCounter() = 0;
  virtual uint16_t CurrentHour() = 0;
};

// The engine's services over the server object (SiteDeliveryServices).
std::unique_ptr<DeliveryServices> MakeSiteDeliveryServices(VirtualAgent& agent);
