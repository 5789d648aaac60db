// The engine's alias, auto-responder and document commands (codes 60-63, 80-83, 90-92) byte for byte
// on a real administration session: names lower-cased on arrival, statuses, the exact list records,
// an update that clears a description, and a request that breaks off and changes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "EMailAddr.h"
#include "MessageId.h"
#include "Pause.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "support/RawPeer.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

// Builds request and reply bytes by chaining calls. Codes are 2 bytes and numbers 4 bytes, both
// high byte first; each text is one length byte followed by its characters. v holds the result.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& Code(uint16_t c) {
    v.push_back(uint8_t(c >> 8));
    v.push_back(uint8_t(c));
    return *this;
  }
  Bytes& Num(uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(n >> s));
    return *this;
  }
  Bytes& Text(const std::string& t) {
    v.push_back(uint8_t(t.size()));
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
};

class AdminMailServicesTest : public ::testing::Test {
 protected:
  // The members are already built here, so the engine's site name is available. The path is
  // cleared again in the destructor.
  AdminMailServicesTest() { SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName(); }
  ~AdminMailServicesTest() override { SiteKeyPath.clear(); }

  // Connects and logs in with the stored password.
  void LogIn(RawConnection& c) {
    // The 12-byte greeting carries the challenge in bytes 8 to 11, high byte first. A reply of 0
    // means the login was accepted. A failed ASSERT returns only from LogIn, not from the test.
    AdminHarness::SetStoredPassword("pw");
    ASSERT_TRUE(c.Connect(m_harness.port()));
    std::vector<uint8_t> greeting = c.Read(12);
    ASSERT_EQ(greeting.size(), 12u);
    const uint32_t challenge = uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 |
                               uint32_t(greeting[10]) << 8 | greeting[11];
    c.Send(m_harness.LoginAnswer(challenge, "pw"));
    ASSERT_EQ(c.ReadU16(), 0);
  }

  VirtualAgent& agent() { return m_engine.Agent(); }

  EngineFixture m_engine;
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
};

TEST_F(AdminMailServicesTest, CommandsByteForByte) {
  RawConnection c;
  LogIn(c);
  // Statuses are a 2-byte code: 0 means done and 1 means refused.
  const std::vector<uint8_t> ok = Bytes().Code(0).v, refused = Bytes().Code(1).v;
  const struct {
    const char* what;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
  } steps[] = {
      {"90 add document", Bytes().Code(90).Text("Price").Text("Price List").v, ok},
      {"90 again", Bytes().Code(90).Text("PRICE").Text("").v, refused},
      {"91 list documents", Bytes().Code(91).v,
       Bytes().Num(1).Text("price").Text("price list").Num(0).Num(0).Num(0).v},
      {"80 add responder", Bytes().Code(80).Text("Info").Text("Price").Num(5).v, ok},
      {"80 without its document", Bytes().Code(80).Text("sales").Text("nothing").Num(0).v, refused},
      {"81 list responders", Bytes().Code(81).v, Bytes().Num(1).Text("info").Text("price").Num(5).v},
      {"83 update to no document", Bytes().Code(83).Text("info").Text("nothing").Num(0).v, refused},
      {"82 delete responder", Bytes().Code(82).Text("INFO").v, ok},
      {"81 empty", Bytes().Code(81).v, Bytes().Num(0).v},
      {"61 add alias", Bytes().Code(61).Text("Sales").Text("Sales Desk").Text("Bob").Text("Example.org").v, ok},
      {"61 both quotes", Bytes().Code(61).Text("a'b\"c").Text("").Text("bob").Text("example.org").v, refused},
      {"60 list aliases", Bytes().Code(60).v,
       Bytes().Num(1).Text("sales").Text("Sales Desk").Text("bob").Text("example.org").v},
      {"63 update alias", Bytes().Code(63).Text("sales").Text("").Text("carol").Text("example.net").v, ok},
      {"60 after the update", Bytes().Code(60).v,
       Bytes().Num(1).Text("sales").Text("").Text("carol").Text("example.net").v},
      {"62 delete alias", Bytes().Code(62).Text("SALES").v, ok},
      {"60 empty", Bytes().Code(60).v, Bytes().Num(0).v},
      {"92 delete document", Bytes().Code(92).Text("Price").v, ok},
      {"92 again", Bytes().Code(92).Text("price").v, refused},
  };
  // Each reply is read at exactly its expected length, so a reply that is too long or too short
  // also misaligns every later step.
  for (const auto& s : steps) {
    ASSERT_TRUE(c.Send(s.request)) << s.what;
    EXPECT_EQ(c.Read(s.reply.size()), s.reply) << s.what;
  }
  // An unknown code ends the session without any reply bytes.
  c.SendU16(9999);
  EXPECT_TRUE(c.ClosedWithoutData());
}

