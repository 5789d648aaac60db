// ClientThread_SMTP_Send: one delivery session, the thread that delivers one outbound job. It routes
// the job in cycles (local delivery, the dial-up upstream queue, the smart host, or the hosts found by
// DNS), walks the resolved hosts with the SMTP client dialogue, records every reply on the job's host
// list and ends the job in exactly one way: finished, rescheduled, or failed for good with a notice.
// An ending the store cannot write (a table error, a full disk) is handed to the sender to write later.
// A delivery into a local mailbox finishes its job in the same commit when the store can join them.
// The sender runs each session on a worker of its DeliveryPool (RunOnWorker); a session can also be
// started as a thread of its own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "MailEnvelope.h"
#include "NameResolve.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "TCPThreads.h"

class DeliveryServices;
class FailedMessage;
class VirtualAgentParameters;

class ClientThread_SMTP_Send : public TCPClientThread {
 public:
  // Delivery status codes of local delivery, the mail services and the relay step.
  using Status = Delivery::Status;
  using enum Delivery::Status;
  // Results of HandleStatus.
  enum Next : int { kNetworkDelivery = 0, kAnotherCycle = 1, kJobEnded = 2, kByAddress = 3 };
  static constexpr int kMaxCycles = 20;  // a job runs at most kMaxCycles + 1 cycles
  static constexpr uint16_t kSMTPPort = 25;
  // A try connects to at most this many distinct addresses, in MX order.
  static constexpr size_t kMaxAddressesPerTry = 10;
  // ... found among at most this many MX host names.
  static constexpr size_t kMaxMxNamesPerTry = 20;
  static constexpr uint32_t kLastPriority = 9;  // PRIORITY is 0 to 9

  ClientThread_SMTP_Send(DeliveryServices& services, SMTPSender* sender);
  ~ClientThread_SMTP_Send() override;

  void Shutdown() override;
  void run() override;
  // Runs the session on the calling thread (a DeliveryPool worker) as a thread of its own would:
  // preRun, run, postRun, then it leaves its groups; WorkerHandle is signalled at the end.
  void RunOnWorker();
  // Leaves its groups without running and signals WorkerHandle (a pool that stops refused it).
  void Abandon();
  const ThreadHandleRef& WorkerHandle() const { return m_workerEnd; }
  // The thread's handle when the session was started as a thread of its own, else WorkerHandle.
  ThreadHandleRef WaitHandle() override;

  virtual void AttachJob(MailSession* job);
  virtual void ReleaseJob();
  // 0 composed, 1 no notice wanted, -1 failed (nothing left behind).
  virtual int PrepareFailureNotice(MailSession& job, FailedMessage& notice);

  void RecordStatus(int status);
  int HandleStatus(int status);
  int DeliverLocal(const std::string& domain);
  int SendViaRelay();
  void InitResolver();
  // Results of ResolveMX.
  enum MailHosts : int { kMailHostsListed = 0, kNoMailHosts = 1 };
  // Adds the domain's MX hosts, one entry per distinct address, in the resolver's order, each name
  // once, up to kMaxAddressesPerTry addresses from kMaxMxNamesPerTry names. kNoMailHosts: an
  // answer said the domain has no MX record (or no DNS server is known), nothing usable was added
  // and the domain's own address is to be used. Else kMailHostsListed: the hosts were added, or
  // entries without address that say why there are none: a lookup that failed for now (421; the job
  // is tried again later), a null MX (556) or MX hosts that do not exist (520).
  int ResolveMX(const std::string& domain);
  // Adds the domain's own addresses (a dotted address as it is); an entry without address when
  // there are none (520), or when the lookup failed for now (421, tried again later). 0.
  int ResolveAddress(const std::string& domain);
  int DeliverToHosts(size_t first, size_t end, bool smartHost);
  void OnDelivered();
  void OnTemporaryFailure();
  void OnWaitsTurn();
  // The smart host refused the site's login: told once, the job pending again after one retry
  // interval with no try counted.
  void OnSiteSettingFailure();
  void OnPermanentFailure();
  // The job has run out of cycles: 500 "Forward-looping" and a permanent failure.
  void OnForwardLoop();

  MailSession* Job() const { return m_job.Get(); }
  // The minutes until the next try of a job that failed for now: PRIORITY (0 to 9) + ReSendInterval
  // (held to 3 to 2880) - 4, never below 1.
  static int32_t RetryDelayMinutes(uint32_t priority, int32_t reSendInterval);

 protected:
  void preRun() override;
  void postRun() override;
  // Reverse-resolves an address literal or dotted address; other names, and a literal of one of the
  // server's own addresses, unchanged.
  std::string DestinationOf(const char* host);

 private:
  // The job's ending could not be written: handed to the sender to write at a later pass.
  void HandBackJob(SMTPSender::Ending ending);
  void AddHost(const std::string& name, uint32_t address, uint32_t kind, uint16_t code, const char* text);
  // One host entry of the given kind per address of the name not listed yet in this cycle (from
  // index first on), up to kMaxAddressesPerTry in all, or one entry without address.
  void AddAddresses(const std::string& name, uint32_t kind, size_t first);
  size_t AddressCount(size_t first) const;

  DeliveryServices& m_services;
  NameResolve m_resolver;
  SMTPSender* m_sender;
  SmartRef<MailSession> m_job;
  std::shared_ptr<const VirtualAgentParameters> m_settings;
  bool m_counted = false;
  bool m_finishedLocally = false;  // the last local delivery finished the job in its own commit
  bool m_lookupDeferred = false;   // a lookup of this cycle failed for now: no address is no failure
  bool m_early = false;            // taken before its due time (a flush): a failure for now counts no try
  StoreTime m_dueTime = 0;         // the job's due time when it was taken
  const ThreadHandleRef m_workerEnd = std::make_shared<ThreadEndSignal>();
};
