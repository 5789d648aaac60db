// Lock family under contention: every "blocked" state is observed through the lock's own waiter
// counts, so the tests are deterministic and never sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "Locks.h"
#include "support/SpinWait.h"

namespace {

// Caps how long a contender is awaited, so a lock that never releases fails the test instead of
// hanging it. wait_for returns as soon as the future is ready, so passing runs never wait this
// long.
constexpr auto kBound = std::chrono::seconds(20);

template <class F>
bool FinishesIn(std::future<F>& f) {
  return f.wait_for(kBound) == std::future_status::ready;
}

// Runs op on its own thread and checks that it waits (as seen through waiting()) until release()
// has run, and that it then completes.
void ExpectWaitsUntilReleased(const std::function<void()>& op, const std::function<bool()>& waiting,
                              const std::function<void()>& release) {
  // Atomic because the async thread writes it while this thread reads it.
  std::atomic<bool> done{false};
  auto attempt = std::async(std::launch::async, [&] {
    op();
    done = true;
  });
  // The waiter count proves the contender is already inside the lock's wait before release runs,
  // so the order is fixed without sleeping. done still being false confirms it did not get
  // through.
  EXPECT_TRUE(SpinUntil(waiting)) << "the contender never started waiting";
  EXPECT_FALSE(done) << "the contender did not wait";
  release();
  ASSERT_TRUE(FinishesIn(attempt)) << "the contender was not released";
  EXPECT_TRUE(done);
}

}  // namespace

TEST(MutexSync, IsReentrantAndExcludesOtherThreads) {
  MutexSync m;
  m.Lock();
  m.Lock();
  // Each attempt runs on a fresh thread, because a TryLock from the owning thread would succeed
  // through reentrancy.
  auto tryOther = [&m] {
    return std::async(std::launch::async, [&m] {
      const bool got = m.TryLock();
      if (got) m.Unlock();
      return got;
    });
  };
  EXPECT_FALSE(tryOther().get());
  m.Unlock();
  // After two Locks, one Unlock still leaves the mutex held; only the second one frees it.
  EXPECT_FALSE(tryOther().get()) << "one Unlock must not leave a twice-taken mutex";
  m.Unlock();
  EXPECT_TRUE(tryOther().get());
}

TEST(ReaderWriterSync, ReadersShareTheLock) {
  ReaderWriterSync rw;
  rw.ReadLock();
  auto other = std::async(std::launch::async, [&rw] {
    rw.ReadLock();
    rw.ReadUnlock();
  });
  ASSERT_TRUE(FinishesIn(other));
  // The other thread's read lock came and went while this one held, so the count is back to this
  // thread's single hold.
  EXPECT_EQ(rw.ReaderCount(), 1);
  rw.ReadUnlock();
  EXPECT_EQ(rw.ReaderCount(), 0);
}

TEST(ReaderWriterSync, WriterExcludesReadersUntilReleased) {
  ReaderWriterSync rw;
  rw.WriteLock();
  ExpectWaitsUntilReleased([&] { AutoReadLock r(rw); }, [&] { return rw.WaitingReaders() == 1; },
                           [&] { rw.WriteUnlock(); });
}

// A writer that also takes the shared lock must not let other readers in during its hold, and must
// not block on a reader that already waits for it.
TEST(ReaderWriterSync, WriterReadsInsideItsHoldWithoutAdmittingOthers) {
  ReaderWriterSync rw;
  rw.WriteLock();
  // The release step runs on the writer's thread. Its nested read locks must keep the outside
  // reader counted as waiting, and must keep the write hold, until WriteUnlock.
  ExpectWaitsUntilReleased([&] { AutoReadLock r(rw); }, [&] { return rw.WaitingReaders() == 1; },
                           [&] {
                             rw.ReadLock();  // the writer's own thread: returns at once
                             rw.ReadLock();
                             rw.ReadUnlock();
                             EXPECT_EQ(rw.WaitingReaders(), 1u) << "a reader got in";
                             rw.ReadUnlock();
                             EXPECT_TRUE(rw.IsWriteLocked())
                                 << "the writer's own shared lock must not end its hold";
                             EXPECT_EQ(rw.WaitingReaders(), 1u);
                             rw.WriteUnlock();
                           });
}

