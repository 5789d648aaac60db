// The outbound sender over an in-memory job queue whose jobs are delivered (or deferred) by local
// delivery: its bound, its wait, wakes and flushes that arrive while a pass runs, one try per job and
// pass, the halted site and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "MailEnvelope.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "StoreTime.h"
#include "Clock.h"
#include "ThreadObject.h"
#include "support/ScopedTimeZone.h"
#include "support/SpinWait.h"
#include "support/TempSite.h"

namespace {

StoreTime Now() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return SystemTimeToStoreTime(t);
}

// Jobs to local.test; local delivery answers `localStatus` (1 delivered, 7 try again later).
class QueueSite : public DeliveryServices {
 public:
  struct Job {
    uint32_t id;
    int state;  // 0 pending, 1 taken
    StoreTime next;
    uint32_t retries;
  };

  QueueSite() : settings(std::make_shared<VirtualAgentParameters>()) { settings->SetDefaults(); }

  void Add(uint32_t id, StoreTime next) {
    std::lock_guard<std::mutex> g(lock);
    jobs.push_back({id, 0, next, 0});
  }
  int Taken(uint32_t id) {
    std::lock_guard<std::mutex> g(lock);
    return takes[id];
  }

  std::shared_ptr<const VirtualAgentParameters> Settings() override { return settings; }
  int Take(MailSession& session, bool due) {
    std::function<void()> hook;
    int result = 1;
    {
      std::lock_guard<std::mutex> g(lock);
      (due ? dueTakes : flushTakes)++;
      if (takeFails) return -1;
      Job* best = nullptr;
      for (Job& j : jobs)
        if (j.state == 0 && (!due || j.next <= Now()) && (!best || j.next < best->next)) best = &j;
      if (best) {
        best->state = 1;
        ++takes[best->id];
        session.jobId = best->id;
        session.retries = best->retries;
        session.nextSendTime = best->next;
        session.receiver.Set("user", "local.test");
        session.storedReceiver.Set("user", "local.test");
        result = 0;
      } else {
        hook = std::move(onEmpty);
        onEmpty = nullptr;
      }
    }
    if (hook) hook();  // something arrives right after the pass read the queue
    return result;
  }
  int TakeNextDueJob(MailSession& s) override { return Take(s, true); }
  int TakeNextJob(MailSession& s) override { return Take(s, false); }
  int RescheduleJob(MailSession& s) override {
    std::lock_guard<std::mutex> g(lock);
    if (storeFails) return -1;
    for (Job& j : jobs)
      if (j.id == s.jobId) j = {j.id, 0, s.nextSendTime, s.retries};
    return 0;
  }
  int FinishJob(MailSession& s) override {
    std::lock_guard<std::mutex> g(lock);
    if (storeFails) return -1;
    std::erase_if(jobs, [&](const Job& j) { return j.id == s.jobId; });
    ++finished;
    return 0;
  }
  int NextDueTime(SYSTEMTIME* time) override {
    std::lock_guard<std::mutex> g(lock);
    if (hidePending) return 1;
    const Job* best = nullptr;
    for (const Job& j : jobs)
      if (j.state == 0 && (!best || j.next < best->next)) best = &j;
    if (!best) return 1;
    StoreTimeToSystemTime(time, best->next);
    return 0;
  }
  int BringDueTimesBack(StoreTime latest) override {
    std::lock_guard<std::mutex> g(lock);
    if (bringBackFails) return -1;
    int r = 1;
    for (Job& j : jobs)
      if (j.state == 0 && j.next > latest) {
        j.next = latest;
        r = 0;
      }
    return r;
  }
  int StoreNotice(DaemonMessage&) override { return 0; }
  int DeliverIfLocal(const char*, MailSession&) override { return localStatus; }
  bool IsLocalAddress(uint32_t) override { return false; }
  bool IsLocalDomain(const EMailAddr&) override { return true; }
  uint32_t PrimaryLocalAddress() override { return 0; }
  bool CanDial() override { return false; }
  int QueueUpstream(MailSession&) override { return -1; }
  int Unsubscribe(const char*, const EMailAddr&) override { return 1; }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }

  std::shared_ptr<VirtualAgentParameters> settings;
  std::mutex lock;
  std::vector<Job> jobs;
  std::map<uint32_t, int> takes;
  int dueTakes = 0, flushTakes = 0, finished = 0;
  int localStatus = 1;
  bool hidePending = false;  // the queue reads as empty: a lost wake would wait ReSendInterval
  bool takeFails = false;  // every take answers a table error
  bool storeFails = false;  // RescheduleJob and FinishJob fail, as on a full disk
  bool bringBackFails = false;  // BringDueTimesBack answers a table error
  std::function<void()> onEmpty;
};

