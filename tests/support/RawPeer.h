// RawPeer: plain blocking loopback sockets for byte-exact protocol tests. RawConnection is one
// connected socket with exact reads (bounded by a generous time-out so a broken build fails instead
// of hanging); LineClient speaks a text protocol (SMTP, POP3) over one; ScriptedServer accepts one
// connection on 127.0.0.1 port 0 and runs a script on it on its own thread.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class RawConnection {
 public:
  static constexpr int kTimeoutMs = 20000;

  explicit RawConnection(int fd = -1) : m_fd(fd) {}
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Connects to 127.0.0.1:port (or another loopback address, host order), from the loopback address
  // source when one is given; false on failure.
  bool Connect(uint16_t port, uint32_t address = INADDR_LOOPBACK, uint32_t source = 0) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && source != 0) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(source);
      if (::bind(m_fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int fd() const { return m_fd; }

  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  bool Send(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool SendU16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return Send(b, 2);
  }
  bool SendU32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return Send(b, 4);
  }
  // A counted 8-bit text (short texts: one length byte).
  bool SendText(const std::string& t) {
    const uint8_t n = static_cast<uint8_t>(t.size());
    return Send(&n, 1) && Send(t.data(), t.size());
  }

  // Exactly n bytes; fewer when the peer closed or the time-out passed.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, kTimeoutMs) <= 0) break;
      uint8_t buf[4096];
      const size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t r = ::recv(m_fd, buf, want, 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything up to the peer's close (bounded by the time-out).
  std::vector<uint8_t> ReadToEnd() { return Read(SIZE_MAX); }
  // True when the peer has closed and sent nothing more.
  bool ClosedWithoutData() { return ReadToEnd().empty(); }
  uint16_t ReadU16() {
    auto b = Read(2);
    return b.size() == 2 ? uint16_t(b[0] << 8 | b[1]) : 0xFFFF;
  }
  uint32_t ReadU32() {
    auto b = Read(4);
    return b.size() == 4 ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3] : 0;
  }

 private:
  int m_fd;
};

// A client of a line protocol: lines split at CR LF exactly (a bare CR or LF stays inside its line,
// as the server sent it), SMTP's multi-line replies joined.
class LineClient {
 public:
  explicit LineClient(uint16_t port, uint32_t address = INADDR_LOOPBACK, uint32_t source = 0) {
    m_connected = m_peer.Connect(port, address, source);
  }
  bool connected() const { return m_connected; }
  RawConnection& peer() { return m_peer; }
  void Close() { m_peer.Close(); }

  bool Send(const std::string& bytes) { return m_peer.Send(bytes.data(), bytes.size()); }
  // One line without its CR LF; "<closed>" at the end of the connection (what came of an unended
  // line first), "<timeout>" when nothing came within the time-out.
  std::string Line() {
    for (;;) {
      const size_t end = m_buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return line;
      }
      pollfd p{m_peer.fd(), POLLIN, 0};
      if (::poll(&p, 1, RawConnection::kTimeoutMs) <= 0) return "<timeout>";
      char chunk[4096];
      const ssize_t n = ::recv(m_peer.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (m_buffer.empty()) return "<closed>";
        std::string rest;
        rest.swap(m_buffer);
        return rest;
      }
      m_buffer.append(chunk, size_t(n));
    }
  }
  // A whole SMTP reply: its lines joined with "\n" ("250-a\n250 b").
  std::string Reply() {
    std::string all = Line();
    for (std::string last = all; last.size() > 3 && last[3] == '-';) {
      last = Line();
      all += "\n" + last;
    }
    return all;
  }
  // Sends a command line and reads the reply to it.
  std::string Command(const std::string& line) {
    Send(line + "\r\n");
    return Reply();
  }
  // Everything up to the peer's close (bounded by the time-out).
  std::string ReadAll() {
    std::string out;
    out.swap(m_buffer);
    const std::vector<uint8_t> rest = m_peer.ReadToEnd();
    out.append(rest.begin(), rest.end());
    return out;
  }

 private:
  RawConnection m_peer;
  bool m_connected = false;
  std::string m_buffer;
};

class ScriptedServer {
 public:
  using Script = std::function<void(RawConnection& peer)>;

  explicit ScriptedServer(Script script) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 4);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this, script = std::move(script)] {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, RawConnection::kTimeoutMs) <= 0) return;
      RawConnection peer(::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
      script(peer);
    });
  }
  ~ScriptedServer() {
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Waits for the script to end.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
};
