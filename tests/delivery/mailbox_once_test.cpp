// One message, one entry per mailbox, over a real site whose jobs are run by delivery sessions as
// the sender runs them: every road that brings a message to a mailbox holding it already (a forward,
// a virtual mailbox, an alias, a copy that overtakes the direct job) adds nothing, its job ends as
// delivered and its reference goes; a job cut short between its mailbox add and its end and run
// again leaves one entry and one copy; a mailbox copying to itself queues no copy; forwarding the
// stored mail to the mailbox itself keeps every message, with the sender taking each job at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseContext.h"
#include "GroupCommit.h"
#include "MailBox.h"
#include "MailServiceItems.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "POP3MsgList.h"
#include "SendToList.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/services/MboxAliasService.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr const char* kDomain = "test.example";

struct Account {
  const char* name;
  int32_t flags = 0;             // 0x2 forward, 0x4 forward and keep a copy
  const char* target = nullptr;  // forwarding address: local part, on the site's domain unless host given
  const char* host = kDomain;
};

struct Recipient {
  const char* address;  // local@host
  int64_t later = 0;    // seconds after now at which the job is due (orders the jobs)
};

// A site with mailboxes, aliases and one virtual host (other.test, mailboxes only), whose jobs are
// run to the end; jobs for other hosts are taken and kept aside, not sent.
class Site {
 public:
  Site() {
    engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
    services = MakeSiteDeliveryServices(engine.Agent());
  }

  void Add(const Account& a) {
    ASSERT_EQ(0, engine.AddMailbox(a.name, "pw", a.flags, a.target, a.target ? a.host : nullptr)) << a.name;
  }
  void Alias(const char* name, const char* target) {
    SmartRef<MboxAliasItem> item(new MboxAliasItem());
    item->USER = DupNonBlank(name);
    item->SetForward(target, kDomain);
    ASSERT_EQ(0, engine->Aliases().AddAlias(item.Get())) << name;
  }
  void VirtualMailbox(const char* name, const char* target) {
    if (hostToken == 0) {
      SmartRef<VirtualHostItem> host(new VirtualHostItem());
      host->HOSTNAME = DupNonBlank("other.test");
      ASSERT_EQ(0, engine->VirtualHosts().AddHost(host.Get()));
      hostToken = host->HOSTTOKEN;
    }
    SmartRef<VirtualMailboxItem> box(new VirtualMailboxItem());
    box->HOSTTOKEN = hostToken;
    box->USERNAME = DupNonBlank(name);
    box->FWDUSER = DupNonBlank(target);
    box->FWDHOST = DupNonBlank(kDomain);
    ASSERT_EQ(0, engine->VirtualHosts().AddMailbox(box.Get())) << name;
  }

  // A received message with one job per recipient, its reference count that number.
  MessageId Store(const std::vector<Recipient>& to) {
    MessageId id;
    id.Generate(7);
    TempSite::WriteMessage(id, 300);
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    record->SetSender("sender", "remote.example");
    record->REFCOUNTER = int32_t(to.size());
    EXPECT_EQ(0, engine->ArchiveTable().AddMessage(record.Get()));
    for (const Recipient& r : to) {
      const std::string address = r.address;
      const size_t at = address.find('@');
      EXPECT_EQ(0, engine->OutboundTable().AddJob(id, SendToList::kPending, "sender", "remote.example",
                                                  address.substr(0, at).c_str(), address.substr(at + 1).c_str(),
                                                  StoreTimeNow() + StoreTime(r.later), 0, nullptr, 4));
    }
    return id;
  }

