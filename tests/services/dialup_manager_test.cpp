// The dial-up manager and its send-out: the delay to the next session and the working hours at
// fixed local times; dial-up sessions against a scripted remote-access layer (retries with their
// pauses, hanging up only what the site dialled, "Nothing to do", ".autodial", the elapsed-time
// line); a start request during a session kept; a stop that ends the wait at once; and the
// send-out against a scripted upstream server (250, 550 and 451 per recipient, RSET after a failure,
// the warning and the failure notice at the right tries, a hang-up after an accepted message, a
// record that cannot be loaded).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "OutgoingQueueBase.h"
#include "Clock.h"
#include "Pause.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/POP3Robot.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "HostLookup.h"
#include "support/FakeLookup.h"
#include "support/FakeNameService.h"
#include "support/FakeRasApi.h"
#include "support/FakeSmtpPeer.h"
#include "support/RawPeer.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"
#include "support/engine/EngineFixture.h"

namespace {

std::tm At(int hour, int minute, int second) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

uint16_t* Times(std::initializer_list<uint16_t> minutes) {
  auto* list = static_cast<uint16_t*>(std::malloc((minutes.size() + 1) * sizeof(uint16_t)));
  list[0] = uint16_t(minutes.size());
  std::copy(minutes.begin(), minutes.end(), list + 1);
  return list;
}

TEST(DialupSchedule, DelayToTheNextSessionAndWorkingHours) {
  struct Case {
    const char* what;
    int32_t mode, fetch, duration;
    uint32_t hours;
    std::initializer_list<uint16_t> at;
    std::tm now;
    uint32_t delay;
    bool working;
  } cases[] = {
      {"dedicated line, hourly robot", 0, 60, 0, 0, {}, At(10, 0, 0), 3600, true},
      {"dedicated line, no fetch setting", 0, 0, 0, 0, {}, At(10, 0, 0), 300, true},
      {"timed, later the same day", 1, 0, 0, 0x80000000u, {480, 1200}, At(7, 59, 10), 50, true},
      {"timed, the current minute is not later", 1, 0, 0, 0x80000000u, {1200, 480}, At(20, 0, 30), 43170, true},
      {"timed without a list dials periodically", 1, 0, 15, 0x80000000u, {}, At(3, 0, 0), 900, true},
      {"periodic in a working hour", 1, 0, 15, 1u << 9, {}, At(9, 30, 0), 900, true},
      {"periodic outside the working hours", 1, 0, 0, 1u << 9, {}, At(10, 0, 0), 60, false},
      {"smart host ignores the dial-up hours", 2, 10, 0, 0, {}, At(10, 0, 0), 600, true},
      {"a duration whose seconds overflow is a week", 1, 0, 0x7FFFFFFF, 1u << 10, {}, At(10, 0, 0), 604800, true},
      {"a duration of 71582789 minutes is a week", 1, 0, 71582789, 1u << 10, {}, At(10, 0, 0), 604800, true},
      {"a robot interval whose seconds overflow is a week", 0, 71582789, 0, 0, {}, At(10, 0, 0), 604800, true},
  };
  for (const Case& c : cases) {
    VirtualAgentParameters p;
    p.OperatingMode = c.mode;
    p.POP3FetchDuration = c.fetch;
    p.DialupDuration = c.duration;
    p.DialupWorkingHour = int32_t(c.hours);
    if (c.at.size()) p.DialupAt = Times(c.at);
    EXPECT_EQ(DialupManager::NextSessionDelay(p, c.now), c.delay) << c.what;
    EXPECT_EQ(DialupManager::IsWorkingHour(p, c.now), c.working) << c.what;
  }
}

TEST(DialupSchedule, TheDialingIntervalsAreKeptToTheirRanges) {
  // Minutes times 60 and seconds times 1000 must not overflow: values past a week or a day are
  // brought back, as the other intervals are.
  struct Case {
    int32_t duration, failedWait;
    int32_t duration2, failedWait2;
  } cases[] = {
      {0, 0, 0, 0}, {30, 5, 30, 5}, {0x7FFFFFFF, 5000000, 10080, 86400}, {-1, -1, 10080, 86400},
  };
  for (const Case& c : cases) {
    VirtualAgentParameters p;
    p.DialupDuration = c.duration;
    p.DialupFailedWait = c.failedWait;
    p.Validate();
    EXPECT_EQ(p.DialupDuration, c.duration2) << c.duration;
    EXPECT_EQ(p.DialupFailedWait, c.failedWait2) << c.failedWait;
  }
}

// The manager's wait, reachable from the test.
class WaitingManager : public DialupManager {
 public:
  using DialupManager::DialupManager;
  using DialupManager::WaitForNextSession;
};

class DialupTest : public ::testing::Test {
 protected:
  DialupTest() {
    auto ras = std::make_unique<FakeRasApi>();
    m_ras = ras.get();
    manager().SetRasApi(std::move(ras));
    m_engine.ChangeSettings([](VirtualAgentParameters& p) {
      p.OperatingMode = 1;
      ReplaceWithDup(&p.DialupEntry, "provider");
      ReplaceWithDup(&p.DialupUser, "dialer");
      ReplaceWithDup(&p.DialupPassword, "dial-pw");
      p.DialupFailedRetry = 2;
      p.DialupFailedWait = 5;
      p.MAXSendRetry = 4;
      ReplaceWithDup(&p.OutgoingSMTP, "127.0.0.2");
      p.OutgoingSMTPPort = 25;
    });
  }
  ~DialupTest() override {
    EXPECT_TRUE(m_engine->Robot().StopAndWait(30000));
    EXPECT_TRUE(manager().SendOut().StopAndWait(30000));
  }
  DialupManager& manager() { return m_engine->Dialup(); }
  // The robot's and the send-out's threads, as the manager's start runs them.
  void StartHelpers() {
    ASSERT_EQ(m_engine->Robot().StartService(), 0);
    ASSERT_EQ(manager().SendOut().StartService(), 0);
  }
  // A stored message that allows failure notices, queued for one upstream recipient each.
  MessageId QueueUpstream(std::initializer_list<const char*> recipients) {
    MessageId id;
    static uint32_t seed = 7;
    id.Generate(seed++);
    TempSite::WriteMessage(id, 200);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->SetSender("sender", "test.example");
    item->SYSFLAG = 1;
    item->REFCOUNTER = int32_t(recipients.size());
    EXPECT_EQ(m_engine->ArchiveTable().AddMessage(item.Get()), 0);
    for (const char* r : recipients) {
      std::string address = r;
      const size_t at = address.find('@');
      EXPECT_EQ(m_engine->UpstreamQueue().AddEntry(id, EMailAddr(address.substr(0, at).c_str(),
                                                                   address.substr(at + 1).c_str())),
                0);
    }
    return id;
  }

