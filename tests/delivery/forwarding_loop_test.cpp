// Forwarding loops over a real site: mailboxes that forward (with or without keeping a copy) to
// themselves or to each other. Every job is run by a delivery session as the sender would run it,
// until none is left; a loop must end after a bounded number of copies with one notice to the sender.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MailBox.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "SendToList.h"
#include "UserBase.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/JobRounds.h"
#include "support/FileText.h"
#include "support/engine/EngineFixture.h"

namespace {

struct Account {
  const char* name;
  int32_t flags;       // 0x2 forward, 0x4 forward and keep a copy
  const char* target;  // local part of the forwarding address on the site's domain
};

struct Case {
  const char* name;
  std::vector<Account> accounts;
  const char* to;  // the first recipient
  std::map<std::string, int32_t> copies;  // mailbox -> messages in it at the end
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ForwardingLoopTest : public ::testing::TestWithParam<Case> {};

TEST_P(ForwardingLoopTest, EndsWithBoundedCopiesAndOneLoopNotice) {
  const Case& c = GetParam();
  EngineFixture engine;
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  for (const Account& a : c.accounts)
    ASSERT_EQ(0, engine.AddMailbox(a.name, "pw", a.flags, a.target, "test.example")) << a.name;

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
    int32_t userId = 0;
    ASSERT_EQ(0, engine->PostOffice().ResolveUser(name.c_str(), &userId, nullptr));
    EXPECT_EQ(count, engine->MailboxTable().CountUser(userId)) << name;
  }
  ASSERT_EQ(1u, notices.size()) << "one loop notice";
  const std::string notice = FileText(TempSite::FileOf(notices[0]));
  EXPECT_NE(std::string::npos, notice.find("500 Forward-looping. Cancel further delivery.")) << notice;
}

// 21 cycles in all: every cycle that reaches a copying mailbox leaves one message there.
INSTANTIATE_TEST_SUITE_P(
    Loops, ForwardingLoopTest,
    ::testing::Values(
        Case{"CopyToItself", {{"alice", 0x4, "alice"}}, "alice", {{"alice", 21}}},
        Case{"CopyPair", {{"bob", 0x4, "carol"}, {"carol", 0x4, "bob"}}, "bob", {{"bob", 11}, {"carol", 10}}},
        Case{"ForwardPair", {{"dave", 0x2, "erin"}, {"erin", 0x2, "dave"}}, "dave", {{"dave", 0}}},
        Case{"CopyThenForward",
             {{"frank", 0x4, "gina"}, {"gina", 0x2, "frank"}},
             "frank",
             {{"frank", 11}, {"gina", 0}}},
        Case{"ForwardToItself", {{"hal", 0x2, "hal"}}, "hal", {{"hal", 0}}}),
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
