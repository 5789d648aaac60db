// ClientThread_SMTP: the SMTP server session.
#include "Ostrel/server/ClientThread_SMTP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "Base64.h"
#include "MIMEMail.h"
#include "MainMsgService.h"
#include "MappedFile.h"
#include "NameResolve.h"
#include "POBox.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/SMTPDataReceiver.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ContentManager.h"

namespace {

constexpr char kInternalError[] = "Requested command terminated by internal processing error";
constexpr char kBadSequence[] = "503 Improper command sequence";

// The command verbs and their numbers.
struct SMTPCommand {
  const char* verb;
  int number;
};
constexpr SMTPCommand SMTPCommandTable[] = {
    {"HELO", 0}, {"EHLO", 12}, {"MAIL", 1}, {"RCPT", 2}, {"DATA", 3},  {"RSET", 4},
    {"VRFY", 5}, {"HELP", 6},  {"NOOP", 7}, {"QUIT", 8}, {"AUTH", 13},
};
constexpr size_t kMaxVerb = 49;

// Header flags of the archive from the receiver's found-fields mask.
uint32_t HeaderFlags(uint32_t found) {
  struct Map {
    uint32_t field;
    uint32_t flag;
  };
  constexpr Map kMap[] = {
      {SMTPDataReceiver::kMessageId, 0x01},       {SMTPDataReceiver::kReplyTo, 0x02},
      {SMTPDataReceiver::kReturnPath, 0x04},      {SMTPDataReceiver::kReturnReceiptTo, 0x08},
      {SMTPDataReceiver::kSubject, 0x10},         {SMTPDataReceiver::kTo, 0x20},
      {SMTPDataReceiver::kXPriority, 0x40},       {SMTPDataReceiver::kFrom, 0x80},
  };
  uint32_t flags = 0;
  for (const Map& m : kMap)
    if (found & m.field) flags |= m.flag;
  return flags;
}

std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string Dotted(uint32_t hostOrder) {
  char text[16];
  FormatAddress(hostOrder, text);
  return text;
}

std::string AddressText(const EMailAddr& address) {
  return Format("%s@%s", address.LocalPart() ? address.LocalPart() : "", address.Host() ? address.Host() : "");
}

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool ContainsNoCase(const std::u16string& text, const std::u16string& part) {
  if (part.empty()) return false;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char16_t a, char16_t b) { return LowerAscii(a) == LowerAscii(b); });
  return it != text.end();
}

// The folder entry of a new file reaches the disk only with an fsync of the folder.
int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0 ? 0 : -1;
}

ConnectionClassLists ClassLists(VirtualAgent& agent) {
  ConnectionClassLists lists;
  lists.classA = &agent.ClassAFilter();
  lists.classB = &agent.ClassBFilter();
  lists.classD = &agent.ClassDFilter();
  lists.classifiedDomains = &agent.ClassifiedDomains();
  return lists;
}

}  // namespace

ClientThread_SMTP::ClientThread_SMTP() {
  m_line[0] = 0;
  if (VirtualAgent* agent = GlobalVirtualAgent.Get()) {
    auto settings = agent->Settings();
    if (settings && settings->MaxTranscationError > 0) m_errorLimit = settings->MaxTranscationError;
  }
}

ClientThread_SMTP::~ClientThread_SMTP() = default;

void ClientThread_SMTP::Shutdown() { TCPClientThread::Shutdown(); }

void ClientThread_SMTP::preRun() {
  VirtualAgent* agent = GlobalVirtualAgent.Get();
  SocketObject* socket = Socket();
  if (!agent || !socket) return;
  m_localHost = ntohl(socket->LocalAddressNet());
  agent->AddLocalAddress(m_localHost);
  StatisticProfile& stats = agent->Statistics();
  stats.SMTPServerSessions().Enter(stats.CurrentHour());
  m_counted = true;
}

void ClientThread_SMTP::postRun() {
  if (m_inData) DeleteMessageFile();
  m_envelope.Reset();
  if (m_counted) {
    if (VirtualAgent* agent = GlobalVirtualAgent.Get()) agent->Statistics().SMTPServerSessions().Leave();
    m_counted = false;
  }
}

