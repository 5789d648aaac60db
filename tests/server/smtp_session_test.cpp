// The SMTP session over raw loopback sockets, run by a small listener of the test on a server object
// over a temporary site: command order, verbs in any case, blank lines, the error limit, AUTH LOGIN,
// recipients refused one by one, the recipient limit, and (with the store) DATA: stored files, the
// Received limit, oversize messages and the smuggling sequences.
#include <gtest/gtest.h>

#include "MailTextScanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "Base64.h"
#include "Clock.h"
#include "AccountHelperApi.h"
#include "MailServiceItems.h"
#include "MainMsgBase.h"
#include "SendToList.h"
#include "NameResolve.h"
#include "POBox.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "TCPThreads.h"
#include "TextUtil.h"
#include "UserBase.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "support/TraceCapture.h"
#include "support/RawPeer.h"
#include "support/engine/EngineFixture.h"
#include "support/engine/SlowSystemAccounts.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSmtpPort = 25;

// A listener of the test that hands each accepted connection a new ClientThread_SMTP, so the
// session class is driven without the production listener around it.
class TestSMTPListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new ClientThread_SMTP(); }
};

EngineFixture::Options SiteOptions() {
  EngineFixture::Options options;
  options.domain = "example.test";
  return options;
}

// Each test gets a fresh site with five accounts and a listening SMTP server; the class policies
// are saved in SetUp and put back in TearDown because they are kept in ClassPolicies, outside the
// fixture, and outlive the test that changes them.
class SmtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent pointer is taken before the accounts are added, since AddAccount reaches the post
    // office through it.
    agent = &engine.Agent();
    engine.ChangeSettings([](VirtualAgentParameters& p) {
      // ErrorLimitClosesTheSession counts on this limit of 20: the 20th failed command must close
      // the session.
      p.MaxTranscationError = 20;
      p.SystemFlags = int32_t(uint32_t(p.SystemFlags) | 0x80);  // mailbox space checks on
    });
    InitLocalDomain("example.test");
    // Saved before any test calls SetClass0, so that TearDown can restore classes 0 to 3 whatever
    // the test changed.
    savedClasses = {ClassPolicies.Get(0), ClassPolicies.Get(1), ClassPolicies.Get(2), ClassPolicies.Get(3)};
    AddAccount("alice", "wonder");
    AddAccount("bob", "builder");
    // The limits of tiny (600) and full (100) are what the quota tests lean on: full is refused
    // already at RCPT, tiny only once a message of over 1000 bytes arrives.
    AddAccount("tiny", "x", 600);
    AddAccount("full", "x", 100);
    // The account with user flag 0x1 is the one the tests expect to be refused as disabled, at
    // RCPT and at login alike.
    AddAccount("off", "x", -1, 0x1);

    // The route is registered before Listen, and BoundPort reads back after Listen the port
    // actually bound, which every Connect uses.
    routes.AddListenRoute("127.0.0.1", kSmtpPort);
    listener = SmartRef<TestSMTPListener>(new TestSMTPListener());
    listener->SetAddress(kLoopback, kSmtpPort);
    listeners = SmartRef<ThreadGroup>(new ThreadGroup());
    ASSERT_EQ(0, listener->Listen(listeners.Get()));
    port = routes.BoundPort("127.0.0.1", kSmtpPort);
  }

  void TearDown() override {
    // The listener is stopped before its sessions and its own thread group are waited for, each
    // for up to 30000 ms, so no session still runs when the class policies are restored below.
    listener->Stop();
    EXPECT_TRUE(listener->Children()->StopAndWait(30000));
    EXPECT_TRUE(listeners->StopAndWait(30000));
    listener = SmartRef<TestSMTPListener>();
    for (int i = 0; i < 4; ++i) ClassPolicies.Set(i, savedClasses[i]);
  }

  // A maxSize of -1 is what every account without a limit of its own gets; an ASSERT failing here
  // ends only this helper, and the calling test goes on with the failure recorded.
  void AddAccount(const char* name, const char* password, int32_t maxSize = -1, int32_t flags = 0) {
    SmartRef<UserItem> item(new UserItem());
    item->SetName(name);
    item->SetPassword(password);
    item->maxSize = maxSize;
    item->userFlag = flags;
    ASSERT_EQ(0, agent->PostOffice().AddAccount(item.Get()));
  }

  // Replaces class 0, the class whose flags and limits these sessions are judged by (see the
  // SYSFLAG check of the stored message); the limits default to kNoLimit.
  void SetClass0(uint32_t flags, uint32_t maxRecipients = kNoLimit, uint32_t maxMessage = kNoLimit) {
    SMTPClassPolicy p;
    p.flags = flags;
    p.maxRecipients = maxRecipients;
    p.maxMessageSize = maxMessage;
    ClassPolicies.Set(0, p);
  }

  // A client past the greeting.
  std::unique_ptr<LineClient> Connect() {
    // The greeting is read here, with Reply, so each test starts past it; it is kept in the member
    // for the greeting test.
    auto client = std::make_unique<LineClient>(port);
    EXPECT_TRUE(client->connected());
    greeting = client->Reply();
    return client;
  }

  // Encodes text as Base64, taking the result from the buffer up to its first NUL byte; "alice",
  // five bytes, comes out as eight characters.
  static std::string B64(const std::string& text) {
    std::vector<char> out(Base64EncodedSize(text.size()));
    Base64Encode(text.data(), text.size(), out.data());
    return out.data();
  }

  // The message files in SPOOL: name -> content.
  std::vector<std::pair<std::string, std::string>> SpoolContents() {
    // Each entry is read in binary so CR LF stays as stored; directory_iterator gives no order, so
    // callers with more than one file check each file, not a sequence.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(SpoolFolder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      files.emplace_back(entry.path().filename().string(), text.str());
    }
    return files;
  }

  // A spool file name has one leading character, then three fields of eight hexadecimal digits at
  // offsets 1, 9 and 17 that make up the message id; std::stoul throws on a name that does not
  // fit.
  static MessageId IdOf(const std::string& fileName) {
    return MessageId(uint32_t(std::stoul(fileName.substr(1, 8), nullptr, 16)),
                     uint32_t(std::stoul(fileName.substr(9, 8), nullptr, 16)),
                     uint32_t(std::stoul(fileName.substr(17, 8), nullptr, 16)));
  }

  // The recipients of the pending jobs, taken out of the queue in order.
  std::vector<std::string> TakePendingRecipients() {
    // Each TakeNext removes the job it fills, so the queue is empty after this call and a second
    // call returns nothing; a non-zero result ends the loop, also on an empty queue.
    std::vector<std::string> out;
    for (;;) {
      SmartRef<MailSession> job(new MailSession());
      if (agent->OutboundTable().TakeNext(*job) != 0) break;
      out.push_back(job->storedReceiver.ToString());
    }
    return out;
  }

  size_t SpoolFiles() {
    size_t n = 0;
    // Only regular files count; the bool adds 0 or 1.
    for (const auto& entry : std::filesystem::directory_iterator(SpoolFolder)) n += entry.is_regular_file();
    return n;
  }

  // Members are built in this order and destroyed in reverse, so the site outlives the routes, the
  // agent pointer and the listener references.
  EngineFixture engine{SiteOptions()};
  ScopedWinsockRoutes routes;
  VirtualAgent* agent = nullptr;
  SmartRef<TestSMTPListener> listener;
  SmartRef<ThreadGroup> listeners;
  uint16_t port = 0;
  // Overwritten by every Connect.
  std::string greeting;
  std::vector<SMTPClassPolicy> savedClasses;
};

