// Connection classes and DNS blocklists: the TrustDomains form, classification tables with faked
// reverse and forward answers (socket table seam), the blocklist table file and its queries
// against the fake DNS server (routed from port 53 by the socket table).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DnsQuestions.h"
#include "Ostrel/delivery/BlockingSPAMIPList.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "platform/eventlog/SyslogClient.h"
#include "support/FakeAddrInfo.h"
#include "support/FakeDnsServer.h"
#include "support/ScopedDnsApi.h"
#include "support/ScopedTempDir.h"
#include "support/SyslogSink.h"
#include "support/TraceCapture.h"
#include "support/WinsockRoutes.h"

namespace {

uint32_t A(const char* dotted) { return ntohl(inet_addr(dotted)); }
// Builds an address range from two dotted ends, both taken through A so they are compared in host
// order.
IPRange R(const char* from, const char* to) {
  IPRange r;
  r.Set(A(from), A(to));
  return r;
}

// ---- TrustDomains ----

TEST(ClassTable, DefaultTrustDomainsByteExact) {
  SMTPClassTable table;
  // A fresh table already answers for class 2, with zero flags and no limits, and asks for no
  // blocklist until SetDefaults has run.
  EXPECT_EQ(table.Get(2), (SMTPClassPolicy{0, kNoLimit, kNoLimit, kNoLimit}));  // before defaults
  EXPECT_FALSE(table.UsesBlocklist());
  table.SetDefaults();
  EXPECT_TRUE(table.UsesBlocklist());
  // The form is 32 16-bit words. Each word is split low byte first, so the comparison is against
  // the bytes as they would lie in a little-endian record.
  const std::vector<uint16_t> values = table.TrustDomains();
  ASSERT_EQ(values.size(), 32u);
  std::vector<uint8_t> bytes;
  for (uint16_t v : values) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  // The expected record is four groups of 16 bytes: four flag bytes, then twelve 0xFF bytes. Four
  // groups of 16 bytes make the 64 bytes of the 32 words.
  const std::vector<uint8_t> ff(12, 0xFF);
  std::vector<uint8_t> golden;
  for (std::vector<uint8_t> flags : {std::vector<uint8_t>{0x02, 0x01, 0x00, 0x80}, {0x03, 0x01, 0x00, 0x00},
                                     {0x9B, 0x01, 0x00, 0x40}, {0x00, 0x02, 0x00, 0x20}}) {
    golden.insert(golden.end(), flags.begin(), flags.end());
    golden.insert(golden.end(), ff.begin(), ff.end());
  }
  EXPECT_EQ(bytes, golden);
}

TEST(ClassTable, TrustDomainsRoundTripAndSizeRule) {
  SMTPClassTable table;
  table.SetDefaults();
  // The flags and the 0x10000 limit do not fit in one 16-bit word. The round trip only holds if
  // each field is carried across two words.
  table.Set(1, SMTPClassPolicy{0x1234ABCDu, 5, 0x10000, 7});
  SMTPClassTable other;
  ASSERT_TRUE(other.LoadTrustDomains(table.TrustDomains()));
  for (int c = 0; c < kClassCount; ++c) EXPECT_EQ(other.Get(c), table.Get(c)) << c;
  // One word short of the 32 is refused, and the table that refused it keeps what it held before:
  // class 1 still equals the source.
  std::vector<uint16_t> shortForm(31, 0);
  EXPECT_FALSE(other.LoadTrustDomains(shortForm));
  EXPECT_EQ(other.Get(1), table.Get(1));
}

TEST(ClassTable, LimitsAndRules) {
  // A limit of 0 is never exceeded, and neither is kNoLimit. Reaching a limit exactly is allowed:
  // 3 of 3 passes, while 4 of 3 exceeds it.
  EXPECT_FALSE(ExceedsLimit(5, 0));
  EXPECT_FALSE(ExceedsLimit(0xFFFFFFFEu, kNoLimit));
  EXPECT_FALSE(ExceedsLimit(3, 3));
  EXPECT_TRUE(ExceedsLimit(4, 3));
  SMTPConnectionPolicy p;
  p.LoadClassPolicy(SMTPClassPolicy{kClassRefuseRelay | kClassRequireHostName, 1, 2, 3});
  // Allows reports whether the loaded class flags carry a feature. Passes treats a rule the class
  // does not carry as met, and a carried rule as unmet until ruleFlags records it.
  EXPECT_TRUE(p.Allows(kClassRefuseRelay));
  EXPECT_FALSE(p.Allows(kClassScanVirus));
  EXPECT_TRUE(p.Passes(kClassRefuseNullSender));  // not carried
  EXPECT_FALSE(p.Passes(kClassRequireHostName));  // carried, not met
  p.ruleFlags = kClassRequireHostName;
  EXPECT_TRUE(p.Passes(kClassRequireHostName));
  // kClassRefuseAll overrides both answers: a rule that is not carried now fails, and a carried
  // feature is no longer allowed.
  p.policy.flags |= kClassRefuseAll;
  EXPECT_FALSE(p.Passes(kClassRefuseNullSender));
  EXPECT_FALSE(p.Allows(kClassRefuseRelay));
  // ClearLimits puts the recipient and size limits back to kNoLimit, whatever class was loaded.
  p.ClearLimits();
  EXPECT_EQ(p.policy.maxRecipients, kNoLimit);
  EXPECT_EQ(p.policy.maxMessageSize, kNoLimit);
}

// ---- Classify ----

class ClassifyTest : public ::testing::Test {
 protected:
  // The defaults are loaded first, so each expected class number in the cases maps to a known
  // table row. The lists are attached by pointer, so they must be filled before Classify runs.
  void SetUp() override {
    table_.SetDefaults();
    classA_.Add(R("10.0.0.0", "10.255.255.255"));
    classA_.Add(R("192.168.0.0", "192.168.255.255"));
    classB_.Add(R("198.51.100.0", "198.51.100.255"));
    classD_.Add(R("203.0.113.0", "203.0.113.127"));
    classD_.Add(R("10.9.0.0", "10.9.255.255"));  // also inside class A: A wins
    // The archive maps a name to a class. For 0, 1 and 3, a confirmed host name that ends in the
    // domain counts. The 64 entry counts only for the exact name and then gives class 0.
    domains_.Add("trusted.example", 1);
    domains_.Add("restricted.example", 3);
    domains_.Add("intranet.example", 0);
    domains_.Add("local.example", 64);
    // lists_ holds raw pointers into this fixture. It, and any copy of it, is valid only while the
    // fixture lives.
    lists_.classA = &classA_;
    lists_.classB = &classB_;
    lists_.classD = &classD_;
    lists_.classifiedDomains = &domains_;
    lists_.classes = &table_;
  }

