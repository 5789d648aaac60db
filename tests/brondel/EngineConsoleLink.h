// EngineConsoleLink: the administration link of a test's own engine (AdminHarness) with its key in a
// file and the stored password "admin-secret"; the console connects to it as its command line would.
#pragma once
#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <string>

#include "InstallationKeys.h"
#include "brondel/ConsoleConnect.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"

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
