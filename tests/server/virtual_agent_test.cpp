// The server object: local hosts and names, the local delivery order, the two list files (a failed
// save keeps the old file), the free-space check, defaults and applied settings, message purge and the
// POP3 session count.
#include "Ostrel/server/VirtualAgent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FileSync.h"
#include "MailBox.h"
#include "MainMsgBase.h"
#include "POBox.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "MailEnvelope.h"
#include "POP3LoginControl.h"
#include "Ostrel/server/SiteListFiles.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ExtModuleService.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/services/POP3Robot.h"
#include "platform/eventlog/SyslogClient.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/FileText.h"
#include "support/SqliteFile.h"
#include "support/SyslogSink.h"
#include "support/engine/EngineFixture.h"
#include "support/TraceCapture.h"

namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Utf16le(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  }
  return bytes;
}

// ---- hosts ----

TEST(VirtualAgentHostTest, DomainSuffixAndLocalhostDecideRemoteHosts) {
  EngineFixture engine(EngineFixture::Options{"vhTest", "example.org", nullptr});
  struct Case {
    const char* host;
    bool remote;
  } cases[] = {
      {"example.org", false},     {"mail.example.org", false}, {"a.b.example.org", false},
      {"badexample.org", true},   {"example.org.evil", true},  {"EXAMPLE.ORG", true},  // bytes compared exactly
      {"LOCALHOST", false},       {"localhost", false},        {"localhost.example.net", true},
      {"other.example.net", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.remote, engine->IsRemoteHost(c.host)) << c.host;
  // LookupDomain lower-cases first: capitals of the own domain are local there.
  int32_t token = -1;
  EXPECT_EQ(0, engine->LookupDomain("Mail.EXAMPLE.org", &token));
  EXPECT_EQ(0, token);
  EXPECT_EQ(1, engine->LookupDomain("  ", &token));
  EXPECT_EQ(1, engine->ClassifyHost(nullptr, &token));
}

TEST(VirtualAgentHostTest, ClassifiedLocalDomainIsLocalForThatExactHostOnly) {
  EngineFixture engine;
  {
    AutoWriteLock hold(engine->ClassifiedDomains());
    engine->ClassifiedDomains().Add("relay.example.net", 64);
    engine->ClassifiedDomains().Add("trusted.example.net", 1);
  }
  int32_t token = -1;
  EXPECT_EQ(0, engine->ClassifyHost("relay.example.net", &token));
  EXPECT_EQ(0, token);
  EXPECT_EQ(1, engine->ClassifyHost("sub.relay.example.net", &token));
  EXPECT_EQ(1, engine->ClassifyHost("trusted.example.net", &token));
  EXPECT_EQ(0, engine->ClassifyHost("test.example", &token));
}

TEST(VirtualAgentHostTest, AddressLiteralOfTheServerIsLocal) {
  EngineFixture engine;
  engine->AddLocalAddress(0x7F000001u);
  ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
  const struct {
    const char* host;
    int result;
  } cases[] = {
      {"[127.0.0.1]", 0}, {"[127.0.0.9]", 1}, {"[127.0.0.1", 1}, {"127.0.0.1", 1}, {"[]", 1},
  };
  int32_t token = -1;
  for (const auto& c : cases) EXPECT_EQ(c.result, engine->ClassifyHost(c.host, &token)) << c.host;
  EXPECT_EQ(7, engine->LookupRecipient(EMailAddr("alice", "[127.0.0.1]")));
  EXPECT_EQ(0, engine->LookupRecipient(EMailAddr("alice", "[127.0.0.9]")));
}

// ---- recipients ----

TEST(VirtualAgentRecipientTest, LookupRecipientFlags) {
  EngineFixture engine;
  ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
  ASSERT_EQ(0, engine.AddMailbox("carol", "pw", kUserDisabled));
  struct Case {
    const char* local;
    const char* host;
    int postmasterFlag;
    int flags;
  } cases[] = {
      {"alice", "test.example", 0, 7},     {"ALICE", "mail.test.example", 0, 7},
      {"carol", "test.example", 0, 3},     {"nobody", "test.example", 0, 1},
      {"nobody", "test.example", 1, 31},   {"postmaster", "test.example", 0, 7},
      {"MAILER-DAEMON", "localhost", 0, 7}, {"alice", "remote.example", 0, 0},
  };
  for (const Case& c : cases) {
    engine.ChangeSettings([&](VirtualAgentParameters& p) { p.PostMasterFlag = c.postmasterFlag; });
    EXPECT_EQ(c.flags, engine->LookupRecipient(EMailAddr(c.local, c.host))) << c.local << "@" << c.host;
  }
}

// ---- local delivery ----

// Mail services that record what they were asked and answer as told.
struct Calls {
  std::vector<std::string> order;
  int lists = 1, responder = 1, documents = 1, modules = 1, place = 1;
  std::string aliasName, aliasLocal, aliasHost;
};

struct FakeLists : MailingListManager {
  FakeLists(VirtualAgent& site, Calls& c) : MailingListManager(site), calls(c) {}
  int HandleListMail(MailSession&) override { return calls.order.push_back("lists"), calls.lists; }
  Calls& calls;
};
struct FakeResponder : AutoMailBack {
  FakeResponder(VirtualAgent& site, Calls& c) : AutoMailBack(site), calls(c) {}
  int Reply(MailSession&) override { return calls.order.push_back("responder"), calls.responder; }
  Calls& calls;
};
struct FakeDocuments : DocBaseManager {
  FakeDocuments(VirtualAgent& site, Calls& c) : DocBaseManager(site), calls(c) {}
  int StoreDocument(MailSession&) override { return calls.order.push_back("documents"), calls.documents; }
  Calls& calls;
};
struct FakeModules : ExtModuleService {
  FakeModules(VirtualAgent& site, Calls& c) : ExtModuleService(site), calls(c) {}
  int RunModule(MailSession&) override { return calls.order.push_back("modules"), calls.modules; }
  int TakePlace(MailSession&) override { return calls.place; }
  Calls& calls;
};
struct FakeAliases : MboxAliasService {
  FakeAliases(VirtualAgent& site, Calls& c) : MboxAliasService(site), calls(c) {}
  int ResolveAlias(const char* name, EMailAddr& address) override {
    calls.order.push_back("alias");
    if (calls.aliasName != name) return 1;
    address.Set(calls.aliasLocal.c_str(), calls.aliasHost.c_str());
    return 0;
  }
  Calls& calls;
};

struct QueuedCopy {
  std::string to;
  MessageId id;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine->ReplaceMailingLists(std::make_unique<FakeLists>(engine.Agent(), calls));
    engine->ReplaceAutoResponders(std::make_unique<FakeResponder>(engine.Agent(), calls));
    engine->ReplaceDocuments(std::make_unique<FakeDocuments>(engine.Agent(), calls));
    engine->ReplaceExternalModules(std::make_unique<FakeModules>(engine.Agent(), calls));
    engine->ReplaceAliases(std::make_unique<FakeAliases>(engine.Agent(), calls));
    engine->SetQueueStoredFunction([this](const EMailAddr&, const EMailAddr& to, const MessageId& id, int32_t,
                                          int32_t) {
      queued.push_back({to.ToString(), id});
      return queueResult;
    });
  }
  // A job for local@host on the stored message, with a current host for its replies.
  std::unique_ptr<MailSession> Job(const char* local, const char* host = "test.example") {
    auto job = std::make_unique<MailSession>();
    job->id = message;
    job->receiver.Set(local, host);
    job->storedReceiver.Set(local, host);
    job->destDomain = host;
    job->AddDestHost();
    return job;
  }
  int32_t MailboxCount(const char* name) {
    int32_t id = 0;
    engine->PostOffice().ResolveUser(name, &id, nullptr);
    return engine->MailboxTable().CountUser(id);
  }
  static std::string LastReply(MailSession& job) {
    auto* host = job.CurrentHost();
    return host && !host->history.empty() ? std::to_string(host->history.back().code) + " " + host->history.back().text
                                          : "";
  }

  EngineFixture engine;
  Calls calls;
  std::vector<QueuedCopy> queued;
  int queueResult = 0;
  MessageId message = engine.StoreMessage();
};

