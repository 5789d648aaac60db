// The delivery session: routing cycles, host resolution, the walk over the hosts and the three
// endings of a job.
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "DnsQuestions.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/JobRounds.h"
#include "Ostrel/delivery/SMTPClient.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/StatisticProfile.h"
#include "MainMsgService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

const char* const kDelivered = "Successuflly delivered.";
const char* const kForwardText = "Forward to another mailbox.";
const char* const kNoSuchHost = "Cannot reach to host. No such host";
const char* const kNullMX = "Recipient address has null MX. The domain accepts no mail.";

const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

ClientThread_SMTP_Send::ClientThread_SMTP_Send(DeliveryServices& services, SMTPSender* sender)
    : m_services(services), m_sender(sender) {}

ClientThread_SMTP_Send::~ClientThread_SMTP_Send() = default;

void ClientThread_SMTP_Send::Shutdown() {
  TCPClientThread::Shutdown();
  ReleaseJob();
}

void ClientThread_SMTP_Send::RunOnWorker() {
  ThreadMain();
  m_workerEnd->Signal();
}

void ClientThread_SMTP_Send::Abandon() {
  notifyGroup();
  m_workerEnd->Signal();
}

ThreadHandleRef ClientThread_SMTP_Send::WaitHandle() {
  ThreadHandleRef own = ThreadHandle();
  return own ? own : m_workerEnd;
}

void ClientThread_SMTP_Send::AttachJob(MailSession* job) {
  ReleaseJob();
  if (job) m_job = SmartRef<MailSession>::Share(job);
}

void ClientThread_SMTP_Send::ReleaseJob() { m_job.Reset(); }

void ClientThread_SMTP_Send::preRun() {
  if (StatisticCounter* counter = m_services.DeliveryCounter()) {
    counter->Enter(m_services.CurrentHour());
    m_counted = true;
  }
}

void ClientThread_SMTP_Send::postRun() {
  if (m_counted) m_services.DeliveryCounter()->Leave();
  m_counted = false;
}

int32_t ClientThread_SMTP_Send::RetryDelayMinutes(uint32_t priority, int32_t reSendInterval) {
  // PRIORITY 0 with the shortest intervals would give 0 or -1 minutes: the job would run again at
  // once and burn its tries. One minute is the least.
  // The interval is held to its range and the priority to 0..9, so the sum never overflows.
  const int32_t p = int32_t(std::min<uint32_t>(priority, kLastPriority));
  return std::max<int32_t>(1, p + SMTPSender::ResendIntervalMinutes(reSendInterval) - 4);
}

std::string ClientThread_SMTP_Send::DestinationOf(const char* host) {
  // An address literal of the server itself stays as it is: local delivery knows it as its own.
  const uint32_t literal = ParseAddressLiteral(host);
  if (literal != 0xFFFFFFFFu && m_services.IsLocalAddress(ntohl(literal))) return Text(host);
  std::string out;
  DescribeHostAddress(Text(host), out, DnsQuestion::kRecipientLiteralName);
  return out;
}

