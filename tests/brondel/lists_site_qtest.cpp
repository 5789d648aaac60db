// The console's mailing lists against a running site (started by lists_site_test.py, which passes its
// ports, key file and domain in QV_SITE_* variables and makes the mailbox "dora"; without them the test
// is skipped): a list and a member added in the console, a posting sent by swaks to the list reaches
// the member's mailbox, and Post writes to the list's address on the site.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QThread>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MailSubscribersView.h"
#include "Brondel/views/MailTitleView.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "brondel/ScriptedConsoleUi.h"

namespace {

QString Env(const char* name) { return qEnvironmentVariable(name); }

template <class T>
T* Find(QWidget* window, int id) {
  return qobject_cast<T*>(FindControl(window, id));
}

// Fills line edits by id, clicks a radio button (when given) and presses OK.
DialogRunner::ExecHook Fill(std::vector<std::pair<int, QString>> texts, int radio = 0) {
  return [texts, radio](QDialog& d) {
    if (radio) Find<QRadioButton>(&d, radio)->click();
    for (const auto& [id, text] : texts) Find<QLineEdit>(&d, id)->setText(text);
    d.accept();
    return d.result();
  };
}

// swaks, a real SMTP client, sends one message; true when the site took it.
bool Send(const QString& to) {
  QProcess swaks;
  swaks.start(QStringLiteral("swaks"),
              {"--server", "127.0.0.1:" + Env("QV_SITE_SMTP"), "--from", "sender@outside.example", "--to", to,
               "--header", "Subject: to the list", "--body", "hello members", "--timeout", "20"});
  return swaks.waitForFinished(60000) && swaks.exitCode() == 0;
}

// Refreshes the mailboxes until the mailbox shows the count (the site delivers on its own threads).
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

TEST(ConsoleListsAgainstSite, AListAndAMemberAddedInTheConsoleDistributeAPosting) {
  if (Env("QV_SITE_ADMIN").isEmpty()) GTEST_SKIP() << "run by lists_site_test.py with a running site";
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
  ASSERT_TRUE(WaitForCount(*mailboxes, "dora", "0"));
  ui.messages.clear();

  frame.OnNavigate(1505);
  auto* selector = qobject_cast<CTitleSelectorWnd*>(frame.Panel().Node(1505)->View());
  ASSERT_NE(selector, nullptr);
  auto* titles = qobject_cast<MailTitleView*>(selector->Upper());
  auto* members = qobject_cast<MailSubscribersView*>(selector->Lower());
  ASSERT_NE(titles, nullptr);
  ASSERT_NE(members, nullptr);
  {
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddList::kTitle, "News"}}, DialogAddList::kOpen), nullptr);
    titles->HandleCommand(CommandTarget::kAdd);
  }
  ASSERT_EQ(titles->RowCount(), 1);
  EXPECT_EQ(titles->Cell(0, 0), "news");
  ASSERT_EQ(selector->ChoiceBox()->count(), 1);
  selector->ChoiceBox()->setCurrentIndex(0);
  selector->Go();
  {
    DialogRunner::ScopedHooks hooks(Fill({{DlgAskSubscriber::kAddress, "Dora@" + domain}}), nullptr);
    members->HandleCommand(CommandTarget::kAdd);
  }
  ASSERT_EQ(members->RowCount(), 1);
  EXPECT_EQ(members->Cell(0, 0) + "@" + members->Cell(0, 1), "dora@" + domain);
  EXPECT_TRUE(ui.messages.empty());

  // What the site holds after a refresh is what the console showed.
  selector->Back();
  titles->HandleCommand(CommandTarget::kRefresh);
  ASSERT_EQ(titles->RowCount(), 1);
  members->HandleCommand(CommandTarget::kRefresh);
  EXPECT_EQ(members->RowCount(), 1);

  // Post writes to the list on the site (the server name of a dotted address is the site's domain).
  titles->SelectRow(0);
  titles->HandleCommand(MailTitleView::kPost);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(ui.opened[0].toString(), "mailto:news@" + domain);

  ASSERT_TRUE(Send("news@" + domain));
  frame.OnNavigate(1500);
  EXPECT_TRUE(WaitForCount(*mailboxes, "dora", "1"));
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
