// SiteRecord: the byte layout of a site and its boot level.
#include "Pindrel/SiteRecord.h"

#include <algorithm>
#include <cstring>

#include "NameResolve.h"
#include "Ostrel/server/SiteController.h"

namespace pindrel {
namespace {

// Little-endian, low byte first: 814 (0x32E) is written as 2E 03 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Always adds exactly 260 bytes, zero-filled: a 300-byte text keeps its first 259 bytes, so the
// field still ends in a NUL.
void PutText(std::vector<uint8_t>& out, const std::string& text) {
  size_t n = std::min(text.size(), kSiteTextMax);
  size_t start = out.size();
  out.resize(start + kSiteTextField, 0);
  std::memcpy(out.data() + start, text.data(), n);
}

// Stops at the first NUL or after 259 bytes, so the 260th byte of a field never enters the text.
std::string GetText(const uint8_t* p) {
  size_t n = 0;
  while (n < kSiteTextMax && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void PutAddress(std::vector<uint8_t>& out, const SiteAddress& a) {
  PutU32(out, a.address);
  PutU16(out, a.smtpPort);
  PutU16(out, a.pop3Port);
  PutU16(out, a.adminPort);
}

SiteAddress GetAddress(const uint8_t* p) {
  return SiteAddress{GetU32(p), GetU16(p + 4), GetU16(p + 6), GetU16(p + 8)};
}

}  // namespace

// Each zero counts: address 0 adds 4, SMTP port 0 adds 2, POP3 port 0 adds 1. Address 0 with SMTP
// 25 and POP3 0 gives 5, and levels run from 0 to 7.
uint32_t SiteBootLevel(const SiteAddress& e) {
  return 4 * (e.address == 0) + 2 * (e.smtpPort == 0) + (e.pop3Port == 0);
}

uint32_t SiteBootLevel(const std::vector<SiteAddress>& entries) {
  uint32_t level = 0;
  for (const SiteAddress& e : entries) level = std::max(level, SiteBootLevel(e));
  return level;
}

// Two address entries give 794 + 2 x 10 = 814.
size_t SiteRecordSize(const SiteRecord& r) {
  return kSiteRecordFixedSize + kSiteAddressSize * r.addresses.size();
}

// The fixed part is 4 (size) + 3 x 260 (texts) + 4 (Running) + 4 (Boot) + 2 (count) = 794 bytes;
// the entries follow at 10 bytes each.
void AppendSiteRecord(const SiteRecord& r, std::vector<uint8_t>& out) {
  PutU32(out, static_cast<uint32_t>(SiteRecordSize(r)));
  PutText(out, r.keyName);
  PutText(out, r.domainName);
  PutText(out, r.mailPath);
  PutU32(out, r.running);
  PutU32(out, r.boot);
  PutU16(out, static_cast<uint16_t>(r.addresses.size()));
  for (const SiteAddress& a : r.addresses) PutAddress(out, a);
}

std::vector<uint8_t> EncodeSiteRecord(const SiteRecord& r) {
  std::vector<uint8_t> out;
  AppendSiteRecord(r, out);
  return out;
}

bool DecodeSiteRecord(const uint8_t* data, size_t size, SiteRecord& r, size_t* used) {
  // The fixed size is checked first so that the count at offset 792 lies inside the bytes.
  if (size < kSiteRecordFixedSize) return false;
  uint32_t stated = GetU32(data);
  uint16_t count = GetU16(data + 792);
  // The stated size must equal the count's size exactly and fit in the bytes: a count of 2 needs a
  // stated 814 and at least 814 bytes. Any bytes after it belong to the next record, which *used
  // lets the caller find.
  if (stated != kSiteRecordFixedSize + kSiteAddressSize * count || size < stated) return false;
  // The record is reset only after the checks pass, so rejected input leaves it as it was.
  r = SiteRecord{};
  // The offsets follow the layout: the text fields start at 4, 264 and 524, each 260 apart;
  // Running is at 784 and Boot at 788.
  r.keyName = GetText(data + 4);
  r.domainName = GetText(data + 264);
  r.mailPath = GetText(data + 524);
  r.running = GetU32(data + 784);
  r.boot = GetU32(data + 788);
  for (size_t i = 0; i < count; ++i)
    r.addresses.push_back(GetAddress(data + kSiteRecordFixedSize + kSiteAddressSize * i));
  if (used) *used = stated;
  return true;
}

// Kinds index administration, SMTP and POP3 in that order. kNoListenerPort or an out-of-range kind
// gives 0, a stored 0 gives the kind's default, and any other value is used as it is.
uint16_t SiteListenerPort(const SiteAddress& e, int kind) {
  static const uint16_t kDefaults[kSiteListenerKinds] = {kDefaultAdminPort, kDefaultSMTPPort, kDefaultPOP3Port};
  const uint16_t ports[kSiteListenerKinds] = {e.adminPort, e.smtpPort, e.pop3Port};
  if (kind < 0 || kind >= kSiteListenerKinds || ports[kind] == kNoListenerPort) return 0;
  return ports[kind] ? ports[kind] : kDefaults[kind];
}

std::string SiteListenerName(const SiteAddress& e, int kind) {
  static const char* const kNames[kSiteListenerKinds] = {"administration", "SMTP", "POP3"};
  // Sixteen bytes hold the longest dotted address, 15 characters, plus its NUL.
  char dotted[16];
  FormatAddress(e.address, dotted);
  return std::string("the ") + kNames[kind] + " listener on " + dotted + ":" + std::to_string(SiteListenerPort(e, kind));
}

// Each listener is compared with every earlier one, whether in the same entry or another; the
// pointers into entries stay valid because entries is not changed here.
std::string SiteListenerClash(const std::vector<SiteAddress>& entries) {
  struct Listener {
    const SiteAddress* entry;
    int kind;
    uint16_t port;
  };
  std::vector<Listener> listeners;
  for (const SiteAddress& e : entries)
    for (int kind = 0; kind < kSiteListenerKinds; ++kind)
      if (const uint16_t port = SiteListenerPort(e, kind)) {
        for (const Listener& earlier : listeners)
          if (earlier.port == port &&
              (earlier.entry->address == e.address || earlier.entry->address == 0 || e.address == 0))
            return SiteListenerName(*earlier.entry, earlier.kind) + " and " + SiteListenerName(e, kind) +
                   " cannot share one port";
        listeners.push_back({&e, kind, port});
      }
  return {};
}

bool ParseSiteAddresses(const std::vector<uint8_t>& value, std::vector<SiteAddress>& entries) {
  if (value.empty() || value.size() % kSiteAddressSize != 0) return false;
  // The record counts its entries in 16 bits.
  if (value.size() / kSiteAddressSize > 0xFFFF) return false;
  // entries is cleared only after the checks, so on false it keeps its old contents.
  entries.clear();
  for (size_t at = 0; at < value.size(); at += kSiteAddressSize)
    entries.push_back(GetAddress(value.data() + at));
  return true;
}

// Writes the bare entries, with no size or count, as ParseSiteAddresses reads them.
std::vector<uint8_t> EncodeSiteAddresses(const std::vector<SiteAddress>& entries) {
  std::vector<uint8_t> out;
  for (const SiteAddress& a : entries) PutAddress(out, a);
  return out;
}

}  // namespace pindrel
