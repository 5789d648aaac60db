// The socket function table: the C library's BSD socket calls bound at start, the errno to Winsock
// code mapping, and the swap point that tests use to reroute connections.
#include "WinsockApi.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int ListenBacklog = 0x7FFFFFFF;

namespace {

// One errno value and the Winsock code it corresponds to.
struct ErrnoPair {
  int err;
  int wsa;
};

// Both directions search this table in order. Several errno values share one code (EACCES and
// EPERM, EMFILE and ENFILE, ECONNRESET and EPIPE, ENOBUFS and ENOMEM), so mapping such a code back
// yields the first one listed; for example, WSAECONNRESET goes back to ECONNRESET.
constexpr ErrnoPair kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Both accept4 and socket add SOCK_CLOEXEC, so the new descriptors are closed across exec.
int SysAccept(int fd, sockaddr* addr, socklen_t* len) { return ::accept4(fd, addr, len, SOCK_CLOEXEC); }
int SysSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }
int SysClose(int fd) { return ::close(fd); }
int SysIoctl(int fd, unsigned long request, int* arg) { return ::ioctl(fd, request, arg); }
// Reports errno in Winsock terms. The setter below does the reverse, and a code not in the table
// is stored as errno unchanged, matching WsaErrorFromErrno's fallback.
int SysGetLastError() { return WsaErrorFromErrno(errno); }
void SysSetLastError(int code) {
  if (code == 0) {
    errno = 0;
    return;
  }
  for (const auto& p : kErrnoMap)
    if (p.wsa == code) {
      errno = p.err;
      return;
    }
  errno = code;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow the thread the C library starts for getaddrinfo_a: the first
// allocation on it ends the run. A ThreadSanitizer build looks each name up at once, on the caller's
// thread; the request is then already done for gai_suspend, gai_error (which reads its result) and
// gai_cancel.
int LookUpAtOnce(int, gaicb* list[], int count, sigevent*) {
  // Runs each blocking lookup and stores its result code in the request's __return, which
  // gai_error reads. Null entries are skipped, and the call always reports success.
  for (int i = 0; i < count; ++i)
    if (list[i])
      list[i]->__return =
          ::getaddrinfo(list[i]->ar_name, list[i]->ar_service, list[i]->ar_request, &list[i]->ar_result);
  return 0;
}
// Every request has already finished, so waiting returns 0 at once, and cancelling reports
// EAI_ALLDONE.
int NothingToWaitFor(const gaicb* const[], int, const timespec*) { return 0; }
int AlreadyDone(gaicb*) { return EAI_ALLDONE; }
constexpr auto kStartLookup = LookUpAtOnce;
constexpr auto kWaitForLookup = NothingToWaitFor;
constexpr auto kCancelLookup = AlreadyDone;
#else
constexpr auto kStartLookup = ::getaddrinfo_a;
constexpr auto kWaitForLookup = ::gai_suspend;
constexpr auto kCancelLookup = ::gai_cancel;
#endif

// The initializer is positional, so the entries must follow the order of WinsockApi's members.
const WinsockApi kSystemApi = {
    SysAccept,   SysSocket,     ::bind,       SysClose,     ::connect,      ::gethostname,
    ::getpeername, ::getsockname, ::getsockopt, SysIoctl,     ::listen,       ::recv,
    ::recvfrom,  ::poll,        ::send,       ::sendto,     ::setsockopt,   ::shutdown,
    ::getaddrinfo, ::freeaddrinfo, ::getnameinfo, SysGetLastError, SysSetLastError,
    kStartLookup, kWaitForLookup, ::gai_error, kCancelLookup,
};

// The active table; it stays null until InitNetworkLibraries or SetWinsockApi stores one.
std::atomic<const WinsockApi*> g_bound{nullptr};

}  // namespace

int WsaErrorFromErrno(int err) {
  if (err == 0) return 0;
  // EWOULDBLOCK may or may not equal EAGAIN, so it is checked by itself; both map to
  // WSAEWOULDBLOCK. An errno not in the table is returned unchanged.
  if (err == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const auto& p : kErrnoMap)
    if (p.err == err) return p.wsa;
  return err;
}

int WsaErrorFromGai(int gaiError) {
  switch (gaiError) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      // EAI_SYSTEM means the cause is in errno, so it goes through the errno table.
      return WsaErrorFromErrno(errno);
    default:
      return WSANO_RECOVERY;
  }
}

const WinsockApi& SystemWinsockApi() { return kSystemApi; }

// Fast path: the bound table is returned directly. On first use the system table is bound through
// InitNetworkLibraries and the pointer is loaded again.
const WinsockApi& Winsock() {
  const WinsockApi* api = g_bound.load(std::memory_order_acquire);
  if (api) return *api;
  InitNetworkLibraries();
  return *g_bound.load(std::memory_order_acquire);
}

// Returns the previous table so the caller can restore it. Passing null unbinds, and the next
// Winsock call then binds the system table again.
const WinsockApi* SetWinsockApi(const WinsockApi* table) {
  return g_bound.exchange(table, std::memory_order_acq_rel);
}

int InitNetworkLibraries() {
  const WinsockApi* expected = nullptr;
  // Binds the system table only when no table is bound, so a table already set by SetWinsockApi
  // stays in place.
  g_bound.compare_exchange_strong(expected, &kSystemApi, std::memory_order_acq_rel);
  return GetWinsockLevel();
}

// 2 when a table is bound, 0 otherwise.
int GetWinsockLevel() { return g_bound.load(std::memory_order_acquire) ? 2 : 0; }
