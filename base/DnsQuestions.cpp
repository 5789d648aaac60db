// DnsQuestions: the site's DNS questions, each answered found, none or failed for now, every failure
// said; the system's "no such host" checked with DNS itself; the blocklist's A question over UDP.
#include "DnsQuestions.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "NameResolve.h"
#include "SocketObject.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "WinsockApi.h"

namespace {

struct QuestionInfo {
  const char* name;
  uint32_t traceClass;
};

constexpr QuestionInfo kQuestions[kDnsQuestionCount] = {
    {"the sender's domain", TRACE_SMTP_SERVER},          // kSenderDomain
    {"the peer's name", TRACE_SMTP_SERVER},              // kPeerName
    {"the peer's name's addresses", TRACE_SMTP_SERVER},  // kPeerAddress
    {"the blocklist entry", TRACE_SMTP_SERVER},          // kBlocklist
    {"the domain's mail hosts", TRACE_SMTP_SENDER},      // kMailHosts
    {"the mail host's addresses", TRACE_SMTP_SENDER},    // kMailHostAddress
    {"the address literal's name", TRACE_SMTP_SENDER},   // kRecipientLiteralName
    {"the POP3 robot's provider", TRACE_POP3_ROBOT},     // kRobotHost
    {"the dial-up mail server", TRACE_DIALUP_SENDER},    // kDialupHost
};

const QuestionInfo& Info(DnsQuestion question) {
  const int i = static_cast<int>(question);
  return kQuestions[i >= 0 && i < kDnsQuestionCount ? i : 0];
}

void SayFailure(DnsQuestion question, const std::string& name, const std::string& why) {
  const QuestionInfo& info = Info(question);
  TraceLog(info.traceClass, TRACE_WARNING, "DNS lookup for %s <%s> failed for now (%s)", info.name,
           name.c_str(), why.c_str());
}

// Why a resolver lookup (a kLookup... result) failed.
std::string LookupFailure(int result) {
  switch (result) {
    case kLookupMalformed: return "an answer that is truncated, forged or cannot be read";
    case kLookupServerError: return "a server failure or no answer in time";
    case kLookupNoServer: return "no server answered usefully";
    default: return "no answer from the network";
  }
}

// Why a host lookup of the system failed (a Winsock code).
std::string HostLookupFailure(int error) {
  switch (error) {
    case WSATRY_AGAIN: return "the name service failed or did not answer in time";
    case WSANO_RECOVERY: return "the name service refused or failed";
    case WSAETIMEDOUT: return "no answer in time";
    default: return Format("the name service failed (%d)", error);
  }
}

// The system's host lookups answer "no such host" for some failures too (a cut answer, a refused
// connection to the server): DNS is asked directly through the system's resolver. Found: the
// records of that type; none only when DNS says so whole.
int CheckWithDns(DnsQuestion question, uint16_t type, const std::string& name, std::vector<MXHost>& records) {
  NameResolve resolver;
  resolver.Init(nullptr);
  const int result = resolver.LookupRecords(type, name.c_str(), records);
  if (result == kLookupFound) return kDnsFound;
  if (result == kLookupNothing) return kDnsNone;
  SayFailure(question, name, LookupFailure(result));
  return kDnsFailed;
}

std::string ReverseName(uint32_t addressNet) {
  const auto* b = reinterpret_cast<const uint8_t*>(&addressNet);
  char text[40];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
  return text;
}

}  // namespace

const char* DnsQuestionName(DnsQuestion question) { return Info(question).name; }

int AskMailHosts(DnsQuestion question, NameResolve& resolver, const char* domain, GarbageMXHosts& hosts) {
  const int result = resolver.LookupMX(domain, hosts);
  if (result != kLookupFound && result != kLookupNothing)
    SayFailure(question, domain ? domain : "", LookupFailure(result));
  return result;
}