TEST_F(DeliveryTest, ServicesAreAskedInOrderAndListsSkipTheAutoResponder) {
  struct Case {
    int lists, responder, documents, modules;
    std::vector<std::string> order;
    int status;
    int place = 1;  // the module's place: 0 taken, 1 no module, 2 none free
  } cases[] = {
      {1, 1, 1, 1, {"lists", "responder", "documents", "modules", "alias"}, 2},
      {0, 1, 1, 1, {"lists", "documents", "modules", "alias"}, 1},
      {1, 0, 1, 1, {"lists", "responder", "documents", "modules", "alias"}, 1},
      {1, 1, 1, 0, {"lists", "responder", "documents", "modules", "alias"}, 1},
      {0, 1, 0, 0, {"lists", "documents", "modules", "alias"}, 1},
      // The list stopped half way: tried again later, no other service sees the message.
      {-1, 0, 0, 0, {"lists"}, 7},
      // A module that failed: the delivery fails, unless another service took the message.
      {1, 1, 1, -1, {"lists", "responder", "documents", "modules"}, 8},
      {1, 1, 0, -1, {"lists", "responder", "documents", "modules", "alias"}, 1},
      // No place for the module: the job waits its turn before any service has seen it.
      {0, 0, 0, 0, {}, 10, 2},
      {1, 1, 1, 0, {"lists", "responder", "documents", "modules", "alias"}, 1, 0},
      // The stop ended the module: the job waits its turn, unless another service took the message.
      {1, 1, 1, 2, {"lists", "responder", "documents", "modules"}, 10, 0},
      {1, 1, 0, 2, {"lists", "responder", "documents", "modules", "alias"}, 1, 0},
  };
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  for (const Case& c : cases) {
    calls.order.clear();
    calls.lists = c.lists, calls.responder = c.responder, calls.documents = c.documents, calls.modules = c.modules;
    calls.place = c.place;
    auto job = Job("service-name");
    EXPECT_EQ(c.status, engine->DeliverLocally(*job));
    EXPECT_EQ(c.order, calls.order);
  }
}

// The destination domain decides, not the recipient's host: a relay host named by one of our
// domains brings the job to the local mailbox of its recipient's name.
TEST_F(DeliveryTest, DestinationDomainDecidesWhetherTheJobIsDeliveredHere) {
  ASSERT_EQ(0, engine.AddMailbox("plain", "pw"));
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  const struct {
    const char* host;
    const char* domain;
    int status;
    int32_t mailbox;
  } cases[] = {
      {"remote.example", "test.example", 1, 1},
      {"test.example", "remote.example", 0, 0},
      {"test.example", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    engine->PostOffice().RemoveMessage("plain", message);
    auto job = Job("plain", c.host);
    EXPECT_EQ(c.status, engine->DeliverIfLocal(c.domain, *job)) << c.host << " via " << (c.domain ? c.domain : "none");
    EXPECT_EQ(c.mailbox, MailboxCount("plain")) << c.host;
  }
}

TEST_F(DeliveryTest, BlankLocalPartIsRefusedWithItsReply) {
  auto job = Job("");
  EXPECT_EQ(2, engine->DeliverLocally(*job));
  EXPECT_EQ("553 Requested action not taken: mailbox name not allowed.", LastReply(*job));
  EXPECT_TRUE(calls.order.empty());
}

TEST_F(DeliveryTest, AliasRedirectsForAnotherRoundEvenAfterAServiceHandledIt) {
  calls.aliasName = "sales";
  calls.aliasLocal = "bob";
  calls.aliasHost = "remote.example";
  calls.modules = 0;
  auto job = Job("sales");
  EXPECT_EQ(4, engine->DeliverLocally(*job));
  EXPECT_EQ("bob@remote.example", job->receiver.ToString());
}

TEST_F(DeliveryTest, AccountFlagsDecideMailboxForwardOrNothing) {
  ASSERT_EQ(0, engine.AddMailbox("plain", "pw"));
  ASSERT_EQ(0, engine.AddMailbox("off", "pw", kUserDisabled));
  ASSERT_EQ(0, engine.AddMailbox("away", "pw", kUserForward, "far", "remote.example"));

  auto plain = Job("Plain");
  EXPECT_EQ(1, engine->DeliverLocally(*plain));
  EXPECT_EQ(1, MailboxCount("plain"));

  auto off = Job("off");
  EXPECT_EQ(2, engine->DeliverLocally(*off));
  EXPECT_EQ(0, MailboxCount("off"));

  // A disabled account counts as unknown for the postmaster rule.
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 1; });
  auto offRedirected = Job("off");
  EXPECT_EQ(4, engine->DeliverLocally(*offRedirected));
  EXPECT_EQ("postmaster@test.example", offRedirected->receiver.ToString());
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });

  auto away = Job("away");
  EXPECT_EQ(4, engine->DeliverLocally(*away));
  EXPECT_EQ("far@remote.example", away->receiver.ToString());
  EXPECT_EQ(0, MailboxCount("away"));
  EXPECT_TRUE(queued.empty());
}

TEST_F(DeliveryTest, ForwardAndKeepQueuesTheCopyOnceAcrossRetries) {
  ASSERT_EQ(0, engine.AddMailbox("both", "pw", kUserForwardKeep, "copy", "remote.example"));
  auto job = Job("both");
  EXPECT_EQ(1, engine->DeliverLocally(*job));
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ("copy@remote.example", queued[0].to);
  EXPECT_EQ(message, queued[0].id);
  EXPECT_EQ(1, MailboxCount("both"));
  EXPECT_TRUE(job->sendFlags & VirtualAgent::kForwardCopyQueued);

  // The same job tried again (after a failure of the mailbox write) queues no second copy.
  engine->PostOffice().RemoveMessage("both", message);
  EXPECT_EQ(1, engine->DeliverLocally(*job));
  EXPECT_EQ(1u, queued.size());
}

// The copy is queued with the mailbox entry or not at all: when it cannot be queued, nothing is
// added and the job is tried again later, message and copy together.
TEST_F(DeliveryTest, ForwardCopyThatCannotBeQueuedIsTriedAgainNextTime) {
  ASSERT_EQ(0, engine.AddMailbox("both", "pw", kUserForwardKeep, "copy", "remote.example"));
  queueResult = -1;
  auto job = Job("both");
  EXPECT_EQ(7, engine->DeliverLocally(*job));
  EXPECT_FALSE(job->sendFlags & VirtualAgent::kForwardCopyQueued);
  EXPECT_EQ(0, MailboxCount("both"));
  queueResult = 0;
  EXPECT_EQ(1, engine->DeliverLocally(*job));
  EXPECT_EQ(1, MailboxCount("both"));
  EXPECT_EQ(2u, queued.size());
  EXPECT_TRUE(job->sendFlags & VirtualAgent::kForwardCopyQueued);
}

TEST_F(DeliveryTest, OverQuotaIsAMailboxError) {
  ASSERT_EQ(0, engine.AddMailbox("small", "pw"));
  ASSERT_EQ(0, engine->Accounts().SetMaxSize("small", 10));
  auto job = Job("small");
  EXPECT_EQ(8, engine->DeliverLocally(*job));
  EXPECT_EQ(0, LastReply(*job).rfind("552 ", 0));
}