  EngineFixture m_engine;
  std::mutex m_pauseMutex;
  std::vector<uint32_t> m_pauses;
  ScopedPauseHook m_pauseHook{[this](uint32_t ms) {
    std::lock_guard<std::mutex> hold(m_pauseMutex);
    m_pauses.push_back(ms);
    return true;
  }};
  FakeRasApi* m_ras = nullptr;
};

// The "N seconds elapsed" lines of the trace.
int ElapsedLines(TraceCapture& trace) {
  int n = 0;
  for (const std::string& line : trace.Lines()) n += line.find(" seconds elapsed") != std::string::npos;
  return n;
}

uint32_t Sum(const std::vector<uint32_t>& v) {
  uint32_t s = 0;
  for (uint32_t x : v) s += x;
  return s;
}

TEST_F(DialupTest, AProviderThatCannotBeReachedIsDialledRetriesPlusOneTimesEachFollowedByAPause) {
  TraceCapture trace;
  QueueUpstream({"bob@remote.example"});
  m_ras->dialResults = {651, 651, 651, 651};
  m_ras->AddForeignConnection(7);
  manager().RunSession();
  const FakeRasApi::Calls calls = m_ras->calls();
  EXPECT_EQ(calls.dials, 3);
  EXPECT_EQ(Sum(m_pauses), 3u * 5000u);
  ASSERT_FALSE(calls.credentials.empty());
  EXPECT_EQ(calls.credentials[0].user, "dialer");
  EXPECT_EQ(calls.credentials[0].password, "dial-pw");
  // Nothing was dialled, so nothing is hung up: the foreign connection stays.
  EXPECT_EQ(calls.hangUps, 0);
  EXPECT_EQ(m_ras->connectionCount(), 1u);
  EXPECT_EQ(trace.Count("fake error 651"), 3);
  EXPECT_EQ(ElapsedLines(trace), 1);
  EXPECT_EQ(manager().LastDialResult(), 651);
}

// A scripted upstream SMTP server for one connection: RCPT answers by recipient; it may hang up
// right after accepting the first message.
std::vector<std::string> ServeUpstream(RawConnection& peer, const std::map<std::string, std::string>& rcpt,
                                       bool hangUpAfterMessage = false, const std::string& rsetReply = "250 ok\r\n") {
  std::vector<std::string> lines;
  auto send = [&](const std::string& s) { peer.Send(s.data(), s.size()); };
  send("220 upstream ESMTP\r\n");
  bool data = false;
  for (;;) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
      std::vector<uint8_t> b = peer.Read(1);
      if (b.empty()) return lines;
      line.push_back(char(b[0]));
    }
    line.resize(line.size() - 2);
    if (data) {
      if (line == ".") {
        data = false;
        send("250 queued\r\n");
        if (hangUpAfterMessage) return lines;
      }
      continue;
    }
    lines.push_back(line);
    const std::string verb = line.substr(0, 4);
    if (verb == "RCPT") {
      auto it = rcpt.find(line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1));
      send(it == rcpt.end() ? "250 ok\r\n" : it->second);
    } else if (verb == "DATA") {
      data = true;
      send("354 go on\r\n");
    } else if (verb == "QUIT") {
      send("221 bye\r\n");
      return lines;
    } else if (verb == "RSET") {
      send(rsetReply);
    } else {
      send("250 ok\r\n");
    }
  }
}

