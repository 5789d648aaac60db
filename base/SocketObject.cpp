// SocketObject and SocketServer: buffered TCP endpoint, connection management and the integer,
// length and text encodings of the administration link. Every socket call goes through the bound
// WinsockApi table.
#include "SocketObject.h"

#include "HostLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <utility>

// Time-out in milliseconds (300000 is five minutes) that each SocketObject copies when it is
// constructed, so a change reaches only sockets built afterwards.
std::atomic<uint32_t> DefaultSocketTimeout{300000};
// Waits in milliseconds that SendAll allows for room after successive would-block results within
// one call; they add up to 14300 ms, and the eleventh would-block ends the send.
uint32_t SendRetryDelays[10] = {100, 100, 200, 300, 500, 800, 1300, 2100, 3400, 5500};

// ---------------------------------------------------------------------------------------------
// FiniteBuffer

FiniteBuffer::FiniteBuffer(uint32_t capacity)
    : m_capacity(capacity), m_data(static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1))) {
  // A zero capacity still asks malloc for one byte, so a null result here only ever means the
  // allocation failed.
  if (!m_data) throw std::bad_alloc();
}

FiniteBuffer::~FiniteBuffer() { std::free(m_data); }

// Once everything filled has been consumed, both offsets return to zero so the next fill starts at
// the front; consuming more than is pending does the same (fill 10, consume 4, then 6: both become
// 0).
void FiniteBuffer::Consume(uint32_t n) {
  m_consume += n;
  if (m_consume >= m_fill) m_consume = m_fill = 0;
}

// Comparing n with the room left, instead of adding first, keeps the sum from overflowing; the
// fill is clamped at capacity (capacity 100, fill 90, n 20 gives 100).
void FiniteBuffer::AddFilled(uint32_t n) {
  m_fill = (n > m_capacity - m_fill) ? m_capacity : m_fill + n;
}

// ---------------------------------------------------------------------------------------------
// SocketObject: descriptor ownership

SocketObject::SocketObject() : m_timeout(DefaultSocketTimeout.load(std::memory_order_relaxed)) {}

// If another thread is inside a call, the descriptor is only shut down here and the close is left
// to that thread's ReleaseHandle.
SocketObject::~SocketObject() { CloseHandle(); }

void SocketObject::Shutdown() { Close(); }

// Every socket call is bracketed by AcquireHandle and ReleaseHandle; m_busy counts the callers
// inside, so CloseHandle and Disconnect never close the descriptor out from under them.
int SocketObject::AcquireHandle() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_handle < 0) {
    // A socket stopped by another thread reports the interruption, not a missing socket.
    SetLastError(m_shutDown.load(std::memory_order_acquire) ? WSAEINTR : WSAENOTSOCK);
    return -1;
  }
  ++m_busy;
  return m_handle;
}

// Must follow each successful AcquireHandle exactly once; the last caller to leave performs a
// close that was deferred while the socket was busy.
void SocketObject::ReleaseHandle() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (--m_busy == 0 && m_closePending) {
    Winsock().closesocket(m_handle);
    m_handle = -1;
    m_closePending = false;
  }
}

// Takes the descriptor without closing any previous one, so Attach, Connect and Listen call Close
// before it; clearing the shut-down flag keeps the new socket from reporting interruptions.
void SocketObject::AdoptHandle(int handle) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_handle = handle;
  m_closePending = false;
  m_shutDown.store(false, std::memory_order_release);
}

// In the deferred case m_shutDown stays set after ReleaseHandle closes the descriptor, so later
// calls report WSAEINTR until AdoptHandle installs a new one.
void SocketObject::CloseHandle() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_handle < 0) return;
  if (m_busy > 0) {
    // Another thread is inside a call on it: wake that call and let it close on its way out.
    Winsock().shutdown(m_handle, SHUT_RDWR);
    m_shutDown.store(true, std::memory_order_release);
    m_closePending = true;
    return;
  }
  Winsock().closesocket(m_handle);
  m_handle = -1;
  m_shutDown.store(false, std::memory_order_release);
}

// Buffered output is dropped, not sent: call Flush first to keep it.
void SocketObject::Close() {
  CloseHandle();
  m_localAddress = kUnknownAddress;
  m_peerAddress = kUnknownAddress;
  m_readBuffer.Reset();
  m_writeBuffer.Reset();
}

// Unlike Close, keeps the addresses and both buffers; the shut-down flag it sets makes Connect,
// Accept and ReceiveSome report WSAEINTR instead of the socket's own error.
void SocketObject::Disconnect() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_handle < 0 || m_closePending) return;
  Winsock().shutdown(m_handle, SHUT_RDWR);
  m_shutDown.store(true, std::memory_order_release);
  if (m_busy > 0) {
    m_closePending = true;
  } else {
    Winsock().closesocket(m_handle);
    m_handle = -1;
  }
}

