// The POP3 robot's session against a scripted provider reached at 127.0.0.2:110 (routed onto a
// loopback port of the test's own): messages stored with the robot's own lines, held for the
// scanner, without their Message-ID and X-UIDL fields, the reply address in its order, too large
// mail left on the server, DELE only for stored messages, no duplicates after a session that broke
// off, a failed store never deleted, and the login-failure notice to the postmaster. Also the
// launcher's runs: each account once, disabled and incomplete ones skipped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "HostLookup.h"
#include "GroupCommit.h"
#include "MainMsgBase.h"
#include "Pause.h"
#include "SocketObject.h"
#include "SiteFolders.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ClientThread_POP3_Recv.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/services/POP3Robot.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "support/FakeLookup.h"
#include "support/FakeNameService.h"
#include "support/RawPeer.h"
#include "support/SpinWait.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"
#include "support/engine/EngineFixture.h"

namespace {

// What a provider's own answer to a command did.
enum class Answered { kNo, kYes, kHangUp };
using SendFn = std::function<bool(const std::string&)>;

// A provider's mailbox, kept across sessions: deletions take effect at QUIT.
struct Mailbox {
  struct Message {
    std::string uid, text;  // text: header and body, CR LF lines, without the end line
  };
  std::vector<Message> messages;
  std::string password = "s3cret";
  bool uidl = true;
  int dropInRetr = 0;  // RETR of this message number sends half of it and hangs up
  std::string greeting = "+OK provider ready\r\n";
  size_t sent = 0;  // bytes sent to the robot in the current session
  int fd = -1;      // the current session's connection
  // Sees every command first and may answer it itself.
  std::function<Answered(const std::string& command, const SendFn& send)> answer;
};

// Serves one session on the mailbox; the command lines received (PASS hidden).
std::vector<std::string> Serve(RawConnection& peer, Mailbox& box) {
  std::vector<std::string> commands;
  std::vector<bool> deleted(box.messages.size() + 1, false);
  box.sent = 0;
  box.fd = peer.fd();
  const SendFn sendFn = [&](const std::string& s) {
    box.sent += s.size();
    return peer.Send(s.data(), s.size());
  };
  auto send = [&](const std::string& s) { sendFn(s); };
  send(box.greeting);
  if (box.greeting[0] != '+') return commands;
  for (;;) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      std::vector<uint8_t> b = peer.Read(1);
      if (b.empty()) return commands;
      line.push_back(char(b[0]));
    }
    line.resize(line.size() - 2);
    const std::string verb = line.substr(0, line.find(' '));
    const int n = line.size() > verb.size() ? std::atoi(line.c_str() + verb.size() + 1) : 0;
    commands.push_back(verb == "PASS" ? "PASS" : line);
    const bool valid = n >= 1 && size_t(n) <= box.messages.size() && !deleted[n];
    const Answered own = box.answer ? box.answer(line, sendFn) : Answered::kNo;
    if (own == Answered::kHangUp) return commands;
    if (own == Answered::kYes) continue;
    if (verb == "USER") {
      send("+OK\r\n");
    } else if (verb == "PASS") {
      if (line.substr(5) != box.password) {
        send("-ERR [AUTH] Invalid login\r\n");
        return commands;
      }
      send("+OK logged in\r\n");
    } else if (verb == "STAT") {
      size_t total = 0;
      for (auto& m : box.messages) total += m.text.size();
      send("+OK " + std::to_string(box.messages.size()) + " " + std::to_string(total) + "\r\n");
    } else if (verb == "UIDL" && box.uidl) {
      std::string list = "+OK\r\n";
      for (size_t i = 0; i < box.messages.size(); ++i) list += std::to_string(i + 1) + " " + box.messages[i].uid + "\r\n";
      send(list + ".\r\n");
    } else if (verb == "LIST" && valid) {
      send("+OK " + std::to_string(n) + " " + std::to_string(box.messages[n - 1].text.size()) + "\r\n");
    } else if (verb == "RETR" && valid) {
      const std::string& text = box.messages[n - 1].text;
      if (n == box.dropInRetr) {
        send("+OK\r\n" + text.substr(0, text.size() / 2));
        return commands;
      }
      send("+OK\r\n" + text + ".\r\n");
    } else if (verb == "DELE" && valid) {
      deleted[n] = true;
      send("+OK\r\n");
    } else if (verb == "QUIT") {
      for (size_t i = box.messages.size(); i >= 1; --i)
        if (deleted[i]) box.messages.erase(box.messages.begin() + long(i - 1));
      send("+OK bye\r\n");
      return commands;
    } else {
      send("-ERR\r\n");
    }
  }
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes of the message files in the spool folder.
size_t SpoolBytes() {
  size_t total = 0;
  DIR* dir = opendir(SpoolFolder.c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name.size() > 4 && name.substr(name.size() - 4) == ".EML" && ::stat((SpoolFolder + name).c_str(), &st) == 0)
      total += size_t(st.st_size);
  }
  closedir(dir);
  return total;
}

// Sends line(i) for i = 0, 1, ... until the peer stops taking them or `most` bytes went; the bytes sent.
size_t SendLines(const SendFn& send, const std::function<std::string(size_t)>& line, size_t most) {
  size_t sent = 0;
  for (size_t i = 0; sent < most; ++i) {
    const std::string text = line(i);
    if (!send(text)) break;
    sent += text.size();
  }
  return sent;
}