TEST_F(DialupTest, ASessionDialsSendsCollectsAndHangsUpOnlyWhatItDialled) {
  TraceCapture trace;
  StartHelpers();
  QueueUpstream({"bob@remote.example"});
  m_ras->dialResults = {651, 0};
  m_ras->AddForeignConnection(7);
  std::vector<std::string> lines;
  ScriptedServer upstream([&](RawConnection& peer) { lines = ServeUpstream(peer, {}); });
  ScopedWinsockRoutes routes;
  routes.AddRoute("127.0.0.2", 25, "127.0.0.1", upstream.port());
  manager().RunSession();
  upstream.Join();
  const FakeRasApi::Calls calls = m_ras->calls();
  EXPECT_EQ(calls.dials, 2);
  EXPECT_EQ(Sum(m_pauses), 5000u);
  EXPECT_EQ(calls.hungUp, (std::vector<RasHandle>{100}));
  EXPECT_EQ(m_ras->connectionCount(), 1u);  // the foreign one
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 5), "HELO ");
  EXPECT_EQ(lines[2], "RCPT TO:<bob@remote.example>");
  EXPECT_EQ(lines.back(), "QUIT");
  EXPECT_EQ(m_engine->UpstreamQueue().CountMatching(""), 0);
  EXPECT_EQ(trace.Count("All sessions are done"), 1);
  EXPECT_EQ(ElapsedLines(trace), 1);
}