  struct Case {
    const char* what;
    const char* address;
    const char* host;
    bool confirmed;
    bool authenticated;
    bool listed;
    int expected;
  };
  // Each case gets a fresh policy, so nothing carries over between cases. Checking the policy as
  // well as the number proves Classify copies the chosen table row into the connection.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SMTPConnectionPolicy p;
      p.SetPeer(A(c.address), c.host, c.confirmed);
      p.authenticated = c.authenticated;
      p.SetListed(c.listed);
      p.Classify(lists_);
      EXPECT_EQ(p.classNumber, c.expected) << c.what;
      EXPECT_EQ(p.policy, table_.Get(c.expected)) << c.what;
    }
  }

  SMTPClassTable table_;
  IPFilterList classA_, classB_, classD_;
  DomainNameArchive domains_;
  ConnectionClassLists lists_;
};

TEST_F(ClassifyTest, DefaultPolicies) {
  // The cases fix the order of the tests. A class-D address stays 3 whatever the name, the login
  // or the listing. A name counts only when confirmed. A login or a class-0 list entry beats a
  // listing.
  Run({
      {"loopback, no list names it", "127.0.0.1", "", false, false, false, 0},
      {"other loopback address", "127.3.2.1", "", false, false, false, 0},
      {"class A list", "10.1.2.3", "", false, false, false, 0},
      {"class B list", "198.51.100.7", "", false, false, false, 1},
      {"class D list", "203.0.113.5", "", false, false, false, 3},
      {"D and A: the later test wins", "10.9.1.1", "", false, false, false, 0},
      {"internet peer", "192.0.2.1", "", false, false, false, 2},
      {"exclude flags play no part", "203.0.113.200", "", false, false, false, 2},
      {"listed internet peer drops to restricted", "192.0.2.1", "", false, false, true, 3},
      {"listed trusted peer stays trusted", "198.51.100.7", "", false, false, true, 1},
      {"listed intranet peer is not touched", "10.1.2.3", "", false, false, true, 0},
      {"PTR 1, confirmed", "192.0.2.1", "mx.trusted.example", true, false, false, 1},
      {"PTR 1, unconfirmed", "192.0.2.1", "mx.trusted.example", false, false, false, 2},
      {"PTR 3, confirmed", "192.0.2.1", "host.restricted.example", true, false, false, 3},
      {"PTR 3, unconfirmed", "192.0.2.1", "host.restricted.example", false, false, false, 2},
      {"PTR 0 on a trusted address, confirmed", "198.51.100.7", "a.intranet.example", true, false, false, 0},
      {"PTR 64 exact name, confirmed", "192.0.2.1", "local.example", true, false, false, 0},
      {"PTR 64 exact name, unconfirmed", "192.0.2.1", "local.example", false, false, false, 2},
      {"PTR 64 counts only for the exact name", "192.0.2.1", "a.local.example", true, false, false, 2},
      {"PTR never lifts a class-D address", "203.0.113.5", "mx.trusted.example", true, false, false, 3},
      {"AUTH with 0x80000000", "192.0.2.1", "", false, true, false, 0},
      {"AUTH does not lift class D", "203.0.113.5", "", false, true, false, 3},
      {"AUTH beats a listing", "192.0.2.1", "", false, true, true, 0},
      {"PTR 3 then AUTH", "192.0.2.1", "host.restricted.example", true, true, false, 0},
  });
}

