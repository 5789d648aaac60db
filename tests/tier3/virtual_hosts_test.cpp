// Virtual hosts over a temporary site: token numbering (down from the top, reuse, the bottom
// reached), the add checks, recipient checks and routing for every host mode, held mail keeping its
// message, deletion of a host with its mailboxes and held mail, the token cache, and the cache used
// from several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MainMsgBase.h"
#include "MailEnvelope.h"
#include "VirtualHostService.h"
#include "sqlQueryClass.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

char* Dup(const char* s) { return s ? strdup(s) : nullptr; }

class VirtualHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (archive.Open() != 0) {
      ASSERT_EQ(0, archive.Create());
      ASSERT_EQ(0, archive.Open());
    }
    ASSERT_EQ(0, vh.Open());
    vh.SetArchive(&archive);
    VirtualHostLinks links;
    links.lookupDomain = [](const char* host, int32_t* token) {
      *token = 0;
      return std::strcmp(host, "example.org") == 0 ? 0 : 1;  // the site's own domain
    };
    vh.SetLinks(links);
  }

  // Adds a host; its token, or the negated result when the add failed.
  int32_t Host(const char* name, int32_t flags = 0, const char* fwdUser = nullptr, const char* fwdHost = nullptr) {
    SmartRef<VirtualHostItem> item(new VirtualHostItem());
    item->HOSTNAME = Dup(name);
    item->FLAGS = flags;
    item->FWDUSER = Dup(fwdUser);
    item->FWDHOST = Dup(fwdHost);
    const int rc = vh.AddHost(item.Get());
    return rc == 0 ? item->HOSTTOKEN : -rc;
  }
  int Mailbox(int32_t token, const char* name, const char* fwdUser, const char* fwdHost) {
    SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
    item->HOSTTOKEN = token;
    item->USERNAME = Dup(name);
    item->FWDUSER = Dup(fwdUser);
    item->FWDHOST = Dup(fwdHost);
    return vh.AddMailbox(item.Get());
  }
  MessageId StoredMessage(int32_t refs) {
    MessageId id;
    id.Generate(0x0A000001);
    TempSite::WriteMessage(id, 100);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->REFCOUNTER = refs;
    EXPECT_EQ(0, archive.AddMessage(item.Get()));
    return id;
  }
  int32_t Refs(const MessageId& id) {
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    return archive.ReadItem(item.Get()) == 0 ? item->REFCOUNTER : -1;
  }
  int32_t Holds(int32_t token) {
    sqlQueryClass q;
    return vh.HeldMail().CountMatching(q.Format("HOSTTOKEN=%ld", token));
  }

  TempSite site;
  MainMsgBase archive;
  VirtualHostService vh;
};

TEST_F(VirtualHostsTest, TokensCountDownAndAreReused) {
  const int32_t a = Host("one.example");
  const int32_t b = Host("two.example");
  EXPECT_EQ(2147483647, a);
  EXPECT_EQ(2147483646, b);
  EXPECT_EQ(0, vh.DeleteHost(b));
  EXPECT_EQ(2147483646, Host("three.example"));
  EXPECT_EQ(-1, Host("ONE.example"));  // the name exists (names compare in lower case)
  EXPECT_EQ(2147483645, Host("four.example"));  // a refused add did not use up a token

  int32_t token = 0;
  EXPECT_EQ(0, vh.LookupHostToken("Three.Example", &token));
  EXPECT_EQ(2147483646, token);
  EXPECT_EQ(1, vh.LookupHostToken("none.example", &token));
  EXPECT_EQ(2, vh.LookupHostToken(" ", &token));
}

TEST_F(VirtualHostsTest, TokenAfterTheBottomIsTheFirstFreeFromTheTop) {
  // Hosts written with the lowest tokens, as a long-lived table may come to hold.
  for (int32_t t : {2147483647, 2147483645, 1}) {
    SmartRef<VirtualHostItem> item(new VirtualHostItem());
    item->HOSTTOKEN = t;
    item->HOSTNAME = Dup(("h" + std::to_string(t) + ".example").c_str());
    ASSERT_EQ(0, vh.Hosts().InsertUnlessPresent(item.Get()));
  }
  EXPECT_EQ(2147483646, Host("next.example"));
  EXPECT_EQ(2147483644, Host("after.example"));
}

