// The administration client against scripted servers: address parsing, the greeting's version
// check, the sealed login block, a refused virtual host that carries no token, and a list reply that
// breaks off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "MailingListTables.h"
#include "GenericDatabaseItem.h"
#include "MD5.h"
#include "RC6.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "support/RawPeer.h"

namespace {

// The stub and ServeLogin's RC6 context take this same key, so the scripted server can unseal the
// block the stub sealed.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The server sends this value, and the login test expects it back as the first four bytes of the
// unsealed answer in little-endian order: D4 C3 B2 A1.
constexpr uint32_t kChallenge = 0xA1B2C3D4;

// Plays the server's side of a login; returns the unsealed 20-byte answer.
std::vector<uint8_t> ServeLogin(RawConnection& peer, uint16_t status, uint32_t version = 0x300) {
  // The greeting is the version, then a flags word. After a good login the stub reports 0x8000
  // through ServerFlags.
  peer.SendU32(version);
  peer.SendU32(0x8000);
  // Any version other than 0x300 ends the script after the greeting, with no challenge sent and no
  // answer read. The caller gets an empty vector.
  if (version != 0x300) return {};
  peer.SendU32(kChallenge);
  // The 32 bytes are the sealed form of the 20-byte answer. If the stub closes early and fewer
  // arrive, the size check leaves `plain` empty, and the caller's size assertion fails.
  std::vector<uint8_t> answer = peer.Read(32);
  std::vector<uint8_t> plain;
  RC6Context context;
  context.SetKey(kKey, sizeof kKey);
  if (answer.size() == 32) UnsealBlock(context, answer.data(), answer.size(), plain);
  // The status goes out whatever the answer held. Zero means the login is accepted; any other
  // value is a refusal.
  peer.SendU16(status);
  return plain;
}

class ShortSocketTimeout : public ::testing::Test {
 protected:
  // A stub that waits for bytes that never come fails in seconds, not minutes.
  void SetUp() override { m_saved = DefaultSocketTimeout.exchange(5000); }
  // SetUp's exchange kept the previous default in m_saved. Restoring it here keeps the 5000 ms
  // value from leaking into other tests.
  void TearDown() override { DefaultSocketTimeout.store(m_saved); }
  uint32_t m_saved = 0;
};

using ServerStubTest = ShortSocketTimeout;

TEST(ServerStubAddress, HostAndPortSplitAtTheFirstColon) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"mail.example.org", "mail.example.org", 2417},
      {"mail.example.org:2500", "mail.example.org", 2500},
      {"mail.example.org:0", "mail.example.org", 2417},
      {"10.0.0.1:", "10.0.0.1", 2417},
      {"10.0.0.1:x", "10.0.0.1", 2417},
      {"", "", 2417},
  };
  for (const Case& c : cases) {
    std::string host;
    // The port starts at zero, so the default cases prove that ParseServerAddress writes 2417
    // itself.
    uint16_t port = 0;
    ParseServerAddress(c.address, host, port);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST_F(ServerStubTest, AnotherProtocolVersionIsReportedWithoutSendingTheLogin) {
  std::vector<uint8_t> afterGreeting;
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer, 0, 0x301);
    // This collects everything the stub sends after the greeting until it closes. It must stay
    // empty, because a mismatched version must not be answered with a login.
    afterGreeting = peer.ReadToEnd();
  });
  ServerStub stub(kKey);
  int told = 0;
  stub.SetVersionMismatchHandler([&] { told++; });
  EXPECT_EQ(stub.Connect(server.address().c_str(), "secret"), ServerStub::kVersionMismatch);
  EXPECT_EQ(told, 1);
  // Close comes before Join. Otherwise ReadToEnd in the server thread would wait for bytes that
  // never come.
  stub.Close();
  server.Join();
  EXPECT_TRUE(afterGreeting.empty());
}

TEST_F(ServerStubTest, LoginSealsTheChallengeAndThePasswordDigest) {
  // A nonzero status turns Connect's result into -1, while LastStatus still holds the raw value (1
  // or 2).
  for (uint16_t status : {uint16_t(0), uint16_t(1), uint16_t(2)}) {
    std::vector<uint8_t> plain;
    ScriptedServer server([&](RawConnection& peer) { plain = ServeLogin(peer, status); });
    ServerStub stub(kKey);
    const int rc = stub.Connect(server.address().c_str(), "secret");
    // Join before reading `plain`, because the server thread writes it.
    server.Join();
    EXPECT_EQ(rc, status == 0 ? 0 : -1) << status;
    EXPECT_EQ(stub.LastStatus(), status);
    ASSERT_EQ(plain.size(), 20u);
    const uint8_t le[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(plain.data(), le, 4), 0);
    uint8_t digest[16];
    // Bytes 4 to 19 of the answer are the MD5 digest of the password text, not the password
    // itself.
    Md5OfText("secret", digest);
    EXPECT_EQ(std::memcmp(plain.data() + 4, digest, 16), 0);
    if (status == 0) {
      EXPECT_EQ(stub.ServerFlags(), 0x8000u);
    }
  }
}

