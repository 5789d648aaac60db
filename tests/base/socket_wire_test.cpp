// Golden bytes of the administration link's wire primitives, written and read over a socketpair,
// plus the buffering and line rules of SocketObject.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SocketObject.h"
#include "support/WinsockRoutes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A SocketObject on one end of a socketpair; the test drives the other end raw.
class WirePair {
 public:
  // Any setup failure aborts the run. The 5000 ms timeout makes a stuck read fail instead of
  // hanging.
  WirePair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    sock_ = new SocketObject();
    sock_->SetTimeout(5000);
    if (sock_->Attach(fds[0], 0x7F000001) != 0) std::abort();
    peer_ = fds[1];
  }
  // Closes the raw end unless ClosePeer already did, then drops the socket's only reference.
  ~WirePair() {
    if (peer_ >= 0) close(peer_);
    sock_->Release();
  }
  SocketObject* operator->() { return sock_; }
  SocketObject* get() { return sock_; }

  // Every byte the peer has received so far (the socket is flushed first).
  Bytes Sent() {
    // Flushes first so buffered output reaches the peer. The non-blocking recv then collects only
    // what has already arrived.
    EXPECT_GE(sock_->Flush(), 0);
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      // A result of zero means the peer end was closed, and a negative one means nothing more is
      // waiting; both end the loop.
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void Feed(const Bytes& b) { ASSERT_EQ(write(peer_, b.data(), b.size()), ssize_t(b.size())); }
  void Feed(const std::string& s) { Feed(Bytes(s.begin(), s.end())); }
  // Setting -1 keeps the destructor from closing the descriptor twice. The SocketObject then sees
  // end of stream.
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  int peer() const { return peer_; }

 private:
  SocketObject* sock_;
  int peer_;
};

Bytes WithText(Bytes head, size_t n, char c) {
  head.insert(head.end(), n, static_cast<uint8_t>(c));
  return head;
}

struct WriteCase {
  const char* name;
  std::function<int(SocketObject*)> write;
  Bytes golden;
};

