// The console against a running site (started by console_site_test.py, which passes its ports, key file
// and domain in QV_SITE_* variables; without them the test is skipped): a mailbox added in the console
// receives mail sent by swaks over SMTP and its message count shows it; a virtual host and a virtual
// mailbox added in the console route mail for another domain into that mailbox.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QThread>
#include <QComboBox>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/VirtualMailboxProperiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "Brondel/views/VHostListView.h"
#include "brondel/ScriptedConsoleUi.h"

namespace {

QString Env(const char* name) { return qEnvironmentVariable(name); }

template <class T>
T* Find(QWidget* window, int id) {
  return qobject_cast<T*>(FindControl(window, id));
}

// Fills line edits by id and presses OK.
DialogRunner::ExecHook Fill(std::vector<std::pair<int, QString>> texts, int radio = 0) {
  return [texts, radio](QDialog& d) {
    if (radio) Find<QRadioButton>(&d, radio)->click();
    for (const auto& [id, text] : texts) {
      QLineEdit* edit = Find<QLineEdit>(&d, id);
      edit->setText(text);
      emit edit->textEdited(text);
    }
    d.accept();
    return d.result();
  };
}

// swaks, a real SMTP client, sends one message; true when the site took it.
bool Send(const QString& to) {
  QProcess swaks;
  swaks.start(QStringLiteral("swaks"), {"--server", "127.0.0.1:" + Env("QV_SITE_SMTP"), "--from",
                                        "sender@outside.example", "--to", to, "--body", "hello", "--timeout", "20"});
  return swaks.waitForFinished(60000) && swaks.exitCode() == 0;
}

// Refreshes the list until the mailbox shows the count (the site delivers on its own threads).
bool WaitForCount(MainUserListView& view, const QString& name, const QString& count) {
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

TEST(ConsoleAgainstSite, MailboxAndVirtualHostAddedInTheConsoleReceiveMail) {
  if (Env("QV_SITE_ADMIN").isEmpty()) GTEST_SKIP() << "run by console_site_test.py with a running site";
  const QString domain = Env("QV_SITE_DOMAIN");
  StartupOptions options;
  QString error;
  ASSERT_EQ(ParseConsoleArguments({"--host", "127.0.0.1", "--port", Env("QV_SITE_ADMIN"), "--key-file",
                                   Env("QV_SITE_KEY_FILE")},
                                  options, error),
            0)
      << error.toStdString();
  ScriptedConsoleUi ui;
  ui.hostAnswers = {[](AskHostRequest& request) {
    request.password = Env("QV_SITE_ADMIN_PASSWORD");
    return true;
  }};
  CMainFrame frame(ui, options);
  frame.RunCommand(CMainFrame::kStartupConnect);
  ASSERT_TRUE(frame.Record().IsConnected());
  auto* mailboxes = qobject_cast<MainUserListView*>(frame.Panel().Node(1500)->View());
  ASSERT_NE(mailboxes, nullptr);

  {
    DialogRunner::ScopedHooks hooks(Fill({{CMailBoxPropertiesPage1::kName, "Dora"},
                                          {CMailBoxPropertiesPage2::kPassword, "dora pw"},
                                          {CMailBoxPropertiesPage2::kConfirm, "dora pw"}}),
                                    nullptr);
    mailboxes->HandleCommand(CommandTarget::kAdd);
  }
  ui.messages.clear();
  ASSERT_TRUE(Send("dora@" + domain));
  EXPECT_TRUE(WaitForCount(*mailboxes, "dora", "1"));

  frame.OnNavigate(1509);
  auto* selector = qobject_cast<CVHostSelectorWnd*>(frame.Panel().Node(1509)->View());
  ASSERT_NE(selector, nullptr);
  auto* hosts = qobject_cast<VHostListView*>(selector->Upper());
  auto* vboxes = qobject_cast<VMailboxView*>(selector->Lower());
  {
    DialogRunner::ScopedHooks hooks(Fill({{CVirtualDomainPropertiesDlg::kName, "virt.example.test"}},
                                         CVirtualDomainPropertiesDlg::kRegular),
                                    nullptr);
    hosts->HandleCommand(CommandTarget::kAdd);
  }
  ASSERT_EQ(hosts->RowCount(), 1);
  selector->ChoiceBox()->setCurrentIndex(selector->ChoiceBox()->findText("virt.example.test"));
  selector->Go();
  {
    DialogRunner::ScopedHooks hooks(Fill({{VirtualMailboxProperiesDlg::kName, "sales"},
                                          {VirtualMailboxProperiesDlg::kForward, "dora@" + domain}}),
                                    nullptr);
    vboxes->HandleCommand(CommandTarget::kAdd);
  }
  ASSERT_EQ(vboxes->RowCount(), 1);
  EXPECT_EQ(vboxes->Cell(0, 1), "dora@" + domain);
  EXPECT_TRUE(ui.messages.empty());

  ASSERT_TRUE(Send("sales@virt.example.test"));
  frame.OnNavigate(1500);
  EXPECT_TRUE(WaitForCount(*mailboxes, "dora", "2"));
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