TEST_F(VirtualHostsTest, AddChecks) {
  struct Case {
    const char* name;
    int32_t flags;
    const char* fwdUser;
    const char* fwdHost;
    int result;  // 0 added
  } cases[] = {
      {"example.org", 0, nullptr, nullptr, 11},         // the site's own domain
      {"", 0, nullptr, nullptr, 10},
      {"redirect.example", 1, nullptr, "x.example", 10},  // mode 1 without the local part
      {"redirect.example", 1, "bob", nullptr, 10},
      {"redirect.example", 1 | kVhNoModeCheck, nullptr, nullptr, 0},
      {"relay.example", 2, nullptr, nullptr, 10},
      {"relay.example", 2, "dropped", "mx.example", 0},
      {"hold.example", 3, "dropped", "dropped.example", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.flags));
    const int32_t r = Host(c.name, c.flags, c.fwdUser, c.fwdHost);
    if (c.result == 0) {
      EXPECT_GT(r, 0);
    } else {
      EXPECT_EQ(-c.result, r);
    }
  }
  int32_t token = 0;
  ASSERT_EQ(0, vh.LookupHostToken("relay.example", &token));
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  ASSERT_EQ(0, vh.Hosts().ReadHost(token, item.Get()));
  EXPECT_EQ(nullptr, item->FWDUSER);
  EXPECT_STREQ("mx.example", item->FWDHOST);
  ASSERT_EQ(0, vh.LookupHostToken("hold.example", &token));
  ASSERT_EQ(0, vh.Hosts().ReadHost(token, item.Get()));
  EXPECT_EQ(nullptr, item->FWDUSER);
  EXPECT_EQ(nullptr, item->FWDHOST);
}

TEST_F(VirtualHostsTest, MailboxesAndForwards) {
  const int32_t t = Host("v.example");
  EXPECT_EQ(0, Mailbox(t, "Sales", "Bob", "Example.NET"));
  EXPECT_EQ(1, Mailbox(t, "sales", "x", "y.example"));
  EXPECT_EQ(2, Mailbox(t, "info", "", "y.example"));
  EXPECT_EQ(2, Mailbox(0, "info", "x", "y.example"));
  EXPECT_EQ(3, Mailbox(12345, "info", "x", "y.example"));

  EMailAddr a;
  EXPECT_EQ(0, vh.GetMailboxForward(t, "SALES", a));
  EXPECT_EQ("bob@example.net", a.ToString());
  EXPECT_EQ(2, vh.SetMailboxForward(t, "sales", EMailAddr()));
  EXPECT_EQ(0, vh.SetMailboxForward(t, "sales", EMailAddr("carol", "example.com")));
  EXPECT_EQ(0, vh.GetMailboxForward(t, "sales", a));
  EXPECT_EQ("carol@example.com", a.ToString());
  EXPECT_EQ(1, vh.SetMailboxForward(t, "nobody", EMailAddr("carol", "example.com")));

  // The host's own forward sets mode 1; an empty one clears the mode and the address.
  EXPECT_EQ(0, vh.SetHostForward(t, EMailAddr("all", "example.com")));
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  ASSERT_EQ(0, vh.Hosts().ReadHost(t, host.Get()));
  EXPECT_EQ(kVhRedirect, host->Mode());
  EXPECT_STREQ("all", host->FWDUSER);
  EXPECT_EQ(0, vh.SetHostForward(t, EMailAddr()));
  ASSERT_EQ(0, vh.Hosts().ReadHost(t, host.Get()));
  EXPECT_EQ(0, host->FLAGS);
  EXPECT_EQ(nullptr, host->FWDUSER);
  EXPECT_EQ(nullptr, host->FWDHOST);

  // A host renamed from the console is stored in lower case and found by its new name.
  std::free(host->HOSTNAME);
  host->HOSTNAME = Dup("V2.Example");
  EXPECT_EQ(0, vh.Hosts().UpdateHost(host.Get()));
  int32_t token = 0;
  EXPECT_EQ(0, vh.LookupHostToken("v2.example", &token));
  EXPECT_EQ(t, token);

  GenericDatabaseItemArray list;
  EXPECT_EQ(0, vh.Mailboxes().ListHostMailboxes(t, list));
  EXPECT_EQ(1u, list.Count());
  EXPECT_EQ(0, vh.DeleteMailbox(t, "Sales"));
  EXPECT_EQ(1, vh.GetMailboxForward(t, "sales", a));
}

