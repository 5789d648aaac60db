// One POP3 server session: the command loop, login by USER/PASS or APOP under the mailbox lock,
// the message list commands and the private commands of the client kit.
#include "Ostrel/server/ClientThread_POP3.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MessageId.h"
#include "NameResolve.h"
#include "POBox.h"
#include "Pause.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "EMailAddr.h"
#include "Ostrel/server/POP3Command.h"
#include "Ostrel/server/POP3MessageCopy.h"
#include "Ostrel/server/POP3SessionServices.h"

namespace {

constexpr char kGreeting[] = "+OK Quorvex.3 TR0303";
// The first lead line of every message: this, the message id's digits and a line end.
constexpr char kUidlLead[] = "X-UIDL: ";
constexpr size_t kMessageIdDigits = 24;
constexpr char kCapabilities[] =
    "+OK Capability list follows\r\nTOP\r\nUSER\r\nAPOP\r\nUIDL\r\nLIST\r\nPASS\r\n.\r\n";

// Overwrites a secret before its buffer is let go.
void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// Compares two texts in a time that does not depend on where they differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

// Closes a descriptor at the end of a scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  ~FileCloser() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int m_fd;
};

// Sends a reply to the session's socket in large pieces, counting its body as it goes when asked.
// The status line and the body leave together: a short reply is one segment, never a lone status
// line whose unanswered acknowledgement holds the rest back.
class SocketSink : public POP3CopySink {
 public:
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kFirstReserve = 32 * 1024;

  SocketSink(SocketObject* socket, const char* status, bool count)
      : m_socket(socket), m_pending(status), m_count(count) {
    m_pending.reserve(kFirstReserve);  // most messages fit: one allocation, no regrowth
  }
  int Write(const char* data, size_t length) override {
    if (m_count) m_counter.Write(data, length);
    m_pending.append(data, length);
    return m_pending.size() >= kPiece ? Send() : 0;
  }
  // Sends what is left; 0 or -1.
  int Finish() { return m_pending.empty() ? 0 : Send(); }
  // True once a piece has gone to the socket.
  bool Sent() const { return m_sent; }
  const POP3SizeCounter& Counter() const { return m_counter; }

 private:
  int Send() {
    m_sent = true;
    const int rc = m_socket->Write(m_pending.data(), uint32_t(m_pending.size()));
    m_pending.clear();
    if (rc < 0 || m_socket->Flush() < 0) {
      TraceLog(TRACE_POP3_SERVER, TRACE_WARNING, "SendFile(1): Socket error: %d", m_socket->LastError());
      return -1;
    }
    return 0;
  }

  SocketObject* m_socket;
  std::string m_pending;
  POP3SizeCounter m_counter;
  bool m_count;
  bool m_sent = false;
};

}  // namespace

ClientThread_POP3::ClientThread_POP3(std::shared_ptr<POP3SessionServices> services)
    : m_services(std::move(services)) {
  if (m_services) {
    m_logins = SmartRef<POP3LoginControl>::Share(&m_services->Logins());
    const int32_t limit = m_services->MaxFailedCommands();
    if (limit > 0) m_errorLimit = limit;
  }
}

ClientThread_POP3::~ClientThread_POP3() { WipeSecrets(); }

void ClientThread_POP3::WipeSecrets() {
  Wipe(m_password);
  Wipe(m_newPassword);
  m_newPasswordPending = false;
}

void ClientThread_POP3::run() {
  if (!m_services || !Socket()) return;
  Session();
}

void ClientThread_POP3::Stop() { TCPClientThread::Stop(); }

void ClientThread_POP3::preRun() {
  if (m_services) m_services->SessionStarted();
}

void ClientThread_POP3::postRun() {
  // A session that ends without QUIT deletes nothing; it only gives its mailbox lock back.
  ResetLogin();
  if (m_services) m_services->SessionEnded();
}

const char* ClientThread_POP3::LoggedInUser() { return m_state == kLoggedIn ? m_user.c_str() : nullptr; }

