// SyslogClient: RFC 3164 datagrams with facility mail, and a caller that is never blocked by a
// missing, full or vanished syslog socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "Clock.h"
#include "platform/eventlog/EventLog.h"
#include "platform/eventlog/SyslogClient.h"
#include "support/ScopedTimeZone.h"
#include "support/SyslogSink.h"

namespace {

// Points SyslogClient at a test's socket path for one scope and sets the path back to an empty
// string when destroyed, so a later test does not inherit a socket that is gone.
struct SocketPathGuard {
  explicit SocketPathGuard(const std::string& path) { SyslogClient::SetSocketPath(path); }
  ~SocketPathGuard() { SyslogClient::SetSocketPath(""); }
};

TEST(SyslogClient, SendsOneRfc3164DatagramPerEvent) {
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  SocketPathGuard guard(sink.path());
  ScopedTimeZone tz("UTC0");
  Clock::ScopedFixedTime fixed(1781007005);  // 2026-06-09 12:10:05 UTC

  SyslogClient client;
  // Before Open, Write returns false, so nothing can reach the sink ahead of the two datagrams
  // read below.
  EXPECT_FALSE(client.Write(SyslogClient::kSeverityError, "not open yet"));
  client.Open("Quorvex");
  ASSERT_TRUE(client.Write(SyslogClient::kSeverityError, "Database initialize error\r\n"));
  ASSERT_TRUE(client.Write(SyslogClient::kSeverityInfo, "A Quorvex Ostrel instance started (42)."));
  std::string pid = std::to_string(::getpid());
  // The RFC 3164 priority is facility times 8 plus severity: mail (2) times 8 plus error (3) gives
  // 19, and info (6) gives 22 on the next line. The day is padded to two characters, as in "Jun
  // 9".
  EXPECT_EQ(sink.Receive(), "<19>Jun  9 12:10:05 Quorvex[" + pid + "]: Database initialize error");
  EXPECT_EQ(sink.Receive(), "<22>Jun  9 12:10:05 Quorvex[" + pid + "]: A Quorvex Ostrel instance started (42).");
  client.Close();
  EXPECT_FALSE(client.Write(SyslogClient::kSeverityError, "closed"));
  // The write after Close was refused, so the sink has nothing more to receive.
  EXPECT_FALSE(sink.Receive(0).has_value());
}

TEST(SyslogClient, MissingOrFullSocketNeverBlocks) {
  ScopedTempDir dir;
  {
    // No socket exists at this path in the fresh temporary folder, so Write must fail at once
    // rather than wait.
    SocketPathGuard guard(dir.file("no-such.sock"));
    SyslogClient client;
    client.Open("Quorvex");
    EXPECT_FALSE(client.Write(SyslogClient::kSeverityError, "lost"));
  }
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  // A small receive buffer makes the queue fill after a few datagrams, because nothing reads from
  // the sink.
  sink.ShrinkBuffer();
  SocketPathGuard guard(sink.path());
  SyslogClient client;
  client.Open("Quorvex");
  int delivered = 0;
  for (int i = 0; i < 5000; ++i)  // nobody reads: the queue fills and later events are dropped
    delivered += client.Write(SyslogClient::kSeverityError, std::string(200, 'x')) ? 1 : 0;
  // Some events went through and some were dropped, and the loop ended, which is only possible if
  // a full socket never blocked Write.
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, 5000);
}

// A full socket loses messages only after a short wait, and the log is told how many it lost before
// the next message that goes.
TEST(SyslogClient, MessagesGivenUpToAFullSocketAreCounted) {
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  sink.ShrinkBuffer();
  SocketPathGuard guard(sink.path());
  ScopedTimeZone tz("UTC0");
  Clock::ScopedFixedTime fixed(1781007005);  // 2026-06-09 12:10:05 UTC
  SyslogClient client;
  client.Open("Quorvex");
  int sent = 0;
  while (client.Write(SyslogClient::kSeverityWarning, "queued " + std::to_string(sent))) ++sent;
  ASSERT_GT(sent, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.Write(SyslogClient::kSeverityWarning, "lost"));
  // Draining every queued datagram makes room, so the next write fits.
  for (int i = 0; i < sent; ++i) ASSERT_EQ(sink.Receive().value_or("").find("queued " + std::to_string(i)) != std::string::npos, true);
  ASSERT_TRUE(client.Write(SyslogClient::kSeverityWarning, "after"));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(sink.Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid +
                                "]: 4 earlier messages could not be written to the system log (its socket was full or not there)");
  EXPECT_EQ(sink.Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid + "]: after");
}

