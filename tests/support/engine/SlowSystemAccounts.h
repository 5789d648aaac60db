// SlowSystemAccounts: for one test, the engine's mailboxes may be checked through the system's
// accounts, and that check is a stand-in that takes CheckMs() on the test's fixed clock (the
// system's own delay on a wrong password) and then refuses. Unbound at the end of the scope.
//
//   SlowSystemAccounts slow(engine);
//   slow.SetCheckMs(1500);
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "AccountHelperApi.h"
#include "Clock.h"
#include "SystemFlags.h"
#include "support/engine/EngineFixture.h"

class SlowSystemAccounts {
 public:
  explicit SlowSystemAccounts(EngineFixture& engine) {
    engine.ChangeSettings([](VirtualAgentParameters& p) {
      p.SystemFlags = int32_t(uint32_t(p.SystemFlags) | kSysFlagWindowsAuth);
    });
    AccountHelperApi.WinCheckPassword = &Refuse;
  }
  ~SlowSystemAccounts() { AccountHelperApi.WinCheckPassword = nullptr; }
  SlowSystemAccounts(const SlowSystemAccounts&) = delete;
  SlowSystemAccounts& operator=(const SlowSystemAccounts&) = delete;

  void SetCheckMs(uint32_t ms) { CheckMs() = ms; }

 private:
  static std::atomic<uint32_t>& CheckMs() {
    static std::atomic<uint32_t> ms{0};
    return ms;
  }
  static uint32_t Refuse(const char*, const char*, const char*) {
    Clock::Advance(std::chrono::milliseconds(CheckMs().load()));
    return 1326;  // logon failure
  }
};
