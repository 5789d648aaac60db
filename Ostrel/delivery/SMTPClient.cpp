// SMTP client dialogue of the delivery sessions (and of the dial-up send-out).
#include "Ostrel/delivery/SMTPClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AnswerDeadline.h"
#include "Base64.h"
#include "Clock.h"
#include "MailTextScanner.h"
#include "MainMsgBase.h"
#include "NameResolve.h"
#include "MailEnvelope.h"
#include "SocketObject.h"
#include "SystemInfo.h"
#include "TraceLog.h"

const char* const kSMTPNetworkErrorText = "Network error. Service is temporarily not available.";
const char* const kSMTPInternalErrorText = "Internal error. Stop further processing.";
const char* const kSMTPLocalErrorText = "Requested action aborted: local error in processing";
const char* const kSMTPLoginRefusedText = "The smart host refused the login of this site. Will retry later.";

namespace {

constexpr size_t kReplyTextSize = 1024;
constexpr size_t kBodyBufferSize = 16384;

void Record(MailSession* job, uint16_t code, const char* text) {
  if (job) job->AddHostHistory(code, text);
}

void RecordNetworkError(MailSession* job) { Record(job, 421, kSMTPNetworkErrorText); }

void TraceSocketError(SocketObject* socket) {
  TraceLog(TRACE_CORE, TRACE_WARNING, "Socket error: %d", socket->LastError());
}

bool IsReplySpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The host part of an address path: its own host, or the first local domain when it has none.
std::string PathHost(const EMailAddr& address) {
  if (address.Host() && *address.Host()) return address.Host();
  return LocalDomainList.empty() ? std::string() : LocalDomainList.front();
}

std::string Base64Text(const std::string& text) {
  std::vector<char> out(Base64EncodedSize(text.size()));
  Base64Encode(text.data(), text.size(), out.data());
  return std::string(out.data());
}

// Writes bytes, tracing a socket failure. 0 or -1.
int Put(SocketObject* socket, const void* data, size_t n) {
  if (n == 0) return 0;
  if (socket->Write(data, static_cast<uint32_t>(n)) < 0) {
    TraceSocketError(socket);
    return -1;
  }
  return 0;
}

}  // namespace

// ---- the session's overall limit ----

namespace {
thread_local SMTPSessionLimit* t_sessionLimit = nullptr;
}  // namespace

SMTPSessionLimit::SMTPSessionLimit(uint64_t ms)
    : m_end(Clock::Steady() + std::chrono::milliseconds(ms)), m_outer(t_sessionLimit) {
  t_sessionLimit = this;
}

SMTPSessionLimit::~SMTPSessionLimit() { t_sessionLimit = m_outer; }

void SMTPSessionLimit::Extend(uint64_t ms) {
  if (t_sessionLimit) t_sessionLimit->m_end += std::chrono::milliseconds(ms);
}

int64_t SMTPSessionLimit::LeftMs() {
  if (!t_sessionLimit) return INT64_MAX;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t_sessionLimit->m_end - Clock::Steady()).count();
}

uint64_t SMTPSessionLimit::ForSocket(const SocketObject* socket) {
  return uint64_t(socket->Timeout()) * kReplyTimes;
}

int ReadSMTPReply(SocketObject* socket, int* classDigit, char* text, MailSession* job) {
  if (classDigit) *classDigit = 0;
  if (text) *text = 0;
  std::string kept;
  kept.reserve(128);
  size_t linePos = 0;   // bytes of the current line so far
  int lineCode = 0;
  int firstDigit = 0;
  bool lastLine = false;
  bool ended = false;
  // The whole reply, however many lines and however it trickles, must come within the socket's
  // time-out counted from now (not from the end of the previous reply, whatever the request took to
  // send), and within what is left of the session's limit. Only its first kReplyTextSize bytes are
  // kept: a long reply costs time, never memory, and its length alone refuses nothing.
  AnswerDeadline deadline(socket, std::min<int64_t>(socket->Timeout(), SMTPSessionLimit::LeftMs()));
  while (!ended) {
    const uint8_t* data = nullptr;
    int n;
    try {
      n = deadline.Peek(&data);
    } catch (...) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Exception while reading a reply");
      return -1;
    }
    if (n <= 0) {
      TraceSocketError(socket);
      return -1;
    }
    int used = 0;
    int refused = 0;
    while (used < n && !ended && !refused) {
      const uint8_t c = data[used++];
      if (kept.size() < kReplyTextSize - 1) kept.push_back(static_cast<char>(c));
      if (linePos < 3) {
        if (c < '0' || c > '9') {
          refused = -2;
          break;
        }
        if (linePos == 0) {
          lineCode = 0;
          firstDigit = c - '0';
          if (classDigit) *classDigit = firstDigit;
        }
        lineCode = lineCode * 10 + (c - '0');
      } else if (linePos == 3) {
        if (IsReplySpace(c)) {
          lastLine = true;
        } else if (c != '-') {
          refused = -2;
          break;
        }
      }
      ++linePos;
      if (c == '\n') {
        if (lastLine) ended = true;
        linePos = 0;
      }
    }
    // Only the bytes of this reply are taken: anything after its last line stays for the next read.
    socket->ConsumeInput(static_cast<uint32_t>(used));
    if (refused) return refused;
  }
  if (lineCode == 0) return -2;
  while (!kept.empty() && static_cast<uint8_t>(kept.back()) <= 0x20) kept.pop_back();
  if (text) std::memcpy(text, kept.c_str(), kept.size() + 1);
  TraceLog(TRACE_SMTP_SENDER, TRACE_DETAIL, "[%s]", kept.c_str());
  if ((firstDigit == 4 || firstDigit == 5) && job)
    job->AddHostHistory(static_cast<uint16_t>(lineCode), kept.size() > 4 ? kept.c_str() + 4 : "");
  return lineCode;
}

