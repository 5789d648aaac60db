// The console's POP3 robots view and Postmaster command against a real engine: an account added,
// disabled, re-addressed and given a new password in the console is what the engine's robot table
// then holds (an untouched password dialog leaves the stored password as it was), the retrieving
// interval and the postmaster reach the engine's settings, and a deleted account is gone.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogPOP3RobotOption.h"
#include "Brondel/dialogs/DialogPostmaster.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskForward.h"
#include "Brondel/dialogs/DlgAskNewPassword.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/POP3RobotView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "InstallationKeys.h"
#include "NameResolve.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/services/POP3AgentBase.h"
#include "Pause.h"
#include "brondel/ConsoleConnect.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"
#include "brondel/EngineConsoleLink.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {


// The engine's robot accounts as "login@host flag forward password".
std::vector<std::string> EngineAccounts(EngineFixture& engine) {
  POP3AgentList list;
  // 1: no accounts.
  EXPECT_GE(engine->POP3RobotAccounts().LoadAll(list), 0);
  std::vector<std::string> out;
  // Each account becomes one string of login@host, the flag in decimal, the forward address and
  // the stored password, in the order LoadAll gives them.
  for (const SmartRef<POP3AgentItem>& a : list) {
    out.push_back(a->user + "@" + a->host + " " + std::to_string(a->flag) + " " + a->forward.ToString() +
                  " " + a->password);
  }
  return out;
}