TEST_F(DialupTest, NothingToDoDialsNothing) {
  TraceCapture trace;
  // A disabled account and one without a local address are no work.
  for (auto [user, flag, forward] : {std::tuple{"a", 1, true}, std::tuple{"b", 0, false}}) {
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    item->SetAccount("pop.example", user);
    item->flag = flag;
    if (forward) item->forward.Set("alice", "test.example");
    ASSERT_EQ(m_engine->POP3RobotAccounts().AddAccount(item.Get()), 0);
  }
  manager().RunSession();
  EXPECT_EQ(m_ras->calls().dials, 0);
  EXPECT_EQ(trace.Count("Nothing to do, give up"), 1);
}

TEST_F(DialupTest, AutodialMakesNoRemoteAccessCall) {
  StartHelpers();
  m_engine.ChangeSettings([](VirtualAgentParameters& p) {
    ReplaceWithDup(&p.DialupEntry, ".AutoDial");
    std::free(p.OutgoingSMTP);
    p.OutgoingSMTP = nullptr;
  });
  QueueUpstream({"bob@remote.example"});
  manager().RunSession();
  const FakeRasApi::Calls calls = m_ras->calls();
  EXPECT_EQ(calls.dials + calls.hangUps + calls.statusChecks, 0);
}

TEST_F(DialupTest, CanDialNeedsDialupModeAnEntryAndAPhoneBook) {
  std::vector<std::string> names;
  EXPECT_TRUE(manager().ListPhonebookEntries(names));
  EXPECT_EQ(names, (std::vector<std::string>{"provider"}));
  const struct Case {
    int32_t mode;
    bool phoneBook;
    const char* entry;
    bool canDial, dedicatedWithRas;
  } cases[] = {
      {1, true, "provider", true, false},  {1, true, " ", false, false},    {1, false, "provider", false, false},
      {0, true, "provider", false, true},  {0, true, " ", false, true},     {0, false, "provider", false, false},
      {2, true, "provider", false, false}, {2, false, "provider", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.phoneBook ? " with" : " without") + " a phone book, entry \"" +
                 c.entry + "\"");
    m_ras->loaded = c.phoneBook;
    m_engine.ChangeSettings([&](VirtualAgentParameters& p) {
      p.OperatingMode = c.mode;
      ReplaceWithDup(&p.DialupEntry, c.entry);
    });
    EXPECT_EQ(manager().CanDial(), c.canDial);
    EXPECT_EQ(manager().IsDedicatedWithRas(), c.dedicatedWithRas);
    EXPECT_EQ(manager().ListPhonebookEntries(names), c.phoneBook);
  }
}

TEST_F(DialupTest, AStartRequestDuringASessionIsKeptAndAStopEndsTheWaitAtOnce) {
  m_engine.ChangeSettings([](VirtualAgentParameters& p) {
    p.OperatingMode = 0;
    p.POP3FetchDuration = 60;
  });
  SmartRef<WaitingManager> waiting(new WaitingManager(m_engine.Agent()));
  waiting->StartSessionNow();  // as if it came while the last session ran
  EXPECT_TRUE(waiting->WaitForNextSession());
  bool result = true;
  std::thread waiter([&] { result = waiting->WaitForNextSession(); });
  waiting->Stop();
  waiter.join();
  EXPECT_FALSE(result);
}

