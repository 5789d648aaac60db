// DnsQuestions: the one place through which the site asks DNS anything. Each question the site asks
// has its entry in DnsQuestion, and every caller asks it through one of the functions below, naming
// its entry. Every answer is one of three: found; none (the name does not exist, or surely has no
// record of the kind asked); failed for now (a server failure or refusal, no answer in time, a
// truncated, forged or unreadable answer, no server to ask). A failure is never read as none: callers
// act for good on none alone, and every failure is said in the trace with the question, the name and
// why. The system's host lookups (the C library's, with the hosts file) give "no such host" for some
// failures too, so that answer is taken only when DNS, asked directly, says the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

class NameResolve;
class SocketObject;

// Every DNS question of the site (tests walk them all, from 0 to kCount).
enum class DnsQuestion : int {
  kSenderDomain,          // a sender's domain at MAIL: its MX hosts, else its addresses
  kPeerName,              // an SMTP peer's name: the reverse record of its address
  kPeerAddress,           // the addresses of that name, which must hold the peer's
  kBlocklist,             // an SMTP peer's address in the active blocklist's zone
  kMailHosts,             // delivery: a recipient domain's MX hosts
  kMailHostAddress,       // delivery: the addresses of an MX host, a relay or smart host, a domain
  kRecipientLiteralName,  // delivery: the name of a recipient's address literal
  kRobotHost,             // the POP3 robot's provider
  kDialupHost,            // the dial-up send-out's mail server
  kCount
};
constexpr int kDnsQuestionCount = static_cast<int>(DnsQuestion::kCount);

// What a question asks, for the trace ("the sender's domain" ...).
const char* DnsQuestionName(DnsQuestion question);

// The three answers.
enum : int { kDnsFound = 0, kDnsNone = 1, kDnsFailed = -1 };

// The MX hosts of a domain through the resolver, by the path its Init chose. The result is
// NameResolve::LookupMX's: kLookupFound, kLookupNothing (the one "none"), any other value a
// failure for now (said).
int AskMailHosts(DnsQuestion question, NameResolve& resolver, const char* domain, GarbageMXHosts& hosts);

// The IPv4 addresses (host order, each once) and the official name of a host, by the system's host
// lookup. kDnsFound, kDnsNone or kDnsFailed (said).
int AskAddresses(DnsQuestion question, const char* host, std::vector<uint32_t>& addresses,
                 std::vector<std::string>& names);

// The name of an IPv4 address (network order), lower-cased, by the system's reverse lookup.
// kDnsFound, kDnsNone or kDnsFailed (said).
int AskHostName(DnsQuestion question, uint32_t addressNet, std::string& name);

// The IPv4 addresses (network order) of a host for the socket to connect to: looked up within the
// socket's time-out, and given up when its owner's check says so (SocketObject::LookupHost).
// kDnsFound, kDnsNone, or kDnsFailed (said, unless given up; the socket's LastError tells which).
// The library's "no such host" is taken as it is: these callers act on none as on a failure.
int AskAddressesWithin(DnsQuestion question, SocketObject& socket, const char* host,
                       std::vector<uint32_t>& addressesNet);

// One A question for name to the servers (IPv4, network order) in turn, over UDP to port 53
// through the socket table, within timeoutMs in all; each answer is read whole. kDnsFound when an A
// record came back; kDnsNone when the name does not exist or the whole answer holds no A record;
// kDnsFailed (said) for anything else: no server, an error or refusal, no answer in time, a
// truncated or unreadable answer. An answer with another id is not the answer and is waited past.
int AskAddressRecord(DnsQuestion question, const std::string& name, const std::vector<uint32_t>& serversNet,
                     uint32_t timeoutMs);
