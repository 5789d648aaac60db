// ClientThread_POP3_Recv: one POP3 client session of the POP3 robot. It logs in to one remote
// account, downloads every message that is not too large, stores each for the account's local
// address (held for the background scanner, CHECK "C"), and deletes on the server exactly the
// messages that were stored. The unique ids (UIDL) of stored messages are remembered per account,
// in the same transaction as the store (a message whose id cannot be remembered is not stored), so
// that a message stored in a session that broke off before its DELE is deleted, never stored again,
// in the next session. An id is remembered only while the server lists it: ids the listing no
// longer gives, all of them when STAT counts no message, and those of messages deleted by a
// session that ended with QUIT are forgotten, so that a server that gives an old id to a new
// message has it stored. Ids are compared whole. Messages that the listing gives one id between
// them are all fetched, and deleted only when every one of them was stored in the same session. A
// server without UIDL, or a message the listing gives no usable id, is fetched without that
// memory: should the session break off after storing and before QUIT, such a message is stored
// again at the next run.
//
// What a server sends is bounded: a session handles at most kMaxMessagesPerSession messages (the
// rest wait for the next run); the UIDL listing may hold no more lines than STAT counts messages and
// no more bytes than the listing budget, or the session ends; a message may send no more than the
// limit (MaxMailSize, else what the store keeps of one message): past it, nothing of it is kept, it
// stays on the server and its rest is read and dropped. A header field (with its continuation
// lines) longer than kMaxHeaderField leaves its message on the server the same way, and nothing of
// the field is held beyond that.
//
// Time: each reading has one deadline counted from its start, however the bytes trickle in: a
// reply the socket's time-out (TCPTimeOut); the UIDL listing that plus kListingMsPerLine per
// message STAT counts; a message that plus one second per kMessageBytesPerSecond of its listed size
// (at most the limit). The whole session ends kSessionSeconds after it began; no message is started
// after kFetchSeconds, so that the stored ones are still deleted (the robot's own time storing
// messages is not counted). A reading past its deadline ends the session without QUIT.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "Clock.h"
#include "POP3AgentItem.h"
#include "SmartPointer.h"
#include "TCPThreads.h"

class VirtualAgent;
class MailEnvelope;

class ClientThread_POP3_Recv : public TCPClientThread {
 public:
  // The robot always reaches its providers on the POP3 port.
  static constexpr uint16_t kPort = 110;
  static constexpr size_t kReplySize = 2048;
  // The most messages one session handles; those after them are left for the next run.
  static constexpr long long kMaxMessagesPerSession = 10000;
  // A multi-line listing may take this many bytes per message STAT counts (a line is read whole up
  // to the reply's size), and never more than kMaxListingBytes.
  static constexpr uint64_t kListingBytesPerMessage = kReplySize;
  static constexpr uint64_t kMaxListingBytes = 64u << 20;
  // The most a message may send when MaxMailSize sets no limit: what the store keeps of one message
  // (its size is a 32-bit number).
  static constexpr uint64_t kLargestStoredMessage = 0xFFFFFFFFu;
  // The longest header field (name, value and continuation lines) a stored message may have.
  static constexpr size_t kMaxHeaderField = 16384;
  // Time limits (see the file comment).
  static constexpr uint32_t kListingMsPerLine = 20;
  static constexpr uint32_t kMessageBytesPerSecond = 8192;
  static constexpr uint32_t kSessionSeconds = 7200;
  static constexpr uint32_t kFetchSeconds = 5400;

  explicit ClientThread_POP3_Recv(VirtualAgent& site);
  ~ClientThread_POP3_Recv() override;

  virtual void SetAccount(POP3AgentItem* account);
  void run() override { Session(); }
  // "start session", FetchAll, "End session".
  virtual void Session();
  // 0 done (QUIT sent); 1 the server refused the greeting, login or STAT; -1 no connection, a
  // socket error, a stop, or a session given up (a listing past its bound, a reading past its
  // deadline, the remembered ids unreadable); -100 no login name.
  virtual int FetchAll();
  // The last reply line (without CR LF).
  const std::string& LastReply() const { return m_reply; }

 protected:
  void preRun() override;
  void postRun() override;
  // Sends the line and CR LF and reads one reply line: -1 socket error, 0 "+", 1 otherwise.
  int Command(const std::string& line);
  // One reply line: 0 "+", 1 "-", 2 anything else, -1 socket error.
  int ReadReply();
  // The lines of a multi-line answer up to its "." line, each given to take dot-unstuffed, with
  // whether it was read whole (a longer line is cut to the reply's size). At most maxLines lines
  // and maxBytes bytes: 0, -1 socket error or stop, -2 the answer went past a bound (the rest is
  // not read).
  int ReadListing(long long maxLines, uint64_t maxBytes,
                  const std::function<void(const std::string& line, bool whole)>& take);
  // RETR n, receives and stores the message (listed with `size` bytes), remembering key (when
  // given) with it; *stored is set when it was stored. The command's result, or -1 when the message
  // could not be read to its end (socket error, stop, deadline).
  int Retrieve(int n, const std::string* key, bool* stored, long long size);
  // The notice to the postmaster about a failed login, quoting the server's answer.
  void ReportLoginFailure(const std::string& answer);

 private:
  // Receives message n after the positive RETR reply into a new file and stores it (with key in
  // the robot's memory): 1 stored, 0 not stored (the bytes were read to the end line), -1 socket
  // error, stop, or the message's deadline passed.
  int ReceiveMessage(int n, const std::string* key);
  // A new reading (what: for the trace) that must end within ms, and within the session.
  void BeginReading(const char* what, uint64_t ms);
  // Before each wait for bytes: the socket waits at most what is left of the reading's time; false
  // (the session given up) when none is left.
  bool ArmWait();
  // Milliseconds left of the current reading (within the session's); the first time none is left
  // the trace says which time was up.
  int64_t ReadingTimeLeft(Clock::SteadyTime now = Clock::Steady());
  // One line into text (CR bytes left out, at most keep bytes kept; *whole false when more came).
  // left, when given, is what the line may take, reduced by the bytes read; first gets the line's
  // first byte (-1 for none). 0, -1 socket error, -2 left ran out before the line's end.
  int ReadText(std::string& text, size_t keep, uint64_t* left, bool* whole, int* first);
  bool Stopping();

  VirtualAgent& m_site;
  SmartRef<POP3AgentItem> m_account;
  std::string m_reply;
  bool m_counted = false;
  uint32_t m_replyMs = 0;  // the socket's time-out: a reply's deadline
  // The session's and the fetching's ends (steady clock), moved on by the time the robot's own
  // stores take.
  Clock::SteadyTime m_sessionEnd{};
  Clock::SteadyTime m_fetchEnd{};
  Clock::SteadyTime m_readEnd{};
  std::string m_reading;  // what the current reading is (trace)
  bool m_lateTraced = false;
};
