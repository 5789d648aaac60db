// The POP3 server session over loopback, on a server object with its tables on a temporary site:
// greeting and APOP, login refusals and their pauses, the mailbox lock, the listing commands with
// deleted messages hidden, sizes equal to what RETR delivers, deletions only at QUIT, unreadable
// message files kept, the private commands, the error limit and what reaches the trace log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "Clock.h"
#include "MD5.h"
#include "MainMsgBase.h"
#include "NameResolve.h"
#include "POBox.h"
#include "Pause.h"
#include "StoreTime.h"
#include "SystemTime.h"
#include "TCPThreads.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/server/ClientThread_POP3.h"
#include "EMailAddr.h"
#include "POP3LoginControl.h"
#include "Ostrel/server/SiteController.h"
#include "Ostrel/server/VirtualAgent.h"
#include "support/RawPeer.h"
#include "support/engine/EngineFixture.h"
#include "support/engine/SlowSystemAccounts.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPOP3Port = 110;

// A POP3 client: the greeting read at the connect, multi-line answers up to their ".".
class Client : public LineClient {
 public:
  explicit Client(uint16_t port) : LineClient(port) {
    if (connected()) greeting = Line();
  }
  void Send(const std::string& text) { ASSERT_TRUE(LineClient::Send(text)); }
  std::string Cmd(const std::string& line) {
    Send(line + "\r\n");
    return Line();
  }
  // The lines of a multi-line body up to its terminating "." (left out), as sent.
  std::vector<std::string> Body() {
    std::vector<std::string> lines;
    for (std::string line = Line(); line != "."; line = Line()) {
      lines.push_back(line);
      if (line == "<closed>" || line == "<timeout>") break;
    }
    return lines;
  }
  // A command with a multi-line answer: the status line, then the body when it is "+OK".
  std::vector<std::string> Multi(const std::string& line, std::string* status) {
    *status = Cmd(line);
    return status->rfind("+OK", 0) == 0 ? Body() : std::vector<std::string>();
  }
  bool LogIn(const std::string& user, const std::string& password) {
    return Cmd("USER " + user) == "+OK Send password" && Cmd("PASS " + password).rfind("+OK", 0) == 0;
  }

  std::string greeting;
};

// What a client keeps of a message body: one leading dot taken from each line, lines joined by CR LF.
size_t KeptOctets(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.size() + 2 - (!line.empty() && line[0] == '.' ? 1 : 0);
  return n;
}

class POP3SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPauses();
    Agent().SetQueueStoredFunction([this](const EMailAddr&, const EMailAddr& to, const MessageId& id, int32_t,
                                          int32_t) {
      std::lock_guard<std::mutex> hold(m_mutex);
      queued.push_back(to.ToString());
      return Agent().ArchiveTable().AddRef(id);  // the job holds the message
    });
    routes.AddListenRoute("127.0.0.1", kPOP3Port);
    listener = SmartRef<ServerThread_POP3>(new ServerThread_POP3(Agent()));
    listener->SetAddress(kLoopback, kPOP3Port);
    ASSERT_EQ(0, listener->Listen(listeners.Get()));
    port = routes.BoundPort("127.0.0.1", kPOP3Port);
    ASSERT_EQ(0, engine.AddMailbox("john", "secret"));
  }
  void TearDown() override {
    EXPECT_TRUE(listeners->StopAndWait(30000));
    EXPECT_TRUE(listener->Children()->StopAndWait(30000));
    listener.Reset();
  }

  VirtualAgent& Agent() { return engine.Agent(); }

  // Stores a message file with the given content and puts it into the mailbox.
  MessageId Deliver(const std::string& content, const char* to = "john", int32_t jobFlags = 0) {
    MessageId id;
    id.Generate(kLoopback);
    FILE* f = std::fopen(TempSite::FileOf(id).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->REFCOUNTER = 0;
    item->SetSender("alice", "example.org");
    EXPECT_EQ(0, Agent().ArchiveTable().AddMessage(item.Get()));
    EXPECT_EQ(0, Agent().PostOffice().DeliverToMailbox(to, id, uint32_t(content.size()), jobFlags, true,
                                                       [](int, const char*) {}));
    return id;
  }

  static std::string Message(const std::string& subject, const std::string& body = "line one\r\n") {
    return "Subject: " + subject + "\r\nFrom: alice@example.org\r\n\r\n" + body + ".\r\n";
  }

  int32_t Refs(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    return Agent().ArchiveTable().ReadItem(item.Get()) == 0 ? item->REFCOUNTER : -1;
  }

  // Waits until no more than `running` session threads are left (an ended one gave its lock back).
  void WaitForSessions(uint32_t running = 0) {
    ASSERT_TRUE(SpinUntil([&] { return listener->Children()->Count() <= running; }));
  }

  std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return pauses;
  }

  EngineFixture engine;
  ScopedWinsockRoutes routes;
  SmartRef<ThreadGroup> listeners{new ThreadGroup()};
  SmartRef<ServerThread_POP3> listener;
  uint16_t port = 0;
  std::mutex m_mutex;
  std::vector<uint32_t> pauses;
  std::vector<std::string> queued;
  ScopedPauseHook pauseHook{[this](uint32_t ms) {
    std::lock_guard<std::mutex> hold(m_mutex);
    pauses.push_back(ms);
    // On a test's fixed clock a pause passes its time.
    if (Clock::IsFixed()) Clock::Advance(std::chrono::milliseconds(ms));
    return true;
  }};
};

