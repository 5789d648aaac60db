// Clock: the real system clock, or a fixed time that tests set and advance.
#include "Clock.h"

#include <atomic>

namespace Clock {
namespace {
std::atomic<bool> fixedSet{false};
std::atomic<int64_t> fixedTicks{0};  // system_clock ticks since the epoch
}  // namespace

TimePoint Now() {
  if (fixedSet.load(std::memory_order_acquire))
    return TimePoint(Duration(fixedTicks.load(std::memory_order_acquire)));
  return std::chrono::system_clock::now();
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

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

void SetFixed(TimePoint t) {
  fixedTicks.store(t.time_since_epoch().count(), std::memory_order_release);
  fixedSet.store(true, std::memory_order_release);
}

void SetFixedSeconds(int64_t secondsSince1970) {
  SetFixed(TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(secondsSince1970))));
}

void Advance(Duration d) {
  if (!fixedSet.load(std::memory_order_acquire)) SetFixed(std::chrono::system_clock::now());
  fixedTicks.fetch_add(d.count(), std::memory_order_acq_rel);
}

void UseRealTime() { fixedSet.store(false, std::memory_order_release); }

bool IsFixed() { return fixedSet.load(std::memory_order_acquire); }

}  // namespace Clock