class Sender : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sender_) {
      sender_->Stop();
      if (auto h = sender_->ThreadHandle()) {
        EXPECT_TRUE(h->Wait(20000));
      }
    }
    ServerHalted = false;
  }
  void Start() {
    sender_ = SmartRef<SMTPSender>(new SMTPSender(site_));
    sender_->SetStartDelay(0);
    ASSERT_TRUE(sender_->Start());
  }
  // Runs one pass on this thread and waits for its sessions.
  void Pass(SMTPSender& sender) {
    sender.SendPass();
    ASSERT_TRUE(SpinUntil([&] { return sender.Sessions()->Count() == 0; }));
  }

  TempSite tempSite_;
  QueueSite site_;
  SmartRef<SMTPSender> sender_;
};

}  // namespace

TEST(SenderBound, IssueRateTimes80Per1000AtLeastOne) {
  for (auto [rate, bound] : std::vector<std::pair<int32_t, uint32_t>>{
           {5, 1}, {12, 1}, {13, 1}, {25, 2}, {200, 16}, {1000, 80}, {0, 1}, {-7, 1}})
    EXPECT_EQ(SMTPSender::BoundFor(rate), bound) << rate;
}

TEST_F(Sender, WaitFollowsTheEarliestPendingJob) {
  struct Case {
    bool pending;
    int dueInSeconds;
    int32_t reSendInterval;
    uint32_t ms;
  };
  SMTPSender sender(site_);
  for (const Case& c : std::vector<Case>{{false, 0, 10, 600000},
                                         {true, 1800, 10, 600000},  // due in 30 min: 10 min at a time
                                         {true, 120, 10, 120000},
                                         {true, 2, 10, 5000},       // never below 5 s
                                         {true, 0, 10, 0},          // due: taken at once
                                         {true, -60, 10, 0},        // overdue
                                         {false, 0, 2880, 2880u * 60000}}) {
    site_.jobs.clear();
    if (c.pending) site_.Add(1, Now() + c.dueInSeconds);
    site_.settings->ReSendInterval = c.reSendInterval;
    EXPECT_EQ(sender.WaitInterval(), c.ms) << c.pending << " " << c.dueInSeconds;
  }
}

// Stored times and the clock agree in summer and winter: a job stored as due now is due now, on
// both sides of each daylight-saving change (the repeated autumn hour aside, which a local time
// cannot tell apart).
TEST_F(Sender, DueJobIsDueInEverySeason) {
  ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  site_.settings->ReSendInterval = 10;
  SMTPSender sender(site_);
  // 2026-01-15 15:00, 2026-03-08 06:59:59 and 07:00, 2026-07-15 14:00, 2026-11-01 04:59:59 and 07:00 UTC.
  for (int64_t at : {1768489200LL, 1772953199LL, 1772953200LL, 1784124000LL, 1793509199LL, 1793516400LL}) {
    Clock::ScopedFixedTime fixed(at);
    site_.jobs.clear();
    site_.Add(1, Now());
    EXPECT_EQ(sender.WaitInterval(), 0u) << at;
    site_.jobs.clear();
    site_.Add(1, Now() + 120);
    EXPECT_EQ(sender.WaitInterval(), 120000u) << at;
  }
}

// A pass that could take nothing though a job is due (a table error) is not repeated at once.
TEST_F(Sender, DueJobLeftByAStalledPassWaitsTheMinimum) {
  site_.settings->ReSendInterval = 10;
  site_.Add(1, Now() - 60);
  SMTPSender sender(site_);
  EXPECT_EQ(sender.WaitInterval(), 0u);
  site_.takeFails = true;
  Pass(sender);
  EXPECT_EQ(sender.WaitInterval(), SMTPSender::kMinimumWaitMs);
  site_.takeFails = false;
  site_.localStatus = 7;
  site_.settings->MAXSendRetry = 100;
  Pass(sender);  // takes the job again: progress, so the next due job is taken at once
  site_.Add(2, Now());
  EXPECT_EQ(sender.WaitInterval(), 0u);
}

// The site start flushes while the sender is still in its start delay: the wake is consumed once
// (the delay sleeps instead of spinning on a set event) and the flush is kept for the first pass.
TEST_F(Sender, FlushDuringTheStartDelayDoesNotSpin) {
  sender_ = SmartRef<SMTPSender>(new SMTPSender(site_));
  sender_->SetStartDelay(600000);
  sender_->FlushNow();
  ASSERT_TRUE(sender_->Start());
  // The first wait returns at once on the set event; the second one sleeps.
  ASSERT_TRUE(SpinUntil([&] { return sender_->StartDelayWaits() >= 2; }));
  EXPECT_FALSE(sender_->WakePending());
  EXPECT_TRUE(sender_->FlushPending());
  EXPECT_EQ(sender_->StartDelayWaits(), 2u);
  EXPECT_EQ(site_.dueTakes + site_.flushTakes, 0);  // no pass before the delay ends
  sender_->Wake();  // one more wake: one more wait, not a spin
  ASSERT_TRUE(SpinUntil([&] { return sender_->StartDelayWaits() >= 3; }));
  EXPECT_FALSE(sender_->WakePending());
}

