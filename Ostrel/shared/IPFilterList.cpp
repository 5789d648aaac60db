// IP filter lists, listener address records and the address block queue.
#include "Ostrel/shared/IPFilterList.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <new>

#include "Clock.h"
#include "MD5.h"
#include "SystemInfo.h"

// ---- IPFilterList ----

IPFilterList::IPFilterList(const IPFilterList& other) : AdmissionCheck() {
  // Only the source is locked, for reading, because the new list is not yet shared; the base part
  // is default-constructed, not copied.
  AutoReadLock hold(other.m_lock);
  m_ranges = other.m_ranges;
  m_exclude = other.m_exclude;
}

bool IPFilterList::Add(const IPRange& range) {
  AutoWriteLock hold(m_lock);
  const uint32_t f = range.first;
  const uint64_t e = range.End();
  size_t insertAt = m_ranges.size();
  bool placeFound = false;
  // Worked example with the list first 20, 10 in descending order: adding first 15 skips 20, meets
  // 10 below it and, unless 10's end reaches 15's end, is inserted at index 1, giving 20, 15, 10.
  for (size_t i = 0; i < m_ranges.size(); ++i) {
    IPRange& r = m_ranges[i];
    // A range that starts above the new one cannot cover it.
    if (r.first > f) continue;
    if (r.first == f) {
      // With the same first address the wider end wins; a narrower or equal new range changes
      // nothing and answers false.
      if (r.End() >= e) return false;
      r.span = range.span;
      return true;
    }
    // Every range that starts below is checked for covering, not only the first one met.
    if (r.End() >= e) return false;
    // The insertion place is the first range with a smaller first address; when there is none, the
    // new range goes at the end.
    if (!placeFound) {
      insertAt = i;
      placeFound = true;
    }
  }
  m_ranges.insert(m_ranges.begin() + static_cast<std::ptrdiff_t>(insertAt), range);
  return true;
}

bool IPFilterList::RemoveAt(uint32_t index) {
  AutoWriteLock hold(m_lock);
  // An index past the end changes nothing and answers false.
  if (index >= m_ranges.size()) return false;
  m_ranges.erase(m_ranges.begin() + index);
  return true;
}

bool IPFilterList::GetAt(uint32_t index, IPRange& range) const {
  AutoReadLock hold(m_lock);
  if (index >= m_ranges.size()) return false;
  range = m_ranges[index];
  return true;
}

bool IPFilterList::ContainsUnlocked(uint32_t address) const {
  for (const IPRange& r : m_ranges)
    if (r.Contains(address)) return true;
  return false;
}

bool IPFilterList::Contains(uint32_t address) const {
  AutoReadLock hold(m_lock);
  return ContainsUnlocked(address);
}

void IPFilterList::Clear() {
  // No lock is taken here because Reset, Receive and Load call this while they hold it for
  // writing; the flag goes back to its default of exclude.
  m_ranges.clear();
  m_ranges.shrink_to_fit();
  m_exclude = true;
}

void IPFilterList::Reset() {
  AutoWriteLock hold(m_lock);
  Clear();
}

void IPFilterList::Assign(const IPFilterList& other) {
  // Self-assignment returns at once; otherwise the other list is copied under its read lock before
  // this one's write lock is taken, so the two locks are never held together.
  if (&other == this) return;
  std::vector<IPRange> ranges;
  bool exclude;
  {
    AutoReadLock hold(other.m_lock);
    ranges = other.m_ranges;
    exclude = other.m_exclude;
  }
  AutoWriteLock hold(m_lock);
  m_ranges = std::move(ranges);
  m_exclude = exclude;
}

IPFilterList& IPFilterList::operator=(const IPFilterList& other) {
  Assign(other);
  return *this;
}

bool IPFilterList::Check(uint32_t address) {
  // A top byte of 127 is the loopback block, so such a peer is admitted before the lock is taken,
  // whatever the list holds.
  if ((address >> 24) == 127) return true;
  AutoReadLock hold(m_lock);
  return m_exclude != ContainsUnlocked(address);
}

bool IPFilterList::Exclude() const {
  AutoReadLock hold(m_lock);
  return m_exclude;
}

void IPFilterList::SetExclude(bool exclude) {
  AutoWriteLock hold(m_lock);
  m_exclude = exclude;
}

uint32_t IPFilterList::Count() const {
  AutoReadLock hold(m_lock);
  return static_cast<uint32_t>(m_ranges.size());
}

std::vector<IPRange> IPFilterList::Ranges() const {
  AutoReadLock hold(m_lock);
  return m_ranges;
}

int IPFilterList::Send(SocketObject* socket) const {
  // The flag, the count and the ranges all go out under one read lock; the first failed write ends
  // with -1.
  if (socket == nullptr) return -1;
  AutoReadLock hold(m_lock);
  if (socket->WriteUInt8(m_exclude ? 1 : 0) < 0) return -1;
  if (socket->WriteUInt32(static_cast<uint32_t>(m_ranges.size())) < 0) return -1;
  for (const IPRange& r : m_ranges) {
    if (socket->WriteUInt32(r.first) < 0 || socket->WriteUInt32(r.span) < 0) return -1;
  }
  return 0;
}

