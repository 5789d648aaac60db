// SMTPDataReceiver: end-of-data detection, the dot guard, header field filtering and the limits of
// one DATA transfer.
#include "Ostrel/server/SMTPDataReceiver.h"

#include <cctype>
#include <utility>

#include "Ostrel/delivery/ConnectionClass.h"
#include "MailEnvelope.h"

namespace {

// The header fields the receiver recognises: sorted, upper-case, kNameWidth bytes each. The bit of
// a field in the found mask is its index here.
constexpr int kNameCount = 11;
constexpr int kNameWidth = 18;
constexpr char kHeaderNames[kNameCount][kNameWidth] = {
    "DATE",     "FROM",        "MESSAGE-ID",        "RECEIVED", "REPLY-TO", "RETURN-PATH",
    "RETURN-RECEIPT-TO", "SUBJECT", "TO", "X-PRIORITY", "X-UIDL",
};
// 1: the field is left out of the stored message; 2: it is counted.
constexpr uint8_t kHeaderActions[kNameCount] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 1};

// Longest Message-ID value looked at; a longer one is not kept.
constexpr size_t kMaxMessageIdText = 998;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsIgnoringCase(const std::string& text, const char* lowerCase) {
  size_t i = 0;
  for (; i < text.size() && lowerCase[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lowerCase[i]) return false;
  return i == text.size() && lowerCase[i] == 0;
}

}  // namespace

std::string WellFormedMessageId(const std::string& value) {
  size_t first = 0, last = value.size();
  while (first < last && IsBlank(value[first])) ++first;
  while (last > first && IsBlank(value[last - 1])) --last;
  const std::string id = value.substr(first, last - first);
  if (id.size() < 5 || id.size() > 250 || id.front() != '<' || id.back() != '>') return std::string();
  size_t at = std::string::npos;
  for (size_t i = 1; i + 1 < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return std::string();
    if (c == '@') {
      if (at != std::string::npos) return std::string();
      at = i;
    }
  }
  if (at == std::string::npos || at == 1 || at + 2 == id.size()) return std::string();
  return id;
}

int MessageFileSink::Write(const char* data, size_t n) {
  (void)n;  // data is NUL-terminated after its n bytes
  return m_file.WriteText(data, false) == 0 ? 0 : -1;
}

uint64_t MessageFileSink::Written() const { return m_file.Tell(); }

SMTPDataReceiver::SMTPDataReceiver(SMTPDataSink& sink, const Limits& limits, std::string sender,
                                   std::function<std::string()> date)
    : m_sink(sink), m_limits(limits), m_sender(std::move(sender)), m_date(std::move(date)) {
  m_sessionBytes = limits.sessionBytes;
}

size_t SMTPDataReceiver::Feed(const uint8_t* data, size_t n) {
  if (m_ended) return 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    ++m_sessionBytes;
    bool ends = false;
    switch (m_endState) {
      case 0:
        m_endState = c == '\r' ? 1 : 0;
        break;
      case 1:
        m_endState = c == '\n' ? 2 : (c == '\r' ? 1 : 0);
        break;
      case 2:
        m_endState = c == '.' ? 3 : (c == '\r' ? 1 : 0);
        break;
      case 3:
        m_endState = c == '\r' ? 4 : 0;
        break;
      default:
        ends = c == '\n';
        m_endState = c == '\r' ? 1 : 0;
        break;
    }
    if (c != 0) StepByte(c, ends);  // a NUL is never stored
    if (ends) {
      m_ended = true;
      return i + 1;
    }
  }
  return n;
}

// The dot guard: a "." held at a line start is passed on alone, doubled when its line ends without
// being the end of the data, or as the end line.
void SMTPDataReceiver::StepByte(uint8_t c, bool endsData) {
  if (endsData) {  // the held "." CR and this LF
    m_heldDot = 0;
    WriteEndLine();
    return;
  }
  if (m_heldDot == 2) {
    m_heldDot = 0;
    LineByte('.');
    LineByte('.');
    LineByte('\r');
    m_looseLineStart = true;
    if (c == '\n') {
      LineByte('\n');
      return;
    }
  } else if (m_heldDot == 1) {
    if (c == '\r') {
      m_heldDot = 2;
      return;
    }
    m_heldDot = 0;
    LineByte('.');
    if (c == '\n') {
      LineByte('.');
      LineByte('\n');
      m_looseLineStart = true;
      return;
    }
    m_looseLineStart = false;
  }
  if (m_looseLineStart && c == '.') {
    m_heldDot = 1;
    return;
  }
  LineByte(c);
  m_looseLineStart = c == '\r' || c == '\n';
}