void ClientThread_SMTP::run() {
  try {
    Session();
  } catch (const SystemEvent&) {
    // the server stops: the session ends without a reply
  }
}

bool ClientThread_SMTP::Stopping() { return IsStopping() || ServerStopping.load() || ServerHalted.load(); }

std::string ClientThread_SMTP::LocalDomain() const {
  return LocalDomainList.empty() ? LocalHostName : LocalDomainList.front();
}

std::string ClientThread_SMTP::PeerName() const { return m_peerName.empty() ? "unknown" : m_peerName; }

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

int ClientThread_SMTP::ReadInputByte() {
  if (m_inputPos == m_inputEnd) {
    SocketObject* socket = Socket();
    if (!socket) return -1;
    const int n = socket->ReceiveSome(m_input, sizeof m_input);
    if (n <= 0) return -1;
    m_inputPos = 0;
    m_inputEnd = static_cast<size_t>(n);
  }
  return m_input[m_inputPos++];
}

int ClientThread_SMTP::ReadCommandLine() {
  int count = 0;
  bool tooLong = false;
  for (;;) {
    int c = ReadInputByte();
    if (c < 0) {
      m_line[count] = 0;
      return -1;
    }
    if (m_skipLF) {
      m_skipLF = false;
      if (c == '\n') continue;
    }
    if (c == '\n') break;
    if (c == '\r') {
      m_skipLF = true;
      break;
    }
    if (tooLong) continue;
    if (c == 8 || c == 127) {  // backspace and DEL edit the line of a typing user
      if (count > 0) --count;
      continue;
    }
    if (count < kLineSize - 1)
      m_line[count++] = static_cast<char>(c);
    else
      tooLong = true;
  }
  m_line[count] = 0;
  return tooLong ? -2 : count;
}

// ---- replies ----

int ClientThread_SMTP::Reply(const char* text) {
  TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", text);
  SocketObject* socket = Socket();
  std::string line = text;
  line += "\r\n";
  if (!socket || socket->WriteText(line.c_str(), true) != 0) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
    return -1;
  }
  return 0;
}

int ClientThread_SMTP::ReplyCode(int code, const char* text) {
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%03d ", code);
  TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s%s]", prefix, text);
  SocketObject* socket = Socket();
  std::string line = prefix;
  line += text;
  line += "\r\n";
  if (!socket || socket->WriteText(line.c_str(), true) != 0) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
    return -1;
  }
  return 0;
}

int ClientThread_SMTP::CountError() {
  if (++m_errorCount < m_errorLimit) return 0;
  SystemPause(kErrorLimitPause);
  CloseConnection();
  return -1;
}

// ---- the session ----

