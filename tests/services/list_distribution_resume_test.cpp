// A list posting to 2000 members distributed by a delivery session on a real site, cut short at a
// batch boundary (as by a kill of the process, or a full disk) and then tried again: the distribution
// goes on from the last stored batch, every member gets the posting exactly once, every copy carries
// the one Message-ID, and the poster is told of no failure.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "ListProgress.h"
#include "MailEnvelope.h"
#include "MailingListTables.h"
#include "MainMsgService.h"
#include "SendToList.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/MailingListManager.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/TraceCapture.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr size_t kMembers = 2000;
constexpr size_t kBatch = MailingListManager::kDefaultBatch;

std::string MemberName(size_t i) {
  char name[16];
  std::snprintf(name, sizeof name, "m%04zu", i);
  return name;
}

std::string FirstLine(const MessageId& id) {
  char* path = id.FilePath();
  std::string line;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
  }
  std::free(path);
  return line;
}

class ListDistributionResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
    SmartRef<MailingListItem> item(new MailingListItem());
    item->SetTitle("news");
    item->TITLE_FLAG = kListOpen;
    ASSERT_EQ(0, lists().AddList(item.Get()));
    // The members in an order of their own: the distribution sorts them.
    DatabaseTransaction tx;
    for (size_t i = 0; i < kMembers; ++i)
      ASSERT_EQ(0, lists().AddMember(item->TITLE_TOKE, EMailAddr(MemberName((i * 7919) % kMembers).c_str(), "remote.test")));
    ASSERT_EQ(0, tx.Commit());
  }
  void TearDown() override {
    lists().SetBatchHook(nullptr);
    XbaseEngine::SetWriteFault(0);
  }
  MailingListManager& lists() { return engine->MailingLists(); }

  // Stores a posting from poster@else.test to news@test.example with its job, as received mail.
  MessageId Post() {
    MailEnvelope envelope;
    envelope.sender.Set("poster", "else.test");
    EXPECT_EQ(0, envelope.AddRecipient("news", "test.example"));
    MessageId id;
    id.Generate(7);
    EXPECT_EQ(0, envelope.CreateMessageFile(id));
    EXPECT_EQ(0, envelope.File()->Create());
    EXPECT_EQ(0, envelope.File()->WriteText("Subject: news\r\n\r\nbody\r\n.\r\n", false));
    EXPECT_EQ(0, engine->MessageService().StoreReceivedMessage(0x10, 1, envelope, 'A'));
    posting = id;
    return id;
  }
  // The posting's job taken from the queue (copies stored already are held aside for the take).
  SmartRef<MailSession> TakePosting() {
    GenericDatabaseItemArray jobs;
    engine->OutboundTable().LoadAll(jobs);
    for (GenericDatabaseItem* item : jobs) {
      auto* j = static_cast<SendListItem*>(item);
      const MessageId id(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3));
      if (!(id == posting)) engine->OutboundTable().SetMessageStatus(id, SendToList::kHeld);
    }
    SmartRef<MailSession> job(new MailSession());
    EXPECT_EQ(0, engine->MessageService().TakeNextJob(*job));
    EXPECT_TRUE(job->id == posting);
    return job;
  }
  // Runs a delivery session on the job to its end.
  void RunSession(MailSession& job) {
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(*site, nullptr));
    session->AttachJob(&job);
    session->run();
  }
  // What the queue holds: jobs per recipient local part, and the Message-ID lines of the copies.
  struct Queue {
    std::map<std::string, int> perRecipient;
    std::set<std::string> messageIds;
    int copies = 0;
  };
  Queue Read() {
    Queue q;
    GenericDatabaseItemArray jobs;
    engine->OutboundTable().LoadAll(jobs);
    std::set<std::string> seen;
    for (GenericDatabaseItem* item : jobs) {
      auto* j = static_cast<SendListItem*>(item);
      ++q.perRecipient[j->TOUSER ? j->TOUSER : ""];
      const MessageId id(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3));
      if (id == posting) continue;
      char text[32];
      if (seen.insert(id.Format(text)).second) {
        ++q.copies;
        q.messageIds.insert(FirstLine(id));
      }
    }
    return q;
  }
  // Every member once, the posting's job ended, no notice to the poster, one Message-ID.
  void ExpectEveryMemberOnce(const char* what) {
    const Queue q = Read();
    for (size_t i = 0; i < kMembers; ++i) {
      const auto it = q.perRecipient.find(MemberName(i));
      ASSERT_EQ(1, it == q.perRecipient.end() ? 0 : it->second) << what << " " << MemberName(i);
    }
    EXPECT_EQ(kMembers, q.perRecipient.size()) << what;  // nothing else: no posting job, no notice
    EXPECT_EQ(0u, q.perRecipient.count("poster")) << what;
    EXPECT_EQ(1u, q.messageIds.size()) << what;
    EXPECT_EQ(0, q.messageIds.begin()->rfind("Message-ID: <", 0)) << what;
  }

  EngineFixture engine;
  std::unique_ptr<DeliveryServices> site = MakeSiteDeliveryServices(engine.Agent());
  MessageId posting;
};

