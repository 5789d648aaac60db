// The console's connection record against a scripted administration server: the once-per-session
// caches, the save order of the IP lists and the classified domains, failures and their messages, the
// record's settings helpers, and the client's own time-out against a stalled server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "brondel/FakeAdminServer.h"

namespace {

using namespace fake_admin;

// Keeps depth as the nesting of open waits, raised by BeginWait and lowered by EndWait. Keeps
// errors as each ShowError pair of text id and caption id, in the order shown, with 0 where no
// caption is given.
struct RecordingFeedback : ConsoleFeedback {
  void BeginWait() override { ++depth; }
  void EndWait() override { --depth; }
  void ShowError(int textId, int captionId) override { errors.push_back({textId, captionId}); }
  int depth = 0;
  std::vector<std::pair<int, int>> errors;
};

// feedback is declared before record so that it is built before the record that keeps its address
// and is destroyed after it.
class ControlRecordTest : public ::testing::Test {
 protected:
  // Connects the record to the fake server; the result of ServerStub::Connect.
  int Connect(FakeAdminServer& server, const char* password = "secret") {
    // The record owns the stub from here on. The returned raw pointer is only used to log in.
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(kLinkKey));
    return stub->Connect(server.address().c_str(), password);
  }
  // A nonzero depth means some BeginWait had no matching EndWait, whichever path the test took.
  void TearDown() override { EXPECT_EQ(feedback.depth, 0) << "wait cursor left on"; }

  RecordingFeedback feedback;
  ControlRecord record{&feedback};
};

// Four IP lists: POP3 with one range, the class lists empty (class D excluding).
const std::vector<uint8_t> kIpLists =
    Cat({{0}, U32(1), U32(0x0A000000), U32(255), {0}, U32(0), {0}, U32(0), {1}, U32(0)});
// Holds a count of 1, then one domain with its class value 1, which Find("example.org") later
// returns.
const std::vector<uint8_t> kDomains = Cat({U32(1), Text("example.org"), U32(1)});

// Each handler answers one command code and returns whether its send succeeded. Returning false
// ends the exchange.
bool SendIpLists(RawConnection& peer) { return peer.Send(kIpLists); }
bool SendDomains(RawConnection& peer) { return peer.Send(kDomains); }
bool SendRules(RawConnection& peer) { return peer.Send(Cat({U32(1), {3}, Wide(u"^Buy now")})); }
bool SendDialup(RawConnection& peer) { return peer.Send(Cat({U32(1), U32(2), Text("isp"), Text("backup")})); }

TEST_F(ControlRecordTest, CachesAreFetchedOncePerSession) {
  // Going by the joined code lists, LoadFilters sends 110 and then 112, LoadHeaderRules sends 114,
  // and LoadDialupEntries sends 73.
  const std::map<uint16_t, FakeAdminServer::Handler> handlers = {
      {110, SendIpLists}, {112, SendDomains}, {114, SendRules}, {73, SendDialup}};
  {
    FakeAdminServer server(handlers);
    ASSERT_EQ(Connect(server), 0);
    // The loads return false on success. In the second round nothing goes out again, which is why
    // each code appears only once in the list at Join.
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(record.LoadFilters()) << round;
      EXPECT_FALSE(record.LoadHeaderRules()) << round;
      EXPECT_FALSE(record.LoadDialupEntries()) << round;
    }
    EXPECT_EQ(record.Pop3List().Count(), 1u);
    EXPECT_TRUE(record.ClassDList().Exclude());
    uint32_t value = 0;
    EXPECT_TRUE(record.ClassifiedDomains().Find("example.org", &value));
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(record.HeaderRules().size(), 1u);
    EXPECT_EQ(record.HeaderRules()[0].field, 3);
    EXPECT_EQ(record.HeaderRules()[0].pattern, u"^Buy now");
    EXPECT_EQ(record.DialupEntriesListed(), 1);
    EXPECT_EQ(record.DialupEntries(), (std::vector<std::string>{"isp", "backup"}));
    record.Disconnect();
    // Join returns the codes the server received, in order. kEndSession comes from Disconnect.
    EXPECT_EQ(server.Join(), (std::vector<uint16_t>{110, 112, 114, 73, kEndSession}));
  }
  // Disconnect forgot the caches: the next session fetches again.
  EXPECT_EQ(record.Pop3List().Count(), 0u);
  EXPECT_TRUE(record.HeaderRules().empty());
  // In the second session LoadDialupEntries is not called, so 73 is missing from its list.
  FakeAdminServer again(handlers);
  ASSERT_EQ(Connect(again), 0);
  EXPECT_FALSE(record.LoadFilters());
  EXPECT_FALSE(record.LoadHeaderRules());
  record.Disconnect();
  EXPECT_EQ(again.Join(), (std::vector<uint16_t>{110, 112, 114, kEndSession}));
  EXPECT_TRUE(feedback.errors.empty());
}