TEST_F(ServerStubTest, RefusedVirtualHostCarriesNoTokenAndTheLinkStaysInStep) {
  std::vector<uint8_t> next;
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer, 0);
    // Code 131 and a record: token, name "dup.test", flags, two empty texts.
    const std::vector<uint8_t> expected = {0,    131, 0xFF, 0xFF, 0xFF, 0xFF, 8,   'd', 'u', 'p',
                                           '.', 't', 'e',  's',  't',  0,    0,   0,   0,   0,  0};
    // A record that differs from the expected bytes ends the script early. `next` then stays
    // empty, and the final check fails. The record's token bytes are FF FF FF FF.
    if (peer.Read(expected.size()) != expected) return;
    // Status 1 refuses the host. AddVirtualHost still returns 0, and the refusal shows only in
    // LastStatus. Because the refusal carries no token, the stub must not read four more bytes, or
    // it would swallow the next reply.
    peer.SendU16(1);
    // Code 132 followed by the token 7 in big-endian order, read at once so the script can tell
    // whether the stub stayed in step.
    next = peer.Read(6);  // the next command follows at once
    peer.SendU16(0);
  });
  ServerStub stub(kKey);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "pw"), 0);
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  host->HOSTNAME = strdup("dup.test");
  EXPECT_EQ(stub.AddVirtualHost(host.Get()), 0);
  EXPECT_EQ(stub.LastStatus(), 1);
  EXPECT_EQ(host->HOSTTOKEN, -1);
  EXPECT_EQ(stub.DeleteVirtualHost(7), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  server.Join();
  EXPECT_EQ(next, (std::vector<uint8_t>{0, 132, 0, 0, 0, 7}));
}

TEST_F(ServerStubTest, ListThatBreaksOffLeavesTheStubDisconnected) {
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer, 0);
    // Command code 0 asks for the mailbox list.
    if (peer.Read(2) != std::vector<uint8_t>{0, 0}) return;
    // Two mailboxes announced; the first stops inside its name.
    const std::vector<uint8_t> reply = {0, 0, 0, 2, 0, 0, 0, 5, 5, 'a', 'l'};
    peer.Send(reply);
  });
  ServerStub stub(kKey);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "pw"), 0);
  GenericDatabaseItemArray list;
  EXPECT_EQ(stub.ListMailboxes(list), -1);
  // The failed list leaves no partial entry behind.
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_FALSE(stub.IsConnected());
  // Disconnected: later commands fail at once without touching the network.
  EXPECT_EQ(stub.DeleteMailbox("alice"), -1);
  server.Join();
}

// A server that lists names longer than the site's own tables hold (a hostile or broken peer): the
// list is refused whole with a text naming the field, and the session stays usable.
TEST_F(ServerStubTest, ListsWithNamesLongerThanTheSiteHoldsAreRefusedWithAText) {
  // A counted text is one length byte followed by the bytes, so it holds at most 255 of them.
  auto text = [](const std::string& t) {
    std::vector<uint8_t> b{uint8_t(t.size())};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  // Numbers go out as four bytes, most significant first.
  auto number = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  // A mailbox record is an id, a name, three empty texts and four zero numbers.
  auto mailbox = [&](uint32_t id, const std::string& name) {
    std::vector<uint8_t> b = number(id);
    for (const auto& part : {text(name), text(""), text(""), text(""), number(0), number(0), number(0), number(0)})
      b.insert(b.end(), part.begin(), part.end());
    return b;
  };
  // Sixty-four bytes is the longest name accepted. The second round adds "b" for 65, which the
  // expected text reports against the field of 64.
  const std::string longest(64, 'a');
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer, 0);
    for (const std::string& second : {longest, longest + "b"}) {
      if (peer.Read(2) != std::vector<uint8_t>{0, 0}) return;
      std::vector<uint8_t> reply = number(2);
      for (const auto& part : {mailbox(1, "ann"), mailbox(2, second)}) reply.insert(reply.end(), part.begin(), part.end());
      peer.Send(reply);
    }
    // Command 40 with list id 1 asks for the members of list 1. The first reply's local part fits,
    // and the second one is one byte too long.
    for (const std::string& local : {longest, longest + "b"}) {
      if (peer.Read(6) != std::vector<uint8_t>{0, 40, 0, 0, 0, 1}) return;
      std::vector<uint8_t> reply = number(1);
      for (const auto& part : {text(local), text("a.test")}) reply.insert(reply.end(), part.begin(), part.end());
      peer.Send(reply);
    }
  });
  ServerStub stub(kKey);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "pw"), 0);
  GenericDatabaseItemArray list;
  EXPECT_EQ(stub.ListMailboxes(list), 0);
  EXPECT_EQ(list.Count(), 2u);
  // The second list reply is read in full and then refused. The earlier two entries are cleared,
  // not kept.
  EXPECT_EQ(stub.ListMailboxes(list), -1);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(stub.LastFailure(), ServerStub::Failure::Unfit);
  EXPECT_EQ(stub.FailureText(),
            "The server's answer is refused: a USER (entry 2) of 65 bytes is longer than the site's field (64).");
  // Because the whole refused reply was consumed, the link stays in step, and the members command
  // below still works.
  EXPECT_TRUE(stub.IsConnected());
  std::vector<SubscriberItem> members;
  EXPECT_EQ(stub.ListMailingListMembers(1, members), 0);
  EXPECT_EQ(members.size(), 1u);
  EXPECT_EQ(stub.ListMailingListMembers(1, members), -1);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(stub.FailureText(),
            "The server's answer is refused: a member's local part of 65 bytes is longer than the site's field (64).");
  server.Join();
}

}  // namespace