TEST_F(ClassifyTest, AuthWithoutIntranetFlag) {
  // The login lifts a peer to class 0 only while class 0 carries kClassAuthIsIntranet. With that
  // bit cleared, a logged-in peer is classed as if it had not logged in.
  SMTPClassPolicy intranet = table_.Get(0);
  intranet.flags &= ~kClassAuthIsIntranet;
  table_.Set(0, intranet);
  Run({{"AUTH without 0x80000000", "192.0.2.1", "", false, true, false, 2},
       {"AUTH without 0x80000000, listed", "192.0.2.1", "", false, true, true, 3}});
}

TEST_F(ClassifyTest, BlocklistFlagVariants) {
  // Class 2 carries "RBL failed", class 3 does not: a listed trusted peer drops to internet.
  table_.Set(3, SMTPClassPolicy{kClassRefuseAll, kNoLimit, kNoLimit, kNoLimit});
  // With kClassRblFailed moved to class 2, a listed peer falls to class 2, even one from the
  // trusted list.
  table_.Set(2, SMTPClassPolicy{kClassRblFailed | kClassRefuseRelay, kNoLimit, kNoLimit, kNoLimit});
  Run({{"listed trusted peer", "198.51.100.7", "", false, false, true, 2},
       {"listed internet peer", "192.0.2.1", "", false, false, true, 2}});
  // Class 1 carries "RBL passed": unlisted internet peers rise to trusted.
  table_.Set(1, SMTPClassPolicy{kClassRblPassed, kNoLimit, kNoLimit, kNoLimit});
  // With kClassRblPassed on class 1, the listing lifts an unlisted internet peer to class 1, while
  // a listed one stays in class 2.
  Run({{"unlisted internet peer", "192.0.2.1", "", false, false, false, 1},
       {"listed internet peer", "192.0.2.1", "", false, false, true, 2}});
}

// A blocklist that gives every peer the same answer and counts the questions.
class ScriptedBlocklist : public BlockingSPAMIPList {
 public:
  // It is built with no folders, and IsListed is replaced, so no table file or DNS server is
  // touched. The address and the force flag are ignored.
  ScriptedBlocklist() : BlockingSPAMIPList(std::vector<std::string>{}) {}
  int IsListed(uint32_t, std::string& reason, bool) override {
    ++asked;
    // The reason is overwritten on every call: set for a listing, emptied for any other answer.
    reason = answer == kListed ? "listed" : "";
    return answer;
  }
  int answer = kNotListed;
  int asked = 0;
};

// The blocklist is asked about a peer exactly when its answer changes the peer's class, for every
// placement of each blocklist bit on each class, and for every kind of peer; its answer is then
// the one taken.
TEST_F(ClassifyTest, TheBlocklistIsAskedOnlyWhenItsAnswerCanChangeTheClass) {
  // Each table: the default records with the blocklist bits placed as named.
  std::vector<std::pair<std::string, std::array<uint32_t, kClassCount>>> placements;
  std::array<uint32_t, kClassCount> defaults{};
  // The placements are the defaults, plus one table per bit and class. Each of those has all
  // blocklist bits cleared, then one bit set on one class: 1 + 2 × kClassCount tables.
  for (int c = 0; c < kClassCount; ++c) defaults[c] = SMTPClassTable::kDefaults[c].flags;
  placements.emplace_back("defaults", defaults);
  for (uint32_t bit : {kClassRblFailed, kClassRblPassed}) {
    for (int c = 0; c < kClassCount; ++c) {
      std::array<uint32_t, kClassCount> flags = defaults;
      for (uint32_t& f : flags) f &= ~(kClassRblFailed | kClassRblPassed);
      flags[c] |= bit;
      placements.emplace_back(Format("bit %08X on class %d", bit, c), flags);
    }
  }
  const struct {
    const char* address;
    const char* host;
    bool authenticated;
  } peers[] = {{"10.1.2.3", "", false},         {"198.51.100.7", "", false},
               {"192.0.2.1", "", false},        {"203.0.113.5", "", false},
               {"192.0.2.1", "mx.trusted.example", false}, {"192.0.2.1", "", true}};
  for (const auto& [tableName, flags] : placements) {
    SMTPClassTable table;
    for (int c = 0; c < kClassCount; ++c)
      table.Set(c, SMTPClassPolicy{flags[c], kNoLimit, kNoLimit, kNoLimit});
    // The copy shares the fixture's address and domain lists. Only the class table is swapped for
    // this placement.
    ConnectionClassLists lists = lists_;
    lists.classes = &table;
    for (const auto& peer : peers) {
      SCOPED_TRACE(tableName + ", " + peer.address + " " + peer.host + (peer.authenticated ? " AUTH" : ""));
      // What each answer would make of the peer, by the classification itself.
      int classWith[2];
      // classWith is indexed by the listing flag. It records what Classify makes of the peer when
      // unlisted and when listed, and serves as the oracle for ClassifyPeer.
      for (bool listed : {false, true}) {
        SMTPConnectionPolicy p;
        p.SetPeer(A(peer.address), peer.host, true);
        p.authenticated = peer.authenticated;
        p.SetListed(listed);
        p.Classify(lists);
        classWith[listed] = p.classNumber;
      }
      const bool matters = classWith[0] != classWith[1];
      // For both answers, ClassifyPeer must ask exactly once when the answers differ, and never
      // otherwise. The class takes the listed outcome only if the blocklist was asked and said
      // listed.
      for (int answer : {BlockingSPAMIPList::kNotListed, BlockingSPAMIPList::kListed}) {
        ScriptedBlocklist blocklist;
        blocklist.answer = answer;
        SMTPConnectionPolicy p;
        p.SetPeer(A(peer.address), peer.host, true);
        p.authenticated = peer.authenticated;
        std::string reason;
        p.ClassifyPeer(lists, &blocklist, reason);
        EXPECT_EQ(blocklist.asked, matters ? 1 : 0);
        EXPECT_EQ(p.classNumber, classWith[matters && answer == BlockingSPAMIPList::kListed]);
        // The scripted blocklist never answers kListFailed here, so no failure may be recorded.
        EXPECT_FALSE(p.blocklistFailed);
      }
    }
  }
  // With the defaults, only an internet peer's class hangs on the answer.
  ScriptedBlocklist blocklist;
  // These peers are covered by class A, class B, class D and loopback. Under the defaults none of
  // their classes depends on a listing, so the shared blocklist's count stays at zero.
  for (const char* address : {"10.1.2.3", "198.51.100.7", "203.0.113.5", "127.0.0.1"}) {
    SMTPConnectionPolicy p;
    p.SetPeer(A(address), "", false);
    std::string reason;
    p.ClassifyPeer(lists_, &blocklist, reason);
  }
  EXPECT_EQ(blocklist.asked, 0);
}

