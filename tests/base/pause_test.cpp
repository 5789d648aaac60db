// The stop-aware pause: a wake ends pauses in progress and every later one until re-armed; the test
// hook makes pauses instant and observable.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "Locks.h"
#include "Pause.h"

namespace {
class PauseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetPauseHook(nullptr);
    ResetPauses();
  }
};
}  // namespace

TEST_F(PauseTest, WakeEndsAPauseInProgressAndEveryLaterOne) {
  auto pausing = std::async(std::launch::async, [] { return SystemPause(QV_INFINITE); });
  WakeAllPauses();
  ASSERT_EQ(pausing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(pausing.get());
  EXPECT_TRUE(PausesWoken());
  // A wake that came before the pause is not lost: the full day is not waited.
  EXPECT_FALSE(SystemPause(24u * 3600u * 1000u));
  ResetPauses();
  EXPECT_FALSE(PausesWoken());
  EXPECT_TRUE(SystemPause(0));
}

TEST_F(PauseTest, HookMakesPausesInstantAndObservable) {
  std::mutex m;
  std::vector<uint32_t> seen;
  {
    ScopedPauseHook hook([&](uint32_t ms) {
      std::lock_guard<std::mutex> g(m);
      seen.push_back(ms);
      return true;
    });
    EXPECT_TRUE(SystemPause(789));
    EXPECT_TRUE(SystemPause(20000));
    WakeAllPauses();
    EXPECT_FALSE(SystemPause(7000)) << "a woken pause answers false without asking the hook";
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{789, 20000}));
}

TEST_F(PauseTest, HookResultIsThePauseResult) {
  ScopedPauseHook hook([](uint32_t ms) { return ms < 1000; });
  EXPECT_TRUE(SystemPause(999));
  EXPECT_FALSE(SystemPause(1000));
}
