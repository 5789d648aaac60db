// The site's own count of time for the ages the expiry counts: a clock ahead of the last time the
// site saw by more than the margin (a day at a start, ten minutes while running) is not taken until it
// has kept its lead for a day, and the count (never later than the true time) is used meanwhile and
// recorded; a clock set back is taken at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "SiteClock.h"
#include "SiteRecord.h"
#include "support/TempSite.h"
#include "support/TraceCapture.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kT = 1'700'000'000;
constexpr int64_t kDay = 86400;

// One step: what the clocks do, then the time the site's count gives.
struct Step {
  const char* what;
  enum { kWallTo, kPass, kRestart } kind;
  int64_t seconds;  // kWallTo: the wall clock set to kT + this; kPass: both clocks move on by this
  int64_t trusted;  // expected TrustedNow, as kT + this
};

void RunSteps(const std::vector<Step>& steps) {
  TempSite site;
  TraceCapture trace;
  Clock::ScopedFixedTime wall(kT);
  std::optional<SiteClock> clock;  // made anew at each start
  clock.emplace();
  ASSERT_EQ(0, clock->Load());
  ASSERT_EQ(0, clock->Record(true));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.kind) {
      case Step::kWallTo: Clock::SetFixedSeconds(kT + step.seconds); break;
      case Step::kPass: Clock::Advance(std::chrono::seconds(step.seconds)); break;
      case Step::kRestart:
        ASSERT_EQ(0, clock->Record(true));  // the stop writes what it trusts
        Clock::SetFixedSeconds(kT + step.seconds);
        clock.emplace();
        ASSERT_EQ(0, clock->Load());
        break;
    }
    EXPECT_EQ(std::optional<int64_t>(kT + step.trusted), clock->TrustedNow());
  }
}

TEST(SiteClockTest, AClockAheadOfTheSitesHistoryIsTakenOnlyAfterADaysSteadyLead) {
  RunSteps({
      {"a start two hours after the stop", Step::kRestart, 2 * 3600, 2 * 3600},
      {"stepped 40 days ahead while running", Step::kWallTo, 40 * kDay, 2 * 3600},
      {"an hour passes", Step::kPass, 3600, 3 * 3600},
      {"the clock is set right", Step::kWallTo, 3 * 3600, 3 * 3600},
      {"a step of five minutes", Step::kWallTo, 3 * 3600 + 300, 3 * 3600 + 300},
      {"stepped 40 days ahead again", Step::kWallTo, 40 * kDay, 3 * 3600 + 300},
      {"its lead kept for 23 hours", Step::kPass, 23 * 3600, 26 * 3600 + 300},
      {"and for a day", Step::kPass, 3600, 40 * kDay + 24 * 3600},
  });
}

TEST(SiteClockTest, AStartCountsFromTheLastTimeSeenAndAClockSetBackIsTaken) {
  RunSteps({
      {"a start with the clock 40 days ahead", Step::kRestart, 40 * kDay, 0},
      {"a start again: the count recorded, not the clock", Step::kRestart, 40 * kDay, 0},
      {"a minute passes", Step::kPass, 60, 60},
      {"the clock set 40 days back", Step::kWallTo, -40 * kDay, -40 * kDay},
      {"a start with it still back", Step::kRestart, -40 * kDay + 60, -40 * kDay + 60},
      {"a start after a day's stop", Step::kRestart, -39 * kDay + 60, -39 * kDay + 60},
  });
}

}  // namespace
