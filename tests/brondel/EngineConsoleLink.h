// EngineConsoleLink: the administration link of a test's own engine (AdminHarness) with its key in a
// file and the stored password "admin-secret"; the console connects to it as its command line would.
// AliceSite: such a link over a site with the local domain test.example and the mailbox alice.
#pragma once
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>

#include "Brondel/app/ServerHistory.h"
#include "InstallationKeys.h"
#include "NameResolve.h"
#include "Pause.h"
#include "brondel/ConsoleConnect.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

struct EngineConsoleLink {
  EngineConsoleLink() : keyFile(dir.path() + "/link.key") {
    AdminHarness::SetStoredPassword("admin-secret");
    EXPECT_EQ(WriteLinkKeyFile(keyFile, harness.linkKey()), 0);
  }

  // Null, with error set, when the console could not connect.
  std::unique_ptr<CMainFrame> Connect(ScriptedConsoleUi& ui, QString& error) {
    return ConnectConsole(ui, QString::number(harness.port()), QString::fromStdString(keyFile),
                          QStringLiteral("admin-secret"), error);
  }

  AdminHarness harness;
  ScopedTempDir dir;
  std::string keyFile;
};

// The engine of a test's own with the local domain test.example, the mailbox alice (password "pw-a"),
// no pauses and its administration link. The console's stored settings are cleared when it is made
// and when it goes.
struct AliceSite {
  struct ClearedSettings {
    ClearedSettings() { ConsoleSettingsStore().clear(); }
    ~ClearedSettings() { ConsoleSettingsStore().clear(); }
  };
  static bool Prepare(EngineFixture& engine) {
    InitLocalDomain("test.example");
    return engine.AddMailbox("alice", "pw-a") == 0;
  }

  ClearedSettings cleared;
  EngineFixture engine;
  bool prepared = Prepare(engine);  // false when alice could not be added
  ScopedPauseHook noPauses{[](uint32_t) { return true; }};
  EngineConsoleLink link;
};