TEST_F(DialupTest, SendOutPassesOverRefusedRecipientsAndNoticesAtTheRightTries) {
  const MessageId id = QueueUpstream({"ok@remote.example", "bad@remote.example", "later@remote.example"});
  const std::map<std::string, std::string> rcpt = {{"bad@remote.example", "550 no such user\r\n"},
                                                   {"later@remote.example", "451 try later\r\n"}};
  DialupSendOut& sendOut = manager().SendOut();
  auto pass = [&] {
    std::vector<std::string> lines;
    ScriptedServer upstream([&](RawConnection& peer) { lines = ServeUpstream(peer, rcpt); });
    ScopedWinsockRoutes routes;
    routes.AddRoute("127.0.0.2", 25, "127.0.0.1", upstream.port());
    sendOut.ResetInProgress();
    EXPECT_EQ(sendOut.SendAll(), 1);
    upstream.Join();
    return lines;
  };
  auto recipients = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("RCPT", 0) == 0) out.push_back(lines[i] + (i > 1 && lines[i - 2] == "RSET" ? " after RSET" : ""));
    return out;
  };
  MainMsgBase& archive = m_engine->ArchiveTable();
  const int32_t before = archive.CountMatching("SYSFLAG=0");

  std::vector<std::string> lines = pass();
  // Every recipient was tried on the one connection, each transaction after the first after an RSET.
  EXPECT_EQ(recipients(lines), (std::vector<std::string>{"RCPT TO:<ok@remote.example>",
                                                         "RCPT TO:<bad@remote.example> after RSET",
                                                         "RCPT TO:<later@remote.example> after RSET"}));
  EXPECT_EQ(lines.back(), "QUIT");
  // The refused one is gone with a failure notice; the one refused for now waits with 1 try.
  OutgoingQueueBase& queue = m_engine->UpstreamQueue();
  EXPECT_EQ(queue.CountMatching(""), 1);
  EXPECT_EQ(queue.CountMatching("TOUSER='later' .AND. RETRIES=1"), 1);
  EXPECT_EQ(archive.CountMatching("SYSFLAG=0"), before + 1);

  // MAXSendRetry 4: the warning after the second try, the failure after the fifth.
  const int32_t expectedNotices[] = {before + 2, before + 2, before + 2, before + 3};
  for (int32_t expected : expectedNotices) {
    lines = pass();
    EXPECT_EQ(archive.CountMatching("SYSFLAG=0"), expected);
  }
  EXPECT_EQ(queue.CountMatching(""), 0);
  // Every recipient's reference is given back: the message is gone.
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  EXPECT_NE(archive.ReadItem(item.Get()), 0);
}

// The reply to the end of the data settles a job: an upstream server that hangs up right after it
// has the message once, and the next job waits, untried, for the next session.
TEST_F(DialupTest, SendOutCountsAMessageAcceptedBeforeAHangUpAsSent) {
  QueueUpstream({"first@remote.example", "second@remote.example"});
  DialupSendOut& sendOut = manager().SendOut();
  auto pass = [&](bool hangUp) {
    std::vector<std::string> lines;
    ScriptedServer upstream([&](RawConnection& peer) { lines = ServeUpstream(peer, {}, hangUp); });
    ScopedWinsockRoutes routes;
    routes.AddRoute("127.0.0.2", 25, "127.0.0.1", upstream.port());
    sendOut.ResetInProgress();
    EXPECT_EQ(sendOut.SendAll(), 1);
    upstream.Join();
    std::vector<std::string> recipients;
    for (const std::string& line : lines)
      if (line.rfind("RCPT", 0) == 0) recipients.push_back(line);
    return recipients;
  };
  MainMsgBase& archive = m_engine->ArchiveTable();
  OutgoingQueueBase& queue = m_engine->UpstreamQueue();
  const int32_t notices = archive.CountMatching("SYSFLAG=0");

  EXPECT_EQ(pass(true), std::vector<std::string>{"RCPT TO:<first@remote.example>"});
  EXPECT_EQ(queue.CountMatching(""), 1);
  EXPECT_EQ(queue.CountMatching("TOUSER='second' .AND. RETRIES=0 .AND. SENDSTATUS=0"), 1);

  EXPECT_EQ(pass(false), std::vector<std::string>{"RCPT TO:<second@remote.example>"});
  EXPECT_EQ(queue.CountMatching(""), 0);
  EXPECT_EQ(archive.CountMatching("SYSFLAG=0"), notices);
}