TEST_F(DeliveryTest, UnknownNamesGoToThePostmasterOnce) {
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 1; });
  auto job = Job("nobody");
  EXPECT_EQ(4, engine->DeliverLocally(*job));
  EXPECT_EQ("postmaster@test.example", job->receiver.ToString());
  EXPECT_EQ(1u, job->sendFlags & 1);
  // Second round: the postmaster address has no mailbox either, so the job is refused.
  EXPECT_EQ(2, engine->DeliverLocally(*job));

  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  auto plain = Job("nobody");
  EXPECT_EQ(2, engine->DeliverLocally(*plain));
}

TEST_F(DeliveryTest, PostmasterWithoutAccountReachesThePostmasterMailboxOrIsRefused) {
  // The postmaster address names an account: "postmaster" mail is sent on to it.
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    ReplaceWithDup(&p.PostMasterUser, "admin");
    ReplaceWithDup(&p.PostMasterHost, "test.example");
    p.PostmasterAddress.Set("admin", "test.example");
  });
  ASSERT_EQ(0, engine.AddMailbox("admin", "pw"));
  for (const char* name : {"postmaster", "MAILER-DAEMON"}) {
    auto job = Job(name);
    EXPECT_EQ(4, engine->DeliverLocally(*job)) << name;
    EXPECT_EQ("admin@test.example", job->receiver.ToString());
    EXPECT_EQ(1, engine->DeliverLocally(*job)) << name;
  }
  EXPECT_EQ(1, MailboxCount("admin"));  // both jobs carry one message: the mailbox holds it once

  // The postmaster address is the name itself and has no account: refused, never a silent drop.
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    ReplaceWithDup(&p.PostMasterUser, "postmaster");
    p.PostmasterAddress.Set("postmaster", "test.example");
  });
  auto self = Job("postmaster");
  EXPECT_EQ(2, engine->DeliverLocally(*self));

  // A postmaster account of its own takes the mail directly.
  ASSERT_EQ(0, engine.AddMailbox("postmaster", "pw"));
  auto direct = Job("postmaster");
  EXPECT_EQ(1, engine->DeliverLocally(*direct));
  EXPECT_EQ(1, MailboxCount("postmaster"));
}

// ---- list files ----

// The classified domains read from the file, and what a save writes back: the entries of the lines
// understood, then every other line as it stood (a note, a line without a comma, a class value that is
// no number, a blank domain, a domain listed before, a long line read in two pieces), each named in
// the trace: no save loses a line the operator wrote, and the file read again gives the same list and
// the same file.
TEST(VirtualAgentListFileTest, ClassifiedDomainsKeepEveryLineTheyDoNotUse) {
  EngineFixture engine;
  const std::string path = DBFolder + "ClassifiedDomains.list";
  // The comma of this line lies beyond the first piece of 1022 characters; the first piece of the
  // next one is a line of its own to a reader of pieces, but its line is used whole or not at all.
  const std::string longLine = std::string(1030, 'y') + ",long.example";
  const std::string longDomain = "5," + std::string(1030, 'z') + ".example";
  WriteFile(path,
            "64,relay.example.net\r\n"
            "  1 ,  trusted.example  \r\n"
            "a note\r\n"
            "64 typo.test\r\n"
            "\r\n"
            "   \t\r\n"
            "3,   \r\n"
            "2,dup.example\r\n"
            "1,dup.example\r\n"
            "abc,zero.example\n"
            "12x,mixed.example\r\n" +
                longLine + "\r\n" + longDomain + "\r\n");
  TraceCapture trace;
  ASSERT_EQ(0, engine->LoadClassifiedDomains());
  DomainNameArchive& a = engine->ClassifiedDomains();
  uint32_t v = 99;
  EXPECT_TRUE(a.Find("relay.example.net", &v) && v == 64);
  EXPECT_TRUE(a.Find("trusted.example", &v) && v == 1);
  EXPECT_TRUE(a.Find("dup.example", &v) && v == 2);  // the first value stays
  EXPECT_EQ(3u, a.Count());  // no value made of "abc" or "12x", no "typo.test"
  const struct {
    int line;
    const char* why;
    std::string text;
  } kept[] = {
      {3, "it has no comma", "a note"},
      {4, "it has no comma", "64 typo.test"},
      {7, "its domain is blank", "3,   "},
      {9, "its domain is listed before", "1,dup.example"},
      {10, "its class value is not a number", "abc,zero.example"},
      {11, "its class value is not a number", "12x,mixed.example"},
      {12, "it has no comma", longLine},
      {13, "it has no comma", longDomain},
  };
  std::string written = "2,dup.example\r\n64,relay.example.net\r\n1,trusted.example\r\n";
  for (const auto& k : kept) {
    const std::string shown = k.text.size() > 200 ? k.text.substr(0, 200) + "..." : k.text;
    EXPECT_EQ(1, trace.Count(path + ", line " + std::to_string(k.line) + ", is not used (" + k.why +
                             ") and stays in the file as it is: " + shown))
        << k.line;
    written += k.text + "\r\n";
  }

  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(0, engine->SaveClassifiedDomains()) << round;
    EXPECT_EQ(written, FileText(path)) << round;
    ASSERT_EQ(0, engine->LoadClassifiedDomains()) << round;
    EXPECT_EQ(3u, a.Count()) << round;
  }
}

// The same for the header rules: a line without a comma and a field that is no number are not used,
// and are written back as they stood after the rules.
TEST(VirtualAgentListFileTest, HeaderRulesKeepEveryLineTheyDoNotUse) {
  EngineFixture engine;
  const std::string path = DBFolder + "RegularExpressions.list";
  // Longer than a piece of 2046 characters, its first piece understood: not used, kept whole.
  const std::u16string longRule = u"3," + std::u16string(3000, u'r');
  WriteFile(path, Utf16le(u"3,^Buy now\r\n"
                          u" 0 ,  spam@example\\.com  \r\n"
                          u"no comma\r\n"
                          u"\r\n"
                          u"4,\u00e4\u00f6 \u4e2d\r\n"
                          u"x,plain\r\n" +
                          longRule + u"\r\n"));
  engine->Content().HeaderRules().AddRule(1, u"replaced");
  TraceCapture trace;
  ASSERT_EQ(0, engine->LoadHeaderRules());
  const std::vector<HeaderRule> expected = {{3, u"^Buy now"}, {0, u"spam@example\\.com"}, {4, u"\u00e4\u00f6 \u4e2d"}};
  EXPECT_EQ(expected, engine->Content().HeaderRules().Rules());
  EXPECT_EQ(1, trace.Count(path + ", line 3, is not used (it has no comma) and stays in the file as it is: no comma"));
  EXPECT_EQ(1, trace.Count(path + ", line 6, is not used (its field is not a number) and stays in the file as it is: "
                                  "x,plain"));

  EXPECT_EQ(1,
            trace.Count(path + ", line 7, is not used (it has no comma) and stays in the file as it is: 3," +
                        std::string(198, 'r') + "..."));
  const std::string written = Utf16le(
      u"3,^Buy now\r\n0,spam@example\\.com\r\n4,\u00e4\u00f6 \u4e2d\r\n"
      u"no comma\r\nx,plain\r\n" +
      longRule + u"\r\n");
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(0, engine->SaveHeaderRules()) << round;
    EXPECT_EQ(written, FileText(path)) << round;
    ASSERT_EQ(0, engine->LoadHeaderRules()) << round;
    EXPECT_EQ(expected, engine->Content().HeaderRules().Rules()) << round;
  }
}

