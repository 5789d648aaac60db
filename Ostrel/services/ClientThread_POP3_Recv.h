// ClientThread_POP3_Recv: one POP3 client session of the POP3 robot. It logs in to one remote
// account, downloads every message that is not too large, stores each for the account's local
// address (held for the background scanner, CHECK "C"), and deletes on the server exactly the
// messages that were stored. The unique ids (UIDL) of stored messages are remembered per account,
// so that a message stored in a session that broke off before its DELE is deleted, never stored
// again, in the next session. A server without UIDL is fetched without that memory.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

  explicit ClientThread_POP3_Recv(VirtualAgent& site);
  ~ClientThread_POP3_Recv() override;

  virtual void SetAccount(POP3AgentItem* account);
  void run() override { Session(); }
  // "start session", FetchAll, "End session".
  virtual void Session();
  // 0 done (QUIT sent); 1 the server refused the greeting, login or STAT; -1 no connection, a
  // socket error or a stop; -100 no login name.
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
  // Lines of a multi-line answer up to ".", into lines (dot-unstuffed). 0, or -1.
  int ReadLines(std::vector<std::string>& lines);
  // RETR n, receives and stores the message; *stored is set when it was stored. The command's result.
  int Retrieve(int n, bool* stored);
  // The notice to the postmaster about a failed login, quoting the server's answer.
  void ReportLoginFailure(const std::string& answer);

 private:
  // Receives one message after the positive RETR reply into a new file and stores it: 1 stored,
  // 0 not stored (the bytes were read to the end line), -1 socket error or stop.
  int ReceiveMessage();
  bool Stopping();

  VirtualAgent& m_site;
  SmartRef<POP3AgentItem> m_account;
  std::string m_reply;
  bool m_counted = false;
};
