// DNS blocklist services: table file or built-in table, the active service, and its A question.
#include "Ostrel/delivery/BlockingSPAMIPList.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "DnsQuestions.h"
#include "NameResolve.h"
#include "TraceLog.h"

namespace {

// Strips spaces, tabs, line ends, vertical tabs and form feeds from both ends; a line of only
// these gives an empty string.
std::string Trim(const char* text) {
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n' || *begin == '\v' || *begin == '\f')
    ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && std::strchr(" \t\r\n\v\f", end[-1]) != nullptr) --end;
  return std::string(begin, end);
}

}  // namespace

const std::vector<BlocklistEntry>& BlockingSPAMIPList::BuiltInTable() {
  // Built once, on the first call, and shared by every instance; Load copies it when no folder
  // holds a table file.
  static const std::vector<BlocklistEntry> table = {
      {"ORDB: Open Relay DataBase", "relays.ordb.org", "Rejected - see http://www.ordb.org/"},
      {"Mail Abuse Prevention System LLC RBL", "blackholes.mail-abuse.org",
       "Rejected - see http://www.mail-abuse.org/rbl/"},
      {"relays.visi.com Relay Spam Stopper", "relays.visi.com", "Rejected - see http://relays.visi.com/"},
      {"Spamhaus Block List", "sbl.spamhaus.org", "Rejected - see http://www.spamhaus.org/"},
      {"Exploits Block List", "xbl.spamhaus.org", "Rejected - see http://www.spamhaus.org/"},
      {"Composite Blocking List", "cbl.abuseat.org", "Rejected - see http://cbl.abuseat.org/"},
      {"Blitzed Open Proxy Monitor List", "opm.blitzed.org", "Rejected - see http://opm.blitzed.org/"},
      {"SORBS: Fighting spam by finding and listing Exploitable Servers", "dnsbl.sorbs.net",
       "Rejected - see http://www.sorbs.net/"},
      {"The Habeas Blacklist", "hil.habeas.com", "Rejected - see http://www.habeas.com/"},
  };
  return table;
}

int BlockingSPAMIPList::ReadTableFile(const std::string& path, std::vector<BlocklistEntry>& entries) {
  entries.clear();
  // The file is closed by fclose on every return; a failed open gives its errno, or EIO when errno
  // was not set.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return errno ? errno : EIO;
  // One read takes at most 3999 bytes: a longer line comes in pieces, each a line of its own.
  char buffer[4000];
  // Three non-blank lines in a row make one entry: name, zone, rejection text.
  std::string group[3];
  int filled = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string line = Trim(buffer);
    // The first blank line ends the table and nothing after it is read; a group of one or two
    // lines before it is dropped. Seven lines then a blank give two entries.
    if (line.empty()) break;
    group[filled++] = std::move(line);
    if (filled == 3) {
      entries.push_back(BlocklistEntry{group[0], group[1], group[2]});
      filled = 0;
    }
  }
  // A read that failed part way (or a folder in the file's place) gives no table, not a cut one.
  if (std::ferror(file.get())) {
    const int error = errno ? errno : EIO;
    entries.clear();
    return error;
  }
  return 0;
}

BlockingSPAMIPList::BlockingSPAMIPList(const std::vector<std::string>& folders)
    : m_folders([folders] { return folders; }) {}

BlockingSPAMIPList::BlockingSPAMIPList(FolderSource folders) : m_folders(std::move(folders)) {}

const std::vector<BlocklistEntry>& BlockingSPAMIPList::NoEntries() {
  static const std::vector<BlocklistEntry> none;
  return none;
}

const std::vector<std::string>& BlockingSPAMIPList::NoNames() {
  static const std::vector<std::string> none;
  return none;
}

const std::string& BlockingSPAMIPList::NoPath() {
  static const std::string none;
  return none;
}

