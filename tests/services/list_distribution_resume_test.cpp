// A list posting to 2000 members distributed by a delivery session on a real site, cut short at a
// batch boundary (as by a kill of the process, or a full disk) and then tried again: the distribution
// goes on from the last stored batch, every member gets the posting exactly once, every copy carries
// the one Message-ID, and the poster is told of no failure. The same for a "subscribe" or
// "unsubscribe" mail on a list that distributes its command mails: tried again, it is distributed
// without the command being made (or answered) a second time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Clock.h"
#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "ListProgress.h"
#include "MailEnvelope.h"
#include "MailingListTables.h"
#include "MainMsgService.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/MessageText.h"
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

// A site with the list "news" and a posting's job taken from its queue.
class ListJobTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; }); }
  void TearDown() override {
    lists().SetBatchHook(nullptr);
    XbaseEngine::SetWriteFault(0);
  }
  MailingListManager& lists() { return engine->MailingLists(); }

  int32_t AddNews(int32_t flags) {
    SmartRef<MailingListItem> item(new MailingListItem());
    item->SetTitle("news");
    item->TITLE_FLAG = flags;
    EXPECT_EQ(0, lists().AddList(item.Get()));
    return item->TITLE_TOKE;
  }
  // Stores a posting from `from` (local part at else.test) to news@test.example with its job, as
  // received mail.
  MessageId Post(const char* subject = "news", const char* from = "poster") {
    MailEnvelope envelope;
    envelope.sender.Set(from, "else.test");
    EXPECT_EQ(0, envelope.AddRecipient("news", "test.example"));
    MessageId id;
    id.Generate(7);
    EXPECT_EQ(0, envelope.CreateMessageFile(id));
    EXPECT_EQ(0, envelope.File()->Create());
    const std::string text = std::string("Subject: ") + subject + "\r\n\r\nbody\r\n.\r\n";
    EXPECT_EQ(0, envelope.File()->WriteText(text.c_str(), false));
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

  EngineFixture engine;
  std::unique_ptr<DeliveryServices> site = MakeSiteDeliveryServices(engine.Agent());
  MessageId posting;
};

class ListDistributionResumeTest : public ListJobTest {
 protected:
  void SetUp() override {
    ListJobTest::SetUp();
    const int32_t token = AddNews(kListOpen);
    // The members in an order of their own: the distribution sorts them.
    DatabaseTransaction tx;
    for (size_t i = 0; i < kMembers; ++i)
      ASSERT_EQ(0, lists().AddMember(token, EMailAddr(MemberName((i * 7919) % kMembers).c_str(), "remote.test")));
    ASSERT_EQ(0, tx.Commit());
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

// A list that distributes its command mails, with five members, two to a stored copy; carol at
// else.test sends the commands.
class ListCommandRetryTest : public ListJobTest {
 protected:
  void SetUp() override {
    ListJobTest::SetUp();
    token = AddNews(kListOpen | kListSubscribeByMail | kListUnsubscribeByMail | kListDistributeCommands);
    for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) ASSERT_EQ(0, lists().AddMember(token, EMailAddr(m, "remote.test")));
    lists().SetBatchSize(2);
  }
  bool CarolIsMember() { return lists().Subscribers().IsMember(token, carol); }
  // A list answers carol's requests once an hour: each case comes an hour after the one before.
  Clock::ScopedFixedTime time{Clock::Now()};
  // The queue: per recipient local part, the copies of the posting and the replies to commands.
  struct Sent {
    std::map<std::string, int> copies, replies;
    bool postingQueued = false;
  };
  Sent Queue() {
    Sent sent;
    GenericDatabaseItemArray jobs;
    engine->OutboundTable().LoadAll(jobs);
    for (GenericDatabaseItem* item : jobs) {
      auto* j = static_cast<SendListItem*>(item);
      const MessageId id(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3));
      if (id == posting) {
        sent.postingQueued = true;
        continue;
      }
      // Confirmations and reply documents alike are marked as automatic replies.
      const bool reply = MessageText(id).find("Auto-Submitted: auto-replied\r\n") != std::string::npos;
      ++(reply ? sent.replies : sent.copies)[j->TOUSER ? j->TOUSER : ""];
    }
    return sent;
  }
  // Every member's copy (carol's too when she is one) once, and nothing else but `replies` to carol.
  void ExpectEveryMemberOnce(int replies) {
    const Sent sent = Queue();
    std::map<std::string, int> members = {{"m1", 1}, {"m2", 1}, {"m3", 1}, {"m4", 1}, {"m5", 1}};
    if (CarolIsMember()) members["carol"] = 1;
    EXPECT_EQ(members, sent.copies);  // no notice to carol either
    std::map<std::string, int> answered;
    if (replies) answered["carol"] = replies;
    EXPECT_EQ(answered, sent.replies);
    EXPECT_FALSE(sent.postingQueued);
  }

  int32_t token = 0;
  const EMailAddr carol{"carol", "else.test"};
};

