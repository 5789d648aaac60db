// Clock: the wall-clock time the system reads. Production code asks Clock::Now() instead of the C
// runtime, so tests can fix or advance the time (day rollover, stored times, schedules) without
// waiting. The real clock is used until a test sets one.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>

namespace Clock {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// The current time: the fixed test time when one is set, else the system's real time.
TimePoint Now();
// The current time as C-runtime seconds since 1970-01-01 00:00:00 UTC.
int64_t NowSeconds();
// The current time as a timespec (seconds and nanoseconds).
struct timespec NowSpec();

// Test seam: freeze the clock at t, move a frozen clock, return to the real clock.
void SetFixed(TimePoint t);
void SetFixedSeconds(int64_t secondsSince1970);
void Advance(Duration d);
void UseRealTime();
bool IsFixed();

// Freezes the clock for the life of the object and restores the real clock afterwards.
class ScopedFixedTime {
 public:
  explicit ScopedFixedTime(int64_t secondsSince1970) { SetFixedSeconds(secondsSince1970); }
  explicit ScopedFixedTime(TimePoint t) { SetFixed(t); }
  ~ScopedFixedTime() { UseRealTime(); }
  ScopedFixedTime(const ScopedFixedTime&) = delete;
  ScopedFixedTime& operator=(const ScopedFixedTime&) = delete;
};

}  // namespace Clock