void ClientThread_SMTP_Send::run() {
  if (IsStopping() || !m_job) return;
  MailSession& job = *m_job;
  m_settings = m_services.Settings();
  TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Sending <%08X%08X%08X> to <%s@%s>", job.id.MSGID1, job.id.MSGID2,
           job.id.MSGID3, Text(job.receiver.LocalPart()), Text(job.receiver.Host()));
  job.currentHost = -1;
  // A flush takes jobs before their time: such a try may deliver, but a failure for now is no try
  // of those the job is promised, one per retry interval.
  m_dueTime = job.nextSendTime;
  m_early = job.nextSendTime > StoreTimeNow();
  job.destDomain = DestinationOf(job.receiver.Host());
  // A copy queued by a forwarding mailbox goes on counting from the cycles of the job that queued it.
  int cycles = JobRounds::Carried(job.sendFlags);
  bool smartHost = false;
  if (IsStopping()) return;
  if (cycles > kMaxCycles) {
    job.AddDestHost();
    OnForwardLoop();
    return;
  }
  for (;;) {
    job.AddDestHost();
    job.rounds = cycles;
    int status = DeliverLocal(job.destDomain);
    if (status == kNotLocal) {
      status = SendViaRelay();
      if (status == kRelay) smartHost = true;
    }
    RecordStatus(status);
    const int next = HandleStatus(status);
    if (next == kJobEnded) return;
    if (next != kAnotherCycle) {
      InitResolver();
      const size_t before = job.destHosts.size();
      m_lookupDeferred = false;
      if (next == kByAddress) {
        ResolveAddress(job.destDomain);
      } else if (ResolveMX(job.destDomain) == kNoMailHosts) {
        ResolveAddress(job.destDomain);
      }
      if (job.destHosts.size() == before) {
        job.AddHostHistory(520, kNoSuchHost);
      } else {
        status = DeliverToHosts(before, job.destHosts.size(), smartHost);
        if (IsStopping()) return;  // the job stays taken until the queue gives it back
        if (HandleStatus(status) == kJobEnded) return;
      }
    }
    if (++cycles > kMaxCycles) {
      OnForwardLoop();
      return;
    }
    smartHost = false;
    if (IsStopping()) return;
  }
}

void ClientThread_SMTP_Send::OnForwardLoop() {
  MailSession& job = *m_job;
  TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Forward-looping: <%s@%s> == <%s@%s>",
           Text(job.storedReceiver.LocalPart()), Text(job.storedReceiver.Host()),
           Text(job.receiver.LocalPart()), Text(job.receiver.Host()));
  job.AddHostHistory(500, "Forward-looping. Cancel further delivery.");
  OnPermanentFailure();
}

void ClientThread_SMTP_Send::RecordStatus(int status) {
  MailSession& job = *m_job;
  switch (status) {
    case kNotLocal:
      return;
    case kDeliveredLocally:
    case kQueued:
      job.AddHostHistory(200, kDelivered);
      return;
    case kNotAllowed:
      job.AddHostHistory(553, "Requested action not taken: mailbox name not allowed.");
      return;
    case kForwarded:
    case kRelay:
      job.AddHostHistory(251, kForwardText);
      return;
    case kDeliveredRemotely:
      job.AddHostHistory(200, "Successuflly delivered to destination host.");
      return;
    case kTemporaryFailure:
      job.AddHostHistory(449, "Temporary error. Try again later.");
      return;
    case kWaitsTurn:
    case kSiteSettingFailure:
      return;
    case kMailboxError:
      job.AddHostHistory(559, "Local mailbox processing error.");
      return;
    case kPermanentFailure:
      job.AddHostHistory(549, "Permanent error. Cancel further delivery.");
      return;
    default:
      job.AddHostHistory(550, kSMTPInternalErrorText);
      return;
  }
}

int ClientThread_SMTP_Send::HandleStatus(int status) {
  switch (status) {
    case kDeliveredLocally:
    case kQueued:
    case kDeliveredRemotely:
      OnDelivered();
      return kJobEnded;
    case kNotAllowed:
    case kMailboxError:
    case kPermanentFailure:
    case -1:
      OnPermanentFailure();
      return kJobEnded;
    case kForwarded:
      m_job->destDomain = DestinationOf(m_job->receiver.Host());
      return kAnotherCycle;
    case kRelay:
      m_job->destDomain = m_job->relayHost;
      return kByAddress;
    case kTemporaryFailure:
      OnTemporaryFailure();
      return kJobEnded;
    case kWaitsTurn:
      OnWaitsTurn();
      return kJobEnded;
    case kSiteSettingFailure:
      OnSiteSettingFailure();
      return kJobEnded;
    default:
      return kNetworkDelivery;
  }
}