// The provider's pace: its clock moves on by step once the robot has taken every byte sent so far
// (or hung up), so that the robot sees each line come step after the one before.
void Pace(const ScopedWinsockRoutes& routes, const Mailbox& box, Clock::Duration step) {
  SpinUntil([&] {
    pollfd p{box.fd, POLLRDHUP, 0};
    return routes.Received() >= box.sent ||
           (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  });
  Clock::Advance(step);
}

// True when a trace text holds `part`.
bool Traced(TraceCapture& trace, const std::string& part) {
  for (const std::string& text : trace.Texts())
    if (text.find(part) != std::string::npos) return true;
  return false;
}

class POP3RobotTest : public ::testing::Test {
 protected:
  POP3RobotTest() {
    m_engine.ChangeSettings([](VirtualAgentParameters& p) {
      p.MaxMailSize = 1024;
      p.PostMasterFlag = 4;
    });
    m_account = SmartRef<POP3AgentItem>(new POP3AgentItem());
    m_account->SetAccount("127.0.0.2", "Me.Login");
    m_account->SetPassword("s3cret");
    m_account->forward.Set("alice", "test.example");
  }

  // One session against the mailbox: the session's result and the provider's commands.
  // m_received: what the session took off its socket.
  int RunSession(Mailbox& box, std::vector<std::string>& commands) {
    ScriptedServer provider([&](RawConnection& peer) { commands = Serve(peer, box); });
    ScopedWinsockRoutes routes;
    routes.CountReceived();
    routes.AddRoute("127.0.0.2", 110, "127.0.0.1", provider.port());
    m_routes = &routes;
    SmartRef<ClientThread_POP3_Recv> session(new ClientThread_POP3_Recv(m_engine.Agent()));
    session->SetAccount(m_account.Get());
    const int rc = session->FetchAll();
    session->Socket()->Close();
    provider.Join();
    m_received = routes.Received();
    m_routes = nullptr;
    return rc;
  }

  // The stored messages' files (by name) that hold `needle`.
  std::vector<std::string> StoredWith(const std::string& needle) {
    std::vector<std::string> found;
    DIR* dir = opendir(SpoolFolder.c_str());
    if (!dir) return found;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".EML" &&
          FileText(SpoolFolder + name).find(needle) != std::string::npos)
        found.push_back(name);
    }
    closedir(dir);
    return found;
  }

  EngineFixture m_engine;
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  SmartRef<POP3AgentItem> m_account;
  size_t m_received = 0;  // bytes the last RunSession took off its socket
  ScopedWinsockRoutes* m_routes = nullptr;  // the routes while RunSession runs
};

const std::string kFirst =
    "Return-Path: <not an address\r\nFrom: Carol <carol@remote.example>\r\nTo: me@provider.example\r\n"
    "Message-ID: <orig1@remote.example>\r\n  continued\r\nX-UIDL: abc\r\nSubject: one\r\n\r\nbody one\r\n"
    "..dot line\r\n";
const std::string kHuge = "Subject: huge\r\n\r\n" + std::string(2000, 'x') + "\r\n";
const std::string kThird = "Subject: three\r\n\r\nbody three\r\n";

TEST_F(POP3RobotTest, StoresWithItsOwnLinesLeavesTooLargeMailAndDeletesOnlyWhatItStored) {
  Mailbox box;
  box.messages = {{"u1", kFirst}, {"u2", kHuge}, {"u3", kThird}};
  std::vector<std::string> commands;
  ASSERT_EQ(RunSession(box, commands), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1", "LIST 2",
                                                "LIST 3", "RETR 3", "DELE 1", "DELE 3", "QUIT"}));
  ASSERT_EQ(box.messages.size(), 1u);
  EXPECT_EQ(box.messages[0].uid, "u2");

  const std::vector<std::string> first = StoredWith("body one");
  ASSERT_EQ(first.size(), 1u);
  const std::string text = FileText(SpoolFolder + first[0]);
  const std::string id = first[0].substr(1, 24);
  EXPECT_EQ(text.rfind("Message-ID: <" + id + "@test.example>\r\nReceived: From 127.0.0.2 [", 0), 0u) << text;
  EXPECT_NE(text.find("] by test.example [127.0.0.1]\r\n          with Quorvex.3 "), std::string::npos) << text;
  EXPECT_NE(text.find(" TR0303\r\n          id" + id + "; "), std::string::npos) << text;
  // The message as sent, without its own Message-ID (continuation included) and X-UIDL fields.
  EXPECT_NE(text.find("\r\nReturn-Path: <not an address\r\nFrom: Carol <carol@remote.example>\r\n"
                      "To: me@provider.example\r\nSubject: one\r\n\r\nbody one\r\n..dot line\r\n.\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("orig1"), std::string::npos);
  EXPECT_EQ(text.find("X-UIDL"), std::string::npos);

  // Held for the scanner; the reply address skips the unusable Return-Path; no address at all gives
  // the mailer daemon and no failure notices.
  MainMsgBase& archive = m_engine->ArchiveTable();
  EXPECT_EQ(archive.CountMatching("CHECK='C'"), 2);
  EXPECT_EQ(archive.CountMatching("FROMNAME='carol' .AND. FROMHOST='remote.example' .AND. SYSFLAG=1 .AND. "
                                  "HDRFIELD=53"),
            1);
  EXPECT_EQ(archive.CountMatching("FROMNAME='mailer-daemon' .AND. FROMHOST='localhost' .AND. SYSFLAG=0 .AND. "
                                  "HDRFIELD=17"),
            1);

  // The next session finds only the message that is too large, and leaves it again.
  ASSERT_EQ(RunSession(box, commands), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "QUIT"}));
  EXPECT_EQ(archive.CountMatching("CHECK='C'"), 2);
}