int ClientThread_POP3::Send(const char* data, size_t length, bool flush) {
  SocketObject* socket = Socket();
  if (!socket || socket->Write(data, uint32_t(length)) < 0 || (flush && socket->Flush() < 0)) {
    TraceLog(TRACE_POP3_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
    m_ended = true;
    return -1;
  }
  return 0;
}

int ClientThread_POP3::ReplyOk(const char* text) {
  const std::string line = std::string("+OK ") + (text ? text : "") + "\r\n";
  return Send(line.data(), line.size(), true);
}

int ClientThread_POP3::ReplyErr(const char* text) {
  TraceLog(TRACE_POP3_SERVER, TRACE_DETAIL, "[-ERR %s]", text ? text : "");
  const std::string line = std::string("-ERR ") + (text ? text : "") + "\r\n";
  if (Send(line.data(), line.size(), true) < 0) return -1;
  return CountError();
}

int ClientThread_POP3::CountError() {
  if (++m_errors < m_errorLimit) return 0;
  SystemPause(kErrorLimitPauseMs);
  if (SocketObject* socket = Socket()) {
    socket->Flush();
    socket->Disconnect();
  }
  m_ended = true;
  return -1;
}

int ClientThread_POP3::RequireState() {
  if (m_state == kLoggedIn) return 0;
  const int rc = ReplyErr("Use USER/PASS first.");
  return rc < 0 ? rc : 1;
}

void ClientThread_POP3::ClearUser() { m_user.clear(); }

void ClientThread_POP3::Logout() {
  if (m_locked) {
    // Only this session's own lock: one that was dropped and taken by another session stays.
    m_logins->Unlock(m_userId, m_lockCookie);
    m_locked = false;
  }
  ClearUser();
}

void ClientThread_POP3::ResetLogin() {
  Logout();
  WipeSecrets();
  m_userId = 0;
  m_userFlags = 0;
  m_state = kNoLogin;
  m_list.Clear();
  m_counted.clear();
}

int ClientThread_POP3::OpenMailbox(SYSTEMTIME* lockTime) {
  int32_t userId = 0, flags = 0;
  if (m_services->ResolveUser(m_user.c_str(), &userId, &flags) != 0) return -1;
  uint32_t cookie = 0;
  if (POP3_Session* holder = m_logins->Lock(userId, &cookie)) {
    if (lockTime) *lockTime = holder->lockTime;
    holder->Release();
    ClearUser();
    return 1;
  }
  m_userId = userId;
  m_userFlags = flags;
  m_lockCookie = cookie;
  m_locked = true;
  // The listing kept since the last login, unless the mailbox changed; the senders are read from
  // the archive only when XSENDER asks for one.
  std::shared_ptr<const MailBoxListing> listing;
  if (m_services->ListKept(m_user.c_str(), listing) < 0) {
    TraceLog(TRACE_POP3_SERVER, TRACE_ERROR, "Cannot get records for %s", m_user.c_str());
    Logout();
    return -1;
  }
  m_list.Open(std::move(listing));
  return 0;
}

bool ClientThread_POP3::CommitDeletions() {
  bool ok = true;
  if (m_state == kLoggedIn && !ServerStopping.load() && m_list.MarkedCount() > 0) {
    // One transaction for all, each deletion on its own inside it.
    std::vector<MessageId> ids;
    for (size_t i = 0; i < m_list.Count(); ++i)
      if (m_list.Deleted(i)) ids.push_back(m_list.Entry(i).id);
    std::vector<int> results;
    m_services->RemoveMessagesById(m_userId, ids, &results);
    for (int result : results) {
      if (result >= 0) continue;
      TraceLog(TRACE_POP3_SERVER, TRACE_ERROR, "Cannot delete email");
      ok = false;
    }
  }
  m_list.Clear();
  m_counted.clear();
  return ok;
}

int ClientThread_POP3::CheckMessageNumber(const char* args, bool allowBlank, size_t* index, bool* replied) {
  *replied = false;
  std::string word;
  NextPOP3Word(args, word, kMaxArgument);
  long number = 0;
  const char* refusal = nullptr;
  if (word.empty()) {
    if (allowBlank) return 1;
    refusal = "Require message number";
  } else if (!ParsePOP3Number(word, &number)) {
    refusal = allowBlank ? "Require message number or blank" : "Require message number";
  } else if (number < 1 || size_t(number) > m_list.Count()) {
    refusal = "Incorrect number";
  }
  if (refusal) {
    *replied = true;
    return ReplyErr(refusal);
  }
  *index = size_t(number - 1);
  return 0;
}

int ClientThread_POP3::OpenMessageFile(size_t index, std::string* path) {
  char* file = m_list.Entry(index).id.FilePath();
  if (path) *path = file ? file : "";
  const int fd = file ? ::open(file, O_RDONLY | O_CLOEXEC) : -1;
  std::free(file);
  return fd;
}

std::string ClientThread_POP3::ToLine() const { return "To: " + m_user + "@" + LocalHostName() + "\r\n"; }

std::string ClientThread_POP3::LeadLines(size_t index) const {
  char id[32];
  const MailBoxEntry& entry = m_list.Entry(index);
  std::string lead = std::string(kUidlLead) + entry.id.Format(id) + "\r\n";
  if (entry.flags & MailBoxListing::kAddressedFlag) lead += ToLine();
  return lead;
}

size_t ClientThread_POP3::LeadLength(uint32_t flags) const {
  const size_t uidl = sizeof kUidlLead - 1 + kMessageIdDigits + 2;
  return uidl + ((flags & MailBoxListing::kAddressedFlag) ? ToLine().size() : 0);
}

uint64_t ClientThread_POP3::MessageSize(size_t index) {
  if (index >= m_list.Count()) return 0;
  const MailBoxEntry& entry = m_list.Entry(index);
  int64_t size = m_list.POP3Size(index);
  if (size < 0) {
    const int fd = OpenMessageFile(index, nullptr);
    // A file that cannot be read is reported by its stored size; RETR refuses it.
    if (fd < 0) return entry.fileSize;
    FileCloser closer(fd);
    size = CountPOP3FileSize(fd);
    if (size < 0) return entry.fileSize;
    m_list.SetCounted(index, size);
    m_counted.emplace_back(entry.id, size);
  }
  return LeadLength(entry.flags) + uint64_t(size);
}

void ClientThread_POP3::StoreCountedSizes() {
  if (m_counted.empty()) return;
  if (m_services->StorePOP3Sizes(m_counted) < 0)
    TraceLog(TRACE_POP3_SERVER, TRACE_WARNING, "Cannot store the message sizes of %s", m_user.c_str());
  m_counted.clear();
}

int ClientThread_POP3::SendMessage(size_t index, int lines) {
  std::string path;
  const int fd = OpenMessageFile(index, &path);
  if (fd < 0) {
    // The entry stays: a file that cannot be opened now may be readable later.
    TraceLog(TRACE_POP3_SERVER, TRACE_ERROR, "Cannot open file %s", path.c_str());
    return ReplyErr("Mail Server Internal Error, cannot open message file");
  }
  FileCloser closer(fd);
  // A whole message whose size is not known yet is counted on the way.
  const bool count = lines == kPOP3AllLines && m_list.POP3Size(index) < 0;
  SocketSink sink(Socket(), "+OK \r\n", count);
  int error = 0;
  const int rc = CopyPOP3Message(fd, LeadLines(index), lines, sink, &error);
  if (rc == kPOP3CopySinkError) {
    m_ended = true;
    return -1;
  }
  if (rc == kPOP3CopyReadError) {
    // Nothing is marked deleted. Before any of the reply went out it is refused; after the "+OK"
    // the only honest end is to drop the connection before the terminating line, so that no
    // client takes the part sent for the whole message.
    TraceLog(TRACE_POP3_SERVER, TRACE_ERROR, "File I/O error: %d", error);
    if (!sink.Sent()) return ReplyErr("Mail Server Internal Error, cannot open message file");
    Socket()->Disconnect();
    m_ended = true;
    return -1;
  }
  if (sink.Finish() < 0) {
    TraceLog(TRACE_POP3_SERVER, TRACE_WARNING, "SendFile(2): Socket error: %d", Socket()->LastError());
    m_ended = true;
    return -1;
  }
  if (count) {
    // The copy just sent was counted: the listing need not open the file again.
    const int64_t size = int64_t(sink.Counter().Size() - LeadLines(index).size());
    m_list.SetCounted(index, size);
    m_counted.emplace_back(m_list.Entry(index).id, size);
  }
  return 0;
}

void ClientThread_POP3::Session() {
  const uint32_t peer = PeerAddressNet();
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer);
  TraceLog(TRACE_POP3_SERVER, TRACE_DETAIL, "Connection from %d.%d.%d.%d", a[0], a[1], a[2], a[3]);

  const std::string& domain = LocalDomainList.empty() ? LocalHostName() : LocalDomainList.front();
  char stamp[400];
  MakeApopTimestamp(stamp, sizeof stamp, domain.c_str());
  m_timestamp = stamp;
  const std::string greeting = std::string(kGreeting) + m_timestamp + "\r\n";

  std::vector<char> line(kLineBufferSize);
  try {
    if (Send(greeting.data(), greeting.size(), true) == 0) {
      while (!m_ended && !IsStopping()) {
        CheckSystemEvent();
        line[0] = 0;
        const int n = Socket()->ReadLine(line.data(), kLineBufferSize);
        if (n == -1) {
          TraceLog(TRACE_POP3_SERVER, TRACE_INFO, "Socket error: %d", Socket()->LastError());
          break;
        }
        // An over-long line was cut, and a line with a NUL byte or a bare CR hides where it really
        // ends: acting on the part read could act on a wrong argument. Such a line is answered as a
        // wrong command, and traced only up to its first CR.
        const bool refused = CommandLineRefused(line.data(), n);
        if (refused) line[std::strcspn(line.data(), "\r")] = 0;
        const char* args = "";
        int code = FindPOP3Command(line.data(), &args);
        // Lines that carry a password never reach the trace log.
        if (code != kPOP3Pass && code != kPOP3Admz && code != kPOP3Chpw)
          TraceLog(TRACE_POP3_SERVER, TRACE_DETAIL, "[%s]", line.data());
        if (refused) code = kPOP3Unknown;
        if (code == kPOP3Blank) continue;
        const int rc = Dispatch(code, args);
        if (m_quit || rc < 0) break;
      }
    }
  } catch (const SystemEvent&) {
  }
  std::fill(line.begin(), line.end(), 0);
  Logout();
  if (!m_quit) TraceLog(TRACE_POP3_SERVER, TRACE_INFO, "Disconnected abnormally");
}