TEST_F(POP3SessionTest, GreetingAndCommandsBeforeLogin) {
  Client c(port);
  // No blank between the build tag and the APOP time stamp.
  EXPECT_TRUE(std::regex_match(c.greeting, std::regex(R"(\+OK Quorvex\.3 TR0303<\d+\.\d{10}\d+@[^>]+>)")))
      << c.greeting;
  const std::pair<std::string, std::string> cases[] = {
      {"VERZ", "+OK 0220"},
      {"noop", "+OK "},
      {"STAT", "-ERR Use USER/PASS first."},
      {"RETR 1", "-ERR Use USER/PASS first."},
      {"CHPW x", "-ERR Use USER/PASS first."},
      {"PASS secret", "-ERR User USER first."},
      {"ADMZ secret", "-ERR Wrong command"},
      {"HELO", "-ERR Wrong command"},
      {"USER", "-ERR Require user name"},
      {"USER " + std::string(65, 'a'), "-ERR Illegal user name"},
      {"RSET", "+OK "},
      {"APOP john", "-ERR Require signature digest"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(reply, c.Cmd(command)) << command;
  // A blank line gets no reply; CAPA lists the capabilities.
  std::string status;
  c.Send("\r\n");
  auto capa = c.Multi("CAPA", &status);
  EXPECT_EQ("+OK Capability list follows", status);
  EXPECT_EQ((std::vector<std::string>{"TOP", "USER", "APOP", "UIDL", "LIST", "PASS"}), capa);
  EXPECT_EQ("+OK ", c.Cmd("QUIT"));
  EXPECT_EQ("<closed>", c.Line());
}

TEST_F(POP3SessionTest, LoginRefusalsPauseThroughTheStopAwarePause) {
  Clock::ScopedFixedTime fixed(1800000000);
  Client c(port);
  // 33 characters are refused before any check; 32 are checked.
  EXPECT_EQ("+OK Send password", c.Cmd("USER John"));
  EXPECT_EQ("-ERR Illegal password", c.Cmd("PASS " + std::string(33, 'p')));
  EXPECT_EQ("-ERR Wrong password or no such mailbox", c.Cmd("PASS " + std::string(32, 'p')));
  // The refusal reset the login.
  EXPECT_EQ("-ERR User USER first.", c.Cmd("PASS secret"));
  EXPECT_EQ("+OK Send password", c.Cmd("USER nobody"));
  EXPECT_EQ("-ERR Wrong password or no such mailbox", c.Cmd("PASS secret"));
  EXPECT_EQ("-ERR Wrong signature.", c.Cmd("APOP john 00000000000000000000000000000000"));
  EXPECT_EQ((std::vector<uint32_t>{7000, 2000, 2000, 20000}), Pauses());
  EXPECT_EQ("+OK Send password", c.Cmd("USER JOHN"));
  EXPECT_EQ("+OK john has 0 messages.", c.Cmd("PASS secret"));
}

// Every kind of refused login is answered after the same time, the time the password check itself
// took included: the system's accounts, which take a while to refuse a wrong password, cannot be told
// from other names.
TEST_F(POP3SessionTest, EveryRefusedLoginTakesTheSameTime) {
  Clock::ScopedFixedTime fixed(1800000000);
  ASSERT_EQ(0, engine.AddMailbox("off", "secret", kUserDisabled));
  ASSERT_EQ(0, engine.AddMailbox("sys", nullptr, kUserWindowsAuth | kUserWindowsExtra));
  SlowSystemAccounts slow(engine);
  const uint32_t pause = ClientThread_POP3::kWrongPasswordPauseMs;
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    uint32_t systemCheckMs;
    uint32_t takesMs;
  } cases[] = {
      {"no such mailbox", "nobody", "secret", 0, pause},
      {"wrong password", "john", "wrong", 0, pause},
      {"disabled account", "off", "secret", 0, pause},
      {"system account, wrong password", "sys", "wrong", pause - 500, pause},
      // A check that takes longer than the pause is answered as soon as it ends.
      {"system account, a check longer than the pause", "sys", "wrong", pause + 600, pause + 600},
  };
  Client c(port);
  for (const Case& k : cases) {
    slow.SetCheckMs(k.systemCheckMs);
    EXPECT_EQ("+OK Send password", c.Cmd(std::string("USER ") + k.user)) << k.what;
    const Clock::TimePoint start = Clock::Now();
    EXPECT_EQ("-ERR Wrong password or no such mailbox", c.Cmd(std::string("PASS ") + k.password)) << k.what;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Now() - start).count(), k.takesMs)
        << k.what;
  }
}