bool ReplyCompletes(int reply, int expected) {
  // A step that asks for a success takes any 2yz; an intermediate reply (354, 334) must be the one.
  return expected / 100 == 2 ? reply / 100 == 2 : reply == expected;
}

int SendSMTPCommand(SocketObject* socket, MailSession* job, const char* line, int expected, int* code) {
  *code = 0;
  if (socket->WriteText(line, true) < 0) {
    RecordNetworkError(job);
    TraceSocketError(socket);
    return -1;
  }
  int digit = 0;
  int reply = ReadSMTPReply(socket, &digit, nullptr, job);
  *code = reply;
  if (reply < 0) {
    RecordNetworkError(job);
    return -1;
  }
  return ReplyCompletes(reply, expected) ? 0 : 1;
}

int SendHelo(SocketObject* socket, MailSession* job, int* code) {
  const std::string line = "HELO " + LocalHostName() + "\r\n";
  return SendSMTPCommand(socket, job, line.c_str(), 250, code);
}

int ConnectAndGreet(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                    bool connected, int* code) {
  *code = 0;
  if (!connected && socket->ConnectAddress(addressNet, port) < 0) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addressNet);
    TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "Cannot connect to %d.%d.%d.%d:%d (%d)", b[0], b[1], b[2],
             b[3], port, socket->LastError());
    RecordNetworkError(job);
    return -1;
  }
  int digit = 0;
  int reply = ReadSMTPReply(socket, &digit, nullptr, job);
  *code = reply;
  if (reply < 0) {
    RecordNetworkError(job);
    return reply;
  }
  if (reply != 220) return 1;
  return SendHelo(socket, job, code);
}

namespace {

// Sends one line of the login and reads its reply unrecorded (text: kReplyTextSize bytes). The reply
// code, or -1 after recording a network error.
int LoginStep(SocketObject* socket, MailSession* job, const std::string& line, char* text) {
  if (socket->WriteText(line.c_str(), true) < 0) {
    RecordNetworkError(job);
    TraceSocketError(socket);
    return -1;
  }
  int digit = 0;
  const int reply = ReadSMTPReply(socket, &digit, text, nullptr);
  if (reply < 0) RecordNetworkError(job);
  return reply;
}

const char* ReplyText(const char* text) { return std::strlen(text) > 4 ? text + 4 : ""; }

// The outcome of a reply to the user name or the password: a 4xx is recorded as it came and tried
// again; a 5xx refuses the site's own login, which is no fault of the message: it is recorded as a
// failure for now and given as kLoginRefused.
int LoginRefusal(MailSession* job, int reply, const char* text) {
  if (reply / 100 == 5) {
    TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "The smart host refused the login: %s", text);
    const std::string recorded = std::string(kSMTPLoginRefusedText) + " (" + text + ")";
    Record(job, 454, recorded.c_str());
    return kLoginRefused;
  }
  if (reply / 100 == 4) Record(job, static_cast<uint16_t>(reply), ReplyText(text));
  return 1;
}

}  // namespace

