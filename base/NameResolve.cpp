// The resolver: MX lookups through the system DNS library or our own TCP client, the registry of
// own-client queries that the stop cuts off, the local host name and domain, and host lookups.
#include "NameResolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "AnswerDeadline.h"
#include "DnsApi.h"
#include "DnsMessage.h"
#include "DnsQuestions.h"
#include "Pause.h"
#include "SocketObject.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "WinsockApi.h"

// When the domain-name setting is blank, SetLocalHostName falls back to the first entry of this
// list.
std::vector<std::string> LocalDomainList;
// Holds the suffix built from the local host name; guessQuery tries its levels before the search
// list.
DNSSuffix LocalDomainSuffix;

namespace {

// Own-client answers that carry NXDOMAIN; LookupMX reports them as "nothing found".
constexpr int kNameDoesNotExist = 5;
// The system library is asked once more only after an answer that said nothing for sure.
constexpr int kSystemAttempts = 2;

// Guards ResolverSocketList and ResolverCancelled together.
MutexSync ResolverLock;
std::vector<SocketObject*> ResolverSocketList;  // sockets of own-client queries in progress
// Set by CancelDnsQueries. While it is true, QueryOverTCP starts no new query.
bool ResolverCancelled = false;

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || std::strchr("\t\n\v\f\r ,", *p) != nullptr) {
      if (!current.empty()) parts.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current.push_back(*p);
    }
  }
  return parts;
}

}  // namespace

// ---- DNSList ----

void DNSList::SetConfigurationPath(const char* path) { SetResolverConfiguration(path); }

void DNSList::AddServers(const char* text) {
  for (const std::string& part : SplitList(text)) {
    in_addr address{};
    if (inet_aton(part.c_str(), &address) == 0) continue;
    uint32_t net = address.s_addr;
    if (net == 0 || net == 0xFFFFFFFFu) continue;
    if (std::find(servers.begin(), servers.end(), net) != servers.end()) continue;
    servers.push_back(net);
  }
}

// Returns how many parts DNSSuffix::Assign accepted; rejected parts are skipped.
int DNSList::AddSearchList(const char* text) {
  int added = 0;
  for (const std::string& part : SplitList(text)) {
    DNSSuffix suffix;
    if (!suffix.Assign(part.c_str())) continue;
    searchList.push_back(std::move(suffix));
    ++added;
  }
  return added;
}

void DNSList::ReadStaticServers() {
  // If the configuration file is missing, the first getline fails, so every field stays empty.
  std::ifstream file(ResolverConfigurationPath());
  std::string line;
  std::string domain;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword;
    // Blank lines and lines starting with '#' or ';' are skipped.
    if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';') continue;
    std::string rest;
    // rest is the remainder of the line after the keyword, including its leading blanks, which
    // SplitList later drops.
    std::getline(words, rest);
    if (keyword == "nameserver") {
      // Every nameserver line is appended, so all listed servers are kept.
      staticServers += (staticServers.empty() ? "" : " ") + rest;
    } else if (keyword == "search") {
      searchText = rest;  // the last search or domain line wins, as in the system's resolver
      domain.clear();
    } else if (keyword == "domain") {
      domain = rest;
      searchText.clear();
    }
  }
  // A search line clears the domain, and a domain line clears the search text. The domain is
  // therefore used only when it came after the last search line.
  if (searchText.empty()) searchText = domain;
}

// Everything is cleared first, so repeated calls do not pile up entries. An explicit server is
// given in host order and replaces the configuration file entirely: no search list is built and
// the result is 0.
int DNSList::Init(const uint32_t* explicitServer) {
  servers.clear();
  searchList.clear();
  staticServers.clear();
  searchText.clear();
  if (explicitServer != nullptr) {
    uint32_t net = htonl(*explicitServer);
    if (net != 0 && net != 0xFFFFFFFFu) servers.push_back(net);
    return 0;
  }
  ReadStaticServers();
  AddServers(staticServers.c_str());
  return AddSearchList(searchText.c_str());
}

// ---- cancellation ----

