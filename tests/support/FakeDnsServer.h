// FakeDnsServer: a scripted DNS server for tests, on a loopback address with an ephemeral port,
// answering over TCP (length-prefixed) and UDP on the same port number. Each (name, type) gets a
// scripted reply: records, a response code, the truncation flag, raw message bytes, a TCP length
// prefix that promises more than is sent, or silence. Every query is logged.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeDnsServer {
public:
  struct Record {
    std::string name;
    uint16_t type = 15;
    uint32_t ttl = 3600;
    uint16_t preference = 10;  // MX
    std::string target;        // MX exchange, CNAME or NS target
    std::string address;       // A, dotted
  };
  struct Reply {
    int rcode = 0;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    bool truncated = false;    // sets the TC flag
    bool udpTruncated = false; // over UDP: TC flag and no records (TCP gets the full reply)
    bool silent = false;       // never answers (TCP: keeps the connection open until Stop)
    bool wrongId = false;      // answers with another id than the query's
    std::string raw;           // when set, sent instead of a composed message
    bool patchId = true;       // copy the query's id into raw bytes
    int tcpLengthOverride = -1;  // TCP length prefix to send instead of the real one
  };
  struct Query {
    std::string name;
    uint16_t type;
    bool tcp;
  };

  // address: the dotted loopback address to listen on.
  explicit FakeDnsServer(const char* address = "127.0.0.1");
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // port: 0 for a free one, else that port (another server's port on another address).
  bool Start(uint16_t port = 0);
  void Stop();
  uint16_t Port() const { return port_; }
  // The listening address in network order.
  uint32_t AddressNet() const { return inet_addr(address_.c_str()); }

  // The reply for one name (compared without case) and type; `Default` for everything else
  // (NXDOMAIN unless set).
  void Set(const std::string& name, uint16_t type, const Reply& reply);
  void SetDefault(const Reply& reply);
  std::vector<Query> Queries();
  size_t QueryCount();
  // Connections accepted that are still held open by a silent reply.
  size_t HeldConnections();
  // TCP connections accepted so far.
  size_t Connections();

  // A composed response to a query (for tests that want to edit bytes): header, the question and
  // the records, names uncompressed except owners equal to the question name (pointer to it).
  static std::string Compose(uint16_t id, const std::string& qname, uint16_t qtype, const Reply& reply);

private:
  void Run();
  std::string Answer(const std::string& query, bool tcp, bool& silent, int& lengthOverride);
  void ServeTcp(int fd);

  std::string address_;
  uint16_t port_ = 0;
  int tcp_ = -1, udp_ = -1, wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::pair<std::string, uint16_t>, Reply> replies_;
  Reply default_;
  std::vector<Query> queries_;
  std::vector<int> held_;
  size_t connections_ = 0;
};