// A rules file of an odd number of bytes ends in half a character: it is not read whole. The lines
// before the last are used, the last (which the half character ends) is not, and the start's save
// leaves the file as it is, its last byte with it; an administration change replaces it, keeping the
// text of that line.
TEST(VirtualAgentListFileTest, AHeaderRulesFileEndingInHalfACharacterIsNotWrittenOver) {
  EngineFixture engine;
  const std::string path = DBFolder + "RegularExpressions.list";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<HeaderRule> used;
    int lastLine;
    std::string shown;  // the last line as named in the trace
    std::string changed;  // the file after an administration change to the rule 5,new
  } cases[] = {
      {"a last line", Utf16le(u"3,^Buy now\r\n1,tai") + "l", {{3, u"^Buy now"}}, 2, "1,tai",
       Utf16le(u"5,new\r\n1,tai\r\n")},
      {"after the last line end", Utf16le(u"3,^Buy now\r\n") + "x", {{3, u"^Buy now"}}, 2, "",
       Utf16le(u"5,new\r\n")},
      {"one byte", "1", {}, 1, "", Utf16le(u"5,new\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, c.bytes);
    TraceCapture trace;
    EXPECT_EQ(0, engine->LoadHeaderRules());
    EXPECT_EQ(c.used, engine->Content().HeaderRules().Rules());
    EXPECT_EQ(1, trace.Count(path + ", line " + std::to_string(c.lastLine) +
                             ", is not used (it ends in half a character: the file holds an odd number of bytes, "
                             "and is not written over until the list is changed) and stays in the file as it is: " +
                             c.shown));
    ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));
    EXPECT_EQ(c.bytes, FileText(path));
    ASSERT_EQ(0, engine->ChangeHeaderRules({{5, u"new"}}));
    EXPECT_EQ(c.changed, FileText(path));
  }
}

// A list file that is there but cannot be read leaves its list as it was, and the start's save leaves
// the file as it is; an administration change replaces it.
TEST(VirtualAgentListFileTest, AListFileThatCannotBeReadIsNotWrittenOver) {
  EngineFixture engine;
  const std::string target = engine.MailPath() + "elsewhere";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  for (const char* file : {"ClassifiedDomains.list", "RegularExpressions.list"}) {
    std::remove((DBFolder + file).c_str());
    ASSERT_EQ(0, ::symlink(target.c_str(), (DBFolder + file).c_str()));  // read: "Is a directory"
  }
  {
    AutoWriteLock hold(engine->ClassifiedDomains());
    engine->ClassifiedDomains().Add("kept.example", 2);
  }
  TraceCapture trace;
  EXPECT_EQ(-1, engine->LoadClassifiedDomains());
  EXPECT_EQ(-1, engine->LoadHeaderRules());
  EXPECT_EQ(1u, engine->ClassifiedDomains().Count());
  EXPECT_EQ(1, trace.Count("Cannot read " + DBFolder + "ClassifiedDomains.list (" + std::strerror(EISDIR) +
                           "): its list is not used until the file can be read (it is tried again every minute), "
                           "and the file stays as it is until the list is changed"));
  ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));
  struct stat st {};
  for (const char* file : {"ClassifiedDomains.list", "RegularExpressions.list"})
    EXPECT_TRUE(::lstat((DBFolder + file).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << file;
  DomainNameArchive domains;
  domains.Add("new.example", 1);
  ASSERT_EQ(0, engine->ChangeClassifiedDomains(domains));
  EXPECT_EQ("1,new.example\r\n", FileText(DBFolder + "ClassifiedDomains.list"));
}

TEST(VirtualAgentListFileTest, MissingListFilesLeaveTheListsAsTheyWere) {
  EngineFixture engine;
  {
    AutoWriteLock hold(engine->ClassifiedDomains());
    engine->ClassifiedDomains().Add("kept.example", 2);
  }
  engine->Content().HeaderRules().AddRule(3, u"kept");
  std::remove((DBFolder + "ClassifiedDomains.list").c_str());
  std::remove((DBFolder + "RegularExpressions.list").c_str());
  EXPECT_EQ(-1, engine->LoadClassifiedDomains());
  EXPECT_EQ(-1, engine->LoadHeaderRules());
  EXPECT_EQ(1u, engine->ClassifiedDomains().Count());
  EXPECT_EQ(1u, engine->Content().HeaderRules().Count());
}

// A rules file that is there but cannot be read leaves the rules unknown: mail they check is refused
// for now (451), said in the trace and the system log, until the rules are changed; a missing file
// (a new site) is no rules.
TEST(VirtualAgentListFileTest, AnUnreadableRulesFileRefusesMailForNow) {
  EngineFixture engine;
  const std::string message = engine.MailPath() + "message.eml";
  WriteFile(message, "From: a@b.test\r\nSubject: hello\r\n\r\nbody\r\n.\r\n");
  const std::string rules = DBFolder + "RegularExpressions.list";
  const std::string target = engine.MailPath() + "elsewhere";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  std::remove(rules.c_str());
  ASSERT_EQ(-1, engine->LoadHeaderRules());
  EXPECT_EQ(200, engine->Content().CheckHeaderRulesFile(message.c_str())) << "no file: no rules";

  ASSERT_EQ(0, ::symlink(target.c_str(), rules.c_str()));  // read: "Is a directory"
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  SyslogClient::SetSocketPath(sink.path());
  OpenEventSource("Quorvex");
  TraceCapture trace;
  EXPECT_EQ(-1, engine->LoadHeaderRules());
  CloseEventSource();
  SyslogClient::SetSocketPath("");
  const std::string why = "Mail that the header rules check is refused for now (451) until " + rules +
                          " can be read or the rules are changed";
  EXPECT_EQ(1, trace.Count(why));
  bool logged = false;
  while (auto datagram = sink.Receive(1000)) logged = logged || datagram->find(why) != std::string::npos;
  EXPECT_TRUE(logged);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(451, engine->Content().CheckHeaderRulesFile(message.c_str())) << round;
    EXPECT_EQ(451, engine->Content().CheckHeaderRulesFile(message.c_str(), [] { return true; })) << round;
  }
  EXPECT_EQ(4, trace.Count("Header rules cannot be checked (cannot read " + rules + ": " + std::strerror(EISDIR) +
                           "); refused for now"));

  // The start's save leaves the file; an administration change writes the rules and they are known.
  ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));
  EXPECT_EQ(451, engine->Content().CheckHeaderRulesFile(message.c_str()));
  ASSERT_EQ(0, ::unlink(rules.c_str()));
  ASSERT_EQ(0, engine->ChangeHeaderRules({{3, u"hello"}}));
  EXPECT_EQ(521, engine->Content().CheckHeaderRulesFile(message.c_str()));
  ASSERT_EQ(0, engine->LoadHeaderRules());
  EXPECT_EQ(521, engine->Content().CheckHeaderRulesFile(message.c_str()));
}

// A message to check, and both list files made unreadable: each a link to a folder ("Is a directory").
static void MakeListFilesUnreadable(EngineFixture& engine, std::string& message, std::string& rules, std::string& domains) {
  message = engine.MailPath() + "message.eml";
  WriteFile(message, "From: a@b.test\r\nSubject: hello\r\n\r\nbody\r\n.\r\n");
  const std::string target = engine.MailPath() + "elsewhere";
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  rules = DBFolder + "RegularExpressions.list";
  domains = DBFolder + "ClassifiedDomains.list";
  for (const std::string& file : {rules, domains}) {
    std::remove(file.c_str());
    ASSERT_EQ(0, ::symlink(target.c_str(), file.c_str()));
  }
}