// SaveFilters sends 111 with the IP lists, and sends 113 with the domains only after 111 is
// answered with 0.
TEST_F(ControlRecordTest, SaveFiltersSendsTheIpListsBeforeTheClassifiedDomains) {
  // What the console sends for one POP3 range and one classified domain (new lists exclude).
  const std::vector<uint8_t> lists =
      Cat({{1}, U32(1), U32(0xC0A80000), U32(0), {1}, U32(0), {1}, U32(0), {1}, U32(0)});
  // The value 2 matches the Add below. lists and domains are the exact bytes the handlers must
  // read.
  const std::vector<uint8_t> domains = Cat({U32(1), Text("a.test"), U32(2)});
  // kTaken answers 0, kRefused answers 1, and kDropped closes without answering.
  enum Reply { kTaken, kRefused, kDropped };
  struct Case {
    Reply ipReply;
    std::vector<uint16_t> codes;
    bool failed;
  } cases[] = {
      {kTaken, {111, 113, kEndSession}, false},
      {kRefused, {111, kEndSession}, true},
      {kDropped, {111}, true},
  };
  // Traced per case: kTaken gives 111, 113 and the end of the session. kRefused stops after 111
  // but still ends the session. kDropped gives only 111, because the link is gone when Disconnect
  // runs.
  for (const Case& c : cases) {
    std::vector<uint8_t> gotLists, gotDomains;
    FakeAdminServer server({{111,
                             [&](RawConnection& peer) {
                               gotLists = peer.Read(lists.size());
                               if (c.ipReply == kDropped) return false;
                               return peer.SendU16(c.ipReply == kTaken ? 0 : 1);
                             }},
                            {113, [&](RawConnection& peer) {
                               gotDomains = peer.Read(domains.size());
                               return peer.SendU16(0);
                             }}});
    feedback.errors.clear();
    ASSERT_EQ(Connect(server), 0);
    record.Pop3List().Add(IPRange{0xC0A80000, 0});
    record.ClassifiedDomains().RemoveAll();
    record.ClassifiedDomains().Add("a.test", 2);
    // SaveFilters returns true on failure, so c.failed is the expected result.
    EXPECT_EQ(record.SaveFilters(), c.failed) << c.ipReply;
    // A dropped link keeps the record connected; only Disconnect ends it.
    EXPECT_TRUE(record.IsConnected());
    // The stub's flag follows the socket, while the record's flag stays set until Disconnect.
    EXPECT_EQ(record.Stub()->IsConnected(), c.ipReply != kDropped);
    record.Disconnect();
    EXPECT_EQ(server.Join(), c.codes) << c.ipReply;
    EXPECT_EQ(gotLists, lists);
    if (!c.failed) {
      EXPECT_EQ(gotDomains, domains);
    }
    // Any failure shows kStrCannotModifySettings exactly once, with caption 0.
    const auto expected = c.failed ? std::vector<std::pair<int, int>>{{kStrCannotModifySettings, 0}}
                                   : std::vector<std::pair<int, int>>{};
    EXPECT_EQ(feedback.errors, expected) << c.ipReply;
  }
}

TEST_F(ControlRecordTest, FailuresWithoutTrafficOrAfterALostLink) {
  // With an empty handler map, the link breaks at the first command that is sent.
  FakeAdminServer server({});  // closes at the first command
  ASSERT_EQ(Connect(server), 0);
  // Nothing loaded yet: nothing to save, and nothing is sent.
  EXPECT_TRUE(record.SaveSettings());
  EXPECT_TRUE(feedback.errors.empty());
  // The fetch breaks: failure with its message; the new record stays held.
  EXPECT_TRUE(record.LoadSettings());
  EXPECT_NE(record.Settings(), nullptr);
  EXPECT_FALSE(record.Stub()->IsConnected());
  EXPECT_TRUE(record.IsConnected());
  // Every later exchange fails at once with its own message.
  EXPECT_TRUE(record.LoadBlocklistServices());
  EXPECT_TRUE(record.SaveSettings());
  EXPECT_TRUE(record.LoadHeaderRules());
  // There are three messages: two from LoadSettings and LoadBlocklistServices, and one from
  // SaveSettings. LoadHeaderRules fails without adding one.
  EXPECT_EQ(feedback.errors,
            (std::vector<std::pair<int, int>>{
                {kStrCannotDownload, 0}, {kStrCannotDownload, 0}, {kStrCannotModifySettings, 0}}));
  // Only 71 reached the server. No end of session arrives, because the link broke before
  // Disconnect.
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{71}));
  record.Disconnect();
  // Disconnect drops the held settings along with the link.
  EXPECT_EQ(record.Settings(), nullptr);
  // Without a client, header rules are neither fetched nor reported as loaded.
  EXPECT_TRUE(record.LoadHeaderRules());
  EXPECT_TRUE(record.SaveHeaderRules({}));
}

