// Every DNS question of the site (the rows: DnsQuestion, from the code's own list) against every
// answer that holds no record (the columns: NXDOMAIN, no data, SERVFAIL, REFUSED, time-out,
// truncation, a wrong id). Each question is asked by the code that asks it in production: an SMTP
// session from an internet peer, a delivery session, the POP3 robot, the dial-up send-out. The name
// server is the fake DNS server, named by a resolver configuration of the test's own; the C
// library's host lookups answer as the C library does for each kind of answer. Only NXDOMAIN and a
// whole "no data" may act for good; every other answer acts for now and is said in the trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DnsApi.h"
#include "DnsQuestions.h"
#include "MainMsgBase.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ClientThread_POP3_Recv.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/DialupSendOut.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "OutgoingQueueBase.h"
#include "Pause.h"
#include "SocketObject.h"
#include "TCPThreads.h"
#include "TextUtil.h"
#include "support/DnsAnswerKinds.h"
#include "support/FakeAddrInfo.h"
#include "support/FakeDnsServer.h"
#include "support/FakeLookup.h"
#include "support/FakeSmtpPeer.h"
#include "support/RawPeer.h"
#include "support/ScopedDnsApi.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"
#include "support/engine/EngineFixture.h"

namespace {

uint32_t A(const char* dotted) { return ntohl(inet_addr(dotted)); }

// The address every SMTP session of the test comes from: an internet peer (class 2).
constexpr const char* kPeer = "192.0.2.10";

// ---- the C library's host lookups: the names a row needs are found, every other name gets the
// column's answer ----
std::map<std::string, std::vector<uint32_t>> g_names;
std::map<uint32_t, std::string> g_reverse;
int g_libraryAnswer = EAI_NONAME;

int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
  *res = nullptr;
  auto it = g_names.find(node ? node : "");
  if (it == g_names.end()) return g_libraryAnswer;
  return MakeFakeAddrInfo(node, it->second, res);
}

int ScriptedGetNameInfo(const sockaddr* addr, socklen_t, char* host, socklen_t hostLen, char*, socklen_t,
                        int) {
  auto it = g_reverse.find(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  if (it == g_reverse.end()) return g_libraryAnswer == EAI_NODATA ? EAI_NONAME : g_libraryAnswer;
  std::snprintf(host, hostLen, "%s", it->second.c_str());
  return 0;
}

// Connections accepted by the test's SMTP listener come from kPeer.
int AcceptFromOutside(int fd, sockaddr* addr, socklen_t* len) {
  const int connection = SystemWinsockApi().accept(fd, addr, len);
  if (connection >= 0 && addr && len && *len >= socklen_t(sizeof(sockaddr_in)))
    reinterpret_cast<sockaddr_in*>(addr)->sin_addr.s_addr = inet_addr(kPeer);
  return connection;
}

class TestSMTPListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new ClientThread_SMTP(); }
};

// The site around a delivery session: it records how the job ended.
class RecordingSite : public DeliveryServices {
 public:
  RecordingSite() : settings(std::make_shared<VirtualAgentParameters>()) { settings->SetDefaults(); }
  std::shared_ptr<const VirtualAgentParameters> Settings() override { return settings; }
  int TakeNextDueJob(MailSession&) override { return 1; }
  int TakeNextJob(MailSession&) override { return 1; }
  int RescheduleJob(MailSession&) override {
    ++reschedules;
    return 0;
  }
  int FinishJob(MailSession&) override {
    ++finishes;
    return 0;
  }
  int NextDueTime(SYSTEMTIME*) override { return 1; }
  int StoreNotice(DaemonMessage&) override {
    ++notices;
    return 0;
  }
  int DeliverIfLocal(const char*, MailSession&) override { return 0; }
  bool IsLocalAddress(uint32_t address) override { return address == A("127.0.0.1"); }
  bool IsLocalDomain(const EMailAddr&) override { return false; }
  uint32_t PrimaryLocalAddress() override { return A("127.0.0.1"); }
  bool CanDial() override { return false; }
  int QueueUpstream(MailSession&) override { return 0; }
  int Unsubscribe(const char*, const EMailAddr&) override { return 0; }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }

  std::shared_ptr<VirtualAgentParameters> settings;
  int reschedules = 0, finishes = 0, notices = 0;
};