void ClientThread_SMTP::Session() {
  VirtualAgent* agent = GlobalVirtualAgent.Get();
  SocketObject* socket = Socket();
  if (!agent || !socket) return;
  m_state = kStart;
  m_peerNet = PeerAddressNet();
  m_peerHost = ntohl(m_peerNet);

  LookupPeerHostName(m_peerHost, m_peerName, m_peerNameConfirmed);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Connection from %s, %s",
           m_peerName.empty() ? "(unknown)" : m_peerName.c_str(), Dotted(m_peerHost).c_str());

  m_policy.SetPeer(m_peerHost, m_peerName, m_peerNameConfirmed);
  m_policy.ClassifyPeer(ClassLists(*agent), &agent->Blocklists(), m_blockReason);
  if (!m_policy.notListed) TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "The other party is blocked by RBL service.");

  if (ReplyCode(220, Format("%s %s ESMTP Quorvex.3 TR0303", LocalDomain().c_str(), Dotted(m_localHost).c_str())
                         .c_str()) < 0)
    return;

  for (;;) {
    CheckSystemEvent();
    if (Stopping()) return;
    m_line[0] = 0;
    const int n = ReadCommandLine();
    if (n == -1) {
      TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket->LastError());
      return;
    }
    const char* line = SkipBlanks(m_line);
    // Credentials never reach the trace: an AUTH line shows its mechanism only.
    if (line && strncasecmp(line, "AUTH", 4) == 0 && (line[4] == 0 || line[4] == ' ' || line[4] == '\t')) {
      std::string shown(line, std::min<size_t>(std::strlen(line), 4));
      const char* mech = SkipBlanks(line + 4);
      if (mech) shown += " " + std::string(mech, std::strcspn(mech, " \t"));
      TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", shown.c_str());
    } else {
      TraceLog(TRACE_SMTP_SERVER, TRACE_DETAIL, "[%s]", m_line);
    }
    if (n == -2) {  // longer than the line buffer
      if (ReplyCode(500, "Error command") < 0 || CountError() < 0) return;
      continue;
    }
    if (!line) continue;  // an empty line gets no reply

    size_t verbLength = std::strcspn(line, " \t");
    const char* args = line + verbLength;
    while (*args == ' ' || *args == '\t') ++args;
    int number = -1;
    if (verbLength <= kMaxVerb) {
      for (const SMTPCommand& command : SMTPCommandTable) {
        if (std::strlen(command.verb) == verbLength && strncasecmp(line, command.verb, verbLength) == 0) {
          number = command.number;
          break;
        }
      }
    }

    int result = 0;
    switch (number) {
      case 0:
        result = OnHelo(args);
        break;
      case 12:
        result = OnEhlo(args);
        break;
      case 1:
        if (m_policy.policy.flags & kClassRefuseAll) {
          Reply(Format("551 ESMTP Quorvex.3 daemon. You're blocked. %s", m_blockReason.c_str()).c_str());
          CloseConnection();
          return;
        }
        result = OnMail(args);
        break;
      case 2:
        result = OnRcpt(args);
        break;
      case 3:
        result = OnData(args);
        ResetTransaction();
        break;
      case 4:
        ResetTransaction();
        result = Reply("250 Reset OK");
        break;
      case 5:
        result = OnVrfy(args);
        break;
      case 6:
        result = OnHelp(args);
        break;
      case 7:
        result = Reply("250 No Operation");
        break;
      case 8:
        Reply("221 Goodbye");
        CloseConnection();
        return;
      case 13:
        result = OnAuth(args);
        break;
      default:
        result = ReplyCode(500, "Error command");
        if (result == 0) result = CountError();
        break;
    }
    if (result < 0) return;
  }
}

void ClientThread_SMTP::ResetTransaction() {
  m_envelope.Reset();
  m_inData = false;
  m_nullSender = false;
  m_policy.ruleFlags = 0;
  m_policy.authenticated = 0;
  m_smallestSpace = kNoSpace;
  m_smallestMailbox.clear();
  m_state = kGreeted;
}

int ClientThread_SMTP::OnHelo(const char* args) {
  (void)args;
  if (m_state != kStart && m_state != kGreeted) {
    if (Reply(kBadSequence) < 0) return -1;
    return CountError();
  }
  m_state = kGreeted;
  return Reply(Format("250 %s Hello, %s %s", LocalHostName.c_str(), PeerName().c_str(), Dotted(m_peerHost).c_str())
                   .c_str());
}

int ClientThread_SMTP::OnEhlo(const char* args) {
  (void)args;
  if (m_state != kStart && m_state != kGreeted) {
    if (Reply(kBadSequence) < 0) return -1;
    return CountError();
  }
  m_state = kGreeted;
  if (Reply(Format("250-%s Hello, %s %s", LocalHostName.c_str(), PeerName().c_str(), Dotted(m_peerHost).c_str())
                .c_str()) < 0)
    return -1;
  return Reply("250 AUTH LOGIN");
}

int ClientThread_SMTP::OnVrfy(const char* args) {
  (void)args;
  return Reply("502 Access Denied");
}

int ClientThread_SMTP::OnHelp(const char* args) {
  (void)args;
  return ReplyCode(250, "HELO MAIL FROM RCPT TO DATA VRFY");
}

