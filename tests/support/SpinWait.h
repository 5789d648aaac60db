// SpinUntil: lets a test wait for another thread to reach an observable state (blocked on a lock,
// waiting for a slot) without sleeping. It yields the processor between checks and gives up after a
// generous bound, so a broken build fails instead of hanging.
#pragma once
#include <chrono>
#include <thread>

template <class Pred>
bool SpinUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}