void CancelDnsQueries() {
  ResolverLock.Lock();
  // Only the first cancel disconnects anything; later calls do nothing until ResumeDnsQueries.
  if (!ResolverCancelled) {
    ResolverCancelled = true;
    // Shut each connection down: the owning thread's read fails at once, and the owner closes
    // and frees its socket itself.
    for (SocketObject* socket : ResolverSocketList) socket->Disconnect();
    // The list is emptied, so each owner's later removal in QueryOverTCP finds nothing to erase,
    // which it tolerates.
    ResolverSocketList.clear();
  }
  ResolverLock.Unlock();
}

// Lets new own-client queries start again; connections cut before this stay cut.
void ResumeDnsQueries() {
  ResolverLock.Lock();
  ResolverCancelled = false;
  ResolverLock.Unlock();
}

size_t DnsQueriesInProgress() {
  ResolverLock.Lock();
  size_t count = ResolverSocketList.size();
  ResolverLock.Unlock();
  return count;
}

// ---- NameResolve ----

NameResolve::NameResolve() = default;

NameResolve::~NameResolve() = default;

int NameResolve::Init(const uint32_t* explicitServer) {
  explicitServer_ = explicitServer != nullptr;
  return list_.Init(explicitServer);
}

// The own TCP client is used when an explicit server was given or when no system DNS library is
// bound.
bool NameResolve::UsesOwnClient() const { return explicitServer_ || BoundDnsApi() == nullptr; }

// With the system library, the lookup counts as available even when the server list is empty.
bool NameResolve::IsAvailable() { return !UsesOwnClient() || !list_.servers.empty(); }

bool NameResolve::ReadName(const uint8_t* message, size_t end, size_t& pos, std::string& text) {
  return ReadDnsName(message, end, pos, text);
}

bool NameResolve::SkipQuestions(const uint8_t* message, size_t end, size_t& pos, unsigned count) {
  return SkipDnsQuestions(message, end, pos, count);
}

bool NameResolve::ParseRecords(const uint8_t* message, size_t end, size_t& pos, unsigned count,
                               std::vector<MXHost>& records) {
  return ParseDnsRecords(message, end, pos, count, records);
}

int NameResolve::QueryMXWithDnsApi(const char* domain, GarbageMXHosts& hosts) {
  // Old hosts are freed first, so on any failure the caller gets an empty list.
  hosts.Free();
  const int result = QueryWithDnsApi(kDnsTypeMX, domain, hosts.hosts);
  if (result == kLookupFound) SelectMailHosts(hosts.hosts);
  // A found answer from which SelectMailHosts keeps no host is reported as nothing found.
  if (result == kLookupFound && hosts.hosts.empty()) return kLookupNothing;
  return result;
}

// Maps the system status to lookup results. A time-out or server failure becomes a server error, a
// name error or no records becomes nothing, and any other status becomes no server. The record
// list is freed in every case, after the records are copied out.
int NameResolve::QueryWithDnsApi(uint16_t type, const char* name, std::vector<MXHost>& records) {
  records.clear();
  const DnsApiTable* api = BoundDnsApi();
  if (api == nullptr) return kLookupNoServer;
  DnsRecordList* list = nullptr;
  int status = api->DnsQuery_A(name, type, &list);
  int result;
  if (status == 0) {
    if (list) records = list->records;
    result = kLookupFound;
  } else if (status == kDnsErrorTimeout || status == kDnsErrorServerFailure) {
    result = kLookupServerError;
  } else if (status == kDnsErrorNameError || status == kDnsInfoNoRecords) {
    result = kLookupNothing;
  } else {
    result = kLookupNoServer;
  }
  if (list) api->DnsRecordListFree(list);
  return result;
}