TEST(ReaderWriterSync, WriterReentersAndReleasesOnLastUnlock) {
  ReaderWriterSync rw;
  // After Lock, an inner WriteLock/WriteUnlock pair leaves the lock write-held. Only the matching
  // outer Unlock releases it.
  rw.Lock();
  rw.WriteLock();
  rw.WriteUnlock();
  EXPECT_TRUE(rw.IsWriteLocked());
  rw.Unlock();
  EXPECT_FALSE(rw.IsWriteLocked());
}

TEST(ReaderWriterSync, ReadersArePreferredOverAWaitingWriter) {
  ReaderWriterSync rw;
  rw.ReadLock();
  // The writer blocks behind the first reader, and a later reader is still admitted while it waits
  // (count 2). Both ReadUnlocks here run on this thread, the second ending the late reader's hold.
  // Only then can the writer get in.
  ExpectWaitsUntilReleased([&] { AutoWriteLock w(rw); }, [&] { return rw.WaitingWriters() == 1; },
                           [&] {
                             // A new reader gets in although a writer waits.
                             auto late = std::async(std::launch::async, [&rw] { rw.ReadLock(); });
                             ASSERT_TRUE(FinishesIn(late));
                             EXPECT_EQ(rw.ReaderCount(), 2);
                             rw.ReadUnlock();
                             EXPECT_EQ(rw.WaitingWriters(), 1u);
                             rw.ReadUnlock();  // the late reader's hold, ended by another thread
                           });
}

TEST(ReaderWriterSync, SharedHoldCanBeEndedByAnotherThread) {
  ReaderWriterSync rw;
  // The shared hold is taken and ended on two different threads; the writer can only finish if
  // that cross-thread unlock really freed it.
  auto taker = std::async(std::launch::async, [&rw] { rw.ReadLock(); });
  taker.get();
  auto releaser = std::async(std::launch::async, [&rw] { rw.ReadUnlock(); });
  releaser.get();
  auto writer = std::async(std::launch::async, [&rw] {
    rw.WriteLock();
    rw.WriteUnlock();
  });
  ASSERT_TRUE(FinishesIn(writer));
}

TEST(ReaderWriterSync, ExclusiveHoldCanBeHandedToAnotherThread) {
  ReaderWriterSync rw;
  rw.WriteLock();
  // The exclusive hold is released from another thread; afterwards the lock reports free and a
  // reader gets in.
  auto releaser = std::async(std::launch::async, [&rw] { rw.WriteUnlock(); });
  releaser.get();
  EXPECT_FALSE(rw.IsWriteLocked());
  auto reader = std::async(std::launch::async, [&rw] {
    rw.ReadLock();
    rw.ReadUnlock();
  });
  ASSERT_TRUE(FinishesIn(reader));
}