int AskAddresses(DnsQuestion question, const char* host, std::vector<uint32_t>& addresses,
                 std::vector<std::string>& names) {
  addresses.clear();
  names.clear();
  const std::string name = host ? host : "";
  int error = 0;
  const int result = ResolveHostAddresses(name.c_str(), addresses, names, &error);
  if (result == 0) return kDnsFound;
  if (result != -1) {
    SayFailure(question, name, HostLookupFailure(error));
    return kDnsFailed;
  }
  if (name.empty()) return kDnsNone;
  std::vector<MXHost> records;
  const int checked = CheckWithDns(question, kDnsTypeA, name, records);
  if (checked != kDnsFound) return checked;
  for (const MXHost& record : records) {
    const uint32_t address = ntohl(record.address);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  names.push_back(Lower(name));
  return kDnsFound;
}

int AskHostName(DnsQuestion question, uint32_t addressNet, std::string& name) {
  name.clear();
  int error = 0;
  if (ReverseResolveAddress(&addressNet, name, &error) == 0) return kDnsFound;
  const std::string reverse = ReverseName(addressNet);
  if (error != WSAHOST_NOT_FOUND) {
    SayFailure(question, reverse, HostLookupFailure(error));
    return kDnsFailed;
  }
  std::vector<MXHost> records;
  const int checked = CheckWithDns(question, kDnsTypePTR, reverse, records);
  if (checked != kDnsFound) return checked;
  name = Lower(records.front().target);
  return kDnsFound;
}

int AskAddressesWithin(DnsQuestion question, SocketObject& socket, const char* host,
                       std::vector<uint32_t>& addressesNet) {
  if (socket.LookupHost(host, addressesNet) == 0) return kDnsFound;
  const int error = socket.LastError();
  if (error == WSAHOST_NOT_FOUND) return kDnsNone;
  if (error != WSAEINTR) SayFailure(question, host ? host : "", HostLookupFailure(error));
  return kDnsFailed;
}

// ---- one A question over UDP ----

namespace {

// Largest DNS message: an answer is read whole, whatever its size.
constexpr size_t kLargestMessage = 65536;

// Asks one server and waits for its answer until the deadline: kDnsFound, kDnsNone, or kDnsFailed
// with why.
int AskServer(uint32_t serverNet, const std::vector<uint8_t>& query, uint16_t id,
              std::chrono::steady_clock::time_point deadline, std::string& why) {
  const WinsockApi& api = Winsock();
  int fd = api.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "no socket";
    return kDnsFailed;
  }
  struct Closer {
    int fd;
    ~Closer() { Winsock().closesocket(fd); }
  } closer{fd};
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kDnsPort);
  server.sin_addr.s_addr = serverNet;
  why = "the server cannot be reached";
  if (api.connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return kDnsFailed;
  if (api.send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size()))
    return kDnsFailed;
  std::vector<uint8_t> answer(kLargestMessage);
  why = "no answer in time";
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kDnsFailed;
    pollfd p{fd, POLLIN, 0};
    int ready = api.poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && api.WSAGetLastError() == WSAEINTR) continue;
    if (ready <= 0) return kDnsFailed;
    ssize_t n = api.recv(fd, answer.data(), answer.size(), 0);
    if (n <= 0) {
      why = "the server cannot be reached";  // refused (ICMP) or failed
      return kDnsFailed;
    }
    DnsHeader header;
    const size_t end = static_cast<size_t>(n);
    // Not the answer to this query (another id, or no response): the real one may still come.
    if (!ParseDnsHeader(answer.data(), end, header) || header.id != id || !header.IsResponse()) continue;
    if (header.IsTruncated()) {
      why = "a truncated answer";
      return kDnsFailed;
    }
    if (header.ResponseCode() == 3) return kDnsNone;
    if (header.ResponseCode() != 0) {
      why = Format("the server answered with error %u", header.ResponseCode());
      return kDnsFailed;
    }
    size_t pos = kDnsHeaderSize;
    std::vector<MXHost> records;
    if (!SkipDnsQuestions(answer.data(), end, pos, header.questions) ||
        !ParseDnsRecords(answer.data(), end, pos, header.answers, records)) {
      why = "an answer that cannot be read";
      return kDnsFailed;
    }
    for (const MXHost& r : records)
      if (r.type == kDnsTypeA) return kDnsFound;
    return kDnsNone;
  }
}

}  // namespace

int AskAddressRecord(DnsQuestion question, const std::string& name, const std::vector<uint32_t>& serversNet,
                     uint32_t timeoutMs) {
  const std::string labels = EncodeDnsNameString(name.c_str());
  if (labels.empty()) return kDnsNone;  // not a name that can exist
  if (serversNet.empty()) {
    SayFailure(question, name, "no name server known");
    return kDnsFailed;
  }
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
    id = static_cast<uint16_t>(std::rand());
  std::vector<uint8_t> query = BuildDnsQuery(labels, kDnsTypeA, id);
  if (query.size() <= 2) return kDnsNone;
  query.erase(query.begin(), query.begin() + 2);  // the TCP length prefix
  const auto start = std::chrono::steady_clock::now();
  const auto total = std::chrono::milliseconds(timeoutMs);
  std::string why = "no answer in time";
  for (size_t i = 0; i < serversNet.size(); ++i) {
    // Each remaining server gets an equal share of the time left.
    const auto now = std::chrono::steady_clock::now();
    const auto left = start + total - now;
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto deadline = now + left / static_cast<int>(serversNet.size() - i);
    const int result = AskServer(serversNet[i], query, id, deadline, why);
    if (result != kDnsFailed) return result;
  }
  SayFailure(question, name, why);
  return kDnsFailed;
}