// Shuts only the receive side: a waiting reader sees end of input and ReceiveSome reports
// WSAEINTR, while the handle stays open for sending.
void SocketObject::WakeReader() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_handle < 0) return;
  Winsock().shutdown(m_handle, SHUT_RD);
  m_shutDown.store(true, std::memory_order_release);
}

// The caller takes over the returned descriptor; the object afterwards behaves as having no
// socket.
int SocketObject::DetachHandle() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return std::exchange(m_handle, -1);
}

// A socket whose close is deferred already counts as closed.
bool SocketObject::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return m_handle >= 0 && !m_closePending;
}

int SocketObject::Handle() const {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return m_handle;
}

// Copies the Winsock error into this object's own last error; callers that Close afterwards keep
// the returned code and set it again, as Listen does.
int SocketObject::CaptureLastError() {
  int code = Winsock().WSAGetLastError();
  SetLastError(code);
  return code;
}

// Addresses are kept in host order; these two convert back to network order.
uint32_t SocketObject::PeerAddressNet() const { return htonl(m_peerAddress); }
uint32_t SocketObject::LocalAddressNet() const { return htonl(m_localAddress); }

// True for any 127.x.x.x peer (0x7F000001 >> 24 is 127) or a peer whose address equals this end's
// local address.
bool SocketObject::PeerIsThisMachine() const {
  if (m_peerAddress == kUnknownAddress) return false;
  return (m_peerAddress >> 24) == 127 || m_peerAddress == m_localAddress;
}

void SocketObject::ResetCounters() {
  m_received.store(0, std::memory_order_relaxed);
  m_sent.store(0, std::memory_order_relaxed);
}

// Either pointer may be null; the counters are 32-bit and wrap around after 4 GiB.
void SocketObject::Counters(uint32_t* received, uint32_t* sent) const {
  if (received) *received = m_received.load(std::memory_order_relaxed);
  if (sent) *sent = m_sent.load(std::memory_order_relaxed);
}

// Stores the address in host order; on failure m_localAddress is left as it was and
// kUnknownAddress is returned.
uint32_t SocketObject::LearnLocalAddress(int handle) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (Winsock().getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    CaptureLastError();
    return kUnknownAddress;
  }
  m_localAddress = ntohl(local.sin_addr.s_addr);
  return m_localAddress;
}

// Nagle stays on (TCP_NODELAY off), keep-alive on; the millisecond time-out is split for the
// timevals, so 1500 gives 1 s and 500000 µs. Results are not checked, and a closed socket makes
// this a no-op.
void SocketObject::ApplyOptions() {
  int h = AcquireHandle();
  if (h < 0) return;
  const WinsockApi& ws = Winsock();
  int off = 0, on = 1;
  ws.setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  ws.setsockopt(h, SOL_SOCKET, SO_OOBINLINE, &off, sizeof off);
  ws.setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ws.setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  timeval tv{};
  tv.tv_sec = m_timeout / 1000;
  tv.tv_usec = (m_timeout % 1000) * 1000;
  ws.setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ReleaseHandle();
}

// ---------------------------------------------------------------------------------------------
// Connection management

int SocketObject::Attach(int handle, uint32_t peerAddressHostOrder) {
  // A negative handle is turned away before anything is closed; otherwise the current connection
  // is replaced, and if the local address cannot be learned the new socket is closed again.
  if (handle < 0) return -1;
  Close();
  AdoptHandle(handle);
  m_peerAddress = peerAddressHostOrder;
  ApplyOptions();
  if (LearnLocalAddress(handle) == kUnknownAddress) {
    Close();
    return -1;
  }
  return 0;
}

