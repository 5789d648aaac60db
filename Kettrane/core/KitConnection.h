// KitConnection: the client kit's one TCP connection to a POP3 server, over plain POSIX sockets: it
// sends command lines and reads reply lines (KitReplyLine). Every wait (connect, send, read) ends at
// the exchange's deadline and, within a tenth of a second, when the exchange's cancel flag is set, so
// a server that never answers or answers a byte at a time cannot hold the kit. The socket is closed
// when the object ends.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Kettrane/core/KitReplyLine.h"

// The asynchronous name lookup of the C library (getaddrinfo_a and its companions), which the kit
// waits for in slices so that the exchange's deadline and cancel flag end the lookup too. Tests put in
// their own functions.
struct KitLookupCalls {
  int (*start)(int mode, gaicb* list[], int count, sigevent* notify) = ::getaddrinfo_a;
  int (*suspend)(const gaicb* const list[], int count, const timespec* timeout) = ::gai_suspend;
  int (*error)(gaicb* request) = ::gai_error;
  int (*cancel)(gaicb* request) = ::gai_cancel;
  void (*freeResult)(addrinfo* result) = ::freeaddrinfo;
};

// Lookups given up that the library is still running: each keeps its own storage until the library
// is done with it, and a later lookup frees it then (tests).
size_t KitLookupsLeft();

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
  kKitLinkLookupTimedOut = -7,  // the deadline passed while the name was looked up
  kKitLinkLookupFailed = -8,    // the name service failed (the name may exist)
};

class KitConnection {
 public:
  explicit KitConnection(const KitLimits& limits = {});
  ~KitConnection() { Close(); }
  KitConnection(const KitConnection&) = delete;
  KitConnection& operator=(const KitConnection&) = delete;

  // Connects to the host (a dotted IPv4 address is used as it is, a name is looked up) on the port.
  // The lookup and the connect end by the deadline and at the cancel flag. 0 connected, or a
  // KitLinkFailure.
  int Open(const std::string& host, uint16_t port, const KitLookupCalls& lookup = {});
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
  // The first IPv4 address of the name: 0, or a KitLinkFailure.
  int Lookup(const std::string& host, const KitLookupCalls& calls, in_addr* address);
  // 0 while the exchange may go on, else kKitLinkCancelled or kKitLinkTimedOut; left: the time left.
  int Check(std::chrono::milliseconds* left) const;

  int m_fd = -1;
  std::chrono::steady_clock::time_point m_end;
  const std::atomic<bool>* m_cancel;
  KitReplyLine m_line;
};
