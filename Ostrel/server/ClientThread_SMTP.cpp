// ClientThread_SMTP: the session loop, the command dispatch, replies and the failed-command count,
// and the commands without a concern of their own (HELO, EHLO, RSET, VRFY, HELP, NOOP, QUIT).
#include "Ostrel/server/ClientThread_SMTP.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "NameResolve.h"
#include "Pause.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"

namespace {

// Shared by both sequence refusals in Dispatch, so an out-of-sequence DATA and any other
// out-of-sequence command get the same reply and both count as failed commands.
constexpr char kBadSequence[] = "503 Improper command sequence";

// Without a site agent this yields null. A session built on null services then gets no greeting:
// Session returns at once, and run only closes the connection.
std::shared_ptr<SMTPSessionServices> SiteServices() {
  SmartRef<VirtualAgent> agent = SiteAgent();
  if (!agent) return nullptr;
  return std::make_shared<SiteSMTPServices>(*agent);
}

}  // namespace

ClientThread_SMTP::ClientThread_SMTP() : ClientThread_SMTP(SiteServices()) {}

ClientThread_SMTP::ClientThread_SMTP(std::shared_ptr<SMTPSessionServices> services)
    : m_services(std::move(services)) {
  m_line[0] = 0;
  // A limit of zero or less from the services leaves the default of 40 failed commands.
  if (m_services) {
    const int32_t limit = m_services->MaxFailedCommands();
    if (limit > 0) m_errorLimit = limit;
  }
}

ClientThread_SMTP::~ClientThread_SMTP() = default;

void ClientThread_SMTP::Shutdown() { TCPClientThread::Shutdown(); }

// The session enters the statistics only when it has both services and a socket. m_counted makes
// postRun call SessionEnded exactly once, and only after SessionStarted.
void ClientThread_SMTP::preRun() {
  SocketObject* socket = Socket();
  if (!m_services || !socket) return;
  m_localHost = ntohl(socket->LocalAddressNet());
  m_services->SessionStarted(m_localHost);
  m_counted = true;
}

void ClientThread_SMTP::postRun() {
  // A session that ends in the middle of DATA removes the half-written message file, so no partial
  // message stays in the spool.
  if (m_inData) DeleteMessageFile();
  m_envelope.Reset();
  if (m_counted) {
    m_services->SessionEnded();
    m_counted = false;
  }
}

// CheckSystemEvent in the loop throws SystemEvent when the server stops. Either way the connection
// is then flushed and closed.
void ClientThread_SMTP::run() {
  try {
    Session();
  } catch (const SystemEvent&) {
    // the server stops: the session ends without a reply
  }
  CloseConnection();
}

bool ClientThread_SMTP::Stopping() { return IsStopping() || ServerStopping.load() || ServerHalted.load(); }

std::string ClientThread_SMTP::LocalDomain() const {
  // The first configured local domain, or the host name when none is configured.
  return LocalDomainList.empty() ? LocalHostName() : LocalDomainList.front();
}

std::string ClientThread_SMTP::PeerName() const { return m_peerName.empty() ? "unknown" : m_peerName; }

std::string ClientThread_SMTP::Dotted(uint32_t hostOrder) {
  char text[16];
  FormatAddress(hostOrder, text);
  return text;
}

std::string ClientThread_SMTP::AddressText(const EMailAddr& address) {
  return Format("%s@%s", address.LocalPart() ? address.LocalPart() : "", address.Host() ? address.Host() : "");
}

// The file is closed before it is deleted. m_inData is cleared even when there is no file, so
// postRun never retries.
void ClientThread_SMTP::DeleteMessageFile() {
  if (MessageFile* file = m_envelope.File()) {
    file->Close();
    file->Id().DeleteFile();
  }
  m_inData = false;
}

void ClientThread_SMTP::CloseConnection() {
  if (SocketObject* socket = Socket()) {
    socket->Flush();
    socket->Close();
  }
}

// ---- input ----

int ClientThread_SMTP::ReadCommandLine() {
  SocketObject* socket = Socket();
  if (!socket) return -1;
  return socket->ReadLine(m_line, kLineSize);
}

// ---- replies ----

