// FakeSmtpPeer: a scripted SMTP server for delivery tests, on a loopback address (127.0.0.2 ..., the
// fake MX hosts) with an ephemeral port. Each command verb gets a scripted reply (multi-line replies
// allowed); AUTH LOGIN runs its two follow-up lines (the second only after a 334 to the first); DATA
// reads the message up to its end-of-data line. Every command line, every message and every
// connection is recorded. The script may change between connections.
#pragma once
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSmtpPeer {
 public:
  struct Script {
    std::string greeting = "220 fake.peer ESMTP\r\n";
    // Replies by upper-case verb ("HELO", "MAIL", "RCPT", "DATA", "RSET", "QUIT", "AUTH" ...);
    // verbs not listed get the defaults (250, DATA 354, QUIT 221, AUTH 502, unknown 500).
    std::map<std::string, std::string> replies;
    std::string authUserReply = "334 UGFzc3dvcmQ6\r\n";
    std::string authPasswordReply = "235 ok\r\n";
    std::string messageReply = "250 queued\r\n";  // after the end-of-data line
    bool closeAfterGreeting = false;               // hang up right after the greeting
    bool closeAfterMessage = false;                // hang up right after the reply to the message
    // When set, every reply goes line by line, and before each line after a reply's first one the
    // peer calls this with the bytes it has sent on the connection so far (a test moves its clock).
    std::function<void(size_t sentBytes)> beforeLine;
  };

  explicit FakeSmtpPeer(const char* address = "127.0.0.2");
  ~FakeSmtpPeer();
  FakeSmtpPeer(const FakeSmtpPeer&) = delete;
  FakeSmtpPeer& operator=(const FakeSmtpPeer&) = delete;

  bool Start();
  void Stop();
  uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }

  void SetScript(const Script& script);
  // Shorthand: the reply for one verb.
  void SetReply(const std::string& verb, const std::string& reply);

  std::vector<std::string> Commands();  // every line received outside DATA, without CR LF
  std::vector<std::string> Messages();  // every message as it came, without its end-of-data line
  size_t Connections();
  void Clear();

 private:
  void Run();
  void Serve(int fd);
  std::string ReplyFor(const std::string& verb);

  std::string address_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  Script script_;
  std::vector<std::string> commands_;
  std::vector<std::string> messages_;
  size_t connections_ = 0;
  std::vector<std::thread> sessions_;
  std::vector<int> sessionFds_;
  std::atomic<bool> stopping_{false};
};
