// SiteRecord: one site of the loader as a byte record, the format of the site list and of a site
// update on the loader's automation interface, and the boot level of a site's addresses.
//
// Layout (little-endian): size u32 (794 + 10 n) | key name [260] | DomainName [260] | MailPath [260]
// | Running u32 | Boot u32 | n u16 | n address entries of 10 bytes (IPv4 address u32, SMTP port
// u16, POP3 port u16, administration port u16: the registry value "Addresses" as stored).
// Running is 0 for a stopped site; for a running one bit 0 is set, the bits above it are the
// listeners it runs without (the engine's mask, MissingListenerBit of SiteController.h, shifted by 1),
// and the top bit (kRecordChangedFlag) is set when the site's stored record has changed since it
// started: a running site is listed with the record it runs on, the change taking effect at its
// next start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pindrel {

constexpr size_t kSiteRecordFixedSize = 794;
constexpr size_t kSiteTextField = 260;      // each text field, its NUL included
constexpr size_t kSiteTextMax = kSiteTextField - 1;
constexpr size_t kSiteAddressSize = 10;

struct SiteAddress {
  uint32_t address = 0;
  uint16_t smtpPort = 0;
  uint16_t pop3Port = 0;
  uint16_t adminPort = 0;
  bool operator==(const SiteAddress&) const = default;
};

struct SiteRecord {
  std::string keyName;
  std::string domainName;
  std::string mailPath;
  uint32_t running = 0;
  uint32_t boot = 0;
  std::vector<SiteAddress> addresses;
  bool operator==(const SiteRecord&) const = default;
};

// The Running bit of a running site whose stored record differs from the one it runs on.
constexpr uint32_t kRecordChangedFlag = 0x80000000u;

// The Running field of a running site that lacks the listeners of the mask, and the mask back.
inline uint32_t RunningValue(uint32_t missingListeners) { return (1u | missingListeners << 1) & ~kRecordChangedFlag; }
inline uint32_t MissingListenersOf(uint32_t running) { return (running & ~kRecordChangedFlag) >> 1; }
inline bool RecordChangedSinceStart(uint32_t running) { return (running & kRecordChangedFlag) != 0; }

// 4 x (address is 0) + 2 x (SMTP port is 0) + (POP3 port is 0).
uint32_t SiteBootLevel(const SiteAddress& entry);
// The highest level over the entries; 0 for none.
uint32_t SiteBootLevel(const std::vector<SiteAddress>& entries);

// The record's size in bytes: 794 + 10 n.
size_t SiteRecordSize(const SiteRecord& record);
// Appends the record's bytes; a text longer than 259 bytes is cut there.
void AppendSiteRecord(const SiteRecord& record, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeSiteRecord(const SiteRecord& record);

// Reads one record from the front of the bytes. Accepted only when the bytes hold at least the
// record's stated size and that size is 794 + 10 x its address count; *used gets the size.
// A text field without a NUL is read up to 259 bytes.
bool DecodeSiteRecord(const uint8_t* data, size_t size, SiteRecord& record, size_t* used = nullptr);

// The listeners of an address entry, by kind: 0 administration, 1 SMTP, 2 POP3 (the kinds of
// MissingListenerBit).
constexpr int kSiteListenerKinds = 3;
// The port the entry's listener of that kind listens on (an entry's 0 is the kind's default port);
// 0 when the entry has none of that kind (0xFFFF).
uint16_t SiteListenerPort(const SiteAddress& entry, int kind);
// "the SMTP listener on 127.0.0.1:2525".
std::string SiteListenerName(const SiteAddress& entry, int kind);
// Two listeners of the entries that would listen on one port of one address (address 0 is every
// address), so that one of them could not start: "<one> and <other> cannot share one port" for the
// first such pair; empty when every listener has a port of its own.
std::string SiteListenerClash(const std::vector<SiteAddress>& entries);

// The registry value "Addresses": a non-zero multiple of 10 bytes. false otherwise.
bool ParseSiteAddresses(const std::vector<uint8_t>& value, std::vector<SiteAddress>& entries);
std::vector<uint8_t> EncodeSiteAddresses(const std::vector<SiteAddress>& entries);

}  // namespace pindrel
