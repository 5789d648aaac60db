// The console's mailing lists against a running site (started by lists_site_test.py, which passes its
// ports, key file and domain in QV_SITE_* variables and makes the mailbox "dora"; without them the test
// is skipped): a list and a member added in the console, a posting sent by swaks to the list reaches
// the member's mailbox, and Post writes to the list's address on the site.
#include <gtest/gtest.h>

#include <QComboBox>

#include "Brondel/app/CMainFrame.h"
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
#include "brondel/SiteConsole.h"

namespace {

using namespace site_console;

TEST(ConsoleListsAgainstSite, AListAndAMemberAddedInTheConsoleDistributeAPosting) {
  if (!HaveSite()) GTEST_SKIP() << "run by lists_site_test.py with a running site";
  const QString domain = Env("QV_SITE_DOMAIN");
  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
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

  ASSERT_TRUE(Send("news@" + domain, {"--header", "Subject: to the list", "--body", "hello members"}));
  frame.OnNavigate(1500);
  EXPECT_TRUE(WaitForCount(*mailboxes, "dora", "1"));
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