int IPFilterList::Receive(SocketObject* socket) {
  AutoWriteLock hold(m_lock);
  // The list is emptied and the flag set back to exclude before any read, so even a null socket
  // leaves an empty list.
  Clear();
  if (socket == nullptr) return -1;
  uint8_t exclude = 1;
  uint32_t count = 0;
  if (socket->ReadUInt8(exclude) < 0) return -1;
  m_exclude = exclude != 0;
  if (socket->ReadUInt32(count) < 0) return -1;
  // The announced count is checked before any range is read; a larger one fails with the list
  // empty.
  if (count > kMaxFilterRanges) return -1;
  // Ranges are taken one by one as they arrive: memory follows what the peer really sent, not
  // the count it announced.
  for (uint32_t i = 0; i < count; ++i) {
    IPRange r;
    if (socket->ReadUInt32(r.first) < 0 || socket->ReadUInt32(r.span) < 0) return -1;
    m_ranges.push_back(r);
  }
  return 0;
}

std::string IPFilterList::ExcludeValueName(const char* name) {
  // A null name gives just "Exclude".
  return std::string(name ? name : "") + "Exclude";
}

namespace {

// Little-endian byte order regardless of the host, so stored values read the same on any machine.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// Both values go to RegSetValues in one call; a null key or name writes nothing.
int IPFilterList::Save(HKEY key, const char* name) const {
  if (key == nullptr || name == nullptr) return -1;
  std::vector<RegValueWrite> values;
  RegistryValues(name, values);
  return RegSetValues(key, values) == REG_OK ? 0 : -1;
}

void IPFilterList::RegistryValues(const char* name, std::vector<RegValueWrite>& values) const {
  std::vector<uint8_t> data;
  bool exclude;
  {
    AutoReadLock hold(m_lock);
    // Each range takes eight bytes, first then span, both little-endian; for example, first
    // 0x0A000001 with span 255 becomes 01 00 00 0A FF 00 00 00.
    data.resize(m_ranges.size() * 8);
    for (size_t i = 0; i < m_ranges.size(); ++i) {
      PutLE32(&data[i * 8], m_ranges[i].first);
      PutLE32(&data[i * 8 + 4], m_ranges[i].span);
    }
    exclude = m_exclude;
  }
  values.push_back(RegValueWrite{name, REG_BINARY, std::move(data)});
  // The flag is stored as a four-byte DWORD: 1 for exclude, 0 for include.
  std::vector<uint8_t> flag(4, 0);
  PutLE32(flag.data(), exclude ? 1 : 0);
  values.push_back(RegValueWrite{ExcludeValueName(name), REG_DWORD, std::move(flag)});
}

int IPFilterList::Load(HKEY key, const char* name, std::vector<std::pair<std::string, std::string>>* unread) {
  // Without a key or a name the answer is 1, the same as for a missing value.
  if (key == nullptr || name == nullptr) return 1;
  // A value of another type is never read as ranges or flag (a text's bytes would make ranges nobody
  // wrote); each one not read is named, the flag also when the ranges are missing.
  std::vector<uint8_t> data;
  std::string why;
  // Both values are read before anything is decided, so a bad flag is reported even when the
  // ranges are missing or bad.
  const int rangesRead = SystemInfo::RegReadTyped(key, name, REG_BINARY, data, &why);
  if (rangesRead < 0 && unread) unread->emplace_back(name, why);
  const std::string excludeName = ExcludeValueName(name);
  std::vector<uint8_t> flag;
  const int excludeRead = SystemInfo::RegReadTyped(key, excludeName.c_str(), REG_DWORD, flag, &why);
  if (excludeRead < 0 && unread) unread->emplace_back(excludeName, why);
  // 1 (missing) or -1 (unreadable or of the wrong type) returns here with the list untouched.
  if (rangesRead != 0) return rangesRead;
  // Ranges that are not whole are not taken in part.
  if (data.size() % 8 != 0) {
    // For example, 20 bytes make two ranges plus four spare bytes, so the whole value is rejected
    // and nothing is replaced.
    if (unread)
      unread->emplace_back(name, "holds " + std::to_string(data.size()) + " bytes, not a whole number of 8-byte ranges");
    return -1;
  }
  const bool haveExclude = excludeRead == 0;
  const uint32_t exclude = haveExclude ? GetLE32(flag.data()) : 1;
  AutoWriteLock hold(m_lock);
  // The list is replaced only after every check has passed.
  Clear();
  const size_t count = data.size() / 8;
  m_ranges.reserve(count);
  for (size_t i = 0; i < count; ++i)
    m_ranges.push_back(IPRange{GetLE32(&data[i * 8]), GetLE32(&data[i * 8 + 4])});
  // Without a readable flag, Clear's default of exclude stays.
  if (haveExclude) m_exclude = exclude != 0;
  return 0;
}

// ---- IP_Pair and VHostInfo ----

bool IP_Pair::Overlaps(const IP_Pair& other) const {
  // Entries at different addresses never overlap, whatever their ports; a match needs one of the
  // four SMTP/POP3 port pairings.
  if (address != other.address) return false;
  return smtpPort == other.smtpPort || smtpPort == other.pop3Port || other.smtpPort == pop3Port ||
         pop3Port == other.pop3Port;
}

bool VHostInfo::Conflicts(const VHostInfo& other) const {
  // The comparison ignores case, so two sites may not share a domain or a mail folder that differ
  // only in case.
  if (strcasecmp(domainName.c_str(), other.domainName.c_str()) == 0) return true;
  if (strcasecmp(mailPath.c_str(), other.mailPath.c_str()) == 0) return true;
  for (const IP_Pair& mine : addresses)
    for (const IP_Pair& theirs : other.addresses)
      if (mine.Overlaps(theirs)) return true;
  return false;
}

void VHostInfo::SetName(const char* siteName) {
  name = siteName ? siteName : "";
  // The digest is taken from the stored copy; a null name hashes the empty text.
  Md5OfText(name.c_str(), nameHash);
}

// ---- IPBlockerQueue ----

IPBlockerQueue::IPBlockerQueue(ClockFunction clock) : m_clock(clock) {}

int64_t IPBlockerQueue::Now() const {
  // An injected clock is used when given; otherwise whole seconds of the steady clock, so expiries
  // do not move when the wall clock changes.
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::Steady().time_since_epoch()).count();
}