const char* ClientThread_SMTP::FindArgument(const char* args) {
  const char* open = args ? std::strchr(args, '<') : nullptr;
  if (!open) Reply("501 Bad or missing parameter");
  return open;
}

int ClientThread_SMTP::OnMail(const char* args) {
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Incomming connection is class %d", m_policy.classNumber);
  if (m_state != kStart && m_state != kGreeted) {
    if (Reply(kBadSequence) < 0) return -1;
    return CountError();
  }
  // Peer rules: a host name counts only when it resolves back to the peer.
  if (m_peerNameConfirmed) m_policy.ruleFlags |= kRuleHostName;
  if (!m_policy.Passes(kClassRequireHostName)) {
    Reply("500 You must have a valid hostname for reverse lookup");
    CloseConnection();
    return -1;
  }
  if (m_policy.policy.flags & kClassRefuseAll) {
    Reply("502 Access Denied");
    CloseConnection();
    return -1;
  }

  const char* path = FindArgument(args);
  if (!path) return 0;
  switch (m_envelope.sender.SetPath(path)) {
    case EMailAddr::PathOk:
      break;
    case EMailAddr::PathSourceRoute:
      return Reply("501 Relay not supported");
    case EMailAddr::PathNull:
      m_envelope.sender.Clear();
      m_nullSender = true;
      break;
    default:
      return Reply("501 Syntax error");
  }
  m_policy.ruleFlags |= kRuleAllLocal;

  if (m_nullSender) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[From <>]");
    if (m_policy.Allows(kClassRefuseRelay) && !m_policy.Passes(kClassRefuseNullSender)) {
      m_nullSender = false;
      if (Reply("501 No originator error") < 0) return -1;
      return CountError();
    }
    m_state = kHaveSender;
    return Reply("250 No originator ok");
  }

  const std::string sender = AddressText(m_envelope.sender);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[From <%s>]", sender.c_str());
  const int flags = agent.LookupRecipient(m_envelope.sender);
  if (m_policy.Allows(kClassRefuseRelay) &&
      (flags == VirtualAgent::kLocalDomain || (flags & VirtualAgent::kToPostmaster))) {
    m_envelope.sender.Clear();
    return Reply(Format("503 Invalid local mailbox <%s>.", sender.c_str()).c_str());
  }
  if (!(flags & VirtualAgent::kLocalDomain) && m_policy.Allows(kClassValidateSenderDomain)) {
    const char* domain = m_envelope.sender.Host();
    bool resolves = false;
    NameResolve resolver;
    auto settings = agent.Settings();
    uint32_t server = settings ? static_cast<uint32_t>(settings->DNSAddress) : 0;
    const bool explicitServer = settings && (settings->SystemFlags & VirtualAgentParameters::kExplicitDnsServer);
    resolver.Init(explicitServer ? &server : nullptr);
    GarbageMXHosts hosts;
    if (resolver.LookupMX(domain, hosts) == kLookupFound && hosts.Count() > 0) resolves = true;
    if (!resolves) {
      std::vector<uint32_t> addresses;
      std::vector<std::string> names;
      resolves = ResolveHostOrLiteral(domain, addresses, names) == 0 && !addresses.empty();
    }
    if (!resolves) {
      m_envelope.sender.Clear();
      return Reply(Format("553 <%s>... Domain of sender address does not exist", sender.c_str()).c_str());
    }
  }
  m_policy.ruleFlags |= kRuleSender;
  m_state = kHaveSender;
  return Reply(Format("250 <%s>... Sender ok", sender.c_str()).c_str());
}

