// A local job run by a delivery session over a real site (the site's own delivery services and
// store): a delivery into a mailbox finishes its job in the commit that adds it, and every ending
// leaves the store as the two-step road (the mailbox add, then the session's own ending) leaves it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "GroupCommit.h"
#include "MailBox.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "SendToList.h"
#include "UserBase.h"
#include "Ostrel/delivery/ClientThread_SMTP_Send.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "platform/xbase/XbaseEngine.h"
#include "sqlQueryClass.h"
#include "support/engine/EngineFixture.h"

namespace {

// The site's services with the default local road: deliver, then the session ends the job itself.
class TwoStepServices : public DeliveryServices {
 public:
  explicit TwoStepServices(DeliveryServices& site) : m_site(site) {}
  std::shared_ptr<const VirtualAgentParameters> Settings() override { return m_site.Settings(); }
  int TakeNextDueJob(MailSession& job) override { return m_site.TakeNextDueJob(job); }
  int TakeNextJob(MailSession& job) override { return m_site.TakeNextJob(job); }
  int RescheduleJob(MailSession& job) override { return m_site.RescheduleJob(job); }
  int FinishJob(MailSession& job) override { return m_site.FinishJob(job); }
  int NextDueTime(SYSTEMTIME* time) override { return m_site.NextDueTime(time); }
  int StoreNotice(DaemonMessage& notice) override { return m_site.StoreNotice(notice); }
  int DeliverIfLocal(const char* domain, MailSession& job) override { return m_site.DeliverIfLocal(domain, job); }
  bool IsLocalAddress(uint32_t address) override { return m_site.IsLocalAddress(address); }
  bool IsLocalDomain(const EMailAddr& address) override { return m_site.IsLocalDomain(address); }
  uint32_t PrimaryLocalAddress() override { return m_site.PrimaryLocalAddress(); }
  bool CanDial() override { return m_site.CanDial(); }
  int QueueUpstream(MailSession& job) override { return m_site.QueueUpstream(job); }
  int Unsubscribe(const char* list, const EMailAddr& member) override { return m_site.Unsubscribe(list, member); }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }

 private:
  DeliveryServices& m_site;
};

// What a job's ending left in the store.
struct Outcome {
  int32_t entries = 0;     // in the recipient's mailbox
  int32_t refs = 0;        // the message's reference count, -1 when its record is gone
  int32_t taken = 0;       // the job, still taken
  int32_t pending = 0;     // the job, pending again
  int32_t retries = -1;    // of the pending job
  std::string histories;   // "host code code ..." of the session's job
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "entries " << o.entries << ", refs " << o.refs << ", taken " << o.taken << ", pending " << o.pending
             << ", retries " << o.retries << ", histories \"" << o.histories << "\"";
}

struct Case {
  const char* name;
  const char* to;
  bool writeRefused;  // every write of the first commit after the take is refused, as on a full disk
  Outcome outcome;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LocalDeliveryTest : public ::testing::TestWithParam<Case> {
 protected:
  // Stores a message for `to`@test.example, takes its job and runs a session on it through the
  // joined road or the two-step one; returns what the store holds afterwards.
  Outcome Deliver(bool joined, const Case& c, uint64_t* groups) {
    EngineFixture engine;
    engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
    EXPECT_EQ(0, engine.AddMailbox("bob", "pw"));
    EXPECT_EQ(0, engine.AddMailbox("tiny", "pw"));
    EXPECT_EQ(0, engine->Accounts().SetMaxSize("tiny", 10));
    const MessageId id = engine.StoreMessage(500);
    EXPECT_EQ(0, engine->OutboundTable().AddJob(id, SendToList::kPending, "sender", "remote.example", c.to,
                                                "test.example", 0, 0, nullptr, 4));
    SmartRef<MailSession> job(new MailSession());
    EXPECT_EQ(0, engine->MessageService().TakeNextJob(*job));

    std::unique_ptr<DeliveryServices> site = MakeSiteDeliveryServices(engine.Agent());
    TwoStepServices twoStep(*site);
    SmartRef<ClientThread_SMTP_Send> session(new ClientThread_SMTP_Send(joined ? *site : twoStep, nullptr));
    session->AttachJob(job.Get());
    int seen = 0;
    if (c.writeRefused) {
      GroupCommit::SetGroupHook([&](size_t) { XbaseEngine::SetWriteFault(++seen == 1 ? SQLITE_FULL : 0); });
    }
    const GroupCommit::Totals before = GroupCommit::Counters();
    session->run();
    const GroupCommit::Totals after = GroupCommit::Counters();
    GroupCommit::SetGroupHook(nullptr);
    XbaseEngine::SetWriteFault(0);
    EXPECT_EQ(nullptr, session->Job()) << "the job must have ended";
    *groups = after.groups - before.groups;

    Outcome o;
    int32_t userId = 0;
    engine->PostOffice().ResolveUser(c.to, &userId, nullptr);
    o.entries = userId ? engine->MailboxTable().CountUser(userId) : 0;
    SmartRef<MainMsgItem> record(new MainMsgItem());
    record->SetId(id);
    o.refs = engine->ArchiveTable().ReadItem(record.Get()) == 0 ? record->REFCOUNTER : -1;
    sqlQueryClass q;
    const std::string ofJob = q.Format("JOBID=%ld", int32_t(job->jobId));
    o.taken = engine->OutboundTable().CountMatching((ofJob + " .AND. SENDSTATUS=1").c_str());
    o.pending = engine->OutboundTable().CountMatching((ofJob + " .AND. SENDSTATUS=0").c_str());
    for (uint32_t retries = 0; retries < 3; ++retries) {
      const std::string f = ofJob + " .AND. SENDSTATUS=0 .AND. RETRIES=" + std::to_string(retries);
      if (engine->OutboundTable().CountMatching(f.c_str()) == 1) o.retries = int32_t(retries);
    }
    for (const DestSMTPHostInfo& host : job->destHosts) {
      if (!o.histories.empty()) o.histories += "; ";
      o.histories += host.hostName;
      for (const auto& e : host.history) o.histories += " " + std::to_string(e.code);
    }
    return o;
  }
};

TEST_P(LocalDeliveryTest, EndsAsTheTwoStepRoadWithOneCommitForADelivery) {
  const Case& c = GetParam();
  uint64_t twoStepGroups = 0, joinedGroups = 0;
  const Outcome twoStep = Deliver(false, c, &twoStepGroups);
  const Outcome joined = Deliver(true, c, &joinedGroups);
  EXPECT_EQ(c.outcome, joined);
  EXPECT_EQ(twoStep, joined);
  if (c.outcome.entries == 1) {
    // The mailbox add and the finish: two commits one after the other, or one.
    EXPECT_EQ(2u, twoStepGroups);
    EXPECT_EQ(1u, joinedGroups);
  } else {
    EXPECT_EQ(twoStepGroups, joinedGroups);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LocalDeliveryTest,
    ::testing::Values(
        // Delivered: the mailbox holds the message (its reference moved from the job to the entry).
        Case{"delivered", "bob", false, {1, 1, 0, 0, -1, "test.example 200"}},
        // Refused by the quota or an unknown name: failed for good, the job's reference released.
        Case{"over_quota", "tiny", false, {0, -1, 0, 0, -1, "test.example 552 559"}},
        Case{"unknown_mailbox", "nobody", false, {0, -1, 0, 0, -1, "test.example 553"}},
        // The mailbox cannot be written: nothing of the delivery stays, the job is tried again later.
        Case{"mailbox_write_refused", "bob", true, {0, 1, 0, 1, 1, "test.example 449"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