TEST(ReaderWriterSync, ManyReadersAndWritersKeepTheInvariant) {
  ReaderWriterSync rw;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  // A plain long is enough here because every increment happens under the exclusive hold, and join
  // makes the final value visible.
  long total = 0;  // written only under the exclusive hold
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 4 == 0 holds for 500 of each thread's 2000 iterations, giving 8 * 500 = 4000
        // writes. The counters check that a writer never overlaps a reader or another writer.
        if ((i + t) % 4 == 0) {
          AutoWriteLock w(rw);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
          ++total;
          writers.fetch_sub(1);
        } else {
          AutoReadLock r(rw);
          readers.fetch_add(1);
          if (writers.load() != 0) broken = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(total, 8 * 500);
  EXPECT_EQ(rw.ReaderCount(), 0);
  EXPECT_FALSE(rw.IsWriteLocked());
}

TEST(AutoEvent, ManualResetStaysSetAutoResetServesOneWait) {
  // A wait of 0 only polls. The manual event stays set across waits until Reset. The other event
  // serves one wait and then times out. Handle returns the object's own address.
  AutoEvent manual(true, true);
  EXPECT_EQ(manual.Wait(0), QV_WAIT_OBJECT_0);
  EXPECT_EQ(manual.Wait(0), QV_WAIT_OBJECT_0);
  manual.Reset();
  EXPECT_EQ(manual.TimedWait(0), QV_WAIT_TIMEOUT);

  AutoEvent once(false, true);
  EXPECT_EQ(once.Wait(0), QV_WAIT_OBJECT_0);
  EXPECT_EQ(once.Wait(0), QV_WAIT_TIMEOUT);
  EXPECT_EQ(once.Handle(), &once);
}

TEST(AutoEvent, SetWakesAWaiterWithoutLimit) {
  for (bool manual : {false, true}) {
    AutoEvent ev(manual, false);
    // The waiter may start before or after Set; either way it returns OBJECT_0. Afterwards the
    // manual event is still set, while the other kind cleared itself when it served the waiter.
    auto waiter = std::async(std::launch::async, [&ev] { return ev.Wait(QV_INFINITE); });
    ev.Set();
    ASSERT_TRUE(FinishesIn(waiter));
    EXPECT_EQ(waiter.get(), QV_WAIT_OBJECT_0);
    EXPECT_EQ(ev.IsSet(), manual);
  }
}

TEST(SemLock, AdmitsNHoldersAndBlocksTheNext) {
  // Two Locks use both units, and the third blocks until one Unlock. The contender then holds
  // again, so two Unlocks free everything. The third Unlock is ignored, leaving FreeUnits at the
  // limit of 2, not 3.
  SemLock sem(2);
  EXPECT_EQ(sem.Limit(), 2u);
  sem.Lock();
  sem.Lock();
  ExpectWaitsUntilReleased([&] { sem.Lock(); }, [&] { return sem.Waiting() == 1; },
                           [&] { sem.Unlock(); });
  sem.Unlock();
  sem.Unlock();
  sem.Unlock();  // beyond the limit: ignored
  EXPECT_EQ(sem.FreeUnits(), 2u);
}

TEST(RWN_Lock, StartsWithOneHolderAndFollowsTheNewLimit) {
  RWN_Lock lock;
  EXPECT_EQ(lock.Limit(), 1u);
  lock.SetLimit(2);
  EXPECT_EQ(lock.Limit(), 2u);
  // With the limit at 2, this hold and the second thread's are both admitted. The third contender
  // waits and shows up as a third reader on the guard. The second thread's hold is ended by the
  // Unlock at the end.
  lock.Lock();
  auto second = std::async(std::launch::async, [&lock] { lock.Lock(); });
  ASSERT_TRUE(FinishesIn(second));
  ExpectWaitsUntilReleased(
      [&] {
        lock.Lock();
        lock.Unlock();
      },
      [&] { return lock.Guard().ReaderCount() == 3; }, [&] { lock.Unlock(); });
  lock.Unlock();
}

TEST(RWN_Lock, SetLimitWaitsForEveryHolderAlsoForTheSameLimit) {
  // SetLimit shows up as a waiting writer on the guard and waits for the existing holder even when
  // n equals the current limit of 1. The new limit applies once the holder leaves.
  for (uint32_t n : {1u, 3u}) {
    RWN_Lock lock;
    lock.Lock();
    ExpectWaitsUntilReleased([&] { lock.SetLimit(n); },
                             [&] { return lock.Guard().WaitingWriters() == 1; },
                             [&] { lock.Unlock(); });
    EXPECT_EQ(lock.Limit(), n);
  }
}

TEST(RWN_Lock, ExclusiveHoldKeepsHoldersOut) {
  RWN_Lock lock;
  // While the exclusive hold lasts, an ordinary Lock shows up as a waiting reader on the guard and
  // gets in only after UnlockExclusive.
  lock.LockExclusive();
  ExpectWaitsUntilReleased(
      [&] {
        lock.Lock();
        lock.Unlock();
      },
      [&] { return lock.Guard().WaitingReaders() == 1; }, [&] { lock.UnlockExclusive(); });
}
