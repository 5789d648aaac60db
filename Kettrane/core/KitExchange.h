// The client kit's two POP3 exchanges: change the mailbox password (CHPW, sent twice) and set or
// clear the forwarding (CHFW), each after logging in with USER and PASS and ended with QUIT so the
// server releases the mailbox at once. The whole exchange, QUIT included, ends by its deadline and
// when its cancel flag is set (KitLimits); each failure has its own result.
#pragma once
#include <chrono>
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
  kKitNetworkFailure = -1,  // the connection was lost (a send or read failure, the server closed)
  kKitFieldRefused = -2,    // an argument holds a control character; nothing was sent
  kKitUnknownHost = -3,     // the server's name has no address
  kKitConnectFailed = -4,   // the connect was refused or the server cannot be reached
  kKitTimedOut = -5,        // the server did not answer within the exchange's deadline
  kKitCancelled = -6,       // cancelled before the change was sent
  kKitNotPop3 = -7,         // a reply neither "+" nor "-", or a line too long for the buffer
  // The change was sent, and then the connection was lost, the deadline passed or the exchange was
  // cancelled before its answer came: the change may have been made.
  kKitChangeUnknown = -8,
  kKitLookupTimedOut = -9,  // the server's name was not looked up within the exchange's deadline
  kKitLookupFailed = -10,   // the name service failed to look the server's name up
};

// How long an exchange may take unless its caller says otherwise.
inline constexpr std::chrono::milliseconds kKitExchangeDeadline{30000};

inline constexpr uint16_t kKitPop3Port = 110;
// The longest password the server's POP3 login takes: a longer new password could never be used.
inline constexpr size_t kKitMaxPassword = 32;

struct KitServer {
  std::string host;  // a dotted IPv4 address or a host name
  uint16_t port = kKitPop3Port;
  KitLookupCalls lookup;  // the name lookup (the system's unless a test gives its own)
  KitLimits limits{kKitExchangeDeadline, nullptr};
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