int ClientThread_POP3::Dispatch(int code, const char* args) {
  switch (code) {
    case kPOP3User: return OnUser(args);
    case kPOP3Pass: return OnPass(args);
    case kPOP3Apop: return OnApop(args);
    case kPOP3Noop: return ReplyOk("");
    case kPOP3Rset: return OnRset();
    case kPOP3Quit: return OnQuit();
    case kPOP3Capa: return Send(kCapabilities, sizeof kCapabilities - 1, true);
    case kPOP3Verz: return ReplyOk("0220");
    case kPOP3Admz:
    case kPOP3Unknown: return ReplyErr("Wrong command");
    default: break;
  }
  // The rest needs a login.
  if (const int rc = RequireState(); rc != 0) return rc < 0 ? rc : 0;
  switch (code) {
    case kPOP3Stat: return OnStat();
    case kPOP3List: return OnList(args);
    case kPOP3Retr: return OnRetr(args, false);
    case kPOP3Top: return OnRetr(args, true);
    case kPOP3Dele: return OnDele(args);
    case kPOP3Uidl: return OnUidl(args);
    case kPOP3XSender: return OnXSender(args);
    case kPOP3Chpw: return OnChpw(args);
    case kPOP3Chfw: return OnForwarding(args, false);
    case kPOP3Chcc: return OnForwarding(args, true);
    case kPOP3Remail: return OnRemail(args);
    case kPOP3DelAll: return OnDelAll();
    default: return ReplyErr("Wrong command");
  }
}

