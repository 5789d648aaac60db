// One POP3 client session of the POP3 robot (see ClientThread_POP3_Recv.h).
#include "Ostrel/services/ClientThread_POP3_Recv.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "FileSync.h"
#include "MailEnvelope.h"
#include "MainMsgService.h"
#include "MessageId.h"
#include "DnsQuestions.h"
#include "NameResolve.h"
#include "SiteFolders.h"
#include "SocketObject.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "Ostrel/delivery/mime/MIMEComposer.h"
#include "Ostrel/delivery/mime/MailTextScanner.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

// The header fields watched while a message is stored: sorted, upper-case, 19 bytes each.
enum RobotHeader {
  kFrom, kInReplyTo, kMessageId, kReceived, kReplyTo, kResentFrom, kResentReplyTo, kResentSender,
  kReturnPath, kReturnReceiptTo, kSender, kSubject, kTo, kXUidl, kRobotHeaders
};
constexpr int kNameWidth = 19;
const char kRobotHeaderNames[kRobotHeaders][kNameWidth] = {
    "FROM", "IN-REPLY-TO", "MESSAGE-ID", "RECEIVED", "REPLY-TO", "RESENT-FROM", "RESENT-REPLY-TO",
    "RESENT-SENDER", "RETURN-PATH", "RETURN-RECEIPT-TO", "SENDER", "SUBJECT", "TO", "X-UIDL"};
// 1: left out of the stored message; 2: kept and noted.
const uint8_t kRobotHeaderActions[kRobotHeaders] = {2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1};

// The reply address: the first of these fields that holds a usable address.
const struct {
  RobotHeader bit;
  const char* name;
} kReplyAddressOrder[] = {{kReplyTo, "Reply-To"},       {kReturnPath, "Return-Path"},
                          {kFrom, "From"},              {kResentFrom, "Resent-From"},
                          {kResentReplyTo, "Resent-Reply-To"}, {kResentSender, "Resent-Sender"},
                          {kSender, "Sender"}};

std::string Dotted(uint32_t hostOrder) {
  return Format("%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF, hostOrder & 0xFF);
}

uint32_t HeaderFlagsOf(uint64_t found) {
  auto has = [found](RobotHeader h) { return (found >> h) & 1; };
  uint32_t flags = 0x01;  // the stored message always carries our Message-ID
  if (has(kReplyTo)) flags |= 0x02;
  if (has(kReturnPath)) flags |= 0x04;
  if (has(kReturnReceiptTo)) flags |= 0x08;
  if (has(kSubject)) flags |= 0x10;
  if (has(kTo)) flags |= 0x20;
  return flags;
}

// "%d %d" read from the first digit of the text; false when there is none.
bool TwoNumbers(const std::string& text, long long& a, long long& b) {
  const size_t digit = text.find_first_of("0123456789");
  a = b = 0;
  return digit != std::string::npos && std::sscanf(text.c_str() + digit, "%lld %lld", &a, &b) == 2;
}

// A UIDL listing line: the message number and the unique id after it ("n id"), whole: from the
// first byte after the blanks that follow the number to the line's end (blanks at the end left
// out), blanks inside kept. false when either is missing. A number of more digits than any message
// count has is taken as 0.
bool UidlLine(const std::string& line, long long& n, std::string& id) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  const size_t digits = i;
  n = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    if (i - digits < 18) n = n * 10 + (line[i] - '0');
  if (i == digits || i - digits > 18) n = 0;
  if (i == digits || i == line.size() || !blank(line[i])) return false;
  while (i < line.size() && blank(line[i])) ++i;
  size_t end = line.size();
  while (end > i && blank(line[end - 1])) --end;
  id = line.substr(i, end - i);
  return !id.empty();
}

// The end-of-data line of a RETR answer, "." CR LF, counted with the message.
constexpr uint64_t kEndLineBytes = 3;

}  // namespace

ClientThread_POP3_Recv::ClientThread_POP3_Recv(VirtualAgent& site) : m_site(site) {}
ClientThread_POP3_Recv::~ClientThread_POP3_Recv() = default;

void ClientThread_POP3_Recv::SetAccount(POP3AgentItem* account) { m_account = SmartRef<POP3AgentItem>::Share(account); }

