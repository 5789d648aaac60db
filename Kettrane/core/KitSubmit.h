// KitSubmit: what the dialog's Submit button does, without the dialog: the field checks, the
// forwarding change and then the password change (independent of each other), and the message shown
// for each outcome. The dialog supplies the field values, the two operations and the message display.
#pragma once
#include <atomic>
#include <string>
#include <utility>

#include "Kettrane/core/KitExchange.h"

struct KitForm {
  std::string host;
  std::string user;
  std::string password;
  std::string newPassword;
  std::string confirmPassword;
  std::string forwardUser;
  std::string forwardDomain;
  bool changePassword = false;  // "I want to change password"
  bool forward = false;         // "I want to forward all the messages to:"
  bool disableForward = false;  // "I want to disable forwarding"
};

enum class KitIcon { Information, Error, Question };

struct KitMessage {
  int textId;           // a KitStringId
  const char* caption;  // kKitCaptionWarning, kKitCaptionError or the text of kKitAppTitle
  KitIcon icon;
  bool outcome;  // the answer of a server operation (the dialog comes to the front first)
};

// The two server operations; the dialog's implementation adds the wait cursor and runs them off its
// thread. Cancel may be called from any thread while an operation runs: the operation ends with
// kKitCancelled (or kKitChangeUnknown once the change was sent); Rearm readies the next ones.
class KitOperations {
 public:
  virtual ~KitOperations() = default;
  virtual void Cancel() {}
  virtual void Rearm() {}
  virtual int ChangePassword(const std::string& host, const std::string& user, const std::string& password,
                             const std::string& newPassword) = 0;
  // address null: clear the forwarding.
  virtual int ChangeForwarding(const std::string& host, const std::string& user, const std::string& password,
                               const KitForwardAddress* address) = 0;
};

// The operations over KitExchange on the POP3 port (tests give another port and deadline).
class KitNetworkOperations : public KitOperations {
 public:
  explicit KitNetworkOperations(uint16_t port = kKitPop3Port, KitLookupCalls lookup = {},
                                std::chrono::milliseconds deadline = kKitExchangeDeadline)
      : m_port(port), m_lookup(lookup), m_deadline(deadline) {}
  void Cancel() override { m_cancel.store(true); }
  void Rearm() override { m_cancel.store(false); }
  int ChangePassword(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& newPassword) override;
  int ChangeForwarding(const std::string& host, const std::string& user, const std::string& password,
                       const KitForwardAddress* address) override;

 private:
  KitServer Server(const std::string& host) const;
  uint16_t m_port;
  KitLookupCalls m_lookup;
  std::chrono::milliseconds m_deadline;
  std::atomic<bool> m_cancel{false};
};

class KitMessageSink {
 public:
  virtual ~KitMessageSink() = default;
  virtual void Show(const KitMessage& message) = 0;
};

// Runs one submit. A refused field shows its warning and ends the submit; so does a cancelled
// operation, without a message.
void KitSubmit(const KitForm& form, KitOperations& operations, KitMessageSink& messages);

// The message for a result of ChangeForwarding / ChangePassword.
KitMessage KitForwardingOutcome(int result);
KitMessage KitPasswordOutcome(int result);
