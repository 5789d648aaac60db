// The delivery session through the routing seam: fake MX peers on 127.0.0.2.. reached on port 25, a
// scripted DNS server and scripted host lookups, and a site of our own (settings, local domains and
// aliases, the store's job operations). Each case gives the job's ending, its next try, the host
// histories and the notice it sent.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "DnsApi.h"
#include "NameResolve.h"
#include "Pause.h"
#include "SocketObject.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/SMTPClient.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "support/FakeAddrInfo.h"
#include "support/FakeDnsServer.h"
#include "support/ScopedDnsApi.h"
#include "support/FakeSmtpPeer.h"
#include "support/ScopedTimeZone.h"
#include "support/TempSite.h"
#include "support/WinsockRoutes.h"

namespace {

uint32_t A(const char* dotted) { return ntohl(inet_addr(dotted)); }

// ---- scripted host lookups ----
std::map<std::string, std::vector<uint32_t>> g_hosts;
// Both tables are plain globals because the getaddrinfo hook is a bare function; SetUp and
// TearDown clear them so no test sees another's names.
std::set<std::string> g_hostsFailingForNow;  // their lookups fail for now (no answer in time)

// A name in the failing set answers EAI_AGAIN, a failure for now, before the map is consulted. A
// name missing from the map answers EAI_NONAME, and a null node is looked up as the empty string.
int ScriptedGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
  if (g_hostsFailingForNow.count(node ? node : "")) return EAI_AGAIN;
  auto it = g_hosts.find(node ? node : "");
  if (it == g_hosts.end()) return EAI_NONAME;
  return MakeFakeAddrInfo(node, it->second, res);
}

// ---- a system DNS library whose MX lookups fail ----
struct FailingDnsApi {
  // Every query returns the chosen status with no records. The status is shared and atomic, so a
  // case sets it before the session runs.
  static inline std::atomic<int> status{kDnsErrorServerFailure};
  static int Query(const char*, uint16_t, DnsRecordList** result) {
    *result = nullptr;
    return status.load();
  }
  static void Free(DnsRecordList* list) { delete list; }
};
const DnsApiTable kFailingDnsApi = {FailingDnsApi::Query, FailingDnsApi::Free};

// ---- the site around the session ----
class FakeSite : public DeliveryServices {
 public:
  FakeSite() : settings(std::make_shared<VirtualAgentParameters>()) {
    settings->SetDefaults();
  }
  std::shared_ptr<const VirtualAgentParameters> Settings() override { return settings; }
  // No job is ever handed out; each test attaches its job to a session itself through Run.
  int TakeNextDueJob(MailSession&) override { return 1; }
  int TakeNextJob(MailSession&) override { return 1; }
  // Keeps the retry count and next send time that the session left on the job. Returns
  // rescheduleResult, so a test can make the store fail with -1.
  int RescheduleJob(MailSession& job) override {
    ++reschedules;
    rescheduledRetries = job.retries;
    rescheduledTime = job.nextSendTime;
    return rescheduleResult;
  }
  int FinishJob(MailSession&) override {
    ++finishes;
    return finishResult;
  }
  int NextDueTime(SYSTEMTIME*) override { return 1; }
  // Reads the notice's stored file whole along with its first recipient, which is what the cases
  // compare.
  int StoreNotice(DaemonMessage& notice) override {
    std::ifstream in(TempSite::FileOf(notice.Id()), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    notices.push_back(text.str());
    noticeRecipients.push_back(notice.Envelope().recipients.Head()->element->ToString());
    return 0;
  }
  // Returns 0 for a domain not in localDomains. An alias rewrites the receiver's local part, keeps
  // its domain and returns 4; anything else is recorded as delivered here and returns 1.
  int DeliverIfLocal(const char* domain, MailSession& job) override {
    if (!domain || !localDomains.count(domain)) return 0;
    const std::string host = job.receiver.Host() ? job.receiver.Host() : "";
    auto alias = aliases.find(job.receiver.LocalPart());
    if (alias != aliases.end()) {
      job.receiver.Set(alias->second.c_str(), host.c_str());
      return 4;
    }
    delivered.push_back(job.receiver.ToString());
    return 1;
  }
  bool IsLocalAddress(uint32_t address) override { return address == A("127.0.0.1"); }
  bool IsLocalDomain(const EMailAddr& address) override {
    return address.Host() && localDomains.count(address.Host());
  }
  uint32_t PrimaryLocalAddress() override { return A("127.0.0.1"); }
  bool CanDial() override { return canDial; }
  int QueueUpstream(MailSession& job) override {
    upstream.push_back(job.receiver.ToString());
    return 0;
  }
  int Unsubscribe(const char* list, const EMailAddr& member) override {
    unsubscribed.push_back(std::string(list) + ":" + member.ToString());
    return 0;
  }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }
  void SmartHostLoginRefused(const char* reply) override { loginRefusals.push_back(reply ? reply : ""); }

  std::shared_ptr<VirtualAgentParameters> settings;
  std::vector<std::string> loginRefusals;
  std::set<std::string> localDomains{"local.test"};
  std::map<std::string, std::string> aliases;
  bool canDial = false;
  int rescheduleResult = 0, finishResult = 0;
  int reschedules = 0, finishes = 0;
  uint32_t rescheduledRetries = 0;
  StoreTime rescheduledTime = 0;
  std::vector<std::string> notices, noticeRecipients, delivered, upstream, unsubscribed;
};