struct Step {
  std::string send;   // a command line (CR LF added), or raw bytes when raw is set
  std::string reply;  // the expected reply, or its beginning when it ends with '*'
  // With raw set the bytes go out as given, no CR LF added, and one reply is read: this is how
  // DATA bodies carrying their own end sequence are sent.
  bool raw = false;
};

void RunDialogue(LineClient& client, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    // A failure names the line sent, which tells apart steps with the same expected reply.
    SCOPED_TRACE(step.send);
    std::string reply;
    if (step.raw) {
      client.Send(step.send);
      // Reply gathers one whole reply, its lines joined by a line feed, as the EHLO entry of the
      // command table shows.
      reply = client.Reply();
    } else {
      reply = client.Command(step.send);
    }
    // With an expected "250*" only the first three characters are compared, so "250 Okay" passes;
    // an empty expectation never takes this branch and must equal the reply exactly.
    if (!step.reply.empty() && step.reply.back() == '*')
      EXPECT_EQ(reply.substr(0, step.reply.size() - 1), step.reply.substr(0, step.reply.size() - 1));
    else
      EXPECT_EQ(reply, step.reply);
  }
}

TEST_F(SmtpSessionTest, GreetingAndCommandsTable) {
  auto client = Connect();
  EXPECT_EQ(greeting, "220 example.test 127.0.0.1 ESMTP Quorvex.3 TR0303");
  // Verbs are matched in any case; HELO, like MAIL, is out of sequence once a sender is set, and
  // DATA without a recipient both fails and ends the transaction, so the RCPT after it is refused
  // too.
  RunDialogue(*client, {
                           {"EHLO client.example", "250-example.test Hello, localhost 127.0.0.1\n250 AUTH LOGIN"},
                           {"helo client.example", "250 example.test Hello, localhost 127.0.0.1"},
                           {"rset", "250 Reset OK"},
                           {"   \r\nnoop", "250 No Operation"},  // the blank line gets no reply
                           {"VRFY alice", "502 Access Denied"},
                           {"HELP", "250 HELO MAIL FROM RCPT TO DATA VRFY"},
                           {"FROB", "500 Error command"},
                           {"RCPT TO:<alice@example.test>", "503 Improper command sequence"},
                           {"DATA", "503 Improper command sequence"},
                           {"mail from:<sender@remote.example>", "250 <sender@remote.example>... Sender ok"},
                           {"MAIL FROM:<again@remote.example>", "503 Improper command sequence"},
                           {"HELO again", "503 Improper command sequence"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:alice@example.test", "501 Bad or missing parameter"},
                           {"RCPT TO:<@relay.example:alice@example.test>", "501 Relay not supported"},
                           {"RCPT TO:<a b@example.test>", "501 Syntax error"},
                           {"RCPT TO:<>", "501 Syntax error"},
                           {"RSET", "250 Reset OK"},
                           {"RCPT TO:<alice@example.test>", "503 Improper command sequence"},
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"DATA", "503 Improper command sequence"},  // no recipient yet; the transaction ends
                           {"RCPT TO:<alice@example.test>", "503 Improper command sequence"},
                           {"QUIT", "221 Goodbye"},
                       });
  // After 221 the session closes the connection; Line reports that as "<closed>".
  EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(SmtpSessionTest, SenderForms) {
  auto client = Connect();
  // The address is echoed in lower case, and the SIZE parameter after it does not stop the
  // command.
  RunDialogue(*client, {
                           // MAIL without HELO is served; an apostrophe stays in the local part.
                           {"MAIL FROM:<O'Brien@Remote.Example> SIZE=100", "250 <o'brien@remote.example>... Sender ok"},
                           {"RSET", "250 Reset OK"},
                           {"MAIL FROM:<>", "250 No originator ok"},
                           {"RSET", "250 Reset OK"},
                           {"MAIL FROM:<@a.example:b@c.example>", "501 Relay not supported"},
                           {"MAIL FROM:<x@y", "501 Syntax error"},
                           {"MAIL FROM:x@y", "501 Bad or missing parameter"},
                       });
}

TEST_F(SmtpSessionTest, RefusedRecipientsKeepTheTransaction) {
  auto client = Connect();
  // Each refusal has its own code (unknown mailbox 503, full's quota 552, disabled 503), and none
  // of them clears the sender or the recipients accepted before it.
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<nobody@example.test>", "503 No such mailbox"},
                           {"RCPT TO:<full@example.test>", "552 Mailbox <full> disk quota exceed"},
                           {"RCPT TO:<off@example.test>", "503 Mailbox <off> is disabled"},
                           {"RCPT TO:<bob@example.test>", "250 <bob@example.test>... Recipient ok"},
                           // Still in the transaction: DATA is accepted.
                           {"DATA", "354 Send Mail Message Body; End with <CR><LF>.<CR><LF>"},
                       });
}