TEST_F(Sender, FlushTriesEveryPendingJobOnceEvenWhenRescheduledAtOnce) {
  Clock::ScopedFixedTime fixed(1797251696);
  site_.localStatus = 7;  // every try fails for now
  site_.settings->MAXSendRetry = 100;
  site_.Add(1, Now() + 600);  // not due: only a flush takes it
  site_.Add(2, Now());
  site_.Add(3, Now() + 720);
  SMTPSender sender(site_);
  sender.FlushNow();
  Pass(sender);
  // Every job was tried once and is pending again. The due one counted a try and is due in
  // ReSendInterval minutes; those taken before their time kept their count and their time.
  auto expectOneTry = [&] {
    ASSERT_EQ(site_.jobs.size(), 3u);
    for (const auto& j : site_.jobs) {
      EXPECT_EQ(site_.Taken(j.id), 1) << j.id;
      EXPECT_EQ(j.state, 0) << j.id;
      EXPECT_EQ(j.retries, j.id == 2 ? 1u : 0u) << j.id;
      EXPECT_EQ(j.next, Now() + (j.id == 3 ? 720 : 600)) << j.id;  // job 2: 10 minutes from its try
    }
  };
  expectOneTry();
  // A flush is one pass only: the next pass takes due jobs alone (none are due now).
  Pass(sender);
  expectOneTry();
}

// Manual flushes use up no tries: three within 9 s leave a job that MAXSendRetry 3 with
// ReSendInterval 60 keeps for hours where it was.
TEST_F(Sender, FlushesUseUpNoTries) {
  Clock::ScopedFixedTime fixed(1797251696);
  site_.localStatus = 7;
  site_.settings->MAXSendRetry = 3;
  site_.settings->ReSendInterval = 60;
  site_.Add(1, Now());
  SMTPSender sender(site_);
  Pass(sender);
  ASSERT_EQ(site_.jobs.size(), 1u);
  const StoreTime planned = site_.jobs[0].next;
  EXPECT_EQ(planned, Now() + 60 * 60);  // PRIORITY 4: 4 + 60 - 4 minutes
  for (int flush = 0; flush < 3; ++flush) {
    Clock::Advance(std::chrono::seconds(3));
    sender.FlushNow();
    Pass(sender);
  }
  EXPECT_EQ(site_.Taken(1), 4);
  EXPECT_EQ(site_.finished, 0);
  ASSERT_EQ(site_.jobs.size(), 1u);
  EXPECT_EQ(site_.jobs[0].retries, 1u);
  EXPECT_EQ(site_.jobs[0].next, planned);
}

// Due times are on the wall clock. After it was set back a day, a retry waits no longer than the
// longest retry delay (PRIORITY 9 + ReSendInterval - 4 minutes), not the day.
TEST_F(Sender, AClockSetBackHoldsNoRetryLongerThanOneInterval) {
  Clock::ScopedFixedTime fixed(1797251696);
  site_.localStatus = 1;
  site_.settings->ReSendInterval = 10;
  site_.Add(1, Now() + 600);
  site_.Add(2, Now() + 60);
  SMTPSender sender(site_);
  Pass(sender);  // nothing due yet
  Clock::Advance(-std::chrono::hours(24));
  Pass(sender);
  EXPECT_EQ(site_.Taken(1) + site_.Taken(2), 0);
  for (const auto& j : site_.jobs) EXPECT_EQ(j.next, Now() + 15 * 60) << j.id;
  Clock::Advance(std::chrono::minutes(15));
  Pass(sender);
  EXPECT_EQ(site_.finished, 2);
}

// A table error when the step back is seen leaves the due times to bring back: the next pass does it,
// though the clock has not gone back again since.
TEST_F(Sender, DueTimesAreBroughtBackAfterATableErrorAtTheStepBack) {
  Clock::ScopedFixedTime fixed(1797251696);
  site_.localStatus = 1;
  site_.settings->ReSendInterval = 10;
  site_.Add(1, Now() + 600);
  SMTPSender sender(site_);
  Pass(sender);
  Clock::Advance(-std::chrono::hours(24));
  site_.bringBackFails = true;
  Pass(sender);
  site_.bringBackFails = false;
  Clock::Advance(std::chrono::minutes(1));
  Pass(sender);
  EXPECT_EQ(site_.jobs[0].next, Now() + 15 * 60);
}