// The RSET before a job only readies the connection: an upstream server that refuses it ends the
// pass, and the job, never tried, waits for the next session uncharged.
TEST_F(DialupTest, SendOutNeverFailsAJobOnTheRsetBeforeIt) {
  QueueUpstream({"later@remote.example", "next@remote.example"});
  DialupSendOut& sendOut = manager().SendOut();
  std::vector<std::string> lines;
  ScriptedServer upstream([&](RawConnection& peer) {
    lines = ServeUpstream(peer, {{"later@remote.example", "451 try later\r\n"}}, false, "502 not here\r\n");
  });
  ScopedWinsockRoutes routes;
  routes.AddRoute("127.0.0.2", 25, "127.0.0.1", upstream.port());
  MainMsgBase& archive = m_engine->ArchiveTable();
  OutgoingQueueBase& queue = m_engine->UpstreamQueue();
  const int32_t notices = archive.CountMatching("SYSFLAG=0");
  sendOut.ResetInProgress();
  EXPECT_EQ(sendOut.SendAll(), 1);
  upstream.Join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "RSET");
  EXPECT_EQ(lines.back(), "QUIT");
  EXPECT_EQ(archive.CountMatching("SYSFLAG=0"), notices);
  EXPECT_EQ(queue.CountMatching("TOUSER='later' .AND. RETRIES=1"), 1);
  // The next job never reached the server: it is not charged a try.
  EXPECT_EQ(queue.CountMatching("TOUSER='next' .AND. RETRIES=0"), 1);
}

TEST_F(DialupTest, SendOutWithoutPendingJobsOrUpstreamServerConnectsNowhere) {
  ScopedWinsockRoutes routes;
  EXPECT_EQ(manager().SendOut().SendAll(), 1);
  m_engine.ChangeSettings([](VirtualAgentParameters& p) {
    std::free(p.OutgoingSMTP);
    p.OutgoingSMTP = nullptr;
  });
  QueueUpstream({"bob@remote.example"});
  EXPECT_EQ(manager().SendOut().SendAll(), 0);
  EXPECT_TRUE(routes.Connects().empty());
  EXPECT_EQ(m_engine->UpstreamQueue().CountMatching("SENDSTATUS=0"), 1);
}

TEST_F(DialupTest, UpstreamJobsAreHandedToDeliveryWhenTheSiteLeavesDialupMode) {
  // One job waiting, one left taken by an earlier session: both become ordinary jobs, each taking
  // over its record's reference, and the upstream queue is empty.
  TraceCapture trace;
  StartHelpers();
  const MessageId id = QueueUpstream({"bob@remote.example", "carol@remote.example"});
  OutgoingQueueBase& queue = m_engine->UpstreamQueue();
  SmartRef<MailSession> taken(new MailSession());
  ASSERT_EQ(queue.TakeNext(*taken), 0);
  m_engine.ChangeSettings([](VirtualAgentParameters& p) { p.OperatingMode = 2; });
  manager().RunSession();
  EXPECT_EQ(queue.CountMatching(""), 0);
  SendToList& jobs = m_engine->OutboundTable();
  EXPECT_EQ(jobs.CountMatching("TOUSER='bob' .AND. TOHOST='remote.example' .AND. FROMUSER='sender'"), 1);
  EXPECT_EQ(jobs.CountMatching("TOUSER='carol' .AND. TOHOST='remote.example'"), 1);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  ASSERT_EQ(m_engine->ArchiveTable().ReadItem(item.Get()), 0);
  EXPECT_EQ(item->REFCOUNTER, 2);
  EXPECT_EQ(trace.Count("Not in dial-up mode: 2 upstream jobs handed to delivery"), 1);
}

