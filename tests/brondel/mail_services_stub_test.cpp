// The administration client's alias, auto-responder and document commands against a scripted server:
// the exact request bytes of codes 60-63, 80-83 and 90-92, and the replies read back into items.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "MailServiceItems.h"
#include "RC6.h"
#include "support/RawPeer.h"

namespace {

// Handed to the ServerStub constructor; the scripted server below compares plain request bytes and
// never reads it.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Wire pieces: a code, a number, a counted text.
struct Bytes {
  std::vector<uint8_t> v;
  // A 16-bit code, high byte first: 61 becomes 00 3D.
  Bytes& Code(uint16_t c) {
    v.push_back(uint8_t(c >> 8));
    v.push_back(uint8_t(c));
    return *this;
  }
  // A 32-bit number, most significant byte first: 7 becomes 00 00 00 07.
  Bytes& Num(uint32_t n) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(n >> s));
    return *this;
  }
  // One length byte and then the characters, with no terminator: "sales" is 05 followed by five
  // bytes, and "" is a single 00. The length is one byte, so every text used here stays under 256
  // characters.
  Bytes& Text(const std::string& t) {
    v.push_back(uint8_t(t.size()));
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
};

// Server side of the connection start, played before each script: three 32-bit values are sent, 32
// bytes from the client are read without being checked, and a 16-bit 0 follows.
void ServeLogin(RawConnection& peer) {
  peer.SendU32(0x300);
  peer.SendU32(0x8000);
  peer.SendU32(0x01020304);
  peer.Read(32);
  peer.SendU16(0);
}

// One scripted round: the bytes the stub must send, the bytes the server answers with, and the
// client-side call that triggers and checks them.
struct Exchange {
  const char* what;
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  std::function<void(ServerStub&)> act;  // runs the command and checks what came back
};

// The server and the client walk the same list. The server reads exactly as many bytes as each
// expected request and answers only on a match. At the first mismatch it records that exchange's
// name and stops serving.
void RunExchanges(const std::vector<Exchange>& exchanges) {
  std::vector<std::string> mismatched;
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer);
    for (const Exchange& e : exchanges) {
      // Only the expected length is read, so a request that is too long shows up as a mismatch in
      // the following exchange.
      if (peer.Read(e.request.size()) != e.request) {
        mismatched.push_back(e.what);
        return;
      }
      peer.Send(e.reply);
    }
  });
  ServerStub stub(kKey);
  // 0 means connected. ServeLogin never compares the 32 bytes, so the password "pw" is not
  // checked.
  ASSERT_EQ(stub.Connect(server.address().c_str(), "pw"), 0);
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.what);
    e.act(stub);
  }
  // The server is joined before mismatched is read, so the list is complete and no longer written
  // by the server thread.
  stub.Close();
  server.Join();
  EXPECT_TRUE(mismatched.empty()) << (mismatched.empty() ? "" : mismatched.front());
}

// Fields are strdup'd C strings. SetForward keeps user and host apart, and they go on the wire as
// two separate texts.
SmartRef<MboxAliasItem> Alias() {
  SmartRef<MboxAliasItem> a(new MboxAliasItem());
  a->USER = strdup("sales");
  a->FULLNAME = strdup("Sales Desk");
  a->SetForward("bob", "example.org");
  return a;
}

SmartRef<AutoMailItem> Responder() {
  SmartRef<AutoMailItem> r(new AutoMailItem());
  r->USER = strdup("info");
  r->DOCUNAME = strdup("hours");
  r->FLAG = 7;
  return r;
}

