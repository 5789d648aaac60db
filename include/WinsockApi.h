// WinsockApi: the socket functions the system calls, bound once at start into one process-wide
// table. Every socket call of the foundation library goes through this table, which makes it the
// test seam for networking: a test may install a table that rewrites chosen connect routes or
// records calls (see tests/support/WinsockRoutes.h), while the code under test behaves as in
// production. Errors are reported as Winsock-style codes (WSAE...), mapped from errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

// Winsock error codes the system records and tests. Unmapped errno values are recorded as is.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAEDISCON = 10101,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// Maps an errno value onto its Winsock code (0 stays 0; values without a Winsock twin pass through).
int WsaErrorFromErrno(int err);
// Maps a getaddrinfo result (EAI_...) onto a Winsock resolver code.
int WsaErrorFromGai(int gaiError);

// The bound socket functions. The system table forwards to the C library; accept and socket create
// close-on-exec descriptors; send is always given MSG_NOSIGNAL by its callers.
struct WinsockApi {
  int (*accept)(int fd, sockaddr* addr, socklen_t* len);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*closesocket)(int fd);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  int (*gethostname)(char* name, size_t len);
  int (*getpeername)(int fd, sockaddr* addr, socklen_t* len);
  int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*ioctlsocket)(int fd, unsigned long request, int* arg);  // FIONREAD
  int (*listen)(int fd, int backlog);
  ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
  ssize_t (*recvfrom)(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);  // stands in for select and event waits
  ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
  ssize_t (*sendto)(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t toLen);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  int (*shutdown)(int fd, int how);
  int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
  void (*freeaddrinfo)(addrinfo* res);
  int (*getnameinfo)(const sockaddr* addr, socklen_t len, char* host, socklen_t hostLen, char* serv,
                     socklen_t servLen, int flags);
  int (*WSAGetLastError)();          // errno of the calling thread, as a Winsock code
  void (*WSASetLastError)(int code);  // sets errno from a Winsock code (0 clears it)
  // The asynchronous name lookup (the C library's getaddrinfo_a family), for lookups a caller may
  // give up (HostLookup.h).
  int (*getaddrinfo_a)(int mode, gaicb* list[], int count, sigevent* notify);
  int (*gai_suspend)(const gaicb* const list[], int count, const timespec* timeout);
  int (*gai_error)(gaicb* request);
  int (*gai_cancel)(gaicb* request);
};

// The table of the C library's functions.
const WinsockApi& SystemWinsockApi();

// The bound table; binds the system table first when nothing is bound yet.
const WinsockApi& Winsock();

// Installs another table (tests) and returns the previous one (null when nothing was bound).
// Passing null unbinds, so that the next use binds the system table again.
const WinsockApi* SetWinsockApi(const WinsockApi* table);

// Binds the socket functions when that has not happened yet; returns the Winsock level.
int InitNetworkLibraries();

// 0 nothing bound, 2 BSD sockets bound (they offer everything Winsock 2 did).
int GetWinsockLevel();

// Backlog passed to listen() (the kernel caps it at net.core.somaxconn).
extern int ListenBacklog;