TEST_F(Sender, HaltedSiteTakesNothing) {
  site_.Add(1, Now());
  SMTPSender sender(site_);
  sender.FlushNow();
  ServerHalted = true;
  sender.SendPass();
  EXPECT_EQ(site_.dueTakes + site_.flushTakes, 0);
  EXPECT_FALSE(sender.FlushPending());
}

TEST_F(Sender, StoredMessageIsPickedUpAtOnce) {
  site_.settings->ReSendInterval = 2880;
  Start();
  ASSERT_TRUE(SpinUntil([&] { std::lock_guard<std::mutex> g(site_.lock); return site_.dueTakes >= 1; }));
  site_.Add(1, Now());
  sender_->Wake();
  EXPECT_TRUE(SpinUntil([&] { std::lock_guard<std::mutex> g(site_.lock); return site_.finished == 1; }));
}

TEST_F(Sender, WakeDuringAPassIsNotLost) {
  site_.settings->ReSendInterval = 2880;
  site_.hidePending = true;
  // The first pass finds nothing; right after its read a message is stored and the sender woken.
  site_.onEmpty = [this] {
    site_.Add(7, Now());
    sender_->Wake();
  };
  Start();
  EXPECT_TRUE(SpinUntil([&] { std::lock_guard<std::mutex> g(site_.lock); return site_.finished == 1; }));
}

TEST_F(Sender, FlushDuringAPassIsNotLost) {
  site_.settings->ReSendInterval = 2880;
  site_.hidePending = true;
  site_.onEmpty = [this] {
    site_.Add(9, Now() + 3600);  // not due: only the flush takes it
    sender_->FlushNow();
  };
  Start();
  EXPECT_TRUE(SpinUntil([&] { std::lock_guard<std::mutex> g(site_.lock); return site_.finished == 1; }));
  EXPECT_GE(site_.flushTakes, 1);
}

TEST_F(Sender, NoJobIsTakenAfterStop) {
  site_.settings->ReSendInterval = 2880;
  Start();
  ASSERT_TRUE(SpinUntil([&] { std::lock_guard<std::mutex> g(site_.lock); return site_.dueTakes >= 1; }));
  sender_->Stop();
  ASSERT_TRUE(sender_->ThreadHandle()->Wait(20000));
  const int takes = site_.dueTakes + site_.flushTakes;
  site_.Add(1, Now());
  sender_->Wake();
  sender_->FlushNow();
  EXPECT_EQ(site_.dueTakes + site_.flushTakes, takes);
  EXPECT_EQ(site_.Taken(1), 0);
}

// While the store cannot write, jobs that were tried stay taken in the sender's hands (no bounce,
// no retry count lost); the first pass after the store recovers makes them pending or finished.
TEST_F(Sender, EndingsTheStoreCouldNotWriteAreWrittenAtTheNextPass) {
  struct Case {
    int localStatus;
    int stateAfter;  // -1: finished
  };
  for (const Case& c : std::vector<Case>{{7, 0}, {1, -1}}) {
    SCOPED_TRACE(c.localStatus);
    site_.jobs.clear();
    site_.takes.clear();
    site_.finished = 0;
    site_.localStatus = c.localStatus;
    site_.settings->MAXSendRetry = 100;
    site_.Add(1, Now());
    site_.storeFails = true;
    SMTPSender sender(site_);
    Pass(sender);
    ASSERT_EQ(site_.jobs.size(), 1u);
    EXPECT_EQ(site_.jobs[0].state, 1);
    EXPECT_EQ(sender.HandedBackCount(), 1u);
    EXPECT_EQ(sender.WaitInterval(), SMTPSender::kUnsettledRetryMs);
    Pass(sender);  // still failing: kept, never taken twice
    EXPECT_EQ(site_.Taken(1), 1);
    EXPECT_EQ(sender.HandedBackCount(), 1u);

    site_.storeFails = false;
    site_.localStatus = 7;
    Pass(sender);
    EXPECT_EQ(sender.HandedBackCount(), 0u);
    if (c.stateAfter < 0) {
      EXPECT_TRUE(site_.jobs.empty());
      EXPECT_EQ(site_.finished, 1);
    } else {
      ASSERT_EQ(site_.jobs.size(), 1u);
      EXPECT_EQ(site_.jobs[0].state, 0);
      EXPECT_EQ(site_.jobs[0].retries, 1u);
      EXPECT_GT(site_.jobs[0].next, Now());
    }
  }
}
