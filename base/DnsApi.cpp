// DnsApi over libresolv: res_nquery with a resolver state per thread, answers decoded by our own
// reader, h_errno mapped onto the status codes the resolver maps onto its results.
#include "DnsApi.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "NameResolve.h"

namespace {

constexpr const char* kSystemConfiguration = "/etc/resolv.conf";

std::mutex g_serversLock;  // guards the three below
std::vector<sockaddr_in> g_servers;
std::string g_configPath = kSystemConfiguration;
uint16_t g_configPort = kDnsPort;
std::atomic<unsigned> g_serversGeneration{0};

// What tells a changed configuration file: another file at the path, another size or time, or the
// file gone or back.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

// One resolver state per thread, opened on first use, made again when the seams or the
// configuration file changed, and closed when the thread ends.
struct ThreadResolver {
  struct __res_state state;
  bool ready = false;
  unsigned generation = 0;
  FileStamp stamp;

  ThreadResolver() { std::memset(&state, 0, sizeof state); }
  ~ThreadResolver() {
    if (ready) res_nclose(&state);
  }

  res_state Get() {
    const unsigned current = g_serversGeneration.load(std::memory_order_acquire);
    std::string path;
    uint16_t port;
    {
      std::lock_guard<std::mutex> guard(g_serversLock);
      path = g_configPath;
      port = g_configPort;
    }
    // A stat per query: far cheaper than the query, and a change is seen at once. The stamp is
    // taken before the file is read, so a change made meanwhile is seen at the next query.
    const FileStamp now = StampOf(path);
    if (ready && generation == current && stamp == now) return &state;
    if (ready) {
      res_nclose(&state);
      std::memset(&state, 0, sizeof state);
      ready = false;
    }
    if (res_ninit(&state) != 0) return nullptr;
    ready = true;
    generation = current;
    stamp = now;
    std::vector<sockaddr_in> servers;
    {
      std::lock_guard<std::mutex> guard(g_serversLock);
      servers = g_servers;
    }
    if (servers.empty() && path != kSystemConfiguration) {
      // res_ninit reads the system's file only: the servers of another file are read here.
      DNSList list;
      list.Init(nullptr);
      for (uint32_t address : list.servers) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = address;
        servers.push_back(server);
      }
      if (servers.empty()) state.nscount = 0;
    }
    if (!servers.empty()) {
      int count = 0;
      for (const sockaddr_in& server : servers) {
        if (count == MAXNS) break;
        state.nsaddr_list[count++] = server;
      }
      state.nscount = count;
      state.retrans = 1;
      state.retry = 1;
    }
    return &state;
  }
};

thread_local ThreadResolver t_resolver;

// True when the answer left in the buffer by a failed res_nquery says, whole, what its status
// claims: a response, not truncated, with that response code. The library gives "no such name" and
// "no data" from the answer's header alone, a truncated one among them.
bool AnswerSays(const std::vector<uint8_t>& answer, unsigned responseCode) {
  DnsHeader header;
  return ParseDnsHeader(answer.data(), answer.size(), header) && header.IsResponse() &&
         !header.IsTruncated() && header.ResponseCode() == responseCode;
}

int SystemQuery(const char* name, uint16_t type, DnsRecordList** result) {
  *result = nullptr;
  res_state state = t_resolver.Get();
  if (state == nullptr) return kDnsErrorServerFailure;
  std::vector<uint8_t> answer(65536);
  int length = res_nquery(state, name, ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
  if (length < 0) {
    switch (state->res_h_errno) {
      case HOST_NOT_FOUND:
        return AnswerSays(answer, 3) ? kDnsErrorNameError : kDnsErrorServerFailure;
      case NO_DATA:
        return AnswerSays(answer, 0) ? kDnsInfoNoRecords : kDnsErrorServerFailure;
      case TRY_AGAIN:
        return kDnsErrorServerFailure;  // server failure or no answer in time
      case NO_RECOVERY:
        return kDnsErrorRefused;
      default:
        return kDnsErrorTimeout;
    }
  }
  DnsHeader header;
  size_t end = static_cast<size_t>(length);
  if (!ParseDnsHeader(answer.data(), end, header) || header.IsTruncated()) return kDnsErrorBadPacket;
  if (header.ResponseCode() == 3) return kDnsErrorNameError;
  if (header.ResponseCode() != 0) return kDnsErrorServerFailure;
  if (header.answers == 0) return kDnsInfoNoRecords;
  auto* list = new DnsRecordList;
  size_t pos = kDnsHeaderSize;
  if (!SkipDnsQuestions(answer.data(), end, pos, header.questions) ||
      !ParseDnsRecords(answer.data(), end, pos, header.answers, list->records)) {
    delete list;
    return kDnsErrorBadPacket;
  }
  *result = list;
  return 0;
}

void SystemFree(DnsRecordList* list) { delete list; }

const DnsApiTable kSystemTable = {SystemQuery, SystemFree};

// nullptr with g_set false: not decided yet (bind the system table on first use).
std::atomic<const DnsApiTable*> g_bound{nullptr};
std::atomic<bool> g_set{false};

}  // namespace

const DnsApiTable& SystemDnsApi() { return kSystemTable; }

bool BindDnsApi() {
  g_bound.store(&kSystemTable, std::memory_order_release);
  g_set.store(true, std::memory_order_release);
  return true;
}

const DnsApiTable* BoundDnsApi() {
  if (!g_set.load(std::memory_order_acquire)) BindDnsApi();
  return g_bound.load(std::memory_order_acquire);
}

const DnsApiTable* SetDnsApi(const DnsApiTable* table) {
  const DnsApiTable* previous = BoundDnsApi();
  g_bound.store(table, std::memory_order_release);
  g_set.store(true, std::memory_order_release);
  return previous;
}

void SetSystemDnsServers(const std::vector<sockaddr_in>& servers) {
  std::lock_guard<std::mutex> guard(g_serversLock);
  g_servers = servers;
  g_serversGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void SetResolverConfiguration(const char* path, uint16_t port) {
  std::lock_guard<std::mutex> guard(g_serversLock);
  g_configPath = path ? path : kSystemConfiguration;
  g_configPort = port;
  g_serversGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::string ResolverConfigurationPath() {
  std::lock_guard<std::mutex> guard(g_serversLock);
  return g_configPath;
}
