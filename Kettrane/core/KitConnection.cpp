// KitConnection: the client kit's TCP connection to a POP3 server.
#include "Kettrane/core/KitConnection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The longest single wait: a cancel is seen within it.
constexpr std::chrono::milliseconds kCancelSlice{100};

// One lookup and everything the library reads or writes while it runs it: one allocation that stays
// where it is until the library is done with it, with the functions of the calls that started it.
struct PendingLookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  KitLookupCalls calls;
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
  if (lookup->request.ar_result) lookup->calls.freeResult(lookup->request.ar_result);
  delete lookup;
}

// Frees the lookups left earlier that the library has finished (it touches a request no more once its
// result is set).
void FreeFinishedLeftLookups() {
  std::lock_guard<std::mutex> lock(LeftLock());
  auto& left = LeftLookups();
  left.erase(std::remove_if(left.begin(), left.end(),
                            [](PendingLookup* lookup) {
                              if (lookup->calls.error(&lookup->request) == EAI_INPROGRESS) return false;
                              Free(lookup);
                              return true;
                            }),
             left.end());
}

// Gives a lookup up: cancelled when the library has not begun it, freed when it has finished
// meanwhile, else left to finish.
void GiveUp(PendingLookup* lookup) {
  if (lookup->calls.cancel(&lookup->request) == EAI_NOTCANCELED) {
    std::lock_guard<std::mutex> lock(LeftLock());
    LeftLookups().push_back(lookup);
    return;
  }
  Free(lookup);
}

}  // namespace

size_t KitLookupsLeft() {
  FreeFinishedLeftLookups();
  std::lock_guard<std::mutex> lock(LeftLock());
  return LeftLookups().size();
}

KitConnection::KitConnection(const KitLimits& limits)
    : m_end(std::chrono::steady_clock::now() + limits.deadline), m_cancel(limits.cancel) {}

int KitConnection::Check(std::chrono::milliseconds* left) const {
  if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return kKitLinkCancelled;
  *left = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now());
  return left->count() <= 0 ? kKitLinkTimedOut : 0;
}

int KitConnection::Lookup(const std::string& host, const KitLookupCalls& calls, in_addr* address) {
  FreeFinishedLeftLookups();
  auto* lookup = new PendingLookup;
  lookup->name = host;
  lookup->hints.ai_family = AF_INET;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  lookup->calls = calls;
  gaicb* list[] = {&lookup->request};
  if (calls.start(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete lookup;
    return kKitLinkLookupFailed;
  }
  int result;
  std::chrono::milliseconds pause{1};
  while ((result = calls.error(&lookup->request)) == EAI_INPROGRESS) {
    std::chrono::milliseconds left;
    if (const int stop = Check(&left)) {
      GiveUp(lookup);
      return stop == kKitLinkTimedOut ? kKitLinkLookupTimedOut : stop;
    }
    // A pause, not the library's suspend, which can return at its time-out with its wait entry left
    // on a request ending at that moment (the helper thread then writes into the returned call's
    // stack). The pause grows from 1 ms up to the cancel slice.
    std::this_thread::sleep_for(std::min({left, pause}));
    pause = std::min(pause * 2, kCancelSlice);
  }
  bool found = false;
  for (const addrinfo* a = result == 0 ? lookup->request.ar_result : nullptr; a && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      found = true;
    }
  }
  Free(lookup);
  if (found) return 0;
  return result == 0 || result == EAI_NONAME || result == EAI_NODATA ? kKitLinkUnknownHost : kKitLinkLookupFailed;
}

int KitConnection::Wait(short events) {
  for (;;) {
    std::chrono::milliseconds left;
    if (const int stop = Check(&left)) return stop;
    pollfd p{m_fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelSlice).count()));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return kKitLinkLost;
  }
}

int KitConnection::Open(const std::string& host, uint16_t port, const KitLookupCalls& lookup) {
  Close();
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) {
    if (const int failed = Lookup(host, lookup, &address)) return failed;
  }
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) return kKitLinkRefused;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      Close();
      return kKitLinkRefused;
    }
    if (const int waited = Wait(POLLOUT)) {
      Close();
      return waited;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      Close();
      return kKitLinkRefused;
    }
  }
  return 0;
}

void KitConnection::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int KitConnection::SendCommand(std::string_view verb, std::string_view argument) {
  if (m_fd < 0) return kKitLinkLost;
  std::string line(verb);
  if (!argument.empty()) {
    line += ' ';
    line += argument;
  }
  line += "\r\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::send(m_fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int waited = Wait(POLLOUT)) return waited;
      continue;
    }
    if (n <= 0) return kKitLinkLost;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int KitConnection::ReadReply() {
  m_line.Reset();
  if (m_fd < 0) return kKitLinkLost;
  // One byte at a time: nothing of a following reply is taken from the socket.
  while (m_line.Current() == KitReplyLine::Step::NeedMore) {
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int waited = Wait(POLLIN)) return waited;
      continue;
    }
    if (n <= 0) return kKitLinkLost;
    m_line.Feed(c);
  }
  if (m_line.Current() != KitReplyLine::Step::Done) return kKitLinkNotPop3;
  const KitReplyLine::Kind kind = m_line.Classify();
  if (kind == KitReplyLine::kNeither) return kKitLinkNotPop3;
  return kind;
}
