// POP3AgentItem: one remote mailbox of the POP3 robot as the engine and the console hold it: the
// remote account (login name at a POP3 server), the local address that receives what is collected,
// the owner's note, the option flags, the time it was added and, in memory only, the clear password.
// Counted, so that the table, the robot's launcher and one session can share it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "EMailAddr.h"
#include "SmartPointer.h"
#include "SystemTime.h"

class POP3AgentItem : public SmartPointer {
 public:
  // FLAG bit: the account is never fetched.
  static constexpr int32_t kDisabled = 0x1;

  POP3AgentItem() = default;
  ~POP3AgentItem() override;

  // Frees the owner and the password, clears both addresses and the flags.
  virtual void Reset();
  // The clear password is wiped from memory before it is replaced.
  void SetPassword(const char* clear);
  void SetAccount(const char* host, const char* user);

  // The remote account. The host is lower-cased; the login name keeps its case, since a POP3 server
  // may tell names apart by case.
  std::string host;
  std::string user;
  EMailAddr forward;  // FWDUSER at FWDHOST
  std::string owner;
  std::string password;  // clear text, never stored or sent as it is
  int32_t flag = 0;
  SYSTEMTIME recvTime{};

  bool IsDisabled() const { return (flag & kDisabled) != 0; }
  // Enabled, with a remote account and a local address to receive the mail.
  bool IsFetchable() const;
};

using POP3AgentList = std::vector<SmartRef<POP3AgentItem>>;
