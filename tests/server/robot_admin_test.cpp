// The POP3 robot's administration commands (codes 50 to 55): the console's client against a real
// session on the server object, and the request and reply bytes of each code; the account table's
// claims, idle counts, widening of an older table and the remembered message ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "DatabaseContext.h"
#include "Pause.h"
#include "StoredCipher.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "support/RawPeer.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

// Each test builds its own engine fixture, pause hook, admin harness and stub in declaration
// order, so the engine already exists when the harness starts and the stub logs in; C++ destroys
// them in the reverse order.
class RobotAdminTest : public ::testing::Test {
 protected:
  // The stored password is set before Connect so that the login with "adminpw" can succeed, and
  // the stub needs the harness's link key before it connects; a failed login ends the test here.
  void SetUp() override {
    AdminHarness::SetStoredPassword("adminpw");
    m_stub.SetLinkKey(m_harness.linkKey());
    ASSERT_EQ(m_stub.Connect(m_harness.address().c_str(), "adminpw"), 0);
  }
  // gtest runs TearDown before the members are destroyed, so the session is ended and closed while
  // the harness and engine still exist.
  void TearDown() override {
    m_stub.EndSession();
    m_stub.Close();
  }
  // Reads the server's account table directly, without the wire, so a test can check what was
  // really stored.
  POP3AgentBase& table() { return m_engine->POP3RobotAccounts(); }
  // Checks that the exchange itself worked (0), without stopping the test, then returns the
  // server's answer; in these tests 0 means accepted and 1 means refused.
  int Status(int exchange) {
    EXPECT_EQ(exchange, 0);
    return m_stub.LastStatus();
  }
  // The keys the robot remembers for an account (the read must succeed).
  std::set<std::string> Known(const char* host, const char* user) {
    std::set<std::string> keys;
    EXPECT_EQ(table().Uidls().Known(host, user, keys), 0);
    return keys;
  }
  // The account's record as the table holds it.
  SmartRef<POP3AgentItem> Find(const char* user, const char* host) {
    POP3AgentList list;
    table().LoadAll(list);
    for (auto& item : list)
      if (item->user == user && item->host == host) return item;
    return SmartRef<POP3AgentItem>();
  }

  EngineFixture m_engine;
  // Installs a pause hook that answers true for every requested length, for the lifetime of each
  // test.
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
  ServerStub m_stub;
};

TEST_F(RobotAdminTest, AccountsAddListChangeAndDelete) {
  const EMailAddr fwd("Alice", "Test.Example");
  // The host is sent in mixed case; the listing below shows that both it and the forward address
  // come back lowered.
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "Alice.Remote", "POP.Provider.Example", "s3cret")), 0);
  // The same login at the same server (host in any case) is refused; the login name keeps its case.
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "Alice.Remote", "pop.provider.example", "other")), 1);
  // Flag 1 on this second account is what list[1]->flag checks.
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(1, EMailAddr("bob", "test.example"), "bob", "pop.other.example", "pw")), 0);
  // No login name or no host: refused without a record.
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "", "pop.x.example", "pw")), 1);
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "x", "", "pw")), 1);

  // Two of the five adds were accepted, in this order: Alice, then bob.
  POP3AgentList list;
  ASSERT_EQ(m_stub.ListPOP3Robots(list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->user, "Alice.Remote");
  EXPECT_EQ(list[0]->host, "pop.provider.example");
  EXPECT_EQ(list[0]->forward.ToString(), "alice@test.example");
  EXPECT_EQ(list[0]->flag, 0);
  EXPECT_TRUE(list[0]->password.empty());  // the password never travels back
  EXPECT_EQ(list[1]->flag, 1);

  // The password is stored enciphered and deciphers to what was sent.
  SmartRef<POP3AgentItem> alice = Find("Alice.Remote", "pop.provider.example");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->password, "s3cret");
  // Matching the plain text against the password column finds no record, so the column does not
  // hold the clear password.
  EXPECT_EQ(table().CountMatching("POP3PASS='s3cret'"), 0);

  EXPECT_EQ(Status(m_stub.SetPOP3RobotPassword("Alice.Remote", "pop.provider.example", "n3w")), 0);
  EXPECT_EQ(Find("Alice.Remote", "pop.provider.example")->password, "n3w");
  EXPECT_EQ(Status(m_stub.SetPOP3RobotForwarding("Alice.Remote", "pop.provider.example", EMailAddr("carol", "test.example"))), 0);
  EXPECT_EQ(Find("Alice.Remote", "pop.provider.example")->forward.ToString(), "carol@test.example");

  // Traced from flag 0: mask 1 value 1 gives 1; mask 6 value 7 sets bits 1 and 2 and keeps bit 0,
  // giving 7 (bit 0 of the value lies outside the mask); mask 1 value 0 clears bit 0, giving 6;
  // mask 0 changes nothing, so the result stays 6. That is (old & ~mask) | (value & mask).
  struct FlagCase {
    int32_t mask, value, expected;
  } flags[] = {{0x1, 0x1, 0x1}, {0x6, 0x7, 0x7}, {0x1, 0x0, 0x6}, {0, 0xFF, 0x6}};
  for (const FlagCase& c : flags) {
    EXPECT_EQ(Status(m_stub.SetPOP3RobotFlags("Alice.Remote", "pop.provider.example", c.mask, c.value)), 0);
    EXPECT_EQ(Find("Alice.Remote", "pop.provider.example")->flag, c.expected) << c.mask << "/" << c.value;
  }
  // Unknown accounts: every change is refused. A login name differing in case is another account.
  EXPECT_EQ(Status(m_stub.SetPOP3RobotPassword("alice.remote", "pop.provider.example", "x")), 1);
  EXPECT_EQ(Status(m_stub.SetPOP3RobotForwarding("nobody", "pop.provider.example", fwd)), 1);
  EXPECT_EQ(Status(m_stub.SetPOP3RobotFlags("nobody", "pop.provider.example", 1, 1)), 1);
  EXPECT_EQ(Status(m_stub.DeletePOP3Robot("nobody", "pop.provider.example")), 1);

  // One id is remembered first so that the delete can be seen to drop the account's remembered ids
  // as well; the delete also matches a host given partly in upper case.
  EXPECT_EQ(table().Uidls().Remember("pop.provider.example", "Alice.Remote", "uid-1"), 0);
  EXPECT_EQ(Status(m_stub.DeletePOP3Robot("Alice.Remote", "POP.provider.example")), 0);
  EXPECT_TRUE(Known("pop.provider.example", "Alice.Remote").empty());
  ASSERT_EQ(m_stub.ListPOP3Robots(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->user, "bob");
}

