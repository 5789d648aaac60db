// ClientThread_SMTP: DATA: the message file with the server's trace lines, the client's data
// through the receiver, and the store of a complete message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "StoreTime.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/SMTPDataReceiver.h"

namespace {

constexpr char kInternalError[] = "Requested command terminated by internal processing error";
constexpr char kBadSequence[] = "503 Improper command sequence";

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

// The smaller of two size limits, where 0 and all ones mean none.
uint32_t TighterLimit(uint32_t a, uint32_t b) {
  const auto none = [](uint32_t v) { return v == 0 || v == 0xFFFFFFFFu; };
  if (none(a)) return b;
  if (none(b)) return a;
  return a < b ? a : b;
}

}  // namespace

int ClientThread_SMTP::OnData(const char* args) {
  (void)args;
  MessageId id;
  // The peer's address as received, read as a little-endian word, seeds the id; a message written
  // into a spare file takes the spare's id instead (MessageFile::Create).
  const uint32_t seed = (m_peerHost >> 24) | ((m_peerHost >> 8) & 0xFF00) | ((m_peerHost << 8) & 0xFF0000) |
                        (m_peerHost << 24);
  if (m_state != kHaveRecipient || m_envelope.CreateMessageFile(id.Generate(seed)) != 0)
    return ReplyError(kBadSequence);
  m_state = kHaveSender;
  m_inData = true;
  m_envelope.authUser = m_authUser;

  uint32_t found = 0;
  int result = ReceiveData(found);
  if (result != 0) {
    char idText[25];
    // The file's id: its creation takes another one when the name is taken.
    if (const MessageFile* file = m_envelope.File()) id = file->Id();
    TraceLog(TRACE_SMTP_SERVER, TRACE_WARNING, "Error receiving <%s> [%d]", id.Format(idText), result);
    DeleteMessageFile();
    m_envelope.Reset();
  }
  switch (result) {
    case 0: {
      const int stored = StoreMessage(found);
      m_inData = false;
      if (stored < 0) return kEndSession;
      return stored == 0 ? Reply("250 Okay") : 0;
    }
    case SMTPDataReceiver::kTooLarge:
      return ReplyError(552,
                        "Requested mail action aborted: exceeded storage allocation. Due to safty concern, huge "
                        "messages are rejected");
    case SMTPDataReceiver::kOverQuota:
      return ReplyError(Format("552 Mailbox <%s> disk quota exceed", m_smallestMailbox.c_str()).c_str());
    case SMTPDataReceiver::kFieldTooLong:
      return ReplyError(500, Format("Line too long: a header field is longer than %zu bytes",
                                    MailTextScanner::kMaxHeaderField)
                                 .c_str());
    case SMTPDataReceiver::kTooManyHops:
      return ReplyError(551, "Too many RECEIVED tag in message header. Possible alias loop");
    case SMTPDataReceiver::kWriteError:
      return ReplyCode(451, kInternalError);
    default:
      return kEndSession;
  }
}

int ClientThread_SMTP::ReceiveData(uint32_t& foundMask) {
  if (WriteTraceHeaders() != 0) return SMTPDataReceiver::kWriteError;
  if (Stopping()) return -1;
  if (Reply("354 Send Mail Message Body; End with <CR><LF>.<CR><LF>") < 0) return -1;
  int result = ReceiveBody(foundMask);
  // The close syncs the file; the store syncs the folder entry before its commit.
  const int closed = m_envelope.CloseMessageFile();
  if (result == 0 && closed != 0) {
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
      Format("Received: From %s [%s] by %s [%s]\r\n", PeerName().c_str(), Dotted(m_peerHost).c_str(), domain.c_str(),
             Dotted(m_localHost).c_str()) +
      "          with ESMTP (Quorvex.3 mail server 3.0.2, build TR0303)\r\n" +
      Format("          id%s; %s\r\n", idText, date ? date.get() : "");
  return file->WriteText(lines.c_str(), false) == 0 ? 0 : -2;
}

int ClientThread_SMTP::ReceiveBody(uint32_t& foundMask) {
  MessageFile* file = m_envelope.File();
  SocketObject* socket = Socket();
  if (!file) return SMTPDataReceiver::kWriteError;
  MessageFileSink sink(*file);
  SMTPDataReceiver::Limits limits;
  limits.maxMessageSize = TighterLimit(m_policy.policy.maxMessageSize, m_services->MaxMailSize());
  limits.maxSessionBytes = m_policy.policy.maxBytes;
  limits.mailboxSpace = m_smallestSpace;
  limits.sessionBytes = m_sessionBytes;
  std::string sender = m_envelope.sender.IsEmpty() ? std::string() : AddressText(m_envelope.sender);
  SMTPDataReceiver receiver(sink, limits, std::move(sender), [] {
    HeapText date(FormatMailDate());
    return std::string(date ? date.get() : "");
  });
  // The client's own Message-ID is kept when usable; the server's names the message otherwise.
  char idText[25];
  receiver.SetServerMessageId(Format("<%s@%s>", file->Id().Format(idText), LocalDomain().c_str()));

  // The bytes after the end line stay in the socket's buffer for the next command.
  while (!receiver.Ended()) {
    if (Stopping()) return -1;
    const uint8_t* data = nullptr;
    const int n = socket ? socket->PeekInput(&data) : -1;
    if (n <= 0) {
      TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Socket error: %d", socket ? socket->LastError() : -1);
      m_sessionBytes = receiver.SessionBytes();
      return -1;
    }
    socket->ConsumeInput(static_cast<uint32_t>(receiver.Feed(data, static_cast<size_t>(n))));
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
  const uint32_t headerFlags = HeaderFlags(foundMask);
  bool held = false;
  std::string text;
  const int code = CheckMessage(foundMask, held, text);
  if (code == 200) {
    const uint32_t systemFlags =
        (static_cast<uint32_t>(m_policy.classNumber) << 28) | (m_envelope.sender.IsEmpty() ? 0u : 1u);
    const int rc = m_services->StoreReceivedMessage(headerFlags, systemFlags, m_envelope, held ? 'B' : 'A');
    if (rc == 0) {
      m_envelope.Reset();
      m_inData = false;
      if (!held) m_services->WakeSender();
      return 0;
    }
    // An id already in the archive names that record's file: it is not ours to delete.
    if (rc == SMTPSessionServices::kAlreadyStored)
      m_envelope.Reset();
    else
      DeleteMessageFile();
    m_envelope.Reset();
    m_inData = false;
    return ReplyCode(451, kInternalError) < 0 ? kEndSession : 1;
  }
  DeleteMessageFile();
  m_envelope.Reset();
  return ReplyCode(code, text.c_str()) < 0 ? kEndSession : 1;
}
