// The dial-up send-out (see DialupSendOut.h).
#include "Ostrel/services/DialupSendOut.h"

#include <atomic>
#include <exception>
#include <vector>

#include "DnsQuestions.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "OutgoingQueueBase.h"
#include "SystemFlags.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/SMTPClient.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/delivery/SiteDeliveryServices.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {
const char* Text(const char* t) { return t ? t : ""; }
// The smart host's refusal of the site's login has been told (once until a login is taken).
std::atomic<bool> g_loginRefusalTold{false};
}  // namespace

DialupSendOut::DialupSendOut(VirtualAgent& site) : ServiceThread(site) {}
DialupSendOut::~DialupSendOut() = default;

void DialupSendOut::SetUpstream(const char* host, uint16_t port) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_host = IsBlank(host) ? "" : host;
  m_port = port;
}

int32_t DialupSendOut::PendingCount() { return Site().UpstreamQueue().CountPending(); }

int DialupSendOut::ResetInProgress() { return Site().UpstreamQueue().ResetInProgressLocked(); }

void DialupSendOut::Stop() {
  ServiceThread::Stop();
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_socket) m_socket->Disconnect();
  }
  m_done.Set();
}

void DialupSendOut::EndPass() {
  m_passEnded.store(true);
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_socket) m_socket->Disconnect();
}

void DialupSendOut::run() {
  while (!ShouldStop()) {
    WaitForWake(QV_INFINITE);
    if (ShouldStop()) break;
    m_passEnded.store(false);
    try {
      SendAll();
    } catch (const std::exception& e) {
      TraceLog(TRACE_DIALUP_SENDER, TRACE_ERROR, "Abnormal stopped (%s)", e.what());
    }
    m_done.Set();
  }
  m_done.Set();
}

int DialupSendOut::ConnectUpstream() {
  std::string host;
  uint16_t port;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_socket.Reset();
    host = m_host;
    port = m_port;
    if (host.empty()) return -1;
    m_socket = SmartRef<SocketObject>(new SocketObject());
  }
  SocketObject* s = m_socket.Get();
  // A stop or the pass's end meets the lookup too, before there is a socket to disconnect.
  s->SetGoOn([this] { return !ShouldStop() && !m_passEnded.load(); });
  std::vector<uint32_t> addresses;
  if (ShouldStop() || m_passEnded.load() ||
      AskAddressesWithin(DnsQuestion::kDialupHost, *s, host.c_str(), addresses) != kDnsFound ||
      s->ConnectAny(addresses, port) != 0) {
    TraceLog(TRACE_DIALUP_SENDER, TRACE_ERROR, "Cannot reach outgoing mail server <%s:%d> for dialup system (%d)",
             host.c_str(), port, s->LastError());
    std::lock_guard<std::mutex> hold(m_mutex);
    m_socket.Reset();
    return -1;
  }
  int code = 0;
  const int r = ConnectAndGreet(s, nullptr, 0, port, true, &code);
  if (r != 0) {
    s->Disconnect();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_socket.Reset();
  }
  return r;
}

int DialupSendOut::Quit() {
  SmartRef<SocketObject> s;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    s = m_socket;
  }
  if (!s) return -1;
  if (s->WriteText("QUIT\r\n", true) < 0) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Socket error: %d", s->LastError());
  } else {
    int digit = 0;
    ReadSMTPReply(s.Get(), &digit, nullptr, nullptr);
  }
  s->Disconnect();
  std::lock_guard<std::mutex> hold(m_mutex);
  m_socket.Reset();
  return 0;
}

int DialupSendOut::SendAll() {
  if (ServerStopping.load()) return 0;
  OutgoingQueueBase& queue = Site().UpstreamQueue();
  const int32_t pending = PendingCount();
  if (pending == 0) return 1;
  if (ConnectUpstream() != 0) {
    Quit();
    return 0;
  }
  std::string host;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    host = m_host;
  }
  m_resetNext = false;
  // A record that cannot be taken or loaded is passed over (it stays taken until the next session);
  // failures in a row beyond what was waiting mean the table itself fails.
  int32_t failures = 0;
  while (!ServerHalted.load() && !ShouldStop() && !m_passEnded.load()) {
    SmartRef<MailSession> job(new MailSession());
    const int taken = queue.TakeNext(*job);
    if (taken == 1) break;
    int loaded = taken;
    if (loaded == 0) loaded = Site().ArchiveTable().LoadSessionInfo(*job);
    if (loaded != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Error fillup related data [%d]", loaded);
      if (++failures > pending) break;
      continue;
    }
    failures = 0;
    job->destDomain = host;
    job->AddDestHost();
    bool stop = true;
    try {
      stop = SendOne(*job);
    } catch (const std::exception& e) {
      TraceLog(TRACE_DIALUP_SENDER, TRACE_ERROR, "Abnormal stopped (%s)", e.what());
    }
    if (stop) break;
  }
  Quit();
  return 1;
}