TEST(ConsoleRobotsAgainstEngine, AccountsAndSettingsChangedInTheConsoleReachTheEngine) {
  // The console's stored settings are cleared here and again at the end, so nothing carries over
  // between tests.
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  InitLocalDomain("test.example");
  ASSERT_EQ(engine.AddMailbox("alice", "pw-a"), 0);
  // The settings the console sends are saved under the site's key.
  SiteKeyPath = "SOFTWARE\\Quorvex3\\" + engine.SiteName();
  ScopedPauseHook noPauses([](uint32_t) { return true; });
  EngineConsoleLink link;

  ScriptedConsoleUi ui;
  QString error;
  // Connects through the scripted UI; on failure error holds the reason, which the assertion
  // prints.
  const std::unique_ptr<CMainFrame> connected = link.Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
  // Messages from connecting are dropped, so the check at the end only sees what the robot
  // commands showed.
  ui.messages.clear();

  frame.OnNavigate(kStrPop3Robots);
  // The view exists only once its node has been navigated to, so OnNavigate must come before this
  // lookup.
  auto* view = qobject_cast<POP3RobotView*>(frame.Panel().Node(kStrPop3Robots)->View());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->RowCount(), 0);
  // Each pass adds one account through the add dialog, filled by a hook with the same password and
  // forward address.
  for (const auto& [login, host] :
       {std::pair<const char*, const char*>{"Ann.Smith", "POP.ISP.example"}, {"bob", "mail.other.example"}}) {
    DialogRunner::ScopedHooks hooks(Fill({{DlgAddPOP3Robot::kUser, login},
                                          {DlgAddPOP3Robot::kServer, host},
                                          {DlgAddPOP3Robot::kPassword, "first-pw"},
                                          {DlgAddPOP3Robot::kTransferTo, "alice@test.example"}}),
                                    nullptr);
    view->HandleCommand(CommandTarget::kAdd);
  }
  // The host comes back lower case ("POP.ISP.example" is kept as "pop.isp.example") while the
  // login keeps its case; a new account has flag 0 and the password as typed.
  EXPECT_EQ(EngineAccounts(engine),
            (std::vector<std::string>{"Ann.Smith@pop.isp.example 0 alice@test.example first-pw",
                                      "bob@mail.other.example 0 alice@test.example first-pw"}));

  // Disable Ann's account, send bob's mail elsewhere, give bob a new password and leave Ann's alone.
  view->clearSelection();
  // Only Ann is selected, so only her account is disabled.
  view->SelectRow(0);
  view->HandleCommand(POP3RobotView::kDisable);
  view->SelectRow(1);
  {
    DialogRunner::ScopedHooks hooks(Fill({{DlgAskForward::kAddress, "desk@test.example"}}), nullptr);
    view->HandleCommand(POP3RobotView::kForwarding);
  }
  // The second call adds row 1 to the selection, so the password command then runs over both
  // accounts, one dialog each.
  view->SelectRow(0);
  view->SelectRow(1, true);
  int asked = 0;
  {
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          // asked++ yields the old count: the first dialog (Ann) is accepted untouched, the second
          // (bob) gets the same new password in both fields.
          if (asked++ == 1) {
            QTest::keyClicks(qobject_cast<QLineEdit*>(FindControl(&d, DlgAskNewPassword::kPassword)),
                             "second-pw");
            QTest::keyClicks(qobject_cast<QLineEdit*>(FindControl(&d, DlgAskNewPassword::kConfirm)),
                             "second-pw");
          }
          return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
        },
        nullptr);
    view->HandleCommand(POP3RobotView::kPassword);
  }
  EXPECT_EQ(asked, 2);
  // Ann now has flag 1 and still first-pw, because the untouched dialog sent nothing; bob has the
  // new forward address and second-pw.
  EXPECT_EQ(EngineAccounts(engine),
            (std::vector<std::string>{"Ann.Smith@pop.isp.example 1 alice@test.example first-pw",
                                      "bob@mail.other.example 0 desk@test.example second-pw"}));
  // A refresh shows what the engine holds.
  view->HandleCommand(CommandTarget::kRefresh);
  ASSERT_EQ(view->RowCount(), 2);
  // Column 1 shows "0" for Ann's flag 1 and "1" for bob's flag 0, so the shown state is the
  // inverse of the flag's low bit.
  EXPECT_EQ(view->Cell(0, 0) + "|" + view->Cell(0, 1) + "|" + view->Cell(0, 2) + "|" + view->Cell(0, 3),
            "Ann.Smith|0|pop.isp.example|alice@test.example");
  EXPECT_EQ(view->Cell(1, 0) + "|" + view->Cell(1, 1) + "|" + view->Cell(1, 2) + "|" + view->Cell(1, 3),
            "bob|1|mail.other.example|desk@test.example");

  // The retrieving interval and the start-up download.
  {
    DialogRunner::ScopedHooks hooks(
        [](QDialog& d) {
          qobject_cast<QSpinBox*>(FindControl(&d, DialogPOP3RobotOption::kInterval))->setValue(25);
          qobject_cast<QCheckBox*>(FindControl(&d, DialogPOP3RobotOption::kAtStartup))->setChecked(true);
          return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
        },
        nullptr);
    view->HandleCommand(POP3RobotView::kInterval);
  }
  EXPECT_EQ(engine->Settings()->POP3FetchDuration, 25);
  // Checking the start-up box is what sets 0x200 in the engine's SystemFlags.
  EXPECT_NE(engine->Settings()->SystemFlags & 0x200, 0);

  // The postmaster, with the robot-error notice only.
  {
    DialogRunner::ScopedHooks hooks(
        [](QDialog& d) {
          auto* disable = qobject_cast<QCheckBox*>(FindControl(&d, DialogPostmaster::kDisabled));
          // Clicked only when it is checked, so the postmaster ends up on whatever state the site
          // started in.
          if (disable->isChecked()) disable->click();
          qobject_cast<QLineEdit*>(FindControl(&d, DialogPostmaster::kAddress))
              ->setText("alice@test.example");
          // Of the four notice boxes only the robot-error one is left checked.
          for (int id : {DialogPostmaster::kForwardUncaught, DialogPostmaster::kWarnDocuments,
                         DialogPostmaster::kWarnRobot, DialogPostmaster::kWarnModules}) {
            qobject_cast<QCheckBox*>(FindControl(&d, id))->setChecked(id == DialogPostmaster::kWarnRobot);
          }
          return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
        },
        nullptr);
    frame.RunCommand(CMainFrame::kPostmaster);
  }
  // The address is stored split at the "@", user and host apart.
  EXPECT_STREQ(engine->Settings()->PostMasterUser, "alice");
  EXPECT_STREQ(engine->Settings()->PostMasterHost, "test.example");
  // The four notice boxes map to the low four bits of PostMasterFlag, and the robot notice alone
  // gives 0x4.
  EXPECT_EQ(engine->Settings()->PostMasterFlag & 0xF, 0x4);

  // Deleted in the console, the accounts are gone from the engine.
  view->SelectRow(0);
  view->SelectRow(1, true);
  // Both rows are selected, so the one delete command removes both accounts after its question.
  view->HandleCommand(CommandTarget::kDelete);
  EXPECT_EQ(view->RowCount(), 0);
  EXPECT_TRUE(EngineAccounts(engine).empty());
  // The delete question is the only message allowed, so an error shown by any command above fails
  // the test here.
  for (const ShownMessage& m : ui.messages) {
    if (m.text != LoadStringOrUnknownQ(kStrDeleteQuestion)) ADD_FAILURE() << m.text.toStdString();
  }

  // Disconnecting asks a question, which is answered Yes.
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
  // The site key is a global, so it is cleared for later tests.
  SiteKeyPath.clear();
  ConsoleSettingsStore().clear();
}

}  // namespace