TEST_F(SmtpSessionTest, RefusedRelayKeepsTheLocalRecipients) {
  // kClassAllowBcc lets recipients be missing from To and Cc; only the relay refusal is under test
  // here.
  SetClass0(kClassRefuseRelay | kClassAllowBcc);
  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"RCPT TO:<someone@elsewhere.example>", "550 Denied to relay email."},
                           // A local recipient after the refused one is still local only.
                           {"RCPT TO:<bob@example.test>", "250 <bob@example.test>... Recipient ok"},
                           {"DATA", "354*"},
                       });
}

TEST_F(SmtpSessionTest, RecipientLimitCountsTheSession) {
  // The limit of 2 counts over the session, not the transaction: alice is the first, RSET does not
  // reset the count, bob is the second, and alice again would be the third, so she is refused.
  SetClass0(kClassAllowBcc, 2);
  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"RSET", "250 Reset OK"},
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<bob@example.test>", "250*"},  // the second of the session
                           {"RCPT TO:<alice@example.test>", "501 Too many receivers"},
                       });
}

TEST_F(SmtpSessionTest, NullSenderAndSenderRulesOfTheClass) {
  // Besides the null sender, a sender in the site's own domain must be an existing mailbox under
  // this class: nobody is refused, alice accepted.
  SetClass0(kClassRefuseRelay | kClassRefuseNullSender | kClassAllowBcc);
  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<>", "501 No originator error"},
                           {"MAIL FROM:<nobody@example.test>", "503 Invalid local mailbox <nobody@example.test>."},
                           {"MAIL FROM:<alice@example.test>", "250 <alice@example.test>... Sender ok"},
                       });
}