bool DialupSendOut::SendOne(MailSession& job) {
  SmartRef<SocketObject> s;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    s = m_socket;
  }
  // A job that never reached the server (no connection, or the RSET that readies the connection
  // failed) was not tried: it stays taken, uncharged and without a reply recorded, and waits for the
  // next session; the connection counts as lost.
  if (!s) return true;
  if (m_resetNext) {
    int code = 0;
    const int r = SendRset(s.Get(), nullptr, &code);
    if (r != 0) {
      TraceLog(TRACE_DIALUP_SENDER, TRACE_WARNING, "RSET before the next message: %s %d: pass ended",
               r < 0 ? "network error" : "reply", code);
      return true;
    }
    m_resetNext = false;
  }
  int result = kSMTPNetworkError;
  bool open = false;
  {
    auto settings = Site().Settings();
    SmartHostLogin login;
    const bool auth = (uint32_t(settings->SystemFlags) & kSysFlagSmartHostAuth) != 0;
    if (auth) login = {Text(settings->SmartHostUsername), Text(settings->SmartHostPassword)};
    int code = 250;
    // Each transaction on the kept connection has the overall limit of a delivery session.
    SMTPSessionLimit limit(SMTPSessionLimit::ForSocket(s.Get()));
    const int r = SendTransaction(s.Get(), &job, false, auth ? &login : nullptr, &code, &open);
    result = ClassifySMTPResult(r, code);
  }
  if (result == kSMTPLoginRefused) {
    // The site's own login is wrong, not this message: the job stays queued with no try counted
    // (given back at the next session's start), and the pass ends, as every job would fail alike.
    const DestSMTPHostInfo* host = job.CurrentHost();
    TellSmartHostLoginRefused(Site(), g_loginRefusalTold,
                              host && !host->history.empty() ? host->history.back().text.c_str() : "");
    return true;
  }
  // A transaction cut by the end of the session's time is no try of the job's.
  if (result != kSMTPDelivered && m_passEnded.load()) return true;
  if (result == kSMTPDelivered) {
    if (uint32_t(Site().Settings()->SystemFlags) & kSysFlagSmartHostAuth) g_loginRefusalTold.store(false);
    Finish(job);
    // A connection lost after the accepted message ends the pass: the next job would fail on it.
    return !open;
  }
  m_resetNext = true;
  if (result == kSMTPPermanent) job.marks[1] = 1;
  RetryOrFail(job);
  // A refusal for now concerns this recipient only: the next job follows after RSET.
  return result == kSMTPNetworkError;
}

void DialupSendOut::RetryOrFail(MailSession& job) {
  const uint32_t maxRetries = uint32_t(Site().Settings()->MAXSendRetry);
  ++job.retries;
  if (job.retries == maxRetries / 2) {
    job.marks[2] = 1;
    job.ClearHostHistories();
    job.AddHostHistory(400, "Warning. Unsuccessful delivery. Will retry later.");
  }
  if (job.retries > maxRetries || job.marks[1] || job.marks[2]) {
    FailureStep(job);
    if (!job.marks[2]) return;
  }
  if (Site().UpstreamQueue().UpdateRetries(job) != 0) {
    TraceLog(TRACE_DIALUP_SENDER, TRACE_WARNING, "Resend failure");
    job.AddHostHistory(550, "Internal error. Stop further processing.");
    job.marks[2] = 0;
    FailureStep(job);
    return;
  }
  TraceLog(TRACE_DIALUP_SENDER, TRACE_WARNING, "Cannot deliver email to <%s@%s>, this is the %ld tries",
           Text(job.receiver.LocalPart()), Text(job.receiver.Host()), long(job.retries));
}

void DialupSendOut::FailureStep(MailSession& job) {
  if (job.noticeWanted && !job.sender.IsEmpty()) {
    TraceLog(TRACE_DIALUP_SENDER, TRACE_WARNING, "Send error notification to <%s@%s>", Text(job.sender.LocalPart()),
             Text(job.sender.Host()));
    auto settings = Site().Settings();
    FailedMessage notice(job, uint32_t(settings->BouncedAttachmentThreshold), Site().PrimaryLocalAddress().value_or(0));
    if (notice.ComposeForJob() == 0) {
      const int stored =
          Site().MessageService().StoreReceivedMessage(notice.HeaderFlags(), 0, notice.Envelope(), 'A');
      if (stored == 0)
        Site().Sender().Wake();
      else if (stored != MainMsgService::kAlreadyStored)
        notice.Id().DeleteFile();
    }
  }
  if (!job.marks[2]) Finish(job);
}

void DialupSendOut::Finish(MailSession& job) {
  TraceLog(TRACE_DIALUP_SENDER, TRACE_INFO, "End send to %s@%s", Text(job.receiver.LocalPart()),
           Text(job.receiver.Host()));
  if (Site().UpstreamQueue().RemoveSent(job) == 0) Site().MessageService().ReleaseOne(job.id);
}