// Replaces any current connection. The address is in network order; the connect runs non-blocking,
// its outcome is taken from WaitConnected and SO_ERROR, and on any failure the socket is closed
// with the error left as the last error.
int SocketObject::Connect(const uint32_t* addressNet, uint16_t port) {
  ClearLastError();
  if (!addressNet) {
    SetLastError(WSAEFAULT);
    return -1;
  }
  Close();
  const WinsockApi& ws = Winsock();
  int h = ws.socket(AF_INET, SOCK_STREAM, 0);
  if (h < 0) {
    CaptureLastError();
    return -1;
  }
  AdoptHandle(h);
  h = AcquireHandle();
  // Keeps the new descriptor counted busy for the whole connect, so a Disconnect from another
  // thread defers its close instead of closing the descriptor in use.
  if (h < 0) return -1;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = *addressNet;

  // Connect without blocking, then wait for the outcome within the time-out; a Disconnect from
  // another thread ends the wait at once.
  int on = 1;
  ws.ioctlsocket(h, FIONBIO, &on);
  int rc = ws.connect(h, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  int err = 0;
  if (rc != 0) {
    err = ws.WSAGetLastError();
    // WaitConnected's result is read as 0 for a time-out, below 0 for a failure or interruption,
    // and above 0 for readiness.
    if (err == WSAEINPROGRESS || err == WSAEWOULDBLOCK) {
      int w = WaitConnected();
      if (w == 0) {
        err = WSAETIMEDOUT;
      } else if (w < 0) {
        err = LastError() ? LastError() : WSAEINTR;
      } else {
        int soError = 0;
        socklen_t len = sizeof soError;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect as an errno
        // value, converted here to a Winsock code.
        if (ws.getsockopt(h, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        err = WsaErrorFromErrno(soError);
      }
    }
  }
  // Blocking mode is restored whatever the outcome, before the descriptor is released.
  int off = 0;
  ws.ioctlsocket(h, FIONBIO, &off);
  // A Disconnect meanwhile gives the connect up, whatever the shut-down socket reports (a reset for
  // a connect in progress): the caller tries no further address.
  if (WasShutDown()) err = WSAEINTR;
  ReleaseHandle();
  if (err != 0) {
    SetLastError(err);
    Close();
    return -1;
  }
  if (m_localAddress == kUnknownAddress) LearnLocalAddress(h);
  // Stored in host order, as Attach stores the peer it is given.
  m_peerAddress = ntohl(*addressNet);
  ApplyOptions();
  return 0;
}

int SocketObject::ConnectAddress(uint32_t addressNet, uint16_t port) {
  return Connect(&addressNet, port);
}

// Deadline used for host lookups: with the default 300000 ms, five minutes from now.
std::chrono::steady_clock::time_point SocketObject::WaitEnd() const {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeout);
}

// A dotted IPv4 literal is returned as its single address without any lookup; other names go to
// LookupHostWithin, which GoOnWaiting can cut short. Results are in network order; a null or empty
// name fails with WSAHOST_NOT_FOUND.
int SocketObject::LookupHost(const char* host, std::vector<uint32_t>& addressesNet) {
  ClearLastError();
  addressesNet.clear();
  if (!host || !*host) {
    SetLastError(WSAHOST_NOT_FOUND);
    return -1;
  }
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    addressesNet.push_back(dotted.s_addr);
    return 0;
  }
  int error = 0;
  if (LookupHostWithin(host, WaitEnd(), [this] { return GoOnWaiting(); }, addressesNet, &error) != 0) {
    SetLastError(error);
    return -1;
  }
  return 0;
}

// Addresses are tried in order until one connects; a WSAEINTR failure, or GoOnWaiting returning
// false, ends the attempts, and otherwise the last error is that of the last address tried.
int SocketObject::ConnectAny(const std::vector<uint32_t>& addressesNet, uint16_t port) {
  if (addressesNet.empty()) {
    SetLastError(WSAHOST_NOT_FOUND);
    return -1;
  }
  for (const uint32_t address : addressesNet) {
    if (!GoOnWaiting()) {
      SetLastError(WSAEINTR);
      return -1;
    }
    if (ConnectAddress(address, port) == 0) return 0;
    if (LastError() == WSAEINTR) break;  // given up: no further address is tried
  }
  return -1;
}

int SocketObject::ConnectHost(const char* host, uint16_t port) {
  std::vector<uint32_t> addresses;
  if (LookupHost(host, addresses) != 0) return -1;
  return ConnectAny(addresses, port);
}

// ---------------------------------------------------------------------------------------------
// Waiting, sending and receiving

int SocketObject::PollHandle(short events, uint32_t timeoutMs) {
  // Returns 1 when any of the events (or a hang-up or error, as poll reports them) is signalled, 0
  // on time-out and -1 on failure. The deadline is fixed once, so a retry after an interruption
  // waits only the time left, and a shut-down socket is not retried.
  int h = AcquireHandle();
  if (h < 0) return -1;
  const WinsockApi& ws = Winsock();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int result;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{h, events, 0};
    // poll takes an int, so a very long time-out is clamped to INT_MAX milliseconds.
    int n = ws.poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (n > 0) {
      result = 1;
      break;
    }
    if (n == 0) {
      result = 0;
      break;
    }
    int err = ws.WSAGetLastError();
    if (err == WSAEINTR && !WasShutDown()) continue;
    SetLastError(err);
    result = -1;
    break;
  }
  ReleaseHandle();
  return result;
}

int SocketObject::WaitReadable() { return PollHandle(POLLIN, m_timeout); }

// POLLRDHUP also wakes the wait when the peer shuts down its sending side.
int SocketObject::WaitReadableEvent() { return PollHandle(POLLIN | POLLRDHUP, m_timeout); }

// Returns 0 both when nothing is queued and when the socket is closed or the query fails.
uint32_t SocketObject::BytesAvailable() {
  int h = AcquireHandle();
  if (h < 0) return 0;
  int n = 0;
  if (Winsock().ioctlsocket(h, FIONREAD, &n) != 0 || n < 0) n = 0;
  ReleaseHandle();
  return static_cast<uint32_t>(n);
}