  // Takes the next job in the queue's order and runs it (a job for another host is kept aside):
  // false when none was left.
  bool RunOne() {
    SmartRef<MailSession> job(new MailSession());
    if (engine->MessageService().TakeNextJob(*job) != 0) return false;
    const std::string host = job->receiver.Host() ? job->receiver.Host() : "";
    if (host != kDomain && host != "other.test") {
      aside.push_back(job);
      return true;
    }
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(*services, nullptr));
    session->AttachJob(job.Get());
    session->run();
    ++ran;
    return true;
  }
  // Runs every job, copies included, until none is left.
  void RunAll() {
    for (int n = 0; n < 100 && RunOne(); ++n) {
    }
  }

  // The mailbox's entries, checked to list no message twice (each entry's UIDL its own).
  size_t Entries(const char* name) {
    POP3MsgList listing;
    engine->PostOffice().ListEntries(name, listing);
    std::set<std::string> uidls;
    for (size_t i = 0; i < listing.Count(); ++i) {
      char uidl[32];
      uidls.insert(listing[i].id.Format(uidl));
    }
    EXPECT_EQ(listing.Count(), uidls.size()) << name << " lists a message twice";
    return listing.Count();
  }
  // REFCOUNTER of the message, -1 when its record is gone.
  int32_t Refs(const MessageId& id) {
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    return engine->ArchiveTable().ReadItem(record.Get()) == 0 ? record->REFCOUNTER : -1;
  }
  // Takes the message out of every mailbox and ends the jobs kept aside: the holders it has.
  int32_t Holders(const MessageId& id, const std::vector<std::string>& mailboxes) {
    int32_t n = int32_t(aside.size());
    for (const std::string& name : mailboxes) {
      while (engine->PostOffice().RemoveMessage(name.c_str(), id) == 0) ++n;
    }
    for (auto& job : aside) EXPECT_EQ(0, engine->MessageService().FinishJob(*job));
    aside.clear();
    return n;
  }

  EngineFixture engine;
  std::unique_ptr<DeliveryServices> services;
  std::vector<SmartRef<MailSession>> aside;
  std::atomic<int> ran{0};  // jobs run (senders on threads of their own count too)
  int32_t hostToken = 0;
};