TEST_F(SmtpSessionTest, RefusedClassIsToldAtMail) {
  // A refused class still gets its greeting and HELO reply; it is told only at MAIL, and the
  // session closes right after.
  SetClass0(kClassRefuseAll);
  auto client = Connect();
  RunDialogue(*client, {{"HELO x", "250*"}, {"MAIL FROM:<a@b.example>", "551 ESMTP Quorvex.3 daemon. You're blocked. "}});
  EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(SmtpSessionTest, ErrorLimitClosesTheSession) {
  std::mutex lock;
  std::vector<uint32_t> pauses;
  // The vector is guarded because the hook is called while the session runs and the test reads it
  // at the end.
  ScopedPauseHook hook([&](uint32_t ms) {
    std::lock_guard<std::mutex> hold(lock);
    pauses.push_back(ms);
    return true;
  });
  auto client = Connect();
  // 19 failures, then a NOOP that succeeds but does not reset the count, then the 20th failure
  // reaches MaxTranscationError and closes the session after exactly one pause.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(client->Command("BOGUS"), "500 Error command");
  EXPECT_EQ(client->Command("NOOP"), "250 No Operation");
  EXPECT_EQ(client->Command("BOGUS"), "500 Error command");  // the 20th failed command
  EXPECT_EQ(client->Line(), "<closed>");
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(pauses, std::vector<uint32_t>{ClientThread_SMTP::kErrorLimitPause});
}

TEST_F(SmtpSessionTest, AuthLogin) {
  Clock::ScopedFixedTime fixed(1800000000);
  std::atomic<int> authPauses{0};
  ScopedPauseHook hook([&](uint32_t ms) {
    // Only pauses of kAuthFailurePause are counted, so other pauses the session takes do not
    // disturb the count of three.
    if (ms == ClientThread_SMTP::kAuthFailurePause) ++authPauses;
    return true;
  });
  auto client = Connect();
  // The three refusals counted below: the wrong password, the password after a name line holding a
  // bare CR (taken whole as the user name), and the right password with a trailing CR; the 504
  // answers to PLAIN and CRAM-MD5 take no pause.
  RunDialogue(*client, {
                           {"AUTH PLAIN " + B64(std::string("\0alice\0wonder", 13)), "504 Unrecognized authentication type"},
                           {"AUTH CRAM-MD5", "504 Unrecognized authentication type"},
                           // Two steps: the user name is asked for.
                           {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
                           {B64("alice"), "334 UGFzc3dvcmQ6"},
                           {B64("wrong"), "535 Authentication failed"},
                           // A credentials line with a bare CR in it is one line, and a refused one.
                           {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
                           {B64("alice") + "\r" + B64("wonder"), "334 UGFzc3dvcmQ6"},
                           {B64("wonder"), "535 Authentication failed"},
                           {"AUTH LOGIN " + B64("alice"), "334 UGFzc3dvcmQ6"},
                           {B64("wonder") + "\r", "535 Authentication failed"},
                           // One step: the user name on the AUTH line skips the first question.
                           {"auth login " + B64("alice"), "334 UGFzc3dvcmQ6"},
                           {B64("wonder"), "235 Authentication successful"},
                       });
  EXPECT_EQ(authPauses.load(), 3) << "only the refusals are slowed down";
  EXPECT_EQ(client->Command("QUIT"), "221 Goodbye");
}

// Every kind of refused login is answered after the same time, the time the password check itself
// took included: the system's accounts, which take a while to refuse a wrong password, cannot be told
// from other names.
TEST_F(SmtpSessionTest, EveryRefusedLoginTakesTheSameTime) {
  Clock::ScopedFixedTime fixed(1800000000);
  // The hook moves the fixed clock on by the pause asked for, so the clock time between two points
  // is the sum of the pauses taken, without waiting for real.
  ScopedPauseHook hook([](uint32_t ms) {
    Clock::Advance(std::chrono::milliseconds(ms));
    return true;
  });
  // The system account has no password of its own in the site; its check goes through
  // SlowSystemAccounts, whose check time is set per case.
  AddAccount("sys", nullptr, -1, kUserWindowsAuth | kUserWindowsExtra);
  SlowSystemAccounts slow(engine);
  const uint32_t pause = ClientThread_SMTP::kAuthFailurePause;
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    uint32_t systemCheckMs;
  } cases[] = {
      {"no such mailbox", "nobody", "wonder", 0},
      {"wrong password", "alice", "wrong", 0},
      {"disabled account", "off", "x", 0},
      {"system account, wrong password", "sys", "wrong", 2200},
  };
  auto client = Connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // 2200 ms only for the system account, 0 for the others; the test expects every case to
    // measure exactly one kAuthFailurePause all the same, the check time included.
    slow.SetCheckMs(k.systemCheckMs);
    RunDialogue(*client, {{"AUTH LOGIN " + B64(k.user), "334 UGFzc3dvcmQ6"}});
    // Taken after the 334 reply, so only the password step, check and pause, is measured.
    const Clock::TimePoint start = Clock::Now();
    RunDialogue(*client, {{B64(k.password), "535 Authentication failed"}});
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Now() - start).count(), pause);
  }
}

TEST_F(SmtpSessionTest, OneLoginPerSession) {
  std::atomic<int> pauses{0};
  // Every pause is counted: the refused second logins must not take the time of a failed login, so
  // the count stays at 0.
  ScopedPauseHook hook([&](uint32_t) {
    ++pauses;
    return true;
  });
  auto client = Connect();
  RunDialogue(*client, {
                           {"AUTH LOGIN " + B64("alice"), "334 UGFzc3dvcmQ6"},
                           {B64("wonder"), "235 Authentication successful"},
                           // Another login is out of sequence, as another user or the same, in one
                           // step or two, after a reset too: no credentials are asked for.
                           {"AUTH LOGIN " + B64("bob"), "503 Improper command sequence"},
                           {"AUTH LOGIN", "503 Improper command sequence"},
                           {"RSET", "250 Reset OK"},
                           {"AUTH LOGIN " + B64("alice"), "503 Improper command sequence"},
                           {"MAIL FROM:<alice@example.test>", "250*"},
                           {"RCPT TO:<bob@example.test>", "250*"},
                           {"DATA", "354*"},
                           {"Subject: logins\r\n\r\nhi\r\n.\r\n", "250 Okay", true},
                       });
  EXPECT_EQ(pauses.load(), 0);
  // The message is stored as sent by the session's one user.
  const auto files = SpoolContents();
  ASSERT_EQ(files.size(), 1u);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(IdOf(files[0].first));
  ASSERT_EQ(0, agent->ArchiveTable().ReadItem(item.Get()));
  EXPECT_STREQ(item->SASLUSER, "alice");
  EXPECT_EQ(client->Command("QUIT"), "221 Goodbye");
}

TEST_F(SmtpSessionTest, OverlongLineIsOneError) {
  auto client = Connect();
  // 5000 bytes on one line give a single 500, and the NOOP after it is answered normally, so no
  // piece of the long line is read as a command of its own.
  EXPECT_EQ(client->Command(std::string(5000, 'x')), "500 Error command");
  EXPECT_EQ(client->Command("NOOP"), "250 No Operation");
}