int ClientThread_POP3::OnUser(const char* args) {
  // A new login abandons the current one; its marks are dropped (deletions happen only at QUIT).
  ResetLogin();
  std::string name;
  NextPOP3Word(args, name, kMaxArgument);
  if (name.empty()) return ReplyErr("Require user name");
  LowerCaseInPlace(name.data());
  if (name.size() > kMaxUserName) return ReplyErr("Illegal user name");
  m_user = name;
  m_state = kUserGiven;
  return ReplyOk("Send password");
}

int ClientThread_POP3::FinishLogin() {
  SYSTEMTIME held{};
  const int rc = OpenMailbox(&held);
  if (rc < 0) {
    ResetLogin();
    return ReplyErr("System Internal Error");
  }
  if (rc > 0) {
    ResetLogin();
    return ReplyErr(Format("Mailbox locked! You cannot login more than once at a time. "
                           "(%04d.%02d.%02d %02d:%02d:%02d)",
                           held.wYear, held.wMonth, held.wDay, held.wHour, held.wMinute, held.wSecond)
                        .c_str());
  }
  m_state = kLoggedIn;
  return ReplyOk(Format("%s has %d messages.", m_user.c_str(), int(m_list.Count())).c_str());
}

int ClientThread_POP3::OnPass(const char* args) {
  if (m_state != kUserGiven) return ReplyErr("User USER first.");
  m_password = POP3RestOfLine(args, kMaxArgument);
  if (m_password.size() > kMaxPassword) {
    Wipe(m_password);
    SystemPause(kLongPasswordPauseMs);
    return ReplyErr("Illegal password");
  }
  const LoginRefusalPause refusal;
  const int rc = m_services->Authenticate(m_user.c_str(), m_password.c_str());
  Wipe(m_password);
  const uint32_t peer = PeerAddressNet();
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&peer);
  if (rc < 0) return ReplyErr("System internal error");
  if (rc > 0) {
    TraceLog(TRACE_POP3_SERVER, TRACE_WARNING, "<%s> login failed from %d.%d.%d.%d", m_user.c_str(), a[0], a[1],
             a[2], a[3]);
    ResetLogin();
    refusal.Finish(kWrongPasswordPauseMs);
    return ReplyErr("Wrong password or no such mailbox");
  }
  TraceLog(TRACE_POP3_SERVER, TRACE_INFO, "<%s> login from %d.%d.%d.%d", m_user.c_str(), a[0], a[1], a[2], a[3]);
  return FinishLogin();
}

