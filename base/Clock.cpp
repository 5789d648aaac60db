// Clock: the real system clocks, or fixed times that tests set and advance.
#include "Clock.h"

#include <atomic>

namespace Clock {
namespace {
// The fixed wall time is in force only while this flag is set. Writers store the ticks before
// setting the flag with release order, so a reader that sees the flag with acquire order also sees
// those ticks.
std::atomic<bool> fixedSet{false};
std::atomic<int64_t> fixedTicks{0};  // system_clock ticks since the epoch
std::atomic<bool> steadySet{false};
std::atomic<int64_t> steadyTicks{0};  // steady_clock ticks since its epoch

using SteadyDuration = std::chrono::steady_clock::duration;

// Freezes the steady clock at its real time, unless it is frozen already.
void FreezeSteady() {
  // A clock that is already frozen keeps its value, so a second SetFixed or Advance does not throw
  // away earlier advances by jumping back to real time.
  if (steadySet.load(std::memory_order_acquire)) return;
  steadyTicks.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  steadySet.store(true, std::memory_order_release);
}
}  // namespace

TimePoint Now() {
  if (fixedSet.load(std::memory_order_acquire))
    return TimePoint(Duration(fixedTicks.load(std::memory_order_acquire)));
  return std::chrono::system_clock::now();
}

// duration_cast truncates toward zero, so a fixed time of -1.5 s gives -1 here.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

// The division truncates toward zero, so a negative remainder is borrowed from the seconds. For
// example, -1500000000 ns gives -1 s and -500000000 ns, which becomes -2 s and 500000000 ns.
struct timespec NowSpec() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

SteadyTime Steady() {
  if (steadySet.load(std::memory_order_acquire))
    return SteadyTime(SteadyDuration(steadyTicks.load(std::memory_order_acquire)));
  return std::chrono::steady_clock::now();
}

// Fixing the wall time also freezes the steady clock, so code that measures intervals sees no time
// pass until Advance is called.
void SetFixed(TimePoint t) {
  FreezeSteady();
  fixedTicks.store(t.time_since_epoch().count(), std::memory_order_release);
  fixedSet.store(true, std::memory_order_release);
}

void SetFixedSeconds(int64_t secondsSince1970) {
  SetFixed(TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(secondsSince1970))));
}

// When no time is fixed yet, the wall time starts from the real one. Both clocks then move by the
// same d. Converting d to the steady period truncates it when that period is coarser.
void Advance(Duration d) {
  if (!fixedSet.load(std::memory_order_acquire)) SetFixed(std::chrono::system_clock::now());
  FreezeSteady();
  steadyTicks.fetch_add(std::chrono::duration_cast<SteadyDuration>(d).count(), std::memory_order_acq_rel);
  fixedTicks.fetch_add(d.count(), std::memory_order_acq_rel);
}

// Only the flags are cleared. The next freeze takes a fresh real steady time, because FreezeSteady
// checks the flag and not the stored ticks.
void UseRealTime() {
  fixedSet.store(false, std::memory_order_release);
  steadySet.store(false, std::memory_order_release);
}

bool IsFixed() { return fixedSet.load(std::memory_order_acquire); }

}  // namespace Clock
