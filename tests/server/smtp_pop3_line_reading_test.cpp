// Line reading of the SMTP and POP3 sessions over raw loopback sockets, on the production listeners
// of a temporary site: every line gets a reply (a line of NUL bytes included), a line with a bare CR
// is refused whole, and every line, of commands and of DATA alike, must arrive whole within the
// socket's time-out however slowly its bytes trickle in. The time is the project clock, fixed and
// moved by the test; a recv hook tells the test when the session has taken the bytes sent, so
// nothing waits for real.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "NameResolve.h"
#include "SendToList.h"
#include "SocketObject.h"
#include "TCPThreads.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/VirtualAgent.h"
#include "support/SpinWait.h"
#include "support/WinsockRoutes.h"
#include "support/RawPeer.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSmtpPort = 25;
constexpr uint16_t kPop3Port = 110;

EngineFixture::Options SiteOptions() {
  EngineFixture::Options options;
  options.domain = "example.test";
  return options;
}

class LineReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitLocalDomain("example.test");
    ASSERT_EQ(0, engine.AddMailbox("alice", "wonder"));
    routes.CountReceived();  // the bytes the sessions take off their sockets
    routes.AddListenRoute("127.0.0.1", kSmtpPort);
    routes.AddListenRoute("127.0.0.1", kPop3Port);
    smtp = SmartRef<ServerThread_SMTP>(new ServerThread_SMTP(engine.Agent()));
    smtp->SetAddress(kLoopback, kSmtpPort);
    ASSERT_EQ(0, smtp->Listen(listeners.Get()));
    pop3 = SmartRef<ServerThread_POP3>(new ServerThread_POP3(engine.Agent()));
    pop3->SetAddress(kLoopback, kPop3Port);
    ASSERT_EQ(0, pop3->Listen(listeners.Get()));
    timeout = std::chrono::milliseconds(DefaultSocketTimeout.load());
  }
  void TearDown() override {
    EXPECT_TRUE(listeners->StopAndWait(30000));
    EXPECT_TRUE(smtp->Children()->StopAndWait(30000));
    EXPECT_TRUE(pop3->Children()->StopAndWait(30000));
    smtp.Reset();
    pop3.Reset();
  }

  // Sends bytes and, when asked, waits until the session has taken them.
  void SendTaken(LineClient& client, const std::string& bytes, bool waitTaken) {
    const size_t target = routes.Received() + bytes.size();
    if (client.Send(bytes) && waitTaken) SpinUntil([&] { return routes.Received() >= target; });
  }

  std::unique_ptr<LineClient> ConnectSmtp() {
    auto client = std::make_unique<LineClient>(routes.BoundPort("127.0.0.1", kSmtpPort));
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->Line().substr(0, 4), "220 ");
    return client;
  }
  std::unique_ptr<LineClient> ConnectPop3() {
    auto client = std::make_unique<LineClient>(routes.BoundPort("127.0.0.1", kPop3Port));
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->Line().substr(0, 4), "+OK ");
    return client;
  }

  // Sends the pieces one after the other, the clock moved on by `step` of the time-out between
  // two of them (each piece taken by the session before the clock moves; the last one is not
  // taken when the line's time is up).
  void Trickle(LineClient& client, const std::vector<std::string>& pieces, double step) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) Clock::Advance(std::chrono::duration_cast<Clock::Duration>(timeout * step));
      SendTaken(client, pieces[i], i + 1 < pieces.size());
    }
  }

  Clock::ScopedFixedTime fixedTime{1800000000};
  EngineFixture engine{SiteOptions()};
  ScopedWinsockRoutes routes;
  SmartRef<ThreadGroup> listeners{new ThreadGroup()};
  SmartRef<ServerThread_SMTP> smtp;
  SmartRef<ServerThread_POP3> pop3;
  std::chrono::milliseconds timeout{0};
};

