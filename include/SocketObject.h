// SocketObject: the one TCP endpoint of the system. A counted object over one IPv4 stream socket
// with an 8192-byte read buffer, a 1452-byte write buffer, a time-out in milliseconds, byte
// counters and the binary encoding of the administration link (big-endian integers, compact
// lengths, 8-bit and UTF-16LE texts). SocketServer adds listening and accepting.
//
// Threads: one thread uses a socket at a time. Any other thread may call Disconnect (or
// WakeReader) to end a blocking read, wait, connect or accept at once: the socket is shut down
// under the user, and its descriptor is closed only when no call is inside it any more, so a
// descriptor number is never closed under a running call nor reused by accident.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "SmartPointer.h"
#include "WinsockApi.h"
#include "SystemTime.h"

// Time-out in milliseconds given to every new SocketObject (300000 until the settings are applied,
// then the setting TCPTimeOut). Sockets made earlier keep theirs.
extern std::atomic<uint32_t> DefaultSocketTimeout;

// Waits used while a send would block (each used once within one SendAll); a wait ends early when
// the socket becomes writable. Sum: 14.3 seconds.
extern uint32_t SendRetryDelays[10];

// ReadLine's result for a line longer than the buffer: the whole line was consumed, the buffer
// holds its first size - 1 characters, and the caller should refuse it as one line.
constexpr int kReadLineTooLong = -2;

// True when a line ReadLine gave (result n) may not be taken as a command: it did not fit
// (kReadLineTooLong), or it holds a NUL byte or a bare CR, either of which another reader of the
// same bytes may take for the line's end, so that acting on the text could act on a wrong argument.
bool CommandLineRefused(const char* line, int n);

// Upper bound on the entry count of a text table read from a peer.
constexpr uint32_t kMaxStringTableCount = 1u << 20;

// A fixed-capacity byte buffer with a fill mark and a consume mark.
class FiniteBuffer {
 public:
  explicit FiniteBuffer(uint32_t capacity);
  ~FiniteBuffer();
  FiniteBuffer(const FiniteBuffer&) = delete;
  FiniteBuffer& operator=(const FiniteBuffer&) = delete;

  uint32_t GetCapacity() const { return m_capacity; }
  uint32_t GetPending() const { return m_fill - m_consume; }
  uint32_t GetFree() const { return m_capacity - m_fill; }
  uint8_t* GetWritePointer() { return m_data + m_fill; }
  void Reset() { m_fill = m_consume = 0; }
  uint8_t* GetData() { return m_data; }
  bool IsFull() const { return m_fill == m_capacity; }
  void Consume(uint32_t n);
  void AddFilled(uint32_t n);
  uint8_t* GetReadPointer() { return m_data + m_consume; }

 private:
  uint32_t m_capacity;
  uint32_t m_fill = 0;
  uint32_t m_consume = 0;
  uint8_t* m_data;
};

// The admission test a listener offers each accepted peer (the IP filter lists implement it).
class AdmissionCheck {
 public:
  virtual ~AdmissionCheck() = default;
  // True when the peer (IPv4 address in host order) may connect.
  virtual bool Check(uint32_t peerAddressHostOrder) = 0;
};

class SocketObject : public SmartPointer {
 public:
  static constexpr uint32_t kReadBufferSize = 8192;
  static constexpr uint32_t kWriteBufferSize = 1452;
  static constexpr uint32_t kUnknownAddress = 0xFFFFFFFFu;

  SocketObject();
  ~SocketObject() override;
  // Runs when the last reference goes: closes the socket.
  void Shutdown() override;

  // Connection management. Addresses: "Net" = network order, otherwise host order.
  virtual int Attach(int handle, uint32_t peerAddressHostOrder);
  virtual int DetachHandle();
  virtual int Connect(const uint32_t* addressNet, uint16_t port);
  virtual int ConnectAddress(uint32_t addressNet, uint16_t port);
  // Looks the host name up (a dotted address is taken as it is) and connects to its addresses in
  // turn. The lookup and each connect end by WaitEnd, and when GoOnWaiting answers false
  // (LastError WSAEINTR); LastError says what failed (HostLookup.h for the lookup's codes).
  virtual int ConnectHost(const char* host, uint16_t port);
  // ConnectHost's two steps: the addresses of the host (network order; 0 or -1), then a connect to
  // each in turn until one answers, a connect is given up or there is none left (0 or -1).
  int LookupHost(const char* host, std::vector<uint32_t>& addressesNet);
  int ConnectAny(const std::vector<uint32_t>& addressesNet, uint16_t port);

  // Integers, big-endian on the wire. Each gives 0 or -1.
  virtual int WriteInt32(int32_t v);
  virtual int WriteInt16(int16_t v);
  virtual int WriteInt8(int8_t v);
  virtual int WriteUInt32(uint32_t v);
  virtual int WriteUInt16(uint16_t v);
  virtual int WriteUInt8(uint8_t v);
  virtual int ReadUInt32(uint32_t& v);
  virtual int ReadUInt16(uint16_t& v);
  virtual int ReadUInt8(uint8_t& v);
  virtual int ReadInt32(int32_t& v);
  virtual int ReadInt16(int16_t& v);
  virtual int ReadInt8(int8_t& v);

