// KitConnection: the client kit's one TCP connection to a POP3 server, over plain POSIX sockets: it
// sends command lines and reads reply lines (KitReplyLine). Every wait (connect, send, read) ends at
// the exchange's deadline and, within a tenth of a second, when the exchange's cancel flag is set, so
// a server that never answers or answers a byte at a time cannot hold the kit. The socket is closed
// when the object ends.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Kettrane/core/KitReplyLine.h"

// Looks up the IPv4 address of a host name; false when the name is unknown.
using KitResolver = std::function<bool(const std::string& host, in_addr* address)>;

// The system's resolver (getaddrinfo, IPv4).
bool KitSystemResolve(const std::string& host, in_addr* address);

// What one exchange may take: its whole time from the connect to the last reply, and the flag that
// cancels it (null: it cannot be cancelled).
struct KitLimits {
  std::chrono::milliseconds deadline{30000};
  const std::atomic<bool>* cancel = nullptr;
};

// Why a connection's operation failed.
enum KitLinkFailure {
  kKitLinkLost = -1,         // a send or read failed, or the server closed the connection
  kKitLinkUnknownHost = -2,  // the name lookup found no address
  kKitLinkRefused = -3,      // the connect was refused or the host cannot be reached
  kKitLinkTimedOut = -4,     // the exchange's deadline passed
  kKitLinkCancelled = -5,    // the cancel flag was set
  kKitLinkNotPop3 = -6,      // a reply neither "+" nor "-", or a line that overflowed the buffer
};

class KitConnection {
 public:
  explicit KitConnection(const KitLimits& limits = {});
  ~KitConnection() { Close(); }
  KitConnection(const KitConnection&) = delete;
  KitConnection& operator=(const KitConnection&) = delete;

  // Connects to the host (a dotted IPv4 address is used as it is, anything else goes to the resolver)
  // on the port. 0 connected, or a KitLinkFailure.
  int Open(const std::string& host, uint16_t port, const KitResolver& resolve);
  void Close();

  // Sends verb, a blank and the argument, then CR LF; an empty argument sends the verb alone. 0 or a
  // KitLinkFailure.
  int SendCommand(std::string_view verb, std::string_view argument);
  // Reads one reply line: KitReplyLine::kPositive or kNegative, or a KitLinkFailure.
  int ReadReply();
  const std::string& LastReply() const { return m_line.Text(); }

 private:
  // Waits until the socket is ready for the events: 0 ready, or a KitLinkFailure.
  int Wait(short events);

  int m_fd = -1;
  std::chrono::steady_clock::time_point m_end;
  const std::atomic<bool>* m_cancel;
  KitReplyLine m_line;
};