// A blocklist that did not answer leaves the class open only while the answer would decide it.
TEST_F(ClassifyTest, AFailedBlocklistLeavesOpenOnlyAClassItDecides) {
  ScriptedBlocklist blocklist;
  // Every question now gets a failed answer.
  blocklist.answer = BlockingSPAMIPList::kListFailed;
  std::string reason;
  SMTPConnectionPolicy internet;
  internet.SetPeer(A("192.0.2.1"), "", false);
  // The internet peer's class depends on the answer, so the failure is recorded, the class stays
  // undecided, and no reason text is given.
  internet.ClassifyPeer(lists_, &blocklist, reason);
  EXPECT_TRUE(internet.blocklistFailed);
  EXPECT_TRUE(internet.blocklistUndecided);
  EXPECT_EQ(reason, "");
  // After a login the intranet class holds whatever the blocklist says.
  internet.authenticated = 1;
  internet.Classify(lists_);
  EXPECT_EQ(internet.classNumber, 0);
  EXPECT_FALSE(internet.blocklistUndecided);

  SMTPConnectionPolicy trusted;
  trusted.SetPeer(A("198.51.100.7"), "", false);
  // A trusted-list peer is not asked at all, so no failure is recorded. The count of 1 is the
  // internet peer's question from above.
  trusted.ClassifyPeer(lists_, &blocklist, reason);
  EXPECT_FALSE(trusted.blocklistFailed);
  EXPECT_FALSE(trusted.blocklistUndecided);
  EXPECT_EQ(blocklist.asked, 1);
}

// ---- reverse name with forward confirmation ----

// Fake host lookups behind the socket table: reverse names by address, addresses by name.
std::map<uint32_t, std::string> g_reverse;
// An empty address list marks a forward name whose lookup fails for now: the fake answers
// EAI_AGAIN for it.
std::map<std::string, std::vector<uint32_t>> g_forward;
const char* const kFailing = "(failing)";  // a reverse name or a forward name whose lookup fails for now
int g_lookups = 0;

// The fake reads the IPv4 address from the sockaddr and swaps it to host order to find the name.
// An unknown address gives EAI_NONAME, kFailing gives EAI_AGAIN, and any other name is copied and
// cut to hostLen.
int FakeGetNameInfo(const sockaddr* addr, socklen_t, char* host, socklen_t hostLen, char*, socklen_t, int) {
  ++g_lookups;
  auto it = g_reverse.find(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
  if (it == g_reverse.end()) return EAI_NONAME;
  if (it->second == kFailing) return EAI_AGAIN;
  std::snprintf(host, hostLen, "%s", it->second.c_str());
  return 0;
}

// Names are matched as given, so the code under test must ask in the case the map uses. The result
// list is freed by FreeFakeAddrInfo, which SetUp installs with it.
int FakeGetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
  ++g_lookups;
  auto it = g_forward.find(node);
  if (it == g_forward.end()) return EAI_NONAME;
  if (it->second.empty()) return EAI_AGAIN;
  return MakeFakeAddrInfo(node, it->second, res);
}

