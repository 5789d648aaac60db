// The console's client for the POP3 robot commands (codes 50 to 55) and the phone-book list (73)
// against a scripted server: the exact request bytes, the replies read into the caller's records, a
// refusal, and a list that breaks off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "FakeAdminServer.h"

namespace {

using namespace fake_admin;

class RobotStubTest : public ::testing::Test {
 protected:
  // Swaps in a timeout of 5000 for every socket the test opens, so a server that stops answering
  // fails the test instead of hanging it; the old value that exchange returns is kept for
  // TearDown.
  void SetUp() override { m_saved = DefaultSocketTimeout.exchange(5000); }
  // Puts the saved timeout back so later tests in the same process get the value they started
  // with.
  void TearDown() override { DefaultSocketTimeout.store(m_saved); }
  // The global timeout as it was before SetUp, 0 until SetUp runs.
  uint32_t m_saved = 0;
};

// A handler that expects exactly `request` after the code and answers `reply`.
FakeAdminServer::Handler Expect(std::vector<uint8_t> request, std::vector<uint8_t> reply,
                                std::vector<std::vector<uint8_t>>* seen) {
  // Reads exactly as many bytes as the expected request and records them in seen even when they
  // differ; the reply is only sent on an exact match, so a wrong request gets no answer and shows
  // up in seen.
  return [request, reply, seen](RawConnection& peer) {
    std::vector<uint8_t> got = peer.Read(request.size());
    seen->push_back(got);
    if (got != request) return false;
    return peer.Send(reply);
  };
}

TEST_F(RobotStubTest, EveryCodeSendsItsRequestBytesAndReadsItsReply) {
  std::vector<std::vector<uint8_t>> seen;
  const std::vector<uint8_t> account = Cat({Text("Me.Login"), Text("pop.example")});
  // Handlers are keyed by command code, and each expects the bytes that follow the code; 50 and 73
  // expect nothing after the code, and the order in which the codes arrive is checked by Join at
  // the end.
  FakeAdminServer server({
      {51, Expect(Cat({U32(0x80000001), Text("alice"), Text("test.example"), account, Text("pw")}), U16(0), &seen)},
      {52, Expect(account, U16(1), &seen)},
      {53, Expect(Cat({account, Text("new")}), U16(0), &seen)},
      {54, Expect(Cat({account, Text("carol"), Text("test.example")}), U16(0), &seen)},
      {55, Expect(Cat({account, U32(0x1), U32(0x1)}), U16(0), &seen)},
      {50, Expect({}, Cat({U32(2), U32(1), account, Text("alice"), Text("test.example"), U32(0), Text("x"),
                           Text("pop.other"), Text(""), Text("")}),
                  &seen)},
      {73, Expect({}, Cat({U32(1), U32(2), Text("provider"), Text("backup")}), &seen)},
  });
  ServerStub stub(kLinkKey);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "secret"), 0);
  // The flag 0x80000001 goes out unchanged as the leading U32 of the code-51 request, ahead of the
  // forward address, the account and the password.
  EXPECT_EQ(stub.AddPOP3Robot(int32_t(0x80000001), EMailAddr("alice", "test.example"), "Me.Login", "pop.example", "pw"), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  EXPECT_EQ(stub.DeletePOP3Robot("Me.Login", "pop.example"), 0);
  // The call still returns 0 while LastStatus holds the U16 1 the server answered, so a refusal is
  // read from LastStatus and not from the return value.
  EXPECT_EQ(stub.LastStatus(), 1);
  EXPECT_EQ(stub.SetPOP3RobotPassword("Me.Login", "pop.example", "new"), 0);
  EXPECT_EQ(stub.SetPOP3RobotForwarding("Me.Login", "pop.example", EMailAddr("carol", "test.example")), 0);
  EXPECT_EQ(stub.SetPOP3RobotFlags("Me.Login", "pop.example", 1, 1), 0);
  POP3AgentList list;
  // Each account in the code-50 reply is a U32 flag, login, host, forward user and forward host,
  // after a U32 count of 2; the second account has empty forward texts.
  ASSERT_EQ(stub.ListPOP3Robots(list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->flag, 1);
  EXPECT_EQ(list[0]->user, "Me.Login");
  EXPECT_EQ(list[0]->host, "pop.example");
  EXPECT_EQ(list[0]->forward.ToString(), "alice@test.example");
  EXPECT_EQ(list[1]->user, "x");
  // Empty forward user and host texts give an empty address rather than a lone "@".
  EXPECT_TRUE(list[1]->forward.IsEmpty());
  int32_t listed = 0;
  // Starts with one stale entry, so the check below shows the call replaces the vector's content
  // instead of appending to it.
  std::vector<std::string> entries{"stale"};
  // The code-73 reply is U32 1, U32 2 and two texts: the first number lands in listed and the two
  // texts become the entries.
  ASSERT_EQ(stub.ListDialupEntries(listed, entries), 0);
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(entries, (std::vector<std::string>{"provider", "backup"}));
  stub.EndSession();
  stub.Close();
  // Join hands back every code the server received, in order; the final kEndSession is the one
  // EndSession sends.
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{51, 52, 53, 54, 55, 50, 73, kEndSession}));
  // One entry per handler call, seven in all, none of them for the end of session.
  EXPECT_EQ(seen.size(), 7u);
}

TEST_F(RobotStubTest, AListThatBreaksOffLeavesNoAccountsAndTheStubDisconnected) {
  // Two accounts announced; the forward address of the first stops inside its text and the server
  // ends the session.
  FakeAdminServer server({{50, [](RawConnection& peer) {
                             // The leading 5 announces more text than the two bytes that follow,
                             // so the read of the first account's forward address runs into the
                             // end of the session.
                             peer.Send(Cat({U32(2), U32(0), Text("a"), Text("pop.example"), {5, 'a', 'l'}}));
                             return false;
                           }}});
  ServerStub stub(kLinkKey);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "secret"), 0);
  POP3AgentList list;
  // A list that breaks off returns -1 and hands back no part of it, not even the first account's
  // login and host, which arrived whole.
  EXPECT_EQ(stub.ListPOP3Robots(list), -1);
  EXPECT_TRUE(list.empty());
  // The broken read also drops the link, so the later delete fails at once with -1.
  EXPECT_FALSE(stub.IsConnected());
  EXPECT_EQ(stub.DeletePOP3Robot("a", "pop.example"), -1);
  server.Join();
}

}  // namespace
