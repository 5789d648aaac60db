// ClientThread_POP3: one POP3 server session (RFC 1939 with APOP, UIDL and TOP, and the private
// commands of the client kit), started by the POP3 listener for each connection. It owns its
// socket, the login state and its view of the open mailbox's kept listing; the mailbox lock lives in the
// site's POP3LoginControl for as long as the session is logged in. It reaches its site only through
// POP3SessionServices. Deletions marked with DELE or
// DELALL take effect only at QUIT.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MD5.h"
#include "MessageId.h"
#include "SmartPointer.h"
#include "SystemTime.h"
#include "TCPThreads.h"
#include "POP3LoginControl.h"
#include "UserBase.h"
#include "Ostrel/server/POP3SessionListing.h"

class POP3SessionServices;

class ClientThread_POP3 : public TCPClientThread {
 public:
  // Login states.
  enum { kNoLogin = 0, kUserGiven = 1, kLoggedIn = 2 };
  static constexpr size_t kMaxUserName = 64;
  static constexpr size_t kMaxArgument = 254;
  static constexpr size_t kMaxPassword = kMaxMailboxPassword;
  static constexpr size_t kMaxAddressArgument = 1022;
  static constexpr int kLineBufferSize = 4096;
  // Pauses that slow guessing and flooding down; each ends at once when the server stops.
  static constexpr uint32_t kWrongPasswordPauseMs = 2000;
  static constexpr uint32_t kLongPasswordPauseMs = 7000;
  static constexpr uint32_t kWrongDigestPauseMs = 20000;
  static constexpr uint32_t kErrorLimitPauseMs = 5000;

  // A session of the site behind the services; the error limit is read here.
  explicit ClientThread_POP3(std::shared_ptr<POP3SessionServices> services);
  ~ClientThread_POP3() override;

  void run() override;
  void Stop() override;

  // The APOP time stamp of this session's greeting (empty before the greeting).
  const std::string& ApopTimestamp() const { return m_timestamp; }

 protected:
  void preRun() override;
  void postRun() override;

  virtual const char* LoggedInUser();
  // One more failed command: at the limit the session pauses, closes its socket and answers -1.
  virtual int CountError();
  // RETR (lines = kPOP3AllLines) and TOP of message index (0-based).
  virtual int SendMessage(size_t index, int lines);
  virtual int ReplyErr(const char* text);
  virtual int ReplyOk(const char* text);
  // Removes every message marked deleted from the mailbox (QUIT); false when one could not be.
  virtual bool CommitDeletions();
  // 0 when logged in, else the -ERR reply's result.
  virtual int RequireState();
  virtual void ResetLogin();
  virtual void ClearUser();
  virtual void Logout();
  // 0 opened, 1 locked by another session (lockTime set), -1 error.
  virtual int OpenMailbox(SYSTEMTIME* lockTime);
  virtual void Session();
  // The message number of args: 0 with index (0-based) set; otherwise the reply's result has been
  // sent (and *replied set). allowBlank: a missing number is no error (index untouched, 1 returned).
  virtual int CheckMessageNumber(const char* args, bool allowBlank, size_t* index, bool* replied);
  // The octets of the message as RETR sends it (stuffing dots and the terminating line left out):
  // the lead lines and the entry's stored POP3 size; an entry without one is counted from its file
  // once (and kept for StoreCountedSizes).
  virtual uint64_t MessageSize(size_t index);
  // Stores the sizes MessageSize had to count, so that no later listing opens those files.
  virtual void StoreCountedSizes();

 private:
  int Dispatch(int code, const char* args);
  int OnUser(const char* args);
  int OnPass(const char* args);
  int OnApop(const char* args);
  int OnStat();
  int OnList(const char* args);
  int OnRetr(const char* args, bool top);
  int OnDele(const char* args);
  int OnRset();
  int OnQuit();
  int OnUidl(const char* args);
  int OnXSender(const char* args);
  int OnCapa();
  int OnChpw(const char* args);
  int OnForwarding(const char* args, bool keepCopy);
  int OnRemail(const char* args);
  int OnDelAll();
  // Logged in after a good password or digest: open the mailbox and answer.
  int FinishLogin();
  int Send(const char* data, size_t length, bool flush);
  // The message file of index; -1 when it cannot be opened (errno kept).
  int OpenMessageFile(size_t index, std::string* path);
  std::string LeadLines(size_t index) const;
  // The length of the lead lines of an entry with these FLAGS (the message id has a fixed length).
  size_t LeadLength(uint32_t flags) const;
  std::string ToLine() const;
  void WipeSecrets();
  std::shared_ptr<POP3SessionServices> m_services;
  SmartRef<POP3LoginControl> m_logins;
  int m_state = kNoLogin;
  std::string m_user;
  std::string m_password;
  std::string m_newPassword;
  bool m_newPasswordPending = false;
  int32_t m_userId = 0;
  int32_t m_userFlags = 0;
  uint32_t m_lockCookie = 0;
  bool m_locked = false;
  std::string m_timestamp;
  MD5Class m_md5;
  POP3SessionListing m_list;
  std::vector<std::pair<MessageId, int64_t>> m_counted;  // sizes counted from files, not yet stored
  int32_t m_errors = 0;
  int32_t m_errorLimit = 40;
  bool m_quit = false;
  bool m_ended = false;  // the error limit or a socket error closed the session
};