int ClientThread_SMTP_Send::DeliverLocal(const std::string& domain) {
  // The domain decides whether the job stays here (a relay host may be one of our domains); local
  // delivery then takes the job's current recipient.
  // A delivery into a mailbox may finish the job in its own commit.
  m_finishedLocally = false;
  try {
    return m_services.DeliverIfLocalAndFinish(domain.c_str(), *m_job, &m_finishedLocally);
  } catch (...) {
    TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Exception: Resolve User");
    // A job finished already is delivered; it must not be ended a second time.
    return m_finishedLocally ? kDeliveredLocally : -1;
  }
}

int ClientThread_SMTP_Send::SendViaRelay() {
  const VirtualAgentParameters& settings = *m_settings;
  switch (settings.OperatingMode) {
    case 1:
      if (m_services.CanDial()) return m_services.QueueUpstream(*m_job) == 0 ? kQueued : -1;
      m_job->AddHostHistory(553, "Bad dialup setting.");
      TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Bad dialup setting.");
      return -1;
    case 2:
      TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Send to smarthost %s", Text(settings.OutgoingSMTP));
      if (IsBlank(settings.OutgoingSMTP)) {
        TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Cannot connect to smarthost %s", Text(settings.OutgoingSMTP));
        return -1;
      }
      m_job->relayHost = settings.OutgoingSMTP;
      return kRelay;
    default:
      return kNotLocal;
  }
}

void ClientThread_SMTP_Send::InitResolver() {
  if (uint32_t(m_settings->SystemFlags) & kSysFlagExplicitDns) {
    const uint32_t server = uint32_t(m_settings->DNSAddress);
    m_resolver.Init(&server);
  } else {
    m_resolver.Init(nullptr);
  }
}

void ClientThread_SMTP_Send::AddHost(const std::string& name, uint32_t address, uint32_t kind, uint16_t code,
                                     const char* text) {
  DestSMTPHostInfo host(name);
  host.address = address;
  host.kind = kind;
  if (code) host.AddHistory(code, text);
  m_job->destHosts.push_back(std::move(host));
}

int ClientThread_SMTP_Send::ResolveMX(const std::string& domain) {
  size_t added = 0;
  try {
    if (!m_resolver.IsAvailable()) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Find no valid DNS server(s).");
      return kNoMailHosts;
    }
    GarbageMXHosts hosts;
    const int r = AskMailHosts(DnsQuestion::kMailHosts, m_resolver, domain.c_str(), hosts);
    if (r < 0) {
      AddHost(domain, 0, DestSMTPHostInfo::CycleEntry, 421, kSMTPNetworkErrorText);
      m_lookupDeferred = true;
      return kMailHostsListed;
    }
    if (r > 0) {
      AddHost(domain, 0, DestSMTPHostInfo::CycleEntry, 421, "DNS server error. Cannot download valid MX information.");
      // Only an answer saying that the domain has no MX record sends the mail to its own address;
      // a lookup that failed (a server error, no answer, an answer that cannot be read) is tried
      // again later.
      if (r == kLookupNothing) return kNoMailHosts;
      m_lookupDeferred = true;
      return kMailHostsListed;
    }
    // A domain whose only MX is the root name (a null MX) accepts no mail.
    if (!hosts.hosts.empty() &&
        std::all_of(hosts.hosts.begin(), hosts.hosts.end(), [](const MXHost& mx) { return mx.rootExchange; })) {
      AddHost(domain, 0, DestSMTPHostInfo::CycleEntry, 556, kNullMX);
      return kMailHostsListed;
    }
    // In MX order, each name once, until kMaxAddressesPerTry distinct addresses are listed: a zone
    // of many records (or many names of one address) makes no more connections than that.
    const size_t first = m_job->destHosts.size();
    std::vector<std::string> names;
    for (const MXHost& mx : hosts.hosts) {
      if (mx.type != kDnsTypeMX || mx.target.empty()) continue;
      if (std::find(names.begin(), names.end(), Lower(mx.target)) != names.end()) continue;
      if (names.size() >= kMaxMxNamesPerTry || AddressCount(first) >= kMaxAddressesPerTry) break;
      names.push_back(Lower(mx.target));
      AddAddresses(mx.target, DestSMTPHostInfo::FromMx, first);
      ++added;
    }
  } catch (...) {
    TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Exception while resolving the MX hosts of %s", domain.c_str());
    m_lookupDeferred = true;
    if (added == 0) AddHost(domain, 0, DestSMTPHostInfo::CycleEntry, 421, kSMTPNetworkErrorText);
    return kMailHostsListed;
  }
  // The domain has MX records: its own address is never used, even when none of them is usable.
  if (added == 0) AddHost(domain, 0, DestSMTPHostInfo::CycleEntry, 520, kNoSuchHost);
  return kMailHostsListed;
}

