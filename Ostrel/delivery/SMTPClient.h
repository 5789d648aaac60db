// The client side of SMTP over one SocketObject for one outbound job: connect and greet (HELO, never
// EHLO), AUTH LOGIN to the smart host, MAIL, RCPT, DATA with the stored message file, RSET and QUIT.
// Every 4xx and 5xx reply, and every network or file failure, up to the reply to the end of the data
// is recorded in the history of the job's current destination host, which decides the job's outcome
// and feeds the bounce text; what follows (the closing RSET, QUIT) is only traced. The job may be
// null: nothing is recorded then. Every line of a reply must arrive within the socket's time-out.
#pragma once
#include <cstdint>
#include <string>

class SocketObject;
class MailSession;

// Reply texts recorded on the current host for failures that carry no reply of their own.
extern const char* const kSMTPNetworkErrorText;   // 421
extern const char* const kSMTPInternalErrorText;  // 550

// Outcome classes of ClassifySMTPResult and DeliverToAddress.
enum SMTPResultClass : int {
  kSMTPDelivered = 0,
  kSMTPPermanent = 1,
  kSMTPNetworkError = 2,
  kSMTPTemporary = 4,
};

// The smart host's login for AUTH LOGIN (SmartHostUsername, SmartHostPassword).
struct SmartHostLogin {
  std::string user;
  std::string password;
};

// Reads one reply (all its lines). classDigit: the first digit of the last line; text (1024 bytes
// at least, may be null): the first 1024 bytes of the reply. The reply code; -1 socket error (a
// line that did not come whole within the socket's time-out included); -2 malformed or longer than
// 10000 bytes.
int ReadSMTPReply(SocketObject* socket, int* classDigit, char* text, MailSession* job);
// Sends one command line and reads its reply into code (the negative failure value on a read
// failure). 0 the expected code came, 1 another one, -1 network error.
int SendSMTPCommand(SocketObject* socket, MailSession* job, const char* line, int expected, int* code);
// Connects to address:port (network order) unless already connected, reads the greeting and says
// HELO. 0 ok, 1 greeting not 220 or HELO refused, negative network error.
int ConnectAndGreet(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                    bool connected, int* code);
int SendHelo(SocketObject* socket, MailSession* job, int* code);
// AUTH LOGIN with the given login. A server that refuses AUTH LOGIN for good (a 2xx or 5xx reply,
// not recorded) gives 0: the transaction goes on without authentication. A 4xx to it, or a 4xx or
// 5xx to the user name (the password is then not sent), is recorded and gives 1. 0 accepted, 1
// refused, -1 network error.
int SendAuthLogin(SocketObject* socket, MailSession* job, const SmartHostLogin& login, int* code);
int SendMailFrom(SocketObject* socket, MailSession* job, int* code);
int SendRcptTo(SocketObject* socket, MailSession* job, int* code);
int SendRset(SocketObject* socket, MailSession* job, int* code);
// The stored message file as it is (already dot-stuffed) up to its end-of-data line, which is added
// when the file has none. 0, -1 socket error, -2 file missing or unreadable.
int SendMessageBody(SocketObject* socket, MailSession* job);
// DATA, the message, the final reply. 0 ok, 1 an unexpected reply, negative failure.
int SendData(SocketObject* socket, MailSession* job, int* code);
// [RSET] [AUTH LOGIN] MAIL, RCPT, DATA, RSET. auth: the login to give, or null for none. 0 the
// message was accepted (250 to the end of the data), else the first failing step's result. The
// leading RSET is not recorded as a reply: when it fails, the job gets a network error (421). The
// closing RSET comes after the delivery is settled: its reply or failure is traced, not recorded on
// the job, and changes nothing; open (may be null) tells whether the connection still answers.
int SendTransaction(SocketObject* socket, MailSession* job, bool leadingRset, const SmartHostLogin* auth,
                    int* code, bool* open = nullptr);
// kSMTPDelivered only for a call that got every expected reply; a network failure gives
// kSMTPNetworkError, a 5xx kSMTPPermanent, anything else (4xx, or an unexpected 2xx or 3xx)
// kSMTPTemporary.
int ClassifySMTPResult(int callResult, int code);
// One whole delivery to address:port (network order): greeting, transaction, QUIT (its reply is not
// recorded). A SMTPResultClass.
int DeliverToAddress(SocketObject* socket, MailSession* job, uint32_t addressNet, uint16_t port,
                     const SmartHostLogin* auth);
