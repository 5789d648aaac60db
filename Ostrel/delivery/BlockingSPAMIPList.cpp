// DNS blocklist services: table file or built-in table, the active service, and the A query with
// a time-out.
#include "Ostrel/delivery/BlockingSPAMIPList.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "DnsMessage.h"
#include "NameResolve.h"
#include "TraceLog.h"
#include "WinsockApi.h"

namespace {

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
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (!file) return errno ? errno : EIO;
  // One read takes at most 3999 bytes: a longer line comes in pieces, each a line of its own.
  char buffer[4000];
  std::string group[3];
  int filled = 0;
  while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
    std::string line = Trim(buffer);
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
  if (m_loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> hold(m_loadLock);
  if (m_loaded.load(std::memory_order_relaxed)) return true;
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
      return false;
    }
    tablePath = path;
    break;
  }
  if (tablePath.empty()) entries = BuiltInTable();
  m_entries = std::move(entries);
  m_tablePath = std::move(tablePath);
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
  m_active.store(loaded && index > m_entries.size() ? 0 : index, std::memory_order_release);
}

void BlockingSPAMIPList::SetNameServers(const std::vector<uint32_t>& serversNet) {
  AutoLock hold(m_serversLock);
  m_servers = serversNet;
}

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
  char prefix[20];
  std::snprintf(prefix, sizeof prefix, "%d.%d.%d.%d.", static_cast<int>(address & 0xFF),
                static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                static_cast<int>(address >> 24));
  return prefix + zone;
}

bool BlockingSPAMIPList::IsListed(uint32_t address, std::string& reason, bool force) {
  if (!Load()) return false;
  const uint32_t active = Active();
  if (active == 0 || active > m_entries.size()) return false;
  reason.clear();
  if (!force && ((address >> 24) == 127 || (address >> 24) == 10 || (address >> 16) == 0xC0A8)) return false;
  const BlocklistEntry& entry = m_entries[active - 1];
  if (QueryAddressRecord(QueryName(address, entry.zone), NameServers(),
                         m_timeoutMs.load(std::memory_order_relaxed)) != 1)
    return false;
  reason = entry.rejection;
  return true;
}

namespace {

// Sends the query to one server and waits for its answer until the deadline: 1 listed, 0 not
// listed, -1 no usable answer.
int AskServer(uint32_t serverNet, const std::vector<uint8_t>& query, uint16_t id,
              std::chrono::steady_clock::time_point deadline) {
  const WinsockApi& api = Winsock();
  int fd = api.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct Closer {
    int fd;
    ~Closer() { Winsock().closesocket(fd); }
  } closer{fd};
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kDnsPort);
  server.sin_addr.s_addr = serverNet;
  if (api.connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return -1;
  if (api.send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) return -1;
  std::vector<uint8_t> answer(4096);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready = api.poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && api.WSAGetLastError() == WSAEINTR) continue;
    if (ready <= 0) return -1;
    ssize_t n = api.recv(fd, answer.data(), answer.size(), 0);
    if (n <= 0) return -1;  // refused (ICMP) or failed
    DnsHeader header;
    const size_t end = static_cast<size_t>(n);
    if (!ParseDnsHeader(answer.data(), end, header) || header.id != id || !header.IsResponse()) continue;
    if (header.ResponseCode() == 3) return 0;  // no such name: not listed
    if (header.ResponseCode() != 0) return -1;
    size_t pos = kDnsHeaderSize;
    std::vector<MXHost> records;
    if (!SkipDnsQuestions(answer.data(), end, pos, header.questions) ||
        !ParseDnsRecords(answer.data(), end, pos, header.answers, records))
      return -1;
    for (const MXHost& r : records)
      if (r.type == kDnsTypeA) return 1;
    return 0;
  }
}

}  // namespace

int QueryAddressRecord(const std::string& name, const std::vector<uint32_t>& serversNet, uint32_t timeoutMs) {
  const std::string labels = EncodeDnsNameString(name.c_str());
  if (labels.empty() || serversNet.empty()) return -1;
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) id = static_cast<uint16_t>(std::rand());
  std::vector<uint8_t> query = BuildDnsQuery(labels, kDnsTypeA, id);
  if (query.size() <= 2) return -1;
  query.erase(query.begin(), query.begin() + 2);  // the TCP length prefix
  const auto start = std::chrono::steady_clock::now();
  const auto total = std::chrono::milliseconds(timeoutMs);
  for (size_t i = 0; i < serversNet.size(); ++i) {
    // Each remaining server gets an equal share of the time left.
    const auto now = std::chrono::steady_clock::now();
    const auto left = start + total - now;
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto deadline = now + left / static_cast<int>(serversNet.size() - i);
    int result = AskServer(serversNet[i], query, id, deadline);
    if (result >= 0) return result;
  }
  return -1;
}
