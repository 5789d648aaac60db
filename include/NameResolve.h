// NameResolve: the resolver. MX lookups go through the system DNS library (`DnsApi`, libresolv)
// or through our own client, which asks the name servers of a `DNSList` over TCP; host lookups are
// free functions over the socket table's getaddrinfo and getnameinfo. Queries of the own client in
// progress are registered so that the engine's stop can cut them off (`CancelDnsQueries`).
//
// Which path a resolver takes: an explicit server given to Init (the DNSAddress setting) is asked
// with the own client; otherwise the system library when one is bound; otherwise the own client
// with the servers of /etc/resolv.conf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"
#include "Locks.h"

class SocketObject;
enum class DnsQuestion : int;

// Results of NameResolve::LookupMX (and of the own client's steps).
enum : int {
  kLookupFound = 0,
  kLookupNothing = 1,      // no such name, or no MX record
  kLookupMalformed = 2,    // the answer could not be read
  kLookupServerError = 3,  // the server reported an error, or a temporary failure
  kLookupNoServer = 4,     // no server answered usefully
  kLookupFailed = -1,      // network failure or cancelled
};

// The name servers (IPv4, network order; no 0, no 255.255.255.255, no duplicates, in the order
// found) and the search list.
class DNSList {
public:
  std::vector<uint32_t> servers;
  std::vector<DNSSuffix> searchList;
  std::string staticServers;  // texts as read
  std::string searchText;

  // The explicit server (host order) alone, or the servers and search list of the system's
  // resolver configuration. Returns the number of search-list suffixes.
  int Init(const uint32_t* explicitServer);
  // Adds the servers of a text split at tab, LF, VT, FF, CR, blank and comma.
  void AddServers(const char* text);
  // Adds the suffixes of a text split the same way; returns how many were added.
  int AddSearchList(const char* text);
  // Reads the "nameserver", "search" and "domain" lines of the resolver configuration.
  void ReadStaticServers();

  // The configuration file read by ReadStaticServers (tests point it elsewhere).
  static void SetConfigurationPath(const char* path);
};

class NameResolve {
public:
  NameResolve();
  virtual ~NameResolve();
  NameResolve(const NameResolve&) = delete;
  NameResolve& operator=(const NameResolve&) = delete;

  // explicitServer: the DNS server to ask (IPv4, host order), or null for the system's.
  virtual int Init(const uint32_t* explicitServer);
  // MX hosts of the domain, sorted by preference, hosts of equal preference in random order.
  // kLookup... results; only kLookupNothing says that the domain has no MX record (or does not
  // exist). The system library is asked a second time only after an answer that was no such word
  // (a time-out, a server failure).
  virtual int LookupMX(const char* domain, GarbageMXHosts& hosts);
  // One MX query through the system library.
  virtual int QueryMXWithDnsApi(const char* domain, GarbageMXHosts& hosts);
  // The records of one type for a name as given (no suffixes walked), through the same path as
  // LookupMX: kLookupFound with the records of that type; kLookupNothing when the name does not
  // exist or has no such record (an answer holding only records of other types, a CNAME without
  // its target, among them); kLookupNoServer when no server is known; other values as LookupMX.
  int LookupRecords(uint16_t type, const char* name, std::vector<MXHost>& records);
  // True when lookups can be answered: the system library (unless an explicit server was given)
  // or at least one known server.
  virtual bool IsAvailable();
  // One query over a new registered connection to server `server`; the raw answer on 0.
  virtual int QueryOverTCP(uint16_t type, const std::string& labelName, size_t server,
                           std::vector<uint8_t>& answer);
  // Sends the query and reads the length-prefixed answer, whole within the socket's time-out.
  virtual int Exchange(SocketObject* socket, const std::vector<uint8_t>& query, std::vector<uint8_t>& answer);
  // Connects, asks and checks the answer's header.
  virtual int Query(SocketObject* socket, uint16_t type, const std::string& labelName, size_t server,
                    std::vector<uint8_t>& answer);
  virtual bool ReadName(const uint8_t* message, size_t end, size_t& pos, std::string& text);
  virtual bool SkipQuestions(const uint8_t* message, size_t end, size_t& pos, unsigned count);
  virtual bool ParseRecords(const uint8_t* message, size_t end, size_t& pos, unsigned count,
                            std::vector<MXHost>& records);