TEST_F(SmtpSessionTest, SessionEndsWhenTheListenerStops) {
  auto client = Connect();
  EXPECT_EQ(client->Command("NOOP"), "250 No Operation");
  // Stopping the listener ends its running sessions too: once the children are waited for, the
  // client sees the connection closed.
  listener->Stop();
  EXPECT_TRUE(listener->Children()->StopAndWait(10000));
  EXPECT_EQ(client->Line(), "<closed>");
}

TEST_F(SmtpSessionTest, BrokenDataLeavesNothingInSpool) {
  {
    // The client is destroyed at the end of this block in the middle of DATA; once the sessions
    // are waited for, no spool file may remain.
    auto client = Connect();
    RunDialogue(*client, {{"MAIL FROM:<s@remote.example>", "250*"},
                          {"RCPT TO:<alice@example.test>", "250*"},
                          {"DATA", "354*"}});
    client->Send("Subject: half\r\n\r\nthe connection breaks here");
  }
  EXPECT_TRUE(listener->Children()->StopAndWait(10000));
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(SmtpSessionTest, RefusedDataIsReadToItsEndAndNotKept) {
  // A message limit of 2000 here: the second message, with its 3000-byte body, is over it.
  SetClass0(kClassAllowBcc, kNoLimit, 2000);
  auto client = Connect();
  std::string hops;
  // 21 Received fields, more than the session accepts, so the first message is refused as a
  // possible loop.
  for (int i = 0; i < 21; ++i) hops += "Received: from hop" + std::to_string(i) + ".example\r\n";
  const std::string big = "Subject: big\r\n\r\n" + std::string(3000, 'b') + "\r\n.\r\n";
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"DATA", "354*"},
                           {hops + "\r\nbody\r\n.\r\n", "551 Too many RECEIVED tag in message header. Possible alias loop", true},
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"DATA", "354*"},
                           {big,
                            "552 Requested mail action aborted: exceeded storage allocation. Due to safty concern, huge "
                            "messages are rejected",
                            true},
                           {"NOOP", "250 No Operation"},  // still in step with the client
                       });
  // Both messages were read to their end, the NOOP got its own reply, and neither left a file.
  EXPECT_EQ(SpoolFiles(), 0u);
}

// A header field longer than the scanner's limit (here a name followed by blanks without end) is
// refused at the end of DATA, read to its end and not kept; the session goes on.
TEST_F(SmtpSessionTest, AHeaderFieldOverTheLimitIsRefused) {
  SetClass0(kClassAllowBcc, kNoLimit, kNoLimit);
  auto client = Connect();
  // The name is followed by kMaxHeaderField + 1 blanks before the colon, so the field is one byte
  // longer than the scanner allows.
  const std::string blanks = "From" + std::string(MailTextScanner::kMaxHeaderField + 1, ' ') + ": x\r\n\r\nbody\r\n.\r\n";
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"DATA", "354*"},
                           {blanks, "500 Line too long: a header field is longer than " +
                                        std::to_string(MailTextScanner::kMaxHeaderField) + " bytes",
                            true},
                           {"NOOP", "250 No Operation"},
                       });
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(SmtpSessionTest, MessageLargerThanTheSmallestMailboxSpace) {
  auto client = Connect();
  // alice has no limit while tiny's 600 is less than the 1000-byte body, so the whole transaction
  // is refused at the end of DATA and nothing is stored, not even alice's copy.
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"RCPT TO:<tiny@example.test>", "250*"},
                           {"DATA", "354*"},
                           {"Subject: x\r\n\r\n" + std::string(1000, 'q') + "\r\n.\r\n", "552 Mailbox <tiny> disk quota exceed",
                            true},
                       });
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(SmtpSessionTest, StoredMessageFileArchiveRecordAndJobs) {
  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250*"},
                           {"RCPT TO:<nobody@example.test>", "503 No such mailbox"},
                           {"RCPT TO:<Bob@Example.Test>", "250*"},
                           {"DATA", "354*"},
                           {"Message-ID: <client@x.example>\r\nX-UIDL: 17\r\nSubject: hello\r\nTo: alice@example.test"
                            "\r\n\r\n..dotted\r\nbody\r\n.\r\n",
                            "250 Okay", true},
                       });
  const auto files = SpoolContents();
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0].first;
  const std::string& text = files[0].second;
  // The 24 hexadecimal digits of the file name, the same ones IdOf parses, appear as the id in the
  // Received field.
  const std::string hex = name.substr(1, 24);
  const std::string head = "Received: From localhost [127.0.0.1] by example.test"
                           " [127.0.0.1]\r\n          with ESMTP (Quorvex.3 mail server 3.0.2, build TR0303)\r\n"
                           "          id" + hex + "; ";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The client's Message-ID is kept (once, before the inserted fields); its X-UIDL is not.
  const size_t clientLines =
      text.find("Subject: hello\r\nTo: alice@example.test\r\nMessage-ID: <client@x.example>\r\nDate: ");
  ASSERT_NE(clientLines, std::string::npos) << text;
  // The server adds From from the envelope sender, and the body keeps its doubled dot and the end
  // line as they were sent.
  const std::string tail = "From: s@remote.example\r\n\r\n..dotted\r\nbody\r\n.\r\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("Message-ID"), clientLines + 40) << text;
  EXPECT_EQ(text.find("Message-ID", clientLines + 41), std::string::npos) << text;
  EXPECT_EQ(text.find("X-UIDL"), std::string::npos);

  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(IdOf(name));
  ASSERT_EQ(0, agent->ArchiveTable().ReadItem(item.Get()));
  EXPECT_EQ(item->HDRFIELD, 0x01 | 0x10 | 0x20);  // Message-ID, Subject, To
  EXPECT_EQ(item->SYSFLAG, 1);                     // class 0, a notice is wanted
  EXPECT_EQ(item->REFCOUNTER, 2);
  EXPECT_EQ(item->CheckLetter(), 'A');
  EXPECT_EQ(item->FILESIZE, int32_t(text.size()));
  // The recipients are stored in lower case, in the order they were accepted.
  EXPECT_EQ(TakePendingRecipients(), (std::vector<std::string>{"alice@example.test", "bob@example.test"}));
}