// A list file that cannot be read for a while (at the start, or at a load): the scheduler tries it
// again every minute, so the rules and the classified domains come back by themselves once it can be
// read, saying so; the failures in between are not said again.
TEST(VirtualAgentListFileTest, AListFileUnreadableForAWhileComesBackByItself) {
  EngineFixture engine;
  std::string message, rules, domains;
  MakeListFilesUnreadable(engine, message, rules, domains);
  if (::testing::Test::HasFatalFailure()) return;
  TraceCapture trace;
  EXPECT_EQ(-1, engine->LoadHeaderRules());
  EXPECT_EQ(-1, engine->LoadClassifiedDomains());
  SmartRef<BackgroundSchedular> scheduler(new BackgroundSchedular(engine.Agent()));
  scheduler->RunDueJobs(5, 3600);
  scheduler->RunDueJobs(66, 3600);  // still unreadable: tried, not said again
  EXPECT_EQ(451, engine->Content().CheckHeaderRulesFile(message.c_str()));
  EXPECT_EQ(0u, engine->ClassifiedDomains().Count());
  for (const std::string& file : {rules, domains}) {
    EXPECT_EQ(1, trace.Count("Cannot read " + file + " (" + std::strerror(EISDIR) +
                             "): its list is not used until the file can be read (it is tried again every minute), "
                             "and the file stays as it is until the list is changed"))
        << file;
    ASSERT_EQ(0, ::unlink(file.c_str()));
  }
  WriteFile(domains, "3,spam.example\r\n");
  std::string ruleBytes;
  for (char c : std::string("3,hello\r\n")) ruleBytes += std::string{c, '\0'};
  WriteFile(rules, ruleBytes);
  scheduler->RunDueJobs(127, 3600);
  EXPECT_EQ(521, engine->Content().CheckHeaderRulesFile(message.c_str()));
  EXPECT_EQ(1u, engine->ClassifiedDomains().Count());
  EXPECT_EQ(1, trace.Count(rules + " is read again: its list is used"));
  EXPECT_EQ(1, trace.Count(domains + " is read again: its list is used"));
}

// A list file that cannot be read and is then taken away is a missing file: the lists are used as they
// stand (no header rules: mail is no longer refused for now), said once, and no longer tried.
TEST(VirtualAgentListFileTest, AnUnreadableListFileTakenAwayIsAMissingOne) {
  EngineFixture engine;
  std::string message, rules, domains;
  MakeListFilesUnreadable(engine, message, rules, domains);
  if (::testing::Test::HasFatalFailure()) return;
  TraceCapture trace;
  EXPECT_EQ(-1, engine->LoadHeaderRules());
  EXPECT_EQ(-1, engine->LoadClassifiedDomains());
  EXPECT_EQ(451, engine->Content().CheckHeaderRulesFile(message.c_str()));
  for (const std::string& file : {rules, domains}) ASSERT_EQ(0, ::unlink(file.c_str()));
  SmartRef<BackgroundSchedular> scheduler(new BackgroundSchedular(engine.Agent()));
  scheduler->RunDueJobs(5, 3600);
  scheduler->RunDueJobs(66, 3600);
  EXPECT_EQ(200, engine->Content().CheckHeaderRulesFile(message.c_str()));
  for (const std::string& file : {rules, domains})
    EXPECT_EQ(1, trace.Count(file + " is no longer there: its list is used as it stands")) << file;
  // The next save writes the files again.
  ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));
  struct stat st;
  EXPECT_EQ(0, ::stat(rules.c_str(), &st));
  EXPECT_EQ(0, ::stat(domains.c_str(), &st));
}

// A save that fails part-way (the disk fills up) leaves the old file whole and nothing beside it; the
// next save that can write replaces it.
TEST(VirtualAgentListFileTest, AFailedSaveLeavesTheOldFileWhole) {
  EngineFixture engine;
  VirtualAgent& site = engine.Agent();
  auto addDomain = [&site](const char* name, uint32_t value) {
    AutoWriteLock hold(site.ClassifiedDomains());
    site.ClassifiedDomains().Add(name, value);
  };
  struct {
    const char* file;
    std::function<void()> change;  // what the new file would hold
    std::function<int()> save;
  } cases[] = {
      {"ClassifiedDomains.list", [&] { addDomain("more.example", 1); },
       [&] { return site.SaveClassifiedDomains(); }},
      {"RegularExpressions.list", [&] { site.Content().HeaderRules().AddRule(3, u"more-rule"); },
       [&] { return site.SaveHeaderRules(); }},
  };
  addDomain("relay.example.net", 64);
  site.Content().HeaderRules().AddRule(2, u"old-rule");
  for (const auto& c : cases) {
    const std::string path = DBFolder + c.file;
    ASSERT_EQ(0, c.save()) << c.file;
    const std::string old = FileText(path);
    ASSERT_GT(old.size(), 8u);
    c.change();
    {
      // The disk is full after the first 8 bytes of the new file.
      size_t room = 8;
      ScopedFileWriteHook disk([&room](const std::string&, int fd, const void* data, size_t size) -> ssize_t {
        if (room == 0) {
          errno = ENOSPC;
          return -1;
        }
        const ssize_t n = ::write(fd, data, std::min(size, room));
        if (n > 0) room -= size_t(n);
        return n;
      });
      TraceCapture trace;
      EXPECT_EQ(-1, c.save()) << c.file;
      EXPECT_EQ(old, FileText(path)) << c.file;
      EXPECT_EQ(1, trace.Count("Cannot write " + path + " (" + std::strerror(ENOSPC) + ")")) << c.file;
      std::vector<std::string> entries;
      for (const auto& entry : std::filesystem::directory_iterator(DBFolder))
        if (entry.path().filename().string().rfind(c.file, 0) == 0) entries.push_back(entry.path().filename());
      EXPECT_EQ(std::vector<std::string>{c.file}, entries) << "no partial file left beside it";
    }
    ASSERT_EQ(0, c.save()) << c.file;
    EXPECT_NE(old, FileText(path)) << c.file;
  }
  EXPECT_EQ("1,more.example\r\n64,relay.example.net\r\n", FileText(DBFolder + "ClassifiedDomains.list"));
  EXPECT_EQ(Utf16le(u"2,old-rule\r\n3,more-rule\r\n"), FileText(DBFolder + "RegularExpressions.list"));
}

TEST(VirtualAgentListFileTest, SaveAndLoadSettingsCarryListsThroughTheKey) {
  EngineFixture engine;
  IPFilterList pop3;
  IPRange range;
  range.Set(0x7F000001u, 0x7F0000FFu);
  pop3.Add(range);
  engine->POP3Filter().Assign(pop3);
  {
    AutoWriteLock hold(engine->ClassifiedDomains());
    engine->ClassifiedDomains().Add("relay.example.net", 64);
  }
  engine->Content().HeaderRules().AddRule(2, u"cc-rule");
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.IssueRate = 500; });
  ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));

  VirtualAgent fresh;
  ASSERT_EQ(0, fresh.LoadSettings(engine.SiteKey()));
  EXPECT_EQ(500, fresh.Settings()->IssueRate);
  EXPECT_TRUE(fresh.POP3Filter().Contains(0x7F000010u));
  uint32_t v = 0;
  EXPECT_TRUE(fresh.ClassifiedDomains().Find("relay.example.net", &v) && v == 64);
  EXPECT_EQ(1u, fresh.Content().HeaderRules().Count());
}