// Counts bytes queued in the kernel plus those already buffered here.
uint32_t SocketObject::PendingBytes() { return BytesAvailable() + m_readBuffer.GetPending(); }

// Negative once the line is overdue: with a 300000 ms time-out and 300500 ms spent it gives -500.
int64_t SocketObject::LineTimeLeft() const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Steady() - m_lineStart).count();
  return static_cast<int64_t>(m_timeout) - spent;
}

// Never returns 0: the result is a byte count above zero, or -1 with WSAETIMEDOUT, WSAEDISCON for
// a peer's close or WSAEINTR for this side's shut-down. Within a line, the wait is bounded by the
// line's remaining time, never more than m_timeout.
int SocketObject::ReceiveSome(void* buffer, uint32_t length) {
  if (BytesAvailable() == 0) {
    int w;
    if (m_lineDeadline) {
      // Within a line, the wait ends with the line's time.
      const int64_t left = LineTimeLeft();
      w = left <= 0 ? 0
                    : PollHandle(GetWinsockLevel() >= 2 ? (POLLIN | POLLRDHUP) : POLLIN,
                                 static_cast<uint32_t>(std::min<int64_t>(left, m_timeout)));
    } else {
      w = GetWinsockLevel() >= 2 ? WaitReadableEvent() : WaitReadable();
    }
    if (w <= 0) {
      if (w == 0) SetLastError(WSAETIMEDOUT);
      return -1;
    }
  }
  // Bytes of a line whose time is up are not taken, however they came.
  if (m_lineDeadline) {
    // Arrival time of these bytes, which ConsumeInput uses to start the next line's clock.
    m_receivedAt = Clock::Steady();
    if (LineTimeLeft() <= 0) {
      SetLastError(WSAETIMEDOUT);
      return -1;
    }
  }
  int h = AcquireHandle();
  if (h < 0) return -1;
  ssize_t n;
  do {
    n = Winsock().recv(h, buffer, length, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR && !WasShutDown());
  if (n < 0) CaptureLastError();
  ReleaseHandle();
  if (n < 0) return -1;
  if (n == 0) {
    // Orderly close by the peer, or our own shut-down.
    SetLastError(WasShutDown() ? WSAEINTR : WSAEDISCON);
    return -1;
  }
  m_received.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
  return static_cast<int>(n);
}

// Sends the whole range with non-blocking sends; on would-block it waits for room at most the next
// delay of SendRetryDelays, a time-out simply retrying. The retry count is never reset within a
// call, so ten waits in all are allowed. Returns the size of the last send, or 0 for an empty
// range.
int SocketObject::SendAll(const void* data, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  int last = 0;
  unsigned retry = 0;
  while (done < length) {
    // The handle is taken per send, so a Close between chunks stops the loop with -1.
    int h = AcquireHandle();
    if (h < 0) return -1;
    ssize_t n = Winsock().send(h, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    int err = n < 0 ? Winsock().WSAGetLastError() : 0;
    ReleaseHandle();
    if (n >= 0) {
      done += static_cast<uint32_t>(n);
      m_sent.fetch_add(static_cast<uint32_t>(n), std::memory_order_relaxed);
      last = static_cast<int>(n);
      continue;
    }
    if (err == WSAEINTR && !WasShutDown()) continue;
    SetLastError(err);
    if (err != WSAEWOULDBLOCK || retry >= sizeof SendRetryDelays / sizeof SendRetryDelays[0])
      return -1;
    // The peer is not taking data: wait for room, at most the next delay of the table.
    if (PollHandle(POLLOUT, SendRetryDelays[retry++]) < 0) return -1;
  }
  // This is the size of the final send only: 10000 bytes sent as 8192 and 1808 return 1808;
  // callers test only for a negative result.
  return last;
}

// The buffer is emptied even when sending fails, so unsent bytes are dropped rather than retried.
int SocketObject::FlushWriteBuffer() {
  uint32_t pending = m_writeBuffer.GetPending();
  if (pending == 0) return 0;
  int r = SendAll(m_writeBuffer.GetReadPointer(), pending);
  m_writeBuffer.Reset();
  return r;
}

int SocketObject::Flush() { return FlushWriteBuffer(); }

// Data larger than the buffer's capacity is sent at once after the buffered bytes, keeping the
// order; smaller data is only copied in and goes out when the buffer fills or Flush is called. A
// null pointer writes nothing and returns 0.
int SocketObject::Write(const void* data, uint32_t length) {
  if (!data) return 0;
  if (length > m_writeBuffer.GetCapacity()) {
    if (FlushWriteBuffer() < 0) return -1;
    return SendAll(data, length) < 0 ? -1 : 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (m_writeBuffer.IsFull() && FlushWriteBuffer() < 0) return -1;
    uint32_t n = std::min(length, m_writeBuffer.GetFree());
    std::memcpy(m_writeBuffer.GetWritePointer(), p, n);
    m_writeBuffer.AddFilled(n);
    p += n;
    length -= n;
  }
  return 0;
}

// Returns 0 only when the buffer has no free room, since ReceiveSome never returns 0.
int SocketObject::FillReadBuffer() {
  uint32_t space = m_readBuffer.GetFree();
  if (space == 0) return 0;
  int n = ReceiveSome(m_readBuffer.GetWritePointer(), space);
  if (n < 0) return -1;
  m_readBuffer.AddFilled(static_cast<uint32_t>(n));
  return n;
}

// Serves buffered bytes first and refills when the buffer is empty; once the rest of the request
// exceeds the buffer's capacity, one receive goes straight into the caller's memory and the total
// so far is returned, so the result can be short.
int SocketObject::Read(void* buffer, uint32_t length) {
  if (length == 0) return 0;
  if (!buffer) return -1;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t delivered = 0;
  for (;;) {
    if (m_readBuffer.GetPending() == 0) {
      int r = FillReadBuffer();
      if (r < 0) return -1;
      if (r == 0) return static_cast<int>(delivered);
    }
    uint32_t n = std::min(m_readBuffer.GetPending(), length - delivered);
    std::memcpy(out + delivered, m_readBuffer.GetReadPointer(), n);
    m_readBuffer.Consume(n);
    delivered += n;
    if (delivered == length) return static_cast<int>(length);
    if (length - delivered > m_readBuffer.GetCapacity()) {
      int r = ReceiveSome(out + delivered, length - delivered);
      if (r < 0) return -1;
      return static_cast<int>(delivered + static_cast<uint32_t>(r));
    }
  }
}

// Repeats Read until all bytes are in; any error or zero result fails the whole read with -1.
int SocketObject::ReadExact(void* buffer, uint32_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < length) {
    int r = Read(out + got, length - got);
    if (r <= 0) return -1;
    got += static_cast<uint32_t>(r);
  }
  return 0;
}

int SocketObject::WriteBytes(const void* data, uint32_t length) { return Write(data, length); }
int SocketObject::ReadBytes(void* buffer, uint32_t length) { return Read(buffer, length); }
int SocketObject::ReadBytesExact(void* buffer, uint32_t length) { return ReadExact(buffer, length); }

// ---------------------------------------------------------------------------------------------
// Integers

int SocketObject::WriteUInt32(uint32_t v) {
  // Most significant byte first: 0x01020304 goes out as 01 02 03 04.
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return Write(b, 4) < 0 ? -1 : 0;
}
int SocketObject::WriteUInt16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  return Write(b, 2) < 0 ? -1 : 0;
}
int SocketObject::WriteUInt8(uint8_t v) { return Write(&v, 1) < 0 ? -1 : 0; }
int SocketObject::WriteInt32(int32_t v) { return WriteUInt32(static_cast<uint32_t>(v)); }
int SocketObject::WriteInt16(int16_t v) { return WriteUInt16(static_cast<uint16_t>(v)); }
int SocketObject::WriteInt8(int8_t v) { return WriteUInt8(static_cast<uint8_t>(v)); }

