// Threads and thread groups: phase order, data-tier hooks, membership, stop and wait, and the
// bounded group's slots. Workers block on gates the test opens; "waiting" states are observed
// through the group's own counters, so nothing sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ThreadObject.h"
#include "support/SpinWait.h"

namespace {

// Long enough that only a hung thread reaches it; every wait that should succeed uses it.
constexpr uint32_t kLongWait = 20000;

// A shared record of what happened, in order, across threads.
struct Journal {
  // Guards lines, which workers and hooks add to from their own threads.
  std::mutex m;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so the caller compares a stable snapshot.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
};

// A worker that runs until its gate opens or it is stopped; Stop also opens the gate, as a socket
// thread closes its socket.
class Worker : public ThreadObject {
 public:
  // s_live counts workers constructed minus those destroyed, so a test can check that every worker
  // was deleted.
  explicit Worker(Journal* journal = nullptr, bool throwInRun = false)
      : m_journal(journal), m_throw(throwInRun) {
    ++s_live;
  }
  ~Worker() override {
    Note("destroyed");
    --s_live;
  }
  void Open() { m_gate.Set(); }
  void Stop() override {
    ThreadObject::Stop();
    // Opening the gate wakes run from its wait; without it, StopAndWait would last until its
    // time-out.
    m_gate.Set();
  }
  // Set once run has begun, so the test knows the thread is inside run before checking counts.
  AutoEvent started{true, false};
  std::atomic<bool> ran{false};
  std::atomic<uint32_t> seenRecordId{0};
  static inline std::atomic<int> s_live{0};

 protected:
  void preRun() override { Note("preRun"); }
  void run() override {
    ran = true;
    // Taken inside run, to compare with the ThreadId seen from outside.
    seenRecordId = CurrentThreadRecord().threadId;
    Note("run");
    started.Set();
    // Blocks until Open or Stop sets the gate.
    m_gate.Wait(QV_INFINITE);
    if (m_throw) throw std::runtime_error("worker failed");
  }
  void postRun() override { Note("postRun"); }

 private:
  void Note(const char* s) {
    if (m_journal) m_journal->Add(s);
  }
  Journal* m_journal;
  bool m_throw;
  AutoEvent m_gate{true, false};
};

// The hooks are plain functions, so they reach the test's journal through this global; TearDown
// clears it.
Journal* g_hookJournal = nullptr;
void DetachHook() {
  if (g_hookJournal) g_hookJournal->Add("detachContext");
}
void ReleaseHook() {
  if (g_hookJournal) g_hookJournal->Add("releaseContext");
}

class ThreadTest : public ::testing::Test {
 protected:
  // Resets the global hooks after each test, so no later thread calls into a journal that has gone
  // out of scope.
  void TearDown() override {
    ThreadHooks::DetachDatabaseContext = nullptr;
    ThreadHooks::ReleaseDatabaseContext = nullptr;
    g_hookJournal = nullptr;
  }
};

}  // namespace

TEST_F(ThreadTest, RunsPhasesAndHooksInOrderAndDropsItsReference) {
  Journal j;
  g_hookJournal = &j;
  ThreadHooks::DetachDatabaseContext = &DetachHook;
  ThreadHooks::ReleaseDatabaseContext = &ReleaseHook;

  // Made with new because the thread holds its own reference and the last release deletes the
  // object.
  auto* w = new Worker(&j);
  ThreadHandleRef h = w->Start();
  ASSERT_TRUE(h);
  ASSERT_EQ(w->started.Wait(kLongWait), QV_WAIT_OBJECT_0);
  EXPECT_EQ(w->RefCount(), 2);  // the creator's and the thread's
  EXPECT_NE(w->ThreadId(), 0u);
  EXPECT_EQ(w->seenRecordId.load(), w->ThreadId());
  EXPECT_EQ(w->ThreadHandle(), h);
  w->Release();  // the creator lets go: the thread's end deletes the object
  w->Open();
  ASSERT_TRUE(h->Wait(kLongWait));
  // The detach hook runs before preRun, and the object is destroyed on the thread before the
  // release hook is called.
  EXPECT_EQ(j.Get(), (std::vector<std::string>{"detachContext", "preRun", "run", "postRun",
                                               "destroyed", "releaseContext"}));
}

