// The outbound job queue over a temporary site: adding jobs, the order due jobs are taken in
// ("PRIORITY+NEXTSENDTI"), due-time selection, rescheduling, holding and releasing, cancelling,
// the pack schedule of finished jobs, taken jobs given back at open, whole domain names, and many
// sender threads never taking one job twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "SendToList.h"
#include "StoreTime.h"
#include "platform/xbase/XbaseEngine.h"
#include "support/ScopedTimeZone.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

constexpr int64_t kNoon = 1797251696;  // 2026-12-14 12:34:56 UTC

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, jobs.Create());
    SYSTEMTIME t;
    GetLocalTime(&t);
    now = SystemTimeToStoreTime(t);
  }

  // Adds a pending job for <to@example.net> of message (1, 2, w3); its JOBID.
  int32_t Add(uint32_t w3, StoreTime next, int32_t priority, int32_t status = SendToList::kPending,
              const char* to = "to") {
    int32_t jobId = 0;
    EXPECT_EQ(0, jobs.AddJob(MessageId(1, 2, w3), status, "from", "example.org", to, "example.net", next, 0, nullptr,
                             priority, &jobId));
    return jobId;
  }
  int32_t Status(int32_t jobId) {
    return jobs.CountMatching(("SENDSTATUS=1 .AND. JOBID=" + std::to_string(jobId)).c_str()) ? 1
           : jobs.CountMatching(("SENDSTATUS=9 .AND. JOBID=" + std::to_string(jobId)).c_str())
               ? 9
               : jobs.CountMatching(("SENDSTATUS=0 .AND. JOBID=" + std::to_string(jobId)).c_str()) ? 0 : -1;
  }

  ScopedTimeZone tz{"UTC0"};
  Clock::ScopedFixedTime clock{kNoon};
  TempSite site;
  TraceCapture trace;
  SendToList jobs;
  StoreTime now = 0;
};

TEST_F(JobsTest, AddJobStoresEveryColumnAndRefusesWhatItCannotHold) {
  int32_t jobId = 0;
  ASSERT_EQ(0, jobs.AddJob(MessageId(0xFFFFFFF0u, 2, 3), SendToList::kHeld, "", "ignored", "bob", "example.net",
                           now, SendToList::kListJob | 0x4, "the-list", 12, &jobId));
  EXPECT_NE(0, jobId);

  MailSession job;
  EXPECT_EQ(1, jobs.TakeNext(job));  // held, not pending
  ASSERT_EQ(0, jobs.SetMessageStatus(MessageId(0xFFFFFFF0u, 2, 3), SendToList::kPending));
  ASSERT_EQ(0, jobs.TakeNext(job));
  EXPECT_EQ(jobId, static_cast<int32_t>(job.jobId));
  EXPECT_TRUE(job.id == MessageId(0xFFFFFFF0u, 2, 3));
  EXPECT_STREQ("bob", job.storedReceiver.LocalPart());
  EXPECT_TRUE(job.receiver.Equals(job.storedReceiver));
  EXPECT_STREQ("example.net", job.storedReceiver.Host());
  EXPECT_EQ(4u, job.priority);  // 12 is out of range
  EXPECT_EQ(0u, job.retries);
  ASSERT_TRUE(job.listTitle);
  EXPECT_STREQ("the-list", job.listTitle->Text());
  EXPECT_EQ(now, job.nextSendTime);

  GenericDatabaseItemArray list;
  ASSERT_EQ(0, jobs.LoadAll(list));
  auto* item = static_cast<SendListItem*>(list.At(0));
  EXPECT_EQ(nullptr, item->FROMUSER);  // the null sender
  EXPECT_EQ(nullptr, item->FROMHOST);
  EXPECT_STREQ("bob", item->TOUSER);

  // The title is kept only for list jobs.
  ASSERT_EQ(0, jobs.AddJob(MessageId(4, 4, 4), 0, "a", "b", "c", "d", now, 0, "dropped", 2, &jobId));
  ASSERT_EQ(0, jobs.TakeNext(job));
  EXPECT_FALSE(job.listTitle);  // the previous job's title was released
  EXPECT_EQ(2u, job.priority);
  EXPECT_EQ(1, jobs.CountMatching("LISTTITLE='the-list'"));

  EXPECT_EQ(-100, jobs.AddJob(MessageId(5, 5, 5), 0, "a", "b", " ", "d", now, 0, nullptr, 4));
  EXPECT_EQ(-100, jobs.AddJob(MessageId(5, 5, 5), 0, "a", "b", nullptr, "d", now, 0, nullptr, 4));

  // A domain name is stored whole; a value longer than its field is refused, never cut.
  const std::string host = std::string(63, 'h') + "." + std::string(63, 'i') + "." + std::string(63, 'j') + "." +
                           std::string(61, 'k');  // 253 characters
  ASSERT_EQ(0, jobs.AddJob(MessageId(6, 6, 6), 0, "a", host.c_str(), "c", host.c_str(), now, 0, nullptr, 4));
  ASSERT_EQ(0, jobs.TakeNext(job));
  EXPECT_EQ(host, job.storedReceiver.Host());
  EXPECT_EQ(-2, jobs.AddJob(MessageId(7, 7, 7), 0, "a", "b", "c", (host + "xyz").c_str(), now, 0, nullptr, 4));
  EXPECT_EQ(-2, jobs.AddJob(MessageId(7, 7, 7), 0, "a", "b", std::string(65, 'c').c_str(), "d", now, 0, nullptr, 4));
  EXPECT_EQ(0, jobs.CountMatching("MSGID1=7"));
  EXPECT_EQ(1, trace.Count("Value too long for M_Outbound.TOHOST (256 > 255)"));
}

