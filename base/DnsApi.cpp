// DnsApi over libresolv: res_nquery with a resolver state per thread, answers decoded by our own
// reader, h_errno mapped onto the status codes the resolver maps onto its results.
#include "DnsApi.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_serversLock;
std::vector<sockaddr_in> g_servers;
std::atomic<unsigned> g_serversGeneration{0};

// One resolver state per thread, opened on first use and closed when the thread ends.
struct ThreadResolver {
  struct __res_state state;
  bool ready = false;
  unsigned generation = 0;

  ThreadResolver() { std::memset(&state, 0, sizeof state); }
  ~ThreadResolver() {
    if (ready) res_nclose(&state);
  }

  res_state Get() {
    unsigned current = g_serversGeneration.load(std::memory_order_acquire);
    if (ready && generation == current) return &state;
    if (ready) {
      res_nclose(&state);
      std::memset(&state, 0, sizeof state);
      ready = false;
    }
    if (res_ninit(&state) != 0) return nullptr;
    ready = true;
    generation = current;
    std::lock_guard<std::mutex> guard(g_serversLock);
    if (!g_servers.empty()) {
      int count = 0;
      for (const sockaddr_in& server : g_servers) {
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

int SystemQuery(const char* name, uint16_t type, DnsRecordList** result) {
  *result = nullptr;
  res_state state = t_resolver.Get();
  if (state == nullptr) return kDnsErrorServerFailure;
  std::vector<uint8_t> answer(65536);
  int length = res_nquery(state, name, ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
  if (length < 0) {
    switch (state->res_h_errno) {
      case HOST_NOT_FOUND:
        return kDnsErrorNameError;
      case NO_DATA:
        return kDnsInfoNoRecords;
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