int SocketObject::ReadUInt32(uint32_t& v) {
  uint8_t b[4];
  if (ReadExact(b, 4) < 0) return -1;
  v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  return 0;
}
int SocketObject::ReadUInt16(uint16_t& v) {
  uint8_t b[2];
  if (ReadExact(b, 2) < 0) return -1;
  v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 0;
}
int SocketObject::ReadUInt8(uint8_t& v) { return ReadExact(&v, 1); }
// Reinterprets the unsigned value, so 0xFFFFFFFF reads as -1.
int SocketObject::ReadInt32(int32_t& v) {
  uint32_t u;
  if (ReadUInt32(u) < 0) return -1;
  v = static_cast<int32_t>(u);
  return 0;
}
int SocketObject::ReadInt16(int16_t& v) {
  uint16_t u;
  if (ReadUInt16(u) < 0) return -1;
  v = static_cast<int16_t>(u);
  return 0;
}
int SocketObject::ReadInt8(int8_t& v) {
  uint8_t u;
  if (ReadUInt8(u) < 0) return -1;
  v = static_cast<int8_t>(u);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Lengths, texts and lines

int SocketObject::WriteLength(uint16_t n) {
  // Below 128 one byte; 128 to 255 as 0x81 and the byte; larger as 0x82 and two bytes high first.
  // 200 gives 81 C8, 1000 gives 82 03 E8.
  if (n < 128) return WriteUInt8(static_cast<uint8_t>(n));
  if (n < 256) {
    uint8_t b[2] = {0x81, static_cast<uint8_t>(n)};
    return Write(b, 2) < 0 ? -1 : 0;
  }
  uint8_t b[3] = {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return Write(b, 3) < 0 ? -1 : 0;
}

// Any first byte other than 0x81 and 0x82, 0x80 and 0x83 to 0xFF included, is the length itself,
// so n never exceeds 65535.
int SocketObject::ReadLength(uint32_t& n) {
  uint8_t b;
  if (ReadUInt8(b) < 0) return -1;
  if (b == 0x82) {
    uint16_t v;
    if (ReadUInt16(v) < 0) return -1;
    n = v;
  } else if (b == 0x81) {
    uint8_t v;
    if (ReadUInt8(v) < 0) return -1;
    n = v;
  } else {
    n = b;
  }
  return 0;
}

int SocketObject::WriteString(const char* text) {
  // A null pointer goes out as the empty text, a single zero length byte.
  return WriteString(text ? std::string_view(text) : std::string_view());
}

int SocketObject::WriteString(std::string_view text) {
  // Lengths are 16-bit on the wire: a longer text goes as its first (length mod 65536) bytes.
  uint16_t n = static_cast<uint16_t>(text.size() & 0xFFFF);
  if (WriteLength(n) < 0) return -1;
  if (n == 0) return 0;
  return Write(text.data(), n) < 0 ? -1 : 0;
}

// On an empty text or any failure *text is null; otherwise the caller frees it with free. n + 1
// cannot overflow, as n is at most 65535.
int SocketObject::ReadString(char** text) {
  *text = nullptr;
  uint32_t n;
  if (ReadLength(n) < 0) return -1;
  if (n == 0) return 0;
  char* t = static_cast<char*>(std::malloc(n + 1));
  if (!t) return -1;
  if (ReadExact(t, n) < 0) {
    std::free(t);
    return -1;
  }
  t[n] = 0;
  *text = t;
  return 0;
}

int SocketObject::ReadString(std::string& text) {
  char* t = nullptr;
  if (ReadString(&t) < 0) return -1;
  // The copy stops at the first zero byte, so a text carrying one arrives cut short here.
  text.assign(t ? t : "");
  std::free(t);
  return 0;
}

int SocketObject::WriteWideString(const char16_t* text) {
  return WriteWideString(text ? std::u16string_view(text) : std::u16string_view());
}

// The length counts 16-bit units; each unit goes low byte first, unlike the integers, so u'A'
// (0x0041) is sent as 41 00.
int SocketObject::WriteWideString(std::u16string_view text) {
  uint16_t n = static_cast<uint16_t>(text.size() & 0xFFFF);
  if (WriteLength(n) < 0) return -1;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t b[2] = {static_cast<uint8_t>(text[i]), static_cast<uint8_t>(text[i] >> 8)};
    if (Write(b, 2) < 0) return -1;
  }
  return 0;
}

// Each unit is rebuilt low byte first, matching WriteWideString; the caller frees the result with
// free.
int SocketObject::ReadWideString(char16_t** text) {
  *text = nullptr;
  uint32_t n;
  if (ReadLength(n) < 0) return -1;
  if (n == 0) return 0;
  char16_t* t = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (!t) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b[2];
    if (ReadExact(b, 2) < 0) {
      std::free(t);
      return -1;
    }
    t[i] = static_cast<char16_t>(b[0] | (b[1] << 8));
  }
  t[n] = 0;
  *text = t;
  return 0;
}