int ClientThread_POP3::OnApop(const char* args) {
  ResetLogin();
  std::string name, digest;
  const char* rest = NextPOP3Word(args, name, kMaxArgument);
  if (name.empty()) return ReplyErr("Require user name");
  LowerCaseInPlace(name.data());
  if (name.size() > kMaxUserName) return ReplyErr("Illegal user name");
  NextPOP3Word(rest, digest, kMaxArgument);
  if (digest.empty()) return ReplyErr("Require signature digest");

  std::string password;
  const int rc = m_services->MailboxPassword(name.c_str(), password);
  if (rc != 0) {
    Wipe(password);
    switch (rc) {
      // An unknown name, a Windows account and an account without a password cannot log in by
      // APOP; each is answered as a wrong signature, after the same pause, so that APOP cannot
      // tell which names exist.
      case 1:
      case 2:
      case 3:
        SystemPause(kWrongDigestPauseMs);
        return ReplyErr("Wrong signature.");
      default: return ReplyErr("System Internal Error.");
    }
  }
  uint8_t sum[MD5Class::DigestSize];
  char hex[2 * MD5Class::DigestSize + 1];
  m_md5.Init();
  m_md5.Update(m_timestamp.data(), m_timestamp.size());
  m_md5.Update(password.data(), password.size());
  m_md5.Final(sum);
  Wipe(password);
  Md5HexDigest(hex, sum);
  bool good = SameText(digest, hex);
  if (good) {
    // A disabled account logs in by no means.
    int32_t userId = 0, flags = 0;
    good = m_services->ResolveUser(name.c_str(), &userId, &flags) == 0 && !(flags & kUserDisabled);
  }
  if (!good) {
    SystemPause(kWrongDigestPauseMs);
    return ReplyErr("Wrong signature.");
  }
  m_user = name;
  return FinishLogin();
}

