// DNS message encoding and decoding for the resolver: label-form names, the query, the header,
// questions and records, all bounded by the message end.
#include "DnsMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "RandomNumber.h"

namespace {

// These read and write big-endian (network order) values.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The copy includes the terminator and must be released with free. It is null when allocation
// fails.
char* HeapCopy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Length of a label-form name including its zero byte, 0 when malformed.
size_t LabelFormLength(const std::string& labels) {
  // For example, "\3www\0" reads 3, skips to 4, finds the zero and gives 5. A missing zero byte or
  // a label over 63 gives 0.
  size_t pos = 0;
  while (pos < labels.size()) {
    uint8_t n = static_cast<uint8_t>(labels[pos]);
    if (n == 0) return pos + 1;
    if (n > 63) return 0;
    pos += 1 + n;
  }
  return 0;
}

}  // namespace

// For example, "mail.example" gives "\4mail\7example\0". One trailing dot is dropped. An empty
// label, as in "a..b" or ".a", a label over 63 bytes, or a total over kDnsMaxName gives an empty
// string. The loop ends because start becomes length + 1 after the last label.
std::string EncodeDnsNameString(const char* dotted) {
  std::string out;
  if (dotted == nullptr || *dotted == '\0') return out;
  size_t length = std::strlen(dotted);
  if (dotted[length - 1] == '.') --length;  // a fully qualified name may end in a dot
  if (length == 0) return out;
  size_t start = 0;
  while (start <= length) {
    size_t dot = start;
    while (dot < length && dotted[dot] != '.') ++dot;
    size_t label = dot - start;
    if (label == 0 || label > 63) return std::string();
    out.push_back(static_cast<char>(label));
    out.append(dotted + start, label);
    start = dot + 1;
  }
  out.push_back('\0');
  if (out.size() > kDnsMaxName) return std::string();
  return out;
}

// The copy is exactly the label form including its zero byte, with no extra terminator, and is
// released with free. It is nullptr for an invalid name or a failed allocation.
char* EncodeDnsName(const char* dotted) {
  std::string labels = EncodeDnsNameString(dotted);
  if (labels.empty()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(labels.size()));
  if (copy) std::memcpy(copy, labels.data(), labels.size());
  return copy;
}

// The length check against kDnsMaxName is the only bound on reading. The root name (a lone zero
// byte) gives nullptr.
char* DecodeDnsName(const unsigned char* labels) {
  if (labels == nullptr) return nullptr;
  std::string text;
  size_t pos = 0;
  for (;;) {
    uint8_t n = labels[pos];
    if (n == 0) break;
    if (n > 63 || pos + 1 + n > kDnsMaxName) return nullptr;
    if (!text.empty()) text.push_back('.');
    text.append(reinterpret_cast<const char*>(labels) + pos + 1, n);
    pos += 1 + n;
  }
  if (text.empty()) return nullptr;
  return HeapCopy(text);
}

// count_ is the number of labels in the suffix. An invalid or empty suffix leaves count_ at 0 and
// returns false.
bool DNSSuffix::Assign(const char* dotted) {
  labels_ = EncodeDnsNameString(dotted);
  count_ = 0;
  for (size_t pos = 0; pos < labels_.size() && labels_[pos] != '\0'; pos += 1 + uint8_t(labels_[pos]))
    ++count_;
  return !labels_.empty();
}

// level 0 gives the name alone. Level k appends the suffix without its first k - 1 labels. For
// example, with suffix "a.b.c" (count 3) and name "host", level 1 gives host.a.b.c and level 3
// gives host.c. The name's own zero byte is dropped, and the suffix's zero byte ends the result.
bool DNSSuffix::Compose(std::string& out, const std::string& name, int level) const {
  out.clear();
  size_t nameLength = LabelFormLength(name);
  if (nameLength == 0 || level < 0 || level > count_) return false;
  if (level == 0) {
    out.assign(name, 0, nameLength);
    return true;
  }
  // Skip the first level - 1 labels of the suffix.
  size_t pos = 0;
  for (int i = 1; i < level; ++i) pos += 1 + uint8_t(labels_[pos]);
  size_t total = (nameLength - 1) + (labels_.size() - pos);
  if (total > kDnsMaxName) return false;
  out.assign(name, 0, nameLength - 1);
  out.append(labels_, pos, std::string::npos);
  return true;
}

// The first two bytes give the message length that follows them, which is the framing used by DNS
// over TCP. For "\3www\0" that is 12 + 5 + 4 = 21. The header asks one question, and the question
// ends with the type and class 1 (IN). A root-only name (length 1) yields an empty vector.
std::vector<uint8_t> BuildDnsQuery(const std::string& labelName, uint16_t type, uint16_t id) {
  std::vector<uint8_t> query;
  size_t nameLength = LabelFormLength(labelName);
  if (nameLength < 2 || nameLength > kDnsMaxName) return query;
  uint16_t total = static_cast<uint16_t>(kDnsHeaderSize + nameLength + 4);
  Put16(query, total);
  Put16(query, id);
  Put16(query, 0x0100);  // recursion desired
  Put16(query, 1);
  Put16(query, 0);
  Put16(query, 0);
  Put16(query, 0);
  query.insert(query.end(), labelName.begin(), labelName.begin() + static_cast<long>(nameLength));
  Put16(query, type);
  Put16(query, 1);
  return query;
}

// Only the fixed 12 bytes are checked here. The section counts are not compared with the length,
// which is left to the readers that use them.
bool ParseDnsHeader(const uint8_t* message, size_t length, DnsHeader& header) {
  if (message == nullptr || length < kDnsHeaderSize) return false;
  header.id = Get16(message);
  header.flags = Get16(message + 2);
  header.questions = Get16(message + 4);
  header.answers = Get16(message + 6);
  header.authorities = Get16(message + 8);
  header.additionals = Get16(message + 10);
  return true;
}