void ClientThread_POP3_Recv::preRun() {
  TCPClientThread::preRun();
  m_site.Statistics().POP3RobotSessions().Enter(m_site.Statistics().CurrentHour());
  m_counted = true;
}

void ClientThread_POP3_Recv::postRun() {
  if (m_counted) m_site.Statistics().POP3RobotSessions().Leave();
  m_counted = false;
  TCPClientThread::postRun();
}

bool ClientThread_POP3_Recv::Stopping() { return IsStopping() || ServerStopping.load() || ServerHalted.load(); }

void ClientThread_POP3_Recv::Session() {
  if (!m_account) return;
  const char* user = m_account->user.c_str();
  const char* host = m_account->host.c_str();
  TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "start session [%s:%s]", user, host);
  if (ServerHalted.load()) return;
  try {
    const int rc = FetchAll();
    TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Session result %d", rc);
  } catch (const std::exception& e) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Exception (%s)", e.what());
  } catch (const SystemEvent&) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Exception");
  }
  if (SocketObject* s = Socket()) s->Close();
  TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "End session [%s:%s]", user, host);
}

void ClientThread_POP3_Recv::BeginReading(const char* what, uint64_t ms) {
  m_reading = what;
  m_readEnd = Clock::Steady() + std::chrono::milliseconds(ms);
}

int64_t ClientThread_POP3_Recv::ReadingTimeLeft(Clock::SteadyTime now) {
  const bool sessionFirst = m_sessionEnd <= m_readEnd;
  const Clock::SteadyTime end = sessionFirst ? m_sessionEnd : m_readEnd;
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
  if (left <= 0 && !m_lateTraced) {
    m_lateTraced = true;
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Session [%s:%s] %s not read within %s: session ended",
             m_account->user.c_str(), m_account->host.c_str(), m_reading.c_str(),
             sessionFirst ? "the session's time" : "its time");
  }
  return left;
}

bool ClientThread_POP3_Recv::ArmWait() {
  SocketObject* s = Socket();
  // One reading of the clock for what is left and for the start of the socket's line time.
  const Clock::SteadyTime now = Clock::Steady();
  const int64_t left = ReadingTimeLeft(now);
  if (left <= 0) {
    s->SetLastError(WSAETIMEDOUT);
    return false;
  }
  // The socket's own deadline per line then ends the wait with the reading's.
  s->SetTimeout(static_cast<uint32_t>(std::min<int64_t>(left, m_replyMs)));
  s->BeginLine(now);
  return true;
}

int ClientThread_POP3_Recv::ReadText(std::string& text, size_t keep, uint64_t* left, bool* whole, int* first) {
  SocketObject* s = Socket();
  text.clear();
  if (first) *first = -1;
  bool cut = false;
  for (;;) {
    if (!ArmWait()) return -1;
    const uint8_t* data = nullptr;
    const int n = s->PeekInput(&data);
    if (n <= 0) {
      ReadingTimeLeft();  // says so when the reading's time is up
      return -1;
    }
    int used = 0;
    bool ended = false;
    while (used < n && !ended) {
      if (left) {
        if (*left == 0) {
          s->ConsumeInput(static_cast<uint32_t>(used));
          return -2;
        }
        --*left;
      }
      const uint8_t c = data[used++];
      if (first && *first < 0) *first = c;
      if (c == '\n')
        ended = true;
      else if (c != '\r' && text.size() < keep)
        text.push_back(static_cast<char>(c));
      else if (c != '\r')
        cut = true;
    }
    s->ConsumeInput(static_cast<uint32_t>(used));
    if (ended) break;
  }
  if (whole) *whole = !cut;
  return 0;
}

int ClientThread_POP3_Recv::ReadReply() {
  int first = -1;
  // A reply's time starts now, not when the last line before it ended (a store may lie between).
  BeginReading("reply", m_replyMs);
  if (ReadText(m_reply, kReplySize - 1, nullptr, nullptr, &first) != 0) return -1;
  TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "[%s]", m_reply.c_str());
  return first == '+' ? 0 : (first == '-' ? 1 : 2);
}