TEST_F(POP3RobotTest, AReplysTimeStartsWhenItsReadingStarts) {
  // Each store takes longer than the socket's time-out (the clock moves on while the message is
  // committed): the answers that come after it are the server's prompt answers all the same.
  Clock::ScopedFixedTime time{1800000000};
  GroupCommit::SetGroupHook([](size_t) { Clock::Advance(std::chrono::hours(1)); });
  Mailbox box;
  box.messages = {{"u1", kFirst}, {"u3", kThird}};
  std::vector<std::string> commands;
  const int rc = RunSession(box, commands);
  GroupCommit::SetGroupHook(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1", "LIST 2",
                                                "RETR 2", "DELE 1", "DELE 2", "QUIT"}));
  EXPECT_TRUE(box.messages.empty());
}

TEST_F(POP3RobotTest, ASessionThatBrokeOffNeverStoresAMessageTwice) {
  // Ids the robot can remember keep a message stored before the break from being stored again; a
  // message without a usable id (no UIDL, or an id too long to be read whole) is stored again, as
  // the trace says.
  const std::string shared(150, 's');
  struct Case {
    const char* name;
    bool uidl;
    std::string first, second;  // the two messages' ids
    size_t copies;              // of the first message after the two sessions
  } cases[] = {
      {"short ids", true, "a", "b", 1},
      {"ids of 70 characters", true, std::string(69, 'i') + "a", std::string(69, 'i') + "b", 1},
      {"longer ids that begin alike", true, shared + "a", shared + "b", 1},
      {"a first id too long to read whole", true, std::string(3000, 'l'), "b", 2},
      {"no UIDL", false, "a", "b", 2},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    const std::string tag = std::to_string(++index);
    Mailbox box;
    box.uidl = c.uidl;
    box.messages = {{c.first, "Subject: a\r\n\r\nfirst " + tag + "\r\n"},
                    {c.second, "Subject: b\r\n\r\nsecond " + tag + "\r\n"}};
    box.dropInRetr = 2;
    std::vector<std::string> commands;
    EXPECT_EQ(RunSession(box, commands), -1);
    EXPECT_EQ(commands.back(), "RETR 2");  // no DELE, no QUIT
    EXPECT_EQ(StoredWith("first " + tag).size(), 1u);
    EXPECT_TRUE(StoredWith("second " + tag).empty());

    box.dropInRetr = 0;
    ASSERT_EQ(RunSession(box, commands), 0);
    EXPECT_EQ(StoredWith("second " + tag).size(), 1u);
    EXPECT_TRUE(box.messages.empty());
    // With the ids known, the message stored before is deleted without being fetched again.
    EXPECT_EQ(StoredWith("first " + tag).size(), c.copies);
    if (c.copies == 1) {
      EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 2", "RETR 2",
                                                    "DELE 1", "DELE 2", "QUIT"}));
    }
    if (!c.uidl) {
      EXPECT_TRUE(Traced(trace, "no UIDL: a message stored in a session that breaks off before QUIT is stored again"));
    }
  }
}

TEST_F(POP3RobotTest, WhileTheRememberedIdsFailNothingIsStoredThatCouldBeStoredAgain) {
  TraceCapture trace;
  RobotUidlBase& memory = m_engine->POP3RobotAccounts().Uidls();
  Mailbox box;
  box.messages = {{"u1", "Subject: a\r\n\r\nfirst\r\n"}, {"u2", "Subject: b\r\n\r\nsecond\r\n"}};
  std::vector<std::string> commands;

  // The ids stored so far cannot be read: nothing is fetched.
  ASSERT_EQ(memory.DeleteTableFiles(), 0);
  EXPECT_EQ(RunSession(box, commands), -1);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "QUIT"}));
  EXPECT_EQ(box.messages.size(), 2u);
  ASSERT_EQ(memory.Create(), 0);  // made again here: the site's open never makes a table it made before
  ASSERT_EQ(memory.Open(), 0);

  // The ids can be read but not written: a message whose id is not remembered is not stored, and a
  // session that breaks off afterwards leaves nothing that the next one could store again.
  box.dropInRetr = 2;
  box.answer = [&](const std::string& command, const SendFn&) {
    if (command == "LIST 1") {
      EXPECT_EQ(memory.DeleteTableFiles(), 0);
    }
    return Answered::kNo;
  };
  EXPECT_EQ(RunSession(box, commands), -1);
  EXPECT_EQ(commands.back(), "RETR 2");
  EXPECT_TRUE(StoredWith("first").empty());
  EXPECT_TRUE(Traced(trace, "Cannot remember the UIDL of #1: not stored, left on the server"));
  ASSERT_EQ(memory.Create(), 0);  // made again here: the site's open never makes a table it made before
  ASSERT_EQ(memory.Open(), 0);

  box.dropInRetr = 0;
  box.answer = nullptr;
  ASSERT_EQ(RunSession(box, commands), 0);
  EXPECT_EQ(StoredWith("first").size(), 1u);
  EXPECT_EQ(StoredWith("second").size(), 1u);
  EXPECT_TRUE(box.messages.empty());
}