size_t ClientThread_SMTP_Send::AddressCount(size_t first) const {
  size_t n = 0;
  for (size_t i = first; i < m_job->destHosts.size(); ++i) n += m_job->destHosts[i].address != 0;
  return n;
}

void ClientThread_SMTP_Send::AddAddresses(const std::string& name, uint32_t kind, size_t first) {
  std::vector<uint32_t> addresses;
  std::vector<std::string> names;
  const int r = AskAddresses(DnsQuestion::kMailHostAddress, name.c_str(), addresses, names);
  if (r == kDnsFound && !addresses.empty()) {
    std::vector<DestSMTPHostInfo>& hosts = m_job->destHosts;
    for (uint32_t address : addresses) {
      if (AddressCount(first) >= kMaxAddressesPerTry) break;
      const bool listed = std::any_of(hosts.begin() + std::ptrdiff_t(first), hosts.end(),
                                      [address](const DestSMTPHostInfo& h) { return h.address == address; });
      if (!listed) AddHost(name, address, kind, 0, nullptr);
    }
    return;
  }
  if (r != kDnsFailed) {  // no such host, or no address for it
    AddHost(name, 0, DestSMTPHostInfo::CycleEntry, 520, kNoSuchHost);
    return;
  }
  // The lookup failed for now (no answer in time, a server failure): the host may well exist.
  AddHost(name, 0, DestSMTPHostInfo::CycleEntry, 421, kSMTPNetworkErrorText);
  m_lookupDeferred = true;
}

int ClientThread_SMTP_Send::ResolveAddress(const std::string& domain) {
  in_addr dotted{};
  if (inet_pton(AF_INET, domain.c_str(), &dotted) == 1) {
    AddHost(domain, ntohl(dotted.s_addr), DestSMTPHostInfo::FromAddressLookup, 0, nullptr);
    return 0;
  }
  AddAddresses(domain, DestSMTPHostInfo::FromAddressLookup, m_job->destHosts.size());
  return 0;
}

