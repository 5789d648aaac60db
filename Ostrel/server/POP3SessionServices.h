// POP3SessionServices: what a POP3 server session needs of its site, as one narrow interface: the
// error limit, the session count and statistics, the login checks, the mailbox lock and listing,
// the deletions at QUIT, the account changes of the client kit's commands and the copy of a
// mailbox's messages. SitePOP3Services implements it over the server object; tests give the
// session their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MessageId.h"
#include "SmartPointer.h"

class EMailAddr;
class MailBoxListing;
class POP3LoginControl;
struct POP3MsgItem;
class VirtualAgent;

class POP3SessionServices {
 public:
  virtual ~POP3SessionServices() = default;

  // The number of failed commands that ends a session (0: the session's own default).
  virtual int32_t MaxFailedCommands() = 0;
  // A session begins and ends (the site counts its sessions and their statistics).
  virtual void SessionStarted() = 0;
  virtual void SessionEnded() = 0;

  // The mailboxes' locks: one session per mailbox at a time.
  virtual POP3LoginControl& Logins() = 0;
  // POBox::ResolveUser: 0 known (id and flags set), 1 unknown, -1 error.
  virtual int ResolveUser(const char* name, int32_t* userId, int32_t* flags) = 0;
  // POBox::Authenticate: 0 accepted, 1 refused, -1 error.
  virtual int Authenticate(const char* name, const char* password) = 0;
  // The clear password of an account for APOP: 0, or the account error (1 unknown name, 2 a
  // Windows account, 3 no password, negative on failure).
  virtual int MailboxPassword(const char* name, std::string& password) = 0;

  // POBox::ListKept: the mailbox's listing kept since the last change (0, 1 unknown, -1 error).
  virtual int ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing) = 0;
  // POBox::ReadSenderInfo: one entry's sender and header flags from the archive.
  virtual int ReadSenderInfo(POP3MsgItem& entry) = 0;
  // Keeps the sizes counted from message files with their entries: 0 or -1.
  virtual int StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes) = 0;
  // POBox::RemoveMessagesById: the deletions of a QUIT, in one transaction.
  virtual int RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids, std::vector<int>* results) = 0;

  // The account changes of the client kit's commands (POBox's results).
  virtual int ChangePassword(const char* name, const char* newPassword) = 0;
  virtual int SetForwarding(const char* name, int mode, const EMailAddr& address) = 0;
  virtual int ForwardStoredMessages(const char* name, const EMailAddr& address) = 0;
};

// The services of a site's server object. Holds a reference on it.
class SitePOP3Services : public POP3SessionServices {
 public:
  explicit SitePOP3Services(VirtualAgent& agent);
  ~SitePOP3Services() override;

  int32_t MaxFailedCommands() override;
  void SessionStarted() override;
  void SessionEnded() override;
  POP3LoginControl& Logins() override;
  int ResolveUser(const char* name, int32_t* userId, int32_t* flags) override;
  int Authenticate(const char* name, const char* password) override;
  int MailboxPassword(const char* name, std::string& password) override;
  int ListKept(const char* name, std::shared_ptr<const MailBoxListing>& listing) override;
  int ReadSenderInfo(POP3MsgItem& entry) override;
  int StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes) override;
  int RemoveMessagesById(int32_t userId, const std::vector<MessageId>& ids, std::vector<int>* results) override;
  int ChangePassword(const char* name, const char* newPassword) override;
  int SetForwarding(const char* name, int mode, const EMailAddr& address) override;
  int ForwardStoredMessages(const char* name, const EMailAddr& address) override;

 private:
  SmartRef<VirtualAgent> m_agent;
};