int ClientThread_POP3::OnStat() {
  // The entries with kept sizes from the listing's totals; the few without (an older table's) one
  // by one.
  const size_t uidlLead = LeadLength(0);
  int count = int(m_list.LiveCounted());
  uint64_t total = m_list.LiveCountedSum() + m_list.LiveCounted() * uidlLead +
                   m_list.LiveCountedAddressed() * (LeadLength(MailBoxListing::kAddressedFlag) - uidlLead);
  for (const uint32_t i : m_list.Uncounted()) {
    if (m_list.Deleted(i)) continue;
    ++count;
    total += MessageSize(i);
  }
  StoreCountedSizes();
  return ReplyOk(Format("%d %llu", count, (unsigned long long)total).c_str());
}

int ClientThread_POP3::OnList(const char* args) {
  size_t index = 0;
  bool replied = false;
  const int rc = CheckMessageNumber(args, true, &index, &replied);
  if (replied) return rc;
  if (rc == 1) {
    std::string reply = "+OK\r\n";
    for (size_t i = 0; i < m_list.Count(); ++i) {
      if (m_list.Deleted(i)) continue;
      reply += Format("%d %llu\r\n", int(i + 1), (unsigned long long)MessageSize(i));
    }
    StoreCountedSizes();
    reply += ".\r\n";
    return Send(reply.data(), reply.size(), true);
  }
  if (m_list.Deleted(index)) return ReplyErr("The message is deleted");
  const uint64_t size = MessageSize(index);
  StoreCountedSizes();
  return ReplyOk(Format("%d %llu", int(index + 1), (unsigned long long)size).c_str());
}

int ClientThread_POP3::OnUidl(const char* args) {
  size_t index = 0;
  bool replied = false;
  const int rc = CheckMessageNumber(args, true, &index, &replied);
  if (replied) return rc;
  char id[32];
  if (rc == 1) {
    // Unlike LIST, the whole listing names every message, marked deleted or not: a client can
    // still match its numbers to the ids it keeps after a DELE.
    std::string reply = "+OK\r\n";
    for (size_t i = 0; i < m_list.Count(); ++i)
      reply += Format("%d %s\r\n", int(i + 1), m_list.Entry(i).id.Format(id));
    reply += ".\r\n";
    return Send(reply.data(), reply.size(), true);
  }
  if (m_list.Deleted(index)) return ReplyErr("The message is deleted");
  return ReplyOk(Format("%d %s", int(index + 1), m_list.Entry(index).id.Format(id)).c_str());
}

int ClientThread_POP3::OnRetr(const char* args, bool top) {
  size_t index = 0;
  bool replied = false;
  const int rc = CheckMessageNumber(args, false, &index, &replied);
  if (replied) return rc;
  if (m_list.Deleted(index)) return ReplyErr("The message is marked as deleted");
  int lines = kPOP3AllLines;
  if (top) {
    std::string first, count;
    NextPOP3Word(NextPOP3Word(args, first, kMaxArgument), count, kMaxArgument);
    long n = 0;
    if (!ParsePOP3Number(count, &n)) return ReplyErr("Require number of line to be shown");
    lines = int(n);
  }
  return SendMessage(index, lines);
}