int SocketObject::ReadWideString(std::u16string& text) {
  char16_t* t = nullptr;
  if (ReadWideString(&t) < 0) return -1;
  text.assign(t ? t : u"");
  std::free(t);
  return 0;
}

int SocketObject::WriteText(const char* text, bool flush) {
  // Raw bytes with no length prefix; a null or empty text writes nothing, and the flush happens
  // only when asked for.
  if (text && *text && Write(text, static_cast<uint32_t>(std::strlen(text))) < 0) return -1;
  if (flush) return Flush() < 0 ? -1 : 0;
  return 0;
}

bool CommandLineRefused(const char* line, int n) {
  // Refuses over-long lines and any line holding a zero byte or a CR among its first n bytes; an
  // empty line or a read error is not refused here.
  if (n == kReadLineTooLong) return true;
  if (n <= 0) return false;
  const size_t length = static_cast<size_t>(n);
  return std::memchr(line, 0, length) != nullptr || std::memchr(line, '\r', length) != nullptr;
}

int SocketObject::ReadLine(char* buffer, int size) {
  // A buffer under two bytes cannot hold a byte and its terminator: nothing is read and 0 is
  // returned.
  if (size < 2) {
    if (size == 1) buffer[0] = 0;
    return 0;
  }
  // The whole line must arrive within m_timeout of this moment, not each byte within it.
  m_lineStart = Clock::Steady();
  m_lineDeadline = true;
  const int result = ReadLineWithin(buffer, size);
  m_lineDeadline = false;
  m_lineOpen = false;
  return result;
}