  // Asks one server for the name, then, only while the answers say that the name asked does not
  // exist (NXDOMAIN), for the name with the local domain and the search-list suffixes appended. Any
  // other answer, a failure among them, ends the walk with its result.
  int guessQuery(uint16_t type, const std::string& labelName, size_t server, std::vector<uint8_t>& answer);
  int ConnectServer(SocketObject* socket, size_t server);

  const DNSList& List() const { return list_; }
  bool UsesOwnClient() const;

private:
  // One query through the system library: its records as returned, or a kLookup... failure.
  int QueryWithDnsApi(uint16_t type, const char* name, std::vector<MXHost>& records);
  // The records of the answer by the path this resolver takes (the system library asked again once
  // after a failure; the own client's servers in turn, walking the suffixes when asked to).
  int Ask(uint16_t type, const char* name, bool withSuffixes, std::vector<MXHost>& records);

  DNSList list_;
  bool explicitServer_ = false;
};

// Cuts off every own-client query in progress and makes later ones fail at once with -1 (at
// engine stop). Only the first call does anything.
void CancelDnsQueries();
// Tests: lets own-client queries run again after CancelDnsQueries.
void ResumeDnsQueries();
// Own-client queries in progress (tests).
size_t DnsQueriesInProgress();

// The server's host name ("localhost" at first). A settings change sets it while sessions read it,
// so it is read as a copy, never held.
std::string LocalHostName();
// The site's local domains and the host name in label form: written at site start, before any
// session runs, read by the sessions.
extern std::vector<std::string> LocalDomainList;
extern DNSSuffix LocalDomainSuffix;

// LocalHostName := the DomainName setting, else the first local domain, else "localhost";
// lower-cased.
void SetLocalHostName(const char* domainNameSetting);
// At site start: SetLocalHostName; an empty LocalDomainList receives the host name; the
// LocalDomainSuffix is the host name.
void InitLocalDomain(const char* domainNameSetting);

// Host lookups.
int ResolveCanonicalName(const char* host, std::string& name);
// Addresses (host order) and names (the official name) of a host; 0, -1 unknown (no such name, or
// no address), -2 other errors (a lookup that failed for now among them). error (when given): the
// Winsock code of a failure. The C library gives "unknown" for some failures too (DnsQuestions.h).
int ResolveHostAddresses(const char* host, std::vector<uint32_t>& addresses, std::vector<std::string>& names,
                         int* error = nullptr);
// The name of an IPv4 address (network order), lower-cased; 0 or -1. error (when given): the
// Winsock code of the failure (WSAHOST_NOT_FOUND: no name).
int ReverseResolveAddress(const uint32_t* addressNet, std::string& name, int* error = nullptr);
// "[a.b.c.d]" after leading bytes below '!' (at most 250 characters inside): the address in
// network order, or 0xFFFFFFFF.
uint32_t ParseAddressLiteral(const char* text);
int ResolveHostOrLiteral(const char* text, std::vector<uint32_t>& addresses, std::vector<std::string>& names);
int ResolveHostOrDotted(const char* text, std::vector<uint32_t>& addresses, std::vector<std::string>& names);
// For an address literal or a dotted address, its name (asked as that question, DnsQuestions.h) or
// its dotted form when it has none or the lookup failed; other texts unchanged.
void DescribeHostAddress(const char* text, std::string& out, DnsQuestion question);
// "%d.%d.%d.%d"; both return the end of the text written (16 bytes are enough).
char* FormatAddress(uint32_t addressHostOrder, char* out);
char* FormatAddressBytes(const uint8_t* bytes, char* out);
