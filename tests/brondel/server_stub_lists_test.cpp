// The client ends of the mailing-list commands against a scripted server: the exact request bytes
// of every code from 30 to 42, the replies read from golden bytes (the number before the status of
// an added list, also for a refused one), and a member list that breaks off.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "GenericDatabaseItem.h"
#include "MailingListTables.h"
#include "RC6.h"
#include "SocketObject.h"
#include "support/RawPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The same key goes to every stub; ServeLogin reads the client's 32 login bytes without checking
// them, so nothing here depends on its value.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Length-prefixed text: one length byte, then the bytes, with no terminator; T("news") is
// {4,'n','e','w','s'} and T("") is {0}. The length must fit in one byte.
Bytes T(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  if (!s.empty()) std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
// Big-endian 32-bit number: N(0x101) is {0,0,1,1}.
Bytes N(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Server side of the login: three 32-bit values, a 32-byte read from the client, then status 0,
// which Connect must answer with 0 for the tests to go on.
void ServeLogin(RawConnection& peer) {
  peer.SendU32(0x300);
  peer.SendU32(0x8000);
  peer.SendU32(0x11223344);
  peer.Read(32);
  peer.SendU16(0);
}

// One command on the shared connection: the exact bytes the server must read, the bytes it
// replies, and the client call that should produce both.
struct Exchange {
  const char* name;
  Bytes request;
  Bytes reply;
  std::function<void(ServerStub&)> run;
};

class ServerStubListsTest : public ::testing::Test {
 protected:
  // Keeps the previous DefaultSocketTimeout so TearDown restores it for later tests.
  void SetUp() override { m_saved = DefaultSocketTimeout.exchange(5000); }
  void TearDown() override { DefaultSocketTimeout.store(m_saved); }
  uint32_t m_saved = 0;
};

TEST_F(ServerStubListsTest, EveryCodeSendsItsRequestAndReadsItsReply) {
  GenericDatabaseItemArray lists;
  SmartRef<MailingListItem> added(new MailingListItem());
  added->SetTitle("news");
  added->TITLE_FLAG = 3;
  SmartRef<MailingListItem> refused(new MailingListItem());
  refused->SetTitle("news");
  SmartRef<MailingListItem> update(new MailingListItem());
  update->TITLE_TOKE = 5;
  update->SetTitle("news");
  update->SetOwner("boss");
  update->TITLE_FLAG = 0x100;
  update->SetDocuments("hello", nullptr);
  std::vector<SubscriberItem> members;

  // The second document is T(""), and the checks below expect it to come back as a null
  // UNSUB_DOCU.
  const Bytes listRecord = Cat({N(3), T("news"), T("boss"), N(0x101), T("welcome"), T("")});
  // Order matters: the server reads the requests and the client runs the calls in this same order
  // on one connection. An added list's reply is the new number before the status, so N(5),{0,0}
  // sets TITLE_TOKE to 5, and N(0xFFFFFFFF),{0,1} sets -1 even though the add is refused.
  const std::vector<Exchange> exchanges = {
      {"30 list", {0, 30}, Cat({N(1), listRecord}), [&](ServerStub& s) { EXPECT_EQ(0, s.ListMailingLists(lists)); }},
      {"31 add", Cat({{0, 31}, N(0x7FFFFFFF), T("news"), T(""), N(3), T(""), T("")}), Cat({N(5), {0, 0}}),
       [&](ServerStub& s) { EXPECT_EQ(0, s.AddMailingList(added.Get())); }},
      {"31 refused", Cat({{0, 31}, N(0x7FFFFFFF), T("news"), T(""), N(0), T(""), T("")}), Cat({N(0xFFFFFFFF), {0, 1}}),
       [&](ServerStub& s) { EXPECT_EQ(0, s.AddMailingList(refused.Get())); }},
      {"32 delete", Cat({{0, 32}, N(5)}), {0, 0}, [](ServerStub& s) { EXPECT_EQ(0, s.DeleteMailingList(5)); }},
      {"33 rename", Cat({{0, 33}, N(5), T("Docs")}), {0, 1},
       [](ServerStub& s) { EXPECT_EQ(0, s.RenameMailingList(5, "Docs")); }},
      {"34 owner", Cat({{0, 34}, N(5), T("bob")}), {0, 0},
       [](ServerStub& s) { EXPECT_EQ(0, s.SetMailingListPassword(5, "bob")); }},
      {"35 flags", Cat({{0, 35}, N(5), N(0x40), N(0x40)}), {0, 0},
       [](ServerStub& s) { EXPECT_EQ(0, s.SetMailingListFlags(5, 0x40, 0x40)); }},
      {"36 documents", Cat({{0, 36}, N(5), T("hi"), T("")}), {0, 0},
       [](ServerStub& s) { EXPECT_EQ(0, s.SetMailingListDocuments(5, "hi", nullptr)); }},
      {"37 update", Cat({{0, 37}, N(5), T("news"), T("boss"), N(0x100), T("hello"), T("")}), {0, 0},
       [&](ServerStub& s) { EXPECT_EQ(0, s.UpdateMailingList(update.Get())); }},
      {"40 members", Cat({{0, 40}, N(5)}), Cat({N(2), T("ann"), T("a.test"), T("bob"), T("")}),
       [&](ServerStub& s) { EXPECT_EQ(0, s.ListMailingListMembers(5, members)); }},
      {"41 add member", Cat({{0, 41}, N(5), T("bob"), T("b.test")}), {0, 0},
       [](ServerStub& s) { EXPECT_EQ(0, s.AddMailingListMember(5, "bob", "b.test")); }},
      {"42 delete member", Cat({{0, 42}, N(5), T("bob"), T("b.test")}), {0, 1},
       [](ServerStub& s) { EXPECT_EQ(0, s.DeleteMailingListMember(5, "bob", "b.test")); }},
  };

  // The server records the first request that differs and stops serving, so every later client
  // call fails too.
  std::vector<std::string> mismatches;
  // server.Join() below waits for this handler to finish before mismatches is read.
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer);
    for (const Exchange& e : exchanges) {
      if (peer.Read(e.request.size()) != e.request) {
        mismatches.push_back(e.name);
        return;
      }
      peer.Send(e.reply);
    }
  });
  ServerStub stub(kKey);
  ASSERT_EQ(0, stub.Connect(server.address().c_str(), "pw"));
  std::vector<uint16_t> statuses;
  // The loop stops once the stub is disconnected, so a broken exchange leaves statuses short and
  // fails the comparison below.
  for (const Exchange& e : exchanges) {
    e.run(stub);
    statuses.push_back(stub.LastStatus());
    if (!stub.IsConnected()) break;
  }
  server.Join();
  // The message, and so front(), is only evaluated when the list is not empty.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // One status per exchange, each the last two bytes of its reply.
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));

  ASSERT_EQ(1u, lists.Count());
  auto* l = static_cast<MailingListItem*>(lists.At(0));
  EXPECT_EQ(3, l->TITLE_TOKE);
  EXPECT_STREQ("news", l->TITLE_TEXT);
  EXPECT_STREQ("boss", l->TITLE_PASS);
  EXPECT_EQ(0x101, l->TITLE_FLAG);
  EXPECT_STREQ("welcome", l->SUB_DOCU);
  EXPECT_EQ(nullptr, l->UNSUB_DOCU);
  EXPECT_EQ(5, added->TITLE_TOKE);
  EXPECT_EQ(-1, refused->TITLE_TOKE);  // the number arrives before the refusal
  ASSERT_EQ(2u, members.size());
  EXPECT_EQ("ann", members[0].localPart);
  EXPECT_EQ("a.test", members[0].host);
  EXPECT_EQ("bob", members[1].localPart);
  // An empty host arrives as an empty string, unlike the list's empty document.
  EXPECT_EQ("", members[1].host);
}

// The server promises 3 members, sends one pair, then a length byte of 4 followed by only 'b', and
// closes.
TEST_F(ServerStubListsTest, MemberListThatBreaksOffLeavesTheStubDisconnected) {
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer);
    // Two code bytes plus N(1); any other request ends the handler without a reply.
    if (peer.Read(6) != Cat({{0, 40}, N(1)})) return;
    peer.Send(Cat({N(3), T("ann"), T("a.test"), {4, 'b'}}));
  });
  ServerStub stub(kKey);
  ASSERT_EQ(0, stub.Connect(server.address().c_str(), "pw"));
  std::vector<SubscriberItem> members;
  // The first complete member is not kept once the list breaks off.
  EXPECT_EQ(-1, stub.ListMailingListMembers(1, members));
  EXPECT_TRUE(members.empty());
  EXPECT_FALSE(stub.IsConnected());
  // Once disconnected, the next command fails with -1 instead of writing to the closed socket.
  EXPECT_EQ(-1, stub.AddMailingListMember(1, "a", "b"));
  server.Join();
}

}  // namespace
