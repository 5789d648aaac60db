// ClientThread_SMTP: one SMTP server session, a thread started by the SMTP listener for each
// accepted connection. It classifies the peer into a connection class, speaks the SMTP dialogue
// (HELO/EHLO, MAIL, RCPT, DATA, RSET, VRFY, HELP, NOOP, QUIT, AUTH LOGIN), writes each message with
// the server's trace lines into a new message file in SPOOL, checks it as the class asks, and hands
// it to the message store. A "250" to DATA goes out only once the file and its folder are on disk
// and the store's transaction has committed.
//
// The session owns its socket (through TCPClientThread), the envelope and the message file being
// written; everything else of the site it reaches through the SMTPSessionServices it was given.
// Its code is split by concern: the session loop and replies here (ClientThread_SMTP.cpp), the
// sender and recipient checks and the message checks (_Checks), DATA and the store (_Data), and
// AUTH LOGIN (_Auth).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Ostrel/delivery/ConnectionClass.h"
#include "MailEnvelope.h"
#include "Ostrel/server/SMTPCommand.h"
#include "Ostrel/server/SMTPSessionServices.h"
#include "TCPThreads.h"

class ClientThread_SMTP : public TCPClientThread {
 public:
  // Dialogue states.
  enum State : int {
    kStart = kSMTPStart,
    kGreeted = kSMTPGreeted,
    kHaveSender = kSMTPHaveSender,
    kHaveRecipient = kSMTPHaveRecipient,
  };
  // Session rule flags (tested against the class's rule bits).
  enum Rule : uint32_t {
    kRuleAllLocal = 0x1,
    kRuleHostName = 0x4,
    kRuleFromMatches = 0x20,
    kRuleSender = 0x80,
  };
  // A handler's result that ends the session (the connection is closed on the way out).
  static constexpr int kEndSession = -1;
  static constexpr int kLineSize = 4096;
  static constexpr uint32_t kNoSpace = 0x7FFFFFFFu;   // the smallest remaining space at first
  static constexpr uint32_t kMinimumSpace = 512;      // a mailbox with less takes no mail
  static constexpr uint32_t kAuthFailurePause = 20000;
  static constexpr uint32_t kErrorLimitPause = 5000;

  // A session of the process's site (SiteAgent() when it is made).
  ClientThread_SMTP();
  explicit ClientThread_SMTP(std::shared_ptr<SMTPSessionServices> services);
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
  // One more failed command; at the limit, after a pause, kEndSession.
  virtual int CountError();
  virtual int OnEhlo(const char* args);
  virtual int OnHelo(const char* args);
  virtual int OnMail(const char* args);
  virtual int OnRcpt(const char* args);
  virtual int OnData(const char* args);
  virtual int OnVrfy(const char* args);
  virtual int OnHelp(const char* args);
  virtual int OnAuth(const char* args);
  // True when an earlier recipient of the transaction reaches the same mailbox (MailboxOf).
  bool NamedBefore(const MailReciver& recipient);
  // The mailbox an address reaches: on the site's own domains (any spelling of them) the local name
  // its aliases lead to, else the address itself. Kept for the transaction's later recipients.
  std::string MailboxOf(const EMailAddr& address);
  // For a local recipient of the site's own domain: refuses a disabled or full mailbox and keeps
  // the smallest remaining space. 0 passes, 1 refused (replied), kEndSession.
  virtual int CheckMailboxQuota(const MailReciver& recipient);
  virtual int StoreMessage(uint32_t foundMask);
  // The text of a path argument: from its "<" on, or null after "501 Bad or missing parameter".
  virtual const char* FindArgument(const char* args);
  // Replies: 0 sent, kEndSession when the connection failed ("Socket error: %d" traced).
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

  // A refusal that counts as a failed command: the reply, then CountError.
  int ReplyError(const char* text);
  int ReplyError(int code, const char* text);
  // Runs the command of one line: the state check of the table, then its handler.
  int Dispatch(const SMTPCommandEntry* command, int number, const char* args);
  // True when the command may come in the current state (an unknown command is no sequence error).
  bool InSequence(const SMTPCommandEntry* command) const;
  // Reads one line into m_line through the socket's line reader (at most kLineSize - 1 bytes
  // kept): its length, -1 on a read error, kReadLineTooLong when it was longer (consumed).
  int ReadCommandLine();
  // Flushes and closes the socket: the one way a session leaves its connection.
  void CloseConnection();
  bool Stopping();
  std::string LocalDomain() const;
  std::string PeerName() const;
  void DeleteMessageFile();

  static std::string Dotted(uint32_t hostOrder);
  static std::string AddressText(const EMailAddr& address);

  std::shared_ptr<SMTPSessionServices> m_services;
  uint32_t m_peerNet = 0;      // as received: the first octet in the first byte
  uint32_t m_peerHost = 0;     // host order
  uint32_t m_localHost = 0;    // the local address of the connection, host order
  std::string m_peerName;      // empty when the reverse lookup found none
  bool m_peerNameConfirmed = false;
  int m_peerNameLookup = 0;    // kDnsFound, kDnsNone or kDnsFailed (DnsQuestions.h)
  std::string m_authUser;
  std::string m_blockReason;
  char m_line[kLineSize];
  int m_state = kStart;
  bool m_inData = false;
  bool m_nullSender = false;
  uint32_t m_smallestSpace = kNoSpace;
  std::string m_smallestMailbox;
  MailEnvelope m_envelope;
  std::map<std::string, std::string> m_mailboxOf;  // MailboxOf by address, for this transaction
  uint32_t m_rcptCount = 0;    // parsed in this session (RSET keeps it)
  int32_t m_errorCount = 0;
  int32_t m_errorLimit = 40;
  uint64_t m_sessionBytes = 0;
  SMTPConnectionPolicy m_policy;
  bool m_counted = false;      // the session is in the statistics
};