class PeerNameTest : public ClassifyTest {
 protected:
  void SetUp() override {
    ClassifyTest::SetUp();
    // All three functions are swapped together. The result from the fake getaddrinfo must go back
    // to the matching fake free.
    routes_.table().getnameinfo = FakeGetNameInfo;
    routes_.table().getaddrinfo = FakeGetAddrInfo;
    routes_.table().freeaddrinfo = FreeFakeAddrInfo;
    // The maps and counter are globals and outlive each test, so they are emptied here.
    g_reverse.clear();
    g_forward.clear();
    g_lookups = 0;
  }
  // The C library's "no such host" is checked with DNS, which says the same.
  ScopedDnsApi noNames_{ScopedDnsApi::NoSuchNames()};
  // The real lookup supplies both the name and whether it was confirmed. The peer is then classed
  // as unlisted, so only the name can move it.
  int ClassOf(const char* address) {
    SMTPConnectionPolicy p;
    std::string name;
    bool confirmed = false;
    LookupPeerHostName(A(address), name, confirmed);
    p.SetPeer(A(address), name, confirmed);
    p.SetListed(false);
    p.Classify(lists_);
    return p.classNumber;
  }
  ScopedWinsockRoutes routes_;
};

TEST_F(PeerNameTest, ReverseNameCountsOnlyWhenItResolvesBack) {
  // 192.0.2.10 claims a trusted name whose zone does not point back at it.
  g_reverse[A("192.0.2.10")] = "MX.Trusted.Example";
  g_forward["mx.trusted.example"] = {A("198.51.100.99")};
  // 192.0.2.11 holds its name both ways.
  g_reverse[A("192.0.2.11")] = "gw.trusted.example";
  // A match anywhere in the forward answer confirms the name. Here it is the second address.
  g_forward["gw.trusted.example"] = {A("192.0.2.99"), A("192.0.2.11")};
  g_reverse[A("192.0.2.12")] = "local.example";
  g_forward["local.example"] = {A("192.0.2.12")};
  g_reverse[A("192.0.2.13")] = "x.restricted.example";
  g_forward["x.restricted.example"] = {A("192.0.2.13")};
  g_reverse[A("192.0.2.14")] = "ghost.trusted.example";  // no forward record at all
  g_reverse[A("192.0.2.15")] = kFailing;
  g_reverse[A("192.0.2.16")] = "slow.trusted.example";
  g_forward["slow.trusted.example"] = {};  // fails for now

  std::string name;
  bool confirmed = true;
  EXPECT_EQ(LookupPeerHostName(A("192.0.2.10"), name, confirmed), kDnsFound);
  EXPECT_EQ(name, "mx.trusted.example");
  EXPECT_FALSE(confirmed);
  // A reverse name whose forward lookup says no such name is treated as no name: the result is
  // kDnsNone and the name is emptied.
  EXPECT_EQ(LookupPeerHostName(A("192.0.2.14"), name, confirmed), kDnsNone);
  EXPECT_EQ(name, "");
  EXPECT_EQ(LookupPeerHostName(A("192.0.2.200"), name, confirmed), kDnsNone);
  // A lookup that failed for now, by address or by name, is no answer that there is no name.
  EXPECT_EQ(LookupPeerHostName(A("192.0.2.15"), name, confirmed), kDnsFailed);
  EXPECT_EQ(LookupPeerHostName(A("192.0.2.16"), name, confirmed), kDnsFailed);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(confirmed);

  // The classes follow the lookups. .10 is unconfirmed and stays 2. .11 is confirmed and trusted,
  // so 1. .12 matches the exact name local.example, so 0. .13 is restricted, so 3. .14 has no
  // name, so 2.
  EXPECT_EQ(ClassOf("192.0.2.10"), 2);
  EXPECT_EQ(ClassOf("192.0.2.11"), 1);
  EXPECT_EQ(ClassOf("192.0.2.12"), 0);
  EXPECT_EQ(ClassOf("192.0.2.13"), 3);
  EXPECT_EQ(ClassOf("192.0.2.14"), 2);
}

// ---- blocklist table file ----

void WriteFile(const std::string& path, const std::string& text) {
  // The file is written in binary mode so the CR before a LF reaches the reader unchanged.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(BlocklistTable, FileGroupsOfThreeLines) {
  ScopedTempDir dir;
  struct Case {
    const char* what;
    std::string text;
    size_t entries;
  };
  const std::string longLine(5000, 'z');
  // Each entry is a name line, a zone line and a rejection line. A group left incomplete at the
  // end is dropped, and a blank or whitespace-only line ends the table.
  const std::vector<Case> cases = {
      {"seven lines: two entries", "A\nzone.a\nno A\n  B  \n\tzone.b\r\nno B\nstray\n", 2},
      {"blank fourth line: one entry", "A\nzone.a\nno A\n\nB\nzone.b\nno B\n", 1},
      {"blank-only line stops", "A\nzone.a\nno A\n \t \nB\nzone.b\nno B\n", 1},
      {"no final line end", "A\nzone.a\nno A", 1},
      {"empty file", "", 0},
      // 5000 bytes and LF come in two reads (3999 bytes, then 1001 and the LF): two lines.
      {"long line in pieces", "A\n" + longLine + "\nrej\nX\n", 1},
  };
  for (const Case& c : cases) {
    WriteFile(dir.file("t"), c.text);
    std::vector<BlocklistEntry> entries;
    // ReadTableFile returns 0 on success and an errno value otherwise, as the ENOENT check below
    // shows.
    ASSERT_EQ(0, BlockingSPAMIPList::ReadTableFile(dir.file("t"), entries)) << c.what;
    EXPECT_EQ(entries.size(), c.entries) << c.what;
  }
  std::vector<BlocklistEntry> entries;
  WriteFile(dir.file("t"), "A\nzone.a\nno A\n  B  \n\tzone.b\r\nno B\n");
  ASSERT_EQ(0, BlockingSPAMIPList::ReadTableFile(dir.file("t"), entries));
  // The same vector is reused, and entries[1] is the new entry: a successful read replaces the old
  // contents. Spaces, tabs and the CR are trimmed from every field.
  EXPECT_EQ(entries[1], (BlocklistEntry{"B", "zone.b", "no B"}));
  WriteFile(dir.file("t"), "A\n" + longLine + "\nrej\nX\n");
  ASSERT_EQ(0, BlockingSPAMIPList::ReadTableFile(dir.file("t"), entries));
  // The long line's two pieces become the zone and the rejection. "rej" and "X" are left as an
  // incomplete group, so there is still one entry.
  EXPECT_EQ(entries[0].zone, std::string(3999, 'z'));
  EXPECT_EQ(entries[0].rejection, std::string(1001, 'z'));
  EXPECT_EQ(ENOENT, BlockingSPAMIPList::ReadTableFile(dir.file("missing"), entries));
}

