// The socket function table: binding, the errno to Winsock code mapping, and the test table that
// rewrites and records connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "WinsockApi.h"
#include "support/WinsockRoutes.h"

namespace {

TEST(WinsockApi, BindsOnceAndReportsLevelTwo) {
  // The call is repeatable: a second call reports the same level without failing.
  EXPECT_EQ(InitNetworkLibraries(), 2);
  EXPECT_EQ(InitNetworkLibraries(), 2);
  EXPECT_EQ(GetWinsockLevel(), 2);
  // With no route table in scope, Winsock() is the system table itself.
  EXPECT_EQ(&Winsock(), &SystemWinsockApi());
}

TEST(WinsockApi, MapsErrnoOntoWinsockCodes) {
  // Several errno values fold onto one code: EAGAIN and EWOULDBLOCK, EMFILE and ENFILE, ECONNRESET
  // and EPIPE.
  const std::pair<int, int> cases[] = {
      {0, 0},
      {EINTR, WSAEINTR},
      {EAGAIN, WSAEWOULDBLOCK},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {EADDRINUSE, WSAEADDRINUSE},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ENOTSOCK, WSAENOTSOCK},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {ENOENT, ENOENT},  // no Winsock twin: passed through
  };
  for (const auto& [err, wsa] : cases) EXPECT_EQ(WsaErrorFromErrno(err), wsa) << err;
  // Resolver (getaddrinfo) errors have their own mapping, separate from errno.
  EXPECT_EQ(WsaErrorFromGai(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WsaErrorFromGai(EAI_AGAIN), WSATRY_AGAIN);

  const WinsockApi& ws = Winsock();
  // Setting a Winsock code writes the matching errno value, and reading it back maps errno again.
  ws.WSASetLastError(WSAECONNREFUSED);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(ws.WSAGetLastError(), WSAECONNREFUSED);
  ws.WSASetLastError(0);
  EXPECT_EQ(ws.WSAGetLastError(), 0);
}

TEST(WinsockApi, SocketsAreCloseOnExec) {
  const WinsockApi& ws = Winsock();
  int fd = ws.socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Sockets made through the table carry FD_CLOEXEC, so programs started with exec do not inherit
  // them.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ws.closesocket(fd);
}

TEST(WinsockApi, RouteTableRewritesConnectsAndRestoresTheTable) {
  const WinsockApi* before = &Winsock();
  const WinsockApi& sys = SystemWinsockApi();
  int server = sys.socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(sys.bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(sys.listen(server, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(sys.getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t realPort = ntohs(a.sin_port);
  {
    // For this scope Winsock() is a recording table, and the destructor puts the earlier table
    // back.
    ScopedWinsockRoutes routes;
    EXPECT_NE(&Winsock(), before);
    routes.AddRoute("127.0.0.2", 25, "127.0.0.2", realPort);
    int c = Winsock().socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(25);
    to.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_EQ(Winsock().connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(c);
    // The log keeps the asked-for port 25 next to the routed port and the connect's error code.
    auto log = routes.Connects();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].port, 25);
    EXPECT_EQ(log[0].routedPort, realPort);
    EXPECT_EQ(log[0].error, 0);
  }
  // Leaving the scope restored the earlier table.
  EXPECT_EQ(&Winsock(), before);
  close(server);
}

}  // namespace