// What came of one question's scenario, and whether the failure was said.
struct Result {
  std::string outcome;
  bool said = false;
};

class DnsAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_engine.AddMailbox("alice", "x");
    m_engine.ChangeSettings([](VirtualAgentParameters& p) {
      p.MaxTranscationError = 20;
      p.PostMasterFlag = 4;
    });
    ASSERT_TRUE(m_dns.Start());
    ASSERT_TRUE(m_mailHost.Start());
    std::ofstream(m_resolvConf.file("resolv.conf")) << "nameserver 127.0.0.2\n";
    SetResolverConfiguration(m_resolvConf.file("resolv.conf").c_str());
    m_routes.AddRoute("127.0.0.2", 53, "127.0.0.2", m_dns.Port());
    m_routes.AddRoute("192.0.2.20", 25, "127.0.0.3", m_mailHost.Port());
    m_routes.table().getaddrinfo = ScriptedGetAddrInfo;
    m_routes.table().freeaddrinfo = FreeFakeAddrInfo;
    m_routes.table().getnameinfo = ScriptedGetNameInfo;
    m_routes.table().getaddrinfo_a = FakeLookup::Start;
    m_routes.table().gai_suspend = FakeLookup::Suspend;
    m_routes.table().gai_error = FakeLookup::Error;
    m_routes.table().gai_cancel = FakeLookup::Cancel;
    m_routes.table().accept = AcceptFromOutside;
    m_routes.AddListenRoute("127.0.0.1", 25);
    m_listener = SmartRef<TestSMTPListener>(new TestSMTPListener());
    m_listener->SetAddress(A("127.0.0.1"), 25);
    m_listeners = SmartRef<ThreadGroup>(new ThreadGroup());
    ASSERT_EQ(0, m_listener->Listen(m_listeners.Get()));
    m_smtpPort = m_routes.BoundPort("127.0.0.1", 25);
    for (int c = 0; c < kClassCount; ++c) m_savedClasses.push_back(ClassPolicies.Get(c));
    // The peer's name holds both ways, unless a row asks for it.
    g_reverse[A(kPeer)] = "client.peer.example";
    g_names["client.peer.example"] = {A(kPeer)};
  }
  void TearDown() override {
    m_listener->Stop();
    EXPECT_TRUE(m_listener->Children()->StopAndWait(30000));
    EXPECT_TRUE(m_listeners->StopAndWait(30000));
    for (int c = 0; c < kClassCount; ++c) ClassPolicies.Set(c, m_savedClasses[size_t(c)]);
    SetResolverConfiguration(nullptr);
    DefaultSocketTimeout = m_socketTimeout;
    g_names.clear();
    g_reverse.clear();
    g_libraryAnswer = EAI_NONAME;
  }

  // The trace holds a line of the resolver saying that this question failed.
  static bool Said(TraceCapture& trace, DnsQuestion question) {
    const std::string part = std::string("DNS lookup for ") + DnsQuestionName(question) + " <";
    for (const std::string& text : trace.Texts())
      if (text.find(part) != std::string::npos && text.find("failed for now") != std::string::npos)
        return true;
    return false;
  }
  static bool Traced(TraceCapture& trace, const std::string& part) {
    for (const std::string& text : trace.Texts())
      if (text.find(part) != std::string::npos) return true;
    return false;
  }

  // An SMTP session from kPeer: the reply to MAIL FROM.
  std::string MailReply(const std::string& sender) {
    LineClient client(m_smtpPort);
    EXPECT_TRUE(client.connected());
    const std::string greeting = client.Reply();
    if (greeting.rfind("220 ", 0) != 0) return "greeting: " + greeting;
    const std::string reply = client.Command("MAIL FROM:<" + sender + ">");
    client.Command("QUIT");
    return reply.substr(0, 3);
  }

  // The internet class, with the host-name rule when asked.
  void InternetClass(bool requireHostName) {
    SMTPClassPolicy internet = SMTPClassTable::kDefaults[2];
    if (requireHostName) internet.flags |= kClassRequireHostName;
    ClassPolicies.Set(2, internet);
    ClassPolicies.Set(3, SMTPClassTable::kDefaults[3]);
  }

  // A delivery session for one recipient on this thread: how its job ended.
  std::string Deliver(const std::string& recipient) {
    RecordingSite site;
    SmartRef<MailSession> job(new MailSession());
    job->sender.ParseAddress("alice@test.example");
    job->storedReceiver.ParseAddress(recipient.c_str());
    job->receiver.ParseAddress(recipient.c_str());
    MessageId id;
    id.Generate(++m_seed);
    job->id = id;
    job->noticeWanted = true;
    TempSite::WriteMessage(id, 200);
    m_mailHost.Clear();
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(site, nullptr));
    session->AttachJob(job.Get());
    session->run();
    if (site.reschedules == 1 && site.finishes == 0) return "retried";
    if (site.finishes == 1 && site.notices > 0) return "bounced";
    if (site.finishes == 1 && !m_mailHost.Messages().empty()) return "delivered to the address";
    return Format("ended %d/%d/%d", site.reschedules, site.finishes, site.notices);
  }

  // ---- one scenario per question: the code that asks it, under the column's answers ----
 public:
  Result SenderDomain() {
    InternetClass(false);
    TraceCapture trace;
    Result r{MailReply("someone@sender.example")};
    r.said = Said(trace, DnsQuestion::kSenderDomain);
    return r;
  }
  Result PeerName() {
    InternetClass(true);
    g_reverse.erase(A(kPeer));
    TraceCapture trace;
    Result r{MailReply("alice@test.example")};
    r.said = Said(trace, DnsQuestion::kPeerName);
    g_reverse[A(kPeer)] = "client.peer.example";
    return r;
  }
  Result PeerAddress() {
    InternetClass(true);
    g_names.erase("client.peer.example");
    TraceCapture trace;
    Result r{MailReply("alice@test.example")};
    r.said = Said(trace, DnsQuestion::kPeerAddress);
    g_names["client.peer.example"] = {A(kPeer)};
    return r;
  }
  Result Blocklist() {
    m_engine.ChangeSettings([](VirtualAgentParameters& p) { p.RBLType = 1; });  // the first service
    InternetClass(false);
    DefaultSocketTimeout = kDnsWaitMs;
    m_engine->Blocklists().SetTimeout(300);
    TraceCapture trace;
    Result r{MailReply("alice@test.example")};
    r.said = Said(trace, DnsQuestion::kBlocklist);
    m_engine.ChangeSettings([](VirtualAgentParameters& p) { p.RBLType = 0; });
    DefaultSocketTimeout = kDnsWaitMs;
    return r;
  }
  Result MailHosts() {
    TraceCapture trace;
    Result r{Deliver("bob@mx.example")};
    r.said = Said(trace, DnsQuestion::kMailHosts);
    return r;
  }
  Result MailHostAddress() {
    FakeDnsServer::Reply mx;
    mx.answers.push_back({"host.example", 15, 60, 10, "mx.host.example", ""});
    m_dns.Set("host.example", 15, mx);
    TraceCapture trace;
    Result r{Deliver("bob@host.example")};
    r.said = Said(trace, DnsQuestion::kMailHostAddress);
    return r;
  }
  Result RecipientLiteralName() {
    // A dotted address is no domain: DNS says so.
    FakeDnsServer::Reply nxdomain;
    nxdomain.rcode = 3;
    m_dns.Set("192.0.2.20", 15, nxdomain);
    TraceCapture trace;
    Result r{Deliver("bob@[192.0.2.20]")};
    r.said = Said(trace, DnsQuestion::kRecipientLiteralName);
    return r;
  }
  Result RobotHost() {
    SmartRef<POP3AgentItem> account(new POP3AgentItem());
    account->SetAccount("pop.provider.example", "Me.Login");
    account->SetPassword("s3cret");
    account->forward.Set("alice", "test.example");
    TraceCapture trace;
    SmartRef<ClientThread_POP3_Recv> session(new ClientThread_POP3_Recv(m_engine.Agent()));
    session->SetAccount(account.Get());
    const int rc = session->FetchAll();
    Result r{rc == -1 ? "tried again at the next run" : Format("%d", rc)};
    r.said = Traced(trace, "Start session [Me.Login:pop.provider.example] failed");
    return r;
  }
  Result DialupHost() {
    MessageId id;
    id.Generate(++m_seed);
    TempSite::WriteMessage(id, 200);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->SetSender("alice", "test.example");
    item->SYSFLAG = 1;
    item->REFCOUNTER = 1;
    EXPECT_EQ(m_engine->ArchiveTable().AddMessage(item.Get()), 0);
    OutgoingQueueBase& queue = m_engine->UpstreamQueue();
    EXPECT_EQ(queue.AddEntry(id, EMailAddr("bob", "remote.example")), 0);
    DialupSendOut& sendOut = m_engine->Dialup().SendOut();
    sendOut.SetUpstream("smtp.provider.example", 25);
    TraceCapture trace;
    sendOut.ResetInProgress();
    const int rc = sendOut.SendAll();
    const bool kept = queue.CountMatching("TOUSER='bob' .AND. RETRIES=0") == 1;
    queue.DeleteByMessageId(id);
    Result r{rc == 0 && kept ? "kept for the next session" : Format("%d", rc)};
    r.said = Traced(trace, "Cannot reach outgoing mail server <smtp.provider.example:25>");
    return r;
  }

  // How long the own client waits for a server that never answers.
  static constexpr uint32_t kDnsWaitMs = 1000;

 protected:
  EngineFixture m_engine;
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  ScopedTempDir m_resolvConf;
  FakeDnsServer m_dns{"127.0.0.2"};
  FakeSmtpPeer m_mailHost{"127.0.0.3"};
  FakeLookup m_lookups;
  ScopedWinsockRoutes m_routes;
  ScopedDnsApi m_ownClient{nullptr};  // every question goes to the servers of the configuration
  SmartRef<TestSMTPListener> m_listener;
  SmartRef<ThreadGroup> m_listeners;
  uint16_t m_smtpPort = 0;
  std::vector<SMTPClassPolicy> m_savedClasses;
  const uint32_t m_socketTimeout = DefaultSocketTimeout.load();
  uint32_t m_seed = 40;
};