// An alias's target must be able to take mail: an address the console takes, or, without a host, a
// mailbox of the site. Anything else would take mail with 250 and bounce it afterwards.
TEST_F(AdminMailServicesTest, AliasTargetsThatCannotTakeMailAreRefused) {
  // The mailbox must exist before an alias without a host can point to it.
  ASSERT_EQ(0, m_engine.AddMailbox("alice", "pw"));
  RawConnection c;
  LogIn(c);
  const std::vector<uint8_t> ok = Bytes().Code(0).v, refused = Bytes().Code(1).v;
  // Every alias here has an empty description; only the target varies.
  auto alias = [](uint16_t code, const char* name, const char* user, const char* host) {
    return Bytes().Code(code).Text(name).Text("").Text(user).Text(host).v;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
  } steps[] = {
      {"add to no mailbox", alias(61, "ghost", "nosuchbox", ""), refused},
      {"add to a mailbox", alias(61, "help", "Alice", ""), ok},
      {"add to an address", alias(61, "far", "bob", "example.org"), ok},
      {"add to a@@b", alias(61, "bad", "a@", "b"), refused},
      {"add to a@b@c", alias(61, "bad", "a@b", "c"), refused},
      {"add to a host no name starts", alias(61, "bad", "a", "-b.test"), refused},
      {"add to a local part with a blank", alias(61, "bad", "a b", "c.test"), refused},
      {"add without a target", alias(61, "quiet", "", ""), ok},
      {"update to no mailbox", alias(63, "help", "nosuchbox", ""), refused},
      {"update to a@@b", alias(63, "far", "a@", "b"), refused},
      {"update to a mailbox", alias(63, "far", "alice", ""), ok},
      {"list", Bytes().Code(60).v,
       Bytes().Num(3).Text("help").Text("").Text("alice").Text("").Text("far").Text("").Text("alice").Text("")
           .Text("quiet").Text("").Text("").Text("").v},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c.Send(s.request)) << s.what;
    EXPECT_EQ(c.Read(s.reply.size()), s.reply) << s.what;
  }
  // AliasExists gives 1 for a name that is absent, so these checks show that nothing refused was
  // stored.
  for (const char* name : {"ghost", "bad"}) EXPECT_EQ(1, agent().Aliases().AliasExists(name)) << name;
}

TEST_F(AdminMailServicesTest, RequestBrokenOffChangesNothing) {
  RawConnection c;
  LogIn(c);
  // AddMailboxAlias whose record stops inside FWDUSER.
  const std::vector<uint8_t> partial = Bytes().Code(61).Text("sales").Text("").v;
  // The last text claims 3 bytes but only 1 follows.
  std::vector<uint8_t> broken = partial;
  broken.insert(broken.end(), {3, 'b'});
  ASSERT_TRUE(c.Send(broken));
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_TRUE(c.ClosedWithoutData());
  // Waiting for the session to end ensures the server has finished with the request before the
  // table is checked.
  ASSERT_TRUE(m_harness.WaitForEndedSessions(1));
  // 1 means no alias named "sales" was stored.
  EXPECT_EQ(1, agent().Aliases().AliasExists("sales"));
}

}  // namespace