// Each case gets a fresh pair, so no bytes from one case reach the next.
TEST(SocketWire, WritesGoldenBytes) {
  const char* names[] = {"alpha", "b", nullptr};
  const char* values[] = {"1", nullptr, "zz"};
  // Each of the eight fields goes out as a big-endian 16-bit value; the last one, 250, becomes
  // 0x00 0xFA.
  SYSTEMTIME st{2026, 12, 1, 14, 6, 30, 15, 250};
  const std::string t300(300, 'x');
  const std::string t70000(70000, 'y');
  // Integers are big-endian. A length below 128 is one byte, 128 to 255 is 0x81 plus one byte, and
  // up to 65535 is 0x82 plus two big-endian bytes. Null and empty texts both write 0x00. Wide
  // texts give the count of UTF-16 units, then each unit low byte first.
  const std::vector<WriteCase> cases = {
      {"u8", [](SocketObject* s) { return s->WriteUInt8(0xAB); }, {0xAB}},
      {"u16", [](SocketObject* s) { return s->WriteUInt16(0x1234); }, {0x12, 0x34}},
      {"u32 one", [](SocketObject* s) { return s->WriteUInt32(1); }, {0, 0, 0, 1}},
      {"u32", [](SocketObject* s) { return s->WriteUInt32(0xDEADBEEF); }, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"i32 negative", [](SocketObject* s) { return s->WriteInt32(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"i16 negative", [](SocketObject* s) { return s->WriteInt16(-300); }, {0xFE, 0xD4}},
      {"i8 negative", [](SocketObject* s) { return s->WriteInt8(-1); }, {0xFF}},
      {"length 0", [](SocketObject* s) { return s->WriteLength(0); }, {0x00}},
      {"length 127", [](SocketObject* s) { return s->WriteLength(127); }, {0x7F}},
      {"length 128", [](SocketObject* s) { return s->WriteLength(128); }, {0x81, 0x80}},
      {"length 255", [](SocketObject* s) { return s->WriteLength(255); }, {0x81, 0xFF}},
      {"length 256", [](SocketObject* s) { return s->WriteLength(256); }, {0x82, 0x01, 0x00}},
      {"length 65535", [](SocketObject* s) { return s->WriteLength(65535); }, {0x82, 0xFF, 0xFF}},
      {"text abc", [](SocketObject* s) { return s->WriteString("abc"); }, {0x03, 'a', 'b', 'c'}},
      {"text null", [](SocketObject* s) { return s->WriteString(static_cast<const char*>(nullptr)); }, {0x00}},
      {"text empty", [](SocketObject* s) { return s->WriteString(""); }, {0x00}},
      {"text 300", [&](SocketObject* s) { return s->WriteString(t300); }, WithText({0x82, 0x01, 0x2C}, 300, 'x')},
      // 70000 mod 65536 = 4464 = 0x1170: only that many leading bytes go out.
      {"text 70000", [&](SocketObject* s) { return s->WriteString(t70000); }, WithText({0x82, 0x11, 0x70}, 4464, 'y')},
      {"wide ab", [](SocketObject* s) { return s->WriteWideString(u"ab"); }, {0x02, 'a', 0x00, 'b', 0x00}},
      {"wide euro", [](SocketObject* s) { return s->WriteWideString(u"\u20AC"); }, {0x01, 0xAC, 0x20}},
      {"wide null", [](SocketObject* s) { return s->WriteWideString(static_cast<const char16_t*>(nullptr)); }, {0x00}},
      {"system time", [&](SocketObject* s) { return SocketWriteSystemTime(s, st); },
       {0x07, 0xEA, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x06, 0x00, 0x1E, 0x00, 0x0F, 0x00, 0xFA}},
      {"pair", [](SocketObject* s) { return SocketWriteStringPair(s, "k", nullptr); }, {0x01, 'k', 0x00}},
      {"mail address", [](SocketObject* s) { return SocketWriteMailAddress(s, "jo", "ex.org"); },
       {0x02, 'j', 'o', 0x06, 'e', 'x', '.', 'o', 'r', 'g'}},
      {"mail address missing local", [](SocketObject* s) { return SocketWriteMailAddress(s, nullptr, "h"); },
       {0x00, 0x01, 'h'}},
      {"table with values", [&](SocketObject* s) { return SocketWriteStringTable(s, 3, names, values); },
       {0, 0, 0, 3, 0x05, 'a', 'l', 'p', 'h', 'a', 0x01, '1', 0x01, 'b', 0x00, 0x00, 0x02, 'z', 'z'}},
      {"table names only", [&](SocketObject* s) { return SocketWriteStringTable(s, 2, names, nullptr); },
       {0, 0, 0, 2, 0x05, 'a', 'l', 'p', 'h', 'a', 0x01, 'b'}},
      {"text line", [](SocketObject* s) { return s->WriteText("HELO x\r\n", true); }, {'H', 'E', 'L', 'O', ' ', 'x', '\r', '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WirePair p;
    ASSERT_EQ(c.write(p.get()), 0);
    EXPECT_EQ(p.Sent(), c.golden);
  }
}

// The bytes decode as 0xFFFFFFFE = -2, 0xFED4 = -300, 0x80 = -128, then 0x12345678.
TEST(SocketWire, ReadsIntegersAndCompactLengths) {
  WirePair p;
  p.Feed(Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFE, 0xD4, 0x80, 0x12, 0x34, 0x56, 0x78});
  int32_t i32;
  int16_t i16;
  int8_t i8;
  uint32_t u32;
  ASSERT_EQ(p->ReadInt32(i32), 0);
  EXPECT_EQ(i32, -2);
  ASSERT_EQ(p->ReadInt16(i16), 0);
  EXPECT_EQ(i16, -300);
  ASSERT_EQ(p->ReadInt8(i8), 0);
  EXPECT_EQ(i8, -128);
  ASSERT_EQ(p->ReadUInt32(u32), 0);
  EXPECT_EQ(u32, 0x12345678u);

  // Compact lengths: 0x81 and 0x82 introduce longer forms; every other byte is the length.
  const std::vector<std::pair<Bytes, uint32_t>> lengths = {
      {{0x00}, 0}, {{0x7F}, 127}, {{0x80}, 128}, {{0x85}, 133}, {{0x83}, 131}, {{0xFF}, 255},
      {{0x81, 0x80}, 128}, {{0x81, 0x05}, 5}, {{0x82, 0x01, 0x00}, 256}, {{0x82, 0xFF, 0xFF}, 65535},
  };
  // Every byte except 0x81 and 0x82 is its own length, so 0x80 reads as 128 and 0x85 as 133. A
  // long form may also carry a small value: 0x81 0x05 gives 5.
  for (const auto& [bytes, want] : lengths) {
    p.Feed(bytes);
    // n starts with all bits set, so a read that never stores a value shows up.
    uint32_t n = 0xFFFFFFFF;
    ASSERT_EQ(p->ReadLength(n), 0);
    EXPECT_EQ(n, want) << "first byte " << int(bytes[0]);
  }
}

// The wide text has two units: 'a' and the bytes 0xAC 0x20, which read low byte first as U+20AC.
TEST(SocketWire, ReadsTexts) {
  WirePair p;
  p.Feed(Bytes{0x03, 'a', 'b', 'c', 0x00, 0x02, 'a', 0x00, 0xAC, 0x20, 0x00});
  char* t = nullptr;
  ASSERT_EQ(p->ReadString(&t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "abc");
  std::free(t);
  // Length 0 yields no text at all, not an empty one.
  t = reinterpret_cast<char*>(1);
  ASSERT_EQ(p->ReadString(&t), 0);
  EXPECT_EQ(t, nullptr);
  char16_t* w = nullptr;
  ASSERT_EQ(p->ReadWideString(&w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"a\u20AC");
  std::free(w);
  w = reinterpret_cast<char16_t*>(1);
  ASSERT_EQ(p->ReadWideString(&w), 0);
  EXPECT_EQ(w, nullptr);

  // A text cut short by the peer's close fails and leaves nothing behind.
  p.Feed(Bytes{0x05, 'a', 'b'});
  // Only 2 of the 5 stated bytes arrive before end of stream.
  p.ClosePeer();
  t = reinterpret_cast<char*>(1);
  EXPECT_EQ(p->ReadString(&t), -1);
  EXPECT_EQ(t, nullptr);
}

// The few written bytes fit in the socketpair's buffer. Writing everything, flushing and then
// reading on one thread therefore cannot block.
TEST(SocketWire, CompositeItemsRoundTrip) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SmartRef<SocketObject> a(new SocketObject()), b(new SocketObject());
  ASSERT_EQ(a->Attach(fds[0], 0), 0);
  ASSERT_EQ(b->Attach(fds[1], 0), 0);

  SYSTEMTIME st{1999, 2, 3, 4, 5, 6, 7, 999};
  const char* names[] = {"one", nullptr, "three"};
  const char* values[] = {"1", "2", nullptr};
  ASSERT_EQ(SocketWriteSystemTime(a.Get(), st), 0);
  ASSERT_EQ(SocketWriteMailAddress(a.Get(), "user", "example.org"), 0);
  ASSERT_EQ(SocketWriteStringTable(a.Get(), 3, names, values), 0);
  // A count of 0 with null arrays writes only the count.
  ASSERT_EQ(SocketWriteStringTable(a.Get(), 0, nullptr, nullptr), 0);
  ASSERT_GE(a->Flush(), 0);

  SYSTEMTIME got{};
  ASSERT_EQ(SocketReadSystemTime(b.Get(), got), 0);
  EXPECT_EQ(std::memcmp(&got, &st, sizeof st), 0);
  std::string local, host;
  ASSERT_EQ(SocketReadMailAddress(b.Get(), local, host), 0);
  EXPECT_EQ(local, "user");
  EXPECT_EQ(host, "example.org");
  uint32_t count;
  char** n;
  char** v;
  // Passing true reads a value after each name. Null entries come back as null, not as empty
  // strings.
  ASSERT_EQ(SocketReadStringTable(b.Get(), true, count, n, v), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(n[0], "one");
  EXPECT_EQ(n[1], nullptr);
  EXPECT_STREQ(n[2], "three");
  EXPECT_STREQ(v[0], "1");
  EXPECT_STREQ(v[1], "2");
  EXPECT_EQ(v[2], nullptr);
  // Frees the arrays and every string in them.
  SocketFreeStringTable(count, n, v);
  ASSERT_EQ(SocketReadStringTable(b.Get(), false, count, n, v), 0);
  EXPECT_EQ(count, 0u);
}

// The outputs are preset to 7 and to pointer sentinels. This proves the refused read resets all
// three.
TEST(SocketWire, StringTableCountIsBoundedBeforeAllocating) {
  {
    // A count far beyond the limit is refused at once, without waiting for entries.
    WirePair p;
    p.Feed(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    uint32_t count = 7;
    char** n = reinterpret_cast<char**>(1);
    char** v = reinterpret_cast<char**>(1);
    EXPECT_EQ(SocketReadStringTable(p.get(), true, count, n, v), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(v, nullptr);
  }
  {
    // A count within the limit but followed by fewer entries: everything read so far is freed
    // (the sanitizer build checks for leaks) and the result is empty.
    WirePair p;
    // The stated count is 0x000F0000, but only three one-character names follow before end of
    // stream.
    p.Feed(Bytes{0x00, 0x0F, 0x00, 0x00, 0x01, 'a', 0x01, 'b', 0x01, 'c'});
    p.ClosePeer();
    uint32_t count = 7;
    char** n = nullptr;
    char** v = nullptr;
    EXPECT_EQ(SocketReadStringTable(p.get(), true, count, n, v), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(v, nullptr);
  }
}

// ReadLine over every segmentation of the input: the socket table's recv hands out at most
// `chunk` bytes per call, as a slow network would.
std::atomic<size_t> g_recvChunk{0};
ScopedWinsockRoutes* g_routes = nullptr;
// Caps each recv at chunk bytes, with 0 meaning no cap, and passes the call to the original table
// through g_routes.
ssize_t ChunkedRecv(int fd, void* buf, size_t len, int flags) {
  size_t chunk = g_recvChunk.load();
  return g_routes->base().recv(fd, buf, chunk && len > chunk ? chunk : len, flags);
}

// size is the buffer size given to ReadLine, including room for the terminator: size 4 holds
// "abc".
struct LineCase {
  const char* name;
  std::string input;
  int size;
  std::vector<std::pair<int, std::string>> lines;  // results of successive ReadLine calls
  std::string rest;                                 // bytes left for the next reader
};

// The cases show the rules. LF or CR LF ends a line, and a bare CR stays in it. Backspace and DEL
// remove the previous byte but never a bare CR and never below empty. A line longer than size - 1
// returns kReadLineTooLong with its first size - 1 bytes, and the rest of that line is dropped.
TEST(SocketWire, ReadLineUnderAnySegmentation) {
  const std::vector<LineCase> cases = {
      {"backspace and CRLF", "ab\bc\r\nX", 64, {{2, "ac"}}, "X"},
      {"DEL removes, never underflows", "\x7f\x7fxy\x7fz\n", 64, {{2, "xz"}}, ""},
      {"LF alone", "one\ntwo\n", 64, {{3, "one"}, {3, "two"}}, ""},
      {"a bare CR stays in the line", "a\rb\n", 64, {{3, "a\rb"}}, ""},
      {"bare CR, then CR LF", "MAIL FROM:<x>\rBcc: y\r\nNOOP\r\n", 64,
       {{20, "MAIL FROM:<x>\rBcc: y"}, {4, "NOOP"}}, ""},
      {"CR CR LF", "a\r\r\n", 64, {{2, "a\r"}}, ""},
      {"a lone CR line", "\r\n\rx\n", 64, {{0, ""}, {2, "\rx"}}, ""},
      {"backspace never takes a bare CR out", "ab\r\b\bc\r\n", 64, {{4, "ab\rc"}}, ""},
      {"CR LF after an over-long line's cut", "abc\rdef\r\nok\r\n", 4, {{kReadLineTooLong, "abc"}, {2, "ok"}}, ""},
      {"exact fit", "abc\ndef\n", 4, {{3, "abc"}, {3, "def"}}, ""},
      {"over-long line is one refused line", "abcdef\nRSET\r\n", 4,
       {{kReadLineTooLong, "abc"}, {kReadLineTooLong, "RSE"}}, ""},
      {"over-long then short", "abcdefgh\r\nok\r\n", 5, {{kReadLineTooLong, "abcd"}, {2, "ok"}}, ""},
      {"backspace at the limit keeps the line", "abcd\bx\n", 5, {{4, "abcx"}}, ""},
  };
  for (size_t chunk : {0, 1, 2, 5, 10, 100}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      // Each run gets a fresh socket table with ChunkedRecv installed. g_routes points to it only
      // while that run lasts.
      ScopedWinsockRoutes routes;
      g_routes = &routes;
      routes.table().recv = ChunkedRecv;
      g_recvChunk = chunk;
      WirePair p;
      // rest is fed with the input, so the byte reads below prove that ReadLine stopped at the end
      // of its line.
      p.Feed(c.input + c.rest);
      for (const auto& [want, text] : c.lines) {
        char buf[64];
        // Filling with '#' makes a missing terminator show up in the STREQ check.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(p->ReadLine(buf, c.size), want);
        EXPECT_STREQ(buf, text.c_str());
      }
      for (char ch : c.rest) {
        uint8_t b;
        ASSERT_EQ(p->ReadUInt8(b), 0);
        EXPECT_EQ(b, uint8_t(ch));
      }
      g_routes = nullptr;
    }
  }
}

// A line that is no command: cut (over-long), or holding a NUL byte or a bare CR.
TEST(SocketWire, CommandLineRefused) {
  // A line is refused for kReadLineTooLong, or for any NUL or CR among its first n bytes. A tab,
  // an empty line and a negative n pass.
  struct Case {
    std::string line;
    int n;
    bool refused;
  };
  const Case cases[] = {
      {std::string(3, '\0'), 3, true},
      {std::string("NOOP\0x", 6), 6, true},
      {"NOOP\rx", 6, true},
      {"\r", 1, true},
      {"CHPW abc\rdef", 12, true},
      {"abc", kReadLineTooLong, true},
      {"NOOP", 4, false},
      {"NOOP\tx", 6, false},
      {"", 0, false},
      {"", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(CommandLineRefused(c.line.data(), c.n), c.refused);
  }
}

TEST(SocketWire, ReadLineSmallBuffersAndFailures) {
  WirePair p;
  char buf[4] = {'#', '#', '#', '#'};
  // Size 0 writes nothing, and size 1 stores only the terminator; neither reads from the socket.
  EXPECT_EQ(p->ReadLine(buf, 0), 0);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(p->ReadLine(buf, 1), 0);
  EXPECT_EQ(buf[0], 0);
  // A CR as the last byte before the peer closes: the line fails.
  p.Feed("ab\r");
  p.ClosePeer();
  // A CR followed by end of stream never completes a line, so ReadLine fails.
  EXPECT_EQ(p->ReadLine(buf, 4), -1);
}

// The full buffer reaches the peer only when the next byte needs room; the '!' then waits in the
// buffer. Close drops it, so Sent sees exactly kWriteBufferSize bytes, and the sent counter
// agrees. received starts at 1 to prove Counters writes it.
TEST(SocketWire, WriteBufferingAndClose) {
  WirePair p;
  // A write that exactly fills the 1452-byte buffer stays unsent until the next write or flush.
  std::string full(SocketObject::kWriteBufferSize, 'f');
  ASSERT_EQ(p->Write(full.data(), full.size()), 0);
  int waiting = -1;
  ASSERT_EQ(ioctl(p.peer(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0);
  ASSERT_EQ(p->WriteUInt8('!'), 0);
  ASSERT_EQ(ioctl(p.peer(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, int(SocketObject::kWriteBufferSize));
  // Closing with unflushed output sends nothing of it.
  p->Close();
  EXPECT_FALSE(p->IsOpen());
  Bytes rest = p.Sent();
  EXPECT_EQ(rest.size(), SocketObject::kWriteBufferSize);
  uint32_t received = 1, sent = 0;
  p->Counters(&received, &sent);
  EXPECT_EQ(sent, SocketObject::kWriteBufferSize);
  EXPECT_EQ(received, 0u);
}

TEST(SocketWire, LargeWritesAndReadsBypassTheBuffers) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SmartRef<SocketObject> a(new SocketObject()), b(new SocketObject());
  ASSERT_EQ(a->Attach(fds[0], 0), 0);
  ASSERT_EQ(b->Attach(fds[1], 0), 0);
  std::string big(100000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  // 100000 bytes are more than the socketpair's buffer holds without a reader, so the writer needs
  // its own thread.
  std::thread writer([&] {
    EXPECT_EQ(a->WriteUInt8(0x42), 0);
    EXPECT_EQ(a->Write(big.data(), big.size()), 0);
    EXPECT_EQ(a->Flush(), 0);
  });
  // Not assertions: the writer is joined on every path.
  uint8_t first = 0;
  EXPECT_EQ(b->ReadUInt8(first), 0);
  EXPECT_EQ(first, 0x42);
  std::string got(big.size(), 0);
  EXPECT_EQ(b->ReadExact(got.data(), got.size()), 0);
  writer.join();
  EXPECT_EQ(got, big);
  uint32_t received, sent;
  b->Counters(&received, nullptr);
  a->Counters(nullptr, &sent);
  // Both counters include the one-byte prefix: 100000 + 1.
  EXPECT_EQ(received, big.size() + 1);
  EXPECT_EQ(sent, big.size() + 1);
  EXPECT_EQ(b->PendingBytes(), 0u);
}

// A send that keeps failing because the peer never reads gives up after the ten waits of the
// retry table; the waits are shortened here and counted through the socket table.
std::atomic<int> g_pollOut{0};
ScopedWinsockRoutes* g_sendRoutes = nullptr;
// Counts each single-descriptor poll that waits for writability, then passes the call to the
// original table.
int CountingPoll(pollfd* fds, nfds_t n, int timeout) {
  if (n == 1 && (fds[0].events & POLLOUT)) g_pollOut++;
  return g_sendRoutes->base().poll(fds, n, timeout);
}

// With a small send buffer and a 4 MiB send that nobody reads, SendAll must fail with
// WSAEWOULDBLOCK after exactly ten write waits. The delays are set to 1 so the test runs fast, and
// the block ends the pair's life before the delays are restored.
TEST(SocketWire, SendGivesUpAfterTheRetryTable) {
  ScopedWinsockRoutes routes;
  g_sendRoutes = &routes;
  routes.table().poll = CountingPoll;
  uint32_t saved[10];
  std::memcpy(saved, SendRetryDelays, sizeof saved);
  for (auto& d : SendRetryDelays) d = 1;
  g_pollOut = 0;
  {
    WirePair p;
    int small = 4096;
    setsockopt(p->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string big(4 << 20, 'z');
    EXPECT_EQ(p->SendAll(big.data(), big.size()), -1);
    EXPECT_EQ(p->LastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(g_pollOut.load(), 10);
  }
  std::memcpy(SendRetryDelays, saved, sizeof saved);
  g_sendRoutes = nullptr;
}

TEST(SocketWire, ReadTimesOutWithinTheSocketTimeout) {
  WirePair p;
  // With a 1 ms timeout and no data, the read fails with WSAETIMEDOUT.
  p->SetTimeout(1);
  uint8_t b;
  EXPECT_EQ(p->ReadUInt8(b), -1);
  EXPECT_EQ(p->LastError(), WSAETIMEDOUT);
}

TEST(SocketWire, NewSocketsTakeTheDefaultTimeout) {
  EXPECT_EQ(DefaultSocketTimeout.load(), 300000u);
  SmartRef<SocketObject> before(new SocketObject());
  // The default is read at construction, so changing it later leaves earlier sockets alone. It is
  // restored before the checks, so a failure cannot leave it changed.
  DefaultSocketTimeout = 1234;
  SmartRef<SocketObject> after(new SocketObject());
  DefaultSocketTimeout = 300000;
  EXPECT_EQ(before->Timeout(), 300000u);
  EXPECT_EQ(after->Timeout(), 1234u);
}

// A read blocked in its wait ends promptly when another thread stops the socket; the socket
// table tells the test when the reader is inside its wait, so no sleep is needed.
std::atomic<int> g_pollIn{0};
ScopedWinsockRoutes* g_stopRoutes = nullptr;
// Counts and wakes the waiting test before passing the call on, so the main thread learns the
// reader has reached its wait.
int SignallingPoll(pollfd* fds, nfds_t n, int timeout) {
  if (n == 1 && (fds[0].events & POLLIN)) {
    g_pollIn++;
    g_pollIn.notify_all();
  }
  return g_stopRoutes->base().poll(fds, n, timeout);
}

TEST(SocketWire, BlockedReadReturnsPromptlyAfterStopFromAnotherThread) {
  // The test runs twice. WakeReader must end only the read and leave the socket open for sending,
  // while Disconnect must close it.
  for (bool wakeOnly : {false, true}) {
    SCOPED_TRACE(wakeOnly ? "WakeReader" : "Disconnect");
    ScopedWinsockRoutes routes;
    g_stopRoutes = &routes;
    routes.table().poll = SignallingPoll;
    g_pollIn = 0;
    WirePair p;
    p->SetTimeout(600000);  // the reader would wait ten minutes unless woken
    std::atomic<int> result{1};
    std::thread reader([&] {
      uint32_t v;
      result = p->ReadUInt32(v);
    });
    // Blocks until SignallingPoll has counted at least one read wait.
    g_pollIn.wait(0);
    if (wakeOnly)
      p->WakeReader();
    else
      p->Disconnect();
    reader.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(p->LastError(), WSAEINTR);
    if (wakeOnly) {
      // Only reading ended: the socket still sends.
      EXPECT_TRUE(p->IsOpen());
      ASSERT_EQ(p->WriteUInt8(7), 0);
      EXPECT_EQ(p.Sent(), Bytes{7});
    } else {
      EXPECT_FALSE(p->IsOpen());
      uint8_t b;
      EXPECT_EQ(p->ReadUInt8(b), -1);
    }
    g_stopRoutes = nullptr;
  }
}

}  // namespace