int NameResolve::Ask(uint16_t type, const char* name, bool withSuffixes, std::vector<MXHost>& records) {
  records.clear();
  // Through the system library, a second attempt is made only when the first said nothing
  // definite, that is when it was neither found nor nothing.
  if (!UsesOwnClient()) {
    int result = kLookupFailed;
    for (int attempt = 0; attempt < kSystemAttempts; ++attempt) {
      result = QueryWithDnsApi(type, name, records);
      if (result == kLookupFound || result == kLookupNothing) return result;
    }
    TraceLog(TRACE_CORE, TRACE_WARNING, "DNS query failed (%d)", result);
    return result;
  }

  std::string labels = EncodeDnsNameString(name);
  // A name that cannot be encoded as DNS labels is reported as nothing found.
  if (labels.empty()) return kLookupNothing;  // not a name that can exist

  std::vector<uint8_t> answer;
  int result = kLookupNoServer;
  // The next server is asked only when this one gave no answer about the name.
  for (size_t server = 0; server < list_.servers.size(); ++server) {
    result =
        withSuffixes ? guessQuery(type, labels, server, answer) : QueryOverTCP(type, labels, server, answer);
    // Stops at the first server that says something definite about the name, so failures move on
    // to the next server. After the loop, result holds the last server's outcome.
    if (result == kLookupFound || result == kLookupNothing || result == kNameDoesNotExist) break;
  }
  // NXDOMAIN is turned into nothing found, so callers never see the internal code.
  if (result == kNameDoesNotExist) return kLookupNothing;
  if (result != kLookupFound) return result;

  DnsHeader header;
  // Query already checked this header; it is parsed again here to find the question and answer
  // counts.
  if (!ParseDnsHeader(answer.data(), answer.size(), header)) return kLookupMalformed;
  // The records start after the fixed header and the skipped question section.
  size_t pos = kDnsHeaderSize;
  if (!SkipQuestions(answer.data(), answer.size(), pos, header.questions) ||
      !ParseRecords(answer.data(), answer.size(), pos, header.answers, records)) {
    records.clear();
    return kLookupMalformed;
  }
  return kLookupFound;
}

int NameResolve::LookupMX(const char* domain, GarbageMXHosts& hosts) {
  hosts.Free();
  if (domain == nullptr || *domain == '\0') return kLookupNothing;
  // With the own client and no servers, the result is nothing found, whereas LookupRecords reports
  // no server in the same case.
  if (UsesOwnClient() && list_.servers.empty()) return kLookupNothing;
  std::vector<MXHost> records;
  // withSuffixes is true, so an unqualified domain is also tried with the local domain and search
  // suffixes.
  const int result = Ask(kDnsTypeMX, domain, true, records);
  if (result != kLookupFound) return result;
  SelectMailHosts(records);
  if (records.empty()) return kLookupNothing;
  hosts.hosts = std::move(records);
  return kLookupFound;
}

int NameResolve::LookupRecords(uint16_t type, const char* name, std::vector<MXHost>& records) {
  records.clear();
  if (name == nullptr || *name == '\0') return kLookupNothing;
  if (!IsAvailable()) return kLookupNoServer;
  // Only the exact name is asked, without suffixes.
  const int result = Ask(type, name, false, records);
  if (result != kLookupFound) return result;
  // Drops any parsed record whose type differs from the one asked for.
  records.erase(
      std::remove_if(records.begin(), records.end(), [type](const MXHost& r) { return r.type != type; }),
      records.end());
  return records.empty() ? kLookupNothing : kLookupFound;
}

int NameResolve::guessQuery(uint16_t type, const std::string& labelName, size_t server,
                            std::vector<uint8_t>& answer) {
  // Only an answer that the name does not exist (NXDOMAIN) sends the walk on to the name with a
  // suffix. Any other answer ends it: one about the name (found, no such record), and as well every
  // failure (a server error, a refusal, a truncated, forged or unreadable answer, no answer), which
  // says nothing about the name, so that a suffixed name is never taken for it.
  std::string composed;
  int result = kNameDoesNotExist;
  // The local suffix is tried from level 0 upward, before any search list suffix.
  for (int level = 0; level <= LocalDomainSuffix.LabelCount(); ++level) {
    if (!LocalDomainSuffix.Compose(composed, labelName, level)) {
      // If Compose refuses level 0, the bare name is asked instead. Refused higher levels are
      // simply skipped.
      if (level == 0) composed = labelName;
      else continue;
    }
    result = QueryOverTCP(type, composed, server, answer);
    if (result != kNameDoesNotExist) return result;
  }
  for (const DNSSuffix& suffix : list_.searchList) {
    // Search list suffixes start at level 1.
    for (int level = 1; level <= suffix.LabelCount(); ++level) {
      if (!suffix.Compose(composed, labelName, level)) continue;
      result = QueryOverTCP(type, composed, server, answer);
      if (result != kNameDoesNotExist) return result;
    }
  }
  // Every candidate was NXDOMAIN, so no answer is left behind.
  answer.clear();
  return kNameDoesNotExist;
}