// The old text is freed and replaced by a strdup copy, so each field holds either null or memory
// from malloc.
void SetText(char*& field, const char* text) {
  std::free(field);
  field = text ? strdup(text) : nullptr;
}

class DeliveryFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dns_.Start());
    routes_.AddRoute("127.0.0.1", 53, "127.0.0.1", dns_.Port());
    routes_.table().getaddrinfo = ScriptedGetAddrInfo;
    routes_.table().freeaddrinfo = FreeFakeAddrInfo;
    g_hosts.clear();
    for (FakeSmtpPeer* peer : {&mx1_, &mx2_, &relay_}) {
      ASSERT_TRUE(peer->Start());
      routes_.AddRoute(peer->Address().c_str(), 25, peer->Address().c_str(), peer->Port());
    }
    // The scripted host lookups' "no such host" is checked with DNS: it says the same.
    SetDnsApi(ScopedDnsApi::NoSuchNames());
    site_.settings->SystemFlags |= 0x100;  // ask the fake DNS server
    site_.settings->DNSAddress = int32_t(A("127.0.0.1"));
    SetLocalHostName("mail.local.test");
    LocalDomainList = {"local.test"};
    ResumeDnsQueries();
  }
  // dnsApi_ and socketTimeout_ are member initialisers, read before SetUp or a case changes them,
  // so these lines restore the values from before the test.
  void TearDown() override {
    SetLocalHostName("localhost");
    LocalDomainList.clear();
    LocalDomainSuffix = DNSSuffix();
    g_hosts.clear();
    g_hostsFailingForNow.clear();
    SetDnsApi(dnsApi_);
    DefaultSocketTimeout = socketTimeout_;
  }

  // Each exchange becomes one answer record of type 15, the DNS MX type, carrying its preference
  // and target.
  void SetMX(const std::string& domain, std::vector<std::pair<uint16_t, std::string>> exchanges) {
    FakeDnsServer::Reply reply;
    for (auto& [preference, target] : exchanges) {
      FakeDnsServer::Record r;
      r.name = domain;
      r.type = 15;
      r.preference = preference;
      r.target = target;
      reply.answers.push_back(r);
    }
    dns_.Set(domain, 15, reply);
  }
  // example.net: one MX on 127.0.0.2 that answers MAIL with 451.
  void GreylistingMX() {
    SetMX("example.net", {{10, "mx1.example.net"}});
    g_hosts["mx1.example.net"] = {A("127.0.0.2")};
    mx1_.SetReply("MAIL", "451 greylisted\r\n");
  }

  // An empty from leaves the sender unset, giving the null sender of the notice cases. Each call
  // rewrites the message file under the same fixed id, so a test may make several jobs in a row.
  SmartRef<MailSession> Job(const char* to = "bob@example.net", const char* from = "alice@local.test") {
    SmartRef<MailSession> job(new MailSession());
    if (*from) job->sender.ParseAddress(from);
    job->storedReceiver.ParseAddress(to);
    job->receiver.ParseAddress(to);
    job->id = MessageId(7, 8, 9);
    job->jobId = 0x1234;
    job->noticeWanted = true;
    std::ofstream(TempSite::FileOf(job->id), std::ios::binary) << "Subject: test\r\n\r\nhello\r\n.\r\n";
    return job;
  }

  // Runs the session on this thread.
  void Run(MailSession& job, SMTPSender* sender = nullptr) {
    // The session runs on the calling thread. A sender is passed only where a test needs the job
    // handed back to it.
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(site_, sender));
    session->AttachJob(&job);
    session->run();
    EXPECT_EQ(session->Job(), nullptr) << "the job must have ended";
  }

  // "host code code ..." for every host with a history, in list order.
  static std::vector<std::string> Histories(const MailSession& job) {
    // Hosts without history are skipped, so a list reads like {"mx1.example.net 451",
    // "mx2.example.net 550"}.
    std::vector<std::string> out;
    for (const DestSMTPHostInfo& host : job.destHosts) {
      if (host.history.empty()) continue;
      std::string line = host.hostName;
      for (const auto& e : host.history) line += " " + std::to_string(e.code);
      out.push_back(line);
    }
    return out;
  }

  static StoreTime MinutesFromNow(int minutes) {
    // The clock is fixed, so each call gives the same instant and can be compared exactly with
    // rescheduledTime.
    SYSTEMTIME t{};
    GetLocalTime(&t);
    SystemTimeAddMinutes(&t, minutes);
    return SystemTimeToStoreTime(t);
  }

  // Members are built in order: the DNS table and socket timeout are saved before anything changes
  // them, and the zone and fixed clock hold for every time the test converts.
  const DnsApiTable* dnsApi_ = BoundDnsApi();
  const uint32_t socketTimeout_ = DefaultSocketTimeout.load();
  ScopedTimeZone zone_{"UTC0"};
  Clock::ScopedFixedTime time_{1165125909};
  ScopedPauseHook noPauses_{[](uint32_t) { return true; }};  // the resolver's fixed pause
  TempSite tempSite_;
  FakeDnsServer dns_{"127.0.0.1"};
  ScopedWinsockRoutes routes_;
  FakeSmtpPeer mx1_{"127.0.0.2"}, mx2_{"127.0.0.3"}, relay_{"127.0.0.4"};
  FakeSite site_;
};