int ClientThread_SMTP_Send::DeliverToHosts(size_t first, size_t end, bool smartHost) {
  MailSession& job = *m_job;
  bool anyAddress = false;
  for (size_t i = first; i < end; ++i) anyAddress |= job.destHosts[i].address != 0;
  // No address at all: tried again later when a lookup failed only for now.
  if (!anyAddress) return m_lookupDeferred ? kTemporaryFailure : kPermanentFailure;
  // A relay host whose name is one of our domains is delivered here.
  if (const int local = DeliverLocal(job.destDomain); local != kNotLocal) return local;

  SmartHostLogin login;
  const bool auth = smartHost && (uint32_t(m_settings->SystemFlags) & kSysFlagSmartHostAuth);
  if (auth) login = {Text(m_settings->SmartHostUsername), Text(m_settings->SmartHostPassword)};

  int lowestMx = 9, lowestAddress = 9, result = kNotLocal;
  for (size_t i = first; i < end; ++i) {
    if (job.destHosts[i].address == 0) continue;
    if (IsStopping()) return kNotLocal;
    job.currentHost = int(i);
    DestSMTPHostInfo& host = job.destHosts[i];
    GetLocalTime(&host.attemptTime);
    if (m_services.IsLocalAddress(host.address)) {
      host.AddHistory(557, "Illegal local domain name in recipient address.");
      result = kPermanentFailure;
      break;
    }
    const int outcome = DeliverToAddress(Socket(), &job, htonl(host.address), kSMTPPort, auth ? &login : nullptr);
    if (outcome == kSMTPDelivered) {
      if (auth) m_services.SmartHostLoginTaken();
      return kDeliveredRemotely;
    }
    if (outcome == kSMTPLoginRefused) {
      // The site's own login is wrong, not the message: no other address would take it either.
      m_services.SmartHostLoginRefused(host.history.empty() ? "" : host.history.back().text.c_str());
      return kSiteSettingFailure;
    }
    // A host that failed without any 4xx or 5xx reply (an unexpected 2xx or 3xx) counts as a failed
    // exchange, so the job is retried rather than routed round again.
    if (host.worstCode / 100 == 2) host.AddHistory(421, kSMTPNetworkErrorText);
    const int cls = host.worstCode / 100;
    if (host.kind == DestSMTPHostInfo::FromMx) lowestMx = std::min(lowestMx, cls);
    if (host.kind == DestSMTPHostInfo::FromAddressLookup) lowestAddress = std::min(lowestAddress, cls);
    if (cls == 5) {
      result = kPermanentFailure;
      break;
    }
  }
  if (lowestMx == 4) return kTemporaryFailure;
  if (lowestMx == 5) return kPermanentFailure;
  if (lowestAddress == 4) return kTemporaryFailure;
  if (lowestAddress == 5) return kPermanentFailure;
  return result;
}

void ClientThread_SMTP_Send::OnDelivered() {
  MailSession& job = *m_job;
  TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Sent to <%s@%s> okay.", Text(job.receiver.LocalPart()),
           Text(job.receiver.Host()));
  if (!m_finishedLocally && m_services.FinishJob(job) != 0) HandBackJob(SMTPSender::Ending::Finish);
  ReleaseJob();
}

void ClientThread_SMTP_Send::HandBackJob(SMTPSender::Ending ending) {
  MailSession& job = *m_job;
  // The delivery itself is settled; only its record could not be written (a table error, a full
  // disk). The job stays taken and the sender writes the ending at a later pass; without a sender
  // the queue gives the job back at the next start.
  TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Cannot write the end of job %x <%08X%08X%08X>; kept for a later pass",
           job.jobId, job.id.MSGID1, job.id.MSGID2, job.id.MSGID3);
  if (m_sender) m_sender->HandBack(m_job, ending);
}

void ClientThread_SMTP_Send::OnTemporaryFailure() {
  MailSession& job = *m_job;
  const VirtualAgentParameters& settings = *m_settings;
  if (m_early && !job.marks[1]) {
    // Tried before its time (a flush): the job keeps its count and its planned time.
    job.nextSendTime = m_dueTime;
    if (m_services.RescheduleJob(job) != 0) HandBackJob(SMTPSender::Ending::Reschedule);
    TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Send to <%s@%s> error before its time: no try counted",
             Text(job.receiver.LocalPart()), Text(job.receiver.Host()));
    ReleaseJob();
    return;
  }
  ++job.retries;
  const DestSMTPHostInfo* current = job.CurrentHost();
  TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Send error [%d]", current ? current->worstCode : 0);
  const uint32_t maxRetries = uint32_t(settings.MAXSendRetry);
  if (job.retries == maxRetries / 2) {
    job.marks[2] = 1;
    job.ClearHostHistories();
    job.AddHostHistory(400, "Warning. Unsuccessful delivery. Will retry later.");
  }
  if (job.retries > maxRetries || job.marks[1] || job.marks[2]) {
    OnPermanentFailure();
    if (!job.marks[2]) return;
  }
  SYSTEMTIME next{};
  GetLocalTime(&next);
  SystemTimeAddMinutes(&next, RetryDelayMinutes(job.priority, settings.ReSendInterval));
  job.nextSendTime = SystemTimeToStoreTime(next);
  if (m_services.RescheduleJob(job) != 0) {
    // A local error is no reason to give the mail up: no notice, the job is retried as planned
    // once its new time and retry count can be written.
    HandBackJob(SMTPSender::Ending::Reschedule);
    ReleaseJob();
    return;
  }
  TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Send to <%s@%s> error, this is the %ld tries.",
           Text(job.receiver.LocalPart()), Text(job.receiver.Host()), long(job.retries));
  ReleaseJob();
}

