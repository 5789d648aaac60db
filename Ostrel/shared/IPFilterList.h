// IP filter lists: IPv4 address ranges with an exclude flag, deciding who may connect to a listener
// and which connection class a peer gets. A site keeps four of them in its registry key
// ("POP3Filter", "ClassAFilter", "ClassBFilter", "ClassDFilter"), each as a binary value of ranges
// beside a DWORD "<Name>Exclude"; the console exchanges them over the administration link.
// Also here: a site's listener address records (IP_Pair, VHostInfo) and the time-limited address
// block queue (IPBlockerQueue).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Locks.h"
#include "SmartPointer.h"
#include "SocketObject.h"
#include "platform/registry/Registry.h"

// Upper bound on the range count a peer may announce on the administration link.
constexpr uint32_t kMaxFilterRanges = 1u << 20;

// An IPv4 range: every address from first to first + span inclusive (host order, first octet in the
// top byte). The end is computed in 64 bits, so a range reaching past 255.255.255.255 never wraps.
struct IPRange {
  uint32_t first = 0;
  uint32_t span = 0;

  uint64_t End() const { return uint64_t{first} + span; }
  bool IsEmpty() const { return first == 0 && span == 0; }
  bool Contains(uint32_t address) const { return address >= first && address <= End(); }
  bool Covers(const IPRange& other) const { return other.first >= first && other.End() <= End(); }
  // The range between two addresses, in either order.
  void Set(uint32_t a, uint32_t b) {
    first = a < b ? a : b;
    span = (a < b ? b : a) - first;
  }
  bool operator==(const IPRange&) const = default;
};

class IPFilterList : public AdmissionCheck {
 public:
  IPFilterList() = default;
  IPFilterList(const IPFilterList& other);
  ~IPFilterList() override = default;

  // Adds a range, or widens the range with the same first address: true. false when an existing
  // range already covers it. New ranges keep the list in descending order of first address.
  virtual bool Add(const IPRange& range);
  virtual bool RemoveAt(uint32_t index);
  virtual bool GetAt(uint32_t index, IPRange& range) const;
  // True when any range holds the address (host order).
  virtual bool Contains(uint32_t address) const;
  // Empties the list and sets the exclude flag again.
  virtual void Reset();
  virtual void Assign(const IPFilterList& other);
  // Admission: every 127.x.x.x address; otherwise exclude flag XOR Contains.
  bool Check(uint32_t address) override;
  virtual IPFilterList& operator=(const IPFilterList& other);

  // Administration-link form: exclude flag (one byte), count (u32), then first and span (u32 each)
  // per range. 0 or -1. Receive empties the list first and keeps whatever was read before a failure.
  virtual int Send(SocketObject* socket) const;
  virtual int Receive(SocketObject* socket);
  // Registry form. Save: 0 or -1 (both values written, or neither). Load: 0 when the range value was
  // read (the list replaced), 1 when it is missing, -1 when it is not a REG_BINARY value of whole
  // 8-byte ranges or cannot be read (the list unchanged either way). A value that is there but cannot be taken (the range value,
  // or an "Exclude" value that is no REG_DWORD: a replaced list then has the flag 1) is added to
  // *unread (when given) with why.
  virtual int Save(HKEY key, const char* name) const;
  // The two values Save writes, appended to values (for a caller that writes several lists at once).
  void RegistryValues(const char* name, std::vector<RegValueWrite>& values) const;
  virtual int Load(HKEY key, const char* name,
                   std::vector<std::pair<std::string, std::string>>* unread = nullptr);
  static std::string ExcludeValueName(const char* name);

  bool Exclude() const;
  void SetExclude(bool exclude);
  uint32_t Count() const;
  std::vector<IPRange> Ranges() const;

 protected:
  // Clear without the lock (the caller holds it for writing).
  virtual void Clear();

 private:
  bool ContainsUnlocked(uint32_t address) const;

  std::vector<IPRange> m_ranges;
  bool m_exclude = true;
  mutable ReaderWriterSync m_lock;
};

// One listener address entry of a site: address as stored in the site's "Addresses" value, and the
// SMTP, POP3 and administration ports (0 the default port, 0xFFFF off).
struct IP_Pair {
  uint32_t address = 0;
  uint16_t smtpPort = 0;
  uint16_t pop3Port = 0;
  uint16_t adminPort = 0;

  virtual ~IP_Pair() = default;
  // Same address, and an SMTP port of one equals the SMTP or POP3 port of the other, or the POP3
  // ports are equal. The administration port is not compared.
  virtual bool Overlaps(const IP_Pair& other) const;
};

// A site as the engine and the loader see it: name with its MD5 digest, domain, mail folder,
// listener addresses and whether it runs.
struct VHostInfo {
  std::string name;
  uint8_t nameHash[16] = {};
  std::string domainName;
  std::string mailPath;
  std::vector<IP_Pair> addresses;
  bool running = false;

  virtual ~VHostInfo() = default;
  // Domain names or mail folders equal ignoring case, or overlapping address entries.
  virtual bool Conflicts(const VHostInfo& other) const;
  virtual void SetName(const char* siteName);
};

// Addresses blocked until an expiry time (seconds of the steady clock), kept sorted by address.
class IPBlockerQueue : public SmartPointer {
 public:
  struct Entry {
    uint32_t address;
    int64_t expiry;
  };
  // The clock in seconds (Clock::Steady by default; tests inject their own).
  using ClockFunction = int64_t (*)();

  explicit IPBlockerQueue(ClockFunction clock = nullptr);
  ~IPBlockerQueue() override = default;
  // Runs when the last reference goes.
  void Shutdown() override { Clear(); }

  virtual void Clear();
  // Blocks the address for seconds from now (a known address gets the new expiry).
  virtual void Block(uint32_t address, uint32_t seconds);
  // True while the address has an unexpired entry; an expired one found here is removed.
  virtual bool IsBlocked(uint32_t address);
  // Removes the first expired entry; true when one was removed.
  virtual bool PurgeExpired();
  // Shrinks the capacity to count + 5 when 40 or more places stand empty.
  virtual void Grow();
  // Binary search: true with the entry's index, else false with the insertion place.
  virtual bool Find(uint32_t address, uint32_t& index) const;

  uint32_t Count() const;
  uint32_t Capacity() const;

 private:
  bool PurgeExpiredUnlocked();
  int64_t Now() const;

  ClockFunction m_clock;
  mutable MutexSync m_lock;
  std::vector<Entry> m_entries;
  uint32_t m_capacity = 1;
};
