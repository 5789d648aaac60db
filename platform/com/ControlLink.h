// ControlLink: an owner-only Unix socket through which an operator tool asks a running tool (qsite
// run) to do one thing. The socket file is made with mode 0600 in a folder the tool owns; each
// connection carries one request and one reply, each a list of texts, and only a peer of the same
// user is served.
//
// Frame: a count, then each text as a length and its bytes; numbers are 32-bit little-endian.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bounds of one message.
constexpr size_t kControlMaxTexts = 64;
constexpr size_t kControlMaxText = 65536;

// Listens on path: its folder is made (0700) when missing, a socket left behind by a process that
// has ended is replaced. The listening descriptor; else the reason in error and
// kControlInUse when another process listens there already, -1 for any other failure.
constexpr int kControlInUse = -2;
int ControlListen(const std::string& path, std::string& error);
// Connects to path, waiting at most timeoutMs for the listener to take the connection (one that
// accepts nothing while its queue is full makes a connect wait); each later send on the descriptor
// waits at most as long. The descriptor; else the reason in error and kControlNotTaken when the time
// passed, -1 for any other failure (nothing listens, no permission ...).
constexpr int kControlNotTaken = -3;
int ControlConnect(const std::string& path, std::string& error, uint32_t timeoutMs);
// Connects the Unix stream socket fd to address, waiting at most waitMs (0: for ever) for a place in
// the queue of a listener that accepts nothing; each later send on fd waits at most as long. 0, or -1
// with errno (EAGAIN when the wait ran out).
int ConnectLocalWithin(int fd, const sockaddr_un& address, uint32_t waitMs);
// Whether the connected peer runs as this process's user.
bool ControlPeerIsOwner(int fd);
// Sends or receives one message; false on a broken link, a frame beyond the bounds, or a receive
// whose whole message did not arrive within timeoutMs (one deadline, however the bytes trickle in).
bool ControlSend(int fd, const std::vector<std::string>& texts);
bool ControlReceive(int fd, std::vector<std::string>& texts, uint32_t timeoutMs);