int ClientThread_SMTP::OnRcpt(const char* args) {
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  if (m_state != kHaveSender && m_state != kHaveRecipient) {
    if (Reply(kBadSequence) < 0) return -1;
    return CountError();
  }
  // The limit counts the RCPT commands parsed in the session; the one that would pass it is refused.
  if (m_policy.policy.maxRecipients != 0 && m_policy.policy.maxRecipients != kNoLimit &&
      m_rcptCount >= m_policy.policy.maxRecipients) {
    if (Reply("501 Too many receivers") < 0) return -1;
    return CountError();
  }
  const char* path = FindArgument(args);
  if (!path) return 0;
  MailReciver* recipient = nullptr;
  const int parsed = m_envelope.AddRecipientPath(path, &recipient);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[To %s]", path);
  if (parsed != EMailAddr::PathOk) {
    if (Reply(parsed == EMailAddr::PathSourceRoute ? "501 Relay not supported" : "501 Syntax error") < 0) return -1;
    return CountError();
  }
  ++m_rcptCount;

  // A refused recipient leaves the transaction as it was before it.
  const uint32_t ruleFlags = m_policy.ruleFlags;
  const uint32_t smallest = m_smallestSpace;
  const std::string smallestMailbox = m_smallestMailbox;
  auto refuse = [&]() {
    m_envelope.recipients.Remove(recipient, true);
    m_policy.ruleFlags = ruleFlags;
    m_smallestSpace = smallest;
    m_smallestMailbox = smallestMailbox;
  };

  const int flags = agent.LookupRecipient(*recipient);
  if (flags & VirtualAgent::kLocalDomain) {
    if (!(flags & VirtualAgent::kNameExists)) {
      refuse();
      return Reply("503 No such mailbox");
    }
    if (!(flags & VirtualAgent::kVirtualHost)) {
      const int quota = CheckMailboxQuota(*recipient);
      if (quota != 0) {
        refuse();
        return quota < 0 ? -1 : 0;
      }
    }
  } else {
    m_policy.ruleFlags &= ~kRuleAllLocal;
  }
  if (m_policy.Passes(kClassRefuseRelay)) {
    m_state = kHaveRecipient;
    return Reply(Format("250 <%s>... Recipient ok", AddressText(*recipient).c_str()).c_str());
  }
  refuse();
  if (ReplyCode(550, "Denied to relay email.") < 0) return -1;
  return CountError();
}

int ClientThread_SMTP::CheckMailboxQuota(const MailReciver& recipient) {
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  auto settings = agent.Settings();
  if (!settings || !(static_cast<uint32_t>(settings->SystemFlags) & 0x80)) return 0;
  const char* name = recipient.LocalPart();
  int32_t userId = 0;
  int32_t userFlag = 0;
  int64_t space = -1;
  const int rc = agent.PostOffice().GetMailboxSpace(name, &userId, &space, &userFlag);
  if (rc == 1) return 0;  // no such account: nothing to check
  if (rc != 0) return ReplyCode(451, kInternalError) < 0 ? -1 : 1;
  if (userFlag & 0x1) return Reply(Format("503 Mailbox <%s> is disabled", name).c_str()) < 0 ? -1 : 1;
  const uint32_t left = space < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::min<int64_t>(space, 0xFFFFFFFF));
  if (left < m_smallestSpace) {
    m_smallestSpace = left;
    m_smallestMailbox = name;
  }
  if (left < kMinimumSpace)
    return Reply(Format("552 Mailbox <%s> disk quota exceed", m_smallestMailbox.c_str()).c_str()) < 0 ? -1 : 1;
  return 0;
}

int ClientThread_SMTP::OnData(const char* args) {
  (void)args;
  MessageId id;
  // The peer's address as received, read as a little-endian word, seeds the id.
  const uint32_t seed = (m_peerHost >> 24) | ((m_peerHost >> 8) & 0xFF00) | ((m_peerHost << 8) & 0xFF0000) |
                        (m_peerHost << 24);
  if (m_state != kHaveRecipient || m_envelope.CreateMessageFile(id.Generate(seed)) != 0) {
    if (Reply(kBadSequence) < 0) return -1;
    return CountError();
  }
  m_state = kHaveSender;
  m_inData = true;
  m_envelope.authUser = m_authUser;

  uint32_t found = 0;
  int result = ReceiveData(found);
  if (result != 0) {
    char idText[25];
    TraceLog(TRACE_SMTP_SERVER, TRACE_WARNING, "Error receiving <%s> [%d]", id.Format(idText), result);
    DeleteMessageFile();
    m_envelope.Reset();
  }
  switch (result) {
    case 0: {
      const int stored = StoreMessage(found);
      m_inData = false;
      if (stored < 0) return -1;
      return stored == 0 ? Reply("250 Okay") : 0;
    }
    case SMTPDataReceiver::kTooLarge:
      if (ReplyCode(552,
                    "Requested mail action aborted: exceeded storage allocation. Due to safty concern, huge "
                    "messages are rejected") < 0)
        return -1;
      return CountError();
    case SMTPDataReceiver::kOverQuota:
      if (Reply(Format("552 Mailbox <%s> disk quota exceed", m_smallestMailbox.c_str()).c_str()) < 0) return -1;
      return CountError();
    case SMTPDataReceiver::kTooManyHops:
      if (ReplyCode(551, "Too many RECEIVED tag in message header. Possible alias loop") < 0) return -1;
      return CountError();
    case SMTPDataReceiver::kWriteError:
      return ReplyCode(451, kInternalError) < 0 ? -1 : 0;
    default:
      return -1;
  }
}

