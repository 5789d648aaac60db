// HostLookup: a host name lookup its caller can give up (see the header).
#include "HostLookup.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "WinsockApi.h"

namespace {

// The longest single wait: the caller's check and the deadline are asked at least this often.
constexpr std::chrono::milliseconds kLookupSlice{50};

// One request and everything the library reads or writes while it runs it: one allocation that stays
// where it is until the library is done with it. It keeps the functions of the table that started it,
// so that it is finished by the same implementation.
struct PendingLookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  int (*error)(gaicb*) = nullptr;
  void (*freeResult)(addrinfo*) = nullptr;
};

// Lookups given up while the library ran them. Never destroyed: at the process's exit the library may
// still be writing into one of them.
std::mutex& LeftLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<PendingLookup*>& LeftLookups() {
  static auto* left = new std::vector<PendingLookup*>;
  return *left;
}

void Free(PendingLookup* lookup) {
  if (lookup->request.ar_result) lookup->freeResult(lookup->request.ar_result);
  delete lookup;
}

// Frees the lookups left earlier that the library has finished (it touches a request no more once
// its result is set).
void FreeFinishedLeftLookups() {
  std::lock_guard<std::mutex> lock(LeftLock());
  auto& left = LeftLookups();
  left.erase(std::remove_if(left.begin(), left.end(),
                            [](PendingLookup* lookup) {
                              if (lookup->error(&lookup->request) == EAI_INPROGRESS) return false;
                              Free(lookup);
                              return true;
                            }),
             left.end());
}

// Gives a lookup up: cancelled when the library has not begun it, freed when it has finished
// meanwhile, else left to finish.
void GiveUp(const WinsockApi& ws, PendingLookup* lookup) {
  if (ws.gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
    std::lock_guard<std::mutex> lock(LeftLock());
    LeftLookups().push_back(lookup);
    return;
  }
  Free(lookup);
}

}  // namespace

int LookupHostWithin(const char* host, std::chrono::steady_clock::time_point end,
                     const std::function<bool()>& goOn, std::vector<uint32_t>& addressesNet, int* error) {
  addressesNet.clear();
  *error = 0;
  FreeFinishedLeftLookups();
  const WinsockApi& ws = Winsock();
  auto* lookup = new PendingLookup;
  lookup->name = host ? host : "";
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  lookup->error = ws.gai_error;
  lookup->freeResult = ws.freeaddrinfo;
  gaicb* list[] = {&lookup->request};
  if (const int started = ws.getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr)) {
    delete lookup;
    *error = WsaErrorFromGai(started);
    return -1;
  }
  int result;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  while ((result = ws.gai_error(&lookup->request)) == EAI_INPROGRESS) {
    if (goOn && !goOn()) {
      GiveUp(ws, lookup);
      *error = WSAEINTR;
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      GiveUp(ws, lookup);
      *error = WSAETIMEDOUT;
      return -1;
    }
    // A pause, not gai_suspend: the library's suspend can return at its time-out with its wait
    // entry still on the request when the lookup ends at that moment, and the helper thread then
    // writes into the returned call's stack. The pause grows from 1 ms, so a quick answer is taken
    // at once and a slow one costs a check each slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>({left, pause}));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, kLookupSlice);
  }
  if (result == 0) {
    for (const addrinfo* a = lookup->request.ar_result; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addr)
        addressesNet.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
  }
  Free(lookup);
  if (result != 0) {
    *error = WsaErrorFromGai(result);
    return -1;
  }
  if (addressesNet.empty()) {
    *error = WSAHOST_NOT_FOUND;
    return -1;
  }
  return 0;
}

size_t HostLookupsLeft() {
  FreeFinishedLeftLookups();
  std::lock_guard<std::mutex> lock(LeftLock());
  return LeftLookups().size();
}