// The recipient check and the delivery routing for each host mode, with and without a mailbox.
TEST_F(VirtualHostsTest, CheckAndRouteByMode) {
  TraceCapture trace;
  const int32_t only = Host("only.example");
  const int32_t redirect = Host("redirect.example", 1, "all", "example.com");
  const int32_t emptyRedirect = Host("empty.example", 1 | kVhNoModeCheck);
  const int32_t relay = Host("relay.example", 2, nullptr, "mx.example");
  const int32_t hold = Host("hold.example", 3);
  const int32_t mode5 = Host("five.example", 5 | kVhNoModeCheck);
  ASSERT_EQ(0, Mailbox(only, "sales", "bob", "example.net"));
  ASSERT_EQ(0, Mailbox(hold, "sales", "bob", "example.net"));

  struct Case {
    int32_t token;
    const char* user;
    const char* domain;
    int check;
    int route;
    const char* receiver;  // after routing
    const char* relayHost;
  } cases[] = {
      {only, "sales", "only.example", 0, 4, "bob@example.net", ""},
      {only, "other", "only.example", 1, 2, "other@only.example", ""},
      {redirect, "anyone", "redirect.example", 0, 4, "all@example.com", ""},
      {emptyRedirect, "anyone", "empty.example", 1, 2, "anyone@empty.example", ""},
      {relay, "anyone", "relay.example", 0, 5, "anyone@relay.example", "mx.example"},
      {hold, "sales", "hold.example", 0, 4, "bob@example.net", ""},  // a mailbox wins over the mode
      {mode5, "anyone", "five.example", 1, 2, "anyone@five.example", ""},
      {12345, "anyone", "gone.example", 1, 2, "anyone@gone.example", ""},  // unknown: as mode 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "@" + c.domain);
    EXPECT_EQ(c.check, vh.CheckRecipient(c.token, c.user));
    SmartRef<MailSession> job(new MailSession());
    job->receiver.Set(c.user, c.domain);
    EXPECT_EQ(c.route, vh.RouteRecipient(c.token, *job));
    EXPECT_EQ(c.receiver, job->receiver.ToString());
    EXPECT_EQ(c.relayHost, job->relayHost);
  }
  EXPECT_EQ(1, trace.Count("Redirect everything to <all@example.com>"));
}

