// The SMTP client dialogue: reply parsing under any segmentation, and whole deliveries against a
// scripted peer on loopback (what is sent, what is recorded on the host, how the outcome is classed).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "NameResolve.h"
#include "Ostrel/delivery/SMTPClient.h"
#include "MailEnvelope.h"
#include "SocketObject.h"
#include "support/FakeSmtpPeer.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/WinsockRoutes.h"

namespace {

// A socket whose peer end the test writes into.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket = new SocketObject();
    socket->Attach(fds[0], 0);
    peer = fds[1];
  }
  ~SocketPair() {
    ::close(peer);
    socket->Release();
  }
  SocketObject* socket;
  int peer;
};

SmartRef<MailSession> NewJob() {
  SmartRef<MailSession> job(new MailSession());
  job->destDomain = "example.net";
  job->AddDestHost();
  return job;
}

std::vector<std::pair<int, std::string>> History(MailSession& job) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : job.CurrentHost()->history) out.emplace_back(e.code, e.text);
  return out;
}

}  // namespace

TEST(SMTPClientReply, ParsesRepliesInAnySegmentation) {
  struct Case {
    std::string bytes;
    int result;
    std::vector<std::pair<int, std::string>> recorded;
  };
  const std::string huge = "250-" + std::string(9000, 'x') + "\r\n250-" + std::string(2000, 'y') + "\r\n250 ok\r\n";
  const std::vector<Case> cases = {
      {"220 ready\r\n", 220, {}},
      {"250-first\r\n250-second\r\n250 last\r\n", 250, {}},
      {"451 busy, try later\r\n", 451, {{451, "busy, try later"}}},
      {"550-no such user\r\n550 really\r\n", 550, {{550, "no such user\r\n550 really"}}},
      {"354\r\n", 354, {}},
      {"25x nope\r\n", -2, {}},
      {"250+odd\r\n", -2, {}},
      {"000 zero\r\n", -2, {}},
      // A reply's length alone refuses nothing: what is past the kept text is read and dropped.
      {huge, 250, {}},
      {"250-cut off", -1, {}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(100)}) {
      SCOPED_TRACE(c.bytes.substr(0, 40) + " in pieces of " + std::to_string(chunk));
      SocketPair pair;
      SmartRef<MailSession> job = NewJob();
      std::thread writer([&] {
        for (size_t off = 0; off < c.bytes.size(); off += chunk) {
          if (::send(pair.peer, c.bytes.data() + off, std::min(chunk, c.bytes.size() - off), MSG_NOSIGNAL) < 0)
            break;
        }
        ::shutdown(pair.peer, SHUT_WR);
      });
      int digit = -1;
      char text[1024];
      EXPECT_EQ(ReadSMTPReply(pair.socket, &digit, text, job.Get()), c.result);
      pair.socket->Disconnect();  // a writer still sending the rest of a refused reply stops
      writer.join();
      EXPECT_EQ(History(*job), c.recorded);
      if (c.result > 0) {
        EXPECT_EQ(digit, c.result / 100);
      }
    }
  }
}

// Replies dripped in pieces, the project clock moved on by a share of the socket's time-out after
// each piece the reader has taken: nothing waits for real.
class SMTPClientReplyTime : public ::testing::Test {
 protected:
  // Counts the bytes taken off the reader's socket.
  void SetUp() override { routes_.CountReceived(); }

  // Reads one reply on another thread while the pieces are sent one by one; after each one but
  // the last, once the reader took it, the clock moves on by `step` time-outs. The reader may give
  // up before the last pieces.
  int DripReply(SocketPair& pair, const std::vector<std::string>& pieces, double step) {
    pair.socket->SetTimeout(kTimeoutMs);
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      result = ReadSMTPReply(pair.socket, nullptr, nullptr, nullptr);
      done = true;
    });
    for (size_t i = 0; i < pieces.size() && !done; ++i) {
      const size_t target = routes_.Received() + pieces[i].size();
      EXPECT_EQ(::send(pair.peer, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL), ssize_t(pieces[i].size()));
      if (i + 1 == pieces.size()) break;
      EXPECT_TRUE(SpinUntil([&] { return routes_.Received() >= target || done; }));
      Clock::Advance(std::chrono::milliseconds(int64_t(kTimeoutMs * step)));
    }
    reader.join();
    return result.load();
  }

  static constexpr uint32_t kTimeoutMs = 600000;  // never reached for real
  Clock::ScopedFixedTime time_{1800000000};
  ScopedWinsockRoutes routes_;
};