  // Raw bytes: WriteBytes is Write, ReadBytes is Read, ReadBytesExact is ReadExact.
  virtual int WriteBytes(const void* data, uint32_t length);
  virtual int ReadBytes(void* buffer, uint32_t length);
  virtual int ReadBytesExact(void* buffer, uint32_t length);

  // Writes the text's bytes (no NUL; nothing for null or empty), then flushes when asked.
  virtual int WriteText(const char* text, bool flush);
  // Reads one line into buffer (NUL-terminated). LF ends a line, and so does CR LF (also split
  // across reads); a bare CR (one not followed by LF) ends nothing: it is kept in the line, so any CR
  // in a stored line came bare (CommandLineRefused). Backspace and DEL remove the last character,
  // never a kept CR. Result: characters stored, 0 for size below 2, -1 on a read failure, or
  // kReadLineTooLong when the line did not fit (it is consumed to its end all the same).
  // The whole line must arrive within the time-out, counted from the call: a peer that trickles
  // bytes fails the read (WSAETIMEDOUT) once the line's time is up, however often bytes come.
  virtual int ReadLine(char* buffer, int size);
  // Input for a reader that parses the bytes itself (an SMTP DATA transfer), under the same
  // deadline per line as ReadLine: the bytes waiting in the read buffer (read from the socket
  // when none wait) through data, their count, or -1 on a read failure. ConsumeInput takes the
  // first n of them; an LF among them ends a line, and the next line's time starts when the bytes
  // after it arrived. The first line's time starts with the first PeekInput after a ReadLine.
  int PeekInput(const uint8_t** data);
  void ConsumeInput(uint32_t n);
  // For a reader of answers that sent a request: a new line's time starts at `start` (a reading of
  // Clock::Steady), however long the request took to send; the next PeekInput counts from there.
  void BeginLine(Clock::SteadyTime start) {
    m_lineStart = m_receivedAt = start;
    m_lineOpen = true;
  }

  // Texts after a compact length. A null text is sent as length 0; a text read with length 0 is
  // null. Texts read into a char* / char16_t* are malloc'd (the caller frees them).
  virtual int WriteString(const char* text);
  int WriteString(std::string_view text);
  virtual int ReadString(char** text);
  int ReadString(std::string& text);
  // Wide texts: the count of UTF-16 units, then each unit low byte first.
  virtual int WriteWideString(const char16_t* text);
  int WriteWideString(std::u16string_view text);
  virtual int ReadWideString(char16_t** text);
  int ReadWideString(std::u16string& text);
  // Compact length: < 128 one byte; < 256 0x81 n; else 0x82 hi lo.
  virtual int WriteLength(uint16_t n);
  virtual int ReadLength(uint32_t& n);

  virtual uint32_t PendingBytes();
  virtual int Flush();
  // Owner thread: closes the socket, forgets both addresses and empties both buffers.
  virtual void Close();
  // Any thread: ends reading; a wait or read in progress returns at once. The socket stays
  // usable for sending.
  virtual void WakeReader();
  // Any thread: shuts the connection down; a call blocked in it fails at once. The descriptor is
  // closed as soon as no call is inside it.
  virtual void Disconnect();
  virtual bool IsOpen() const;
  virtual int Handle() const;
  virtual int LastError() const { return m_lastError.load(std::memory_order_relaxed); }
  virtual void ClearLastError() { m_lastError.store(0, std::memory_order_relaxed); }
  virtual void SetTag(uint32_t tag) { m_tag = tag; }
  virtual uint32_t Tag() const { return m_tag; }
  static int SafeHandle(const SocketObject* socket) { return socket ? socket->Handle() : -1; }
  virtual uint32_t PeerAddressNet() const;
  virtual uint32_t PeerAddress() const { return m_peerAddress; }
  virtual uint32_t LocalAddressNet() const;
  // A connection from this machine: its peer is a loopback address (127.0.0.0/8) or the connection's
  // own local address.
  bool PeerIsThisMachine() const;
  uint32_t LocalAddress() const { return m_localAddress; }
  virtual void ResetCounters();
  virtual void Counters(uint32_t* received, uint32_t* sent) const;
  virtual int CaptureLastError();

  virtual int SendAll(const void* data, uint32_t length);
  virtual int ReceiveSome(void* buffer, uint32_t length);
  virtual int Write(const void* data, uint32_t length);
  virtual int Read(void* buffer, uint32_t length);
  virtual int ReadExact(void* buffer, uint32_t length);
  virtual int FlushWriteBuffer();
  virtual int FillReadBuffer();
  virtual uint32_t BytesAvailable();
  virtual int WaitReadable();
  virtual int WaitReadableEvent();
  virtual void ApplyOptions();