TEST_F(ControlRecordTest, LoginOutcomes) {
  {
    // The third argument is the version this server reports. The record turns the mismatch into
    // one message, with kStrRemoteServerError as its caption.
    FakeAdminServer server({}, "secret", 0x301);
    EXPECT_EQ(Connect(server), ServerStub::kVersionMismatch);
    record.Disconnect();
    server.Join();
    EXPECT_EQ(feedback.errors,
              (std::vector<std::pair<int, int>>{{kStrDifferentVersion, kStrRemoteServerError}}));
  }
  feedback.errors.clear();
  FakeAdminServer server({}, "secret");
  // A wrong password returns -1, and the record's feedback shows nothing.
  EXPECT_EQ(Connect(server, "wrong"), -1);
  record.Disconnect();
  server.Join();
  EXPECT_TRUE(feedback.errors.empty());
}

TEST_F(ControlRecordTest, StalledServerFailsWithinTheClientTimeout) {
  FakeAdminServer server({{0, [](RawConnection& peer) {
                             peer.ReadToEnd();  // never answers; waits for the console to give up
                             return false;
                           }}});
  ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(kLinkKey));
  // The 10-second bound leaves ample room above the 200 set here. When the time-out expires,
  // ListMailboxes returns -1 and the stub marks itself disconnected.
  stub->SetTimeout(200);
  ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
  GenericDatabaseItemArray list;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stub->ListMailboxes(list), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(stub->IsConnected());
  record.Disconnect();
  server.Join();
}

// ClassPolicy(n) points 2 + 16*n bytes past TrustDomains. TrustDomains[0] is a length in 16-bit
// units that the policy must fit within. With 32 (64 bytes), classes 0 to 3 fit, at offsets 2, 18,
// 34 and 50.
TEST(ControlRecordSettings, ClassPolicyPlacesAndSnapshots) {
  ControlRecord record;
  EXPECT_EQ(record.ClassPolicy(0), nullptr);  // no settings
  auto settings = std::make_unique<ConsoleSettings>();
  // These fields are malloc'd C strings, so each is freed before it is replaced with calloc or
  // strdup memory.
  std::free(settings->TrustDomains);
  settings->TrustDomains = static_cast<uint16_t*>(std::calloc(33, sizeof(uint16_t)));
  settings->TrustDomains[0] = 32;  // four 16-byte policies
  std::free(settings->DomainName);
  settings->DomainName = strdup("before.test");
  record.ReplaceSettings(std::move(settings));
  const auto* base = reinterpret_cast<const uint8_t*>(record.Settings()->TrustDomains);
  EXPECT_EQ(record.ClassPolicy(0) - base, 2);
  EXPECT_EQ(record.ClassPolicy(2) - base, 34);
  EXPECT_EQ(record.ClassPolicy(3) - base, 50);
  EXPECT_EQ(record.ClassPolicy(4), nullptr);
  EXPECT_EQ(record.ClassPolicy(-1), nullptr);
  // With a length of 20 units (40 bytes), class 1 ends at byte 34 and still fits. Class 2 would
  // end at byte 50, so it gets null.
  record.Settings()->TrustDomains[0] = 20;  // too short for class 2 and 3
  EXPECT_NE(record.ClassPolicy(1), nullptr);
  EXPECT_EQ(record.ClassPolicy(2), nullptr);

  record.ClassifiedDomains().Add("kept.test", 1);
  // The snapshot covers DomainName and the classified domains. RestoreSnapshot brings back
  // before.test and drops added.test.
  record.TakeSnapshot();
  std::free(record.Settings()->DomainName);
  record.Settings()->DomainName = strdup("after.test");
  record.ClassifiedDomains().Add("added.test", 2);
  record.RestoreSnapshot();
  EXPECT_STREQ(record.Settings()->DomainName, "before.test");
  EXPECT_TRUE(record.ClassifiedDomains().Find("kept.test", nullptr));
  EXPECT_FALSE(record.ClassifiedDomains().Find("added.test", nullptr));
}

// AfterRead clears the high bit of OperatingMode, leaving 2. It lowercases DocumentOwner and
// leaves AvailLoginDomain as it is.
TEST(ControlRecordSettings, ConsoleNormalisationLeavesTheLoginDomainsAlone) {
  ConsoleSettings settings;
  settings.OperatingMode = int32_t(0x80000002u);
  std::free(settings.DocumentOwner);
  settings.DocumentOwner = strdup("Docs@Example.ORG");
  std::free(settings.AvailLoginDomain);
  settings.AvailLoginDomain = strdup("SERVERSIDE");
  settings.AfterRead();
  EXPECT_EQ(settings.OperatingMode, 2);
  EXPECT_STREQ(settings.DocumentOwner, "docs@example.org");
  EXPECT_STREQ(settings.AvailLoginDomain, "SERVERSIDE");
}

// LoadStringOrUnknown falls back to "<unknown>" for an id it lacks, while ConsoleString returns
// null for 1504.
TEST(ConsoleStrings, KnownIdsAndTheFallback) {
  EXPECT_STREQ(LoadStringOrUnknown(kStrCannotDownload), "Cannot download information from the server.");
  EXPECT_STREQ(LoadStringOrUnknown(kStrMailboxes), "Mailboxes");
  EXPECT_STREQ(LoadStringOrUnknown(1), "<unknown>");
  EXPECT_EQ(ConsoleString(1504), nullptr);
}

}  // namespace