int ClientThread_POP3_Recv::Command(const std::string& line) {
  SocketObject* s = Socket();
  const std::string wire = line + "\r\n";
  if (s->WriteBytes(wire.data(), static_cast<uint32_t>(wire.size())) < 0 || s->Flush() < 0) return -1;
  const int r = ReadReply();
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

int ClientThread_POP3_Recv::ReadListing(long long maxLines, uint64_t maxBytes,
                                        const std::function<void(const std::string& line, bool whole)>& take) {
  uint64_t left = maxBytes;
  std::string line;
  for (long long lines = 0;; ++lines) {
    bool whole = true;
    const int r = ReadText(line, kReplySize - 1, &left, &whole, nullptr);
    if (r != 0) return r;
    if (Stopping()) return -1;
    if (whole && line == ".") return 0;
    if (lines >= maxLines) return -2;
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    take(line, whole);
  }
}

void ClientThread_POP3_Recv::ReportLoginFailure(const std::string& answer) {
  if (!(m_site.Settings()->PostMasterFlag & 4)) return;
  const std::string text = Format(
      "\r\n[POP3 Robot]\r\nCannot login to POP3 server <%s:%d>\r\n    with login name <%s>.\r\n"
      "    Remote POP3 server echoed:\r\n==============================\r\n",
      m_account->host.c_str(), kPort, m_account->user.c_str()) + answer + "\r\n\r\n.\r\n";
  m_site.NotifyPostmaster("Error: POP3 Robot", text.c_str());
}

int ClientThread_POP3_Recv::FetchAll() {
  if (!m_account || m_account->user.empty()) return -100;
  const char* user = m_account->user.c_str();
  const char* host = m_account->host.c_str();
  SocketObject* s = Socket();
  if (s) {
    m_replyMs = std::max<uint32_t>(s->Timeout(), 1);
    m_sessionEnd = Clock::Steady() + std::chrono::seconds(kSessionSeconds);
    m_readEnd = m_sessionEnd;
    m_fetchEnd = Clock::Steady() + std::chrono::seconds(kFetchSeconds);
    // The name lookup and the connects end with the session's time and at a stop.
    s->SetGoOn([this] { return !Stopping() && Clock::Steady() < m_sessionEnd; });
  }
  std::vector<uint32_t> addresses;
  if (!s || AskAddressesWithin(DnsQuestion::kRobotHost, *s, host, addresses) != kDnsFound ||
      s->ConnectAny(addresses, kPort) != 0) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Start session [%s:%s] failed", user, host);
    ReportLoginFailure("Cannot setup connection\r\n");
    return -1;
  }
  int r = ReadReply();
  if (r < 0 || Stopping()) return -1;
  if (r != 0) return 1;
  r = Command("USER " + m_account->user);
  if (r < 0 || Stopping()) return -1;
  if (r != 0) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Start session [%s:%s] failed", user, host);
    ReportLoginFailure(m_reply);
    return 1;
  }
  r = Command("PASS " + m_account->password);
  if (r < 0 || Stopping()) return -1;
  if (r != 0) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Session [%s:%s] login failed", user, host);
    ReportLoginFailure(m_reply);
    return 1;
  }
  r = Command("STAT");
  if (r < 0 || Stopping()) return -1;
  if (r != 0) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Session [%s:%s] STAT failed", user, host);
    ReportLoginFailure(m_reply);
    return 1;
  }
  long long count = 0, total = 0;
  if (!TwoNumbers(m_reply, count, total)) {
    count = total = 0;
  } else if (count == 0) {
    // An empty mailbox lists none of the ids remembered for it.
    m_site.POP3RobotAccounts().Uidls().ForgetAccount(m_account->host, m_account->user);
  }
  // The ids of the messages this session deleted: forgotten once QUIT made the deletions take effect.
  std::set<std::string> deletedKeys;
  if (count > 0 && total > 0) {
    const long long handled = std::min(count, kMaxMessagesPerSession);
    if (handled < count)
      TraceLog(TRACE_POP3_ROBOT, TRACE_INFO, "Session [%s:%s] %lld messages: #%lld to #%lld left for the next run",
               user, host, count, handled + 1, count);
    // The unique ids: a message stored before is deleted, never stored again. Without the ids
    // remembered so far, nothing is fetched.
    RobotUidlBase& memory = m_site.POP3RobotAccounts().Uidls();
    std::set<std::string> known;
    if (memory.Known(m_account->host, m_account->user, known) != 0) {
      TraceLog(TRACE_POP3_ROBOT, TRACE_ERROR, "Session [%s:%s] cannot read the stored UIDLs: nothing fetched", user,
               host);
      Command("QUIT");
      return -1;
    }
    std::map<long long, std::string> keys;  // message number -> the key its id is remembered by
    std::map<std::string, long long> listedTimes;  // key -> the messages the listing gives it
    r = Command("UIDL");
    if (r < 0 || Stopping()) return -1;
    const bool uidl = r == 0;
    if (uidl) {
      std::set<std::string> current;  // the remembered keys the server still lists
      const uint64_t budget = static_cast<uint64_t>(count) > kMaxListingBytes / kListingBytesPerMessage
                                  ? kMaxListingBytes
                                  : static_cast<uint64_t>(count) * kListingBytesPerMessage;
      BeginReading("UIDL listing",
                   uint64_t(m_replyMs) + budget / kListingBytesPerMessage * uint64_t(kListingMsPerLine));
      const int listed = ReadListing(count, budget, [&](const std::string& line, bool whole) {
        long long n = 0;
        std::string id;
        // A line cut short gives no id: another id may begin the same way.
        if (!whole || !UidlLine(line, n, id) || n < 1 || n > count) return;
        std::string key = RobotUidlBase::Key(id);
        ++listedTimes[key];
        if (known.count(key)) current.insert(key);
        if (n <= handled) keys[n] = std::move(key);
      });
      if (listed == -2)
        TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING,
                 "Session [%s:%s] UIDL listing longer than %lld lines or %llu bytes: session ended", user, host, count,
                 static_cast<unsigned long long>(budget));
      if (listed != 0 || Stopping()) return -1;
      memory.KeepOnly(m_account->host, m_account->user, current);
    } else {
      TraceLog(TRACE_POP3_ROBOT, TRACE_INFO,
               "Session [%s:%s] no UIDL: a message stored in a session that breaks off before QUIT is stored "
               "again",
               user, host);
    }
    const int32_t maxSize = m_site.Settings()->MaxMailSize;
    const long long limit = maxSize > 100 && maxSize < INT_MAX ? maxSize : 0;
    std::vector<bool> marked(static_cast<size_t>(handled) + 1, false);
    // An id the listing gives more than one message says nothing about which of them was stored:
    // they are all fetched, none remembered, and deleted only when all were stored here.
    auto shared = [&](const std::string& key) { return listedTimes[key] > 1; };
    std::map<std::string, long long> storedShared;
    for (long long n = 1; n <= handled; ++n) {
      if (Clock::Steady() >= m_fetchEnd) {
        TraceLog(TRACE_POP3_ROBOT, TRACE_INFO, "Session [%s:%s] time is up: #%lld to #%lld left for the next run",
                 user, host, n, handled);
        break;
      }
      auto key = keys.find(n);
      const bool hasKey = key != keys.end();
      const bool sharedKey = hasKey && shared(key->second);
      if (hasKey && !sharedKey && known.count(key->second)) {
        TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Stored before #%lld", n);
        marked[n] = true;
        continue;
      }
      r = Command(Format("LIST %lld", n));
      if (r < 0 || Stopping()) return -1;
      if (r != 0) continue;
      long long number = 0, size = 0;
      TwoNumbers(m_reply, number, size);
      if (limit && size > limit) {
        TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Reject huge file #%lld (%lld)", n, size);
        continue;
      }
      if (uidl && !hasKey)
        TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "No usable UIDL for #%lld", n);
      bool stored = false;
      r = Retrieve(static_cast<int>(n), hasKey && !sharedKey ? &key->second : nullptr, &stored, size);
      if (r < 0 || Stopping()) return -1;
      if (r == 0) TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Download #%lld ok", n);
      if (!stored) continue;
      if (sharedKey)
        ++storedShared[key->second];
      else
        marked[n] = true;
    }
    for (const auto& [n, key] : keys)
      if (shared(key) && storedShared[key] == listedTimes[key]) marked[n] = true;
    for (long long n = 1; n <= handled; ++n) {
      if (!marked[n]) continue;
      TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Delete #%lld", n);
      r = Command(Format("DELE %lld", n));
      if (r < 0) return -1;
      auto key = keys.find(n);
      if (r == 0 && key != keys.end()) deletedKeys.insert(key->second);
    }
  }
  if (Command("QUIT") == 0 && !deletedKeys.empty())
    m_site.POP3RobotAccounts().Uidls().Forget(m_account->host, m_account->user, deletedKeys);
  return 0;
}

