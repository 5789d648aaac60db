// KitConnection: the client kit's one TCP connection to a POP3 server, over plain POSIX sockets: it
// sends command lines and reads reply lines (KitReplyLine). The socket is closed when the object ends.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Kettrane/core/KitReplyLine.h"

// Looks up the IPv4 address of a host name; false when the name is unknown.
using KitResolver = std::function<bool(const std::string& host, in_addr* address)>;

// The system's resolver (getaddrinfo, IPv4).
bool KitSystemResolve(const std::string& host, in_addr* address);

class KitConnection {
 public:
  KitConnection() = default;
  ~KitConnection() { Close(); }
  KitConnection(const KitConnection&) = delete;
  KitConnection& operator=(const KitConnection&) = delete;

  // Connects to the host (a dotted IPv4 address is used as it is, anything else goes to the resolver)
  // on the port. 0 connected, -1 unknown name or socket or connection failure.
  int Open(const std::string& host, uint16_t port, const KitResolver& resolve);
  void Close();

  // Sends verb, a blank and the argument, then CR LF; an empty argument sends the verb alone. 0 or -1.
  int SendCommand(std::string_view verb, std::string_view argument);
  // Reads one reply line: KitReplyLine::kPositive or kNegative, or -1 when the read failed, the peer
  // closed, the line overflowed or the reply starts with neither "+" nor "-".
  int ReadReply();
  const std::string& LastReply() const { return m_line.Text(); }

 private:
  int m_fd = -1;
  KitReplyLine m_line;
};