TEST_F(JobsTest, DueJobsAreTakenEarliestFirstWithPriorityAsLateness) {
  // (offset from now, priority) of each job, and the order the due ones must come in.
  struct Job {
    int offset;
    int32_t priority;
  } added[] = {{-100, 9}, {-95, 0}, {-200, 4}, {-50, 1}, {-51, 3}, {60, 0}, {-10, 12}, {0, 9}, {1, 0}};
  std::vector<int32_t> ids;
  uint32_t w3 = 1;
  for (const Job& j : added) ids.push_back(Add(w3++, now + j.offset, j.priority));
  // Sums: -91, -95, -196, -49, -48, future, -6 (12 counts as 4), +9 (due now, the latest sum a due
  // job can have), future by a second (a sum of +1, before the last due one).
  const std::vector<int32_t> expected = {ids[2], ids[1], ids[0], ids[3], ids[4], ids[6], ids[7]};

  std::vector<int32_t> taken;
  MailSession job;
  while (jobs.TakeNextDue(job) == 0) taken.push_back(static_cast<int32_t>(job.jobId));
  EXPECT_EQ(expected, taken);
  EXPECT_EQ(2, jobs.CountPending());  // the jobs in the future wait
  SYSTEMTIME due;
  ASSERT_EQ(0, jobs.NextDueTime(&due));
  EXPECT_EQ(12, due.wHour);
  EXPECT_EQ(34, due.wMinute);
  EXPECT_EQ(57, due.wSecond);

  ASSERT_EQ(0, jobs.TakeNext(job));  // a flush takes them anyway, in the same order
  EXPECT_EQ(ids[8], job.jobId);
  ASSERT_EQ(0, jobs.TakeNext(job));
  EXPECT_EQ(ids[5], job.jobId);
  EXPECT_EQ(1, jobs.TakeNext(job));
  EXPECT_EQ(1, jobs.NextDueTime(&due));
}

TEST_F(JobsTest, TheSpecialCaseOfTwoJobsFiveSecondsApart) {
  const int32_t late = Add(1, now - 10, 9);      // T with priority 9
  const int32_t early = Add(2, now - 5, 0);      // T + 5 with priority 0
  MailSession job;
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  EXPECT_EQ(early, static_cast<int32_t>(job.jobId));
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  EXPECT_EQ(late, static_cast<int32_t>(job.jobId));
}