TEST_F(DnsAnswersTest, OnlyASureAnswerActsForGoodAndEveryFailureIsSaid) {
  // Each question: its scenario, what a sure "none" gives, what a failure gives (for now).
  struct Row {
    Result (DnsAnswersTest::*run)();
    const char* onNone;
    const char* onFailure;
  };
  const std::map<DnsQuestion, Row> rows = {
      {DnsQuestion::kSenderDomain, {&DnsAnswersTest::SenderDomain, "553", "451"}},
      {DnsQuestion::kPeerName, {&DnsAnswersTest::PeerName, "500", "421"}},
      {DnsQuestion::kPeerAddress, {&DnsAnswersTest::PeerAddress, "500", "421"}},
      {DnsQuestion::kBlocklist, {&DnsAnswersTest::Blocklist, "250", "421"}},
      {DnsQuestion::kMailHosts, {&DnsAnswersTest::MailHosts, "bounced", "retried"}},
      {DnsQuestion::kMailHostAddress, {&DnsAnswersTest::MailHostAddress, "bounced", "retried"}},
      {DnsQuestion::kRecipientLiteralName,
       {&DnsAnswersTest::RecipientLiteralName, "delivered to the address", "delivered to the address"}},
      {DnsQuestion::kRobotHost,
       {&DnsAnswersTest::RobotHost, "tried again at the next run", "tried again at the next run"}},
      {DnsQuestion::kDialupHost,
       {&DnsAnswersTest::DialupHost, "kept for the next session", "kept for the next session"}},
  };
  DefaultSocketTimeout = kDnsWaitMs;
  for (int q = 0; q < kDnsQuestionCount; ++q) {
    const DnsQuestion question = static_cast<DnsQuestion>(q);
    auto row = rows.find(question);
    if (row == rows.end()) {
      ADD_FAILURE() << "no scenario asks " << DnsQuestionName(question);
      continue;
    }
    for (const DnsAnswerKind& kind : DnsAnswerKinds()) {
      SCOPED_TRACE(std::string(DnsQuestionName(question)) + ", " + kind.name);
      m_dns.SetDefault(kind.reply);
      g_libraryAnswer = kind.library;
      FakeLookup::AnswerOthers(kind.library);
      const Result result = (this->*row->second.run)();
      EXPECT_EQ(result.outcome, kind.sure ? row->second.onNone : row->second.onFailure);
      if (!kind.sure) {
        EXPECT_TRUE(result.said) << "the failure was not said";
      }
    }
  }
}

}  // namespace