// Limits: a host of 248 characters is accepted whole, a password of 94 is stored in full, and a
// password of 95 or 200 or a login of 65 is refused.
TEST_F(RobotAdminTest, TooLongTextsAreRefusedWhole) {
  const EMailAddr fwd("alice", "test.example");
  const std::string host = std::string(240, 'h') + ".example";  // a long domain fits whole
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "alice", host.c_str(), std::string(94, 'p').c_str())), 0);
  EXPECT_EQ(Find("alice", host.c_str())->password, std::string(94, 'p'));
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, "bob", host.c_str(), std::string(95, 'p').c_str())), 1);
  EXPECT_EQ(Status(m_stub.SetPOP3RobotPassword("alice", host.c_str(), std::string(200, 'p').c_str())), 1);
  EXPECT_EQ(Status(m_stub.AddPOP3Robot(0, fwd, std::string(65, 'u').c_str(), "pop.example", "pw")), 1);
}

// Four accounts on one host: b is disabled (flag 1) and c has no forward address.
TEST_F(RobotAdminTest, ClaimsTakeEachAccountOnceOldestFirstAndCountOnlyFetchableOnesWhenAsked) {
  struct Account {
    const char* user;
    int32_t flag;
    const char* fwdUser;
  } accounts[] = {{"a", 0, "alice"}, {"b", 1, "alice"}, {"c", 0, ""}, {"d", 0, "alice"}};
  for (const Account& a : accounts) {
    SmartRef<POP3AgentItem> item(new POP3AgentItem());
    item->SetAccount("pop.example", a.user);
    item->flag = a.flag;
    if (*a.fwdUser) item->forward.Set(a.fwdUser, "test.example");
    ASSERT_EQ(table().AddAccount(item.Get()), 0);
  }
  EXPECT_EQ(table().CountIdle(), 4);
  EXPECT_EQ(table().CountIdle(true), 2);  // b is disabled, c has no local address
  std::vector<std::string> order;
  // A single item is reused, and each claim overwrites it.
  POP3AgentItem item;
  while (table().ClaimNextIdle(&item) == 0) order.push_back(item.user);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(table().CountIdle(), 0);
  // With every account busy, ClaimDue returns 1; after ClearAllBusy it claims again from the
  // oldest, a.
  EXPECT_EQ(table().ClaimDue(&item), 1);
  EXPECT_EQ(table().ClearAllBusy(), 0);
  EXPECT_EQ(table().ClaimDue(&item), 0);
  EXPECT_EQ(item.user, "a");
}