TEST(BlocklistTable, AFileThatCannotBeReadIsNoEmptyTable) {
  // A table file that is there but cannot be read is reported; the root's file and the built-in
  // table do not stand in for it (their numbers name other services), the site's choice is kept,
  // and the file is read once it can be.
  struct Case {
    const char* what;
    // spoil turns the table path into something that opens or resolves badly. why is the strerror
    // text the report must quote.
    std::function<void(const std::string& path)> spoil;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a folder in its place", [](const std::string& path) { std::filesystem::create_directory(path); },
       std::strerror(EISDIR)},
      {"a read error after the open",
       [](const std::string& path) { std::filesystem::create_symlink("/proc/self/mem", path); },
       std::strerror(EIO)},
      {"a link that loops", [](const std::string& path) { std::filesystem::create_symlink(path, path); },
       std::strerror(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir db, root;
    // The root folder holds a readable table with two entries. The list must still not fall back
    // to it.
    WriteFile(root.file("quorvex_orbl"), "Root list\nroot.zone\nno\nRoot 2\nroot2.zone\nno\n");
    const std::string path = db.file("quorvex_orbl");
    c.spoil(path);
    // The stale entry is there to prove a failed read empties the vector rather than leaving old
    // entries behind.
    std::vector<BlocklistEntry> entries{{"stale", "stale", "stale"}};
    EXPECT_NE(0, BlockingSPAMIPList::ReadTableFile(path, entries));
    EXPECT_TRUE(entries.empty());

    TraceCapture trace;
    BlockingSPAMIPList list({db.path() + "/", root.path() + "/"});
    // Service 3 lies past anything known while the table is unreadable. The choice is kept as made
    // and not reset.
    list.Select(3);
    EXPECT_EQ(list.Active(), 3u);
    EXPECT_TRUE(list.Names().empty());
    EXPECT_TRUE(list.TablePath().empty());
    std::string reason;
    // Even a forced question gets no listing while no table has been read.
    EXPECT_FALSE(list.IsListed(A("203.0.113.5"), reason, true));
    const std::string report = "Cannot read " + path + " (" + c.why + "): no blocklist service is asked until it can be read";
    EXPECT_EQ(trace.Count(report), 1);  // once, however often the table is asked for

    std::filesystem::remove(path);
    // Once the path holds a readable file, the next Names call reads it, and the kept choice of 3
    // becomes a real entry.
    WriteFile(path, "A\na.zone\nno A\nB\nb.zone\nno B\nC\nc.zone\nno C\n");
    // Its return is said where its loss was: in the trace and the system log.
    SyslogSink sink;
    ASSERT_TRUE(sink.ok());
    // Syslog is pointed at the sink only for the re-read, and reset afterwards, so later tests log
    // nowhere unexpected.
    SyslogClient::SetSocketPath(sink.path());
    OpenEventSource("Quorvex");
    EXPECT_EQ(list.Names(), (std::vector<std::string>{"A", "B", "C"}));
    CloseEventSource();
    SyslogClient::SetSocketPath("");
    const std::string back = "The blocklist services are read from " + path + ": they are asked again";
    EXPECT_EQ(trace.Count(back), 1);
    bool logged = false;
    while (auto datagram = sink.Receive(500)) logged = logged || datagram->find(back) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(list.TablePath(), path);
    EXPECT_EQ(list.Active(), 3u);
  }
}

TEST(BlocklistTable, AServiceChosenPastTheTableReadLaterIsOff) {
  ScopedTempDir db;
  const std::string path = db.file("quorvex_orbl");
  std::filesystem::create_directory(path);
  BlockingSPAMIPList list({db.path() + "/"});
  // Service 5 is kept while the table cannot be read. When the one-entry file appears, 5 lies past
  // it and the choice becomes 0, which means off.
  list.Select(5);
  EXPECT_EQ(list.Active(), 5u);
  std::filesystem::remove(path);
  WriteFile(path, "A\na.zone\nno A\n");
  EXPECT_EQ(list.Names(), std::vector<std::string>{"A"});
  EXPECT_EQ(list.Active(), 0u);
}

TEST(BlocklistTable, FoldersAreAskedWhenTheTableIsFirstNeeded) {
  // The server object is made before the site's folders are set: the DB folder known by the time
  // the settings choose a service is the one read.
  ScopedTempDir db;
  WriteFile(db.file("quorvex_orbl"), "Db list\ndb.zone\nno\n");
  std::string dbFolder;
  int asked = 0;
  // The folders come from a callback. It is not called at construction, only when the table is
  // first needed, so the folder set afterwards is the one used.
  BlockingSPAMIPList list([&] {
    ++asked;
    return std::vector<std::string>{dbFolder};
  });
  EXPECT_EQ(asked, 0);
  dbFolder = db.path() + "/";
  list.Select(1);
  EXPECT_EQ(list.Active(), 1u);
  EXPECT_EQ(list.Names(), std::vector<std::string>{"Db list"});
  EXPECT_EQ(list.TablePath(), db.file("quorvex_orbl"));
  list.Select(2);  // past the one entry: off
  EXPECT_EQ(list.Active(), 0u);
  // The second Select does not ask for the folders again: the table is read once.
  EXPECT_EQ(asked, 1);
}

TEST(BlocklistTable, FolderOrderThenBuiltIn) {
  ScopedTempDir db, root, cwd;
  WriteFile(root.file("quorvex_orbl"), "Root list\nroot.zone\nno\n");
  WriteFile(cwd.file("quorvex_orbl"), "Cwd list\ncwd.zone\nno\n");
  // The current folder is never consulted.
  const std::string before = std::filesystem::current_path();
  // The process moves into a folder holding its own table, to show a folder missing from the list
  // is never read.
  std::filesystem::current_path(cwd.path());
  // The root folder is given without a trailing slash and is still found.
  BlockingSPAMIPList fromRoot({db.path() + "/", root.path()});
  EXPECT_EQ(fromRoot.Names(), std::vector<std::string>{"Root list"});
  EXPECT_EQ(fromRoot.TablePath(), root.file("quorvex_orbl"));
  WriteFile(db.file("quorvex_orbl"), "Db list\ndb.zone\nno\n");
  // A new object is made after the db file appears, because the table is read once per object.
  BlockingSPAMIPList fromDb({db.path() + "/", root.path()});
  EXPECT_EQ(fromDb.Names(), std::vector<std::string>{"Db list"});
  ScopedTempDir empty;
  BlockingSPAMIPList builtIn({empty.path() + "/"});
  // The old folder is restored before the built-in checks, so a failing assertion below cannot
  // leave the process in the temporary folder.
  std::filesystem::current_path(before);
  EXPECT_TRUE(builtIn.TablePath().empty());
  ASSERT_EQ(builtIn.Names().size(), 9u);
  EXPECT_EQ(builtIn.Names()[0], "ORDB: Open Relay DataBase");
  EXPECT_EQ(builtIn.Names()[8], "The Habeas Blacklist");
  // Each built-in entry keeps the rejection prefix, and the zone, name and rejection stay within
  // 63, 127 and 127 characters.
  for (const BlocklistEntry& e : builtIn.Entries()) {
    EXPECT_EQ(e.rejection.rfind("Rejected - see ", 0), 0u) << e.name;
    EXPECT_LE(e.zone.size(), 63u);
    EXPECT_LE(e.name.size(), 127u);
    EXPECT_LE(e.rejection.size(), 127u);
  }
  EXPECT_EQ(builtIn.Entries()[3].rejection, builtIn.Entries()[4].rejection);
  // Services are numbered from 1, so 9 is the last built-in entry and 10 turns the blocklist off.
  builtIn.Select(9);
  EXPECT_EQ(builtIn.Active(), 9u);
  builtIn.Select(10);
  EXPECT_EQ(builtIn.Active(), 0u);
}

// ---- blocklist queries against the fake DNS server ----

class BlocklistQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.Start());
    routes_.AddRoute("127.0.0.1", 53, "127.0.0.1", dns_.Port());
    WriteFile(dir_.file("quorvex_orbl"),
              "Test list\nbl.test\nRejected - see http://bl.test/\nOther\nother.test\nno\n");
    FakeDnsServer::Reply listed;
    listed.answers.push_back({"5.113.0.203.bl.test", 1, 60, 0, "", "127.0.0.2"});
    dns_.Set("5.113.0.203.bl.test", 1, listed);
    dns_.Set("2.0.0.10.bl.test", 1, listed);
    // The folder is given without a trailing slash, and the table holds two entries: "Test list"
    // on bl.test and "Other" on other.test.
    list_ = std::make_unique<BlockingSPAMIPList>(std::vector<std::string>{dir_.path()});
    // The name server address stays in network order, straight from inet_addr.
    list_->SetNameServers({inet_addr("127.0.0.1")});
    list_->Select(1);
  }
  FakeDnsServer dns_{"127.0.0.1"};
  ScopedWinsockRoutes routes_;
  ScopedTempDir dir_;
  std::unique_ptr<BlockingSPAMIPList> list_;
};