// The class's checks read the message file by its name before the store: they see the whole message,
// though it is short enough to sit in the file's write buffer until the end of DATA.
TEST_F(SmtpSessionTest, ChecksOfTheClassReadTheWholeMessage) {
  // Of the three cases only the first is accepted; the sender check and the recipient check each
  // refuse one.
  SetClass0(kClassFromMatchesSender);  // and no Bcc: every recipient in To or Cc
  struct Case {
    const char* header;
    const char* reply;
  } cases[] = {
      {"From: s@remote.example\r\nTo: alice@example.test", "250 Okay"},
      {"From: other@remote.example\r\nTo: alice@example.test",
       "500 The 'From' field is inconsistent with MAIL FROM command"},
      {"From: s@remote.example\r\nTo: bob@example.test",
       "500 The 'TO' and 'CC' field is inconsistent with RCPT TO command"},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    RunDialogue(*client, {
                             {"MAIL FROM:<s@remote.example>", "250*"},
                             {"RCPT TO:<alice@example.test>", "250*"},
                             {"DATA", "354*"},
                             {std::string(c.header) + "\r\nSubject: checked\r\n\r\nbody\r\n.\r\n", c.reply, true},
                         });
  }
  // Only the accepted case left a file.
  EXPECT_EQ(SpoolFiles(), 1u);
}

TEST_F(SmtpSessionTest, SmuggledCommandsStayInTheMessage) {
  auto client = Connect();
  const std::string smuggled =
      "MAIL FROM:<evil@x.example>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\nSubject: smuggled\r\n\r\nevil\r\n";
  // None of these is CR LF dot CR LF, so none ends the message; the transfer ends only at the
  // final ".\r\n", since the smuggled text ends in CR LF.
  const std::vector<std::string> sequences = {"\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r.\r\n", "\n.\r"};
  for (const std::string& seq : sequences) {
    SCOPED_TRACE(::testing::PrintToString(seq));
    RunDialogue(*client, {
                             {"MAIL FROM:<s@remote.example>", "250*"},
                             {"RCPT TO:<alice@example.test>", "250*"},
                             {"DATA", "354*"},
                             // One reply for the whole transfer, and the next command is answered as such.
                             {"Subject: s\r\n\r\nbody" + seq + smuggled + ".\r\nNOOP\r\n", "250 Okay", true},
                         });
    EXPECT_EQ(client->Reply(), "250 No Operation");
  }
  const auto files = SpoolContents();
  EXPECT_EQ(files.size(), sequences.size());
  // Every file holds the smuggled commands as message text.
  for (const auto& [name, text] : files) EXPECT_NE(text.find(smuggled), std::string::npos) << name;
  // One job per message, all for alice: the smuggled RCPT for bob added no recipient.
  EXPECT_EQ(TakePendingRecipients(), std::vector<std::string>(sequences.size(), "alice@example.test"));
}

TEST_F(SmtpSessionTest, EndOfDataAndNextCommandInOneSegment) {
  auto client = Connect();
  RunDialogue(*client, {{"MAIL FROM:<>", "250 No originator ok"}, {"RCPT TO:<alice@example.test>", "250*"}, {"DATA", "354*"}});
  // The end of DATA and QUIT arrive in one send; both must be answered, in order.
  client->Send("Subject: bounce\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(client->Reply(), "250 Okay");
  EXPECT_EQ(client->Reply(), "221 Goodbye");
  const auto files = SpoolContents();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second.find("\r\nFrom: "), std::string::npos) << "no From for the null sender";
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(IdOf(files[0].first));
  ASSERT_EQ(0, agent->ArchiveTable().ReadItem(item.Get()));
  EXPECT_EQ(item->SYSFLAG, 0) << "no notice for the null sender";
}