  uint32_t Timeout() const { return m_timeout; }
  void SetTimeout(uint32_t ms) { m_timeout = ms; }
  // The owner's check for ConnectHost: asked between the slices of the name lookup and before each
  // address, false gives the connect up (LastError WSAEINTR), as a stop or a session's end does
  // where no socket is open yet for Disconnect to wake. Set before the connect.
  void SetGoOn(std::function<bool()> goOn) { m_goOn = std::move(goOn); }
  void SetLastError(int code) { m_lastError.store(code, std::memory_order_relaxed); }

 protected:
  // Takes the descriptor for one call (-1 with WSAENOTSOCK recorded when none is open) and gives
  // it back; a Disconnect that came meanwhile closes it on the way out.
  int AcquireHandle();
  void ReleaseHandle();
  // Adopts a new descriptor (owner thread); the previous one must be closed.
  void AdoptHandle(int handle);
  // Closes the descriptor (owner thread or when no call is inside).
  void CloseHandle();
  // True once Disconnect or WakeReader has shut the socket down.
  bool WasShutDown() const { return m_shutDown.load(std::memory_order_acquire); }
  int PollHandle(short events, uint32_t timeoutMs);
  uint32_t LearnLocalAddress(int handle);
  // The end of a name lookup that starts now: the time-out from now (a socket with a deadline of its
  // own may end it sooner).
  virtual std::chrono::steady_clock::time_point WaitEnd() const;
  // Asked between the slices of a name lookup and before each address: false gives the connect up.
  // The base socket asks the owner's check (SetGoOn), if any.
  virtual bool GoOnWaiting() { return !m_goOn || m_goOn(); }
  // Waits for a connect in progress to end: 1 ended (its outcome in SO_ERROR), 0 the time-out
  // passed, -1 the wait failed or was given up (LastError).
  virtual int WaitConnected() { return PollHandle(POLLOUT, m_timeout); }

  uint32_t m_localAddress = kUnknownAddress;
  uint32_t m_peerAddress = kUnknownAddress;

 private:
  mutable std::mutex m_handleLock;
  int m_handle = -1;
  int m_busy = 0;
  bool m_closePending = false;
  std::atomic<bool> m_shutDown{false};
  std::atomic<int> m_lastError{0};
  uint32_t m_tag = 0;
  std::function<bool()> m_goOn;
  // Milliseconds left of the current line's time (the time-out counted from its start).
  int64_t LineTimeLeft() const;
  int ReadLineWithin(char* buffer, int size);

  FiniteBuffer m_readBuffer{kReadBufferSize};
  // The deadline per line: while a line is read, waits end at its start plus the time-out.
  bool m_lineDeadline = false;  // a line read is in progress
  bool m_lineOpen = false;      // PeekInput: the lines of a transfer have begun
  Clock::SteadyTime m_lineStart{};
  Clock::SteadyTime m_receivedAt{};  // when the last bytes of a line read were taken
  FiniteBuffer m_writeBuffer{kWriteBufferSize};
  uint32_t m_timeout;
  std::atomic<uint32_t> m_received{0};
  std::atomic<uint32_t> m_sent{0};
};

class SocketServer : public SocketObject {
 public:
  // Listens on port at the given address (host order, 0 = every address). 0 or -1.
  virtual int Listen(uint16_t port, uint32_t addressHostOrder);
  // Waits for the next connection. Returns it (one reference, the caller's) or null: on failure
  // (LastError: WSAEINTR when the listener was shut down), or for a peer that the filter refused
  // (closed at once, LastError 0).
  virtual SocketObject* Accept(AdmissionCheck* filter);
  virtual SocketObject* CreateConnection();
  uint16_t LocalPort() const { return m_localPort; }

 private:
  uint16_t m_localPort = 0;
};

// Composite items of the administration link. Each gives 0, or -1 at the first failed step.
int SocketWriteSystemTime(SocketObject* socket, const SYSTEMTIME& time);
int SocketReadSystemTime(SocketObject* socket, SYSTEMTIME& time);
int SocketWriteStringPair(SocketObject* socket, const char* first, const char* second);
// A mail address: local part, then host, each a text (a missing part as the empty text).
int SocketWriteMailAddress(SocketObject* socket, const char* localPart, const char* host);
int SocketReadMailAddress(SocketObject* socket, std::string& localPart, std::string& host);
// A text table: the entry count (32-bit), then per entry its name and, when values is given,
// its value. Missing entries go as empty texts.
int SocketWriteStringTable(SocketObject* socket, uint32_t count, const char* const* names,
                           const char* const* values);
// Reads a text table into malloc'd arrays of malloc'd texts (entries read as empty are null);
// values is filled only when withValues. A count above kMaxStringTableCount fails. On failure
// everything read is freed, count is 0 and the arrays null.
int SocketReadStringTable(SocketObject* socket, bool withValues, uint32_t& count, char**& names,
                          char**& values);
void SocketFreeStringTable(uint32_t count, char** names, char** values);