int NameResolve::QueryOverTCP(uint16_t type, const std::string& labelName, size_t server,
                              std::vector<uint8_t>& answer) {
  answer.clear();
  // The socket is registered under the lock so that CancelDnsQueries can cut it while Query blocks
  // on it.
  auto* socket = new SocketObject;
  ResolverLock.Lock();
  if (ResolverCancelled) {
    ResolverLock.Unlock();
    // A socket that was never registered only needs releasing.
    socket->Release();
    return kLookupFailed;
  }
  ResolverSocketList.push_back(socket);
  ResolverLock.Unlock();

  int result = Query(socket, type, labelName, server, answer);

  // The socket is removed from the list before Release, so CancelDnsQueries, which disconnects
  // listed sockets under the same lock, never reaches a freed socket.
  socket->Close();
  ResolverLock.Lock();
  auto it = std::find(ResolverSocketList.begin(), ResolverSocketList.end(), socket);
  if (it != ResolverSocketList.end()) ResolverSocketList.erase(it);
  ResolverLock.Unlock();
  socket->Release();
  // The answer bytes are kept only when the result is found.
  if (result != kLookupFound) answer.clear();
  return result;
}

int NameResolve::ConnectServer(SocketObject* socket, size_t server) {
  if (server >= list_.servers.size()) return kLookupNoServer;
  // Servers are stored in network order, so the bytes printed below in memory order give the usual
  // dotted form.
  uint32_t address = list_.servers[server];
  if (socket->ConnectAddress(address, kDnsPort) != 0) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
    TraceLog(TRACE_SMTP_SENDER, TRACE_WARNING, "S> Warning: Cannot connect to DNS server %d.%d.%d.%d", b[0], b[1],
             b[2], b[3]);
    return kLookupFailed;
  }
  return kLookupFound;
}

int NameResolve::Exchange(SocketObject* socket, const std::vector<uint8_t>& query, std::vector<uint8_t>& answer) {
  answer.clear();
  // Both the write and the flush must succeed before the answer is awaited.
  if (socket->WriteBytes(query.data(), static_cast<uint32_t>(query.size())) < 0 || socket->Flush() < 0)
    return kLookupFailed;
  // SystemPause returns false when the process is stopping, which ends the query.
  if (!SystemPause(500)) return kLookupFailed;  // stopping
  // The whole answer, its length and its bytes, must come within the socket's time-out.
  AnswerDeadline deadline(socket, socket->Timeout());
  uint8_t prefix[2];
  if (deadline.ReadExact(prefix, 2) < 0) return kLookupFailed;
  // Over TCP, a DNS message is preceded by its length as two big-endian bytes; 0x01 0x2C gives
  // 300.
  const uint16_t length = uint16_t((prefix[0] << 8) | prefix[1]);
  if (length == 0) return kLookupMalformed;  // no message at all: no answer about the name
  answer.resize(length);
  if (deadline.ReadExact(answer.data(), length) < 0) {
    answer.clear();
    return kLookupFailed;
  }
  return kLookupFound;
}

int NameResolve::Query(SocketObject* socket, uint16_t type, const std::string& labelName, size_t server,
                       std::vector<uint8_t>& answer) {
  int result = ConnectServer(socket, server);
  if (result != kLookupFound) return result;
  std::vector<uint8_t> query = BuildDnsQuery(labelName, type);
  // An empty query means the name could not be built into a message.
  if (query.empty()) return kLookupMalformed;
  result = Exchange(socket, query, answer);
  if (result != kLookupFound) return result;
  DnsHeader header;
  if (!ParseDnsHeader(answer.data(), answer.size(), header)) return kLookupMalformed;
  // Not the answer to our query, or cut short by the server: unusable.
  if (header.id != kDnsQueryId || !header.IsResponse() || header.IsTruncated()) return kLookupMalformed;
  // Response code 3 is NXDOMAIN, the name does not exist, which lets guessQuery move on to the
  // next suffix.
  if (header.ResponseCode() == 3) return kNameDoesNotExist;
  // Any other nonzero code, such as a server failure or a refusal, says nothing about the name.
  if (header.ResponseCode() != 0) return kLookupServerError;
  if (header.answers == 0) return kLookupNothing;  // the name exists but has no such record
  return kLookupFound;
}