// APOP tells no name from another: an unknown name gets the reply and the pause of a wrong digest.
TEST_F(POP3SessionTest, ApopAnswersUnknownAndKnownNamesAlike) {
  Client c(port);
  for (const char* name : {"john", "nobody"})
    EXPECT_EQ("-ERR Wrong signature.", c.Cmd(std::string("APOP ") + name + " 0123456789abcdef0123456789abcdef")) << name;
  EXPECT_EQ((std::vector<uint32_t>{20000, 20000}), Pauses());
}

TEST_F(POP3SessionTest, ApopDigestOfTheGreetingStamp) {
  ASSERT_EQ(0, engine.AddMailbox("off", "secret", kUserDisabled));
  Deliver(Message("one"));
  auto digestFor = [](const std::string& greeting, const std::string& password) {
    const std::string stamp = greeting.substr(greeting.find('<'));
    uint8_t sum[MD5Class::DigestSize];
    char hex[33];
    Md5OfText((stamp + password).c_str(), sum);
    Md5HexDigest(hex, sum);
    return std::string(hex);
  };
  {
    Client c(port);
    std::string upper = digestFor(c.greeting, "secret");
    for (char& ch : upper) ch = char(toupper(ch));
    EXPECT_EQ("-ERR Wrong signature.", c.Cmd("APOP john " + upper));  // compared byte for byte
    EXPECT_EQ("-ERR Wrong signature.", c.Cmd("APOP off " + digestFor(c.greeting, "secret")));
    EXPECT_EQ("+OK john has 1 messages.", c.Cmd("APOP john " + digestFor(c.greeting, "secret")));
  }
  // Each connection has its own stamp: a digest of another greeting is refused.
  WaitForSessions();
  Client a(port), b(port);
  EXPECT_NE(a.greeting, b.greeting);
  EXPECT_EQ("-ERR Wrong signature.", b.Cmd("APOP john " + digestFor(a.greeting, "secret")));
}

TEST_F(POP3SessionTest, SecondLoginToALockedMailboxIsRefused) {
  Client first(port);
  ASSERT_TRUE(first.LogIn("john", "secret"));
  Client second(port);
  EXPECT_EQ("+OK Send password", second.Cmd("USER john"));
  const std::string refusal = second.Cmd("PASS secret");
  EXPECT_TRUE(std::regex_match(refusal, std::regex(R"(-ERR Mailbox locked! You cannot login more than once at a )"
                                                   R"(time\. \(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\))")))
      << refusal;
  EXPECT_EQ("-ERR Use USER/PASS first.", second.Cmd("STAT"));
  EXPECT_EQ("+OK 0 0", first.Cmd("STAT"));  // the first session keeps its lock
  EXPECT_EQ("+OK ", first.Cmd("QUIT"));
  WaitForSessions(1);
  EXPECT_TRUE(second.LogIn("john", "secret"));
}