enum Ending { kFinished, kRescheduled };
// histories is the expected Histories output, bounce says whether exactly one notice goes to the
// sender, and check is an optional test run after the common ones.
struct RoutingCase {
  const char* name;
  std::function<void(DeliveryFixture&)> setup;
  const char* to;
  Ending ending;
  std::vector<std::string> histories;
  bool bounce;
  std::function<void(DeliveryFixture&)> check;
};

class DeliveryRouting : public DeliveryFixture, public ::testing::WithParamInterface<RoutingCase> {};

const std::vector<RoutingCase> kRoutingCases = {
    {"no MX and no address", [](DeliveryFixture&) {}, "bob@nowhere.example", kFinished,
     {"nowhere.example 421", "nowhere.example 520"}, true, nullptr},
    {"MX on the server's own address",
     [](DeliveryFixture& f) {
       f.SetMX("example.net", {{10, "mx0.example.net"}});
       g_hosts["mx0.example.net"] = {A("127.0.0.1")};
     },
     "bob@example.net", kFinished, {"mx0.example.net 557"}, true, nullptr},
    {"first MX 451, second 550",
     [](DeliveryFixture& f) {
       // A 451 at the first MX and a 550 at the second: one temporary failure is enough to keep
       // the job for a later try, with no notice.
       f.SetMX("example.net", {{10, "mx1.example.net"}, {20, "mx2.example.net"}});
       g_hosts["mx1.example.net"] = {A("127.0.0.2")};
       g_hosts["mx2.example.net"] = {A("127.0.0.3")};
       f.mx1_.SetReply("MAIL", "451 greylisted\r\n");
       f.mx2_.SetReply("RCPT", "550 unknown\r\n");
     },
     "bob@example.net", kRescheduled, {"mx1.example.net 451", "mx2.example.net 550"}, false, nullptr},
    {"first refuses, second accepts",
     [](DeliveryFixture& f) {
       f.SetMX("example.net", {{10, "mx1.example.net"}, {20, "mx2.example.net"}});
       g_hosts["mx1.example.net"] = {A("127.0.0.2")};
       g_hosts["mx2.example.net"] = {A("127.0.0.3")};
       f.mx1_.Stop();  // nothing listens there any more
     },
     "bob@example.net", kFinished, {"mx1.example.net 421"}, false,
     [](DeliveryFixture& f) {
       std::vector<std::pair<uint32_t, uint16_t>> smtp;
       for (const auto& c : f.routes_.Connects())
         if (c.port != 53) smtp.emplace_back(c.address, c.port);
       EXPECT_EQ(smtp, (std::vector<std::pair<uint32_t, uint16_t>>{{A("127.0.0.2"), 25}, {A("127.0.0.3"), 25}}));
       EXPECT_EQ(f.mx2_.Messages().size(), 1u);
     }},
    {"no MX: the domain's own address", [](DeliveryFixture&) { g_hosts["example.net"] = {A("127.0.0.3")}; },
     "bob@example.net", kFinished, {"example.net 421"}, false, nullptr},
    {"smart host blank", [](DeliveryFixture& f) { f.site_.settings->OperatingMode = 2; }, "bob@example.net",
     kFinished, {"example.net 550"}, true, nullptr},
    {"smart host on our own address",
     [](DeliveryFixture& f) {
       // Smart-host mode with a relay name that resolves to our own address: the domain gets a 251
       // entry, the relay a 557, and the sender a bounce.
       f.site_.settings->OperatingMode = 2;
       SetText(f.site_.settings->OutgoingSMTP, "relay.local.test");
       g_hosts["relay.local.test"] = {A("127.0.0.1")};
     },
     "bob@example.net", kFinished, {"example.net 251", "relay.local.test 557"}, true, nullptr},
    // The relay host's name is one of our domains: the job is delivered here, not sent to it.
    {"smart host named by a local domain",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       SetText(f.site_.settings->OutgoingSMTP, "local.test");
       g_hosts["local.test"] = {A("127.0.0.4")};
     },
     "bob@example.net", kFinished, {"example.net 251"}, false,
     [](DeliveryFixture& f) {
       EXPECT_EQ(f.site_.delivered, std::vector<std::string>{"bob@example.net"});
       EXPECT_EQ(f.relay_.Connections(), 0u);
     }},
    {"smart host with AUTH",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       f.site_.settings->SystemFlags |= 0x1000;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       SetText(f.site_.settings->SmartHostUsername, "user");
       SetText(f.site_.settings->SmartHostPassword, "pass");
       g_hosts["relay.example.org"] = {A("127.0.0.4")};
       f.relay_.SetReply("AUTH", "334 VXNlcm5hbWU6\r\n");
     },
     "bob@example.net", kFinished, {"example.net 251"}, false,
     [](DeliveryFixture& f) {
       const auto commands = f.relay_.Commands();
       ASSERT_GE(commands.size(), 5u);
       EXPECT_EQ(commands[1], "AUTH LOGIN");
       EXPECT_EQ(commands[2], "dXNlcg==");
       EXPECT_EQ(commands[4], "MAIL FROM:<alice@local.test>");
       EXPECT_EQ(f.relay_.Messages().size(), 1u);
       EXPECT_EQ(f.routes_.Connects().back().address, A("127.0.0.4"));
       EXPECT_EQ(f.routes_.Connects().back().port, 25);
     }},
    // A login at the smart host that fails for now is tried again later, never skipped; a smart host
    // without AUTH LOGIN is used without it, and that refusal turns no later failure into a bounce.
    {"smart host without AUTH, refusing for now",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       f.site_.settings->SystemFlags |= 0x1000;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       SetText(f.site_.settings->SmartHostUsername, "user");
       SetText(f.site_.settings->SmartHostPassword, "pass");
       g_hosts["relay.example.org"] = {A("127.0.0.4")};
       f.relay_.SetReply("RCPT", "451 greylisted\r\n");  // AUTH: the fake's 502
     },
     "bob@example.net", kRescheduled, {"example.net 251", "relay.example.org 451"}, false, nullptr},
    {"smart host login failing for now",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       f.site_.settings->SystemFlags |= 0x1000;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       SetText(f.site_.settings->SmartHostUsername, "user");
       SetText(f.site_.settings->SmartHostPassword, "pass");
       g_hosts["relay.example.org"] = {A("127.0.0.4")};
       // AUTH gets a 454, so the session quits right after AUTH LOGIN. The 550 scripted for RCPT
       // is never reached and cannot turn the try into a bounce.
       f.relay_.SetReply("AUTH", "454 4.7.0 try later\r\n");
       f.relay_.SetReply("RCPT", "550 5.7.1 relaying denied\r\n");
     },
     "bob@example.net", kRescheduled, {"example.net 251", "relay.example.org 454"}, false,
     [](DeliveryFixture& f) {
       EXPECT_EQ(f.relay_.Commands(), (std::vector<std::string>{"HELO mail.local.test", "AUTH LOGIN", "QUIT"}));
     }},
    {"smart host refusing the user name for now",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       f.site_.settings->SystemFlags |= 0x1000;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       SetText(f.site_.settings->SmartHostUsername, "user");
       SetText(f.site_.settings->SmartHostPassword, "pass");
       g_hosts["relay.example.org"] = {A("127.0.0.4")};
       FakeSmtpPeer::Script script;
       script.replies["AUTH"] = "334 VXNlcm5hbWU6\r\n";
       // The user-name line, not AUTH, gets the 454; the commands end with QUIT right after it.
       script.authUserReply = "454 4.7.0 try later\r\n";
       f.relay_.SetScript(script);
     },
     "bob@example.net", kRescheduled, {"example.net 251", "relay.example.org 454"}, false,
     [](DeliveryFixture& f) {
       // The password never goes out as a command of its own.
       EXPECT_EQ(f.relay_.Commands(),
                 (std::vector<std::string>{"HELO mail.local.test", "AUTH LOGIN", "dXNlcg==", "QUIT"}));
     }},
    {"local recipient in smart-host mode", [](DeliveryFixture& f) { f.site_.settings->OperatingMode = 2; },
     "carol@local.test", kFinished, {"local.test 200"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.site_.delivered, std::vector<std::string>{"carol@local.test"}); }},
    // A reply that completes no step (a 3xx to MAIL): tried again later, not routed round and round.
    {"unexpected reply is no delivery",
     [](DeliveryFixture& f) {
       g_hosts["example.net"] = {A("127.0.0.2")};
       f.mx1_.SetReply("MAIL", "354 odd\r\n");
     },
     "bob@example.net", kRescheduled, {"example.net 421", "example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx1_.Connections(), 1u); }},
    {"dial-up queues upstream",
     [](DeliveryFixture& f) {
       // OperatingMode 1 with dialling allowed hands the job to QueueUpstream, recorded as a 200
       // entry.
       f.site_.settings->OperatingMode = 1;
       f.site_.canDial = true;
     },
     "bob@example.net", kFinished, {"example.net 200"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.site_.upstream, std::vector<std::string>{"bob@example.net"}); }},
    {"dial-up without a usable setting", [](DeliveryFixture& f) { f.site_.settings->OperatingMode = 1; },
     "bob@example.net", kFinished, {"example.net 553 550"}, true, nullptr},

    // The reply to the end of the data settles the delivery: what the remote does after it (a
    // hang-up, a refused RSET) neither sends the message again nor gives the sender a notice.
    {"MX hangs up after accepting",
     [](DeliveryFixture& f) {
       f.SetMX("example.net", {{10, "mx1.example.net"}});
       g_hosts["mx1.example.net"] = {A("127.0.0.2")};
       FakeSmtpPeer::Script script;
       // The peer closes the connection once it has accepted the message; the history stays empty
       // and no notice is made.
       script.closeAfterMessage = true;
       f.mx1_.SetScript(script);
     },
     "bob@example.net", kFinished, {}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx1_.Messages().size(), 1u); }},
    {"MX refuses the RSET after accepting",
     [](DeliveryFixture& f) {
       f.SetMX("example.net", {{10, "mx1.example.net"}});
       g_hosts["mx1.example.net"] = {A("127.0.0.2")};
       // RSET is refused after the message was accepted; the delivery still counts as done, with
       // no history.
       f.mx1_.SetReply("RSET", "502 not implemented\r\n");
     },
     "bob@example.net", kFinished, {}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx1_.Messages().size(), 1u); }},
    {"smart host hangs up after accepting",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       g_hosts["relay.example.org"] = {A("127.0.0.4")};
       FakeSmtpPeer::Script script;
       script.closeAfterMessage = true;
       f.relay_.SetScript(script);
     },
     "bob@example.net", kFinished, {"example.net 251"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.relay_.Messages().size(), 1u); }},

    // Only an answer that the domain has no MX record sends the mail to the domain's own address. A
    // lookup that failed keeps the job for a later try: no notice, and never the address instead.
    {"MX lookup: server failure",
     [](DeliveryFixture& f) {
       FakeDnsServer::Reply servfail;
       // DNS rcode 2 is a server failure. example.net is given mx2's address, so any fallback to
       // the domain's own address would show as a connection to mx2.
       servfail.rcode = 2;
       f.dns_.Set("example.net", 15, servfail);
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    {"MX lookup: no answer in time",
     [](DeliveryFixture& f) {
       FakeDnsServer::Reply silent;
       silent.silent = true;
       f.dns_.Set("example.net", 15, silent);
       g_hosts["example.net"] = {A("127.0.0.3")};
       // The answer is never sent, so the lookup ends on this timeout; TearDown restores the saved
       // value.
       DefaultSocketTimeout = 200;  // the resolver's socket waits that long for the answer
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    {"MX lookup: an answer to another query",
     [](DeliveryFixture& f) {
       FakeDnsServer::Reply other;
       FakeDnsServer::Record mx{"example.net", 15, 300, 10, "mx1.example.net", ""};
       // The raw answer carries id 0x4321, and patchId false keeps that id, so it need not match
       // the query's. The check shows that neither the MX nor the domain's address is used.
       other.raw = FakeDnsServer::Compose(0x4321, "example.net", 15, [&] {
         FakeDnsServer::Reply r;
         r.answers = {mx};
         return r;
       }());
       other.patchId = false;
       f.dns_.Set("example.net", 15, other);
       g_hosts["example.net"] = {A("127.0.0.3")};
       g_hosts["mx1.example.net"] = {A("127.0.0.2")};
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx1_.Connections() + f.mx2_.Connections(), 0u); }},
    // The name failed: the name with the local domain appended is never asked, even where it has
    // a mail host, and the mail is never sent there.
    {"MX lookup: server failure, the suffixed name with a mail host",
     [](DeliveryFixture& f) {
       // With the suffix set, the failed name is never asked again as example.net.local.test.
       // There is one query in all, and mx2 stays untouched although that name has an MX pointing
       // at it; TearDown resets the suffix.
       LocalDomainSuffix.Assign("local.test");
       FakeDnsServer::Reply servfail;
       servfail.rcode = 2;
       f.dns_.Set("example.net", 15, servfail);
       f.SetMX("example.net.local.test", {{10, "mx2.local.test"}});
       g_hosts["mx2.local.test"] = {A("127.0.0.3")};
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) {
       EXPECT_EQ(f.dns_.QueryCount(), 1u);
       EXPECT_EQ(f.mx2_.Connections(), 0u);
     }},
    {"MX lookup through the system library: server failure",
     [](DeliveryFixture& f) {
       // Clearing 0x100 sends lookups through the DnsApi table, here one whose every query fails
       // with the chosen status.
       f.site_.settings->SystemFlags &= ~0x100;
       SetDnsApi(&kFailingDnsApi);
       FailingDnsApi::status = kDnsErrorServerFailure;
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    {"MX lookup through the system library: no answer in time",
     [](DeliveryFixture& f) {
       f.site_.settings->SystemFlags &= ~0x100;
       SetDnsApi(&kFailingDnsApi);
       FailingDnsApi::status = kDnsErrorTimeout;
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kRescheduled, {"example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    {"address of the MX host: lookup failed for now",
     [](DeliveryFixture& f) {
       f.SetMX("example.net", {{10, "mx1.example.net"}});
       // The MX is known but its host lookup gives EAI_AGAIN. The result is a 421 under
       // mx1.example.net and a later try, never the domain's own address.
       g_hostsFailingForNow = {"mx1.example.net"};
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kRescheduled, {"mx1.example.net 421"}, false,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    {"address of the smart host: lookup failed for now",
     [](DeliveryFixture& f) {
       f.site_.settings->OperatingMode = 2;
       SetText(f.site_.settings->OutgoingSMTP, "relay.example.org");
       // The relay's lookup gives EAI_AGAIN: a 421 under its name after the domain's 251, and a
       // later try.
       g_hostsFailingForNow = {"relay.example.org"};
     },
     "bob@example.net", kRescheduled, {"example.net 251", "relay.example.org 421"}, false, nullptr},
    // MX records that lead nowhere: a failure, never the domain's own address.
    {"MX hosts that do not exist",
     [](DeliveryFixture& f) {
       // mx1.example.net is missing from g_hosts, so its lookup gives EAI_NONAME: a 520 and a
       // bounce, with the domain's address left alone.
       f.SetMX("example.net", {{10, "mx1.example.net"}});
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kFinished, {"mx1.example.net 520"}, true,
     [](DeliveryFixture& f) { EXPECT_EQ(f.mx2_.Connections(), 0u); }},
    // A null MX: the domain accepts no mail. One notice at once, its address never tried.
    {"null MX",
     [](DeliveryFixture& f) {
       // Preference 0 with an empty target is the null MX record, and the notice quotes the 556
       // line.
       f.SetMX("example.net", {{0, ""}});
       g_hosts["example.net"] = {A("127.0.0.3")};
     },
     "bob@example.net", kFinished, {"example.net 556"}, true,
     [](DeliveryFixture& f) {
       EXPECT_EQ(f.mx2_.Connections(), 0u);
       EXPECT_NE(f.site_.notices[0].find("    556 Recipient address has null MX"), std::string::npos);
     }},
};

}  // namespace

// gtest builds a fresh fixture for each parameter, so what one case's setup changes never reaches
// the next case.
TEST_P(DeliveryRouting, EndsAsTheRoutesSay) {
  const RoutingCase& c = GetParam();
  c.setup(*this);
  SmartRef<MailSession> job = Job(c.to);
  Run(*job);
  EXPECT_EQ(site_.finishes, c.ending == kFinished ? 1 : 0);
  EXPECT_EQ(site_.reschedules, c.ending == kRescheduled ? 1 : 0);
  EXPECT_EQ(Histories(*job), c.histories);
  ASSERT_EQ(site_.notices.size(), c.bounce ? 1u : 0u);
  if (c.bounce) {
    EXPECT_EQ(site_.noticeRecipients[0], "alice@local.test");
  }
  if (c.ending == kRescheduled) {
    EXPECT_EQ(site_.rescheduledRetries, 1u);
    EXPECT_EQ(site_.rescheduledTime, MinutesFromNow(10));  // PRIORITY 4, ReSendInterval 10
  }
  if (c.check) c.check(*this);
}

// Case names become test names; every character other than a letter or digit turns into an
// underscore, since gtest parameter names take only those.
INSTANTIATE_TEST_SUITE_P(Routes, DeliveryRouting, ::testing::ValuesIn(kRoutingCases),
                         [](const ::testing::TestParamInfo<RoutingCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

class DeliveryRetries : public DeliveryFixture {};

// A bounce comes when the retries before the try equal MAXSendRetry. The warnings fit the try that
// brings the count to half of MAXSendRetry: with 2 that is try 1 (retries 0), with 288 try 144
// (retries 143); with 1 the half is 0, so there is never a warning.
TEST_F(DeliveryRetries, WarningAndBounceAtTheRightTries) {
  struct Case {
    int32_t maxRetries;
    uint32_t retriesBefore;
    bool warning, bounce;
  };
  const std::vector<Case> cases = {
      {1, 0, false, false}, {1, 1, false, true},                        // never a warning
      {2, 0, true, false},  {2, 1, false, false}, {2, 2, false, true},  // warning on the first try
      {288, 142, false, false}, {288, 143, true, false}, {288, 287, false, false}, {288, 288, false, true},
  };
  // Every case shares the one greylisting MX, so every try fails for now.
  GreylistingMX();
  for (const Case& c : cases) {
    SCOPED_TRACE("MAXSendRetry " + std::to_string(c.maxRetries) + ", RETRIES " + std::to_string(c.retriesBefore));
    site_.settings->MAXSendRetry = c.maxRetries;
    site_.notices.clear();
    // Only these counters are reset per case; rescheduledRetries is checked only where this case's
    // run has just set it.
    site_.finishes = site_.reschedules = 0;
    SmartRef<MailSession> job = Job();
    job->retries = c.retriesBefore;
    Run(*job);
    EXPECT_EQ(site_.finishes, c.bounce ? 1 : 0);
    EXPECT_EQ(site_.reschedules, c.bounce ? 0 : 1);
    ASSERT_EQ(site_.notices.size(), (c.warning || c.bounce) ? 1u : 0u);
    if (c.warning) {
      // A warning try records a single 400 entry under the MX instead of its 451, and the notice
      // quotes it.
      EXPECT_EQ(Histories(*job), std::vector<std::string>{"mx1.example.net 400"});
      EXPECT_NE(site_.notices[0].find("    400 Warning. Unsuccessful delivery. Will retry later.\r\n"),
                std::string::npos);
      EXPECT_EQ(site_.rescheduledRetries, c.retriesBefore + 1);
    }
    if (c.bounce) {
      EXPECT_NE(site_.notices[0].find("    451 greylisted\r\n"), std::string::npos);
    }
  }
}

// A hostile zone of 1000 MX records (each name twice, 30 addresses behind 500 names): one try
// connects to 10 distinct addresses at most, each once, in MX order.
TEST_F(DeliveryRetries, ATryConnectsToTenDistinctAddressesAtMost) {
  std::vector<std::pair<uint16_t, std::string>> exchanges;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "mx" + std::to_string(i) + ".example.net";
    exchanges.push_back({uint16_t(i + 1), name});
    exchanges.push_back({uint16_t(i + 1), name});
    g_hosts[name] = {A(("127.0.1." + std::to_string(i % 30 + 1)).c_str())};
  }
  SetMX("example.net", exchanges);
  SmartRef<MailSession> job = Job();
  Run(*job);
  std::vector<uint32_t> smtp;
  for (const auto& c : routes_.Connects())
    if (c.port == 25) smtp.push_back(c.address);
  std::vector<uint32_t> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(A(("127.0.1." + std::to_string(i + 1)).c_str()));
  EXPECT_EQ(smtp, expected);
  // The try ends with the job kept for later.
  EXPECT_EQ(site_.reschedules, 1);
}

// The smart host refuses the site's own login: no try is counted, no notice goes to the sender, the
// job is due again after one retry interval, and the site hears of it (which tells it once).
TEST_F(DeliveryRetries, ASmartHostLoginRefusalIsTheSitesOwnFailure) {
  // The two cases refuse the site's login either at the user name (535) or, after a 334, at the
  // password (535). retries 1 with MAXSendRetry 1 means a counted try would bounce. Each of the
  // three rounds instead keeps retries at 1, sets the job due ten minutes later, sends no notice,
  // and makes one SmartHostLoginRefused call carrying the 535 text.
  site_.settings->OperatingMode = 2;
  site_.settings->SystemFlags |= 0x1000;
  site_.settings->MAXSendRetry = 1;
  SetText(site_.settings->OutgoingSMTP, "relay.example.org");
  SetText(site_.settings->SmartHostUsername, "user");
  SetText(site_.settings->SmartHostPassword, "wrong");
  g_hosts["relay.example.org"] = {A("127.0.0.4")};
  struct Case {
    const char* name;
    std::string userReply, passwordReply;
  };
  for (const Case& c : std::vector<Case>{{"user name 535", "535 5.7.8 no such user\r\n", ""},
                                         {"password 535", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 bad credentials\r\n"}}) {
    SCOPED_TRACE(c.name);
    FakeSmtpPeer::Script script;
    script.replies["AUTH"] = "334 VXNlcm5hbWU6\r\n";
    script.authUserReply = c.userReply;
    // An empty password reply leaves the script's own default for that step.
    if (!c.passwordReply.empty()) script.authPasswordReply = c.passwordReply;
    relay_.SetScript(script);
    site_.reschedules = site_.finishes = 0;
    site_.loginRefusals.clear();
    for (int round = 0; round < 3; ++round) {
      SmartRef<MailSession> job = Job();
      job->retries = 1;  // one more counted try would bounce it
      Run(*job);
      EXPECT_EQ(site_.rescheduledRetries, 1u);
      EXPECT_EQ(site_.rescheduledTime, MinutesFromNow(10));
    }
    EXPECT_EQ(site_.reschedules, 3);
    EXPECT_EQ(site_.finishes, 0);
    EXPECT_TRUE(site_.notices.empty());
    ASSERT_EQ(site_.loginRefusals.size(), 3u);
    EXPECT_NE(site_.loginRefusals[0].find("535 5.7.8"), std::string::npos);
    EXPECT_TRUE(relay_.Messages().empty());
  }
}

// A flush takes a job before its time: a failure for now counts no try and keeps the planned time.
TEST_F(DeliveryRetries, ATryBeforeItsTimeCountsNoTry) {
  // nextSendTime lies 50 minutes ahead, so the job is taken before its time. Retries stay as
  // given, even 3, which equals MAXSendRetry and would bounce a counted try, and the planned time
  // is kept.
  GreylistingMX();
  site_.settings->MAXSendRetry = 3;
  for (uint32_t retries : {0u, 1u, 3u}) {
    SmartRef<MailSession> job = Job();
    job->retries = retries;
    job->nextSendTime = MinutesFromNow(50);
    site_.finishes = site_.reschedules = 0;
    Run(*job);
    EXPECT_EQ(site_.finishes, 0) << retries;
    EXPECT_EQ(site_.reschedules, 1) << retries;
    EXPECT_EQ(site_.rescheduledRetries, retries);
    EXPECT_EQ(site_.rescheduledTime, MinutesFromNow(50));
    EXPECT_TRUE(site_.notices.empty());
  }
}

TEST_F(DeliveryRetries, RetryDelayIsNeverBelowOneMinute) {
  struct Case {
    uint32_t priority;
    int32_t interval;
    int minutes;
  };
  // The table fits the interval held to 3..2880, plus the priority minus 4, with one minute at
  // least. Priority 9 with 2880 gives 2885, and INT32_MAX is held to 2880 and gives the same.
  // Priority 4 with 0 gives 3, and priority 0 with 3, 4, 5 or -5 gives 1.
  GreylistingMX();
  // Settings out of their range are held to it (3 to 2880), so no sum overflows.
  for (const Case& c : std::vector<Case>{{0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {4, 10, 10}, {9, 2880, 2885},
                                         {9, INT32_MAX, 2885}, {0, -5, 1}, {4, 0, 3}}) {
    site_.settings->ReSendInterval = c.interval;
    SmartRef<MailSession> job = Job();
    job->priority = c.priority;
    Run(*job);
    EXPECT_EQ(site_.rescheduledTime, MinutesFromNow(c.minutes)) << c.priority << " " << c.interval;
  }
}

// The store cannot write the job's ending (a table error, a full disk): the mail is not given up
// and no notice is made for it; the job goes back to the sender, whose next pass writes the ending
// once the store can.
TEST_F(DeliveryRetries, EndingTheStoreCannotWriteGoesBackToTheSender) {
  struct Case {
    const char* name;
    const char* to;
    std::function<void(DeliveryFixture&)> route;
    bool reschedule;  // the ending wanted: pending again, or finished
    size_t notices;   // a bounce that was due goes out once
  };
  const std::vector<Case> cases = {
      {"temporary failure", "bob@example.net", [](DeliveryFixture& f) { f.GreylistingMX(); }, true, 0},
      {"delivered locally", "bob@local.test", [](DeliveryFixture&) {}, false, 0},
      {"failed for good", "bob@example.net",
       [](DeliveryFixture& f) {
         f.SetMX("example.net", {{10, "mx1.example.net"}});
         g_hosts["mx1.example.net"] = {A("127.0.0.2")};
         f.mx1_.SetReply("MAIL", "550 go away\r\n");
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.notices.clear();
    site_.finishes = site_.reschedules = 0;
    // Both store operations fail with -1, so the session cannot write the ending and hands the job
    // back to the sender passed to Run.
    site_.rescheduleResult = site_.finishResult = -1;
    c.route(*this);
    SmartRef<MailSession> job = Job(c.to);
    SMTPSender sender(site_);
    Run(*job, &sender);
    EXPECT_EQ(site_.notices.size(), c.notices);
    // No history entry carries kSMTPInternalErrorText, so the store's failure is not recorded as a
    // delivery failure.
    for (const DestSMTPHostInfo& host : job->destHosts)
      for (const auto& e : host.history) EXPECT_NE(e.text, std::string(kSMTPInternalErrorText)) << host.hostName;
    EXPECT_EQ(sender.HandedBackCount(), 1u);
    // The store still fails: the ending is kept for the next pass.
    EXPECT_EQ(sender.SettleHandedBack(), 1u);
    site_.rescheduleResult = site_.finishResult = 0;
    site_.finishes = site_.reschedules = 0;
    EXPECT_EQ(sender.SettleHandedBack(), 0u);
    EXPECT_EQ(site_.reschedules, c.reschedule ? 1 : 0);
    EXPECT_EQ(site_.finishes, c.reschedule ? 0 : 1);
    if (c.reschedule) {
      EXPECT_EQ(site_.rescheduledRetries, 1u);
      EXPECT_EQ(site_.rescheduledTime, MinutesFromNow(10));
    }
    EXPECT_EQ(site_.notices.size(), c.notices);
  }
}

class DeliveryEndings : public DeliveryFixture {};

TEST_F(DeliveryEndings, AliasChainOf22LoopsAfter21Cycles) {
  // a1 to a21 each forward to the next, and a22 leads back to a1, making a ring of 22 aliases. The
  // session stops after 21 forwards, with 21 host entries each given a 251; the last ends with 500
  // and a single bounce.
  for (int i = 1; i < 22; ++i) site_.aliases["a" + std::to_string(i)] = "a" + std::to_string(i + 1);
  site_.aliases["a22"] = "a1";
  SmartRef<MailSession> job = Job("a1@local.test");
  Run(*job);
  size_t forwards = 0;
  for (const auto& host : job->destHosts)
    for (const auto& e : host.history) forwards += e.code == 251;
  EXPECT_EQ(job->destHosts.size(), 21u);
  EXPECT_EQ(forwards, 21u);
  EXPECT_EQ(job->destHosts.back().history.back().code, 500);
  EXPECT_EQ(site_.finishes, 1);
  ASSERT_EQ(site_.notices.size(), 1u);
  EXPECT_NE(site_.notices[0].find("    500 Forward-looping. Cancel further delivery.\r\n"), std::string::npos);
}

TEST_F(DeliveryEndings, WhoGetsANotice) {
  struct Case {
    const char* name;
    const char* from;
    uint32_t systemFlags;
    bool noticeFlag;
    bool notice;
  };
  // The cases show the notice rules: none for a null sender or a cleared noticeWanted, and with
  // 0x4000 set only a sender in a local domain gets one.
  const std::vector<Case> cases = {
      {"local sender", "alice@local.test", 0, true, true},
      {"null sender", "", 0, true, false},
      {"notice flag clear", "alice@local.test", 0, false, false},
      {"0x4000, sender elsewhere", "dave@elsewhere.example", 0x4000, true, false},
      {"0x4000, local sender", "alice@local.test", 0x4000, true, true},
      {"no 0x4000, sender elsewhere", "dave@elsewhere.example", 0, true, true},
  };
  SetMX("example.net", {{10, "mx1.example.net"}});
  g_hosts["mx1.example.net"] = {A("127.0.0.2")};
  mx1_.SetReply("RCPT", "550 unknown\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the 0x4000 bit changes between cases; the 0x100 bit set in SetUp is kept.
    site_.settings->SystemFlags = (site_.settings->SystemFlags & ~0x4000) | int32_t(c.systemFlags);
    site_.notices.clear();
    site_.noticeRecipients.clear();
    site_.finishes = 0;
    SmartRef<MailSession> job = Job("bob@example.net", c.from);
    job->noticeWanted = c.noticeFlag;
    Run(*job);
    EXPECT_EQ(site_.finishes, 1);
    ASSERT_EQ(site_.notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(site_.noticeRecipients[0], c.from);
    }
  }
}

TEST_F(DeliveryEndings, ListMemberIsRemovedOnlyWhenTheJobFailsForGood) {
  // With MAXSendRetry 2, retries 0 is the warning try, which keeps the member. Retries 2 fails for
  // good, and the member is removed through Unsubscribe under the list title.
  GreylistingMX();
  site_.settings->MAXSendRetry = 2;
  for (uint32_t retries : {0u, 2u}) {
    SmartRef<MailSession> job = Job("member@example.net");
    job->sendFlags = 2;
    job->listTitle = SmartRef<SmartBlock>(new SmartBlock());
    job->listTitle->Adopt(strdup("friends"));
    job->retries = retries;
    Run(*job);
  }
  // The warning on the first try keeps the member; the final failure removes it.
  EXPECT_EQ(site_.unsubscribed, std::vector<std::string>{"friends:member@example.net"});
  EXPECT_EQ(site_.notices.size(), 2u);
}
