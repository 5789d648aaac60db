/*
 * Runs the peer. Start binds a listening socket and a wake pipe, then starts one accept thread
 * (Run), which starts a session thread running Serve for each connection. The script, the recorded
 * commands and messages, the connection count and the list of session sockets are shared under
 * lock_. Stop does nothing unless the accept thread was started; it joins that thread first so no
 * session can be added, then shuts down and joins the sessions.
 */
#include "support/FakeSmtpPeer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

FakeSmtpPeer::FakeSmtpPeer(const char* address) : address_(address) {}

FakeSmtpPeer::~FakeSmtpPeer() { Stop(); }

bool FakeSmtpPeer::Start() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return false;
  int on = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address_.c_str());
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listen_, 64) < 0) return false;
  socklen_t len = sizeof a;
  // The port was left zero, so the kernel chose one; getsockname reads it back for Port().
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Run polls the pipe's read end beside the listening socket with no time-out, so Stop's write is
  // what wakes it.
  if (pipe2(wake_, O_CLOEXEC) < 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void FakeSmtpPeer::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Shutting down rather than closing makes sessions blocked in recv return, while their
    // descriptors stay valid until the joins below.
    for (int fd : sessionFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : sessions_) t.join();
  sessions_.clear();
  for (int fd : sessionFds_) ::close(fd);
  sessionFds_.clear();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_ = wake_[0] = wake_[1] = -1;
}

void FakeSmtpPeer::SetScript(const Script& script) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = script;
}

void FakeSmtpPeer::SetReply(const std::string& verb, const std::string& reply) {
  std::lock_guard<std::mutex> g(lock_);
  script_.replies[verb] = reply;
}

std::vector<std::string> FakeSmtpPeer::Commands() {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}

std::vector<std::string> FakeSmtpPeer::Messages() {
  std::lock_guard<std::mutex> g(lock_);
  return messages_;
}

size_t FakeSmtpPeer::Connections() {
  std::lock_guard<std::mutex> g(lock_);
  return connections_;
}

void FakeSmtpPeer::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  commands_.clear();
  messages_.clear();
  connections_ = 0;
}

// Serve has already upper-cased the verb; a scripted reply wins over the built-in defaults.
std::string FakeSmtpPeer::ReplyFor(const std::string& verb) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = script_.replies.find(verb);
  if (it != script_.replies.end()) return it->second;
  if (verb == "HELO" || verb == "EHLO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP")
    return "250 ok\r\n";
  if (verb == "DATA") return "354 go ahead\r\n";
  if (verb == "QUIT") return "221 bye\r\n";
  if (verb == "AUTH") return "502 not here\r\n";
  return "500 what\r\n";
}

void FakeSmtpPeer::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || stopping_) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The session thread starts only after its descriptor is in sessionFds_, so Stop always finds
    // it.
    std::lock_guard<std::mutex> g(lock_);
    ++connections_;
    sessionFds_.push_back(fd);
    sessions_.emplace_back([this, fd] { Serve(fd); });
  }
}

namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads one line (LF-terminated, CR LF kept out); false at the end of the connection.
bool ReadLine(int fd, std::string& pending, std::string& line) {
  // pending keeps bytes read past the line, so pipelined commands survive: "EHLO a\r\nMAIL" gives
  // "EHLO a" and leaves "MAIL".
  for (;;) {
    size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      line = pending.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, lf + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, size_t(n));
  }
}

}  // namespace

void FakeSmtpPeer::Serve(int fd) {
  Script script;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A copy, so SetScript during a session only affects later connections.
    script = script_;
  }
  // Bytes sent over the whole connection, across replies.
  size_t sent = 0;
  // Replies go whole, or line by line with the script's hook before each further line.
  auto SendAll = [&](int to, const std::string& reply) {
    if (!script.beforeLine) {
      sent += reply.size();
      return ::SendAll(to, reply);
    }
    // Example with the hook: "250-a\r\n250 b\r\n" sends "250-a\r\n", calls beforeLine(7) on a
    // fresh connection, then sends "250 b\r\n".
    for (size_t pos = 0; pos < reply.size();) {
      size_t lf = reply.find('\n', pos);
      lf = lf == std::string::npos ? reply.size() : lf + 1;
      if (pos > 0) script.beforeLine(sent);
      if (!::SendAll(to, reply.substr(pos, lf - pos))) return false;
      sent += lf - pos;
      pos = lf;
    }
    return true;
  };
  std::string pending, line;
  // The greeting goes through the same line-by-line path and counts toward sent.
  if (!SendAll(fd, script.greeting) || script.closeAfterGreeting) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  while (ReadLine(fd, pending, line)) {
    {
      std::lock_guard<std::mutex> g(lock_);
      commands_.push_back(line);
    }
    std::string verb = line.substr(0, line.find(' '));
    // Cuts a verb joined to its argument without a space: "RCPT:<b>" gives "RCPT".
    if (verb.size() > 4 && verb.find(':') != std::string::npos) verb = verb.substr(0, verb.find(':'));
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string reply = ReplyFor(verb);
    if (!SendAll(fd, reply)) break;
    // AUTH follow-up lines are read only when the reply starts with 334; the default 502 skips
    // them.
    if (verb == "AUTH" && reply.rfind("334", 0) == 0) {
      std::string user, password;
      if (!ReadLine(fd, pending, user) || !SendAll(fd, script.authUserReply)) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(user);
      }
      // A reply other than 334 to the user name ends the exchange: the next line is a command.
      if (script.authUserReply.rfind("334", 0) != 0) continue;
      if (!ReadLine(fd, pending, password)) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(password);
      }
      if (!SendAll(fd, script.authPasswordReply)) break;
    } else if (verb == "DATA" && reply.rfind("354", 0) == 0) {
      std::string message;
      bool ended = false;
      while (ReadLine(fd, pending, line)) {
        if (line == ".") {
          ended = true;
          break;
        }
        message += line + "\r\n";
      }
      // A connection that ends before "." records no message.
      if (!ended) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        messages_.push_back(message);
      }
      if (!SendAll(fd, script.messageReply) || script.closeAfterMessage) break;
    } else if (verb == "QUIT") {
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}
