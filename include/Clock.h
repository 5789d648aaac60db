// Clock: the times the system reads. Production code asks Clock::Now() for the wall-clock time (dates:
// stored times, schedules, Date fields, day rollover) and Clock::Steady() for the monotonic time that
// every duration and deadline is measured on (a time-out, a session's limit, a pause's rest), so a
// step of the wall clock (NTP, an operator) neither ends a wait at once nor lengthens it. Tests can fix
// or advance both without waiting; the real clocks are used until a test sets one.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>

namespace Clock {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

// The current time: the fixed test time when one is set, else the system's real time.
TimePoint Now();
// The current time as C-runtime seconds since 1970-01-01 00:00:00 UTC.
int64_t NowSeconds();
// The current time as a timespec (seconds and nanoseconds).
struct timespec NowSpec();
// The monotonic time: only differences between two readings mean anything. Frozen while a test
// holds the wall clock fixed, and moved only by Advance.
SteadyTime Steady();

// Test seam. SetFixed freezes the wall clock at t and the steady clock where it stands: a later
// SetFixed is a step of the wall clock alone, as an NTP step or an operator makes it. Advance moves
// both clocks on by d (time passing); UseRealTime returns both to the real clocks.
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