int ClientThread_SMTP::ReceiveData(uint32_t& foundMask) {
  if (WriteTraceHeaders() != 0) return SMTPDataReceiver::kWriteError;
  if (Stopping()) return -1;
  if (Reply("354 Send Mail Message Body; End with <CR><LF>.<CR><LF>") < 0) return -1;
  int result = ReceiveBody(foundMask);
  // The message is on disk only when its file and the folder entry are.
  const int closed = m_envelope.CloseMessageFile();
  if (result == 0 && (closed != 0 || SyncFolder(SpoolFolder) != 0)) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "File I/O Error: (%d) %s", errno, std::strerror(errno));
    result = SMTPDataReceiver::kWriteError;
  }
  return result;
}

int ClientThread_SMTP::WriteTraceHeaders() {
  MessageFile* file = m_envelope.File();
  if (!file || file->Create() != 0) return -2;
  char idText[25];
  file->Id().Format(idText);
  HeapText date(FormatMailDate());
  const std::string domain = LocalDomain();
  const std::string lines =
      Format("Message-ID: <%s@%s>\r\n", idText, domain.c_str()) +
      Format("Received: From %s [%s] by %s [%s]\r\n", PeerName().c_str(), Dotted(m_peerHost).c_str(), domain.c_str(),
             Dotted(m_localHost).c_str()) +
      "          with ESMTP (Quorvex.3 mail server 3.0.2, build TR0303)\r\n" +
      Format("          id%s; %s\r\n", idText, date ? date.get() : "");
  return file->WriteText(lines.c_str(), false) == 0 ? 0 : -2;
}

int ClientThread_SMTP::ReceiveBody(uint32_t& foundMask) {
  MessageFile* file = m_envelope.File();
  if (!file) return SMTPDataReceiver::kWriteError;
  MessageFileSink sink(*file);
  SMTPDataReceiver::Limits limits;
  limits.maxMessageSize = m_policy.policy.maxMessageSize;
  limits.maxSessionBytes = m_policy.policy.maxBytes;
  limits.mailboxSpace = m_smallestSpace;
  limits.sessionBytes = m_sessionBytes;
  std::string sender = m_envelope.sender.IsEmpty() ? std::string() : AddressText(m_envelope.sender);
  SMTPDataReceiver receiver(sink, limits, std::move(sender), [] {
    HeapText date(FormatMailDate());
    return std::string(date ? date.get() : "");
  });

  // A CR that ended the DATA line may still have its LF coming: it belongs to that line.
  while (!receiver.Ended()) {
    if (m_inputPos == m_inputEnd) {
      if (Stopping()) return -1;
      SocketObject* socket = Socket();
      const int n = socket ? socket->ReceiveSome(m_input, sizeof m_input) : -1;
      if (n <= 0) {
        TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
        m_sessionBytes = receiver.SessionBytes();
        return -1;
      }
      m_inputPos = 0;
      m_inputEnd = static_cast<size_t>(n);
    }
    if (m_skipLF) {
      m_skipLF = false;
      if (m_input[m_inputPos] == '\n') {
        ++m_inputPos;
        continue;
      }
    }
    m_inputPos += receiver.Feed(m_input + m_inputPos, m_inputEnd - m_inputPos);
  }
  m_sessionBytes = receiver.SessionBytes();
  const int result = receiver.Finish();
  if (result == SMTPDataReceiver::kWriteError)
    TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "File I/O Error: (%d) %s", errno, std::strerror(errno));
  file->SetHeaderEnd(static_cast<uint32_t>(receiver.HeaderEnd()));
  foundMask = receiver.FoundMask();
  return result;
}