// A "subscribe" or "unsubscribe" mail whose distribution stops (a full disk, or the process killed,
// before or after the first stored copy): the command is made and answered once, and the job tried
// again (by a new list manager after a kill) distributes the mail to every member once.
TEST_F(ListCommandRetryTest, ACommandMailWhoseDistributionStoppedIsDistributedOnceWhenTriedAgain) {
  enum Stop { kFullDisk, kKilled };
  struct Case {
    const char* command;
    Stop stop;
    size_t afterCopies;      // copies stored before the distribution stops
    const char* document;    // the list's reply document for the command (none: the confirmation)
    bool closed;             // only the owner posts: carol's mail is distributed as a command only
  } cases[] = {
      {"subscribe", kFullDisk, 0, nullptr, false}, {"subscribe", kFullDisk, 1, nullptr, true},
      {"subscribe", kKilled, 0, nullptr, true},    {"subscribe", kKilled, 2, nullptr, false},
      {"unsubscribe", kFullDisk, 0, nullptr, false}, {"unsub", kKilled, 1, nullptr, true},
      {"sub", kKilled, 0, "welcome", true},          // a document that does not exist: no reply at all
      {"unsubscribe", kKilled, 0, "listinfo", true},  // the document mailed back
      {"subscribe", kFullDisk, 0, "listinfo", false},
  };
  // The document "listinfo", stored by its owner's mail.
  engine.ChangeSettings([](VirtualAgentParameters& p) { ReplaceWithDup(&p.DocumentOwner, "owner"); });
  ASSERT_EQ(0, engine->Documents().AddDocument("listinfo", nullptr));
  {
    SmartRef<MailSession> mail(new MailSession());
    mail->id = engine.StoreMessage(1);
    char* path = mail->id.FilePath();
    if (FILE* f = std::fopen(path, "wb")) {
      std::fputs("Subject: listinfo\r\n\r\nAbout the list.\r\n.\r\n", f);
      std::fclose(f);
    }
    std::free(path);
    mail->receiver.Set("listinfo", "test.example");
    mail->sender.Set("owner", "test.example");
    mail->saslUser = "owner";
    mail->headerFields = 0x10;
    ASSERT_EQ(0, engine->Documents().StoreDocument(*mail));
  }
  for (const Case& c : cases) {
    Clock::Advance(MailingListManager::kRequestWindow);
    SCOPED_TRACE(std::string(c.command) + (c.stop == kKilled ? " killed" : " full disk") + " after " +
                 std::to_string(c.afterCopies) + (c.document ? std::string(" with the document ") + c.document : std::string()) +
                 (c.closed ? " on a closed list" : ""));
    ASSERT_EQ(0, engine->OutboundTable().DeleteAll());
    const bool subscribe = c.command[0] == 's';
    ASSERT_LE(0, subscribe ? lists().Subscribers().RemoveMember(token, carol) : lists().AddMember(token, carol));
    ASSERT_EQ(!subscribe, CarolIsMember());
    ASSERT_EQ(0, lists().Titles().SetReplyDocument(token, subscribe ? 0 : 1, c.document ? c.document : ""));
    ASSERT_EQ(0, lists().Titles().SetReplyDocument(token, subscribe ? 1 : 0, ""));
    ASSERT_EQ(0, lists().Titles().SetTitlePass(token, c.closed ? "boss" : ""));
    ASSERT_EQ(0, lists().Titles().SetFlags(token, kListOpen, c.closed ? 0 : kListOpen));
    Post(c.command, "carol");
    lists().SetBatchHook([&](size_t stored) {
      if (stored != 2 * c.afterCopies) return 0;
      if (c.stop == kKilled) return 1;
      XbaseEngine::SetWriteFault(SQLITE_FULL);
      return 0;
    });
    SmartRef<MailSession> first = TakePosting();
    if (c.stop == kKilled) {
      EXPECT_EQ(Delivery::kTemporaryFailure, engine->DeliverLocally(*first));
      // The restart: a new manager, the job given back and taken again.
      engine->ReplaceMailingLists(std::make_unique<MailingListManager>(engine.Agent()));
      lists().SetBatchSize(2);
    } else {
      RunSession(*first);
      XbaseEngine::SetWriteFault(0);
      lists().SetBatchHook(nullptr);
    }
    EXPECT_EQ(subscribe, CarolIsMember());
    const int replies = c.document && std::string(c.document) == "welcome" ? 0 : 1;
    {
      const Sent sent = Queue();
      int copies = 0;
      for (const auto& [to, n] : sent.copies) copies += n;
      EXPECT_EQ(int(2 * c.afterCopies), copies);
      EXPECT_EQ(replies, sent.replies.count("carol") ? sent.replies.at("carol") : 0);
    }

    ASSERT_LE(0, engine->OutboundTable().ResetInProgress());
    SmartRef<MailSession> again = TakePosting();
    EXPECT_EQ(first->jobId, again->jobId);
    RunSession(*again);
    EXPECT_EQ(subscribe, CarolIsMember());
    ExpectEveryMemberOnce(replies);
  }
}

// A "subscribe" from a member changes nothing: no reply, and the mail is a posting like any other;
// the progress of the earlier command mail's job does not make it look handled.
TEST_F(ListCommandRetryTest, ASubscribeFromAMemberIsAPostingWithoutAReply) {
  Post("subscribe", "carol");
  RunSession(*TakePosting());
  ASSERT_TRUE(CarolIsMember());
  ExpectEveryMemberOnce(1);

  ASSERT_EQ(0, engine->OutboundTable().DeleteAll());
  Post("subscribe", "carol");
  RunSession(*TakePosting());
  EXPECT_TRUE(CarolIsMember());
  ExpectEveryMemberOnce(0);
}

}  // namespace