TEST_F(SmtpSessionTest, LargeMessageIsHeldForTheBackgroundScan) {
  TraceCapture trace;
  auto client = Connect();
  RunDialogue(*client, {{"MAIL FROM:<s@remote.example>", "250*"},
                        {"RCPT TO:<alice@example.test>", "250*"},
                        {"DATA", "354*"},
                        {"Subject: big\r\n\r\n" + std::string(40000, 'b') + "\r\n.\r\n", "250 Okay", true}});
  const auto files = SpoolContents();
  ASSERT_EQ(files.size(), 1u);
  const MessageId id = IdOf(files[0].first);
  // The class scans for viruses and the message is above the online threshold: it is stored held
  // and handed to the background scan.
  char text[32];
  EXPECT_EQ(trace.Count(std::string("Add <") + id.Format(text) + "> to batch scan queue."), 1);
  // It stays held, its job with it, queued for the background scanner (whose thread does not run here).
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  ASSERT_EQ(0, agent->ArchiveTable().ReadItem(item.Get()));
  EXPECT_EQ(item->CheckLetter(), 'B');
  EXPECT_EQ(agent->OutboundTable().CountPending(), 0);
  EXPECT_EQ(agent->BackgroundScanner().QueuedCount(), 1u);
}

// ---- recipients: table errors, the postmaster, recipients named twice ----

// Renames a table of the site's database under the engine for the life of the object, so that its
// readers fail as on a damaged or missing table.
class HiddenTable {
 public:
  // Renames the table in the site's database file through its own connection; m_ok is set only
  // when both the open and the rename succeeded, and only then does the destructor rename it back.
  explicit HiddenTable(const char* table) : m_table(table) {
    const std::string file = DBFolder + "/Quorvex.db";
    m_ok = sqlite3_open(file.c_str(), &m_db) == SQLITE_OK && Exec("ALTER TABLE " + m_table + " RENAME TO hidden_table");
  }
  ~HiddenTable() {
    if (m_ok) Exec("ALTER TABLE hidden_table RENAME TO " + m_table);
    // Closed in every case: sqlite3_open can leave a handle even when it fails, and closing a null
    // handle does nothing.
    sqlite3_close(m_db);
  }
  bool ok() const { return m_ok; }

 private:
  bool Exec(const std::string& sql) {
    // Waits up to 10000 ms on locks the engine holds, instead of failing at once while the engine
    // uses the database.
    sqlite3_busy_timeout(m_db, 10000);
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Every instance renames to the same name, hidden_table, so only one table can be hidden at a
  // time.
  std::string m_table;
  sqlite3* m_db = nullptr;
  bool m_ok = false;
};

TEST_F(SmtpSessionTest, TableErrorDuringRecipientLookupIsTemporary) {
  auto client = Connect();
  // bob is accepted before the table is hidden, so the later check can show the transaction kept
  // him.
  RunDialogue(*client, {{"MAIL FROM:<s@remote.example>", "250*"}, {"RCPT TO:<bob@example.test>", "250*"}});
  {
    HiddenTable hidden("M_ACCOUNTS");
    ASSERT_TRUE(hidden.ok());
    // With the accounts table gone the lookup fails, and the reply is the temporary 451, not the
    // 503 of an unknown mailbox.
    RunDialogue(*client, {{"RCPT TO:<alice@example.test>", "451 Requested command terminated by internal processing error"}});
  }
  // The refusal was for now only: the same recipient is accepted once the table is back, and the
  // transaction kept its earlier recipient.
  RunDialogue(*client, {{"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                        {"DATA", "354*"},
                        {"Subject: t\r\n\r\nx\r\n.\r\n", "250 Okay", true}});
  // Both recipients, bob first as accepted first.
  EXPECT_EQ(TakePendingRecipients(), (std::vector<std::string>{"bob@example.test", "alice@example.test"}));
}

TEST_F(SmtpSessionTest, PostmasterMailNeedsSomewhereToGo) {
  struct Case {
    const char* name;
    bool address;  // the settings name a postmaster address
    bool mailbox;  // an account "postmaster" exists
    bool login;    // the client logged in first
    const char* reply;
  };
  const Case cases[] = {
      {"nowhere, unauthenticated", false, false, false, "503 No such mailbox"},
      {"nowhere, logged in", false, false, true, "250 <postmaster@example.test>... Recipient ok"},
      {"an address", true, false, false, "250 <postmaster@example.test>... Recipient ok"},
      {"a mailbox", false, true, false, "250 <postmaster@example.test>... Recipient ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier case's settings are freed and replaced before each connection, and AfterRead is
    // called on the changed settings.
    engine.ChangeSettings([&](VirtualAgentParameters& p) {
      std::free(p.PostMasterUser);
      std::free(p.PostMasterHost);
      p.PostMasterUser = c.address ? strdup("admin") : nullptr;
      p.PostMasterHost = c.address ? strdup("elsewhere.example") : nullptr;
      p.AfterRead();
    });
    // The postmaster account is added only in the last case, so it is not there for the cases
    // before it.
    if (c.mailbox) AddAccount("postmaster", "x");
    auto client = Connect();
    if (c.login) {
      RunDialogue(*client, {{"AUTH LOGIN " + B64("alice"), "334*"}, {B64("wonder"), "235*"}});
    }
    RunDialogue(*client, {{"MAIL FROM:<victim@remote.example>", "250*"},
                          {"RCPT TO:<Postmaster@example.test>", c.reply},
                          {"RSET", "250 Reset OK"}});
  }
}

TEST_F(SmtpSessionTest, RecipientNamedTwiceGetsOneCopy) {
  auto client = Connect();
  // Each naming of alice is accepted with its own reply, but only one job goes to her mailbox, in
  // the place she was first named.
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<Alice@Example.Test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<bob@example.test>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"DATA", "354*"},
                           {"Subject: once\r\n\r\nx\r\n.\r\n", "250 Okay", true},
                       });
  EXPECT_EQ(TakePendingRecipients(), (std::vector<std::string>{"alice@example.test", "bob@example.test"}));
}