TEST_F(JobsTest, RescheduledJobsWaitForTheirNewTime) {
  const int32_t id = Add(1, now, 4);
  MailSession job;
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  EXPECT_EQ(1, Status(id));
  EXPECT_EQ(0, jobs.CountPending());

  job.retries = 3;
  job.nextSendTime = now + 600;
  job.sendFlags = 0x10;
  job.priority = 0xFFFFFFFFu;
  ASSERT_EQ(0, jobs.Reschedule(job));
  EXPECT_EQ(0, Status(id));
  EXPECT_EQ(1, jobs.TakeNextDue(job));

  Clock::Advance(std::chrono::seconds(600));
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  EXPECT_EQ(id, static_cast<int32_t>(job.jobId));
  EXPECT_EQ(3u, job.retries);
  EXPECT_EQ(0x10u, job.sendFlags);
  EXPECT_EQ(4u, job.priority);

  job.jobId = 12345u;
  EXPECT_EQ(1, jobs.Reschedule(job));
}

TEST_F(JobsTest, TakenJobsArePendingAgainAfterARestart) {
  const int32_t a = Add(1, now, 4);
  const int32_t b = Add(2, now, 4);
  const int32_t c = Add(3, now, 4, SendToList::kHeld);
  MailSession job;
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  ASSERT_EQ(1, jobs.TakeNextDue(job));

  ReleaseDatabaseContext();  // the engine stopped
  SendToList reopened;
  ASSERT_EQ(0, reopened.Open());
  EXPECT_EQ(0, Status(a));
  EXPECT_EQ(0, Status(b));
  EXPECT_EQ(9, Status(c));
  EXPECT_EQ(1, reopened.ResetInProgress());  // nothing left to give back
}

TEST_F(JobsTest, JobWithoutRecipientFailsAndStaysTakenUntilTheNextOpen) {
  // A record damaged outside the system: no recipient.
  const int32_t id = Add(1, now, 4);
  {
    BorrowedCursor cursor(&jobs, jobs.OpenHandle());
    ASSERT_TRUE(cursor);
    AutoRelate4set rel;
    rel.Init(cursor.get(), "MSGID3=1");
    ASSERT_EQ(0, cursor->First(rel));
    ASSERT_EQ(0, cursor->LockForUpdate());
    cursor->SetText(6, "");
    ASSERT_EQ(0, cursor->Write());
  }
  MailSession job;
  EXPECT_EQ(-1, jobs.TakeNextDue(job));
  EXPECT_EQ(1, Status(id));
  ASSERT_EQ(0, jobs.Open());
  EXPECT_EQ(0, Status(id));
}

TEST_F(JobsTest, CancellingDeletesOnlyPendingJobs) {
  const int32_t busy = Add(1, now - 1, 0);
  const int32_t waiting = Add(2, now, 4);
  MailSession job;
  ASSERT_EQ(0, jobs.TakeNextDue(job));
  ASSERT_EQ(busy, static_cast<int32_t>(job.jobId));

  MessageId id;
  EXPECT_EQ(1, jobs.DeletePendingJob(busy, &id));  // being delivered: left alone
  EXPECT_EQ(1, Status(busy));
  ASSERT_EQ(0, jobs.DeletePendingJob(waiting, &id));
  EXPECT_TRUE(id == MessageId(1, 2, 2));
  EXPECT_EQ(-1, Status(waiting));
  EXPECT_EQ(1, jobs.DeletePendingJob(waiting, &id));
}

