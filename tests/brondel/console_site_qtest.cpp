// The console against a running site (started by console_site_test.py, which passes its ports, key file
// and domain in QV_SITE_* variables; without them the test is skipped): a mailbox added in the console
// receives mail sent by swaks over SMTP and its message count shows it; a virtual host and a virtual
// mailbox added in the console route mail for another domain into that mailbox.
#include <gtest/gtest.h>

#include <QComboBox>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MainUserListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "Brondel/views/VHostListView.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/SiteConsole.h"

namespace {

using namespace site_console;

TEST(ConsoleAgainstSite, MailboxAndVirtualHostAddedInTheConsoleReceiveMail) {
  if (!HaveSite()) GTEST_SKIP() << "run by console_site_test.py with a running site";
  const QString domain = Env("QV_SITE_DOMAIN");
  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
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
  ASSERT_TRUE(Send("dora@" + domain, {"--body", "hello"}));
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

  ASSERT_TRUE(Send("sales@virt.example.test", {"--body", "hello"}));
  frame.OnNavigate(1500);
  EXPECT_TRUE(WaitForCount(*mailboxes, "dora", "2"));
  EXPECT_TRUE(ui.messages.empty());
}

}  // namespace