int ClientThread_POP3::OnDele(const char* args) {
  size_t index = 0;
  bool replied = false;
  const int rc = CheckMessageNumber(args, false, &index, &replied);
  if (replied) return rc;
  if (m_list.Deleted(index)) return ReplyErr("The message is marked as deleted");
  m_list.MarkDeleted(index);
  return ReplyOk("");
}

int ClientThread_POP3::OnDelAll() {
  m_list.MarkAll();
  return ReplyOk("");
}

int ClientThread_POP3::OnRset() {
  if (m_state == kLoggedIn)
    m_list.UnmarkAll();
  else
    ResetLogin();
  return ReplyOk("");
}

int ClientThread_POP3::OnQuit() {
  m_quit = true;
  bool committed = true;
  if (m_state == kLoggedIn) committed = CommitDeletions();
  ResetLogin();
  if (!committed) return ReplyErr("Cannot delete email");
  return ReplyOk("");
}

int ClientThread_POP3::OnXSender(const char* args) {
  size_t index = 0;
  bool replied = false;
  const int rc = CheckMessageNumber(args, false, &index, &replied);
  if (replied) return rc;
  if (m_list.Deleted(index)) return ReplyErr("The message is marked as deleted");
  POP3MsgItem& item = m_list.Sender(index);
  if (!item.senderRead) m_services->ReadSenderInfo(item);
  if (item.sender.IsEmpty()) return ReplyOk("<>");
  return ReplyOk(Format("<%s@%s>", item.sender.LocalPart(), item.sender.Host() ? item.sender.Host() : "").c_str());
}

int ClientThread_POP3::OnChpw(const char* args) {
  std::string password = POP3RestOfLine(args, kMaxArgument);
  // A password PASS would not take (too long) or one that can never log in (blank) is refused at
  // once, before anything is kept.
  if (UserBase::CheckNewPassword(password.c_str()) != 0) {
    Wipe(password);
    Wipe(m_newPassword);
    m_newPasswordPending = false;
    return ReplyErr("Illegal password");
  }
  if (!m_newPasswordPending) {
    m_newPassword = std::move(password);
    m_newPasswordPending = true;
    return ReplyOk("Please use CHPW to confirm the new password again.");
  }
  const bool same = SameText(password, m_newPassword);
  int rc = 1;
  if (same) rc = m_services->ChangePassword(m_user.c_str(), password.c_str());
  Wipe(password);
  Wipe(m_newPassword);
  m_newPasswordPending = false;
  if (!same) return ReplyErr("Password Mismatch.");
  if (rc != 0) return ReplyErr("System account or mail server internal error.");
  return ReplyOk("Password changed.");
}

int ClientThread_POP3::OnForwarding(const char* args, bool keepCopy) {
  const std::string text = POP3RestOfLine(args, kMaxAddressArgument);
  EMailAddr address;
  if (!text.empty()) {
    // Only no argument clears the forwarding: an address that does not parse is refused, never
    // taken as a request to clear.
    if (address.ParseAddress(text.c_str()) != EMailAddr::PathOk || address.IsEmpty())
      return ReplyErr(keepCopy ? "Parameter error. Please try CHCC user@host or CHCC"
                               : "Parameter error. Please try CHFW user@host or CHFW");
  }
  const int rc = m_services->SetForwarding(m_user.c_str(), keepCopy ? 2 : 1, address);
  if (rc < 0) return ReplyErr("Internal Error");
  if (rc > 0) return ReplyErr("No such user or this is a NT account");
  return ReplyOk("");
}

int ClientThread_POP3::OnRemail(const char* args) {
  const std::string text = POP3RestOfLine(args, kMaxAddressArgument);
  EMailAddr address;
  if (text.empty() || address.ParseAddress(text.c_str()) != EMailAddr::PathOk || address.IsEmpty())
    return ReplyErr("Parameter error. Please try REMAIL user@host.");
  m_list.UnmarkAll();
  m_list.Clear();
  m_counted.clear();
  if (m_services->ForwardStoredMessages(m_user.c_str(), address) < 0) return ReplyErr("Internal Error");
  return ReplyOk("");
}