// A site value stored with another type than its own is never taken for something else: the site
// runs with the setting's default, says which value and why (trace and system log), and neither the
// start's save nor an administration change writes over it while the setting stays as it ran; a
// change that gives the setting another value stores it in its own type. A value that guards the
// site (an IP list, its Exclude flag, the administration password) refuses the start instead.
TEST(VirtualAgentHeldValuesTest, AValueOfAnotherTypeRunsAsTheDefaultAndStaysAsStored) {
  EngineFixture engine;
  const HKEY key = engine.SiteKey();
  const struct {
    const char* name;
    const char* text;  // stored as REG_SZ
    const char* type;  // its own type
    const char* refusal;  // what the refusal says it decides; null: run with the default
  } wrong[] = {
      {"MaxMailSize", "5000000", "REG_DWORD", nullptr},
      {"ClassAFilter", "10.0.0.0-10.0.0.255", "REG_BINARY", "which peers are of the intranet class, which may relay"},
      {"ClassDFilterExclude", "0", "REG_DWORD",
       "whether ClassDFilter lists the peers in the class or those out of it"},
  };
  for (const auto& w : wrong) ASSERT_EQ(REG_OK, EngineFixture::WriteText(key, w.name, w.text));
  auto storedAsWritten = [key](const char* name, const char* text) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    return RegQueryValue(key, name, &type, data) == REG_OK && type == REG_SZ &&
           std::string(data.begin(), data.end()) == std::string(text) + '\0';
  };

  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  SyslogClient::SetSocketPath(sink.path());
  OpenEventSource("Quorvex");
  TraceCapture trace;
  VirtualAgent site;
  std::string refused;
  EXPECT_EQ(-1, site.LoadSettings(key, &refused));
  CloseEventSource();
  SyslogClient::SetSocketPath("");
  std::string refusals;
  for (const auto& w : wrong)
    if (w.refusal)
      refusals += std::string(refusals.empty() ? "" : "; ") + "Site value " + w.name + " of " + RegKeyPath(key) +
                  " is stored as REG_SZ, not as " + w.type + ": it decides " + w.refusal +
                  ", so the site does not start (store the value again in its own type and form)";
  EXPECT_EQ(refusals, refused);
  EXPECT_EQ(-1, site.Settings()->MaxMailSize);  // not 808464437
  EXPECT_TRUE(site.ClassAFilter().Contains(0xC0A80101u));   // the default ranges: 192.168.1.1
  EXPECT_FALSE(site.ClassAFilter().Contains(0x302E3031u));  // none made of the text's bytes
  EXPECT_EQ(4u, site.ClassAFilter().Count());
  EXPECT_TRUE(site.ClassDFilter().Exclude());
  std::vector<std::string> logged;
  while (auto datagram = sink.Receive(1000)) logged.push_back(*datagram);
  for (const auto& w : wrong) {
    const std::string line = std::string("Site value ") + w.name + " of " + RegKeyPath(key) +
                             " is stored as REG_SZ, not as " + w.type +
                             ": it is not used (the site runs with the setting's default) and stays as stored "
                             "until the setting is changed";
    if (w.refusal) {
      EXPECT_EQ(0, trace.Count(line)) << w.name;
      continue;
    }
    EXPECT_EQ(1, trace.Count(line)) << w.name;
    EXPECT_EQ(1, std::count_if(logged.begin(), logged.end(), [&line](const std::string& datagram) {
                return datagram.find(line) != std::string::npos;
              })) << w.name;
  }

  // The start's save, and administration changes that leave these settings as they run.
  ASSERT_EQ(0, site.SaveSettings(key));
  SmartRef<VirtualAgentParameters> params(new VirtualAgentParameters());
  params->CopyFrom(const_cast<VirtualAgentParameters*>(site.Settings().get()));
  params->IssueRate = 500;
  ASSERT_EQ(0, site.ChangeParameters(key, *params.Get()));
  IPFilterList lists[4];
  lists[0].Assign(site.POP3Filter());
  lists[1].Assign(site.ClassAFilter());
  lists[2].Assign(site.ClassBFilter());
  lists[3].Assign(site.ClassDFilter());
  IPRange range;
  range.Set(0xC6336401u, 0xC6336401u);
  lists[2].Add(range);
  ASSERT_EQ(0, site.ChangeIPFilterLists(key, lists));
  for (const auto& w : wrong) EXPECT_TRUE(storedAsWritten(w.name, w.text)) << w.name;
  uint32_t number = 0;
  EXPECT_EQ(0, SystemInfo::RegReadDword(key, "IssueRate", number));
  EXPECT_EQ(500u, number);

  // Changes that give them other values store those in their own types, and from then on they are
  // saved as any other.
  params->MaxMailSize = 2048;
  ASSERT_EQ(0, site.ChangeParameters(key, *params.Get()));
  lists[1].Reset();
  lists[1].Add(range);
  ASSERT_EQ(0, site.ChangeIPFilterLists(key, lists));
  ASSERT_EQ(0, site.SaveSettings(key));
  EXPECT_EQ(0, SystemInfo::RegReadDword(key, "MaxMailSize", number));
  EXPECT_EQ(2048u, number);
  std::vector<uint8_t> ranges;
  EXPECT_EQ(0, SystemInfo::RegReadBinary(key, "ClassAFilter", ranges));
  EXPECT_EQ(8u, ranges.size());
  EXPECT_TRUE(storedAsWritten("ClassDFilterExclude", "0"));  // still as it ran

  // Without its administration password the site does not start.
  ASSERT_EQ(REG_OK, EngineFixture::WriteText(key, "BrondelAdminPassword", "secret"));
  VirtualAgent next;
  EXPECT_EQ(-1, next.LoadSettings(key, &refused));
  EXPECT_EQ(0u, refused.find("Site value BrondelAdminPassword of " + RegKeyPath(key) +
                             " is stored as REG_SZ, not as REG_BINARY: without its administration password"))
      << refused;
}

// ---- disk space ----

TEST(VirtualAgentDiskTest, ThresholdAtExactEqualityIsNotFull) {
  EngineFixture engine;
  TraceCapture trace;
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.DiskFreespaceRatio = 500; });  // 5 %
  uint64_t available = 0, total = 0;
  engine->SetVolumeSpaceFunction([&](const char* path, uint64_t* a, uint64_t* t) {
    EXPECT_EQ(MailFolder, path);
    *a = available;
    *t = total;
    return 0;
  });
  struct Case {
    uint64_t available, total;
    bool full;
  } cases[] = {
      {500, 10000, false},
      {499, 10000, true},
      {5000, 100000, false},
      {4999, 100000, true},  // ratio 499.9 truncates to 499
      {uint64_t(1) << 62, uint64_t(1) << 63, false},  // huge volumes do not overflow
      {(uint64_t(1) << 63) / 1000, uint64_t(1) << 63, true},
  };
  for (const Case& c : cases) {
    available = c.available;
    total = c.total;
    engine->CheckDiskSpace();
    EXPECT_EQ(c.full, engine->IsDiskFull()) << c.available << "/" << c.total;
  }
  EXPECT_GE(trace.Count("Disk full (499)"), 1);
  // An unreadable volume changes nothing.
  engine->SetVolumeSpaceFunction([](const char*, uint64_t*, uint64_t*) { return -1; });
  engine->CheckDiskSpace();
  EXPECT_TRUE(engine->IsDiskFull());
}

// A disk that cannot be measured (an I/O error, or no size given) is neither taken for full nor for
// fine: the last state holds, and the failure is said once while it lasts, its end once.
TEST(VirtualAgentDiskTest, AFailedMeasureKeepsTheLastStateAndIsSaidOnce) {
  EngineFixture engine;
  TraceCapture trace;
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.DiskFreespaceRatio = 500; });
  int failure = 0;  // 0: measured; else the errno of a failed measure (-1: a size of 0)
  engine->SetVolumeSpaceFunction([&](const char*, uint64_t* a, uint64_t* t) {
    *a = 5000;
    *t = failure < 0 ? 0 : 10000;
    if (failure > 0) errno = failure;
    return failure > 0 ? -1 : 0;
  });
  const std::string failed =
      "The free-space check stopped working: the disk of " + MailFolder + " cannot be measured (";
  for (int round = 0; round < 2; ++round) {
    failure = round == 0 ? EIO : -1;
    for (int i = 0; i < 3; ++i) engine->CheckDiskSpace();
    EXPECT_FALSE(engine->IsDiskFull());
    failure = 0;
    engine->CheckDiskSpace();
    engine->CheckDiskSpace();
  }
  const std::string kept = "); mail is taken or refused as at the last check until it can";
  EXPECT_EQ(trace.Count(failed + std::strerror(EIO) + kept), 1);
  EXPECT_EQ(trace.Count(failed + "no size given" + kept), 1);
  EXPECT_EQ(trace.Count("The free-space check works again"), 2);
}