// A log daemon restarted during a burst: what was written while its socket was not there is
// counted and said, like messages given up to a full socket, before the first message that goes.
TEST(SyslogClient, MessagesWrittenWhileTheDaemonIsAwayAreCounted) {
  ScopedTimeZone tz("UTC0");
  Clock::ScopedFixedTime fixed(1781007005);  // 2026-06-09 12:10:05 UTC
  ScopedTempDir dir;
  const std::string path = dir.file("log.sock");
  SocketPathGuard guard(path);
  SyslogClient client;
  client.Open("Quorvex");
  EXPECT_FALSE(client.Write(SyslogClient::kSeverityWarning, "before the daemon"));
  auto sink = std::make_unique<SyslogSink>();
  SyslogClient::SetSocketPath(sink->path());
  ASSERT_TRUE(client.Write(SyslogClient::kSeverityWarning, "first"));
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(sink->Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid +
                                 "]: 1 earlier messages could not be written to the system log (its socket was "
                                 "full or not there)");
  EXPECT_EQ(sink->Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid + "]: first");
  const std::string samePath = sink->path();
  sink.reset();  // the daemon stops: its socket goes
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.Write(SyslogClient::kSeverityWarning, "lost"));
  SyslogSink back;  // and comes back (a new folder: the same client follows the path)
  SyslogClient::SetSocketPath(back.path());
  // A different path shows that the client follows the newly set path rather than reusing its old
  // connection.
  ASSERT_NE(back.path(), samePath);
  ASSERT_TRUE(client.Write(SyslogClient::kSeverityWarning, "after"));
  EXPECT_EQ(back.Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid +
                                "]: 3 earlier messages could not be written to the system log (its socket was "
                                "full or not there)");
  EXPECT_EQ(back.Receive(), "<20>Jun  9 12:10:05 Quorvex[" + pid + "]: after");
}

TEST(SyslogClient, ReconnectsWhenTheSocketComesBackOrMoves) {
  auto first = std::make_unique<SyslogSink>();
  SocketPathGuard guard(first->path());
  SyslogClient client;
  client.Open("Quorvex");
  EXPECT_TRUE(client.Write(SyslogClient::kSeverityError, "one"));
  first.reset();  // the daemon goes away
  EXPECT_FALSE(client.Write(SyslogClient::kSeverityError, "lost"));
  SyslogSink second;
  SyslogClient::SetSocketPath(second.path());
  EXPECT_TRUE(client.Write(SyslogClient::kSeverityError, "two"));
  auto got = second.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(": 1 earlier messages could not be written"), std::string::npos);
  got = second.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("Quorvex["), std::string::npos);
  EXPECT_EQ(got->substr(got->size() - 5), ": two");
}

}  // namespace

namespace {

TEST(EventLogHandles, TypesMapToSyslogSeverities) {
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  SyslogClient::SetSocketPath(sink.path());
  void* source = EventLogOpen("Quorvex");
  ASSERT_NE(source, nullptr);
  // Only the event type sets the priority: error gives 19, warning 20 and information 22. The
  // numeric event ids do not change it.
  EXPECT_EQ(EventLogWrite(source, EVENTLOG_TYPE_ERROR, 0xC0000003u, "e"), 1);
  EXPECT_EQ(EventLogWrite(source, EVENTLOG_TYPE_WARNING, 0, "w"), 1);
  EXPECT_EQ(EventLogWrite(source, EVENTLOG_TYPE_INFORMATION, 0x40000001u, "i"), 1);
  for (const char* pri : {"<19>", "<20>", "<22>"}) {
    auto got = sink.Receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->substr(0, 4), pri);
  }
  EXPECT_EQ(EventLogClose(source), 1);
  // A null source name gives no handle, and writing through a null handle returns 0.
  EXPECT_EQ(EventLogOpen(nullptr), nullptr);
  EXPECT_EQ(EventLogWrite(nullptr, EVENTLOG_TYPE_ERROR, 0, "x"), 0);
  // This test sets the path without a SocketPathGuard, so it has to reset the path itself.
  SyslogClient::SetSocketPath("");
}

}  // namespace