// ---- local host name and domain ----

namespace {
std::mutex g_hostNameLock;  // guards g_hostName
// Stays "localhost" until SetLocalHostName runs.
std::string g_hostName = "localhost";
}  // namespace

std::string LocalHostName() {
  std::lock_guard<std::mutex> hold(g_hostNameLock);
  return g_hostName;
}

void SetLocalHostName(const char* domainNameSetting) {
  std::string name;
  const char* p = domainNameSetting;
  bool blank = true;
  // The setting counts as blank when it is null or holds only bytes of 32 or below.
  for (; p && *p; ++p)
    if (static_cast<unsigned char>(*p) > 32) blank = false;
  if (!blank)
    name = domainNameSetting;
  else if (!LocalDomainList.empty())
    name = LocalDomainList.front();
  else
    name = "localhost";
  name = Lower(name);
  std::lock_guard<std::mutex> hold(g_hostNameLock);
  // The new name is built outside the lock and swapped in, so readers see either the whole old
  // name or the whole new one.
  g_hostName.swap(name);
}

void InitLocalDomain(const char* domainNameSetting) {
  // The host name is set before the domain list is filled. On a first call with a blank setting
  // and an empty list, "localhost" therefore becomes the list's first entry.
  SetLocalHostName(domainNameSetting);
  const std::string hostName = LocalHostName();
  if (LocalDomainList.empty()) LocalDomainList.push_back(hostName);
  LocalDomainSuffix.Assign(hostName.c_str());
}

// ---- host lookups ----

namespace {

// getaddrinfo for IPv4 stream addresses; the Winsock code of a failure, 0 on success.
int LookupHost(const char* host, addrinfo** result, bool canonical) {
  // Asks only for IPv4 stream addresses.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = canonical ? AI_CANONNAME : 0;
  int rc = Winsock().getaddrinfo(host, nullptr, &hints, result);
  if (rc != 0) {
    *result = nullptr;
    return WsaErrorFromGai(rc);
  }
  return 0;
}

}  // namespace

// Returns 0 with the canonical name, or -1 for an empty host, a failed lookup or a lookup that
// gave no canonical name.
int ResolveCanonicalName(const char* host, std::string& name) {
  name.clear();
  if (host == nullptr || *host == '\0') return -1;
  addrinfo* result = nullptr;
  if (LookupHost(host, &result, true) != 0) return -1;
  if (result->ai_canonname) name = result->ai_canonname;
  Winsock().freeaddrinfo(result);
  return name.empty() ? -1 : 0;
}

// Returns 0 on success, -1 when the name has no address or does not exist, and -2 for other lookup
// errors; errorOut receives the Winsock code.
int ResolveHostAddresses(const char* host, std::vector<uint32_t>& addresses, std::vector<std::string>& names,
                         int* errorOut) {
  addresses.clear();
  names.clear();
  if (errorOut) *errorOut = 0;
  if (host == nullptr || *host == '\0') {
    if (errorOut) *errorOut = WSAHOST_NOT_FOUND;
    return -1;
  }
  addrinfo* result = nullptr;
  int error = LookupHost(host, &result, true);
  if (errorOut) *errorOut = error;
  if (error != 0) {
    // A name that does not exist, or has no address. A lookup that failed for now (WSATRY_AGAIN:
    // a server failure, no answer in time) says nothing about the name: an error.
    if (error == WSAHOST_NOT_FOUND || error == WSANO_DATA) return -1;
    TraceLog(TRACE_CORE, TRACE_WARNING, "gethostbyname() error: %d", error);
    return -2;
  }
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    // Addresses are converted to host order and deduplicated, keeping their first-seen order.
    uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  if (result->ai_canonname) names.push_back(result->ai_canonname);
  Winsock().freeaddrinfo(result);
  // Success needs at least one IPv4 address or a canonical name.
  return addresses.empty() && names.empty() ? -1 : 0;
}