TEST(MailServicesStub, RequestsAndRepliesByteForByte) {
  SmartRef<MboxAliasItem> alias = Alias();
  SmartRef<AutoMailItem> responder = Responder();
  // Alias record order on the wire: USER, FULLNAME, FWDUSER and FWDHOST, each a counted text, as
  // the list check reads them back.
  const std::vector<uint8_t> aliasRecord = Bytes().Text("sales").Text("Sales Desk").Text("bob").Text("example.org").v;
  // Responder record: USER, DOCUNAME, then FLAG as a 32-bit number (7 is 00 00 00 07).
  const std::vector<uint8_t> responderRecord = Bytes().Text("info").Text("hours").Num(7).v;
  // A reply made of a 16-bit status alone, which the stub exposes through LastStatus.
  auto status = [](uint16_t s) { return Bytes().Code(s).v; };
  // Code followed by the full record; adds and updates use the same layout.
  auto withRecord = [](uint16_t code, const std::vector<uint8_t>& record) {
    Bytes b;
    b.Code(code).v.insert(b.v.end(), record.begin(), record.end());
    return b.v;
  };
  // A 32-bit count of 1 followed by that one record.
  auto listOf = [](const std::vector<uint8_t>& record) {
    Bytes b;
    b.Num(1).v.insert(b.v.end(), record.begin(), record.end());
    return b.v;
  };
  // rc 0 means the exchange completed. The server's status is checked separately, so a status of 1
  // (delete alias, add responder) still leaves rc at 0.
  auto expectStatus = [](int rc, ServerStub& stub, uint16_t s) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stub.LastStatus(), s);
  };

  // The server replays these in this order, so each act must issue exactly one matching request
  // before the next entry runs.
  std::vector<Exchange> exchanges = {
      {"60 list aliases", Bytes().Code(60).v, listOf(aliasRecord),
       [](ServerStub& stub) {
         GenericDatabaseItemArray list;
         ASSERT_EQ(stub.ListMailboxAliases(list), 0);
         ASSERT_EQ(list.Count(), 1u);
         auto* a = static_cast<MboxAliasItem*>(list.At(0));
         EXPECT_STREQ(a->USER, "sales");
         EXPECT_STREQ(a->FULLNAME, "Sales Desk");
         EXPECT_STREQ(a->FWDUSER, "bob");
         EXPECT_STREQ(a->FWDHOST, "example.org");
       }},
      {"61 add alias", withRecord(61, aliasRecord), status(0),
       [&](ServerStub& stub) { expectStatus(stub.AddMailboxAlias(alias.Get()), stub, 0); }},
      {"62 delete alias", Bytes().Code(62).Text("sales").v, status(1),
       [&](ServerStub& stub) { expectStatus(stub.DeleteMailboxAlias("sales"), stub, 1); }},
      {"63 update alias", withRecord(63, aliasRecord), status(0),
       [&](ServerStub& stub) { expectStatus(stub.UpdateMailboxAlias(alias.Get()), stub, 0); }},
      {"80 add responder", withRecord(80, responderRecord), status(1),
       [&](ServerStub& stub) { expectStatus(stub.AddAutoResponder(responder.Get()), stub, 1); }},
      {"81 list responders", Bytes().Code(81).v, listOf(responderRecord),
       [](ServerStub& stub) {
         GenericDatabaseItemArray list;
         ASSERT_EQ(stub.ListAutoResponders(list), 0);
         ASSERT_EQ(list.Count(), 1u);
         auto* r = static_cast<AutoMailItem*>(list.At(0));
         EXPECT_STREQ(r->USER, "info");
         EXPECT_STREQ(r->DOCUNAME, "hours");
         EXPECT_EQ(r->FLAG, 7);
       }},
      {"82 delete responder", Bytes().Code(82).Text("info").v, status(0),
       [&](ServerStub& stub) { expectStatus(stub.DeleteAutoResponder("info"), stub, 0); }},
      {"83 update responder", withRecord(83, responderRecord), status(0),
       [&](ServerStub& stub) { expectStatus(stub.UpdateAutoResponder(responder.Get()), stub, 0); }},
      {"90 add document", Bytes().Code(90).Text("price").Text("Price List").v, status(0),
       [&](ServerStub& stub) { expectStatus(stub.AddDocument("price", "Price List"), stub, 0); }},
      // The engine sends NAME, REMARK, RETR_COUNT, FLAG and whether the document has content; never
      // the content's message id.
      {"91 list documents", Bytes().Code(91).v,
       Bytes().Num(2).Text("price").Text("price list").Num(3).Num(9).Num(1).Text("empty").Text("").Num(0).Num(0).Num(0).v,
       [](ServerStub& stub) {
         GenericDatabaseItemArray list;
         ASSERT_EQ(stub.ListDocuments(list), 0);
         ASSERT_EQ(list.Count(), 2u);
         auto* d = static_cast<DocumentItem*>(list.At(0));
         EXPECT_STREQ(d->NAME, "price");
         EXPECT_STREQ(d->REMARK, "price list");
         EXPECT_EQ(d->RETR_COUNT, 3);
         EXPECT_EQ(d->FLAG, 9);
         EXPECT_EQ(d->HasContent, 1);
         auto* e = static_cast<DocumentItem*>(list.At(1));
         // An empty counted text is read back as a null REMARK, not as an empty string.
         EXPECT_EQ(e->REMARK, nullptr);
         EXPECT_EQ(e->HasContent, 0);
       }},
      {"92 delete document", Bytes().Code(92).Text("price").v, status(0),
       [&](ServerStub& stub) { expectStatus(stub.DeleteDocument("price"), stub, 0); }},
  };
  RunExchanges(exchanges);
}

TEST(MailServicesStub, ListThatBreaksOffLeavesTheStubDisconnected) {
  std::vector<Exchange> exchanges = {
      {"91 broken", Bytes().Code(91).v, Bytes().Num(1).Text("price").v,
       [](ServerStub& stub) {
         GenericDatabaseItemArray list;
         // The partial record is not kept, the stub drops its connection, and the following
         // command fails at once with -1.
         EXPECT_EQ(stub.ListDocuments(list), -1);
         EXPECT_EQ(list.Count(), 0u);
         EXPECT_FALSE(stub.IsConnected());
         EXPECT_EQ(stub.DeleteDocument("price"), -1);
       }},
  };
  // A short socket timeout bounds the wait for bytes that never come. An ASSERT failing inside
  // RunExchanges leaves only that function, so the old value is still restored.
  const int saved = DefaultSocketTimeout.exchange(3000);
  RunExchanges(exchanges);
  DefaultSocketTimeout.store(saved);
}

}  // namespace