TEST_F(LineReadingTest, EveryLineGetsAReply) {
  auto smtpClient = ConnectSmtp();
  auto pop3Client = ConnectPop3();
  struct Case {
    std::string line;
    std::string smtpReply;
    std::string pop3Reply;
  };
  const std::vector<Case> cases = {
      {std::string(3, '\0'), "500 Error command", "-ERR Wrong command"},
      {std::string(1, '\0'), "500 Error command", "-ERR Wrong command"},
      {std::string("NOOP\0", 5), "500 Error command", "-ERR Wrong command"},
      {std::string("\0NOOP", 5), "500 Error command", "-ERR Wrong command"},
      {"NOOP\rx", "500 Error command", "-ERR Wrong command"},
      {"NOOP\r", "500 Error command", "-ERR Wrong command"},
      {"\rNOOP", "500 Error command", "-ERR Wrong command"},
      {"NOOP", "250 No Operation", "+OK "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(smtpClient->Command(c.line), c.smtpReply);
    EXPECT_EQ(pop3Client->Command(c.line), c.pop3Reply);
  }
  // A line of blanks is still no command and gets no reply: the next line's reply comes next.
  EXPECT_EQ(smtpClient->Command("  \r\nNOOP"), "250 No Operation");
  EXPECT_EQ(pop3Client->Command("  \r\nNOOP"), "+OK ");
}

// Only CR LF or LF ends a command line: a line with a bare CR in it is refused whole and changes
// nothing, whatever its text before the CR says; line ends split across reads still end lines.
TEST_F(LineReadingTest, BareCrLinesAreRefusedWhole) {
  auto smtpClient = ConnectSmtp();
  EXPECT_EQ(smtpClient->Command("MAIL FROM:<s@remote.example>\rBcc: <alice@example.test>"), "500 Error command");
  EXPECT_EQ(smtpClient->Command("RCPT TO:<alice@example.test>"), "503 Improper command sequence");
  EXPECT_EQ(smtpClient->Command("RSET\rQUIT"), "500 Error command");
  Trickle(*smtpClient, {"NOOP\r", "\nNO", "OP\n"}, 0.1);
  EXPECT_EQ(smtpClient->Line(), "250 No Operation");
  EXPECT_EQ(smtpClient->Line(), "250 No Operation");

  auto pop3Client = ConnectPop3();
  EXPECT_EQ(pop3Client->Command("USER alice"), "+OK Send password");
  EXPECT_EQ(pop3Client->Command("PASS wonder").substr(0, 4), "+OK ");
  // Sent twice, as a client confirming its new password would: neither line is a CHPW.
  EXPECT_EQ(pop3Client->Command("CHPW abc\rdef"), "-ERR Wrong command");
  EXPECT_EQ(pop3Client->Command("CHPW abc\rdef"), "-ERR Wrong command");
  Trickle(*pop3Client, {"NOOP\r", "\n"}, 0.1);
  EXPECT_EQ(pop3Client->Line(), "+OK ");
  EXPECT_EQ(pop3Client->Command("QUIT").substr(0, 4), "+OK ");
  auto again = ConnectPop3();
  EXPECT_EQ(again->Command("USER alice"), "+OK Send password");
  EXPECT_EQ(again->Command("PASS wonder").substr(0, 4), "+OK ");
}

// A command line whose bytes come within the time-out is served however they are spread; one
// that is not whole when the time is up ends the session without a reply.
TEST_F(LineReadingTest, SmtpCommandLineMustArriveWithinTheTimeOut) {
  auto client = ConnectSmtp();
  Trickle(*client, {"NO", "O", "P\r\n"}, 0.4);
  EXPECT_EQ(client->Line(), "250 No Operation");
  Trickle(*client, {"NO", "O", "P\r\n"}, 0.6);
  EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(LineReadingTest, Pop3CommandLineMustArriveWithinTheTimeOut) {
  auto client = ConnectPop3();
  Trickle(*client, {"NO", "O", "P\r\n"}, 0.4);
  EXPECT_EQ(client->Line(), "+OK ");
  Trickle(*client, {"US", "ER al", "ice\r\n"}, 0.6);
  EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(LineReadingTest, SmtpDataLinesEachWithinTheTimeOut) {
  auto client = ConnectSmtp();
  auto transaction = [&] {
    EXPECT_EQ(client->Command("MAIL FROM:<s@remote.example>").substr(0, 4), "250 ");
    EXPECT_EQ(client->Command("RCPT TO:<alice@example.test>").substr(0, 4), "250 ");
    EXPECT_EQ(client->Command("DATA").substr(0, 4), "354 ");
  };
  // Short lines, the whole transfer far longer than the time-out: accepted.
  transaction();
  Trickle(*client, {"Subject: slow\r\n\r\n", "a\r\n", "b\r\n", "c\r\n", ".\r\n"}, 0.6);
  EXPECT_EQ(client->Line(), "250 Okay");
  // One line spread over less than the time-out: accepted.
  transaction();
  Trickle(*client, {"Subject: x\r\n\r\nbo", "d", "y\r\n.\r\n"}, 0.4);
  EXPECT_EQ(client->Line(), "250 Okay");
  // One line spread over more: the session ends and nothing of the message is kept.
  transaction();
  Trickle(*client, {"Subject: y\r\n\r\nbo", "d", "y\r\n.\r\n"}, 0.6);
  EXPECT_EQ(client->Line(), "<closed>");
  EXPECT_TRUE(smtp->Children()->StopAndWait(10000));
  EXPECT_EQ(engine->OutboundTable().CountPending(), 2);
}

}  // namespace