void IPBlockerQueue::Clear() {
  AutoLock hold(m_lock);
  m_entries.clear();
  m_entries.shrink_to_fit();
  // The capacity returns to one place, as in a new queue.
  m_capacity = 1;
}

bool IPBlockerQueue::Find(uint32_t address, uint32_t& index) const {
  AutoLock hold(m_lock);
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), address,
                             [](const Entry& e, uint32_t a) { return e.address < a; });
  // lower_bound over entries sorted by address gives either the match or the place that keeps the
  // order; for example, with entries 5 and 9, address 7 gives index 1 and false.
  index = static_cast<uint32_t>(it - m_entries.begin());
  return it != m_entries.end() && it->address == address;
}

void IPBlockerQueue::Block(uint32_t address, uint32_t seconds) {
  AutoLock hold(m_lock);
  // The expiry is kept in 64-bit seconds, so adding a 32-bit count to now cannot wrap.
  const int64_t expiry = Now() + seconds;
  uint32_t index = 0;
  if (Find(address, index)) {
    m_entries[index].expiry = expiry;
    return;
  }
  // m_capacity is a budget counted apart from the vector's own capacity. When it is full, one
  // expired entry is purged to make room, and only when none has expired does the budget grow by
  // five.
  if (m_entries.size() >= m_capacity) {
    if (PurgeExpiredUnlocked()) {
      // Purging an entry before the insertion place moves that place down by one, so it is
      // searched for again.
      Find(address, index);  // the insertion place may have moved
    } else {
      try {
        // Reserving first means a failed allocation leaves both the budget and the address
        // unrecorded.
        m_entries.reserve(m_capacity + 5);
      } catch (const std::bad_alloc&) {
        return;  // not recorded
      }
      // For example, 6 live entries with a budget of 6 get a budget of 11 and room reserved for
      // it.
      m_capacity += 5;
    }
  }
  m_entries.insert(m_entries.begin() + index, Entry{address, expiry});
}

bool IPBlockerQueue::IsBlocked(uint32_t address) {
  AutoLock hold(m_lock);
  uint32_t index = 0;
  if (!Find(address, index)) return false;
  // The expiry must be strictly later than now: at the expiry second itself the address is free.
  if (m_entries[index].expiry > Now()) return true;
  // The expired entry is removed on the spot, so it takes no place at the next Block.
  m_entries.erase(m_entries.begin() + index);
  return false;
}

bool IPBlockerQueue::PurgeExpiredUnlocked() {
  const int64_t now = Now();
  // Only the first expired entry found is removed per call.
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->expiry <= now) {
      m_entries.erase(it);
      return true;
    }
  }
  return false;
}

bool IPBlockerQueue::PurgeExpired() {
  AutoLock hold(m_lock);
  return PurgeExpiredUnlocked();
}

void IPBlockerQueue::Grow() {
  AutoLock hold(m_lock);
  // Only shrinks: for example, 10 entries with a budget of 55 leave 45 places free, so the budget
  // becomes 15.
  if (m_capacity - m_entries.size() >= 40) {
    m_capacity = static_cast<uint32_t>(m_entries.size()) + 5;
    m_entries.shrink_to_fit();
  }
}

uint32_t IPBlockerQueue::Count() const {
  AutoLock hold(m_lock);
  return static_cast<uint32_t>(m_entries.size());
}

uint32_t IPBlockerQueue::Capacity() const {
  AutoLock hold(m_lock);
  return m_capacity;
}