TEST_F(POP3RobotTest, AListingThatDoesNotEndEndsTheSessionWithItsBytesBounded) {
  // More lines than STAT counts, or lines past the listing's byte budget: the session ends after
  // taking a bounded number of bytes, fetching and deleting nothing.
  constexpr size_t kSent = 8u << 20;
  struct Case {
    const char* name;
    long long count;  // STAT's
    std::function<std::string(size_t)> line;
  } cases[] = {
      {"more lines than messages", 2, [](size_t i) { return std::to_string(i % 2 + 1) + " id" + std::to_string(i) + "\r\n"; }},
      {"more bytes than the budget", 300,
       [](size_t i) { return std::to_string(i % 300 + 1) + " " + std::string(5000, 'x') + "\r\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    Mailbox box;
    box.messages = {{"u1", kThird}, {"u2", kThird}};
    size_t sent = 0;
    box.answer = [&](const std::string& command, const SendFn& send) {
      if (command == "STAT") return send("+OK " + std::to_string(c.count) + " 100000\r\n") ? Answered::kYes : Answered::kHangUp;
      if (command != "UIDL") return Answered::kNo;
      if (!send("+OK\r\n")) return Answered::kHangUp;
      sent = SendLines(send, c.line, kSent);
      return send(".\r\n") ? Answered::kYes : Answered::kHangUp;
    };
    std::vector<std::string> commands;
    EXPECT_EQ(RunSession(box, commands), -1);
    EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL"}));
    const size_t budget = size_t(c.count) * ClientThread_POP3_Recv::kListingBytesPerMessage;
    EXPECT_LT(m_received, budget + (64u << 10)) << "sent " << sent;
    EXPECT_LT(sent, kSent);
    EXPECT_EQ(box.messages.size(), 2u);
    EXPECT_TRUE(Traced(trace, "UIDL listing longer than " + std::to_string(c.count) + " lines or "));
  }
}

TEST_F(POP3RobotTest, AMessageLargerThanTheLimitIsLeftAndTheRestOfTheMailboxIsStillFetched) {
  // MaxMailSize is 1024. A message that claims 50 bytes and sends 2000, or 100 KiB, is read to its end
  // and left on the server, and the message after it is fetched; one that trickles on past its time
  // is given up with the session. None leaves a byte of itself in the spool beyond the limit.
  Clock::ScopedFixedTime time{1800000000};
  const auto lineTime = std::chrono::milliseconds(DefaultSocketTimeout.load() / 10);
  const std::vector<std::string> all = {"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1", "LIST 2",
                                        "RETR 2", "LIST 3", "RETR 3", "DELE 1", "DELE 3", "QUIT"};
  struct Case {
    const char* name;
    size_t bytes;  // of the second message's body
    bool trickled;
    int rc;
    std::vector<std::string> commands;
  } cases[] = {
      {"2000 bytes", 2000, false, 0, all},
      {"100 KiB", 100u << 10, false, 0, all},
      {"trickled past its time", 4u << 20, true, -1,
       {"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1", "LIST 2", "RETR 2"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    const std::string tag = std::to_string(++index);
    Mailbox box;
    box.messages = {{"s1" + tag, "Subject: one\r\n\r\nsmall one " + tag + "\r\n"},
                    {"big" + tag, "Subject: huge\r\n\r\n"},
                    {"s3" + tag, "Subject: three\r\n\r\nsmall three " + tag + "\r\n"}};
    size_t spoolMost = 0;
    box.answer = [&](const std::string& command, const SendFn& send) {
      spoolMost = std::max(spoolMost, SpoolBytes());
      if (command == "LIST 2") return send("+OK 2 50\r\n") ? Answered::kYes : Answered::kHangUp;
      if (command != "RETR 2") return Answered::kNo;
      if (!send("+OK\r\nSubject: huge\r\n\r\n")) return Answered::kHangUp;
      SendLines(send, [&](size_t) {
        spoolMost = std::max(spoolMost, SpoolBytes());
        if (c.trickled) Pace(*m_routes, box, lineTime);
        return std::string(998, 'h') + "\r\n";
      }, c.bytes);
      return send(".\r\n") ? Answered::kYes : Answered::kHangUp;
    };
    const size_t spoolBefore = SpoolBytes();
    std::vector<std::string> commands;
    EXPECT_EQ(RunSession(box, commands), c.rc);
    EXPECT_EQ(commands, c.commands);
    EXPECT_TRUE(StoredWith("hhhhhhhhhh").empty());
    EXPECT_EQ(StoredWith("small one " + tag).size(), 1u);
    EXPECT_LT(spoolMost, spoolBefore + 4096);
    // Never deleted: after QUIT only the large message is left, and a session given up deletes nothing.
    std::vector<std::string> left;
    for (const auto& m : box.messages) left.push_back(m.uid);
    const std::vector<std::string> kept =
        c.trickled ? std::vector<std::string>{"s1" + tag, "big" + tag, "s3" + tag} : std::vector<std::string>{"big" + tag};
    EXPECT_EQ(left, kept);
    if (c.trickled) {
      EXPECT_LT(m_received, size_t(64u << 10));
      EXPECT_TRUE(Traced(trace, "message #2 not read within its time: session ended"));
    } else {
      EXPECT_EQ(StoredWith("small three " + tag).size(), 1u);
      EXPECT_TRUE(Traced(trace, "Reject huge file #2 (more than 1024 sent): left on the server"));
    }
  }
}

TEST_F(POP3RobotTest, AnIdIsRememberedOnlyWhileTheProviderListsItAndComparedWhole) {
  // Two sessions (with an empty one between them where said): whatever the provider does with its
  // ids, a message it lists is never deleted before it was stored.
  const std::string huge = "Subject: huge\r\n\r\n" + std::string(2000, 'x') + "\r\n";
  using Messages = std::vector<Mailbox::Message>;
  struct Case {
    const char* name;
    Messages first;
    int dropInRetr;          // the first session breaks off in this RETR
    const char* hangUpOn;    // or at this command
    bool emptyBetween;       // the provider empties the mailbox, and a session finds it empty
    Messages second;         // the mailbox of the second session (empty: as the first left it)
    std::string stored;      // stored exactly once in the end
    std::vector<std::string> left;  // the ids left at the provider in the end
  } cases[] = {
      {"an id given again after its message was deleted", {{"u1", "one a"}}, 0, "", false, {{"u1", "two a"}}, "two a",
       {}},
      {"an empty mailbox forgets every id", {{"u1", "one b"}}, 0, "DELE 1", true, {{"u1", "two b"}}, "two b", {}},
      {"ids with blanks", {{"x 1", "one c"}, {"x 2", "two c"}}, 2, "", false, {}, "two c", {}},
      {"two messages under one id", {{"d", "one d"}, {"d", "two d"}}, 2, "", false, {}, "two d", {}},
      {"two messages under one id, one too large", {{"e", "one e"}, {"e", huge}}, 0, "", false, {}, "", {"e", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = [](const std::string& body) {
      return body.size() > 100 ? body : "Subject: s\r\n\r\n" + body + " here\r\n";
    };
    Mailbox box;
    for (const auto& m : c.first) box.messages.push_back({m.uid, text(m.text)});
    box.dropInRetr = c.dropInRetr;
    const std::string hangUpOn = c.hangUpOn;
    box.answer = [&](const std::string& command, const SendFn&) {
      return !hangUpOn.empty() && command == hangUpOn ? Answered::kHangUp : Answered::kNo;
    };
    std::vector<std::string> commands;
    RunSession(box, commands);
    box.dropInRetr = 0;
    box.answer = nullptr;
    if (c.emptyBetween) {
      box.messages.clear();
      ASSERT_EQ(RunSession(box, commands), 0);
    }
    if (!c.second.empty()) {
      box.messages.clear();
      for (const auto& m : c.second) box.messages.push_back({m.uid, text(m.text)});
    }
    ASSERT_EQ(RunSession(box, commands), 0);
    if (!c.stored.empty()) {
      EXPECT_EQ(StoredWith(c.stored + " here").size(), 1u);
    }
    std::vector<std::string> left;
    for (const auto& m : box.messages) left.push_back(m.uid);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(POP3RobotTest, EveryReadingHasOneDeadlineAndTheSessionOneLimit) {
  // The provider's clock moves on while it answers (each step well within the socket's time-out, so
  // no single line is late): a listing or a message read on past its own time ends the session
  // without a QUIT; replies that each come in time but together pass the session's time end the
  // fetching, and the messages stored are still deleted.
  Clock::ScopedFixedTime time{1800000000};
  const auto step = std::chrono::milliseconds(DefaultSocketTimeout.load() * 9 / 10);
  constexpr int kMessages = 20;
  struct Case {
    const char* name;
    std::string slowCommand;  // the command whose answer is slow
    bool trickled;            // its lines come one per step (else the whole answer after one step)
    int rc;
    std::string traced;
  } cases[] = {
      {"a trickled UIDL listing", "UIDL", true, -1, "UIDL listing not read within its time: session ended"},
      {"a trickled message", "RETR 1", true, -1, "message #1 not read within its time: session ended"},
      {"every LIST answer late but in time", "LIST", false, 0, "time is up: #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    Mailbox box;
    for (int i = 1; i <= kMessages; ++i)
      box.messages.push_back({"id" + std::to_string(i), "Subject: s\r\n\r\nbody " + std::to_string(i) + "\r\n"});
    int linesSent = 0;
    box.answer = [&](const std::string& command, const SendFn& send) {
      if (command.rfind(c.slowCommand, 0) != 0) return Answered::kNo;
      if (!c.trickled) {
        Clock::Advance(step);
        return Answered::kNo;
      }
      if (!send("+OK\r\n")) return Answered::kHangUp;
      for (int i = 1; i <= kMessages; ++i) {
        Pace(*m_routes, box, step);
        const std::string line =
            c.slowCommand == "UIDL" ? std::to_string(i) + " id" + std::to_string(i) + "\r\n" : "X-Line: " + std::to_string(i) + "\r\n";
        if (!send(line)) return Answered::kHangUp;
        ++linesSent;
      }
      return send(c.slowCommand == "UIDL" ? ".\r\n" : "\r\nbody\r\n.\r\n") ? Answered::kYes : Answered::kHangUp;
    };
    const auto start = Clock::Now();
    std::vector<std::string> commands;
    EXPECT_EQ(RunSession(box, commands), c.rc);
    EXPECT_TRUE(Traced(trace, c.traced));
    // The session never ran past its limit.
    EXPECT_LE(Clock::Now() - start,
              std::chrono::seconds(ClientThread_POP3_Recv::kSessionSeconds) + step);
    if (c.trickled) {
      EXPECT_EQ(commands.back(), c.slowCommand);
      EXPECT_LT(linesSent, kMessages);
      EXPECT_EQ(box.messages.size(), size_t(kMessages));
    } else {
      // Stored messages were deleted; the rest waits for the next run.
      EXPECT_EQ(commands.back(), "QUIT");
      EXPECT_GT(box.messages.size(), 0u);
      EXPECT_LT(box.messages.size(), size_t(kMessages));
      EXPECT_EQ(StoredWith("body " + std::to_string(kMessages)).size(), 0u);
      EXPECT_EQ(StoredWith("body 1\r\n").size(), 1u);
    }
  }
}

TEST_F(POP3RobotTest, AStepOfTheWallClockNeitherEndsNorLengthensTheSession) {
  // The wall clock is stepped while the robot waits for the UIDL listing: the session's, the
  // fetching's and the reading's times run on the steady clock, which the step leaves alone.
  Clock::ScopedFixedTime time{1800000000};
  const Clock::Duration day = std::chrono::hours(24);
  const Clock::Duration session = std::chrono::seconds(ClientThread_POP3_Recv::kSessionSeconds + 1);
  struct Case {
    const char* name;
    Clock::Duration step;
    Clock::Duration passed;  // time that passes after the step
    bool fetched;
  } cases[] = {
      {"a day forward", day, {}, true},
      {"a day back, then the session's time passes", -day, session, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    Mailbox box;
    box.messages = {{"u1", kFirst}, {"u3", kThird}};
    box.answer = [&](const std::string& command, const SendFn&) {
      if (command == "UIDL") {
        Clock::SetFixed(Clock::Now() + c.step);
        Clock::Advance(c.passed);
      }
      return Answered::kNo;
    };
    std::vector<std::string> commands;
    const int rc = RunSession(box, commands);
    if (c.fetched) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(box.messages.empty());
      EXPECT_EQ(commands.back(), "QUIT");
    } else {
      EXPECT_EQ(box.messages.size(), 2u);
      // Ended while it waited for the listing's reply, by whichever of its times ended first.
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(Traced(trace, "not read within"));
    }
  }
}

TEST_F(POP3RobotTest, AHeaderFieldLongerThanTheLimitLeavesItsMessageOnTheServer) {
  // A field of blanks after its name, or of continuation lines, beyond the longest field: the message
  // is read to its end without being held, left on the server, and the next one is fetched.
  constexpr size_t kLong = 4u << 20;
  struct Case {
    const char* name;
    std::function<std::string(size_t)> line;  // the lines of the long field after its first
    std::string start;
  } cases[] = {
      {"blanks after the name", [](size_t) { return std::string(1000, ' '); }, "From"},
      {"continuation lines", [](size_t) { return "\r\n " + std::string(998, 'c'); }, "Received: x"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    const std::string tag = std::to_string(++index);
    m_engine.ChangeSettings([](VirtualAgentParameters& p) { p.MaxMailSize = 64 << 20; });
    Mailbox box;
    box.messages = {{"long" + tag, "Subject: long\r\n\r\nlong body\r\n"},
                    {"s" + tag, "Subject: two\r\n\r\nsmall two " + tag + "\r\n"}};
    box.answer = [&](const std::string& command, const SendFn& send) {
      if (command != "RETR 1") return Answered::kNo;
      if (!send("+OK\r\nSubject: long\r\n" + c.start)) return Answered::kHangUp;
      SendLines(send, c.line, kLong);
      return send("\r\n\r\nlong body\r\n.\r\n") ? Answered::kYes : Answered::kHangUp;
    };
    std::vector<std::string> commands;
    EXPECT_EQ(RunSession(box, commands), 0);
    EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1",
                                                  "LIST 2", "RETR 2", "DELE 2", "QUIT"}));
    EXPECT_TRUE(StoredWith("long body").empty());
    EXPECT_EQ(StoredWith("small two " + tag).size(), 1u);
    ASSERT_EQ(box.messages.size(), 1u);
    EXPECT_EQ(box.messages[0].uid, "long" + tag);
    EXPECT_TRUE(Traced(trace, "Header field of more than 16384 bytes in #1: left on the server"));
  }
}

TEST_F(POP3RobotTest, AHugeMessageCountIsTakenAPartAtATime) {
  TraceCapture trace;
  Mailbox box;
  box.messages = {{"u1", kThird}, {"u2", kFirst}};
  int lists = 0;
  box.answer = [&](const std::string& command, const SendFn& send) {
    if (command == "STAT") return send("+OK 2000000000 4000000000\r\n") ? Answered::kYes : Answered::kHangUp;
    if (command.rfind("LIST ", 0) == 0 && ++lists > ClientThread_POP3_Recv::kMaxMessagesPerSession + 10)
      return Answered::kHangUp;
    return Answered::kNo;
  };
  std::vector<std::string> commands;
  ASSERT_EQ(RunSession(box, commands), 0);
  EXPECT_EQ(lists, ClientThread_POP3_Recv::kMaxMessagesPerSession);
  EXPECT_EQ(commands.back(), "QUIT");
  EXPECT_TRUE(box.messages.empty());
  EXPECT_EQ(StoredWith("body three").size(), 1u);
  EXPECT_TRUE(Traced(trace, "2000000000 messages: #10001 to #2000000000 left for the next run"));
}

TEST_F(POP3RobotTest, AMessageWhoseStoreFailedStaysOnTheServer) {
  Mailbox box;
  box.messages = {{"u1", kThird}};
  const std::string moved = SpoolFolder.substr(0, SpoolFolder.size() - 1) + ".away";
  ASSERT_EQ(std::rename(SpoolFolder.c_str(), moved.c_str()), 0);
  std::vector<std::string> commands;
  const int rc = RunSession(box, commands);
  ASSERT_EQ(std::rename(moved.c_str(), SpoolFolder.c_str()), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"USER Me.Login", "PASS", "STAT", "UIDL", "LIST 1", "RETR 1", "QUIT"}));
  EXPECT_EQ(box.messages.size(), 1u);
  std::set<std::string> known;
  EXPECT_EQ(m_engine->POP3RobotAccounts().Uidls().Known("127.0.0.2", "Me.Login", known), 0);
  EXPECT_TRUE(known.empty());
}

TEST_F(POP3RobotTest, AWrongPasswordTellsThePostmasterWhatTheServerAnswered) {
  Mailbox box;
  box.password = "other";
  std::vector<std::string> commands;
  EXPECT_EQ(RunSession(box, commands), 1);
  const std::vector<std::string> notices = StoredWith("Error: POP3 Robot");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(FileText(SpoolFolder + notices[0])
                .find("\r\n[POP3 Robot]\r\nCannot login to POP3 server <127.0.0.2:110>\r\n    with login name "
                      "<Me.Login>.\r\n    Remote POP3 server echoed:\r\n==============================\r\n"
                      "-ERR [AUTH] Invalid login\r\n\r\n"),
            std::string::npos)
      << FileText(SpoolFolder + notices[0]);
  // Without the postmaster flag no notice is sent.
  m_engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  EXPECT_EQ(RunSession(box, commands), 1);
  EXPECT_EQ(StoredWith("Error: POP3 Robot").size(), 1u);
}

TEST_F(POP3RobotTest, NoConnectionIsReportedAndARefusedGreetingEndsTheSessionSilently) {
  {
    ScopedWinsockRoutes routes;
    routes.RefuseRoute("127.0.0.2", 110);
    SmartRef<ClientThread_POP3_Recv> session(new ClientThread_POP3_Recv(m_engine.Agent()));
    session->SetAccount(m_account.Get());
    EXPECT_EQ(session->FetchAll(), -1);
  }
  const std::vector<std::string> notices = StoredWith("Error: POP3 Robot");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(FileText(SpoolFolder + notices[0])
                .find("==============================\r\nCannot setup connection\r\n\r\n\r\n"),
            std::string::npos);
  Mailbox box;
  box.greeting = "-ERR busy\r\n";
  std::vector<std::string> commands;
  EXPECT_EQ(RunSession(box, commands), 1);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(StoredWith("Error: POP3 Robot").size(), 1u);
}

// The launcher with sessions that only count what they were given.
class CountingRobot : public POP3Robot {
 public:
  using POP3Robot::POP3Robot;
  std::mutex mutex;
  std::vector<std::string> fetched;
  // Sessions hold their place until released; the most that ran at once.
  std::atomic<bool> hold{false};
  std::atomic<int> running{0}, most{0};

 protected:
  class Session : public ClientThread_POP3_Recv {
   public:
    Session(VirtualAgent& site, CountingRobot& robot) : ClientThread_POP3_Recv(site), m_robot(robot) {}
    void SetAccount(POP3AgentItem* account) override { m_user = account->user; }
    void run() override {
      const int now = ++m_robot.running;
      for (int seen = m_robot.most.load(); now > seen && !m_robot.most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard<std::mutex> hold(m_robot.mutex);
        m_robot.fetched.push_back(m_user);
      }
      SpinUntil([&] { return !m_robot.hold.load(); });
      --m_robot.running;
    }

   private:
    CountingRobot& m_robot;
    std::string m_user;
  };
  ClientThread_POP3_Recv* NewSession() override { return new Session(Site(), *this); }
};

TEST_F(POP3RobotTest, ARunFetchesEachCompleteEnabledAccountOnce) {
  struct Account {
    const char* user;
    int32_t flag;
    bool forward;
  } accounts[] = {{"a", 0, true}, {"b", 1, true}, {"c", 0, false}, {"d", 0, true}, {"e", 0, true}};
  for (const Account& a : accounts) {
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    item->SetAccount("pop.example", a.user);
    item->flag = a.flag;
    if (a.forward) item->forward.Set("alice", "test.example");
    ASSERT_EQ(m_engine->POP3RobotAccounts().AddAccount(item.Get()), 0);
  }
  SmartRef<CountingRobot> robot(new CountingRobot(m_engine.Agent()));
  robot->SetMaxSessions(2);
  robot->TriggerAll();
  robot->LaunchSessions();
  std::sort(robot->fetched.begin(), robot->fetched.end());
  EXPECT_EQ(robot->fetched, (std::vector<std::string>{"a", "d", "e"}));
  // Claimed accounts are not fetched again until the claims are cleared.
  robot->LaunchSessions();
  EXPECT_EQ(robot->fetched.size(), 3u);
  EXPECT_EQ(robot->CountIdle(), 0);
  robot->ResetBusy();
  EXPECT_EQ(robot->CountIdle(true), 3);
}

TEST_F(POP3RobotTest, TheSessionBoundHoldsWhileTheRunGoesOnToTheLastAccount) {
  for (const char* user : {"a", "b", "c", "d", "e"}) {
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    item->SetAccount("pop.example", user);
    item->forward.Set("alice", "test.example");
    ASSERT_EQ(m_engine->POP3RobotAccounts().AddAccount(item.Get()), 0);
  }
  SmartRef<CountingRobot> robot(new CountingRobot(m_engine.Agent()));
  robot->SetMaxSessions(2);
  robot->hold = true;
  robot->TriggerAll();
  std::thread launcher([&] { robot->LaunchSessions(); });
  // Two sessions run and the third waits for a place.
  EXPECT_TRUE(SpinUntil([&] { return robot->running.load() == 2; }));
  std::this_thread::yield();
  EXPECT_EQ(robot->most.load(), 2);
  robot->hold = false;
  launcher.join();
  EXPECT_EQ(robot->fetched.size(), 5u);
  EXPECT_LE(robot->most.load(), 2);
  EXPECT_EQ(robot->running.load(), 0);
}

TEST_F(POP3RobotTest, ARunWithoutAccountsEndsAtOnceAndAFullDiskStartsNone) {
  TraceCapture trace;
  SmartRef<CountingRobot> robot(new CountingRobot(m_engine.Agent()));
  robot->TriggerAll();
  robot->LaunchSessions();
  EXPECT_EQ(trace.Count("All sessions are done"), 1);

  SmartRef<POP3AgentItem> item(new POP3AgentItem());
  item->SetAccount("pop.example", "a");
  item->forward.Set("alice", "test.example");
  ASSERT_EQ(m_engine->POP3RobotAccounts().AddAccount(item.Get()), 0);
  m_engine->SetVolumeSpaceFunction([](const char*, uint64_t* available, uint64_t* total) {
    *available = 0;
    *total = 1000;
    return 0;
  });
  m_engine->CheckDiskSpace();
  ASSERT_TRUE(m_engine->IsDiskFull());
  robot->LaunchSessions();
  EXPECT_TRUE(robot->fetched.empty());
  EXPECT_EQ(trace.Count("All sessions are done"), 1);
}

TEST_F(POP3RobotTest, AnAccountHeldUpDoesNotHoldTheOthers) {
  // One place for sessions: the first account's provider trickles its message for ever (each line in
  // time); its session ends at the message's time, and the second account is fetched in the same run.
  Clock::ScopedFixedTime time{1800000000};
  const auto step = std::chrono::milliseconds(DefaultSocketTimeout.load() * 9 / 10);
  constexpr int kLines = 40;
  for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    item->SetAccount(host, "Me.Login");
    item->SetPassword("s3cret");
    item->forward.Set("alice", "test.example");
    ASSERT_EQ(m_engine->POP3RobotAccounts().AddAccount(item.Get()), 0);
    Clock::Advance(std::chrono::seconds(1));  // the first is the older one
  }
  ScopedWinsockRoutes routes;
  routes.CountReceived();
  Mailbox held, other;
  held.messages = {{"h1", "Subject: held\r\n\r\nheld body\r\n"}};
  other.messages = {{"o1", "Subject: other\r\n\r\nother body\r\n"}};
  int linesSent = 0;
  held.answer = [&](const std::string& command, const SendFn& send) {
    if (command != "RETR 1") return Answered::kNo;
    if (!send("+OK\r\n")) return Answered::kHangUp;
    for (int i = 0; i < kLines; ++i) {
      Pace(routes, held, step);
      if (!send("X-Slow: " + std::to_string(i) + "\r\n")) return Answered::kHangUp;
      ++linesSent;
    }
    return send("\r\nheld body\r\n.\r\n") ? Answered::kYes : Answered::kHangUp;
  };
  ScriptedServer heldServer([&](RawConnection& peer) { Serve(peer, held); });
  ScriptedServer otherServer([&](RawConnection& peer) { Serve(peer, other); });
  routes.AddRoute("127.0.0.2", 110, "127.0.0.1", heldServer.port());
  routes.AddRoute("127.0.0.3", 110, "127.0.0.1", otherServer.port());
  SmartRef<POP3Robot> robot(new POP3Robot(m_engine.Agent()));
  robot->SetMaxSessions(1);
  const auto start = Clock::Now();
  robot->TriggerAll();
  robot->LaunchSessions();
  heldServer.Join();
  otherServer.Join();
  EXPECT_LT(linesSent, kLines);
  EXPECT_LT(Clock::Now() - start, std::chrono::seconds(ClientThread_POP3_Recv::kSessionSeconds));
  EXPECT_TRUE(StoredWith("held body").empty());
  EXPECT_EQ(StoredWith("other body").size(), 1u);
  EXPECT_TRUE(other.messages.empty());
  EXPECT_EQ(held.messages.size(), 1u);
}


// The provider's name service never answers: the session's time or a stop gives the lookup up at
// once, where no socket is open yet to disconnect.
TEST_F(POP3RobotTest, TheSessionsTimeOrAStopEndsANameLookupThatDoesNotEnd) {
  const struct {
    const char* name;
    bool stop;  // else the session's time passes
  } cases[] = {{"session time", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::ScopedFixedTime time{1800000000};
    FakeNameService names;
    FakeLookup::Stall();
    m_account->SetAccount("pop.stalled.test", "Me.Login");
    SmartRef<ClientThread_POP3_Recv> session(new ClientThread_POP3_Recv(m_engine.Agent()));
    session->SetAccount(m_account.Get());
    std::atomic<bool> ended{false};
    int rc = 0;
    std::thread fetch([&] {
      rc = session->FetchAll();
      ended = true;
    });
    ASSERT_TRUE(SpinUntil([] { return !FakeLookup::Asked().empty(); }));
    if (c.stop)
      session->Stop();
    else
      Clock::Advance(std::chrono::seconds(ClientThread_POP3_Recv::kSessionSeconds + 1));
    EXPECT_TRUE(SpinUntil([&] { return ended.load(); }, std::chrono::seconds(5)));
    EXPECT_EQ(HostLookupsLeft(), 1u) << "the stalled lookup was not given up";
    FakeLookup::Release();
    fetch.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(HostLookupsLeft(), 0u);
  }
}

}  // namespace
