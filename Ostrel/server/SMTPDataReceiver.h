// SMTPDataReceiver: the byte-driven receiver of one SMTP DATA transfer. It takes the client's bytes
// in pieces of any size, finds the end of the data, and writes the message text into a sink: the
// client's header without its Message-ID and X-UIDL fields, then before the empty line a Message-ID
// field (the client's own when it sent exactly one, well formed, else the server's), and a Date and
// a From field when the client sent none, and the body as received (dot-stuffed) with the final
// ".\r\n". It counts the Received fields, applies the size, session and mailbox limits and the
// header field limit (a longer field refuses the message, and is never held whole), and never writes
// a NUL byte.
//
// End of data: only CR LF "." CR LF ends the transfer (the CR LF of the DATA command counts as the
// first one). Every other line that a reader of the stored file could take for the end line (a "."
// alone between any mix of CR and LF, or a "." line that a dropped NUL left behind) is stored with
// its dot doubled, so the stored file holds exactly one end line, its last.
//
// No socket and no file here: the session feeds it, and a MessageFile stands behind the sink.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "MailTextScanner.h"

class MessageFile;

// The msg-id of a Message-ID field's value when it is well formed: "<left@right>" of printable
// ASCII, without blanks, angle brackets or a second '@', with blanks and folding around it allowed.
// Empty otherwise.
std::string WellFormedMessageId(const std::string& value);

// Where the message text goes. The receiver buffers; Write gets whole pieces.
class SMTPDataSink {
 public:
  virtual ~SMTPDataSink() = default;
  // 0, or -1 when the bytes could not be written. data holds no NUL byte and is followed by one.
  virtual int Write(const char* data, size_t n) = 0;
  // Bytes written through this sink so far (before the receiver's own buffer).
  virtual uint64_t Written() const = 0;
};

// A sink over a message file that is open (or opened on the first write).
class MessageFileSink : public SMTPDataSink {
 public:
  explicit MessageFileSink(MessageFile& file) : m_file(file) {}
  int Write(const char* data, size_t n) override;
  uint64_t Written() const override;

 private:
  MessageFile& m_file;
};

class SMTPDataReceiver {
 public:
  // Results of Finish (the session's DATA results).
  enum Result : int {
    kAccepted = 0,
    kTooLarge = 1,      // message size or bytes per session over the class's limit
    kOverQuota = 2,     // larger than the smallest remaining mailbox space
    kTooManyHops = 3,   // more than kMaxReceived Received fields
    kFieldTooLong = 4,  // a header field longer than MailTextScanner::kMaxHeaderField: nothing is kept
    kWriteError = -2,
  };
  static constexpr int kMaxReceived = 20;
  static constexpr size_t kBufferSize = 16384;

  // Bits of FoundMask(), one per recognised header field.
  enum Field : uint32_t {
    kDate = 1u << 0,
    kFrom = 1u << 1,
    kMessageId = 1u << 2,
    kReceived = 1u << 3,
    kReplyTo = 1u << 4,
    kReturnPath = 1u << 5,
    kReturnReceiptTo = 1u << 6,
    kSubject = 1u << 7,
    kTo = 1u << 8,
    kXPriority = 1u << 9,
    kXUidl = 1u << 10,
  };

  struct Limits {
    uint32_t maxMessageSize = 0xFFFFFFFFu;  // bytes of the stored file (0 or all ones: none)
    uint32_t maxSessionBytes = 0xFFFFFFFFu; // bytes received in the session (0 or all ones: none)
    uint32_t mailboxSpace = 0x7FFFFFFFu;    // smallest remaining space of a local recipient
    uint64_t sessionBytes = 0;              // received in the session before this transfer
  };

  // sender: "local@host" for an inserted From field (empty: none is inserted). date: the text of
  // an inserted Date field. The sink's Written() counts towards the message size (the trace
  // lines already in the file).
  SMTPDataReceiver(SMTPDataSink& sink, const Limits& limits, std::string sender,
                   std::function<std::string()> date);

  // The server's message id ("<local@domain>"), written as the Message-ID field when the client's
  // header has no usable one. Empty (the default): none is added.
  void SetServerMessageId(std::string id) { m_serverMessageId = std::move(id); }
  // Whether the stored header carries the client's own Message-ID (known once the header ended).
  bool ClientMessageIdKept() const { return m_clientIdKept; }

  // Takes bytes until the end of the data. Returns the number used: all n, or fewer when the end
  // line ended within them (the rest belongs to the next command).
  size_t Feed(const uint8_t* data, size_t n);
  bool Ended() const { return m_ended; }
  // After the end: flushes and gives the result (a limit, too many Received fields, a write error).
  int Finish();

  uint32_t FoundMask() const { return static_cast<uint32_t>(m_scanner.FoundMask()); }
  int ReceivedCount() const { return m_received; }
  // The offset of the empty line that ends the header (after the inserted fields); 0 when the
  // data had no empty line.
  uint64_t HeaderEnd() const { return m_headerEnd; }
  bool HeaderEnded() const { return m_body; }
  // Bytes received in the session, this transfer included.
  uint64_t SessionBytes() const { return m_sessionBytes; }
  // The limit result hit so far (0 while none).
  int LimitHit() const { return m_limit; }

 private:
  void StepByte(uint8_t c, bool endsData);  // after the NUL filter: the dot guard
  void LineByte(uint8_t c);                 // header-end detection, scanner, body
  void ScanHeaderByte(uint8_t c);
  void TrackMessageId(uint8_t c);
  void WriteMessageId();
  void EndOfHeader();
  void WriteEndLine();
  void Out(char c);
  void Out(const char* text, size_t n);
  int FlushBuffer();
  uint64_t Position() const { return m_sink.Written() + m_fill; }

  SMTPDataSink& m_sink;
  Limits m_limits;
  std::string m_sender;
  std::function<std::string()> m_date;
  MailTextScanner m_scanner;
  std::string m_scanOut;

  // Strict end detection over the raw bytes: 0 mid-line, 1 after CR, 2 at a CR LF line start,
  // 3 after the line start's ".", 4 after "." CR.
  int m_endState = 2;
  bool m_ended = false;
  uint64_t m_sessionBytes = 0;

  // Dot guard over the bytes without NULs.
  bool m_looseLineStart = true;  // after any CR or LF, and at the start
  int m_heldDot = 0;             // 1: "." held at a line start; 2: "." CR held

  // Header phase.
  bool m_body = false;
  bool m_headerLineStart = true;
  bool m_heldCR = false;  // a CR at a header line start, waiting to see whether LF follows
  int m_received = 0;
  uint64_t m_headerEnd = 0;

  // The client's Message-ID fields: the header line being read, whether it continues such a field,
  // how many there were and the value of the last one (unfolded).
  std::string m_headerLine;
  bool m_inMessageId = false;
  int m_messageIdFields = 0;
  std::string m_clientMessageId;
  std::string m_serverMessageId;
  bool m_clientIdKept = false;

  int m_limit = 0;
  bool m_writeFailed = false;
  char m_buffer[kBufferSize + 1];  // room for the NUL after the bytes
  size_t m_fill = 0;
};