// ---- defaults and applied settings ----

TEST(VirtualAgentSettingsTest, SetDefaultsGivesTheServerDefaults) {
  EngineFixture engine;
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    p.SystemFlags = 0;
    ReplaceWithDup(&p.RemoveAttachmentFilter, "*.x");
  });
  engine->ClassAFilter().Reset();
  char savedName[sizeof LocalComputerName];
  std::memcpy(savedName, LocalComputerName, sizeof savedName);
  std::strcpy(LocalComputerName, "testhost");
  engine->SetDefaults();
  std::memcpy(LocalComputerName, savedName, sizeof savedName);
  auto s = engine->Settings();
  EXPECT_EQ(0xC91, s->SystemFlags);
  EXPECT_STREQ("testhost", s->LoginDomain);
  EXPECT_STREQ("testhost", s->AvailLoginDomain);
  EXPECT_STREQ("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr", s->RemoveAttachmentFilter);
  EXPECT_STREQ("*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr", s->ScanVirusFilter);
  std::vector<IPRange> ranges = engine->ClassAFilter().Ranges();
  std::sort(ranges.begin(), ranges.end(), [](const IPRange& a, const IPRange& b) { return a.first < b.first; });
  ASSERT_EQ(4u, ranges.size());
  const uint32_t expected[4][2] = {
      {0x0A000000u, 0x0AFFFFFFu}, {0x7F000000u, 0x7FFFFFFFu}, {0xAC100000u, 0xAC1FFFFFu}, {0xC0A80000u, 0xC0A8FFFFu}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i][0], ranges[i].first);
    EXPECT_EQ(uint64_t(expected[i][1]), ranges[i].End());
  }
}

TEST(VirtualAgentSettingsTest, ApplySettingsPushesValuesIntoTheParts) {
  EngineFixture engine;
  struct Case {
    int32_t issueRate;
    int32_t parallel;
  } cases[] = {{5, 1}, {12, 1}, {13, 1}, {25, 2}, {200, 16}, {1000, 80}, {5000, 80}};
  for (const Case& c : cases) {
    engine.ChangeSettings([&](VirtualAgentParameters& p) { p.IssueRate = c.issueRate; });
    EXPECT_EQ(c.parallel, engine->Robot().MaxSessions()) << c.issueRate;
    EXPECT_EQ(uint32_t(c.parallel), engine->Sender().Sessions()->Maximum()) << c.issueRate;
  }
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    ReplaceWithDup(&p.OutgoingSMTP, "smart.example");
    p.OutgoingSMTPPort = 2525;
    ReplaceWithDup(&p.RemoveAttachmentFilter, "*.exe;;*.Pif");
    p.RBLType = 1;
  });
  int32_t port = 0;
  EXPECT_EQ("smart.example", engine->Dialup().OutgoingServer(&port));
  EXPECT_EQ(2525, port);
  EXPECT_EQ((std::vector<std::string>{"*.EXE", "*.PIF"}), engine->Content().RemovePatterns());
  EXPECT_EQ(1u, engine->Blocklists().Active());
}

TEST(VirtualAgentSettingsTest, TrustDomainsAreWrittenFromOrTakenIntoTheClassPolicies) {
  EngineFixture engine;
  // After the load the setting holds the current policies: a count of 32 and the values.
  auto s = engine->Settings();
  ASSERT_NE(nullptr, s->TrustDomains);
  ASSERT_EQ(32, s->TrustDomains[0]);
  EXPECT_EQ(ClassPolicies.TrustDomains(), std::vector<uint16_t>(s->TrustDomains + 1, s->TrustDomains + 33));

  // A setting with 32 values becomes the policies.
  std::vector<uint16_t> values(33, 0);
  values[0] = 32;
  values[1] = 0x0201;  // class 0 flags, low word
  engine.ChangeSettings([&](VirtualAgentParameters& p) {
    std::free(p.TrustDomains);
    p.TrustDomains = static_cast<uint16_t*>(std::malloc(values.size() * sizeof(uint16_t)));
    std::copy(values.begin(), values.end(), p.TrustDomains);
  });
  EXPECT_EQ(0x0201u, ClassPolicies.Get(0).flags);
  SetDefaultClassPolicies();
}

TEST(VirtualAgentSettingsTest, SecretCopyNeedsAnExistingMailbox) {
  EngineFixture engine;
  ASSERT_EQ(0, engine.AddMailbox("archive", "pw"));
  auto set = [&](const char* mailbox) {
    engine.ChangeSettings([&](VirtualAgentParameters& p) {
      p.SystemFlags |= kSysFlagSecretCopy;
      ReplaceWithDup(&p.SecretCCmailbox, mailbox);
    });
  };
  set("archive");
  EXPECT_TRUE(engine->Settings()->SystemFlags & kSysFlagSecretCopy);
  EXPECT_STREQ("archive", engine->Settings()->SecretCCmailbox);
  set("missing");
  EXPECT_FALSE(engine->Settings()->SystemFlags & kSysFlagSecretCopy);
  EXPECT_EQ(nullptr, engine->Settings()->SecretCCmailbox);
}

TEST(VirtualAgentSettingsTest, SetParametersKeepsTheAdminPasswordAndOldSnapshotsStayValid) {
  EngineFixture engine;
  engine->SetAdminPassword("stored-digest");
  auto before = engine->Settings();
  VirtualAgentParameters other;
  ReplaceWithDup(&other.DomainName, "new.example");
  other.BrondelAdminPassword.Assign("other", 5);
  engine->SetParameters(other);
  auto after = engine->Settings();
  EXPECT_STREQ("new.example", after->DomainName);
  EXPECT_EQ(std::string("stored-digest"), std::string(after->BrondelAdminPassword.Text(),
                                                      after->BrondelAdminPassword.Length()));
  // A reader's snapshot keeps its texts after the replacement.
  EXPECT_STREQ("test.example", before->DomainName);
}

// An administration change that blanks DomainName (read off the link as "localhost") would have the
// site take its own domain for a remote one: it is refused and nothing changes, live or stored.
TEST(VirtualAgentSettingsTest, AChangeThatBlanksTheDomainIsRefused) {
  EngineFixture engine;
  ASSERT_EQ(0, engine->SaveSettings(engine.SiteKey()));
  ASSERT_FALSE(engine->IsRemoteHost("test.example"));
  for (const char* blank : {"", "   "}) {
    SCOPED_TRACE(std::string("[") + blank + "]");
    SmartRef<VirtualAgentParameters> params(new VirtualAgentParameters());
    params->CopyFrom(const_cast<VirtualAgentParameters*>(engine->Settings().get()));
    ReplaceWithDup(&params->DomainName, blank);
    params->IssueRate = 500;
    params->AfterRead();
    EXPECT_NE(0, engine->ChangeParameters(engine.SiteKey(), *params.Get()));
    EXPECT_STREQ("test.example", engine->Settings()->DomainName);
    EXPECT_NE(500, engine->Settings()->IssueRate);
    EXPECT_FALSE(engine->IsRemoteHost("test.example"));
    EXPECT_EQ("test.example", SystemInfo::RegReadText(engine.SiteKey(), "DomainName").value_or(""));
  }
  // Another domain is a change like any other.
  SmartRef<VirtualAgentParameters> params(new VirtualAgentParameters());
  params->CopyFrom(const_cast<VirtualAgentParameters*>(engine->Settings().get()));
  ReplaceWithDup(&params->DomainName, "other.example");
  EXPECT_EQ(0, engine->ChangeParameters(engine.SiteKey(), *params.Get()));
  EXPECT_STREQ("other.example", engine->Settings()->DomainName);
}

// ---- purge ----

