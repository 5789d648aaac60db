// Forwarding loops over a real site: mailboxes that forward (with or without keeping a copy) to
// themselves or to each other, and aliases in a circle. Every job is run by a delivery session as the
// sender would run it, until none is left. A copy that comes round to a mailbox holding the message
// ends there as delivered, so each mailbox holds it once and the sender hears nothing; a loop in which
// no mailbox takes the message ends after a bounded number of cycles with one notice to the sender.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MailBox.h"
#include "MailServiceItems.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "POP3MsgList.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "UserBase.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/JobRounds.h"
#include "Ostrel/services/MboxAliasService.h"
#include "support/FileText.h"
#include "support/engine/EngineFixture.h"

namespace {

struct Account {
  const char* name;
  int32_t flags;       // 0x2 forward, 0x4 forward and keep a copy
  const char* target;  // local part of the forwarding address on the site's domain
};

struct Alias {
  const char* name;
  const char* target;  // local part on the site's domain
};

struct Case {
  const char* name;
  std::vector<Account> accounts;
  std::vector<Alias> aliases;
  const char* to;  // the first recipient
  std::map<std::string, int32_t> copies;  // mailbox -> messages in it at the end
  bool loopNotice;                        // the sender hears of a forwarding loop (else of nothing)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ForwardingLoopTest : public ::testing::TestWithParam<Case> {};

TEST_P(ForwardingLoopTest, CopiesEndAtAMailboxHoldingTheMessageAndLoopsWithOneNotice) {
  const Case& c = GetParam();
  EngineFixture engine;
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  for (const Account& a : c.accounts)
    ASSERT_EQ(0, engine.AddMailbox(a.name, "pw", a.flags, a.target, "test.example")) << a.name;
  for (const Alias& a : c.aliases) {
    SmartRef<MboxAliasItem> item(new MboxAliasItem());
    item->USER = DupNonBlank(a.name);
    item->SetForward(a.target, "test.example");
    ASSERT_EQ(0, engine->Aliases().AddAlias(item.Get())) << a.name;
  }

  // A message from a remote sender who wants to hear of a failure (SYSFLAG bit 0).
  MessageId id;
  id.Generate(7);
  TempSite::WriteMessage(id, 300);
  SmartRef<MainMsgItem> record(new MainMsgItem());
  record->SetId(id);
  record->SetSender("sender", "remote.example");
  record->SYSFLAG = 1;
  ASSERT_EQ(0, engine->ArchiveTable().AddMessage(record.Get()));
  ASSERT_EQ(0, engine->OutboundTable().AddJob(id, SendToList::kPending, "sender", "remote.example", c.to,
                                              "test.example", 0, 0, nullptr, 4));

  // Run the local jobs; jobs to the remote sender (the notices) are taken and kept aside.
  std::unique_ptr<DeliveryServices> site = MakeSiteDeliveryServices(engine.Agent());
  std::vector<MessageId> notices;
  int ran = 0;
  for (; ran < 200; ++ran) {
    SmartRef<MailSession> job(new MailSession());
    if (engine->MessageService().TakeNextJob(*job) != 0) break;
    if (job->receiver.ToString() == "sender@remote.example") {
      notices.push_back(job->id);
      continue;
    }
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(*site, nullptr));
    session->AttachJob(job.Get());
    session->run();
    ASSERT_EQ(nullptr, session->Job()) << "job " << ran << " must have ended";
  }
  EXPECT_LT(ran, 200) << "the forwarding never ends";

  for (const auto& [name, count] : c.copies) {
    POP3MsgList listing;
    engine->PostOffice().ListEntries(name.c_str(), listing);
    EXPECT_EQ(size_t(count), listing.Count()) << name;
    // A mailbox never lists one message twice: its entries' UIDLs differ.
    std::set<std::string> uidls;
    for (size_t i = 0; i < listing.Count(); ++i) {
      char uidl[32];
      uidls.insert(listing[i].id.Format(uidl));
    }
    EXPECT_EQ(listing.Count(), uidls.size()) << name;
  }
  if (!c.loopNotice) {
    EXPECT_EQ(0u, notices.size()) << "the message was delivered: no notice";
    return;
  }
  ASSERT_EQ(1u, notices.size()) << "one loop notice";
  const std::string notice = FileText(TempSite::FileOf(notices[0]));
  EXPECT_NE(std::string::npos, notice.find("500 Forward-looping. Cancel further delivery.")) << notice;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, ForwardingLoopTest,
    ::testing::Values(
        Case{"CopyToItself", {{"alice", 0x4, "alice"}}, {}, "alice", {{"alice", 1}}, false},
        Case{"CopyPair",
             {{"bob", 0x4, "carol"}, {"carol", 0x4, "bob"}},
             {},
             "bob",
             {{"bob", 1}, {"carol", 1}},
             false},
        Case{"CopyThenForward",
             {{"frank", 0x4, "gina"}, {"gina", 0x2, "frank"}},
             {},
             "frank",
             {{"frank", 1}, {"gina", 0}},
             false},
        Case{"CopyToOwnAlias", {{"jill", 0x4, "jj"}}, {{"jj", "jill"}}, "jill", {{"jill", 1}}, false},
        // No mailbox takes the message (or its copy): 21 cycles, then the loop notice.
        Case{"ForwardPair", {{"dave", 0x2, "erin"}, {"erin", 0x2, "dave"}}, {}, "dave", {{"dave", 0}}, true},
        Case{"ForwardToItself", {{"hal", 0x2, "hal"}}, {}, "hal", {{"hal", 0}}, true},
        Case{"AliasCircle", {}, {{"ping", "pong"}, {"pong", "ping"}}, "ping", {}, true},
        Case{"CopyIntoAliasCircle",
             {{"ivan", 0x4, "ping"}},
             {{"ping", "pong"}, {"pong", "ping"}},
             "ivan",
             {{"ivan", 1}},
             true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The count a copy carries sits in bits of its own: the other job flags stay as they were.
TEST(JobRoundsTest, CarriedCountKeepsTheOtherFlags) {
  EXPECT_EQ(0, JobRounds::Carried(0x107));
  const uint32_t flags = JobRounds::Carry(0x107, 21);
  EXPECT_EQ(21, JobRounds::Carried(flags));
  EXPECT_EQ(0x107u, flags & ~JobRounds::kMask);
  EXPECT_EQ(255, JobRounds::Carried(JobRounds::Carry(0, 1000)));
  EXPECT_EQ(0, JobRounds::Carried(JobRounds::Carry(0xFFFFFFFFu, -3)));
}

}  // namespace