void ClientThread_SMTP_Send::OnWaitsTurn() {
  // Nothing was done for the job: it is pending again shortly, with no try counted.
  MailSession& job = *m_job;
  job.nextSendTime = StoreTimeNow() + SMTPSender::kWaitTurnSeconds;
  if (m_services.RescheduleJob(job) != 0) HandBackJob(SMTPSender::Ending::Reschedule);
  ReleaseJob();
}

void ClientThread_SMTP_Send::OnSiteSettingFailure() {
  MailSession& job = *m_job;
  if (!m_early) job.nextSendTime = StoreTimeNow() + StoreTime(RetryDelayMinutes(job.priority, m_settings->ReSendInterval)) * 60;
  if (m_services.RescheduleJob(job) != 0) HandBackJob(SMTPSender::Ending::Reschedule);
  ReleaseJob();
}

void ClientThread_SMTP_Send::OnPermanentFailure() {
  SmartRef<MailSession> hold = m_job;
  MailSession& job = *hold;
  const bool warning = job.marks[2] != 0;
  // The warning is no final failure: a list member stays until the job fails for good.
  const char* title = job.listTitle && job.listTitle->IsTerminated() ? job.listTitle->Text() : nullptr;
  if (!warning && (job.sendFlags & 3) == 2 && !IsBlank(title)) {
    const int r = m_services.Unsubscribe(title, job.storedReceiver);
    TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "Cannot send email of list <%s> to <%s@%s>, deleted (%d)", title,
             Text(job.storedReceiver.LocalPart()), Text(job.storedReceiver.Host()), r);
  }
  if (job.noticeWanted) {
    FailedMessage notice(job, uint32_t(m_settings->BouncedAttachmentThreshold), m_services.PrimaryLocalAddress());
    try {
      if (PrepareFailureNotice(job, notice) == 0) {
        const int stored = m_services.StoreNotice(notice);
        if (stored == 0) {
          if (m_sender) m_sender->Wake();
        } else if (stored != MainMsgService::kAlreadyStored) {  // else the file is the stored record's
          notice.Id().DeleteFile();
        }
      }
    } catch (...) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Exception while storing the failure notice of <%08X%08X%08X>",
               job.id.MSGID1, job.id.MSGID2, job.id.MSGID3);
      if (!notice.Id().IsNull()) notice.Id().DeleteFile();
    }
  }
  if (!warning) {
    if (m_services.FinishJob(job) != 0) HandBackJob(SMTPSender::Ending::Finish);
    ReleaseJob();
  }
}

int ClientThread_SMTP_Send::PrepareFailureNotice(MailSession& job, FailedMessage& notice) {
  if (job.sender.IsEmpty()) return 1;
  if ((uint32_t(m_settings->SystemFlags) & kSysFlagNoForeignBounces) && !m_services.IsLocalDomain(job.sender))
    return 1;
  TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Send failure notification to <%s@%s>", Text(job.sender.LocalPart()),
           Text(job.sender.Host()));
  if (notice.ComposeForJob() != 0) return -1;  // Compose removed its file
  return 0;
}
