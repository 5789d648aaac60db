// SyslogClient: the event log of this system, a small syslog client writing RFC 3164 datagrams to
// the local syslog socket (/dev/log; QUORVEX_SYSLOG_SOCKET or SetSocketPath override it, for tests).
// It never raises and never blocks for long: a full socket is waited for briefly (kFullWaitMs) before
// a message is given up; the messages given up (to a full socket, or while no daemon is there) are
// counted and said in the next one that goes.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class SyslogClient {
 public:
  // Syslog facility and severities used here.
  static constexpr int kFacilityMail = 2 << 3;
  static constexpr int kSeverityError = 3;
  static constexpr int kSeverityWarning = 4;
  static constexpr int kSeverityInfo = 6;

  // How long a message waits for room in a full socket, unless the one before it was given up.
  static constexpr int kFullWaitMs = 250;

  SyslogClient() = default;
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Keeps the source name and facility; the socket is connected on the first write.
  void Open(const std::string& ident, int facility = kFacilityMail);
  void Close();
  bool IsOpen() const;

  // Sends one message with the given severity; false when it was not delivered.
  bool Write(int severity, const std::string& text);

  // The socket path used by later connections; empty returns to the default.
  static void SetSocketPath(const std::string& path);
  static std::string SocketPath();

 private:
  bool ConnectLocked();
  // Sends one datagram: 1 sent, 0 no room (given up), -1 the socket failed.
  int SendLocked(const std::string& message, bool wait);
  void DisconnectLocked();

  mutable std::mutex lock_;
  std::string ident_;
  int facility_ = kFacilityMail;
  bool open_ = false;
  int fd_ = -1;
  std::string connectedPath_;
  uint64_t dropped_ = 0;  // messages given up since the last one that went (full or no daemon)
};