TEST_F(DialupTest, ADialupSessionEndsWhenItsTimeIsUp) {
  // The upstream server takes the connection and says nothing: when the session's time passes, the
  // pass is ended, the line hung up, and the job waits for the next session without a try charged.
  TraceCapture trace;
  Clock::ScopedFixedTime time{1800000000};
  StartHelpers();
  QueueUpstream({"bob@remote.example"});
  std::atomic<bool> connected{false};
  bool hungUp = false;
  ScriptedServer upstream([&](RawConnection& peer) {
    connected = true;
    hungUp = peer.ClosedWithoutData();
  });
  ScopedWinsockRoutes routes;
  routes.AddRoute("127.0.0.2", 25, "127.0.0.1", upstream.port());
  std::thread session([&] { manager().RunSession(); });
  ASSERT_TRUE(SpinUntil([&] { return connected.load(); }));
  Clock::Advance(std::chrono::seconds(DialupManager::kSessionLimitSeconds + 1));
  session.join();
  upstream.Join();
  EXPECT_TRUE(hungUp);
  EXPECT_EQ(trace.Count("Dialup session past its time limit: transfers ended"), 1);
  EXPECT_EQ(m_ras->calls().hungUp, (std::vector<RasHandle>{100}));
  EXPECT_EQ(m_engine->UpstreamQueue().CountMatching("TOUSER='bob' .AND. RETRIES=0"), 1);
}


TEST_F(DialupTest, ASessionThatEndsDuringTheUpstreamNameLookupGivesTheLookupUp) {
  // The upstream server's name service never answers: when the session's time passes, the pass
  // gives the lookup up at once (no socket is open yet to disconnect) and the line is hung up.
  m_engine.ChangeSettings([](VirtualAgentParameters& p) { ReplaceWithDup(&p.OutgoingSMTP, "smtp.provider.test"); });
  FakeNameService names;
  FakeLookup::Stall();
  Clock::ScopedFixedTime time{1800000000};
  StartHelpers();
  QueueUpstream({"bob@remote.example"});
  std::thread session([&] { manager().RunSession(); });
  ASSERT_TRUE(SpinUntil([] { return !FakeLookup::Asked().empty(); }));
  Clock::Advance(std::chrono::seconds(DialupManager::kSessionLimitSeconds + 1));
  session.join();
  EXPECT_EQ(HostLookupsLeft(), 1u) << "the stalled lookup was not given up";
  EXPECT_EQ(m_ras->calls().hungUp, (std::vector<RasHandle>{100}));
  EXPECT_EQ(m_engine->UpstreamQueue().CountMatching("TOUSER='bob' .AND. RETRIES=0"), 1);
  FakeLookup::Release();
  EXPECT_EQ(HostLookupsLeft(), 0u);
}

}  // namespace

// The upstream server refuses the site's own login: no job is charged a try or failed, the pass
// ends at the first, and the postmaster hears of it once, not at every session.
TEST_F(DialupTest, SendOutKeepsEveryJobWhenTheLoginIsRefused) {
  m_engine.ChangeSettings([](VirtualAgentParameters& p) {
    p.SystemFlags |= 0x1000;
    ReplaceWithDup(&p.SmartHostUsername, "relay-user");
    ReplaceWithDup(&p.SmartHostPassword, "rotated");
  });
  QueueUpstream({"first@remote.example", "second@remote.example"});
  FakeSmtpPeer relay("127.0.0.3");
  FakeSmtpPeer::Script script;
  script.replies["AUTH"] = "334 VXNlcm5hbWU6\r\n";
  script.authPasswordReply = "535 5.7.8 authentication failed\r\n";
  relay.SetScript(script);
  ASSERT_TRUE(relay.Start());
  ScopedWinsockRoutes routes;
  routes.AddRoute("127.0.0.2", 25, "127.0.0.3", relay.Port());
  DialupSendOut& sendOut = manager().SendOut();
  MainMsgBase& archive = m_engine->ArchiveTable();
  OutgoingQueueBase& queue = m_engine->UpstreamQueue();
  const int32_t notices = archive.CountMatching("SYSFLAG=0");
  for (int session = 0; session < 2; ++session) {
    sendOut.ResetInProgress();
    EXPECT_EQ(sendOut.SendAll(), 1);
    EXPECT_EQ(queue.CountMatching("RETRIES=0"), 2);
    EXPECT_EQ(archive.CountMatching("SYSFLAG=0"), notices + 1);  // the postmaster's, once
  }
  EXPECT_TRUE(relay.Messages().empty());
  EXPECT_EQ(relay.Connections(), 2u);
}