// Every road to a mailbox that holds the message already adds nothing: one entry, one UIDL, and
// the message's references are its entries (each job that ended released its own); once the last
// entry is taken out, the record and the file go.
TEST(MailboxOnceTest, EveryRoadToAMailboxHoldingTheMessageAddsNothing) {
  const struct {
    const char* name;
    std::vector<Account> accounts;
    std::vector<std::pair<const char*, const char*>> aliases, virtualMailboxes;
    std::vector<Recipient> to;
    std::map<std::string, size_t> entries;
  } cases[] = {
      {"a forward and its target", {{"ron", 0x2, "kay"}, {"kay"}}, {}, {},
       {{"ron@test.example"}, {"kay@test.example"}}, {{"kay", 1}, {"ron", 0}}},
      {"the target, then a forward", {{"ron", 0x2, "kay"}, {"kay"}}, {}, {},
       {{"kay@test.example"}, {"ron@test.example", 60}}, {{"kay", 1}, {"ron", 0}}},
      {"a virtual mailbox and its target", {{"kay"}}, {}, {{"vk", "kay"}},
       {{"vk@other.test"}, {"kay@test.example"}}, {{"kay", 1}}},
      {"an alias and its target", {{"kay"}}, {{"sales", "kay"}}, {},
       {{"sales@test.example"}, {"kay@test.example"}}, {{"kay", 1}}},
      // eve's copy is queued due now, before fay's own job: it reaches fay first.
      {"a copy before the direct job", {{"eve", 0x4, "fay"}, {"fay"}}, {}, {},
       {{"eve@test.example"}, {"fay@test.example", 3600}}, {{"eve", 1}, {"fay", 1}}},
      {"a copy after the direct job", {{"eve", 0x4, "fay"}, {"fay"}}, {}, {},
       {{"fay@test.example"}, {"eve@test.example", 60}}, {{"eve", 1}, {"fay", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    for (const Account& a : c.accounts) site.Add(a);
    for (const auto& [name, target] : c.aliases) site.Alias(name, target);
    for (const auto& [name, target] : c.virtualMailboxes) site.VirtualMailbox(name, target);
    const MessageId id = site.Store(c.to);
    site.RunAll();
    EXPECT_EQ(0, site.engine->OutboundTable().CountMatching("MSGID1<>0")) << "every job ended";
    std::vector<std::string> names;
    size_t held = 0;
    for (const auto& [name, count] : c.entries) {
      EXPECT_EQ(count, site.Entries(name.c_str())) << name;
      names.push_back(name);
      held += count;
    }
    EXPECT_EQ(int32_t(held), site.Refs(id));
    EXPECT_EQ(int32_t(held), site.Holders(id, names));
    EXPECT_EQ(-1, site.Refs(id));
    EXPECT_FALSE(TempSite::HasFile(id)) << "the last entry taken out removes the file";
  }
}

// A job of a mailbox that keeps the message and copies it on, cut short after commit n (from
// then on nothing more is written, as after a kill -9), and then run again after the queue gave
// its taken jobs back, as a start does: the mailbox holds the message once and the copy is queued
// once, whichever commit was the last.
TEST(MailboxOnceTest, AJobCutShortAndRunAgainLeavesOneEntryAndOneCopy) {
  for (int lastCommit = 0; lastCommit <= 3; ++lastCommit) {
    SCOPED_TRACE("cut after commit " + std::to_string(lastCommit));
    Site site;
    site.Add({"both", 0x4, "far", "remote.example"});
    const MessageId id = site.Store({{"both@test.example"}});
    SmartRef<MailSession> job(new MailSession());
    ASSERT_EQ(0, site.engine->MessageService().TakeNextJob(*job));

    int commits = 0;
    GroupCommit::SetGroupHook([&](size_t) {
      if (++commits > lastCommit) XbaseEngine::SetWriteFault(SQLITE_FULL);
    });
    {
      SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(*site.services, nullptr));
      session->AttachJob(job.Get());
      session->run();
    }
    GroupCommit::SetGroupHook(nullptr);
    XbaseEngine::SetWriteFault(0);

    ASSERT_LE(0, site.engine->OutboundTable().ResetInProgress());
    site.RunAll();
    EXPECT_EQ(1u, site.Entries("both"));
    ASSERT_EQ(1u, site.aside.size()) << "one copy for far@remote.example";
    EXPECT_EQ("far@remote.example", site.aside[0]->receiver.ToString());
    EXPECT_EQ(2, site.Refs(id)) << "the entry and the copy's job";
    EXPECT_EQ(2, site.Holders(id, {"both"}));
    EXPECT_FALSE(TempSite::HasFile(id));
  }
}

// A mailbox that copies to itself (by its name, another spelling of the site's domain, or an alias
// of its own) keeps the message and queues no copy: once its client has taken the message, nothing
// brings it back.
TEST(MailboxOnceTest, AMailboxCopyingToItselfQueuesNoCopy) {
  const struct {
    const char* name;
    Account account;
    const char* alias;
  } cases[] = {
      {"its own name", {"jill", 0x4, "jill"}, nullptr},
      {"its name on localhost", {"jill", 0x4, "JILL", "localhost"}, nullptr},
      {"an alias of its own", {"jill", 0x4, "jj"}, "jj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Add(c.account);
    if (c.alias) site.Alias(c.alias, "jill");
    const MessageId id = site.Store({{"jill@test.example"}});
    ASSERT_TRUE(site.RunOne());
    EXPECT_EQ(1u, site.Entries("jill"));
    EXPECT_EQ(0, site.engine->OutboundTable().CountMatching("MSGID1<>0")) << "no copy queued";
    // The client takes the message at once; nothing comes after it.
    ASSERT_EQ(0, site.engine->PostOffice().RemoveMessage("jill", id));
    site.RunAll();
    EXPECT_EQ(0u, site.Entries("jill"));
    EXPECT_EQ(1, site.ran);
    EXPECT_FALSE(TempSite::HasFile(id));
  }
}

// The stored mail forwarded to the mailbox's own address comes back whole, even when the sender
// takes each new job the moment it is queued: a job run at once where it can see the queue (on
// this thread, when the job was queued in a commit of its own) or on a thread of its own (which
// waits for a commit still open).
TEST(MailboxOnceTest, StoredMailForwardedToTheMailboxItselfIsKept) {
  Site site;
  site.Add({"kim"});
  std::vector<MessageId> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(site.Store({{"kim@test.example"}}));
    ASSERT_TRUE(site.RunOne());
  }
  ASSERT_EQ(3u, site.Entries("kim"));

  std::vector<std::thread> senders;
  site.engine->SetQueueStoredFunction([&](const EMailAddr& sender, const EMailAddr& to, const MessageId& id,
                                          int32_t flags, int32_t priority) {
    const int rc = site.engine->MessageService().QueueStoredMessage(sender, to, id, flags, priority);
    if (XbaseEngine::TransactionDepth(CurrentDatabaseContext()->kit) == 0) {
      site.RunOne();
    } else {
      senders.emplace_back([&site] {
        site.RunOne();
        ReleaseDatabaseContext();
      });
    }
    return rc;
  });
  EXPECT_EQ(0, site.engine->PostOffice().ForwardStoredMessages("kim", EMailAddr("kim", kDomain)));
  for (auto& t : senders) t.join();
  site.RunAll();

  EXPECT_EQ(3u, site.Entries("kim"));
  POP3MsgList listing;
  site.engine->PostOffice().ListEntries("kim", listing);
  std::set<std::string> held, stored;
  for (size_t i = 0; i < listing.Count(); ++i) {
    char uidl[32];
    held.insert(listing[i].id.Format(uidl));
  }
  for (const MessageId& id : ids) {
    char uidl[32];
    stored.insert(id.Format(uidl));
    EXPECT_EQ(1, site.Refs(id)) << "held by its entry alone";
  }
  EXPECT_EQ(stored, held);
  EXPECT_EQ(0, site.engine->OutboundTable().CountMatching("MSGID1<>0"));
}

}  // namespace
