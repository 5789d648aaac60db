// ConsoleConnect: the console's main window connected to an administration port on 127.0.0.1 as its
// command line would connect it (port, link key file), answering the login's password prompt.
#pragma once
#include <QString>
#include <memory>
#include <string>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/StartupArgs.h"
#include "brondel/ScriptedConsoleUi.h"

// Null, with error set, when the arguments are refused or the console could not connect.
inline std::unique_ptr<CMainFrame> ConnectConsole(ScriptedConsoleUi& ui, const QString& port, const QString& keyFile,
                                                  const QString& password, QString& error) {
  StartupOptions options;
  if (ParseConsoleArguments({"--host", "127.0.0.1", "--port", port, "--key-file", keyFile}, options, error) != 0)
    return nullptr;
  ui.hostAnswers = {[password](AskHostRequest& request) {
    request.password = password;
    return true;
  }};
  auto frame = std::make_unique<CMainFrame>(ui, options);
  frame->RunCommand(CMainFrame::kStartupConnect);
  if (!frame->Record().IsConnected()) {
    error = QStringLiteral("the console did not connect to 127.0.0.1:") + port;
    return nullptr;
  }
  return frame;
}