// Ids are kept per host and login; an id of 71 characters is refused with -1.
TEST_F(RobotAdminTest, RememberedIdsArePerAccountAndPrunedToWhatTheServerStillHas) {
  RobotUidlBase& ids = table().Uidls();
  for (const char* id : {"1", "2", "3"}) ASSERT_EQ(ids.Remember("pop.example", "a", id), 0);
  ASSERT_EQ(ids.Remember("pop.example", "b", "1"), 0);
  EXPECT_EQ(ids.Remember("pop.example", "a", std::string(71, 'x')), -1);
  EXPECT_EQ(Known("pop.example", "a"), (std::set<std::string>{"1", "2", "3"}));
  // KeepOnly keeps the intersection: {1,2,3} with {2,9} leaves {2}, does not add 9, and leaves
  // account b alone.
  ASSERT_EQ(ids.KeepOnly("pop.example", "a", {"2", "9"}), 0);
  EXPECT_EQ(Known("pop.example", "a"), (std::set<std::string>{"2"}));
  EXPECT_EQ(Known("pop.example", "b"), (std::set<std::string>{"1"}));
}

// Ids of up to 70 printable characters are their own key. Longer ids, and ids with control,
// non-ASCII or NUL bytes, get a 36-character key beginning "MD5 ". Two 201-character ids that
// differ only in their last byte must still get different keys.
TEST_F(RobotAdminTest, EveryUniqueIdHasAKeyThatFitsAndIsItsOwn) {
  const std::string prefix(200, 'p');
  struct Case {
    std::string id;
    bool asItIs;
  } cases[] = {{"a", true},
               {"~!" + std::string(68, 'z'), true},  // 70 printable characters
               {std::string(71, 'z'), false},
               {prefix + "1", false},
               {prefix + "2", false},
               {std::string("x\x01y"), false},
               {std::string("caf\xC3\xA9"), false},
               {std::string("n\0ul", 4), false}};
  std::set<std::string> keys;
  for (const Case& c : cases) {
    // The trace shows the size, not the id, because some ids hold control bytes or a NUL.
    SCOPED_TRACE(c.id.size());
    const std::string key = RobotUidlBase::Key(c.id);
    if (c.asItIs) {
      EXPECT_EQ(key, c.id);
    } else {
      EXPECT_EQ(key.size(), 36u);
      EXPECT_EQ(key.rfind("MD5 ", 0), 0u) << key;
    }
    EXPECT_TRUE(keys.insert(key).second) << "two ids share the key " << key;
    // All eight keys go into one account, and the read below must return exactly the set collected
    // here.
    ASSERT_EQ(table().Uidls().Remember("pop.example", "a", key), 0);
  }
  EXPECT_EQ(Known("pop.example", "a"), keys);
  // The key is built from all four bytes, including those after the NUL, so it is stable and
  // differs from the key of "n".
  EXPECT_EQ(RobotUidlBase::Key(std::string("n\0ul", 4)), RobotUidlBase::Key(std::string("n\0ul", 4)));
  EXPECT_NE(RobotUidlBase::Key(std::string("n\0ul", 4)), RobotUidlBase::Key("n"));
}

