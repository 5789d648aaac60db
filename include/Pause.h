// Pause: the one stop-aware pause of the system. Every fixed wait of the server's loops (retry
// delays, polling intervals) goes through SystemPause, so that a stop wakes every pausing thread at
// once and tests never sleep for real.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>

// Pauses for ms milliseconds. true when the full time passed; false at once when pauses were woken
// (WakeAllPauses), also when the wake came before the call. QV_INFINITE (0xFFFFFFFF) waits for a wake.
bool SystemPause(uint32_t ms);

// Wakes every pause in progress and makes later pauses return false at once, until ResetPauses.
void WakeAllPauses();
// Re-arms pauses after a wake (a new start of the server in the same process, or a test).
void ResetPauses();
// true after WakeAllPauses and before ResetPauses.
bool PausesWoken();

// Test seam: while a hook is installed, SystemPause calls it instead of waiting (unless pauses are
// woken, which still answers false at once) and returns its result. An empty hook restores real
// pauses. A hook may run on many threads at once.
using PauseHook = std::function<bool(uint32_t ms)>;
void SetPauseHook(PauseHook hook);

// Installs a hook for the lifetime of the object and restores real pauses after it.
class ScopedPauseHook {
 public:
  explicit ScopedPauseHook(PauseHook hook) { SetPauseHook(std::move(hook)); }
  ~ScopedPauseHook() { SetPauseHook(nullptr); }
  ScopedPauseHook(const ScopedPauseHook&) = delete;
  ScopedPauseHook& operator=(const ScopedPauseHook&) = delete;
};