int SendAuthLogin(SocketObject* socket, MailSession* job, const SmartHostLogin& login, int* code) {
  // The reply to AUTH LOGIN is recorded only when it fails the transaction: a server that refuses
  // the command for good (no AUTH LOGIN, or a session logged in already) is used without it, and
  // that refusal says nothing about the delivery.
  char text[kReplyTextSize];
  *code = LoginStep(socket, job, "AUTH LOGIN\r\n", text);
  if (*code < 0) return -1;
  if (*code / 100 == 4) {  // a login that fails for now is tried again later, never skipped
    Record(job, static_cast<uint16_t>(*code), ReplyText(text));
    return 1;
  }
  // The replies of the authentication extension that refuse the login itself (530 TLS or another
  // login needed first, 534 mechanism too weak, 535 credentials, 538 encryption needed) say the
  // site's own setting cannot be used there: going on without it would only have the mail refused.
  if (*code == 530 || *code == 534 || *code == 535 || *code == 538) return LoginRefusal(job, *code, text);
  if (*code / 100 == 2 || *code / 100 == 5) {
    TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "AUTH LOGIN not taken (%d): going on without it", *code);
    return 0;
  }
  if (*code != 334) return 1;  // no known step of the login
  // Each line of the login goes only after a 334 asked for it: a server that ended the exchange at
  // the user name (a 2xx took the login, a 4xx or 5xx refused it) is not sent the password as a
  // command.
  *code = LoginStep(socket, job, Base64Text(login.user) + "\r\n", text);
  if (*code < 0) return -1;
  if (*code / 100 == 2) return 0;
  if (*code != 334) return LoginRefusal(job, *code, text);
  *code = LoginStep(socket, job, Base64Text(login.password) + "\r\n", text);
  if (*code < 0) return -1;
  if (*code / 100 == 2) return 0;
  return LoginRefusal(job, *code, text);
}

int SendMailFrom(SocketObject* socket, MailSession* job, int* code) {
  std::string line = "MAIL FROM:<";
  if (!job->sender.IsEmpty()) line += std::string(job->sender.LocalPart()) + "@" + PathHost(job->sender);
  line += ">\r\n";
  return SendSMTPCommand(socket, job, line.c_str(), 250, code);
}

int SendRcptTo(SocketObject* socket, MailSession* job, int* code) {
  const char* local = job->receiver.LocalPart() ? job->receiver.LocalPart() : "";
  const std::string line = "RCPT TO:<" + std::string(local) + "@" + PathHost(job->receiver) + ">\r\n";
  return SendSMTPCommand(socket, job, line.c_str(), 250, code);
}

int SendRset(SocketObject* socket, MailSession* job, int* code) {
  return SendSMTPCommand(socket, job, "RSET\r\n", 250, code);
}

namespace {

// True when the message file is surely not there: the open said ENOENT while its folder is there (a
// folder that is missing too is a disk or mount not there now, not a message that is gone).
bool MessageFileGone(const std::string& path, int openError) {
  std::string folder;
  return openError == ENOENT && SystemInfo::FolderOfPath(path.c_str(), folder) >= 0 && SystemInfo::IsFolder(folder);
}

}  // namespace

int SendMessageBody(SocketObject* socket, MailSession* job) {
  std::unique_ptr<char, decltype(&std::free)> heapPath(job->id.FilePath(), &std::free);
  if (!heapPath) return -3;
  const std::string path = heapPath.get();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    const int error = errno;
    // A file the start found missing too may still be on its way back (a copy or restore not
    // finished): tried again, as the start kept its records.
    if (MessageFileGone(path, error) && !MainMsgBase::FileMissingAtStart(job->id)) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "The message file %s is gone: the delivery cannot be made",
               path.c_str());
      return -2;
    }
    TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Cannot open the message file %s (%s): tried again later",
             path.c_str(), std::strerror(error));
    return -3;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> closer(file, &std::fclose);
  // The session's limit grows by the time the message takes at the least rate.
  struct stat info{};
  if (::fstat(fileno(file), &info) == 0 && info.st_size > 0)
    SMTPSessionLimit::Extend(uint64_t(info.st_size) * 1000 / SMTPSessionLimit::kBodyBytesPerSecond);

  if (job->sendFlags & 4) {
    std::string line = "TO: <" + std::string(job->receiver.LocalPart() ? job->receiver.LocalPart() : "");
    if (job->receiver.Host() && *job->receiver.Host()) line += std::string("@") + job->receiver.Host();
    line += ">\r\n";
    if (Put(socket, line.data(), line.size()) < 0) return -1;
  }

  MailTextScanner scanner;
  std::vector<char> buffer(kBodyBufferSize);
  std::string out;
  bool ended = false;
  while (!ended) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) {
      if (std::ferror(file)) {
        // The data is left unended: the connection is given up, so the peer keeps nothing of it.
        TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR,
                 "File access error. Cannot read the message file %s (%s): tried again later", path.c_str(),
                 std::strerror(errno));
        return -3;
      }
      break;
    }
    if (SMTPSessionLimit::LeftMs() <= 0) {
      socket->SetLastError(WSAETIMEDOUT);
      TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "The session's time is up while sending the message");
      return -1;
    }
    out.clear();
    ended = ScanBuffer(scanner, buffer.data(), n, out, [&](int c) { return scanner.StepEndMarker(c); }) < 0;
    if (Put(socket, out.data(), out.size()) < 0) return -1;
  }
  if (!ended && Put(socket, "\r\n.\r\n", 5) < 0) return -1;
  if (socket->Flush() < 0) {
    TraceSocketError(socket);
    return -1;
  }
  return 0;
}