TEST_F(POP3SessionTest, ListingHidesDeletedMessagesAndSizesMatchRetr) {
  const MessageId one = Deliver(Message("one", "plain\r\n..dotted\r\nbare\nend\r\n"));
  const MessageId two = Deliver(Message("two"), "john", 0x4);  // an entry with the To: line flag
  const MessageId three = Deliver(Message("three"));
  Client c(port);
  ASSERT_TRUE(c.LogIn("john", "secret"));

  std::string status;
  std::vector<std::string> list = c.Multi("LIST", &status);
  ASSERT_EQ("+OK", status);
  ASSERT_EQ(3u, list.size());
  size_t total = 0;
  for (int n = 1; n <= 3; ++n) {
    const std::vector<std::string> message = c.Multi("RETR " + std::to_string(n), &status);
    ASSERT_EQ("+OK ", status);
    char uidl[32];
    EXPECT_EQ(std::string("X-UIDL: ") + (n == 1 ? one : n == 2 ? two : three).Format(uidl), message[0]);
    EXPECT_EQ(std::to_string(n) + " " + std::to_string(KeptOctets(message)), list[n - 1]);
    EXPECT_EQ("+OK " + list[n - 1], c.Cmd("LIST " + std::to_string(n)));
    total += KeptOctets(message);
    if (n == 1) {
      EXPECT_EQ((std::vector<std::string>{"plain", "..dotted", "bare", "end"}),
                std::vector<std::string>(message.end() - 4, message.end()));
    }
    if (n == 2) {
      EXPECT_EQ("To: john@" + LocalHostName(), message[1]);
    }
  }
  EXPECT_EQ("+OK 3 " + std::to_string(total), c.Cmd("STAT"));

  // TOP: the header and the given number of body lines.
  std::vector<std::string> top = c.Multi("TOP 1 1", &status);
  EXPECT_EQ("+OK ", status);
  EXPECT_EQ("plain", top.back());
  top = c.Multi("TOP 1 0", &status);
  EXPECT_EQ("", top.back());
  EXPECT_EQ("-ERR Require number of line to be shown", c.Cmd("TOP 1"));

  char id[32];
  EXPECT_EQ("+OK ", c.Cmd("DELE 2"));
  const std::pair<std::string, std::string> cases[] = {
      {"DELE 2", "-ERR The message is marked as deleted"},
      {"RETR 2", "-ERR The message is marked as deleted"},
      {"TOP 2 1", "-ERR The message is marked as deleted"},
      {"XSENDER 2", "-ERR The message is marked as deleted"},
      {"LIST 2", "-ERR The message is deleted"},
      {"UIDL 2", "-ERR The message is deleted"},
      {"UIDL 3", std::string("+OK 3 ") + three.Format(id)},
      {"XSENDER 1", "+OK <alice@example.org>"},
      {"LIST 4", "-ERR Incorrect number"},
      {"RETR 0", "-ERR Incorrect number"},
      {"LIST x", "-ERR Require message number or blank"},
      {"UIDL 1x", "-ERR Require message number or blank"},
      {"RETR", "-ERR Require message number"},
      {"DELE", "-ERR Require message number"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(reply, c.Cmd(command)) << command;
  list = c.Multi("LIST", &status);
  EXPECT_EQ(2u, list.size());
  EXPECT_EQ("3 ", list[1].substr(0, 2));
  // UIDL as a whole still names the marked message (LIST leaves it out), numbered as before.
  const std::vector<std::string> uidl = c.Multi("UIDL", &status);
  EXPECT_EQ((std::vector<std::string>{std::string("1 ") + one.Format(id), std::string("2 ") + two.Format(id),
                                      std::string("3 ") + three.Format(id)}),
            uidl);
  EXPECT_EQ(0u, c.Cmd("STAT").rfind("+OK 2 ", 0));
  // RSET brings it back.
  EXPECT_EQ("+OK ", c.Cmd("RSET"));
  EXPECT_EQ(3u, c.Multi("UIDL", &status).size());
}

TEST_F(POP3SessionTest, DeletionsTakeEffectOnlyAtQuit) {
  const MessageId a = Deliver(Message("a"));
  const MessageId b = Deliver(Message("b"));
  auto count = [&] {
    Client c(port);
    EXPECT_TRUE(c.LogIn("john", "secret"));
    const std::string stat = c.Cmd("STAT");
    c.Cmd("QUIT");
    WaitForSessions();
    return stat.substr(0, 5);
  };
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool quit;
  } cases[] = {
      {"DELE then RSET then QUIT", {"DELE 1", "DELE 2", "RSET"}, true},
      {"DELE then a dropped connection", {"DELE 1", "DELALL"}, false},
      {"DELE then a new USER", {"DELE 1", "USER john"}, true},
  };
  for (const Case& k : cases) {
    {
      Client c(port);
      ASSERT_TRUE(c.LogIn("john", "secret"));
      for (const std::string& command : k.commands) EXPECT_EQ("+OK", c.Cmd(command).substr(0, 3)) << k.name;
      if (k.quit) {
        EXPECT_EQ("+OK ", c.Cmd("QUIT")) << k.name;
      }
    }
    WaitForSessions();
    EXPECT_EQ("+OK 2", count()) << k.name;
    EXPECT_EQ(1, Refs(a)) << k.name;
  }
  // DELE then QUIT removes the entry, its archive record and its file.
  {
    Client c(port);
    ASSERT_TRUE(c.LogIn("john", "secret"));
    EXPECT_EQ("+OK ", c.Cmd("DELE 1"));
    EXPECT_EQ("+OK ", c.Cmd("QUIT"));
  }
  WaitForSessions();
  EXPECT_EQ(-1, Refs(a));
  EXPECT_FALSE(TempSite::HasFile(a));
  EXPECT_EQ(1, Refs(b));
  // DELALL then QUIT empties the mailbox.
  {
    Client c(port);
    ASSERT_TRUE(c.LogIn("john", "secret"));
    EXPECT_EQ("+OK ", c.Cmd("DELALL"));
    EXPECT_EQ("+OK ", c.Cmd("QUIT"));
  }
  WaitForSessions();
  EXPECT_EQ("+OK 0", count());
  EXPECT_FALSE(TempSite::HasFile(b));
}

TEST_F(POP3SessionTest, UnreadableMessageFilesAreRefusedAndKept) {
  const MessageId missing = Deliver(Message("missing"));
  const MessageId folder = Deliver(Message("folder"));
  Deliver(Message("fine"));
  ASSERT_EQ(0, ::unlink(TempSite::FileOf(missing).c_str()));
  // A message file that opens but cannot be read.
  ASSERT_EQ(0, ::unlink(TempSite::FileOf(folder).c_str()));
  ASSERT_EQ(0, ::mkdir(TempSite::FileOf(folder).c_str(), 0700));
  {
    Client c(port);
    ASSERT_TRUE(c.LogIn("john", "secret"));
    EXPECT_EQ("-ERR Mail Server Internal Error, cannot open message file", c.Cmd("RETR 1"));
    EXPECT_EQ("-ERR Mail Server Internal Error, cannot open message file", c.Cmd("TOP 1 0"));
    std::string status;
    EXPECT_EQ(3u, c.Multi("LIST", &status).size());  // not marked deleted
    // A file that opens but cannot be read is refused the same way.
    EXPECT_EQ("-ERR Mail Server Internal Error, cannot open message file", c.Cmd("RETR 2"));
    EXPECT_EQ("+OK ", c.Cmd("QUIT"));
  }
  WaitForSessions();
  Client c(port);
  ASSERT_TRUE(c.LogIn("john", "secret"));
  EXPECT_EQ("+OK 3", c.Cmd("STAT").substr(0, 5));
  EXPECT_EQ("+OK ", c.Cmd("QUIT"));
  WaitForSessions();
  EXPECT_EQ(1, Refs(missing));
  EXPECT_EQ(1, Refs(folder));
  ::rmdir(TempSite::FileOf(folder).c_str());
}

// LIST and STAT answer from the sizes kept with the entries: byte for byte what RETR sends, also for
// messages with dots at line starts, bare line ends and no final line end, and still when the files
// are gone. Entries without a size (older tables) are counted from their files once and kept.
TEST_F(POP3SessionTest, StoredSizesAnswerListingsExactlyWithoutOpeningFiles) {
  const std::string contents[] = {
      Message("dots", ".one\r\n..two\r\n...\r\n. \r\nend\r\n"),
      Message("bare line ends", "lf\nthen\ncr\ralone\r\n"),
      "Subject: no end\r\n\r\nlast line without an end",
      "Subject: cut end line\r\n\r\nbody\r\n.",
      "Subject: header only\r\n",
      "\n",
      Message("early end", "before\r\n.\r\nafter the end line\r\n"),
  };
  int32_t userId = 0;
  ASSERT_EQ(0, Agent().PostOffice().ResolveUser("john", &userId, nullptr));
  std::vector<MessageId> ids;
  for (size_t i = 0; i < std::size(contents); ++i) ids.push_back(Deliver(contents[i], "john", i % 2 ? 0x4 : 0));
  POP3MsgList entries;
  ASSERT_EQ(0, Agent().PostOffice().ListEntries("john", entries));
  for (size_t i = 0; i < entries.Count(); ++i) EXPECT_GE(entries[i].pop3Size, 0) << i;  // counted on delivery

  // The listing of a session, and each RETR's octets.
  auto listing = [&](std::vector<std::string>* retrs) {
    Client c(port);
    EXPECT_TRUE(c.LogIn("john", "secret"));
    std::string status;
    std::vector<std::string> lines = c.Multi("LIST", &status);
    EXPECT_EQ("+OK", status);
    lines.push_back(c.Cmd("STAT"));
    for (size_t n = 1; retrs && n < lines.size(); ++n) {
      const std::vector<std::string> message = c.Multi("RETR " + std::to_string(n), &status);
      retrs->push_back(std::to_string(n) + " " + std::to_string(KeptOctets(message)));
    }
    EXPECT_EQ("+OK ", c.Cmd("QUIT"));
    WaitForSessions();
    return lines;
  };
  auto removeFiles = [](const std::vector<MessageId>& which) {
    for (const MessageId& id : which) ASSERT_EQ(0, ::unlink(TempSite::FileOf(id).c_str()));
  };

  std::vector<std::string> retrs;
  const std::vector<std::string> first = listing(&retrs);
  ASSERT_EQ(std::size(contents) + 1, first.size());
  EXPECT_EQ(retrs, std::vector<std::string>(first.begin(), first.end() - 1));
  removeFiles(ids);
  EXPECT_EQ(first, listing(nullptr));

  // Entries as an older table holds them: no size yet. The first listing counts them from the files
  // and keeps them.
  std::vector<MessageId> older;
  for (size_t i = 0; i < std::size(contents); ++i) {
    MessageId id;
    id.Generate(kLoopback);
    FILE* f = std::fopen(TempSite::FileOf(id).c_str(), "wb");
    std::fwrite(contents[i].data(), 1, contents[i].size(), f);
    std::fclose(f);
    ASSERT_EQ(0, Agent().MailboxTable().AddEntry(userId, id, uint32_t(contents[i].size()), int32_t(i % 2)));
    older.push_back(id);
  }
  retrs.clear();
  const std::vector<std::string> second = listing(&retrs);
  ASSERT_EQ(2 * std::size(contents) + 1, second.size());
  EXPECT_EQ(std::vector<std::string>(retrs.begin() + std::size(contents), retrs.end()),
            std::vector<std::string>(second.begin() + std::size(contents), second.end() - 1));
  for (size_t i = 0; i < std::size(contents); ++i) {
    // The same content gives the same size as on delivery.
    const std::string same = second[i].substr(second[i].find(' '));
    EXPECT_EQ(same, second[std::size(contents) + i].substr(second[std::size(contents) + i].find(' '))) << i;
  }
  ASSERT_EQ(0, Agent().PostOffice().ListEntries("john", entries));
  for (size_t i = 0; i < entries.Count(); ++i) EXPECT_GE(entries[i].pop3Size, 0) << i;
  removeFiles(older);
  EXPECT_EQ(second, listing(nullptr));
}

// Each login lists the mailbox as it is: after arrivals (also while another session is logged in,
// whose numbering stays as it was), after deletions by another session and after expiry. STAT
// always equals the sum of LIST, and each LIST size what RETR sends.
TEST_F(POP3SessionTest, EachLoginListsTheMailboxAsItIs) {
  int32_t userId = 0;
  ASSERT_EQ(0, Agent().PostOffice().ResolveUser("john", &userId, nullptr));
  std::vector<MessageId> ids;
  auto deliver = [&](int n) {
    for (int i = 0; i < n; ++i)
      ids.push_back(Deliver(Message("m" + std::to_string(ids.size()), std::string(ids.size() * 7, 'x') + "\r\n"), "john",
                            ids.size() % 3 ? 0 : 0x4));
  };
  // What a logged-in client sees: the UIDL ids in order, and LIST, STAT and the RETR sizes agreeing.
  auto expectListing = [&](Client& c, const std::vector<MessageId>& expected, const std::string& step) {
    std::string status;
    const std::vector<std::string> uidl = c.Multi("UIDL", &status);
    std::vector<std::string> want;
    char id[32];
    for (size_t i = 0; i < expected.size(); ++i) want.push_back(std::to_string(i + 1) + " " + expected[i].Format(id));
    EXPECT_EQ(want, uidl) << step;
    const std::vector<std::string> list = c.Multi("LIST", &status);
    ASSERT_EQ(expected.size(), list.size()) << step;
    uint64_t total = 0;
    for (size_t n = 1; n <= list.size(); ++n) {
      const std::vector<std::string> message = c.Multi("RETR " + std::to_string(n), &status);
      EXPECT_EQ(std::to_string(n) + " " + std::to_string(KeptOctets(message)), list[n - 1]) << step;
      total += KeptOctets(message);
    }
    EXPECT_EQ("+OK " + std::to_string(expected.size()) + " " + std::to_string(total), c.Cmd("STAT")) << step;
  };
  auto login = [&](const std::vector<MessageId>& expected, const std::string& step) {
    Client c(port);
    ASSERT_TRUE(c.LogIn("john", "secret")) << step;
    expectListing(c, expected, step);
    EXPECT_EQ("+OK ", c.Cmd("QUIT")) << step;
    WaitForSessions();
  };

  deliver(3);
  login(ids, "first login");
  deliver(2);
  login(ids, "after arrivals");
  {
    // A session's numbering stays while mail arrives; the next login shows the arrival.
    Client c(port);
    ASSERT_TRUE(c.LogIn("john", "secret"));
    const std::vector<MessageId> before = ids;
    deliver(1);
    expectListing(c, before, "arrival during a session");
    EXPECT_EQ("+OK ", c.Cmd("DELE 2"));
    EXPECT_EQ("+OK ", c.Cmd("DELE 4"));
    // STAT leaves the marked messages out: the sum of what LIST still shows.
    std::string status;
    uint64_t left = 0;
    const std::vector<std::string> list = c.Multi("LIST", &status);
    for (const std::string& line : list) left += std::stoull(line.substr(line.find(' ') + 1));
    EXPECT_EQ(3u, list.size());
    EXPECT_EQ("+OK 3 " + std::to_string(left), c.Cmd("STAT"));
    EXPECT_EQ("+OK ", c.Cmd("QUIT"));
    WaitForSessions();
  }
  ids.erase(ids.begin() + 3);
  ids.erase(ids.begin() + 1);
  login(ids, "after another session's deletions");
  deliver(2);
  login(ids, "arrivals after deletions");
  // Expiry of everything that arrived up to now.
  SYSTEMTIME now;
  GetLocalTime(&now);
  ASSERT_EQ(0, Agent().PostOffice().ExpireUser(userId, SystemTimeToStoreTime(now)));
  login({}, "after expiry");
  ids.clear();
  deliver(1);
  login(ids, "an arrival into the emptied mailbox");
}

TEST_F(POP3SessionTest, PrivateCommands) {
  Client c(port);
  ASSERT_TRUE(c.LogIn("john", "secret"));
  // CHPW: two different passwords change nothing; the same one twice changes it.
  EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", c.Cmd("CHPW first"));
  EXPECT_EQ("-ERR Password Mismatch.", c.Cmd("CHPW second"));
  EXPECT_EQ(0, Agent().PostOffice().Authenticate("john", "secret"));
  EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", c.Cmd("CHPW new pass"));
  EXPECT_EQ("+OK Password changed.", c.Cmd("CHPW new pass"));
  EXPECT_EQ(0, Agent().PostOffice().Authenticate("john", "new pass"));
  EXPECT_EQ(1, Agent().PostOffice().Authenticate("john", "secret"));

  // A password PASS would not take (33 bytes) or blanks are refused at the first CHPW, and the pending
  // one is dropped: the old password goes on working, also over a new login.
  const std::string longest(ClientThread_POP3::kMaxPassword, 'p');
  for (const std::string& unusable : {longest + "p", std::string(200, 'q'), std::string("   ")}) {
    EXPECT_EQ("-ERR Illegal password", c.Cmd("CHPW " + unusable)) << unusable;
    EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", c.Cmd("CHPW other")) << unusable;
    EXPECT_EQ("-ERR Illegal password", c.Cmd("CHPW " + unusable)) << unusable;
    EXPECT_EQ(0, Agent().PostOffice().Authenticate("john", "new pass")) << unusable;
  }
  EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", c.Cmd("CHPW " + longest));
  EXPECT_EQ("+OK Password changed.", c.Cmd("CHPW " + longest));
  EXPECT_EQ(0, Agent().PostOffice().Authenticate("john", longest.c_str()));
  EXPECT_EQ("+OK Please use CHPW to confirm the new password again.", c.Cmd("CHPW new pass"));
  EXPECT_EQ("+OK Password changed.", c.Cmd("CHPW new pass"));

  // CHFW / CHCC set forwarding with and without a local copy; no argument clears it.
  struct Case {
    const char* command;
    const char* reply;
    const char* address;
    int32_t flags;
  } cases[] = {
      {"CHFW bob@example.net", "+OK ", "bob@example.net", kUserForward},
      {"CHCC carol@example.net", "+OK ", "carol@example.net", kUserForwardKeep},
      {"CHFW nohost", "-ERR Parameter error. Please try CHFW user@host or CHFW", "carol@example.net",
       kUserForwardKeep},
      {"CHCC nohost", "-ERR Parameter error. Please try CHCC user@host or CHCC", "carol@example.net",
       kUserForwardKeep},
      // An address that does not parse is refused and changes nothing; it never clears.
      {"CHFW @", "-ERR Parameter error. Please try CHFW user@host or CHFW", "carol@example.net", kUserForwardKeep},
      {"CHCC @", "-ERR Parameter error. Please try CHCC user@host or CHCC", "carol@example.net", kUserForwardKeep},
      {"CHFW bob@", "-ERR Parameter error. Please try CHFW user@host or CHFW", "carol@example.net",
       kUserForwardKeep},
      {"CHFW @example.net", "-ERR Parameter error. Please try CHFW user@host or CHFW", "carol@example.net",
       kUserForwardKeep},
      {"CHFW @relay.example:bob@example.net", "-ERR Parameter error. Please try CHFW user@host or CHFW",
       "carol@example.net", kUserForwardKeep},
      {"CHFW bob@exa mple.net", "-ERR Parameter error. Please try CHFW user@host or CHFW", "carol@example.net",
       kUserForwardKeep},
      {"CHFW", "+OK ", "", 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.reply, c.Cmd(k.command)) << k.command;
    std::string user, host;
    int32_t flags = 0;
    ASSERT_EQ(0, Agent().Accounts().GetForwarding("john", user, host, &flags));
    EXPECT_EQ(k.address, user.empty() ? "" : user + "@" + host) << k.command;
    EXPECT_EQ(k.flags, flags & (kUserForward | kUserForwardKeep)) << k.command;
  }

  // REMAIL queues every stored message to the address and takes it out of the mailbox.
  const MessageId m1 = Deliver(Message("r1"));
  const MessageId m2 = Deliver(Message("r2"));
  EXPECT_EQ("-ERR Parameter error. Please try REMAIL user@host.", c.Cmd("REMAIL"));
  EXPECT_EQ("-ERR Parameter error. Please try REMAIL user@host.", c.Cmd("REMAIL nohost"));
  EXPECT_EQ("+OK ", c.Cmd("REMAIL dave@example.net"));
  EXPECT_EQ("+OK 0 0", c.Cmd("STAT"));
  EXPECT_EQ((std::vector<std::string>{"dave@example.net", "dave@example.net"}), queued);
  EXPECT_EQ(1, Refs(m1));  // held by its job now, no longer by the mailbox
  EXPECT_EQ(1, Refs(m2));
  EXPECT_EQ("+OK ", c.Cmd("QUIT"));
}

TEST_F(POP3SessionTest, ErrorLimitClosesTheSession) {
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.MaxTranscationError = 20; });
  Client c(port);
  for (int i = 1; i < 20; ++i) ASSERT_EQ("-ERR Wrong command", c.Cmd("BOGUS")) << i;
  EXPECT_TRUE(Pauses().empty());
  EXPECT_EQ("-ERR Wrong command", c.Cmd("BOGUS"));
  EXPECT_EQ("<closed>", c.Line());
  EXPECT_EQ((std::vector<uint32_t>{5000}), Pauses());
}

TEST_F(POP3SessionTest, PasswordsNeverReachTheTraceLog) {
  TraceCapture trace;
  {
    Client c(port);
    EXPECT_FALSE(c.LogIn("john", "Sesame-1"));
  }
  {
    Client c(port);
    EXPECT_EQ("+OK Send password", c.Cmd("USER john"));
    EXPECT_EQ("+OK john has 0 messages.", c.Cmd("pass secret"));
    c.Cmd("CHPW Sesame-2");
    c.Cmd("chpw Sesame-2");
    c.Cmd("ADMZ Sesame-3");
    c.Cmd("QUIT");
  }
  WaitForSessions();
  ASSERT_TRUE(TraceLogFlush());
  bool sawUser = false;
  for (const std::string& text : trace.Texts()) {
    EXPECT_EQ(std::string::npos, text.find("Sesame")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret")) << text;
    if (text == "[USER john]") sawUser = true;
  }
  EXPECT_TRUE(sawUser);
  EXPECT_EQ(1, trace.Count("<john> login failed from 127.0.0.1"));
  EXPECT_EQ(1, trace.Count("<john> login from 127.0.0.1"));
  EXPECT_EQ(1, trace.Count("Disconnected abnormally"));
}

}  // namespace
