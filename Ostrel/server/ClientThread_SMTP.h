// ClientThread_SMTP: one SMTP server session, a thread started by the SMTP listener for each
// accepted connection. It classifies the peer into a connection class, speaks the SMTP dialogue
// (HELO/EHLO, MAIL, RCPT, DATA, RSET, VRFY, HELP, NOOP, QUIT, AUTH LOGIN), writes each message with
// the server's trace lines into a new message file in SPOOL, checks it as the class asks, and hands
// it to the message store. A "250" to DATA goes out only once the file and its folder are on disk
// and the store's transaction has committed.
//
// The session owns its socket (through TCPClientThread), its input buffer, the envelope and the
// message file being written; it reaches the site through GlobalVirtualAgent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Ostrel/delivery/ConnectionClass.h"
#include "MailEnvelope.h"
#include "TCPThreads.h"

class ClientThread_SMTP : public TCPClientThread {
 public:
  // Dialogue states.
  enum State : int { kStart = 0, kGreeted = 1, kHaveSender = 2, kHaveRecipient = 3 };
  // Session rule flags (tested against the class's rule bits).
  enum Rule : uint32_t {
    kRuleAllLocal = 0x1,
    kRuleHostName = 0x4,
    kRuleFromMatches = 0x20,
    kRuleSender = 0x80,
  };
  static constexpr int kLineSize = 4096;
  static constexpr uint32_t kNoSpace = 0x7FFFFFFFu;   // the smallest remaining space at first
  static constexpr uint32_t kMinimumSpace = 512;      // a mailbox with less takes no mail
  static constexpr uint32_t kAuthFailurePause = 20000;
  static constexpr uint32_t kErrorLimitPause = 5000;

  ClientThread_SMTP();
  ~ClientThread_SMTP() override;

  // Closes the socket, then leaves the thread groups.
  void Shutdown() override;
  void run() override;

  // Test seams.
  const SMTPConnectionPolicy& Policy() const { return m_policy; }
  int DialogueState() const { return m_state; }

 protected:
  void preRun() override;
  void postRun() override;

  virtual void Session();
  virtual void ResetTransaction();
  // One more failed command; at the limit the session ends after a pause. -1 when it ends.
  virtual int CountError();
  virtual int OnEhlo(const char* args);
  virtual int OnHelo(const char* args);
  virtual int OnMail(const char* args);
  virtual int OnRcpt(const char* args);
  virtual int OnData(const char* args);
  virtual int OnVrfy(const char* args);
  virtual int OnHelp(const char* args);
  virtual int OnAuth(const char* args);
  // For a local recipient of the site's own domain: refuses a disabled or full mailbox and keeps
  // the smallest remaining space. 0 passes, 1 refused (replied), -1 session error.
  virtual int CheckMailboxQuota(const MailReciver& recipient);
  virtual int StoreMessage(uint32_t foundMask);
  // The text of a path argument: from its "<" on, or null after "501 Bad or missing parameter".
  virtual const char* FindArgument(const char* args);
  virtual int ReplyCode(int code, const char* text);
  virtual int Reply(const char* text);
  virtual int ReceiveData(uint32_t& foundMask);
  virtual int WriteTraceHeaders();
  virtual int ReceiveBody(uint32_t& foundMask);
  // The checks the class asks for: 200 accepts; otherwise the reply code, with text set. held is
  // set when the message waits for the background scanner.
  virtual int CheckMessage(uint32_t foundMask, bool& held, std::string& text);
  // The content filter's checks of the message file: reply codes, 200 passes.
  virtual int CheckHeaderRules();
  virtual int RemoveAttachments();
  virtual int ScanAttachments();

  // Reads one command line into m_line (at most kLineSize - 1 bytes kept): its length, -1 on a
  // read error, -2 when it was longer (consumed all the same).
  int ReadCommandLine();
  // One byte from the input (refilled from the socket): the byte, or -1 on a read error.
  int ReadInputByte();
  // Ends the session: flushes and closes the socket.
  void CloseConnection();
  bool Stopping();
  std::string LocalDomain() const;
  std::string PeerName() const;
  void DeleteMessageFile();

  uint32_t m_peerNet = 0;      // as received: the first octet in the first byte
  uint32_t m_peerHost = 0;     // host order
  uint32_t m_localHost = 0;    // the local address of the connection, host order
  std::string m_peerName;      // empty when the reverse lookup found none
  bool m_peerNameConfirmed = false;
  std::string m_authUser;
  std::string m_blockReason;
  char m_line[kLineSize];
  int m_state = kStart;
  bool m_inData = false;
  bool m_nullSender = false;
  uint32_t m_smallestSpace = kNoSpace;
  std::string m_smallestMailbox;
  MailEnvelope m_envelope;
  uint32_t m_rcptCount = 0;    // parsed in this session (RSET keeps it)
  int32_t m_errorCount = 0;
  int32_t m_errorLimit = 40;
  uint64_t m_sessionBytes = 0;
  SMTPConnectionPolicy m_policy;

  // Input buffer: bytes read from the socket and not used yet.
  uint8_t m_input[8192];
  size_t m_inputPos = 0;
  size_t m_inputEnd = 0;
  bool m_skipLF = false;       // a line ended with CR: an LF right after it belongs to it
  bool m_counted = false;      // the session is in the statistics
};