TEST_F(BlocklistQueryTest, ListedAndNotListed) {
  // The query name is the four octets reversed, followed by the zone.
  EXPECT_EQ(BlockingSPAMIPList::QueryName(A("203.0.113.5"), "bl.test"), "5.113.0.203.bl.test");
  std::string reason = "stale";
  // A listing replaces the stale reason with the entry's rejection text, while a no-such-name
  // answer clears it.
  EXPECT_TRUE(list_->IsListed(A("203.0.113.5"), reason, false));
  EXPECT_EQ(reason, "Rejected - see http://bl.test/");
  EXPECT_FALSE(list_->IsListed(A("203.0.113.6"), reason, false));  // NXDOMAIN
  EXPECT_EQ(reason, "");
  EXPECT_EQ(dns_.QueryCount(), 2u);
  // Entry 2 asks under other.test. The fake server has no answer there, so the peer is not listed,
  // but the question is still sent.
  list_->Select(2);
  EXPECT_FALSE(list_->IsListed(A("203.0.113.5"), reason, false));
  EXPECT_EQ(dns_.Queries().back().name, "5.113.0.203.other.test");
  // With service 0 nothing is asked, even when forced, so the count stays at 3.
  list_->Select(0);
  EXPECT_FALSE(list_->IsListed(A("203.0.113.5"), reason, true));
  EXPECT_EQ(dns_.QueryCount(), 3u);
}

