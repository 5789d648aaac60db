// The engine member SyncWindowsMailboxes: it pauses 789 ms through the stop-aware pause (counted here,
// not waited) and then asks the scheduler for an account synchronisation now, in that order; the word
// "confirm" first lets that pass make the deletions a pass held, any other word is refused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Pause.h"
#include "Ostrel/server/ServerSite.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/com/ServerSiteProxy.h"
#include "support/engine/EngineFixture.h"

namespace {

// Every read and write of gEvents takes gLock, including the tests' final comparisons.
std::mutex gLock;
std::vector<std::string> gEvents;

void Record(const std::string& event) {
  std::lock_guard<std::mutex> hold(gLock);
  gEvents.push_back(event);
}

// Records the sync trigger instead of running a synchronisation, so the test sees only when it was
// asked for.
struct RecordingScheduler : BackgroundSchedular {
  using BackgroundSchedular::BackgroundSchedular;
  void TriggerAccountSync() override { Record("sync"); }
};

struct RecordingAccountSync : AutoSyncAccounts {
  using AutoSyncAccounts::AutoSyncAccounts;
  // Records the deletion confirmation in the same event list, so its order relative to "sync" can
  // be checked.
  void ConfirmDeletions() override { Record("confirm"); }
};

TEST(SyncMember, PausesThenTriggersTheAccountSynchronisation) {
  EngineFixture engine;
  engine->ReplaceScheduler(SmartRef<BackgroundSchedular>(new RecordingScheduler(engine.Agent())));
  // The hook records each requested pause and returns true, after which the member goes on to the
  // sync.
  ScopedPauseHook pauses([](uint32_t ms) {
    Record("pause " + std::to_string(ms));
    return true;
  });
  CServerSite site;
  ComOuts out(0);
  EXPECT_EQ(site.Invoke(OstrelCom::IID_IServerSite, kDispSyncWindowsMailboxes, {}, out), S_OK);
  std::lock_guard<std::mutex> hold(gLock);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"pause 789", "sync"}));
}

TEST(SyncMember, TheWordConfirmLetsTheHeldDeletionsRun) {
  EngineFixture engine;
  engine->ReplaceScheduler(SmartRef<BackgroundSchedular>(new RecordingScheduler(engine.Agent())));
  // Only this test replaces the account sync, so only here does "confirm" appear among the events.
  engine->ReplaceAccountSync(SmartRef<AutoSyncAccounts>(new RecordingAccountSync(engine.Agent())));
  // This hook records nothing, so each case's events hold only "confirm" and "sync".
  ScopedPauseHook pauses([](uint32_t) { return true; });
  // The word matches without regard to case ("CONFIRM" counts), while an empty string acts like no
  // argument; each refused call records no event at all.
  const struct Case {
    ComArgs in;
    HRESULT hr;
    std::vector<std::string> events;
  } cases[] = {
      {{}, S_OK, {"sync"}},
      {{ComValue::Str("")}, S_OK, {"sync"}},
      {{ComValue::Str("confirm")}, S_OK, {"confirm", "sync"}},
      {{ComValue::Str("CONFIRM")}, S_OK, {"confirm", "sync"}},
      {{ComValue::Str("yes")}, E_INVALIDARG, {}},
      {{ComValue::Int(1)}, DISP_E_TYPEMISMATCH, {}},
      {{ComValue::Str("confirm"), ComValue::Str("x")}, DISP_E_BADPARAMCOUNT, {}},
  };
  CServerSite site;
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> hold(gLock);
      // Cleared before each case so that each comparison sees only the events of that call.
      gEvents.clear();
    }
    ComOuts out(0);
    EXPECT_EQ(site.Invoke(OstrelCom::IID_IServerSite, kDispSyncWindowsMailboxes, c.in, out), c.hr);
    std::lock_guard<std::mutex> hold(gLock);
    EXPECT_EQ(gEvents, c.events);
  }
}

}  // namespace