TEST_F(ThreadTest, ThrowingRunStillEndsCleanlyAndLeavesEveryGroup) {
  Journal j;
  auto* groupA = new ThreadGroup;
  auto* groupB = new ThreadGroup;
  auto* w = new Worker(&j, /*throwInRun=*/true);
  // groupA gets the worker before it starts and groupB through Start, so it is in two groups at
  // once.
  ASSERT_TRUE(groupA->Add(w));
  ThreadHandleRef h = w->Start(groupB);
  ASSERT_TRUE(h);
  EXPECT_EQ(w->GroupCount(), 2u);
  EXPECT_EQ(groupA->RefCount(), 2);  // the creator's and the member's
  w->Open();
  ASSERT_TRUE(h->Wait(kLongWait));
  // postRun still runs after run throws, and no exception reaches the test.
  EXPECT_EQ(j.Get(), (std::vector<std::string>{"preRun", "run", "postRun"}));
  EXPECT_EQ(groupA->Count(), 0u);
  EXPECT_EQ(groupB->Count(), 0u);
  EXPECT_EQ(w->GroupCount(), 0u);
  EXPECT_EQ(groupA->RefCount(), 1);
  // Once the thread ends it has left both groups, and only the creator's reference remains on w
  // and groupA, so these releases delete them.
  EXPECT_EQ(w->RefCount(), 1);
  w->Release();
  groupA->Release();
  groupB->Release();
}

TEST_F(ThreadTest, SameThreadAddedTwiceCountsOnce) {
  ThreadGroup group;
  auto* w = new Worker;
  EXPECT_TRUE(group.Add(w));
  // A second Add of the same thread and an Add of null both return false and take no reference.
  EXPECT_FALSE(group.Add(w));
  EXPECT_FALSE(group.Add(nullptr));
  EXPECT_EQ(group.Count(), 1u);
  EXPECT_EQ(w->RefCount(), 2);
  // A start in the same group is refused (already a member) and starts nothing.
  EXPECT_FALSE(w->Start(&group));
  EXPECT_FALSE(w->ran);
  EXPECT_EQ(w->RefCount(), 2);
  // Detach removes the member, drops the group's reference and clears the thread's record of the
  // group.
  EXPECT_TRUE(group.Detach(w));
  EXPECT_EQ(w->GroupCount(), 0u);
  EXPECT_EQ(w->RefCount(), 1);
  w->Release();
}

TEST_F(ThreadTest, StopAndWaitOnAnEmptyGroupReturnsAtOnce) {
  ThreadGroup group;
  // With no members there is nothing to wait for; the group is still marked as stopping.
  EXPECT_TRUE(group.StopAndWait(kLongWait));
  EXPECT_TRUE(group.IsStopping());
}

TEST_F(ThreadTest, StopAndWaitStopsEveryMemberAndWaitsForTheirEnd) {
  // Reset so that the check below depends only on this test's workers.
  Worker::s_live = 0;
  auto* group = new ThreadGroup;
  std::vector<ThreadHandleRef> handles;
  for (int i = 0; i < 70; ++i) {  // more than one platform wait's worth of handles
    auto* w = new Worker;
    handles.push_back(w->Start(group));
    ASSERT_TRUE(handles.back());
    // The creator lets go at once; the group and the thread keep the worker alive until it ends.
    w->Release();
  }
  EXPECT_EQ(group->Count(), 70u);
  EXPECT_TRUE(group->StopAndWait(kLongWait));
  for (auto& h : handles) EXPECT_TRUE(h->Ended());
  EXPECT_EQ(group->Count(), 0u);
  // Every worker has been deleted by the time StopAndWait returns.
  EXPECT_EQ(Worker::s_live, 0);
  // A stopped group takes no new members.
  auto* late = new Worker;
  EXPECT_FALSE(late->Start(group));
  EXPECT_FALSE(late->ran);
  late->Release();
  group->Release();
}

TEST_F(ThreadTest, StopAndWaitGivesUpAfterTheTimeOut) {
  // A member that ignores Stop keeps running; a zero time-out reports it.
  class Stubborn : public Worker {
   public:
    // Sets only the stop flag without opening the gate, so run keeps waiting.
    void Stop() override { ThreadObject::Stop(); }
  };
  ThreadGroup group;
  auto* w = new Stubborn;
  ThreadHandleRef h = w->Start(&group);
  ASSERT_EQ(w->started.Wait(kLongWait), QV_WAIT_OBJECT_0);
  // With a zero time-out, the still-running member makes this return false at once, but the member
  // has still been asked to stop.
  EXPECT_FALSE(group.StopAndWait(0));
  EXPECT_TRUE(w->IsStopping());
  // Opening the gate lets the thread end, so the test leaves nothing running.
  w->Open();
  EXPECT_TRUE(h->Wait(kLongWait));
  w->Release();
}