int ClientThread_POP3_Recv::Retrieve(int n, const std::string* key, bool* stored, long long size) {
  *stored = false;
  const int r = Command(Format("RETR %d", n));
  if (r != 0) return r;
  const int32_t maxSize = m_site.Settings()->MaxMailSize;
  const uint64_t limit = maxSize > 100 && maxSize < INT_MAX ? static_cast<uint64_t>(maxSize) : kLargestStoredMessage;
  const uint64_t listed = std::min<uint64_t>(size > 0 ? static_cast<uint64_t>(size) : 0, limit);
  const std::string what = Format("message #%d", n);
  BeginReading(what.c_str(), uint64_t(m_replyMs) + listed * 1000 / kMessageBytesPerSecond);
  const int received = ReceiveMessage(n, key);
  if (received < 0) return -1;
  *stored = received == 1;
  return 0;
}

int ClientThread_POP3_Recv::ReceiveMessage(int number, const std::string* key) {
  SocketObject* s = Socket();
  MailEnvelope envelope;
  const EMailAddr& forward = m_account->forward;
  envelope.AddRecipient(forward.LocalPart() ? forward.LocalPart() : "", forward.Host() ? forward.Host() : "");
  MessageId id;
  id.Generate(s->PeerAddress());
  bool writeFailed = envelope.CreateMessageFile(id) != 0 || envelope.File()->Create() != 0;
  if (envelope.File()) id = envelope.File()->Id();  // another id when its name was taken
  char idText[25];
  id.Format(idText);
  TraceLog(TRACE_POP3_ROBOT, TRACE_INFO, "Get <%s>", idText);
  const std::string domain = LocalDomainList.empty() ? LocalHostName() : LocalDomainList.front();
  if (!writeFailed) {
    char* date = FormatMailDate();
    const std::string lines =
        Format("Message-ID: <%s@%s>\r\n", idText, domain.c_str()) +
        Format("Received: From %s [%s] by %s [%s]\r\n", m_account->host.c_str(), Dotted(s->PeerAddress()).c_str(),
               domain.c_str(), Dotted(s->LocalAddress()).c_str()) +
        "          " + kQuorvexReceivedWith + "\r\n" + Format("          id%s; %s\r\n", idText, date ? date : "");
    std::free(date);
    writeFailed = envelope.File()->WriteText(lines.c_str(), false) != 0;
  }
  // The message up to and including its end line; a write failure still reads it to the end, so
  // the dialogue stays in step. Past the limit, or past the longest header field, the file goes at
  // once and the rest is read to the end line without being kept, within the message's time; the
  // message stays on the server and the session goes on with the next one.
  const int32_t maxSize = m_site.Settings()->MaxMailSize;
  const uint64_t limit = maxSize > 100 && maxSize < INT_MAX ? static_cast<uint64_t>(maxSize) : kLargestStoredMessage;
  uint64_t received = 0;
  bool tooLarge = false, dropped = false;
  auto dropFile = [&] {
    if (dropped) return;
    dropped = true;
    if (envelope.File()) envelope.File()->Close();
    id.DeleteFile();
  };
  // The header field being read: its bytes so far (continuation lines included).
  bool inHeader = true, lineStart = true, lineEmpty = true, fieldTooLong = false, skipLine = false;
  size_t fieldBytes = 0;
  MailTextScanner scanner;
  MailTextScanner endScanner;  // after a field too long: finds the end line only
  std::string passed;
  int found = 0;
  bool ended = false;
  while (!ended) {
    if (Stopping()) {
      writeFailed = true;
      break;
    }
    const uint8_t* data = nullptr;
    const int n = ArmWait() ? s->PeekInput(&data) : -1;
    if (n <= 0) {
      ReadingTimeLeft();
      TraceLog(TRACE_POP3_ROBOT, TRACE_INFO, "Socket error: %d", s->LastError());
      dropFile();
      return -1;
    }
    int used = 0;
    while (used < n && !ended) {
      const uint8_t byte = data[used++];
      if (++received > limit + kEndLineBytes && !tooLarge) {
        tooLarge = true;
        dropFile();
        TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING, "Reject huge file #%d (more than %llu sent): left on the server",
                 number, static_cast<unsigned long long>(limit));
      }
      if (inHeader && !fieldTooLong) {
        if (byte == '\n') {
          if (lineEmpty) inHeader = false;
          lineStart = lineEmpty = true;
        } else if (byte != '\r') {
          if (lineStart && byte != ' ' && byte != '\t') fieldBytes = 0;
          lineStart = lineEmpty = false;
          if (++fieldBytes > kMaxHeaderField) {
            fieldTooLong = skipLine = true;
            dropFile();
            TraceLog(TRACE_POP3_ROBOT, TRACE_WARNING,
                     "Header field of more than %zu bytes in #%d: left on the server", kMaxHeaderField, number);
          }
        }
      }
      if (fieldTooLong) {
        // Only the end line is looked for, from the line after the one that was too long.
        if (skipLine) {
          skipLine = byte != '\n';
          continue;
        }
        ended = endScanner.StepEndMarker(byte) < 0;
        passed.clear();
        endScanner.TakeAll(passed);
        continue;
      }
      const int step = scanner.ScanHeaderFields(byte, kRobotHeaders, kNameWidth, &kRobotHeaderNames[0][0],
                                                kRobotHeaderActions, found);
      char c;
      while (scanner.Take(c))
        if (!writeFailed && !tooLarge && envelope.File()->PutChar(static_cast<uint8_t>(c)) != 0) writeFailed = true;
      ended = step < 0;
    }
    s->ConsumeInput(static_cast<uint32_t>(used));
  }
  if (!ended) {
    dropFile();
    return -1;
  }
  if (tooLarge || fieldTooLong) return 0;
  // The session's time is the server's: the time the message takes to be stored is not counted.
  const Clock::SteadyTime storeStart = Clock::Steady();
  struct NotCounted {
    ClientThread_POP3_Recv& session;
    Clock::SteadyTime start;
    ~NotCounted() {
      const auto spent = Clock::Steady() - start;
      if (spent <= decltype(spent)::zero()) return;
      session.m_sessionEnd += spent;
      session.m_fetchEnd += spent;
    }
  } notCounted{*this, storeStart};
  if (writeFailed || envelope.CloseMessageFile() != 0 ||
      (!envelope.File()->EntrySynced() && SyncFolder(SpoolFolder) != 0)) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_ERROR, "Error storing <%s>", idText);
    dropFile();
    return 0;
  }
  // The reply address: the first watched field that parses to an address.
  const uint64_t mask = scanner.FoundMask();
  const std::string path = envelope.File()->RelativeName();
  bool haveSender = false;
  for (const auto& field : kReplyAddressOrder) {
    if (!((mask >> field.bit) & 1)) continue;
    char buffer[1024];
    EMailAddr address;
    int parsed = -1;
    const int read = ReadMessageHeaderAddress(path.c_str(), field.name, buffer, sizeof buffer, address, &parsed);
    if (read < 0) {
      // A file that cannot be read back is no message without that field: it is not stored, and
      // stays on the server for the next run.
      TraceLog(TRACE_POP3_ROBOT, TRACE_ERROR, "Cannot read back <%s>: not stored, left on the server", idText);
      dropFile();
      return 0;
    }
    if (read == 1 && parsed == EMailAddr::PathOk && !address.IsEmpty()) {
      envelope.sender.Assign(address);
      haveSender = true;
      break;
    }
  }
  if (!haveSender) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_DETAIL, "Cannot find reply-to for <%s>", idText);
    envelope.sender.Set("MAILER-DAEMON", "localhost");
  }
  // The id is remembered in the store's own transaction: stored and remembered, or neither.
  bool unremembered = false;
  std::function<int()> remember;
  if (key)
    remember = [&] {
      const int r = m_site.POP3RobotAccounts().Uidls().Remember(m_account->host, m_account->user, *key);
      unremembered = r != 0;
      return r;
    };
  const int rc =
      m_site.MessageService().StoreReceivedMessage(HeaderFlagsOf(mask), haveSender ? 1 : 0, envelope, 'C', remember);
  if (rc != 0) {
    TraceLog(TRACE_POP3_ROBOT, TRACE_ERROR, "Error storing <%s>", idText);
    if (unremembered)
      TraceLog(TRACE_POP3_ROBOT, TRACE_ERROR, "Cannot remember the UIDL of #%d: not stored, left on the server", number);
    if (rc != MainMsgService::kAlreadyStored) id.DeleteFile();
    return 0;
  }
  return 1;
}