int SocketObject::ReadLineWithin(char* buffer, int size) {
  // The LF or CR LF ending is not stored and the buffer is terminated on every path, errors
  // included; BS and DEL remove the byte before them. An over-long line is read to its end, keeps
  // its first size - 1 bytes and returns kReadLineTooLong.
  int count = 0;
  bool tooLong = false;
  for (;;) {
    uint8_t b;
    if (ReadUInt8(b) < 0) {
      buffer[count] = 0;
      return -1;
    }
    if (b == '\n') break;
    if (b == '\r') {
      // CR LF ends the line (the pair may be split across reads); a bare CR is a byte of the line.
      if (m_readBuffer.GetPending() == 0 && FillReadBuffer() < 0) {
        buffer[count] = 0;
        return -1;
      }
      // The byte after the CR is only peeked, so after a bare CR it is read again as the next byte
      // of the line.
      if (m_readBuffer.GetPending() > 0 && *m_readBuffer.GetReadPointer() == '\n') {
        m_readBuffer.Consume(1);
        break;
      }
    }
    if (tooLong) continue;  // the rest of an over-long line is dropped
    if (b == 8 || b == 127) {
      // A bare CR stays: the line that held one is refused whatever followed it.
      if (count > 0 && buffer[count - 1] != '\r') --count;
      continue;
    }
    if (count < size - 1)
      buffer[count++] = static_cast<char>(b);
    else
      tooLong = true;
  }
  buffer[count] = 0;
  return tooLong ? kReadLineTooLong : count;
}

int SocketObject::PeekInput(const uint8_t** data) {
  // The line clock starts on the first peek and is reset here only after ReadLine; afterwards
  // ConsumeInput moves it on at each LF.
  if (!m_lineOpen) {
    m_lineStart = m_receivedAt = Clock::Steady();
    m_lineOpen = true;
  }
  if (m_readBuffer.GetPending() == 0) {
    m_lineDeadline = true;
    const int n = FillReadBuffer();
    m_lineDeadline = false;
    // Fails only when nothing could be buffered; otherwise the caller sees every buffered byte and
    // takes them with ConsumeInput.
    if (n <= 0) return -1;
  }
  *data = m_readBuffer.GetReadPointer();
  return static_cast<int>(m_readBuffer.GetPending());
}

void SocketObject::ConsumeInput(uint32_t n) {
  // Bytes already waiting when an LF is consumed count against the next line's time: its clock
  // starts at their arrival, not at this call.
  n = std::min(n, m_readBuffer.GetPending());
  // An LF ends a line: the next one began when the bytes after it arrived.
  if (std::memchr(m_readBuffer.GetReadPointer(), '\n', n)) m_lineStart = m_receivedAt;
  m_readBuffer.Consume(n);
}

// ---------------------------------------------------------------------------------------------
// SocketServer

