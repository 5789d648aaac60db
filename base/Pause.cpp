// The stop-aware pause (see Pause.h): one condition variable that WakeAllPauses broadcasts on.
#include "Pause.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Locks.h"

namespace {

// Every pause shares this state, and the mutex guards all three fields. Once woken is set it stays
// set until ResetPauses, so a pause that starts after the wake returns false at once.
struct PauseState {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  std::shared_ptr<PauseHook> hook;
};

PauseState& State() {
  static PauseState* state = new PauseState;  // never destroyed: threads may pause during exit
  return *state;
}

}  // namespace

bool SystemPause(uint32_t ms) {
  PauseState& s = State();
  std::unique_lock<std::mutex> guard(s.mutex);
  if (s.woken) return false;
  // The hook is copied out as a shared_ptr and called after unlocking, so SetPauseHook may replace
  // it meanwhile without freeing the one that is running; the hook's own result is returned.
  if (std::shared_ptr<PauseHook> hook = s.hook) {
    guard.unlock();
    return (*hook)(ms);
  }
  if (ms == QV_INFINITE) {
    s.wake.wait(guard, [&s] { return s.woken; });
    return false;
  }
  // With a predicate, wait_for returns the predicate's value, which is false when the time ran out
  // without a wake. A full pause therefore gives true and a wake gives false.
  return !s.wake.wait_for(guard, std::chrono::milliseconds(ms), [&s] { return s.woken; });
}

void WakeAllPauses() {
  PauseState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.woken = true;
  s.wake.notify_all();
}

void ResetPauses() {
  PauseState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.woken = false;
}

bool PausesWoken() {
  PauseState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.woken;
}

void SetPauseHook(PauseHook hook) {
  PauseState& s = State();
  std::shared_ptr<PauseHook> next = hook ? std::make_shared<PauseHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> guard(s.mutex);
  s.hook = std::move(next);
}