int ClientThread_SMTP::Reply(const char* text) {
  // The caller passes the reply without a line end; CRLF is added here.
  TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", text);
  SocketObject* socket = Socket();
  std::string line = text;
  line += "\r\n";
  if (!socket || socket->WriteText(line.c_str(), true) != 0) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
    return kEndSession;
  }
  return 0;
}

int ClientThread_SMTP::ReplyCode(int code, const char* text) {
  char prefix[8];
  // Pads the code to three digits and adds a blank, so 250 becomes "250 " in front of the text.
  std::snprintf(prefix, sizeof prefix, "%03d ", code);
  TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s%s]", prefix, text);
  SocketObject* socket = Socket();
  std::string line = prefix;
  line += text;
  line += "\r\n";
  if (!socket || socket->WriteText(line.c_str(), true) != 0) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
    return kEndSession;
  }
  return 0;
}

int ClientThread_SMTP::ReplyError(const char* text) {
  // A failed send ends the session at once, without counting the command.
  if (Reply(text) < 0) return kEndSession;
  return CountError();
}

int ClientThread_SMTP::ReplyError(int code, const char* text) {
  if (ReplyCode(code, text) < 0) return kEndSession;
  return CountError();
}

int ClientThread_SMTP::CountError() {
  // The count runs for the whole session, and RSET does not clear it. With the limit at 40, the
  // 40th failed command raises the count to 40, which is not below 40. The session then pauses
  // kErrorLimitPause and ends.
  if (++m_errorCount < m_errorLimit) return 0;
  SystemPause(kErrorLimitPause);
  return kEndSession;
}

// ---- the session ----

void ClientThread_SMTP::Session() {
  SocketObject* socket = Socket();
  if (!m_services || !socket) return;
  m_state = kStart;
  m_peerNet = PeerAddressNet();
  // The address is kept twice: as received for PeerAddressNet's callers and in host order for
  // tracing and policy.
  m_peerHost = ntohl(m_peerNet);

  // The lookup result is kept so that OnMail can tell a failed lookup (421) from a missing name
  // (500).
  m_peerNameLookup = m_services->LookupPeerName(m_peerHost, m_peerName, m_peerNameConfirmed);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Connection from %s, %s",
           m_peerName.empty() ? "(unknown)" : m_peerName.c_str(), Dotted(m_peerHost).c_str());

  m_policy.SetPeer(m_peerHost, m_peerName, m_peerNameConfirmed);
  m_services->ClassifyPeer(m_policy, m_blockReason);
  if (!m_policy.notListed) TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "The other party is blocked by RBL service.");

  // If the greeting cannot be sent, the session ends before any command is read.
  if (ReplyCode(220, Format("%s %s ESMTP Quorvex.3 TR0303", LocalDomain().c_str(), Dotted(m_localHost).c_str())
                         .c_str()) < 0)
    return;

  for (;;) {
    // Stop requests are checked before each read, so a stopping server ends the session between
    // commands.
    CheckSystemEvent();
    if (Stopping()) return;
    m_line[0] = 0;
    const int n = ReadCommandLine();
    if (n == -1) {
      TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket->LastError());
      return;
    }
    // A line longer than the buffer, or one with a NUL byte or a bare CR, is no command: acting on
    // the part read could act on a wrong argument. It is answered all the same, and traced only up
    // to its first CR.
    const bool refused = CommandLineRefused(m_line, n);
    // The line is cut at its first CR only for the trace. Dispatch never sees it as a command.
    if (refused) m_line[std::strcspn(m_line, "\r")] = 0;
    int number = kSMTPBlank;
    const char* args = "";
    const SMTPCommandEntry* command = FindSMTPCommand(m_line, &number, &args);
    // Credentials never reach the trace: an AUTH line shows its mechanism only.
    if (number == kSMTPAuth) {
      // Only the four letters of the command word and the mechanism up to the first blank are
      // kept, so "AUTH LOGIN dXNlcg==" is traced as "[AUTH LOGIN]".
      std::string shown(SkipBlanks(m_line), 4);
      if (*args) shown += " " + std::string(args, std::strcspn(args, " \t"));
      TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", shown.c_str());
    } else {
      TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", m_line);
    }
    if (refused) {
      // With no table entry, InSequence passes, and the default branch answers 500 and counts a
      // failed command.
      command = nullptr;
      number = kSMTPUnknown;
    }
    // Blank lines are neither answered nor counted as failed commands.
    if (number == kSMTPBlank) continue;  // a line of blanks gets no reply
    if (Dispatch(command, number, args) < 0) return;
  }
}