TEST_F(BlocklistQueryTest, PrivateAddressesAreNotAskedUnlessForced) {
  std::string reason;
  // Loopback and private addresses are skipped unless forced, so the server sees no question.
  for (const char* a : {"127.0.0.1", "10.0.0.2", "192.168.1.1"})
    EXPECT_FALSE(list_->IsListed(A(a), reason, false)) << a;
  EXPECT_EQ(dns_.QueryCount(), 0u);
  EXPECT_TRUE(list_->IsListed(A("10.0.0.2"), reason, true));
  EXPECT_EQ(dns_.QueryCount(), 1u);
}

TEST_F(BlocklistQueryTest, ASilentServerIsAFailedLookupWithinTheTimeOut) {
  TraceCapture trace;
  FakeDnsServer::Reply silent;
  silent.silent = true;
  dns_.Set("5.113.0.203.bl.test", 1, silent);
  // The limit is set short, and the check only requires the whole call to finish within five
  // seconds, well above that limit.
  list_->SetTimeout(150);
  std::string reason;
  const auto start = std::chrono::steady_clock::now();
  // A silent server gives kListFailed and an empty reason, and the wait is reported exactly once.
  EXPECT_EQ(list_->IsListed(A("203.0.113.5"), reason, false), BlockingSPAMIPList::kListFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reason, "");
  EXPECT_EQ(trace.Count("DNS lookup for the blocklist entry <5.113.0.203.bl.test> failed for now "
                        "(no answer in time)"),
            1);
}

TEST_F(BlocklistQueryTest, ListedPeerUnderDefaultPolicies) {
  SMTPClassTable table;
  table.SetDefaults();
  // Only the class table is attached, and the address and domain lists are left empty, so every
  // peer but the machine itself classes as an internet peer.
  ConnectionClassLists lists;
  lists.classes = &table;
  std::string reason;

  SMTPConnectionPolicy listed;
  listed.SetPeer(A("203.0.113.5"), "", false);
  listed.ClassifyPeer(lists, list_.get(), reason);
  EXPECT_EQ(listed.classNumber, 3);
  EXPECT_EQ(reason, "Rejected - see http://bl.test/");
  EXPECT_TRUE(listed.policy.flags & kClassRefuseAll);

  SMTPConnectionPolicy clean;
  clean.SetPeer(A("203.0.113.6"), "", false);
  clean.ClassifyPeer(lists, list_.get(), reason);
  EXPECT_EQ(clean.classNumber, 2);
  EXPECT_EQ(reason, "");

  const size_t asked = dns_.QueryCount();
  SMTPConnectionPolicy self;
  self.SetPeer(A("127.0.0.1"), "", false);
  // Loopback is class 0, which no answer can change, so no DNS question is sent.
  self.ClassifyPeer(lists, list_.get(), reason);
  EXPECT_EQ(self.classNumber, 0);
  EXPECT_EQ(dns_.QueryCount(), asked);  // no lookup for the machine itself

  // No class uses the blocklist: nobody is asked.
  SMTPClassTable quiet;
  // A fresh table uses no blocklist, so even a listed address stays in class 2 and the server's
  // question count does not move.
  ConnectionClassLists quietLists;
  quietLists.classes = &quiet;
  SMTPConnectionPolicy unasked;
  unasked.SetPeer(A("203.0.113.5"), "", false);
  unasked.ClassifyPeer(quietLists, list_.get(), reason);
  EXPECT_EQ(unasked.classNumber, 2);
  EXPECT_EQ(dns_.QueryCount(), asked);
}

}  // namespace
