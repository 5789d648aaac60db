// The mailing-list commands (30 to 42) at the engine's end of a real administration session, byte
// for byte: records, the number before the status of an added list (2147483647 for a record without
// a title, -1 for a title that exists), renames, owners, flags, documents, updates, and members.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "Pause.h"
#include "TextUtil.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/MailingListManager.h"
#include "support/RawPeer.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes T(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  if (!s.empty()) std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes N(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes C(uint16_t code) { return {uint8_t(code >> 8), uint8_t(code)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kOk = {0, 0};
const Bytes kRefused = {0, 1};

class AdminListsTest : public ::testing::Test {
 protected:
  AdminListsTest() { SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName(); }
  ~AdminListsTest() override { SiteKeyPath.clear(); }
  void SetUp() override {
    AdminHarness::SetStoredPassword("adminpw");
    ASSERT_TRUE(m_peer.Connect(m_harness.port()));
    const Bytes greeting = m_peer.Read(12);
    ASSERT_EQ(12u, greeting.size());
    const uint32_t challenge = uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 |
                               uint32_t(greeting[10]) << 8 | greeting[11];
    m_peer.Send(m_harness.LoginAnswer(challenge, "adminpw"));
    ASSERT_EQ(0, m_peer.ReadU16());
  }
  // Sends a request and returns exactly as many reply bytes as expected holds.
  Bytes Exchange(const Bytes& request, size_t replySize) {
    m_peer.Send(request);
    return m_peer.Read(replySize);
  }

  EngineFixture m_engine;
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
  RawConnection m_peer;
};

TEST_F(AdminListsTest, EveryCodeAnswersItsGoldenBytes) {
  struct Step {
    const char* name;
    Bytes request;
    Bytes reply;
  } steps[] = {
      {"add", Cat({C(31), N(77), T("News"), T(""), N(3), T(""), T("")}), Cat({N(1), kOk})},
      {"add without a title", Cat({C(31), N(77), T(""), T(""), N(0), T(""), T("")}), Cat({N(0x7FFFFFFF), kRefused})},
      {"add an existing title", Cat({C(31), N(0), T("NEWS"), T(""), N(0), T(""), T("")}),
       Cat({N(0xFFFFFFFF), kRefused})},
      // No owner and neither class bit: members only.
      {"list", C(30), Cat({N(1), N(1), T("news"), T(""), N(0x103), T(""), T("")})},
      {"add member", Cat({C(41), N(1), T("Bob"), T("Example.ORG")}), kOk},
      {"add member again", Cat({C(41), N(1), T("bob"), T("example.org")}), kRefused},
      {"add member to no list", Cat({C(41), N(9), T("bob"), T("example.org")}), kRefused},
      {"members", Cat({C(40), N(1)}), Cat({N(1), T("bob"), T("example.org")})},
      {"rename", Cat({C(33), N(1), T("Letters")}), kOk},
      {"rename no list", Cat({C(33), N(9), T("other")}), kRefused},
      {"owner", Cat({C(34), N(1), T("Boss")}), kOk},
      {"flags", Cat({C(35), N(1), N(0x80), N(0x80)}), kOk},
      {"documents", Cat({C(36), N(1), T("Hi"), T("")}), kOk},
      {"update without a title", Cat({C(37), N(1), T(""), T("boss"), N(0), T(""), T("")}), kRefused},
      {"list again", C(30), Cat({N(1), N(1), T("letters"), T("boss"), N(0x83), T("hi"), T("")})},
      {"update", Cat({C(37), N(1), T("letters"), T("Chief"), N(0x100), T(""), T("Bye")}), kOk},
      {"list updated", C(30), Cat({N(1), N(1), T("letters"), T("chief"), N(0x100), T(""), T("bye")})},
      {"delete member", Cat({C(42), N(1), T("BOB"), T("example.org")}), kOk},
      {"no members", Cat({C(40), N(1)}), N(0)},
      {"members of no list", Cat({C(40), N(0)}), N(0)},
      {"delete", Cat({C(32), N(1)}), kOk},
      {"empty list", C(30), N(0)},
  };
  for (const Step& s : steps) EXPECT_EQ(s.reply, Exchange(s.request, s.reply.size())) << s.name;
}

// A member's address must be one the console takes from its dialog; any other is refused and not
// stored, since every copy to it would fail and tell the poster.
TEST_F(AdminListsTest, MemberAddressesAreCheckedAsTheConsoleChecksThem) {
  ASSERT_EQ(Cat({N(1), kOk}), Exchange(Cat({C(31), N(0), T("team"), T(""), N(0), T(""), T("")}), 6));
  const struct {
    const char* local;
    const char* host;
    bool accepted;
  } cases[] = {
      {"a@", "b", false},       {"a@b", "c", false},        {"a", "b@c", false},
      {".a", "b.test", false},  {"a b", "c.test", false},   {"a(b", "c.test", false},
      {"a", "-b.test", false},  {"a", "b_c.test", false},   {"\"a\"", "b.test", false},
      {"a", "[1.2.x.4]", false},
      {"Bob", "Example.ORG", true}, {"o'brien", "b.test", true}, {"a.b+c", "d.test", true},
      {"lit", "[10.0.0.1]", true},  {"local", "", true},  // a blank host is localhost
  };
  Bytes expectedMembers;
  uint32_t accepted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.accepted ? kOk : kRefused, Exchange(Cat({C(41), N(1), T(c.local), T(c.host)}), 2))
        << c.local << "@" << c.host;
    if (!c.accepted) continue;
    ++accepted;
    expectedMembers = Cat({expectedMembers, T(Lower(c.local)), T(*c.host ? Lower(c.host) : "localhost")});
  }
  const Bytes members = Cat({N(accepted), expectedMembers});
  EXPECT_EQ(members, Exchange(Cat({C(40), N(1)}), members.size()));
}

TEST_F(AdminListsTest, BrokenRequestEndsTheSessionWithoutAChange) {
  // A rename whose title stops short: no reply, the session ends, nothing renamed.
  EXPECT_EQ(Cat({N(1), kOk}), Exchange(Cat({C(31), N(0), T("keep"), T(""), N(0), T(""), T("")}), 6));
  m_peer.Send(Cat({C(33), N(1), {5, 'a', 'b'}}));
  ::shutdown(m_peer.fd(), SHUT_WR);
  EXPECT_TRUE(m_peer.ReadToEnd().empty());
  int32_t token = 0;
  EXPECT_EQ(0, GlobalVirtualAgent->MailingLists().Titles().FindByTitle("keep", &token));
  EXPECT_EQ(1, token);
}

}  // namespace
