// SyslogClient: the event log of this system, a small syslog client writing RFC 3164 datagrams to
// the local syslog socket (/dev/log; QUORVEX_SYSLOG_SOCKET or SetSocketPath override it, for tests).
// It never blocks and never raises: a missing or full socket only loses the message.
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
  void DisconnectLocked();

  mutable std::mutex lock_;
  std::string ident_;
  int facility_ = kFacilityMail;
  bool open_ = false;
  int fd_ = -1;
  std::string connectedPath_;
};
