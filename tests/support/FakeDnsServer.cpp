// FakeDnsServer: scripted DNS answers over TCP and UDP on loopback for the resolver tests.
#include "TextUtil.h"
#include "support/FakeDnsServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Writes the value in network byte order, high byte first: 0x1234 appends 0x12 then 0x34.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// Turns a dotted name into DNS wire labels, each preceded by its length byte and the whole ended
// by a zero byte: "mx.example" gives 2 "mx" 7 "example" 0, and an empty name gives the single zero
// byte of the root.
std::string Labels(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// Loops until exactly length bytes arrive; returns false on an error or end of stream, and also on
// the receive timeout that ServeTcp sets, since recv then fails.
bool ReadAll(int fd, void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a peer that has already closed give an error rather than a SIGPIPE that would
// end the test program; on any failure the rest is dropped without notice.
void SendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Reads the question of a query: name (dotted, uncompressed) and type.
bool ParseQuestion(const std::string& q, std::string& name, uint16_t& type) {
  // The fixed DNS header is 12 bytes, so the question name starts at offset 12. A length byte over
  // 63 is a compression pointer or invalid and is refused. After the closing zero byte, four bytes
  // (type and class) must remain; only the type is read.
  if (q.size() < 12) return false;
  size_t p = 12;
  name.clear();
  while (p < q.size()) {
    uint8_t n = static_cast<uint8_t>(q[p]);
    if (n == 0) {
      ++p;
      if (p + 4 > q.size()) return false;
      type = static_cast<uint16_t>((uint8_t(q[p]) << 8) | uint8_t(q[p + 1]));
      return true;
    }
    if (n > 63 || p + 1 + n > q.size()) return false;
    if (!name.empty()) name.push_back('.');
    name.append(q, p + 1, n);
    p += 1 + n;
  }
  return false;
}

}  // namespace

// Names with no scripted reply get rcode 3, the NXDOMAIN of DnsAnswerKinds.
FakeDnsServer::FakeDnsServer(const char* address) : address_(address) { default_.rcode = 3; }

FakeDnsServer::~FakeDnsServer() { Stop(); }

// With port 0 the kernel picks the TCP port, which may already be taken for UDP, so a UDP bind
// failure closes both sockets and tries again, up to 50 times. A TCP failure returns false at
// once. The pipe exists only so Stop can wake Run.
bool FakeDnsServer::Start(uint16_t port) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(address_.c_str());
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(tcp_, 16) != 0 ||
        getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(tcp_);
      tcp_ = -1;
      return false;
    }
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      port_ = ntohs(addr.sin_port);
      break;
    }
    close(udp_);
    close(tcp_);
    udp_ = tcp_ = -1;
  }
  if (tcp_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The byte on the pipe ends Run's poll. The join comes before the sockets close so that Run never
// polls a closed descriptor. Every descriptor is set back to -1, so the destructor's second call
// does nothing.
void FakeDnsServer::Stop() {
  if (thread_.joinable()) {
    char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int* fd : {&tcp_, &udp_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (int fd : held_) close(fd);
  held_.clear();
}

void FakeDnsServer::Set(const std::string& name, uint16_t type, const Reply& reply) {
  std::lock_guard<std::mutex> guard(lock_);
  // Keys use the lowercased name, and Answer lowercases the queried name too, so a query matches
  // whatever its letter case.
  replies_[{Lower(name), type}] = reply;
}

void FakeDnsServer::SetDefault(const Reply& reply) {
  std::lock_guard<std::mutex> guard(lock_);
  default_ = reply;
}

std::vector<FakeDnsServer::Query> FakeDnsServer::Queries() {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_;
}

size_t FakeDnsServer::QueryCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_.size();
}

size_t FakeDnsServer::Connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

size_t FakeDnsServer::HeldConnections() {
  std::lock_guard<std::mutex> guard(lock_);
  return held_.size();
}

std::string FakeDnsServer::Compose(uint16_t id, const std::string& qname, uint16_t qtype, const Reply& reply) {
  std::string m;
  Put16(m, id);
  // 0x8180 marks a response with recursion desired and available; the rcode fills the low four
  // bits, and 0x0200 is the truncation bit.
  uint16_t flags = 0x8180 | static_cast<uint16_t>(reply.rcode & 0xF);
  if (reply.truncated) flags |= 0x0200;
  Put16(m, flags);
  Put16(m, 1);
  Put16(m, static_cast<uint16_t>(reply.answers.size()));
  Put16(m, static_cast<uint16_t>(reply.authorities.size()));
  Put16(m, 0);
  m += Labels(qname);
  Put16(m, qtype);
  Put16(m, 1);
  auto record = [&](const Record& r) {
    // 0xC00C is a compression pointer to offset 12, the question name, so a record for the queried
    // name reuses it rather than repeating its labels.
    if (Lower(r.name) == Lower(qname))
      Put16(m, 0xC00C);
    else
      m += Labels(r.name);
    Put16(m, r.type);
    Put16(m, 1);
    Put32(m, r.ttl);
    std::string data;
    // inet_addr already returns network order, so its four bytes are copied as they are. For SOA
    // the server names are built from the record name, followed by five 3600 counters. Unlisted
    // types carry empty data.
    if (r.type == 1) {
      uint32_t a = inet_addr(r.address.c_str());
      data.assign(reinterpret_cast<const char*>(&a), 4);
    } else if (r.type == 15) {
      Put16(data, r.preference);
      data += r.target.empty() ? std::string(1, '\0') : Labels(r.target);
    } else if (r.type == 5 || r.type == 2) {
      data = Labels(r.target);
    } else if (r.type == 6) {
      data = Labels("ns." + r.name) + Labels("hostmaster." + r.name);
      for (int i = 0; i < 5; ++i) Put32(data, 3600);
    }
    Put16(m, static_cast<uint16_t>(data.size()));
    m += data;
  };
  for (const Record& r : reply.answers) record(r);
  for (const Record& r : reply.authorities) record(r);
  return m;
}

// A query that cannot be parsed gets no answer. The query is logged before the lookup, so Queries
// also lists those whose reply is silent.
std::string FakeDnsServer::Answer(const std::string& query, bool tcp, bool& silent, int& lengthOverride) {
  std::string name;
  uint16_t type = 0;
  silent = false;
  lengthOverride = -1;
  if (!ParseQuestion(query, name, type)) {
    silent = true;
    return std::string();
  }
  Reply reply;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queries_.push_back({name, type, tcp});
    auto it = replies_.find({Lower(name), type});
    reply = it != replies_.end() ? it->second : default_;
  }
  silent = reply.silent;
  lengthOverride = reply.tcpLengthOverride;
  if (!reply.raw.empty()) {
    std::string raw = reply.raw;
    if (reply.patchId && raw.size() >= 2) raw.replace(0, 2, query.substr(0, 2));
    return raw;
  }
  uint16_t id = static_cast<uint16_t>((uint8_t(query[0]) << 8) | uint8_t(query[1]));
  if (reply.wrongId) id ^= 0x5A5A;
  // Over UDP this sends an empty reply with the truncation bit set, while TCP carries the full
  // reply, so a client must retry over TCP to get the records.
  if (reply.udpTruncated && !tcp) {
    reply.truncated = true;
    reply.answers.clear();
    reply.authorities.clear();
  }
  return Compose(id, name, type, reply);
}

void FakeDnsServer::ServeTcp(int fd) {
  // Run serves each TCP connection itself, so the two-second timeout keeps a client that never
  // sends its query from blocking every other query.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char prefix[2];
  if (!ReadAll(fd, prefix, 2)) {
    close(fd);
    return;
  }
  std::string query((prefix[0] << 8) | prefix[1], '\0');
  if (!ReadAll(fd, query.data(), query.size())) {
    close(fd);
    return;
  }
  bool silent;
  int lengthOverride;
  std::string answer = Answer(query, true, silent, lengthOverride);
  // A silent reply keeps the connection open in held_, leaving the client waiting until Stop
  // closes it.
  if (silent) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.push_back(fd);
    return;
  }
  // An override makes the two-byte length prefix claim a size other than the bytes sent, which
  // yields a cut-short answer.
  size_t length = lengthOverride >= 0 ? static_cast<size_t>(lengthOverride) : answer.size();
  std::string framed;
  Put16(framed, static_cast<uint16_t>(length));
  SendAll(fd, framed + answer);
  shutdown(fd, SHUT_WR);
  close(fd);
}

void FakeDnsServer::Run() {
  for (;;) {
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
    // Poll failures such as an interrupted call are retried; only the wake pipe ends the loop.
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          ++connections_;
        }
        ServeTcp(fd);
      }
    }
    if (fds[2].revents & POLLIN) {
      char buffer[4096];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      bool silent;
      int lengthOverride;
      std::string answer = Answer(std::string(buffer, static_cast<size_t>(n)), false, silent, lengthOverride);
      if (!silent)
        sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
}