// One mailbox spelled three ways (the site's domain, "localhost", the server's own address literal)
// is one recipient: the message goes to it once. The literal is the site's own domain for every
// check; a literal of another address is not.
TEST_F(SmtpSessionTest, OneMailboxSpelledThreeWaysGetsOneCopy) {
  SetClass0(kClassRefuseRelay | kClassAllowBcc);
  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<alice@localhost>", "250 <alice@localhost>... Recipient ok"},
                           {"RCPT TO:<ALICE@[127.0.0.1]>", "250 <alice@[127.0.0.1]>... Recipient ok"},
                           {"RCPT TO:<nobody@[127.0.0.1]>", "503 No such mailbox"},
                           {"RCPT TO:<bob@[127.0.0.1]>", "250 <bob@[127.0.0.1]>... Recipient ok"},
                           {"RCPT TO:<bob@localhost>", "250 <bob@localhost>... Recipient ok"},
                           {"RCPT TO:<bob@[127.0.0.9]>", "550 Denied to relay email."},
                           {"DATA", "354*"},
                           {"Subject: once\r\n\r\nx\r\n.\r\n", "250 Okay", true},
                       });
  // One job per mailbox, under the spelling it was first accepted with: bob's first acceptance was
  // the address literal.
  EXPECT_EQ(TakePendingRecipients(), (std::vector<std::string>{"alice@example.test", "bob@[127.0.0.1]"}));
}

// Recipients that reach one mailbox once their aliases are followed (an alias of an alias, on any
// spelling of the site's domain) are one recipient, in either order; two aliases of one remote
// address are one recipient too. A name a mail service answers besides its alias stays a recipient
// of its own (the service runs for it), and an alias to another mailbox is another recipient.
TEST_F(SmtpSessionTest, AliasAndItsMailboxAreOneRecipient) {
  SetClass0(kClassRefuseRelay | kClassAllowBcc);
  const struct {
    const char* name;
    const char* target;
    const char* host;
  } aliases[] = {
      {"sales", "alice", "example.test"}, {"team", "sales", "localhost"},
      {"help", "bob", "example.test"},    {"ext", "far", "remote.example"},
      {"ext2", "far", "remote.example"},  {"news", "alice", "example.test"},
  };
  for (const auto& a : aliases) {
    SmartRef<MboxAliasItem> item(new MboxAliasItem());
    item->USER = DupNonBlank(a.name);
    item->SetForward(a.target, a.host);
    ASSERT_EQ(0, agent->Aliases().AddAlias(item.Get())) << a.name;
  }
  // With a document named news, news stays a recipient of its own although its alias leads to
  // alice.
  ASSERT_EQ(0, agent->Documents().AddDocument("news", nullptr));  // a document named like the alias

  auto client = Connect();
  RunDialogue(*client, {
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<sales@example.test>", "250 <sales@example.test>... Recipient ok"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<team@localhost>", "250 <team@localhost>... Recipient ok"},
                           {"RCPT TO:<news@example.test>", "250 <news@example.test>... Recipient ok"},
                           {"RCPT TO:<help@example.test>", "250 <help@example.test>... Recipient ok"},
                           {"RCPT TO:<ext@example.test>", "250 <ext@example.test>... Recipient ok"},
                           {"RCPT TO:<ext2@example.test>", "250 <ext2@example.test>... Recipient ok"},
                           {"DATA", "354*"},
                           {"Subject: once\r\n\r\nx\r\n.\r\n", "250 Okay", true},
                           {"MAIL FROM:<s@remote.example>", "250*"},
                           {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok"},
                           {"RCPT TO:<TEAM@[127.0.0.1]>", "250 <team@[127.0.0.1]>... Recipient ok"},
                           {"RCPT TO:<sales@localhost>", "250 <sales@localhost>... Recipient ok"},
                           {"DATA", "354*"},
                           {"Subject: twice\r\n\r\nx\r\n.\r\n", "250 Okay", true},
                       });
  // First message: sales reaches alice's mailbox first, so alice and team add nothing; news, help
  // and ext are new, and ext2 is ext's address. Second message: alice, then team and sales, both
  // alice, so only alice.
  EXPECT_EQ(TakePendingRecipients(),
            (std::vector<std::string>{"sales@example.test", "news@example.test", "help@example.test",
                                      "ext@example.test", "alice@example.test"}));
}

TEST_F(SmtpSessionTest, AuthMechanismIsMatchedWhole) {
  auto client = Connect();
  // LOGIN followed by more letters or a hyphen is another mechanism and refused; LOGIN in mixed
  // case starts the login.
  RunDialogue(*client, {
                           {"AUTH LOGINxyz", "504 Unrecognized authentication type"},
                           {"AUTH LOGINxyz " + B64("alice"), "504 Unrecognized authentication type"},
                           {"AUTH LOGIN-2", "504 Unrecognized authentication type"},
                           {"AUTH Login", "334 VXNlcm5hbWU6"},
                           {B64("alice"), "334 UGFzc3dvcmQ6"},
                           {B64("wonder"), "235 Authentication successful"},
                       });
}

}  // namespace