bool ClientThread_SMTP::InSequence(const SMTPCommandEntry* command) const {
  return !command || (command->states & SMTPStateBit(m_state));
}

int ClientThread_SMTP::Dispatch(const SMTPCommandEntry* command, int number, const char* args) {
  // The class checks run before the sequence check. A refused class is therefore turned away at
  // MAIL even when MAIL comes out of sequence.
  if (number == kSMTPMail) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Incomming connection is class %d", m_policy.classNumber);
    // The blocklist did not answer and its answer decides the class: no class is refused or
    // served for good on a guess; the peer comes back.
    if (m_policy.blocklistUndecided) {
      Reply("421 Cannot check your address against the blocklist now, try again later");
      return kEndSession;
    }
    if (m_policy.policy.flags & kClassRefuseAll) {
      Reply(Format("551 ESMTP Quorvex.3 daemon. You're blocked. %s", m_blockReason.c_str()).c_str());
      return kEndSession;
    }
  }
  // After DATA, in sequence or not, the transaction starts afresh.
  if (number == kSMTPData) {
    // The reset runs after the DATA handler has returned, whatever its result, so the state is
    // back to kGreeted for the next MAIL.
    const int result = InSequence(command) ? OnData(args) : ReplyError(kBadSequence);
    ResetTransaction();
    return result;
  }
  if (!InSequence(command)) return ReplyError(kBadSequence);
  switch (number) {
    case kSMTPHelo:
      return OnHelo(args);
    case kSMTPEhlo:
      return OnEhlo(args);
    case kSMTPMail:
      return OnMail(args);
    case kSMTPRcpt:
      return OnRcpt(args);
    case kSMTPRset:
      // RSET is not counted as a failure and leaves m_rcptCount as it is, so the recipient limit
      // still covers the whole session.
      ResetTransaction();
      return Reply("250 Reset OK");
    case kSMTPVrfy:
      return OnVrfy(args);
    case kSMTPHelp:
      return OnHelp(args);
    case kSMTPNoop:
      return Reply("250 No Operation");
    case kSMTPQuit:
      // The send result does not matter here, because the session ends either way.
      Reply("221 Goodbye");
      return kEndSession;
    case kSMTPAuth:
      return OnAuth(args);
    default:
      return ReplyError(500, "Error command");
  }
}

// Clears only per-transaction state. The error count, the recipient count, m_authUser and the
// mailbox cache survive; NamedBefore clears that cache when a new first recipient arrives.
void ClientThread_SMTP::ResetTransaction() {
  m_envelope.Reset();
  m_inData = false;
  m_nullSender = false;
  m_policy.ruleFlags = 0;
  m_policy.authenticated = 0;
  // Restoring kNoSpace lets the next transaction's quota checks find their own smallest mailbox.
  m_smallestSpace = kNoSpace;
  m_smallestMailbox.clear();
  m_state = kGreeted;
}

int ClientThread_SMTP::OnHelo(const char* args) {
  (void)args;
  // The argument is not checked, and any state returns to kGreeted without clearing the envelope.
  m_state = kGreeted;
  return Reply(
      Format("250 %s Hello, %s %s", LocalHostName().c_str(), PeerName().c_str(), Dotted(m_peerHost).c_str())
          .c_str());
}

int ClientThread_SMTP::OnEhlo(const char* args) {
  (void)args;
  m_state = kGreeted;
  if (Reply(Format("250-%s Hello, %s %s", LocalHostName().c_str(), PeerName().c_str(),
                   Dotted(m_peerHost).c_str())
                .c_str()) < 0)
    return kEndSession;
  // The "250-" line before it is a continuation line. This final line advertises LOGIN, the only
  // mechanism OnAuth accepts.
  return Reply("250 AUTH LOGIN");
}

int ClientThread_SMTP::OnVrfy(const char* args) {
  (void)args;
  // VRFY is always refused, but not as a failed command, so it never brings the session closer to
  // its error limit.
  return Reply("502 Access Denied");
}

int ClientThread_SMTP::OnHelp(const char* args) {
  (void)args;
  return ReplyCode(250, "HELO MAIL FROM RCPT TO DATA VRFY");
}
