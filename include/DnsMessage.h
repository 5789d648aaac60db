// DnsMessage: the DNS message pieces (RFC 1035) the resolver builds and reads, as pure functions
// over bytes: names in label form, the own client's query, the header, questions and resource
// records, and the records a lookup returns (`MXHost`). Every reader is bounded by the message
// end; compression pointers are followed a bounded number of times, so a pointer loop or a
// truncated message is a clean failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Record types the resolver reads.
enum : uint16_t { kDnsTypeA = 1, kDnsTypeNS = 2, kDnsTypeCNAME = 5, kDnsTypePTR = 12, kDnsTypeMX = 15 };

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDnsQueryId = 0x1234;
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxName = 255;  // longest name, in text and in label form
constexpr uint32_t kMXNoAddress = 0xFFFFFFFFu;
constexpr uint16_t kMXNoPreference = 0xFFFF;

// One resource record as the resolver returns it.
struct MXHost {
  std::string owner;                     // owner name
  uint16_t type = 0;                     // 1 A, 2 NS, 5 CNAME, 12 PTR, 15 MX ...
  uint32_t ttl = 0;
  std::string target;                    // MX exchange, NS, CNAME or PTR target; empty when none
  uint32_t address = kMXNoAddress;       // IPv4, network order
  uint16_t preference = kMXNoPreference;
  bool rootExchange = false;             // MX: the exchange is the root name (no target)
};

// Scoped owner of the records of one lookup.
class GarbageMXHosts {
public:
  std::vector<MXHost> hosts;
  int Count() const { return static_cast<int>(hosts.size()); }
  void Free() { hosts.clear(); }
  const MXHost& operator[](size_t i) const { return hosts[i]; }
};

// The six header words, in host order.
struct DnsHeader {
  uint16_t id = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
  bool IsResponse() const { return (flags & 0x8000) != 0; }
  bool IsTruncated() const { return (flags & 0x0200) != 0; }
  unsigned ResponseCode() const { return flags & 0x000F; }
};

// A domain in label form (length bytes and labels, then a zero byte) with its label count.
class DNSSuffix {
public:
  DNSSuffix() = default;
  // From dotted text; false (and empty) when the text is not a valid name.
  bool Assign(const char* dotted);
  const std::string& Labels() const { return labels_; }
  int LabelCount() const { return count_; }
  // Level 0: the name alone; level k >= 1: the name followed by this suffix from its k-th label
  // on. `name` is in label form. False when the level is out of range or the result would exceed
  // the longest DNS name.
  bool Compose(std::string& out, const std::string& name, int level) const;

private:
  std::string labels_;
  int count_ = 0;
};

// Dotted name to label form: a heap copy (free with free()), null for an empty or invalid name
// (an empty label, a label over 63 bytes, or more than 255 bytes in all). A final dot is allowed.
char* EncodeDnsName(const char* dotted);
// Label form (uncompressed) to dotted text: a heap copy, null when malformed or empty.
char* DecodeDnsName(const unsigned char* labels);
// The same as EncodeDnsName into a string (empty when invalid).
std::string EncodeDnsNameString(const char* dotted);

// The own client's query over TCP: 2-byte length, id, flags 0x0100, one question of `type` and
// class 1 for the label-form name. Empty when the name is empty or too long.
std::vector<uint8_t> BuildDnsQuery(const std::string& labelName, uint16_t type, uint16_t id = kDnsQueryId);

// Reads the header; false for fewer than 12 bytes.
bool ParseDnsHeader(const uint8_t* message, size_t length, DnsHeader& header);

// Reads a possibly compressed name at `pos` into dotted text (at most 255 characters) and moves
// `pos` past it. Fails when a label runs past `end`, the text would exceed 255 characters, a label
// length byte is 64..191, more pointers are followed than the message has bytes, or the name is
// empty (the root).
bool ReadDnsName(const uint8_t* message, size_t end, size_t& pos, std::string& text);

// Skips `count` questions after the header; false when they run past `end`.
bool SkipDnsQuestions(const uint8_t* message, size_t end, size_t& pos, unsigned count);

// Reads `count` resource records at `pos` and appends them to `records`: owner, type, TTL, and for
// A the address, for MX the preference and exchange, for NS, CNAME and PTR the target (an MX exchange
// that is the root name, a "null MX", is kept without target and marked rootExchange). False when
// any field lies beyond `end` or a name inside the record data runs past the data.
bool ParseDnsRecords(const uint8_t* message, size_t end, size_t& pos, unsigned count,
                     std::vector<MXHost>& records);

// A number below n (n >= 2), for the order of mail hosts of equal preference.
using MailHostPick = std::function<uint32_t(uint32_t n)>;

// Keeps the MX records only, lower-cases every target, drops a target holding a byte outside 33 to
// 126, and sorts by preference (records without one last). Hosts of equal preference are put in a
// random order, each place taken by the pick among those not yet placed (tests give their own pick;
// none: the system's random numbers).
void SelectMailHosts(std::vector<MXHost>& records, const MailHostPick& pick = nullptr);