TEST_F(SMTPClientReplyTime, EveryLineMustComeWholeWithinTheTimeOut) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    double step;
    int result;
  };
  std::vector<std::string> eighty(79, "220-trickled\r\n");
  eighty.push_back("220 end\r\n");
  const std::vector<Case> cases = {
      {"one byte at a time, over the time of the line", {"2", "5", "0", " ", "o", "k", "\r\n"}, 0.2, -1},
      {"a line begun in time, ended too late", {"250 o", "k\r\n"}, 1.1, -1},
      {"a continuation line over its time", {"250-a\r\n2", "50 b\r\n"}, 1.1, -1},
      // The lines of a reply share one time, counted from the start of its reading.
      {"two lines, together over the time", {"250-fir", "st\r\n250 se", "cond\r\n"}, 0.6, -1},
      {"two lines, together within the time", {"250-fir", "st\r\n250 se", "cond\r\n"}, 0.45, 250},
      {"eighty lines, one every 5 s of a 60 s time", eighty, 5.0 / 60,
       -1},
      {"in time", {"2", "50 ", "ok\r\n"}, 0.3, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    EXPECT_EQ(DripReply(pair, c.pieces, c.step), c.result);
    if (c.result < 0) {
      EXPECT_EQ(pair.socket->LastError(), WSAETIMEDOUT);
    }
  }
}

TEST_F(SMTPClientReplyTime, TheTimeOfAReplyStartsWhenItsReadingStarts) {
  // A request that took longer than the time-out to send (a long message) does not eat into the
  // time of its reply.
  SocketPair pair;
  EXPECT_EQ(DripReply(pair, {"354 go ahead\r\n"}, 0), 354);
  Clock::Advance(std::chrono::milliseconds(3 * int64_t(kTimeoutMs)));
  EXPECT_EQ(DripReply(pair, {"250 ", "queued\r\n"}, 0.5), 250);
}

class SMTPClientDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start());
    SetLocalHostName("mx.local.test");
    LocalDomainList = {"local.test"};
    job_ = NewJob();
    job_->sender.Set("alice", "local.test");
    job_->receiver.Set("bob", "example.net");
    job_->storedReceiver.Set("bob", "example.net");
    job_->id = MessageId(1, 2, 3);
    WriteFile("Subject: hi\r\n\r\nline one\r\n..dotted\r\n.\r\n");
  }
  void TearDown() override {
    SetLocalHostName("localhost");
    LocalDomainList.clear();
  }
  void WriteFile(const std::string& data) {
    FILE* f = std::fopen(TempSite::FileOf(job_->id).c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  int Deliver(const SmartHostLogin* auth = nullptr) {
    SmartRef<SocketObject> socket(new SocketObject());
    return DeliverToAddress(socket.Get(), job_.Get(), inet_addr(peer_.Address().c_str()), peer_.Port(), auth);
  }

  TempSite site_;
  FakeSmtpPeer peer_{"127.0.0.2"};
  SmartRef<MailSession> job_;
};

TEST_F(SMTPClientDelivery, SendsTheStoredMessageAsItIs) {
  EXPECT_EQ(Deliver(), kSMTPDelivered);
  EXPECT_EQ(peer_.Commands(), (std::vector<std::string>{"HELO mx.local.test", "MAIL FROM:<alice@local.test>",
                                                         "RCPT TO:<bob@example.net>", "DATA", "RSET", "QUIT"}));
  // The file is already dot-stuffed: it goes out unchanged, its own end line ends the data.
  EXPECT_EQ(peer_.Messages(), std::vector<std::string>{"Subject: hi\r\n\r\nline one\r\n..dotted\r\n"});
  EXPECT_TRUE(History(*job_).empty());
}

TEST_F(SMTPClientDelivery, OutcomeFollowsTheReplies) {
  std::string kLongReply;
  for (int i = 0; i < 10000; ++i) kLongReply += "250-line " + std::to_string(i) + "\r\n";
  kLongReply += "250 queued\r\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;  // by verb; "greeting" and "message" for those
    int result;
    std::vector<std::pair<int, std::string>> recorded;
    bool dataSent;
    std::string lastCommand;  // empty: none at all
    bool closeAfterMessage = false;
  };
  const std::vector<Case> cases = {
      // A refused greeting or HELO ends the connection at once, without QUIT.
      {"greeting 554", {{"greeting", "554 go away\r\n"}}, kSMTPTemporary, {{554, "go away"}}, false, ""},
      {"HELO refused", {{"HELO", "501 bad name\r\n"}}, kSMTPTemporary, {{501, "bad name"}}, false,
       "HELO mx.local.test"},
      {"MAIL 451", {{"MAIL", "451 greylisted\r\n"}}, kSMTPTemporary, {{451, "greylisted"}}, false, "QUIT"},
      {"RCPT 550", {{"RCPT", "550 no such user\r\n"}}, kSMTPPermanent, {{550, "no such user"}}, false, "QUIT"},
      // Any 2yz completes a step; a reply that does not (a 3xx where a 2xx is due, a 2xx to DATA)
      // is no delivery: the message was never sent.
      {"MAIL 251", {{"MAIL", "251 odd\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"RCPT 251", {{"RCPT", "251 will forward\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"HELO 252", {{"HELO", "252 hello\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"final 251", {{"message", "251 forwarded\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"final 250 of 10000 lines", {{"message", kLongReply}}, kSMTPDelivered, {}, true, "QUIT"},
      {"RCPT 354", {{"RCPT", "354 odd\r\n"}}, kSMTPTemporary, {}, false, "QUIT"},
      {"DATA 250", {{"DATA", "250 odd\r\n"}}, kSMTPTemporary, {}, false, "QUIT"},
      {"final 552", {{"message", "552 too big\r\n"}}, kSMTPPermanent, {{552, "too big"}}, true, "QUIT"},
      // The reply to the end of the data settles the delivery: whatever comes after it, on the
      // closing RSET or QUIT or as a hang-up, is neither recorded nor counted.
      {"closing RSET 421", {{"RSET", "421 closing\r\n"}}, kSMTPDelivered, {}, true, "RSET"},
      {"closing RSET 502", {{"RSET", "502 not here\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"QUIT 554 after delivery", {{"QUIT", "554 odd\r\n"}}, kSMTPDelivered, {}, true, "QUIT"},
      {"hang-up after the message", {}, kSMTPDelivered, {}, true, "DATA", true},
      // A QUIT refused after a refusal for now does not make it a refusal for good.
      {"MAIL 451, QUIT 554", {{"MAIL", "451 greylisted\r\n"}, {"QUIT", "554 odd\r\n"}}, kSMTPTemporary,
       {{451, "greylisted"}}, false, "QUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpPeer::Script script;
    for (const auto& [verb, reply] : c.replies) {
      if (verb == "greeting")
        script.greeting = reply;
      else if (verb == "message")
        script.messageReply = reply;
      else
        script.replies[verb] = reply;
    }
    script.closeAfterMessage = c.closeAfterMessage;
    peer_.SetScript(script);
    peer_.Clear();
    job_->ClearHostHistories();
    EXPECT_EQ(Deliver(), c.result);
    EXPECT_EQ(History(*job_), c.recorded);
    EXPECT_EQ(peer_.Messages().size(), c.dataSent ? 1u : 0u);
    const std::vector<std::string> commands = peer_.Commands();
    EXPECT_EQ(commands.empty() ? std::string() : commands.back(), c.lastCommand);
  }
}

TEST_F(SMTPClientDelivery, AuthLoginToTheSmartHost) {
  const SmartHostLogin login{"relay-user", "s3cret"};
  // A server without AUTH LOGIN still gets the mail, unauthenticated.
  EXPECT_EQ(Deliver(&login), kSMTPDelivered);
  EXPECT_EQ(peer_.Commands()[1], "AUTH LOGIN");
  EXPECT_EQ(peer_.Commands()[2], "MAIL FROM:<alice@local.test>");

  peer_.Clear();
  peer_.SetReply("AUTH", "334 VXNlcm5hbWU6\r\n");
  EXPECT_EQ(Deliver(&login), kSMTPDelivered);
  EXPECT_EQ(peer_.Commands(), (std::vector<std::string>{"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==",
                                                         "czNjcmV0", "MAIL FROM:<alice@local.test>",
                                                         "RCPT TO:<bob@example.net>", "DATA", "RSET", "QUIT"}));

  peer_.Clear();
  FakeSmtpPeer::Script refused;
  refused.replies["AUTH"] = "334 VXNlcm5hbWU6\r\n";
  refused.authPasswordReply = "535 bad credentials\r\n";
  peer_.SetScript(refused);
  // The site's own login refused: a failure for now of its own class, never a 5xx on the job.
  EXPECT_EQ(Deliver(&login), kSMTPLoginRefused);
  EXPECT_EQ(History(*job_).back(),
            (std::pair<int, std::string>{454, std::string(kSMTPLoginRefusedText) + " (535 bad credentials)"}));
  EXPECT_TRUE(peer_.Messages().empty());
}

TEST_F(SMTPClientDelivery, AuthLoginRepliesDecideWhetherTheTransactionGoesOn) {
  const SmartHostLogin login{"relay-user", "s3cret"};
  struct Case {
    const char* name;
    std::string authReply, userReply;
    std::string passwordReply;
    int result;
    std::vector<std::pair<int, std::string>> recorded;
    std::vector<std::string> commands;
  };
  const std::vector<std::string> delivered = {"HELO mx.local.test",     "AUTH LOGIN", "MAIL FROM:<alice@local.test>",
                                              "RCPT TO:<bob@example.net>", "DATA",       "RSET",
                                              "QUIT"};
  const std::vector<Case> cases = {
      // Refused for good (no AUTH LOGIN there, or logged in already): used without it, nothing recorded.
      {"AUTH 502", "502 not here\r\n", "", "", kSMTPDelivered, {}, delivered},
      {"AUTH 503", "503 already authenticated\r\n", "", "", kSMTPDelivered, {}, delivered},
      // Refused as a login the site cannot give there (TLS first, a stronger mechanism, the
      // credentials): the site's own failure, the mail is not offered without the login.
      {"AUTH 530", "530 5.7.0 Must issue a STARTTLS command first\r\n", "", "", kSMTPLoginRefused,
       {{454, std::string(kSMTPLoginRefusedText) + " (530 5.7.0 Must issue a STARTTLS command first)"}},
       {"HELO mx.local.test", "AUTH LOGIN", "QUIT"}},
      {"AUTH 534", "534 5.7.9 Authentication mechanism is too weak\r\n", "", "", kSMTPLoginRefused,
       {{454, std::string(kSMTPLoginRefusedText) + " (534 5.7.9 Authentication mechanism is too weak)"}},
       {"HELO mx.local.test", "AUTH LOGIN", "QUIT"}},
      {"AUTH 538", "538 5.7.11 Encryption required\r\n", "", "", kSMTPLoginRefused,
       {{454, std::string(kSMTPLoginRefusedText) + " (538 5.7.11 Encryption required)"}},
       {"HELO mx.local.test", "AUTH LOGIN", "QUIT"}},
      // Refused for now: tried again later, the mail is not offered without the login.
      {"AUTH 454", "454 4.7.0 try later\r\n", "", "", kSMTPTemporary, {{454, "4.7.0 try later"}},
       {"HELO mx.local.test", "AUTH LOGIN", "QUIT"}},
      // The exchange ended at the user name: the password is not sent as a command.
      {"user name 454", "334 VXNlcm5hbWU6\r\n", "454 4.7.0 try later\r\n", "", kSMTPTemporary,
       {{454, "4.7.0 try later"}}, {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "QUIT"}},
      // A 5xx to the user name or the password refuses the site's own login: no 5xx on the job.
      {"user name 535", "334 VXNlcm5hbWU6\r\n", "535 5.7.8 no such user\r\n", "", kSMTPLoginRefused,
       {{454, std::string(kSMTPLoginRefusedText) + " (535 5.7.8 no such user)"}},
       {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "QUIT"}},
      {"password 535", "334 VXNlcm5hbWU6\r\n", "", "535 5.7.8 bad password\r\n", kSMTPLoginRefused,
       {{454, std::string(kSMTPLoginRefusedText) + " (535 5.7.8 bad password)"}},
       {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "czNjcmV0", "QUIT"}},
      // A 2xx to the user name ends the login taken: the password is never sent as a command.
      {"user name 235", "334 VXNlcm5hbWU6\r\n", "235 2.7.0 ok\r\n", "", kSMTPDelivered, {},
       {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "MAIL FROM:<alice@local.test>",
        "RCPT TO:<bob@example.net>", "DATA", "RSET", "QUIT"}},
      {"user name 250", "334 VXNlcm5hbWU6\r\n", "250 ok\r\n", "", kSMTPDelivered, {},
       {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "MAIL FROM:<alice@local.test>",
        "RCPT TO:<bob@example.net>", "DATA", "RSET", "QUIT"}},
      {"password 250", "334 VXNlcm5hbWU6\r\n", "", "250 ok\r\n", kSMTPDelivered, {},
       {"HELO mx.local.test", "AUTH LOGIN", "cmVsYXktdXNlcg==", "czNjcmV0", "MAIL FROM:<alice@local.test>",
        "RCPT TO:<bob@example.net>", "DATA", "RSET", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpPeer::Script script;
    script.replies["AUTH"] = c.authReply;
    if (!c.userReply.empty()) script.authUserReply = c.userReply;
    if (!c.passwordReply.empty()) script.authPasswordReply = c.passwordReply;
    peer_.SetScript(script);
    peer_.Clear();
    job_->ClearHostHistories();
    EXPECT_EQ(Deliver(&login), c.result);
    EXPECT_EQ(History(*job_), c.recorded);
    EXPECT_EQ(peer_.Commands(), c.commands);
  }
}

// Replies that trickle from a scripted peer, line by line: before each further line of a reply the
// project clock moves on by a share of the time-out, once the client took every byte sent before.
class SMTPClientSessionTime : public SMTPClientDelivery {
 protected:
  void SetUp() override {
    SMTPClientDelivery::SetUp();
    routes_.CountReceived();
    DefaultSocketTimeout = kTimeoutMs;
  }
  void TearDown() override {
    DefaultSocketTimeout = timeout_;
    SMTPClientDelivery::TearDown();
  }
  // The script's replies trickled at `step` time-outs per line.
  void Trickle(FakeSmtpPeer::Script& script, double step) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    done_ = done;
    routes_.ResetReceived();
    script.beforeLine = [this, done, step](size_t sent) {
      SpinUntil([&] { return routes_.Received() >= sent || *done; });
      if (!*done) Clock::Advance(std::chrono::milliseconds(int64_t(kTimeoutMs * step)));
    };
  }
  void EndCase() { *done_ = true; }

  static constexpr uint32_t kTimeoutMs = 60000;  // never waited for real
  const uint32_t timeout_ = DefaultSocketTimeout.load();
  Clock::ScopedFixedTime time_{1800000000};
  ScopedWinsockRoutes routes_;
  std::shared_ptr<std::atomic<bool>> done_;
};

TEST_F(SMTPClientSessionTime, EachReplyAndTheSessionHaveOneTime) {
  auto lines = [](const char* code, int n) {
    std::string reply;
    for (int i = 1; i < n; ++i) reply += std::string(code) + "-line " + std::to_string(i) + "\r\n";
    return reply + code + " last\r\n";
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;  // by verb; "greeting" and "message" for those
    double step;
    int result;
    bool dataSent;
  };
  const std::vector<Case> cases = {
      {"greeting of 80 lines, one every 5 s", {{"greeting", lines("220", 80)}}, 5.0 / 60, kSMTPNetworkError, false},
      {"reply to the message of 30 lines, one every 5 s", {{"message", lines("250", 30)}}, 5.0 / 60,
       kSMTPNetworkError, true},
      // Each reply within its own time, the session past its limit.
      {"every reply of two lines within its time",
       {{"greeting", lines("220", 2)}, {"HELO", lines("250", 2)}, {"MAIL", lines("250", 2)},
        {"RCPT", lines("250", 2)}, {"DATA", lines("354", 2)}, {"message", lines("250", 2)}},
       0.9, kSMTPNetworkError, false},
      {"a few replies of two lines, the session within its limit",
       {{"greeting", lines("220", 2)}, {"MAIL", lines("250", 2)}, {"message", lines("250", 2)}}, 0.9,
       kSMTPDelivered, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpPeer::Script script;
    for (const auto& [verb, reply] : c.replies) {
      if (verb == "greeting")
        script.greeting = reply;
      else if (verb == "message")
        script.messageReply = reply;
      else
        script.replies[verb] = reply;
    }
    Trickle(script, c.step);
    peer_.SetScript(script);
    peer_.Clear();
    job_->ClearHostHistories();
    EXPECT_EQ(Deliver(), c.result);
    EndCase();
    EXPECT_EQ(peer_.Messages().size(), c.dataSent ? 1u : 0u);
    if (c.result == kSMTPNetworkError) {
      EXPECT_EQ(History(*job_), (std::vector<std::pair<int, std::string>>{{421, kSMTPNetworkErrorText}}));
    }
  }
}

// The wall clock is stepped while the client waits for the reply to the end of the data (its first
// line taken, its last one still to come). The reply's time and the session's are measured on the
// steady clock: a step forward ends neither, so the delivered message counts as delivered (not as a
// failed try whose retry sends a second copy), and a step back gives the reply no extra time.
TEST_F(SMTPClientSessionTime, AStepOfTheWallClockDuringTheFinalReplyChangesNoTime) {
  const Clock::Duration day = std::chrono::hours(24);
  struct Case {
    const char* name;
    Clock::Duration step;
    double passed;  // time-outs that pass after the step
    int result;
  };
  const std::vector<Case> cases = {
      {"a day forward", day, 0, kSMTPDelivered},
      {"a day forward, most of the reply's time passed", day, 0.9, kSMTPDelivered},
      {"a day back, the reply's time passed", -day, 1.1, kSMTPNetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpPeer::Script script;
    script.messageReply = "250-queued\r\n250 ok\r\n";  // the one reply of more than one line
    auto done = std::make_shared<std::atomic<bool>>(false);
    routes_.ResetReceived();
    script.beforeLine = [this, done, c](size_t sent) {
      SpinUntil([&] { return routes_.Received() >= sent || *done; });
      if (*done) return;
      Clock::SetFixed(Clock::Now() + c.step);
      Clock::Advance(std::chrono::milliseconds(int64_t(kTimeoutMs * c.passed)));
    };
    peer_.SetScript(script);
    peer_.Clear();
    job_->ClearHostHistories();
    EXPECT_EQ(Deliver(), c.result);
    *done = true;
    EXPECT_EQ(peer_.Messages().size(), 1u);
    if (c.result == kSMTPDelivered) {
      EXPECT_TRUE(History(*job_).empty());
    }
  }
}

TEST_F(SMTPClientDelivery, PathsOfNullSenderAndHostlessAddresses) {
  job_->sender.Clear();
  job_->receiver.Set("carol", nullptr);  // normalised to "localhost"
  EXPECT_EQ(Deliver(), kSMTPDelivered);
  EXPECT_EQ(peer_.Commands()[1], "MAIL FROM:<>");
  EXPECT_EQ(peer_.Commands()[2], "RCPT TO:<carol@localhost>");
}

TEST_F(SMTPClientDelivery, MessageBodyEndsWithExactlyOneEndLine) {
  struct Case {
    std::string file;
    uint32_t flags;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"Subject: a\r\n\r\nno end line\r\n", 0, "Subject: a\r\n\r\nno end line\r\n\r\n"},
      {"Subject: a\r\n\r\nno newline", 0, "Subject: a\r\n\r\nno newline\r\n"},
      {"Subject: a\n\nbare LF\n.\nafter the end\n", 0, "Subject: a\r\n\r\nbare LF\r\n"},
      {"Subject: a\r\n\r\nbody\r\n.\r\n", 4, "TO: <bob@example.net>\r\nSubject: a\r\n\r\nbody\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    peer_.Clear();
    WriteFile(c.file);
    job_->sendFlags = c.flags;
    EXPECT_EQ(Deliver(), kSMTPDelivered);
    EXPECT_EQ(peer_.Messages(), std::vector<std::string>{c.received});
    EXPECT_EQ(peer_.Commands().back(), "QUIT");
  }
}

TEST_F(SMTPClientDelivery, FailuresWithoutReplyAreRecorded) {
  // Missing message file: 550 internal error, the peer sees no message.
  std::remove(TempSite::FileOf(job_->id).c_str());
  EXPECT_EQ(Deliver(), kSMTPNetworkError);
  EXPECT_EQ(History(*job_), (std::vector<std::pair<int, std::string>>{{550, kSMTPInternalErrorText}}));
  EXPECT_TRUE(peer_.Messages().empty());

  // A refused connection and a peer that hangs up: 421 network error.
  job_->ClearHostHistories();
  ScopedWinsockRoutes routes;
  routes.RefuseRoute("127.0.0.2", peer_.Port());
  EXPECT_EQ(Deliver(), kSMTPNetworkError);
  EXPECT_EQ(History(*job_), (std::vector<std::pair<int, std::string>>{{421, kSMTPNetworkErrorText}}));

  FakeSmtpPeer hangup("127.0.0.3");
  FakeSmtpPeer::Script script;
  script.closeAfterGreeting = true;
  hangup.SetScript(script);
  ASSERT_TRUE(hangup.Start());
  job_->ClearHostHistories();
  SmartRef<SocketObject> socket(new SocketObject());
  EXPECT_EQ(DeliverToAddress(socket.Get(), job_.Get(), inet_addr("127.0.0.3"), hangup.Port(), nullptr),
            kSMTPNetworkError);
  EXPECT_EQ(History(*job_), (std::vector<std::pair<int, std::string>>{{421, kSMTPNetworkErrorText}}));
}

TEST_F(SMTPClientDelivery, AMessageFileThatCannotBeReadNowIsNoRefusal) {
  // Only a file that is gone (its folder there) is final; one that cannot be opened or read now
  // is recorded as a 4xx, so the job is tried again, and the peer never gets a cut message.
  const std::string file = TempSite::FileOf(job_->id);
  const std::string spool = SpoolFolder.substr(0, SpoolFolder.size() - 1);
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::pair<int, std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"gone", [&] { std::remove(file.c_str()); }, [] {}, {550, kSMTPInternalErrorText}},
      {"a folder in its place (read error)", [&] {
         std::remove(file.c_str());
         ::mkdir(file.c_str(), 0700);
       },
       [&] { ::rmdir(file.c_str()); }, {451, kSMTPLocalErrorText}},
      {"a link that loops (open error)", [&] {
         std::remove(file.c_str());
         ::symlink(file.c_str(), file.c_str());
       },
       [&] { std::remove(file.c_str()); }, {451, kSMTPLocalErrorText}},
      {"its folder away (a disk not there)", [&] { std::rename(spool.c_str(), (spool + ".away").c_str()); },
       [&] { std::rename((spool + ".away").c_str(), spool.c_str()); }, {451, kSMTPLocalErrorText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("Subject: hi\r\n\r\nbody\r\n.\r\n");
    peer_.Clear();
    job_->ClearHostHistories();
    c.spoil();
    EXPECT_EQ(Deliver(), kSMTPNetworkError);
    c.mend();
    EXPECT_EQ(History(*job_), (std::vector<std::pair<int, std::string>>{c.recorded}));
    EXPECT_TRUE(peer_.Messages().empty());
  }
}

TEST(SMTPClientClassify, OnlyExpectedRepliesCountAsSuccess) {
  struct Case {
    int call, code, result;
  };
  for (const Case& c : std::vector<Case>{{0, 250, kSMTPDelivered}, {-1, -1, kSMTPNetworkError},
                                         {-1, 0, kSMTPNetworkError}, {1, 451, kSMTPTemporary},
                                         {1, 550, kSMTPPermanent}, {1, 251, kSMTPTemporary},
                                         {kLoginRefused, 454, kSMTPLoginRefused},
                                         {1, 354, kSMTPTemporary}}) {
    EXPECT_EQ(ClassifySMTPResult(c.call, c.code), c.result) << c.call << " " << c.code;
  }
}