namespace {

// Reads a name; `allowRoot` accepts the empty (root) name.
bool ReadName(const uint8_t* message, size_t end, size_t& pos, std::string& text, bool allowRoot) {
  // A pointer byte has its top two bits set and carries a 14-bit offset. resume is fixed at the
  // first jump only, so pos ends just after the two-byte pointer at its original place and not
  // inside the jumped-to name.
  text.clear();
  size_t p = pos;
  size_t resume = 0;
  bool jumped = false;
  size_t pointers = 0;
  for (;;) {
    if (p >= end) return false;
    uint8_t n = message[p];
    if (n >= 0xC0) {
      if (p + 1 >= end) return false;
      if (++pointers > end) return false;  // more jumps than bytes: a pointer loop
      size_t target = (size_t(n & 0x3F) << 8) | message[p + 1];
      if (!jumped) {
        resume = p + 2;
        jumped = true;
      }
      p = target;
      continue;
    }
    if (n >= 0x40) return false;  // reserved label kinds
    if (n == 0) {
      ++p;
      break;
    }
    if (p + 1 + n > end) return false;
    // The dotted text, including its separators, is capped at kDnsMaxName.
    if (text.size() + (text.empty() ? 0 : 1) + n > kDnsMaxName) return false;
    if (!text.empty()) text.push_back('.');
    text.append(reinterpret_cast<const char*>(message) + p + 1, n);
    p += 1 + n;
  }
  if (text.empty() && !allowRoot) return false;
  pos = jumped ? resume : p;
  return true;
}

}  // namespace

bool ReadDnsName(const uint8_t* message, size_t end, size_t& pos, std::string& text) {
  return ReadName(message, end, pos, text, false);
}

// Pointers are not followed, because a pointer always ends a name in two bytes. A label's bytes
// are not checked one by one: an overrun is caught by the p >= end test on the next pass or by the
// check after the type and class.
bool SkipDnsQuestions(const uint8_t* message, size_t end, size_t& pos, unsigned count) {
  size_t p = pos < kDnsHeaderSize ? kDnsHeaderSize : pos;
  for (unsigned i = 0; i < count; ++i) {
    for (;;) {
      if (p >= end) return false;
      uint8_t n = message[p];
      if (n >= 0xC0) {
        p += 2;
        break;
      }
      if (n >= 0x40) return false;
      p += 1 + n;
      if (n == 0) break;
    }
    p += 4;  // type and class
    if (p > end) return false;
  }
  pos = p;
  return true;
}

bool ParseDnsRecords(const uint8_t* message, size_t end, size_t& pos, unsigned count,
                     std::vector<MXHost>& records) {
  size_t p = pos;
  for (unsigned i = 0; i < count; ++i) {
    MXHost record;
    if (!ReadName(message, end, p, record.owner, false)) return false;
    // The fixed part is 10 bytes: type, class (not kept), TTL and data length.
    if (p + 10 > end) return false;
    record.type = Get16(message + p);
    record.ttl = Get32(message + p + 4);
    size_t dataLength = Get16(message + p + 8);
    size_t data = p + 10;
    size_t dataEnd = data + dataLength;
    if (dataEnd > end) return false;
    size_t q = data;
    switch (record.type) {
      case kDnsTypeA:
        if (dataLength < 4) return false;
        std::memcpy(&record.address, message + data, 4);  // stays in network order
        break;
      case kDnsTypeMX:
        if (dataLength < 3) return false;
        record.preference = Get16(message + data);
        q = data + 2;
        // The name is bounded by dataEnd, so a pointer aimed beyond the record's data is rejected.
        // An MX host of the root name is allowed and is flagged through rootExchange.
        if (!ReadName(message, dataEnd, q, record.target, true)) return false;
        record.rootExchange = record.target.empty();
        break;
      case kDnsTypeCNAME:
      case kDnsTypeNS:
      case kDnsTypePTR:
        if (!ReadName(message, dataEnd, q, record.target, false)) return false;
        break;
      default:
        break;
    }
    records.push_back(std::move(record));
    // The next record starts at dataEnd however much of the data was parsed, so records of other
    // types are kept with only owner, type and TTL.
    p = dataEnd;
  }
  pos = p;
  return true;
}

// Only MX records are kept. A host containing a byte outside 33..126 is cleared to empty, and
// ASCII capitals are lowered. A stable sort by preference follows.
void SelectMailHosts(std::vector<MXHost>& records, const MailHostPick& pick) {
  records.erase(std::remove_if(records.begin(), records.end(),
                               [](const MXHost& r) { return r.type != kDnsTypeMX; }),
                records.end());
  for (MXHost& record : records) {
    bool clean = true;
    for (char& c : record.target) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 33 || u > 126) clean = false;
      if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    }
    if (!clean) record.target.clear();
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const MXHost& a, const MXHost& b) { return a.preference < b.preference; });
  // Equal preference: a random order, so that such hosts share the load.
  for (size_t first = 0; first < records.size();) {
    size_t end = first + 1;
    while (end < records.size() && records[end].preference == records[first].preference) ++end;
    // Each group of equal preference is shuffled by a Fisher–Yates pass. The slot at place takes
    // one of the `left` entries still unplaced, so in a group of 3 the first pick is among 3 and
    // the second among 2. When pick is given, it replaces SystemRandom.
    for (size_t place = first; place + 1 < end; ++place) {
      const uint32_t left = static_cast<uint32_t>(end - place);
      const uint32_t chosen = (pick ? pick(left) : SystemRandom.Next()) % left;
      std::swap(records[place], records[place + chosen]);
    }
    first = end;
  }
}