// The header until its empty line (a line start followed by CR LF or LF), then the body.
void SMTPDataReceiver::LineByte(uint8_t c) {
  if (m_body) {
    Out(static_cast<char>(c));
    return;
  }
  if (m_heldCR) {
    m_heldCR = false;
    if (c == '\n') {
      EndOfHeader();
      ScanHeaderByte('\r');
      ScanHeaderByte('\n');
      m_body = true;
      return;
    }
    ScanHeaderByte('\r');  // a bare CR: the line is no empty line
    m_headerLineStart = false;
  }
  if (m_headerLineStart) {
    if (c == '\r') {
      m_heldCR = true;
      return;
    }
    if (c == '\n') {
      EndOfHeader();
      ScanHeaderByte('\n');
      m_body = true;
      return;
    }
  }
  ScanHeaderByte(c);
  m_headerLineStart = c == '\n';
}

void SMTPDataReceiver::ScanHeaderByte(uint8_t c) {
  TrackMessageId(c);
  m_scanner.ScanHeaderFields(c, kNameCount, kNameWidth, &kHeaderNames[0][0], kHeaderActions, m_received);
  if (m_scanner.FieldTooLong() && !m_limit) {
    m_limit = kFieldTooLong;
    m_fill = 0;  // nothing more is written; the file is not kept
  }
  m_scanner.TakeAll(m_scanOut);
  if (!m_scanOut.empty()) {
    Out(m_scanOut.data(), m_scanOut.size());
    m_scanOut.clear();
  }
}

// Follows the header lines for the client's Message-ID fields (the scanner leaves them out of the
// stored text): the value of each, with its continuation lines.
void SMTPDataReceiver::TrackMessageId(uint8_t c) {
  if (m_body) return;
  if (c != '\n') {
    // A line too long to be a usable field is cut; its value then fails the check.
    if (m_headerLine.size() <= kMaxMessageIdText) m_headerLine += static_cast<char>(c);
    return;
  }
  std::string line;
  line.swap(m_headerLine);
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (m_inMessageId && m_clientMessageId.size() <= kMaxMessageIdText) m_clientMessageId += line;
    return;
  }
  m_inMessageId = false;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  size_t nameEnd = colon;
  while (nameEnd > 0 && (line[nameEnd - 1] == ' ' || line[nameEnd - 1] == '\t')) --nameEnd;
  if (!EqualsIgnoringCase(line.substr(0, nameEnd), "message-id")) return;
  m_inMessageId = true;
  ++m_messageIdFields;
  m_clientMessageId = line.substr(colon + 1);
}

void SMTPDataReceiver::WriteMessageId() {
  std::string id = m_messageIdFields == 1 ? WellFormedMessageId(m_clientMessageId) : std::string();
  m_clientIdKept = !id.empty();
  if (id.empty()) id = m_serverMessageId;
  if (id.empty()) return;
  const std::string line = "Message-ID: " + id + "\r\n";
  Out(line.data(), line.size());
}

void SMTPDataReceiver::EndOfHeader() {
  WriteMessageId();
  const uint32_t found = FoundMask();
  if (!(found & kDate)) {
    std::string line = "Date: ";
    if (m_date) line += m_date();
    line += "\r\n";
    Out(line.data(), line.size());
  }
  if (!(found & kFrom) && !m_sender.empty()) {
    std::string line = "From: " + m_sender + "\r\n";
    Out(line.data(), line.size());
  }
  FlushBuffer();
  m_headerEnd = Position();
}

void SMTPDataReceiver::WriteEndLine() {
  // Data without an empty line gets one before the end line, so the stored header is complete.
  if (!m_body) {
    WriteMessageId();
    Out("\r\n", 2);
  }
  Out(".\r\n", 3);
}

void SMTPDataReceiver::Out(char c) {
  if (m_limit || m_writeFailed) return;
  const uint64_t size = Position() + 1;
  int hit = 0;
  if (ExceedsLimit(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size), m_limits.maxMessageSize) ||
      ExceedsLimit(m_sessionBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(m_sessionBytes),
                   m_limits.maxSessionBytes) ||
      size > 0xFFFFFFFFu)
    hit = kTooLarge;
  if (size > m_limits.mailboxSpace) hit = kOverQuota;  // tested last: it wins
  if (hit) {
    m_limit = hit;
    m_fill = 0;  // nothing more is written; the file is not kept
    return;
  }
  m_buffer[m_fill++] = c;
  if (m_fill == kBufferSize) FlushBuffer();
}

void SMTPDataReceiver::Out(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) Out(text[i]);
}

int SMTPDataReceiver::FlushBuffer() {
  if (m_fill && !m_writeFailed) {
    m_buffer[m_fill] = 0;
    if (m_sink.Write(m_buffer, m_fill) != 0) m_writeFailed = true;
  }
  m_fill = 0;
  return m_writeFailed ? -1 : 0;
}

int SMTPDataReceiver::Finish() {
  if (FlushBuffer() != 0) return kWriteError;
  if (m_limit) return m_limit;
  if (m_received > kMaxReceived) return kTooManyHops;
  return kAccepted;
}