// An account table of the older layout (host and password 64 wide) is widened at open, every record
// kept, and a password that would not have fitted before fits now.
class NarrowRobotTable : public GenericDatabase {
 public:
  // Uses the same table name as the robot's account table so that POP3AgentBase opens these files
  // afterwards.
  NarrowRobotTable() : GenericDatabase("M_ExternalPOP3") {}
  // The entry of nulls ends the field list; host, user and password are 64-character text fields
  // here.
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"BUSY", 'N', 11, 0, 0},     {"OWNER", 'M', 10, 0, 0},    {"FLAG", 'N', 11, 0, 0},
        {"RECVTIME", 'N', 11, 0, 0}, {"POP3HOST", 'C', 64, 0, 0}, {"POP3USER", 'C', 64, 0, 0},
        {"POP3PASS", 'C', 64, 0, 0}, {"FWDHOST", 'M', 64, 0, 0},  {"FWDUSER", 'M', 64, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

// The inner scope destroys the cursor and the narrow table before POP3AgentBase opens the same
// files.
TEST_F(RobotAdminTest, AnOlderNarrowTableIsWidenedKeepingItsRecords) {
  {
    NarrowRobotTable old;
    ASSERT_EQ(old.DeleteTableFiles(), 0);
    ASSERT_EQ(old.Create(), 0);
    ASSERT_EQ(old.Open(), 0);
    // The password is enciphered as the robot table stores it, so that LoadAll can decipher
    // "short"; the buffer is released with std::free once the record is appended.
    char* pass = StoredCipher::EncipherText(StoredCipher::RobotPassword, "short");
    BorrowedCursor cursor(&old, old.OpenHandle());
    ASSERT_TRUE(cursor);
    ASSERT_EQ(cursor->AppendStart(), 0);
    cursor->SetLong(POP3AgentBase::kFlag, 0);
    cursor->SetText(POP3AgentBase::kHost, "pop.example");
    cursor->SetText(POP3AgentBase::kUser, "old");
    cursor->SetText(POP3AgentBase::kPass, pass);
    cursor->SetText(POP3AgentBase::kFwdUser, "alice");
    cursor->SetText(POP3AgentBase::kFwdHost, "test.example");
    ASSERT_EQ(cursor->Append(), 0);
    std::free(pass);
  }
  POP3AgentBase widened;
  ASSERT_EQ(widened.Open(), 0);
  POP3AgentList list;
  ASSERT_EQ(widened.LoadAll(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->user, "old");
  EXPECT_EQ(list[0]->password, "short");
  SmartRef<POP3AgentItem> item(new POP3AgentItem());
  // A 200-character host and an 80-character password are both wider than the old 64, and both are
  // within the limits the add checks.
  item->SetAccount(std::string(200, 'h').c_str(), "new");
  item->SetPassword(std::string(80, 'p').c_str());
  EXPECT_EQ(widened.AddAccount(item.Get()), 0);
}

}  // namespace

namespace {

// Joins the parts in order into one byte vector.
std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One length byte followed by the raw characters, so it serves only for texts of up to 255 bytes.
std::vector<uint8_t> Text(const std::string& t) {
  std::vector<uint8_t> out;
  out.push_back(uint8_t(t.size()));
  for (char ch : t) out.push_back(uint8_t(ch));
  return out;
}

// Talks to the admin port byte by byte: each request is 0 followed by the code, and integers are
// four bytes, most significant first.
TEST(RobotAdminWire, RequestAndReplyBytesOfEachCode) {
  EngineFixture engine;
  ScopedPauseHook noPauses{[](uint32_t) { return true; }};
  AdminHarness harness;
  AdminHarness::SetStoredPassword("adminpw");
  RawConnection c;
  ASSERT_TRUE(c.Connect(harness.port()));
  // The greeting is 12 bytes, and its last four are the challenge, most significant first.
  std::vector<uint8_t> greeting = c.Read(12);
  ASSERT_EQ(greeting.size(), 12u);
  const uint32_t challenge = uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 |
                             uint32_t(greeting[10]) << 8 | greeting[11];
  c.Send(harness.LoginAnswer(challenge, "adminpw"));
  // A two-byte 0 after the login answer means the login was accepted.
  ASSERT_EQ(c.ReadU16(), 0);

  // Each change is answered with two bytes, 0 0 for accepted and 0 1 for refused.
  const std::vector<uint8_t> ok = {0, 0}, refused = {0, 1};
  // Script trace: the add sets flags 2, the list shows count 1 and flags 2 with the host lowered,
  // mask 1 value 1 makes the flags 3, a password change for "bob" is refused because the login
  // keeps its case, a second delete is refused, and the final list count is 0.
  struct Exchange {
    std::vector<uint8_t> request, reply;
  } script[] = {
      // 51: flags, forward address, account address, password.
      {Bytes({{0, 51, 0, 0, 0, 2}, Text("alice"), Text("test.example"), Text("Bob"), Text("POP.example"), Text("pw")}),
       ok},
      // 50: the count, then per account its flags, account and forward addresses.
      {{0, 50}, Bytes({{0, 0, 0, 1, 0, 0, 0, 2}, Text("Bob"), Text("pop.example"), Text("alice"), Text("test.example")})},
      // 55: account, mask, value.
      {Bytes({{0, 55}, Text("Bob"), Text("pop.example"), {0, 0, 0, 1, 0, 0, 0, 1}}), ok},
      {{0, 50}, Bytes({{0, 0, 0, 1, 0, 0, 0, 3}, Text("Bob"), Text("pop.example"), Text("alice"), Text("test.example")})},
      // 54: account, forward address; 53: account, password.
      {Bytes({{0, 54}, Text("Bob"), Text("pop.example"), Text("carol"), Text("test.example")}), ok},
      {Bytes({{0, 53}, Text("Bob"), Text("pop.example"), Text("pw2")}), ok},
      {Bytes({{0, 53}, Text("bob"), Text("pop.example"), Text("pw2")}), refused},
      // 52: account.
      {Bytes({{0, 52}, Text("Bob"), Text("pop.example")}), ok},
      {Bytes({{0, 52}, Text("Bob"), Text("pop.example")}), refused},
      {{0, 50}, {0, 0, 0, 0}},
  };
  for (const Exchange& e : script) {
    ASSERT_TRUE(c.Send(e.request));
    // Reads exactly as many bytes as the expected reply holds; the request code is shown on a
    // mismatch.
    EXPECT_EQ(c.Read(e.reply.size()), e.reply) << int(e.request[1]);
  }
  // A request that breaks off ends the session without a reply.
  ASSERT_TRUE(c.Send(Bytes({{0, 53}, Text("Bob")})));
  c.Close();
  EXPECT_TRUE(harness.WaitForEndedSessions(1));
}

}  // namespace