// The process ends at a batch boundary (before the first batch, between two, after the last): the job
// stays taken, the next start makes it pending again and takes it.
TEST_F(ListDistributionResumeTest, KilledAtEachBatchBoundaryEveryMemberGetsThePostingOnce) {
  for (size_t boundary = 0; boundary <= kMembers / kBatch; ++boundary) {
    SCOPED_TRACE("killed after batch " + std::to_string(boundary));
    ASSERT_EQ(0, engine->OutboundTable().DeleteAll());
    Post();
    size_t calls = 0;
    lists().SetBatchHook([&](size_t stored) {
      EXPECT_EQ(calls * kBatch, stored);
      return calls++ == boundary ? 1 : 0;
    });
    SmartRef<MailSession> first = TakePosting();
    // Ended right there: nothing of the job after the boundary is written.
    EXPECT_EQ(Delivery::kTemporaryFailure, engine->DeliverLocally(*first));
    EXPECT_EQ(int(boundary), Read().copies);
    lists().SetBatchHook(nullptr);

    // The restart.
    ASSERT_EQ(0, engine->OutboundTable().ResetInProgress());
    SmartRef<MailSession> again = TakePosting();
    EXPECT_EQ(first->jobId, again->jobId);
    RunSession(*again);
    ExpectEveryMemberOnce("after the restart");
    EXPECT_EQ(int(kMembers / kBatch), Read().copies);
  }
  // The progress of jobs that have ended is dropped by the next distribution.
  ASSERT_EQ(0, engine->OutboundTable().DeleteAll());
  Post();
  RunSession(*TakePosting());
  EXPECT_EQ(1, engine->MailingLists().Progress().CountMatching("JOBID<>0"));
}

// The disk fills after two batches: the job is tried again later, with no notice, and once there is
// space it stores the other six batches.
TEST_F(ListDistributionResumeTest, AFullDiskLeavesTheJobToBeTriedAgainFromWhereItStopped) {
  TraceCapture trace;
  Post();
  lists().SetBatchHook([](size_t stored) {
    if (stored == 2 * kBatch) XbaseEngine::SetWriteFault(SQLITE_FULL);
    return 0;
  });
  SmartRef<MailSession> job = TakePosting();
  RunSession(*job);
  XbaseEngine::SetWriteFault(0);
  lists().SetBatchHook(nullptr);
  EXPECT_EQ(2, Read().copies);
  EXPECT_EQ(1, trace.Count("Distribution of mailing list <news> stopped after 500 of 2000 members: tried again later"));
  EXPECT_EQ(0u, Read().perRecipient.count("poster"));
  EXPECT_EQ(1u, Read().perRecipient.count("news"));  // the posting's job is kept

  // Space again; the job is taken when it is due (here at once) and goes on after the 500th member.
  engine->OutboundTable().ResetInProgress();
  SmartRef<MailSession> again = TakePosting();
  RunSession(*again);
  ExpectEveryMemberOnce("after space came back");
  EXPECT_EQ(int(kMembers / kBatch), Read().copies);
}

}  // namespace
