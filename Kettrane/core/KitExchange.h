// The client kit's two POP3 exchanges: change the mailbox password (CHPW, sent twice) and set or
// clear the forwarding (CHFW), each after logging in with USER and PASS and ended with QUIT so the
// server releases the mailbox at once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "Kettrane/core/KitConnection.h"

// Results of ChangePassword and ChangeForwarding.
enum KitResult {
  kKitDone = 0,
  kKitGreetingRefused = 1,
  kKitUserRefused = 2,
  kKitPassRefused = 3,
  kKitChangeRefused = 4,    // the first CHPW, or the CHFW
  kKitConfirmRefused = 5,   // the second CHPW
  kKitNetworkFailure = -1,  // no connection, a send or read failure, a close, a reply neither + nor -
  kKitFieldRefused = -2,    // an argument holds a control character; nothing was sent
};

inline constexpr uint16_t kKitPop3Port = 110;
// The longest password the server's POP3 login takes: a longer new password could never be used.
inline constexpr size_t kKitMaxPassword = 32;

struct KitServer {
  std::string host;  // a dotted IPv4 address or a host name
  uint16_t port = kKitPop3Port;
  KitResolver resolve;  // empty: the system's resolver
};

// Forwarding to user "@" domain; both parts are sent as they are, "@" even when both are empty.
struct KitForwardAddress {
  std::string user;
  std::string domain;
};

int ChangePassword(const KitServer& server, std::string_view user, std::string_view password,
                   std::string_view newPassword);
// address null: clears the forwarding ("CHFW" alone).
int ChangeForwarding(const KitServer& server, std::string_view user, std::string_view password,
                     const KitForwardAddress* address);