TEST_F(ThreadTest, IteratorWalksEveryMember) {
  ThreadGroup group;
  auto* a = new Worker;
  auto* b = new Worker;
  group.Add(a);
  group.Add(b);
  // The group stays locked for the whole walk, so its members do not change while the iterator
  // reads them.
  group.Lock();
  int n = 0;
  for (ThreadGroup::Iterator it(group); !it.AtEnd(); it.Next()) {
    EXPECT_TRUE(it.Current() == a || it.Current() == b);
    ++n;
  }
  group.Unlock();
  EXPECT_EQ(n, 2);
  group.Remove(a);
  group.Remove(b);
  EXPECT_EQ(a->GroupCount(), 1u) << "Remove alone leaves the thread's own record";
  // LeaveGroup drops the thread's own record that Remove left behind.
  a->LeaveGroup(&group);
  b->LeaveGroup(&group);
  a->Release();
  b->Release();
}

// ---- BoundedThreadGroup ----

TEST_F(ThreadTest, BoundedGroupHoldsBackTheThirdUntilOneEnds) {
  // At most two members may run at once.
  auto* group = new BoundedThreadGroup(2);
  auto* a = new Worker;
  auto* b = new Worker;
  auto* c = new Worker;
  ThreadHandleRef ha = a->Start(group);
  ThreadHandleRef hb = b->Start(group);
  ASSERT_TRUE(ha && hb);
  EXPECT_EQ(group->Running(), 2u);
  // With two members running, the slot event is not set.
  EXPECT_EQ(group->SlotFreeEvent().Wait(0), QV_WAIT_TIMEOUT);
  // Start blocks while the group is full, so it runs on another thread.
  auto third = std::async(std::launch::async, [&] { return c->Start(group); });
  // The test waits on the group's counter for the blocked Start instead of sleeping.
  ASSERT_TRUE(SpinUntil([&] { return group->WaitingAdds() == 1; }));
  EXPECT_FALSE(c->ran);
  a->Open();
  // a's end frees a slot, which lets the waiting Start return c's handle.
  ThreadHandleRef hc = third.get();
  ASSERT_TRUE(hc);
  EXPECT_TRUE(ha->Wait(kLongWait));
  // b and c still wait on their gates; StopAndWait opens them through Stop.
  EXPECT_TRUE(group->StopAndWait(kLongWait));
  EXPECT_TRUE(c->ran);
  EXPECT_EQ(group->Running(), 0u);
  EXPECT_EQ(group->IdleEvent().Wait(0), QV_WAIT_OBJECT_0);
  for (auto* w : {a, b, c}) w->Release();
  group->Release();
}

TEST_F(ThreadTest, StoppingABoundedGroupReleasesAWaitingAdd) {
  // Each way of stopping must wake the Start that waits for a slot.
  for (bool withWait : {false, true}) {
    auto* group = new BoundedThreadGroup(1);
    auto* a = new Worker;
    auto* waiting = new Worker;
    ThreadHandleRef ha = a->Start(group);
    ASSERT_TRUE(ha);
    auto second = std::async(std::launch::async, [&] { return waiting->Start(group); });
    ASSERT_TRUE(SpinUntil([&] { return group->WaitingAdds() == 1; }));
    if (withWait)
      EXPECT_TRUE(group->StopAndWait(kLongWait));
    else
      group->StopAll();
    // The waiting Start returns no handle, run never starts, and no reference to the worker is
    // kept.
    EXPECT_FALSE(second.get()) << (withWait ? "StopAndWait" : "StopAll");
    EXPECT_FALSE(waiting->ran);
    EXPECT_EQ(waiting->RefCount(), 1);
    EXPECT_TRUE(ha->Wait(kLongWait));
    EXPECT_EQ(group->Running(), 0u);
    a->Release();
    waiting->Release();
    group->Release();
  }
}

