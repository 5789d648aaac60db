// The client side of SMTP over one SocketObject for one outbound job: connect and greet (HELO, never
// EHLO), AUTH LOGIN to the smart host, MAIL, RCPT, DATA with the stored message file, RSET and QUIT.
// Every 4xx and 5xx reply, and every network or file failure, up to the reply to the end of the data
// is recorded in the history of the job's current destination host, which decides the job's outcome
// and feeds the bounce text; what follows (the closing RSET, QUIT) is only traced. The job may be
// null: nothing is recorded then.
//
// Time: every reply, however many lines and however it trickles, must come whole within the
// socket's time-out (TCPTimeOut) from the start of its reading; a delivery session (DeliverToAddress,
// from the connect to QUIT) ends at the latest at its SMTPSessionLimit.
#pragma once
#include <cstdint>
#include <string>

#include "Clock.h"

class SocketObject;
class MailSession;

// Reply texts recorded on the current host for failures that carry no reply of their own.
extern const char* const kSMTPNetworkErrorText;   // 421
extern const char* const kSMTPInternalErrorText;  // 550, the message file is gone
extern const char* const kSMTPLocalErrorText;     // 451, the message file cannot be read now
extern const char* const kSMTPLoginRefusedText;   // 454, the smart host refused the site's login

// The result of SendAuthLogin and SendTransaction when the smart host refused the login (a 5xx to
// the user name or the password).
constexpr int kLoginRefused = 2;

// The overall limit of one client session on the calling thread: while the object lives, every
// reply read on the thread must also come before its end, and the message text is sent only before
// it. It starts at construction; the message text adds its size at kBodyBytesPerSecond.
class SMTPSessionLimit {
 public:
  // The replies of a session share this many socket time-outs.
  static constexpr uint64_t kReplyTimes = 4;
  // The least rate a message text is given time for.
  static constexpr uint64_t kBodyBytesPerSecond = 4096;

  explicit SMTPSessionLimit(uint64_t ms);
  ~SMTPSessionLimit();
  SMTPSessionLimit(const SMTPSessionLimit&) = delete;
  SMTPSessionLimit& operator=(const SMTPSessionLimit&) = delete;
  // kReplyTimes x the socket's time-out.
  static uint64_t ForSocket(const SocketObject* socket);
  // Adds time to the current session's limit (nothing without one).
  static void Extend(uint64_t ms);
  // Milliseconds left of the current session's limit; INT64_MAX without one.
  static int64_t LeftMs();

 private:
  Clock::SteadyTime m_end;
  SMTPSessionLimit* m_outer;
};

// Outcome classes of ClassifySMTPResult and DeliverToAddress.
enum SMTPResultClass : int {
  kSMTPDelivered = 0,
  kSMTPPermanent = 1,
  kSMTPNetworkError = 2,
  kSMTPTemporary = 4,
  kSMTPLoginRefused = 8,  // the smart host refused the site's login: no fault of the message
};

// The smart host's login for AUTH LOGIN (SmartHostUsername, SmartHostPassword).
struct SmartHostLogin {
  std::string user;
  std::string password;
};

// Reads one reply (all its lines). classDigit: the first digit of the last line; text (1024 bytes
// at least, may be null): the first 1024 bytes of the reply (the rest is read and dropped). The
// reply code; -1 socket error (a reply that did not come whole within the socket's time-out, or
// within what is left of the session's limit, included); -2 malformed.
int ReadSMTPReply(SocketObject* socket, int* classDigit, char* text, MailSession* job);
// True when the reply completes a step that expects the given code: any 2yz where a 2yz is
// expected, else exactly the expected code (354, 334).
bool ReplyCompletes(int reply, int expected);
// Sends one command line and reads its reply into code (the negative failure value on a read
// failure). 0 the reply completes the step (ReplyCompletes), 1 another one, -1 network error.
int SendSMTPCommand(SocketObject* socket, MailSession* job, const char* line, int expected, int* code);
// Connects to address:port (network order) unless already connected, reads the greeting and says
// HELO. 0 ok, 1 greeting not 220 or HELO refused, negative network error.
int ConnectAndGreet(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                    bool connected, int* code);
int SendHelo(SocketObject* socket, MailSession* job, int* code);
// AUTH LOGIN with the given login. A server that refuses AUTH LOGIN for good (a 2xx or 5xx reply,
// not recorded) gives 0: the transaction goes on without authentication; but a 530, 534, 535 or 538
// to it refuses the site's login as below. The user name and the
// password each go only after a 334; a 2xx to either ends the login accepted. A 4xx is recorded
// and gives 1; a 5xx to the user name or the password is recorded as 454 kSMTPLoginRefusedText
// (with the reply) and gives kLoginRefused. 0 accepted, 1 refused for now, kLoginRefused, -1
// network error.
int SendAuthLogin(SocketObject* socket, MailSession* job, const SmartHostLogin& login, int* code);
int SendMailFrom(SocketObject* socket, MailSession* job, int* code);
int SendRcptTo(SocketObject* socket, MailSession* job, int* code);
int SendRset(SocketObject* socket, MailSession* job, int* code);
// The stored message file as it is (already dot-stuffed) up to its end-of-data line, which is added
// when the file has none. 0, -1 socket error, -2 the file is gone (not there, its folder is), -3 the
// file cannot be opened or read now (the data is then left unended).
int SendMessageBody(SocketObject* socket, MailSession* job);
// DATA, the message, the final reply. 0 ok (any 2yz), 1 an unexpected reply, negative failure: a file that is
// gone records 550 (kSMTPInternalErrorText), one that cannot be read now 451 (kSMTPLocalErrorText).
int SendData(SocketObject* socket, MailSession* job, int* code);
// [RSET] [AUTH LOGIN] MAIL, RCPT, DATA, RSET. auth: the login to give, or null for none. 0 the
// message was accepted (a 2yz to the end of the data), else the first failing step's result. The
// leading RSET is not recorded as a reply: when it fails, the job gets a network error (421). The
// closing RSET comes after the delivery is settled: its reply or failure is traced, not recorded on
// the job, and changes nothing; open (may be null) tells whether the connection still answers.
int SendTransaction(SocketObject* socket, MailSession* job, bool leadingRset, const SmartHostLogin* auth,
                    int* code, bool* open = nullptr);
// kSMTPDelivered only for a call whose every step was completed; a network failure gives
// kSMTPNetworkError, kLoginRefused kSMTPLoginRefused, a 5xx kSMTPPermanent, anything else (4xx, or
// an unexpected 2xx or 3xx) kSMTPTemporary.
int ClassifySMTPResult(int callResult, int code);
// One whole delivery to address:port (network order): greeting, transaction, QUIT (its reply is not
// recorded), under one SMTPSessionLimit of its own. A SMTPResultClass.
int DeliverToAddress(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                     const SmartHostLogin* auth);