// A purge that cannot delete every record of the message (here: its jobs' table cannot be written)
// deletes none of them and keeps the file, so that no record is left naming a file that is gone.
TEST(VirtualAgentPurgeTest, APurgeThatCannotDeleteEveryRecordChangesNothing) {
  EngineFixture engine;
  ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
  const MessageId id = engine.StoreMessage();
  ASSERT_EQ(0, engine->PostOffice().DeliverToMailbox("alice", id, nullptr, true));
  ASSERT_EQ(0, engine->OutboundTable().AddJob(id, 0, EMailAddr("a", "b.example"), EMailAddr("c", "d.example"),
                                              0, 0, nullptr, 4));
  const std::string database = XbaseEngine::DatabaseFileFor(engine->OutboundTable().TablePath());
  const std::string table = engine->OutboundTable().TableName();
  RunSql(database, "ALTER TABLE " + table + " RENAME TO hidden_jobs");
  EXPECT_EQ(-1, engine->PurgeMessage(id));
  RunSql(database, "ALTER TABLE hidden_jobs RENAME TO " + table);
  EXPECT_TRUE(TempSite::HasFile(id));
  EXPECT_EQ(1, engine->OutboundTable().CountPending());
  int32_t userId = 0;
  engine->PostOffice().ResolveUser("alice", &userId, nullptr);
  EXPECT_EQ(1, engine->MailboxTable().CountUser(userId));
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  EXPECT_EQ(0, engine->ArchiveTable().ReadItem(item.Get()));
  EXPECT_EQ(0, engine->PurgeMessage(id));
  EXPECT_FALSE(TempSite::HasFile(id));
}

TEST(VirtualAgentPurgeTest, PurgeRemovesEveryRecordAndTheFile) {
  EngineFixture engine;
  ASSERT_EQ(0, engine.AddMailbox("alice", "pw"));
  const MessageId id = engine.StoreMessage();
  const MessageId other = engine.StoreMessage();
  ASSERT_EQ(0, engine->PostOffice().DeliverToMailbox("alice", id, nullptr, true));
  ASSERT_EQ(0, engine->PostOffice().DeliverToMailbox("alice", other, nullptr, true));
  ASSERT_EQ(0, engine->OutboundTable().AddJob(id, 0, EMailAddr("a", "b.example"), EMailAddr("c", "d.example"), 0,
                                              0, nullptr, 4));
  ASSERT_TRUE(TempSite::HasFile(id));

  EXPECT_EQ(0, engine->PurgeMessage(id));
  EXPECT_FALSE(TempSite::HasFile(id));
  EXPECT_EQ(0, engine->OutboundTable().CountPending());
  int32_t userId = 0;
  engine->PostOffice().ResolveUser("alice", &userId, nullptr);
  EXPECT_EQ(1, engine->MailboxTable().CountUser(userId));
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  EXPECT_EQ(1, engine->ArchiveTable().ReadItem(item.Get()));
  item->SetId(other);
  EXPECT_EQ(0, engine->ArchiveTable().ReadItem(item.Get()));
  EXPECT_TRUE(TempSite::HasFile(other));
}

// ---- postmaster notices ----

TEST(VirtualAgentNoticeTest, NoticeIsStoredForThePostmasterOrNotAtAll) {
  EngineFixture engine;
  TraceCapture trace;
  ASSERT_FALSE(engine->Sender().WakePending());
  engine->NotifyPostmaster("Disk trouble", "The disk is nearly full.\r\n");
  EXPECT_EQ(1, trace.Count("Error notify to postmaster"));
  // The stored notice wakes the sender: an idle site sends it now, not at its next planned pass.
  EXPECT_TRUE(engine->Sender().WakePending());
  ASSERT_EQ(1, engine->OutboundTable().CountPending());
  MailSession job;
  ASSERT_EQ(0, engine->OutboundTable().TakeNext(job));
  EXPECT_EQ("postmaster@test.example", job.storedReceiver.ToString());
  EXPECT_EQ(1u, job.sendFlags & 1);
  EXPECT_EQ(2u, job.priority);
  EXPECT_TRUE(TempSite::HasFile(job.id));
  const std::string text = FileText(TempSite::FileOf(job.id));
  EXPECT_NE(std::string::npos, text.find("Subject: Disk trouble"));
  EXPECT_NE(std::string::npos, text.find("The disk is nearly full."));

  // Without a postmaster address nothing is written.
  engine.ChangeSettings([](VirtualAgentParameters& p) {
    p.PostmasterAddress.Clear();
    std::free(p.PostMasterUser);
    p.PostMasterUser = nullptr;
  });
  ASSERT_TRUE(engine->Settings()->PostmasterAddress.IsEmpty());
  engine->NotifyPostmaster("Again", "text");
  EXPECT_EQ(1, trace.Count("Error notify to postmaster"));
  EXPECT_EQ(0, engine->OutboundTable().CountPending());
}

// ---- POP3 session count ----

TEST(VirtualAgentPOP3Test, FirstSessionAfterAQuietTimeDropsEveryMailboxLock) {
  EngineFixture engine;
  POP3LoginControl& logins = engine->POP3Logins();
  auto locked = [&](int32_t key) {
    SmartRef<POP3_Session> session(logins.Find(key));
    return session.Get() != nullptr;
  };
  uint32_t cookie = 0;
  ASSERT_EQ(nullptr, logins.Lock(17, &cookie));  // newly locked, e.g. through COM MailboxLogin
  ASSERT_TRUE(locked(17));
  engine->BeginPOP3Session();
  EXPECT_FALSE(locked(17));
  EXPECT_EQ(1, engine->POP3SessionCount());

  ASSERT_EQ(nullptr, logins.Lock(18, &cookie));
  engine->BeginPOP3Session();  // another session is counted: locks stay
  EXPECT_TRUE(locked(18));
  EXPECT_EQ(2, engine->POP3SessionCount());

  engine->EndPOP3Session();
  engine->EndPOP3Session();
  engine->EndPOP3Session();  // a count below zero counts as no session
  EXPECT_EQ(-1, engine->POP3SessionCount());
  engine->BeginPOP3Session();
  EXPECT_FALSE(locked(18));
  EXPECT_EQ(1, engine->POP3SessionCount());
}

// ---- start and stop ----

TEST(VirtualAgentStartTest, FailedStartLeavesNoThreadRunning) {
  EngineFixture::Options options;
  // The one address entry names an address this machine does not have: no listener can start.
  options.writeKey = [](HKEY key) {
    const uint8_t entry[10] = {0x01, 0x02, 0x00, 0xC0, 0x19, 0x00, 0x6E, 0x00, 0x71, 0x09};  // 192.0.2.1
    RegSetValue(key, "Addresses", REG_BINARY, entry, sizeof entry);
  };
  EngineFixture engine(options);
  EXPECT_EQ(-1, engine->Start());
  EXPECT_FALSE(engine->IsStarted());
  EXPECT_FALSE(engine->Statistics().ServerSlotOpen());
  ThreadHandleRef statistics = engine->Statistics().ThreadHandle();
  EXPECT_TRUE(!statistics || statistics->Wait(0));
}

// ---- own addresses ----

TEST(VirtualAgentAddressTest, PrimaryAddressIsTheLowestAndZeroIsIgnored) {
  EngineFixture engine;
  EXPECT_FALSE(engine->PrimaryLocalAddress().has_value());
  engine->AddLocalAddress(0);
  EXPECT_FALSE(engine->PrimaryLocalAddress().has_value());
  engine->AddLocalAddress(0x7F000002u);
  engine->AddLocalAddress(0x0A000001u);
  EXPECT_EQ(0x0A000001u, engine->PrimaryLocalAddress().value());
  EXPECT_TRUE(engine->IsLocalAddress(0x7F000002u));
  EXPECT_FALSE(engine->IsLocalAddress(0x7F000003u));
}

}  // namespace