// Held mail: one hold per recipient, each holding its message, so finishing the jobs does not
// delete it; deleting the host removes its mailboxes and holds and gives the references back.
TEST_F(VirtualHostsTest, HeldMailKeepsItsMessageUntilTheHostGoes) {
  const int32_t hold = Host("hold.example", 3);
  const int32_t other = Host("other.example", 3);
  ASSERT_EQ(0, Mailbox(hold, "sales", "bob", "example.net"));
  const MessageId id = StoredMessage(2);  // two jobs
  for (const char* user : {"ann", "ben"}) {
    SmartRef<MailSession> job(new MailSession());
    job->id = id;
    job->receiver.Set(user, "hold.example");
    job->sendFlags = 0x2;
    SmartRef<SmartBlock> title(new SmartBlock());
    title->Adopt(strdup("News"));
    job->listTitle = title;
    EXPECT_EQ(3, vh.RouteRecipient(hold, *job));
  }
  EXPECT_EQ(2, Holds(hold));
  EXPECT_EQ(4, Refs(id));
  GenericDatabaseItemArray holds;
  ASSERT_EQ(0, vh.HeldMail().ListHost(hold, holds));
  auto* h = static_cast<QueuedETRNMsgItem*>(holds.At(0));
  EXPECT_STREQ("ann", h->TOUSER);
  EXPECT_STREQ("hold.example", h->TOHOST);
  EXPECT_STREQ("news", h->LISTTITLE);
  EXPECT_EQ(2, h->SNDFLAGS);
  EXPECT_GE(h->RANDOM, 0);
  EXPECT_NE(static_cast<QueuedETRNMsgItem*>(holds.At(1))->RANDOM, h->RANDOM);

  // A hold elsewhere of the same message stays when this host goes.
  SmartRef<MailSession> job(new MailSession());
  job->id = id;
  job->receiver.Set("cy", "other.example");
  EXPECT_EQ(3, vh.RouteRecipient(other, *job));

  // The two jobs finish (status 3 ends them): the holds keep the message.
  EXPECT_EQ(0, archive.Release(id, 2));
  EXPECT_EQ(3, Refs(id));
  EXPECT_TRUE(TempSite::HasFile(id));

  EXPECT_EQ(0, vh.DeleteHost(hold));
  EXPECT_EQ(0, Holds(hold));
  EXPECT_EQ(1, Holds(other));
  EXPECT_EQ(1, Refs(id));
  GenericDatabaseItemArray boxes;
  EXPECT_EQ(1, vh.Mailboxes().ListHostMailboxes(hold, boxes));
  EXPECT_FALSE(vh.IsKnownHost(hold));
  EXPECT_EQ(1, vh.DeleteHost(hold));

  EXPECT_EQ(0, vh.DeleteHost(other));
  EXPECT_EQ(-1, Refs(id));
  EXPECT_FALSE(TempSite::HasFile(id));
}

TEST_F(VirtualHostsTest, HoldOfAMessageThatIsGoneIsNotWritten) {
  const int32_t hold = Host("hold.example", 3);
  SmartRef<MailSession> job(new MailSession());
  job->id.Generate(1);
  job->receiver.Set("ann", "hold.example");
  EXPECT_LT(vh.RouteRecipient(hold, *job), 0);
  EXPECT_EQ(0, Holds(hold));
}

TEST_F(VirtualHostsTest, TokenCacheDropsTheLeastRecentlyUsed) {
  for (int32_t t = 1; t <= 10; ++t) EXPECT_FALSE(vh.RememberToken(t, true));
  EXPECT_TRUE(vh.RememberToken(1, false));  // 1 becomes the newest; 2 is now the oldest
  EXPECT_FALSE(vh.RememberToken(11, true));
  EXPECT_FALSE(vh.RememberToken(2, false));
  EXPECT_TRUE(vh.RememberToken(1, false));
  EXPECT_TRUE(vh.RememberToken(3, false));
  EXPECT_FALSE(vh.RememberToken(99, false));  // not added unless asked
  EXPECT_FALSE(vh.RememberToken(99, false));
  vh.ForgetToken(3);
  EXPECT_FALSE(vh.RememberToken(3, false));

  const int32_t t = Host("v.example");
  vh.ForgetToken(t);
  EXPECT_TRUE(vh.IsKnownHost(t));  // from its record, then cached
  EXPECT_TRUE(vh.RememberToken(t, false));
  EXPECT_FALSE(vh.IsKnownHost(4711));
}

// Administration and session threads use the cache at once (run under ThreadSanitizer too).
TEST_F(VirtualHostsTest, TokenCacheFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([this, k] {
      for (int32_t i = 0; i < 2000; ++i) {
        const int32_t token = 1 + (i * 7 + k) % 23;
        vh.RememberToken(token, true);
        if (i % 5 == 0) vh.ForgetToken(token);
      }
    });
  for (auto& th : threads) th.join();
  int cached = 0;
  for (int32_t t = 1; t <= 23; ++t) cached += vh.RememberToken(t, false) ? 1 : 0;
  EXPECT_LE(cached, 10);
}

}  // namespace