bool BlockingSPAMIPList::Load() const {
  // The acquire load pairs with the release store at the end, so a reader that sees true also sees
  // the table; the second check under the lock keeps two threads from loading it twice.
  if (m_loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(m_loadLock);
  if (m_loaded.load(std::memory_order_relaxed)) return true;
  // Folders are asked again at each attempt until one succeeds, so folders known only later are
  // still used.
  const std::vector<std::string> folders = m_folders ? m_folders() : std::vector<std::string>();
  std::vector<BlocklistEntry> entries;
  std::string tablePath;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += kTableFileName;
    const int error = ReadTableFile(path, entries);
    if (error == ENOENT) continue;
    if (error != 0) {
      // Reported once for each failure; every later use tries the file again.
      const std::string text = "Cannot read " + path + " (" + std::strerror(error) +
                               "): no blocklist service is asked until it can be read";
      if (text != m_unreadable) {
        m_unreadable = text;
        TraceAndWarn(TRACE_ERROR, text);
      }
      // m_loaded stays false here, so the next call of any accessor tries the file again.
      return false;
    }
    tablePath = path;
    break;
  }
  if (tablePath.empty()) entries = BuiltInTable();
  m_entries = std::move(entries);
  m_tablePath = std::move(tablePath);
  // Runs once per instance, since m_loaded is set only after it and later calls return early.
  for (const BlocklistEntry& e : m_entries) m_names.push_back(e.name);
  if (!m_unreadable.empty()) {
    // The end of the outage is told where its start was: the trace and the system log.
    const std::string text = "The blocklist services are read from " +
                             (m_tablePath.empty() ? std::string("the built-in table") : m_tablePath) +
                             ": they are asked again";
    TraceLog(TRACE_CORE, TRACE_INFO, "%s", text.c_str());
    WriteEventLog(true, ("Quorvex " + text).c_str());
    m_unreadable.clear();
  }
  // A service chosen while the file could not be read that is past the table turns the lookups off.
  if (uint32_t active = m_active.load(std::memory_order_acquire); active > m_entries.size())
    m_active.compare_exchange_strong(active, 0, std::memory_order_acq_rel);
  m_loaded.store(true, std::memory_order_release);
  return true;
}

void BlockingSPAMIPList::Select(uint32_t index) {
  // Without the table the site's choice is kept as it is: IsListed bounds it at each lookup.
  const bool loaded = Load();
  // With the table loaded, an index past its end becomes 0: with 9 entries, 9 is kept and 10 turns
  // the lookups off.
  m_active.store(loaded && index > m_entries.size() ? 0 : index, std::memory_order_release);
}

void BlockingSPAMIPList::SetNameServers(const std::vector<uint32_t>& serversNet) {
  AutoLock hold(m_serversLock);
  m_servers = serversNet;
}

// Returns a copy of the site's servers taken under the lock; with none set, the servers of a
// DNSList initialised with no explicit server.
std::vector<uint32_t> BlockingSPAMIPList::NameServers() {
  {
    AutoLock hold(m_serversLock);
    if (!m_servers.empty()) return m_servers;
  }
  DNSList list;
  list.Init(nullptr);
  return list.servers;
}

std::string BlockingSPAMIPList::QueryName(uint32_t address, const std::string& zone) {
  // The address is in host order, so its low byte comes first: 0xC0000201 gives "1.2.0.192.". 20
  // bytes hold the longest, "255.255.255.255." and its terminator.
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%d.%d.%d.%d.", static_cast<int>(address & 0xFF),
                static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                static_cast<int>(address >> 24));
  return prefix + zone;
}

int BlockingSPAMIPList::IsListed(uint32_t address, std::string& reason, bool force) {
  reason.clear();
  if (!Load()) return kNotListed;
  const uint32_t active = Active();
  // The index is 1-based, so active - 1 picks the entry; 0 or an index past the table asks
  // nothing.
  if (active == 0 || active > m_entries.size()) return kNotListed;
  // Without force, 127/8, 10/8 and 192.168/16 are skipped; 0xC0A8 is 192.168 in the top 16 bits.
  if (!force && ((address >> 24) == 127 || (address >> 24) == 10 || (address >> 16) == 0xC0A8))
    return kNotListed;
  const BlocklistEntry& entry = m_entries[active - 1];
  const int answer = AskAddressRecord(DnsQuestion::kBlocklist, QueryName(address, entry.zone), NameServers(),
                                      m_timeoutMs.load(std::memory_order_relaxed));
  // A question with no usable answer gives kListFailed; any answer other than found, such as no
  // such name, counts as not listed.
  if (answer == kDnsFailed) return kListFailed;
  if (answer != kDnsFound) return kNotListed;
  reason = entry.rejection;
  return kListed;
}