TEST_F(JobsTest, MessageJobsAreHeldReleasedAndDeletedTogether) {
  for (const char* to : {"a", "b", "c"}) Add(7, now, 4, SendToList::kHeld, to);
  Add(8, now, 4);
  int32_t count = 0;
  ASSERT_EQ(0, jobs.SetMessageStatus(MessageId(1, 2, 7), SendToList::kPending, &count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(4, jobs.CountPending());
  EXPECT_EQ(1, jobs.SetMessageStatus(MessageId(1, 2, 9), SendToList::kPending, &count));
  EXPECT_EQ(0, count);

  ASSERT_EQ(0, jobs.DeleteMessageJobs(MessageId(1, 2, 7), &count));
  EXPECT_EQ(3, count);
  EXPECT_EQ(1, jobs.CountPending());
  ASSERT_EQ(0, jobs.DeleteMessageJobs(MessageId(1, 2, 7), &count));
  EXPECT_EQ(0, count);
}

TEST_F(JobsTest, EveryHundredAndFirstFinishedJobPacksTheTable) {
  std::vector<int32_t> ids;
  {
    DatabaseTransaction tx;
    for (uint32_t i = 0; i < 101; ++i) ids.push_back(Add(i, now, 4));
    ASSERT_EQ(0, tx.Commit());
  }
  jobs.SetMinimumPackInterval(0xFFFFFFFFu);  // only the queue's own schedule packs
  const uint64_t before = XbaseEngine::GetCounters().packs;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, jobs.DeleteJob(ids[i]));
  EXPECT_EQ(before, XbaseEngine::GetCounters().packs);
  EXPECT_EQ(100, jobs.DeletionCount());
  ASSERT_EQ(0, jobs.DeleteJob(ids[100]));
  EXPECT_EQ(before + 1, XbaseEngine::GetCounters().packs);
  EXPECT_EQ(0, jobs.DeletionCount());
  EXPECT_EQ(0, jobs.DeleteJob(ids[100]));  // already gone: still 0
  EXPECT_EQ(0, jobs.CountMatching("JOBID<>0"));
}

TEST_F(JobsTest, ConcurrentSendersNeverTakeTheSameJob) {
  constexpr int kJobs = 60;
  {
    DatabaseTransaction tx;
    for (int i = 0; i < kJobs; ++i) Add(static_cast<uint32_t>(i), now - i, i % 10);
    ASSERT_EQ(0, tx.Commit());
  }
  std::mutex lock;
  std::vector<int32_t> taken;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      MailSession job;
      for (;;) {
        const int r = jobs.TakeNextDue(job);
        if (r == 1) break;
        if (r != 0) {
          ++failures;
          break;
        }
        std::lock_guard<std::mutex> g(lock);
        taken.push_back(static_cast<int32_t>(job.jobId));
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(static_cast<size_t>(kJobs), taken.size());
  EXPECT_EQ(static_cast<size_t>(kJobs), std::set<int32_t>(taken.begin(), taken.end()).size());
}

}  // namespace

// After the clock was set back, pending jobs due farther ahead than a limit become due at it; taken
// and held jobs, and jobs due sooner, keep their times.
TEST_F(JobsTest, DueTimesFartherAheadThanALimitAreBroughtBack) {
  const int32_t farAhead = Add(1, now + 86400 + 600, 4);
  const int32_t justPast = Add(2, now + 901, 4);
  const int32_t atLimit = Add(3, now + 900, 4);
  const int32_t soon = Add(4, now + 60, 4);
  const int32_t held = Add(5, now + 86400, 4, SendToList::kHeld);
  EXPECT_EQ(0, jobs.BringDueTimesBack(now + 900));
  auto dueOf = [&](int32_t jobId) {
    return jobs.CountMatching(("JOBID=" + std::to_string(jobId) + " .AND. NEXTSENDTI=" +
                               std::to_string(int32_t(now + 900))).c_str());
  };
  EXPECT_EQ(dueOf(farAhead), 1);
  EXPECT_EQ(dueOf(justPast), 1);
  EXPECT_EQ(dueOf(atLimit), 1);
  EXPECT_EQ(dueOf(soon), 0);
  EXPECT_EQ(dueOf(held), 0);
  EXPECT_EQ(Status(held), 9);
  EXPECT_EQ(1, jobs.BringDueTimesBack(now + 900));  // nothing left to change
  // Once the limit has come, the jobs brought back are taken.
  Clock::Advance(std::chrono::seconds(900));
  MailSession session;
  EXPECT_EQ(0, jobs.TakeNextDue(session));
}