int ClientThread_SMTP::StoreMessage(uint32_t foundMask) {
  if (Stopping()) return -1;
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  const uint32_t headerFlags = HeaderFlags(foundMask);
  bool held = false;
  std::string text;
  const int code = CheckMessage(foundMask, held, text);
  if (code == 200) {
    const uint32_t systemFlags =
        (static_cast<uint32_t>(m_policy.classNumber) << 28) | (m_envelope.sender.IsEmpty() ? 0u : 1u);
    const int rc = agent.MessageService().StoreReceivedMessage(headerFlags, systemFlags, m_envelope, held ? 'B' : 'A');
    if (rc == 0) {
      m_envelope.Reset();
      m_inData = false;
      if (!held) agent.Sender().Wake();
      return 0;
    }
    // An id already in the archive names that record's file: it is not ours to delete.
    if (rc == MainMsgService::kAlreadyStored)
      m_envelope.Reset();
    else
      DeleteMessageFile();
    m_envelope.Reset();
    m_inData = false;
    return ReplyCode(451, kInternalError) < 0 ? -1 : 1;
  }
  DeleteMessageFile();
  m_envelope.Reset();
  return ReplyCode(code, text.c_str()) < 0 ? -1 : 1;
}

int ClientThread_SMTP::CheckMessage(uint32_t foundMask, bool& held, std::string& text) {
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  held = false;
  const uint32_t flags = m_policy.policy.flags;
  MessageFile* file = m_envelope.File();
  if (!file) return 200;
  HeapText path(file->Id().FilePath());
  int step = 0;
  try {
    MIMEStandardHeaders headers;
    if ((flags & kClassFromMatchesSender) || !(flags & kClassAllowBcc) || (flags & kClassHeaderRules)) {
      try {
        MappedFile mapped;
        mapped.Open(path ? path.get() : "");
        const char* begin = reinterpret_cast<const char*>(mapped.Begin());
        MIMEMail<const char*> mail(begin, begin + mapped.Size());
        mail.FindHeaderEnd();
        mail.ExtractHeaders();
        headers = mail.headers();
      } catch (const std::exception& e) {
        // A message whose header cannot be read must not skip its checks: the client tries again.
        TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "Unexpected internal error with extract header: %s", e.what());
        text = kInternalError;
        return 451;
      }
      if (!(foundMask & SMTPDataReceiver::kFrom)) headers.From.clear();  // ours, from MAIL FROM
    }
    step = 2;
    if (flags & kClassFromMatchesSender) {
      if (!m_envelope.sender.IsEmpty()) {
        const std::u16string sender = m_envelope.sender.ToWide();
        if (ContainsNoCase(headers.From, sender) || ContainsNoCase(headers.ReplyTo, sender))
          m_policy.ruleFlags |= kRuleFromMatches;
      }
      if (!m_policy.Passes(kClassFromMatchesSender)) {
        text = "The 'From' field is inconsistent with MAIL FROM command";
        return 500;
      }
    }
    step = 3;
    if (!(flags & kClassAllowBcc)) {
      for (auto* node = m_envelope.recipients.Head(); node; node = node->next) {
        const std::u16string address = node->element->ToWide();
        if (!ContainsNoCase(headers.To, address) && !ContainsNoCase(headers.CC, address)) {
          text = "The 'TO' and 'CC' field is inconsistent with RCPT TO command";
          return 500;
        }
      }
    }
    step = 4;
    if (flags & kClassHeaderRules) {
      const int code = CheckHeaderRules();
      if (code != 200) {
        text = "Mail header contains forbidden string pattern.";
        return code;
      }
    }
    auto settings = agent.Settings();
    const uint64_t threshold = settings ? static_cast<uint32_t>(settings->ScanOnlineThreshold) : 0;
    const uint64_t size = file->Id().FileSize();
    step = 5;
    if (flags & kClassRemoveAttachments) {
      if (size > threshold) {
        held = true;
      } else {
        const int code = RemoveAttachments();
        if (code != 200) {
          text = "Removing attachments failed.";
          return code;
        }
      }
    }
    step = 6;
    if ((flags & kClassScanVirus) && !held) {
      if (size > threshold) {
        held = true;
      } else {
        const int code = ScanAttachments();
        if (code != 200) {
          text = "Blocked by antivirus module.";
          return code;
        }
      }
    }
    return 200;
  } catch (const std::exception& e) {
    // A check that could not run must not let the message through unchecked.
    TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "%s at step %d",
             (std::string("Unexpected internal error: ") + e.what()).c_str(), step);
    text = kInternalError;
    return 451;
  } catch (...) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_FATAL, "Unexpected internal error without reason");
    text = kInternalError;
    return 451;
  }
}