TEST_F(ThreadTest, RefusedDuplicateAddGivesItsSlotBack) {
  BoundedThreadGroup group(2);
  auto* w = new Worker;
  // A bounded group's Add takes a slot. The refused duplicate below must give its slot back, so
  // Running stays 1.
  EXPECT_TRUE(group.Add(w));
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_FALSE(group.Add(w));
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_EQ(group.Count(), 1u);
  // Detach gives the slot back.
  EXPECT_TRUE(group.Detach(w));
  EXPECT_EQ(group.Running(), 0u);
  w->Release();
}

TEST_F(ThreadTest, LoweredMaximumHoldsNewMembersUntilAllHaveEnded) {
  auto* group = new BoundedThreadGroup(2);
  auto* a = new Worker;
  auto* b = new Worker;
  auto* c = new Worker;
  ThreadHandleRef ha = a->Start(group);
  ThreadHandleRef hb = b->Start(group);
  ASSERT_TRUE(ha && hb);
  // Lowering the maximum stops no running member; it only holds back new ones.
  group->SetMaximum(1);
  EXPECT_EQ(group->Maximum(), 1u);
  EXPECT_FALSE(a->IsStopping());
  EXPECT_FALSE(b->IsStopping());
  auto third = std::async(std::launch::async, [&] { return c->Start(group); });
  ASSERT_TRUE(SpinUntil([&] { return group->WaitingAdds() == 1; }));
  a->Open();
  ASSERT_TRUE(ha->Wait(kLongWait));
  // After a ends, one member still runs, which is not below the new maximum of 1, so c keeps
  // waiting.
  EXPECT_EQ(group->Running(), 1u);
  EXPECT_EQ(group->WaitingAdds(), 1u);
  EXPECT_FALSE(c->ran);
  b->Open();
  // Only when b ends too does c get its slot.
  ThreadHandleRef hc = third.get();
  ASSERT_TRUE(hc);
  c->Open();
  EXPECT_TRUE(hc->Wait(kLongWait));
  for (auto* w : {a, b, c}) w->Release();
  group->Release();
}

TEST_F(ThreadTest, ManyStartsThroughASmallBoundedGroup) {
  // Each worker ends at once; the group never runs more than its maximum.
  class Quick : public ThreadObject {
   public:
    explicit Quick(std::atomic<int>* running, std::atomic<int>* peak) : m_running(running), m_peak(peak) {}
    void run() override {
      // Counts this thread as running and raises peak to the highest count seen.
      // compare_exchange_weak reloads seen when it fails, so the loop stops once peak is at least
      // now.
      const int now = ++*m_running;
      int seen = m_peak->load();
      while (now > seen && !m_peak->compare_exchange_weak(seen, now)) {
      }
      --*m_running;
    }

   private:
    std::atomic<int>* m_running;
    std::atomic<int>* m_peak;
  };
  std::atomic<int> running{0}, peak{0};
  auto* group = new BoundedThreadGroup(3);
  std::vector<ThreadHandleRef> handles;
  for (int i = 0; i < 200; ++i) {
    auto* q = new Quick(&running, &peak);
    handles.push_back(q->Start(group));
    ASSERT_TRUE(handles.back());
    q->Release();
  }
  EXPECT_TRUE(WaitForThreads(handles, kLongWait));
  // A peak of 3 or less shows the group never let more than its maximum run at once.
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(group->Running(), 0u);
  group->Release();
}

TEST(SystemEvent, CheckSystemEventFollowsTheFlags) {
  EXPECT_NO_THROW(CheckSystemEvent());
  // ServerHalted alone gives kind 1 with stop 0; adding ServerStopping sets stop to 1.
  ServerHalted = true;
  try {
    CheckSystemEvent();
    ADD_FAILURE() << "no SystemEvent";
  } catch (const SystemEvent& e) {
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.stop, 0);
  }
  ServerStopping = true;
  try {
    CheckSystemEvent();
    ADD_FAILURE() << "no SystemEvent";
  } catch (const SystemEvent& e) {
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.stop, 1);
  }
  // Both flags are global, so they are reset for the tests that follow.
  ServerStopping = false;
  ServerHalted = false;
}

TEST(ThreadRecord, HoldsTheCallersThreadId) {
  EXPECT_EQ(CurrentThreadRecord().threadId, CurrentThreadId());
  // A record read on another thread holds that thread's id, so each thread has its own record.
  auto other = std::async(std::launch::async, [] { return CurrentThreadRecord().threadId; }).get();
  EXPECT_NE(other, CurrentThreadRecord().threadId);
}
