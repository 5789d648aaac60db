// A mail service's memory of whom it answered lately: its window is a duration on the steady clock,
// so a step of the wall clock neither forgets an answer at once (a second answer to the same
// address, two responders answering each other again) nor keeps it past the window.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Clock.h"
#include "Ostrel/services/RecentAnswers.h"

namespace {

TEST(RecentAnswers, AStepOfTheWallClockNeitherEndsNorLengthensTheWindow) {
  const auto window = std::chrono::hours(1);
  const Clock::Duration day = std::chrono::hours(24);
  struct Case {
    const char* name;
    Clock::Duration step;
    Clock::Duration passed;  // time that passes after the step
    bool recent;
  };
  const std::vector<Case> cases = {
      {"a day forward", day, {}, true},
      {"a day forward, most of the window passed", day, window - std::chrono::minutes(1), true},
      {"a day back, the window passed", -day, window, false},
      {"nothing stepped, the window passed", {}, window, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::ScopedFixedTime fixed(1800000000);
    RecentAnswers answers(window, 10);
    EXPECT_FALSE(answers.AnsweredRecently("responder", "carol@remote.example"));
    Clock::SetFixed(Clock::Now() + c.step);
    Clock::Advance(c.passed);
    EXPECT_EQ(answers.AnsweredRecently("responder", "carol@remote.example"), c.recent);
  }
}

}  // namespace