// addressNet is in network order. NI_NAMEREQD makes a missing name an error instead of a numeric
// reply. The error starts as host-not-found, so a null address reports that.
int ReverseResolveAddress(const uint32_t* addressNet, std::string& name, int* error) {
  name.clear();
  if (error) *error = WSAHOST_NOT_FOUND;
  if (addressNet == nullptr) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = *addressNet;
  char host[NI_MAXHOST];
  const int rc = Winsock().getnameinfo(reinterpret_cast<sockaddr*>(&addr), sizeof addr, host, sizeof host,
                                       nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    if (error) *error = WsaErrorFromGai(rc);
    return -1;
  }
  if (error) *error = 0;
  name = Lower(host);
  return 0;
}

// Accepts only the bracketed form "[a.b.c.d]", after any leading blanks or control bytes, with
// nothing after the ']'. It returns the address in network order, or 0xFFFFFFFF when the text is
// not such a literal.
uint32_t ParseAddressLiteral(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  while (*text != '\0' && static_cast<unsigned char>(*text) < '!') ++text;
  if (*text != '[') return 0xFFFFFFFFu;
  const char* close = std::strchr(text + 1, ']');
  if (close == nullptr || close[1] != '\0') return 0xFFFFFFFFu;
  size_t inside = static_cast<size_t>(close - text - 1);
  // The text between the brackets must be 1 to 250 bytes long.
  if (inside == 0 || inside > 250) return 0xFFFFFFFFu;
  std::string address(text + 1, inside);
  return inet_addr(address.c_str());
}

namespace {

// inet_pton accepts only the full four-part dotted form, unlike inet_aton in AddServers.
bool DottedAddress(const char* text, uint32_t& net) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
  net = address.s_addr;
  return true;
}

}  // namespace

int ResolveHostOrLiteral(const char* text, std::vector<uint32_t>& addresses, std::vector<std::string>& names) {
  uint32_t literal = ParseAddressLiteral(text);
  // A bracketed literal gives exactly one address in host order and no names, without any lookup.
  if (literal != 0xFFFFFFFFu) {
    addresses.assign(1, ntohl(literal));
    names.clear();
    return 0;
  }
  return ResolveHostAddresses(text, addresses, names);
}

int ResolveHostOrDotted(const char* text, std::vector<uint32_t>& addresses, std::vector<std::string>& names) {
  uint32_t net;
  // A plain dotted address likewise gives exactly one address in host order and no names.
  if (DottedAddress(text, net)) {
    addresses.assign(1, ntohl(net));
    names.clear();
    return 0;
  }
  return ResolveHostAddresses(text, addresses, names);
}

void DescribeHostAddress(const char* text, std::string& out, DnsQuestion question) {
  uint32_t net = ParseAddressLiteral(text);
  // Text that is neither a bracketed literal nor a dotted address is copied unchanged, with null
  // giving an empty string.
  if (net == 0xFFFFFFFFu && !DottedAddress(text, net)) {
    out = text ? text : "";
    return;
  }
  if (AskHostName(question, net, out) == kDnsFound) return;
  char buffer[16];
  FormatAddressBytes(reinterpret_cast<const uint8_t*>(&net), buffer);
  out = buffer;
}

// Writes the host-order address with the highest byte first and returns a pointer to the
// terminating NUL, so callers can append. out needs 16 bytes.
char* FormatAddress(uint32_t addressHostOrder, char* out) {
  int n = std::sprintf(out, "%d.%d.%d.%d", static_cast<int>((addressHostOrder >> 24) & 0xFF),
                       static_cast<int>((addressHostOrder >> 16) & 0xFF),
                       static_cast<int>((addressHostOrder >> 8) & 0xFF), static_cast<int>(addressHostOrder & 0xFF));
  return out + n;
}

char* FormatAddressBytes(const uint8_t* bytes, char* out) {
  int n = std::sprintf(out, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return out + n;
}