// The content filter's checks of the message file (the server object's ContentManager, a stand-in
// that accepts every message until the content filter is built).
int ClientThread_SMTP::CheckHeaderRules() {
  HeapText path(m_envelope.File()->Id().FilePath());
  return GlobalVirtualAgent->Content().CheckHeaderRulesFile(path.get());
}

int ClientThread_SMTP::RemoveAttachments() {
  HeapText path(m_envelope.File()->Id().FilePath());
  return GlobalVirtualAgent->Content().RemoveAttachments(path.get());
}

int ClientThread_SMTP::ScanAttachments() {
  HeapText path(m_envelope.File()->Id().FilePath());
  std::string report;
  return GlobalVirtualAgent->Content().ScanAttachments(path.get(), report);
}

int ClientThread_SMTP::OnAuth(const char* args) {
  VirtualAgent& agent = *GlobalVirtualAgent.Get();
  char mechanism[251];
  size_t position = 0;
  if (ScanWord(args, &position, mechanism, sizeof mechanism) != 0 || strncasecmp(mechanism, "LOGIN", 5) != 0)
    return ReplyCode(504, "Unrecognized authentication type");

  std::string user;
  const char* rest = SkipBlanks(args + position);
  if (rest) {
    char initial[256];
    std::snprintf(initial, sizeof initial, "%s", rest);
    TrimRight(initial);
    user = initial;
  } else {
    if (Reply("334 VXNlcm5hbWU6") < 0) return -1;
    const int n = ReadCommandLine();
    if (n == -1) return -1;
    user = m_line;
  }
  if (Reply("334 UGFzc3dvcmQ6") < 0) return -1;
  const int n = ReadCommandLine();
  if (n == -1) return -1;
  std::string password = m_line;
  std::memset(m_line, 0, sizeof m_line);

  auto decode = [](const std::string& text, std::string& out) {
    std::string buffer(Base64DecodedSizeOf(text.c_str()), '\0');
    const int length = Base64Decode(text.c_str(), reinterpret_cast<uint8_t*>(buffer.data()));
    if (length < 0) return false;
    out.assign(buffer.data(), static_cast<size_t>(length));
    return out.find('\0') == std::string::npos;
  };
  std::string name;
  std::string secret;
  int rc = 1;
  if (decode(user, name) && decode(password, secret)) rc = agent.PostOffice().Authenticate(name.c_str(), secret.c_str());
  std::fill(secret.begin(), secret.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (rc < 0) {
    ReplyCode(451, kInternalError);
    CloseConnection();
    return -1;
  }
  if (rc != 0) {
    SystemPause(kAuthFailurePause);  // slows password guessing; a stop ends it at once
    if (ReplyCode(535, "Authentication failed") < 0) return -1;
    return CountError();
  }
  m_authUser = name;
  m_policy.authenticated = 1;
  m_policy.Classify(ClassLists(agent));
  return ReplyCode(235, "Authentication successful");
}
