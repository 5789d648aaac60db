// LocalDelivery: the delivery of a job whose domain is one of the site's, beside the delivery session
// that asks for it: a virtual host's routing, the mail services (lists, auto-responders, documents,
// external modules), aliases, the account's forwarding, the mailbox, and the postmaster's
// redirections. It reaches the site through LocalDeliverySite; SiteDeliveryServices is the engine's.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Ostrel/delivery/DeliveryStatus.h"

class EMailAddr;
class MailSession;
class MessageId;
class VirtualAgentParameters;

class LocalDeliverySite {
 public:
  virtual ~LocalDeliverySite() = default;

  virtual std::shared_ptr<const VirtualAgentParameters> LocalSettings() = 0;
  // 0 one of the site's domains (hostToken set for a virtual host), 1 not, negative on error.
  virtual int ClassifyHost(const char* host, int32_t* hostToken) = 0;
  // A virtual host's delivery of the job: a delivery status.
  virtual int RouteToVirtualHost(int32_t hostToken, MailSession& job) = 0;
  // The mail services, each 0 when it took the job. HandleListMail: -1 when the list cannot handle it
  // now; AutoReply: kServiceNotNow when the responder cannot read the message now. The job is then
  // tried again.
  static constexpr int kServiceNotNow = 3;
  virtual int HandleListMail(MailSession& job) = 0;
  virtual int AutoReply(MailSession& job) = 0;
  virtual int StoreDocument(MailSession& job) = 0;
  // RunModule and ReserveModule: the module cannot run now (no place is free, or the site stops).
  static constexpr int kModuleWaits = 2;
  virtual int RunModule(MailSession& job) = 0;
  // Before any service sees the job: a place for the module of its recipient, held by this thread until
  // RunModule or ReleaseModule. 0 taken, 1 no module, kModuleWaits, -1 table error.
  virtual int ReserveModule(MailSession&) { return 1; }
  virtual void ReleaseModule() {}
  // The alias's target: 0 found.
  virtual int ResolveAlias(const char* name, EMailAddr& target) = 0;
  // UserBase::GetForwarding: 0 an account (its forwarding and flags set), 1 none, negative on error.
  virtual int GetForwarding(const char* name, std::string& user, std::string& host, int32_t* flags) = 0;
  // Queues the stored message once more, for the recipient: 0 queued.
  virtual int QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                                 int32_t sndFlags, int32_t priority) = 0;
  // POBox::DeliverToMailbox for the job's message (POBox::kAlreadyHeld when the mailbox holds it
  // already); with finished, the job ends in the commit that adds the entry (*finished true then).
  // alsoInCommit, when given, is a further table change made after the add and committed with it (it
  // may run more than once); a non-zero result undoes the add as well and gives -1. POBox's result.
  virtual int DeliverToMailbox(const char* name, MailSession& job, bool* finished,
                               const std::function<int()>& alsoInCommit) = 0;
};

namespace LocalDelivery {

// SNDFLAGS bit of a job whose forwarded copy (account flag 0x4) was queued already, so that a
// retried job does not queue it again. Bits 0x1 to 0x4 have their own meaning.
constexpr uint32_t kForwardCopyQueued = 0x100;

// "MAILER-DAEMON" and "postmaster", in any case.
bool IsPostmasterName(const char* name);

// A job for domain: kNotLocal when the domain is not the site's, else its local delivery (a
// virtual host's routing, or DeliverLocally). finished as in DeliverLocally.
int DeliverIfLocal(LocalDeliverySite& site, const char* domain, MailSession& job, bool* finished);
// Delivers the job to its recipient's local part: a delivery status (kDeliveredLocally,
// kNotAllowed, kForwarded with the recipient redirected, kTemporaryFailure, kMailboxError, kWaitsTurn
// when the recipient's module cannot run now). With
// finished, a delivery into a mailbox may end the job in the same commit (*finished true then).
int DeliverLocally(LocalDeliverySite& site, MailSession& job, bool* finished);

}  // namespace LocalDelivery
