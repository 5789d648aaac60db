// SiteConsole: what the console's tests against a running site share. The site is started by the
// test's Python wrapper (tests/support/qv_site.py, run_console_program), which passes its ports, key
// file, domain and administration password in QV_SITE_* variables; without them the tests skip. Here:
// the console's main window connected to that site, dialogs filled by control id, swaks sending mail,
// and a mailbox's message count awaited.
#pragma once
#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QStringList>
#include <QThread>
#include <memory>
#include <utility>
#include <vector>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/MainUserListView.h"
#include "brondel/ConsoleConnect.h"
#include "brondel/DialogFill.h"
#include "brondel/ScriptedConsoleUi.h"

namespace site_console {

inline QString Env(const char* name) { return qEnvironmentVariable(name); }

// True when a wrapper started a site for the test.
inline bool HaveSite() { return !Env("QV_SITE_ADMIN").isEmpty(); }

// swaks, a real SMTP client, sends one message to the site; true when the site took it.
inline bool Send(const QString& to, const QStringList& more = {}) {
  QProcess swaks;
  swaks.start(QStringLiteral("swaks"), QStringList{"--server", "127.0.0.1:" + Env("QV_SITE_SMTP"), "--from",
                                                   "sender@outside.example", "--to", to, "--timeout", "20"} +
                                           more);
  return swaks.waitForFinished(60000) && swaks.exitCode() == 0;
}

// Refreshes the list until the mailbox shows the count (the site delivers on its own threads).
inline bool WaitForCount(MainUserListView& view, const QString& name, const QString& count) {
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) {
    view.HandleCommand(CommandTarget::kRefresh);
    for (int r = 0; r < view.RowCount(); ++r) {
      if (view.Cell(r, 0) == name && view.Cell(r, MainUserListView::kMessages) == count) return true;
    }
    QThread::msleep(100);
  }
  return false;
}

// The console's main window connected to the site; null, with error set, when it could not connect.
inline std::unique_ptr<CMainFrame> Connect(ScriptedConsoleUi& ui, QString& error) {
  return ConnectConsole(ui, Env("QV_SITE_ADMIN"), Env("QV_SITE_KEY_FILE"), Env("QV_SITE_ADMIN_PASSWORD"), error);
}

}  // namespace site_console