int SendData(SocketObject* socket, MailSession* job, int* code) {
  int r = SendSMTPCommand(socket, job, "DATA\r\n", 354, code);
  if (r != 0) return r;
  r = SendMessageBody(socket, job);
  if (r < 0) {
    // Only a message file that is gone ends the delivery; one that cannot be read now (an I/O error,
    // no descriptor left, a disk that is away) is tried again, like a network error.
    if (r == -2)
      Record(job, 550, kSMTPInternalErrorText);
    else if (r == -3)
      Record(job, 451, kSMTPLocalErrorText);
    else
      RecordNetworkError(job);
    return r;
  }
  int digit = 0;
  int reply = ReadSMTPReply(socket, &digit, nullptr, job);
  *code = reply;
  if (reply < 0) {
    RecordNetworkError(job);
    return -1;
  }
  // Any 2yz accepts the message (a 251 as well).
  return reply / 100 == 2 ? 0 : 1;
}

int SendTransaction(SocketObject* socket, MailSession* job, bool leadingRset, const SmartHostLogin* auth,
                    int* code, bool* open) {
  *code = 250;
  if (open) *open = false;
  try {
    int r;
    // The RSET before the next job only readies the connection: when it fails, the connection is
    // not used for this job (which was not tried) and counts as lost.
    if (leadingRset && (r = SendRset(socket, nullptr, code)) != 0) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "RSET before the next message: %s %d",
               r < 0 ? "network error" : "reply", *code);
      RecordNetworkError(job);
      return -1;
    }
    if (auth && (r = SendAuthLogin(socket, job, *auth, code)) != 0) return r;
    if ((r = SendMailFrom(socket, job, code)) != 0) return r;
    if ((r = SendRcptTo(socket, job, code)) != 0) return r;
    if ((r = SendData(socket, job, code)) != 0) return r;
  } catch (...) {
    RecordNetworkError(job);
    TraceLog(TRACE_SMTP_SENDER, TRACE_FATAL, "Unknown Exception");
    return -1;
  }
  // The reply to the end of the data settled the delivery. The closing RSET only readies the
  // connection for another transaction: its outcome is traced, never recorded on the job.
  int rsetCode = 0;
  int r = -1;
  try {
    r = SendRset(socket, nullptr, &rsetCode);
  } catch (...) {
  }
  if (r != 0)
    TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "RSET after the accepted message: %s %d",
             r < 0 ? "network error" : "reply", rsetCode);
  // A 421 announces the close of the connection.
  if (open) *open = r >= 0 && rsetCode != 421;
  return 0;
}

int ClassifySMTPResult(int callResult, int code) {
  if (callResult == 0) return kSMTPDelivered;
  if (callResult < 0) return kSMTPNetworkError;
  if (callResult == kLoginRefused) return kSMTPLoginRefused;
  // Only the replies that complete their steps count as success: a 3xx where a 2xx completes the
  // step, or a 2xx to DATA, is no delivery.
  return code / 100 == 5 ? kSMTPPermanent : kSMTPTemporary;
}

int DeliverToAddress(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                     const SmartHostLogin* auth) {
  // The whole session, from the connect to QUIT, ends at the latest at its limit.
  SMTPSessionLimit limit(SMTPSessionLimit::ForSocket(socket));
  int code = 0;
  int r = ConnectAndGreet(socket, job, addressNet, port, false, &code);
  if (r != 0) {
    socket->Disconnect();
    return r < 0 ? kSMTPNetworkError : kSMTPTemporary;
  }
  bool open = false;
  r = SendTransaction(socket, job, false, auth, &code, &open);
  const int result = ClassifySMTPResult(r, code);
  // The outcome is settled: QUIT's reply, or its failure, is not recorded on the host.
  if (result != kSMTPNetworkError && (result != kSMTPDelivered || open)) {
    int quitCode = 0;
    SendSMTPCommand(socket, nullptr, "QUIT\r\n", 221, &quitCode);
  }
  socket->Disconnect();
  return result;
}