int SocketServer::Listen(uint16_t port, uint32_t addressHostOrder) {
  // Replaces any open socket and binds to the host-order address and port; with port 0 the system
  // picks one, and m_localPort records the port actually bound. On failure the error code survives
  // the Close.
  ClearLastError();
  Close();
  const WinsockApi& ws = Winsock();
  int h = ws.socket(AF_INET, SOCK_STREAM, 0);
  if (h < 0) {
    CaptureLastError();
    return -1;
  }
  AdoptHandle(h);
  // Address reuse must be set before bind, so that a restarted listener is not refused for the
  // connections of its predecessor that linger in TIME_WAIT (a live listener still refuses).
  int on = 1;
  ws.setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(addressHostOrder);
  if (ws.bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ws.listen(h, ListenBacklog) != 0) {
    int err = CaptureLastError();
    Close();
    SetLastError(err);
    return -1;
  }
  ApplyOptions();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (ws.getsockname(h, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int err = CaptureLastError();
    Close();
    SetLastError(err);
    return -1;
  }
  m_localAddress = ntohl(local.sin_addr.s_addr);
  m_localPort = ntohs(local.sin_port);
  return 0;
}

// Accept gets each connection object from here.
SocketObject* SocketServer::CreateConnection() { return new SocketObject(); }

// Interrupted or aborted accepts are retried; a stopped listener fails with WSAEINTR. A peer
// refused by the filter is closed and null is returned with the last error 0, which tells a
// refusal from a failure.
SocketObject* SocketServer::Accept(AdmissionCheck* filter) {
  int h = AcquireHandle();
  if (h < 0) return nullptr;
  ClearLastError();
  const WinsockApi& ws = Winsock();
  sockaddr_in peer{};
  socklen_t len;
  int c;
  for (;;) {
    len = sizeof peer;
    c = ws.accept(h, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c >= 0) break;
    int err = ws.WSAGetLastError();
    if (WasShutDown()) err = WSAEINTR;  // the listener was stopped under us
    else if (err == WSAEINTR || err == WSAECONNABORTED) continue;
    SetLastError(err);
    ReleaseHandle();
    return nullptr;
  }
  if (m_localAddress == 0 || m_localAddress == kUnknownAddress) LearnLocalAddress(h);
  ReleaseHandle();

  uint32_t peerHost = ntohl(peer.sin_addr.s_addr);
  if (filter && !filter->Check(peerHost)) {
    ws.closesocket(c);
    SetLastError(0);
    return nullptr;
  }
  SocketObject* conn = CreateConnection();
  if (!conn) {
    ws.closesocket(c);
    return nullptr;
  }
  if (conn->Attach(c, peerHost) < 0) {
    SetLastError(conn->LastError());
    // The connection is disposed of through Release, after its error has been copied to the
    // listener.
    conn->Release();
    return nullptr;
  }
  return conn;
}

// ---------------------------------------------------------------------------------------------
// Composite items

int SocketWriteSystemTime(SocketObject* s, const SYSTEMTIME& t) {
  // Eight 16-bit fields, high byte first, 16 bytes in all; SocketReadSystemTime reads them back in
  // the same order.
  const uint16_t f[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                         t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
  for (uint16_t v : f)
    if (s->WriteUInt16(v) < 0) return -1;
  return 0;
}

int SocketReadSystemTime(SocketObject* s, SYSTEMTIME& t) {
  uint16_t* f[8] = {&t.wYear, &t.wMonth,  &t.wDayOfWeek, &t.wDay,
                    &t.wHour, &t.wMinute, &t.wSecond,    &t.wMilliseconds};
  for (uint16_t* v : f)
    if (s->ReadUInt16(*v) < 0) return -1;
  return 0;
}

// A null text is sent as the empty text.
int SocketWriteStringPair(SocketObject* s, const char* first, const char* second) {
  if (s->WriteString(first) < 0) return -1;
  return s->WriteString(second);
}

int SocketWriteMailAddress(SocketObject* s, const char* localPart, const char* host) {
  return SocketWriteStringPair(s, localPart ? localPart : "", host ? host : "");
}

int SocketReadMailAddress(SocketObject* s, std::string& localPart, std::string& host) {
  if (s->ReadString(localPart) < 0) return -1;
  return s->ReadString(host);
}

// The count goes first, then each name followed by its value when values is given; with names null
// every name is sent empty. The reader must be told separately whether values follow.
int SocketWriteStringTable(SocketObject* s, uint32_t count, const char* const* names,
                           const char* const* values) {
  if (s->WriteUInt32(count) < 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (s->WriteString(names ? names[i] : nullptr) < 0) return -1;
    if (values && s->WriteString(values[i]) < 0) return -1;
  }
  return 0;
}

// Null arrays are skipped; free also accepts the null entries that empty texts leave.
void SocketFreeStringTable(uint32_t count, char** names, char** values) {
  for (uint32_t i = 0; i < count; ++i) {
    if (names) std::free(names[i]);
    if (values) std::free(values[i]);
  }
  std::free(names);
  std::free(values);
}

// Outputs are cleared first. A count above kMaxStringTableCount is refused; with count 0 the call
// succeeds with null arrays. Empty texts arrive as null entries, and values stays null unless
// withValues is set. The caller frees the result with SocketFreeStringTable.
int SocketReadStringTable(SocketObject* s, bool withValues, uint32_t& count, char**& names,
                          char**& values) {
  count = 0;
  names = nullptr;
  values = nullptr;
  uint32_t n;
  if (s->ReadUInt32(n) < 0) return -1;
  if (n > kMaxStringTableCount) return -1;
  // The arrays grow with the entries that actually arrive, so a large announced count costs
  // nothing until its entries are sent.
  uint32_t capacity = 0, done = 0;
  char** nm = nullptr;
  char** vl = nullptr;
  auto fail = [&]() {
    SocketFreeStringTable(done, nm, vl);
    return -1;
  };
  while (done < n) {
    if (done == capacity) {
      // Room grows 64, 128, 256 and so on, never past n: an announced count of 100 grows 64 and
      // then 100.
      uint32_t next = std::min<uint32_t>(n, capacity ? capacity * 2 : 64);
      char** a = static_cast<char**>(std::realloc(nm, next * sizeof(char*)));
      if (!a) return fail();
      nm = a;
      if (withValues) {
        char** b = static_cast<char**>(std::realloc(vl, next * sizeof(char*)));
        if (!b) return fail();
        vl = b;
      }
      capacity = next;
    }
    // The slot is nulled and counted before its read, so fail() also frees a slot whose read
    // failed.
    nm[done] = nullptr;
    if (vl) vl[done] = nullptr;
    ++done;
    if (s->ReadString(&nm[done - 1]) < 0) return fail();
    if (withValues && s->ReadString(&vl[done - 1]) < 0) return fail();
  }
  count = n;
  names = nm;
  values = vl;
  return 0;
}
