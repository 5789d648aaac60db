// The main window's Actions menu against a real engine: in every view (and both lists of each
// selector) one entry is added through the list's context menu and another through the Actions menu,
// as a user picks them; a Refresh taken from the Actions menu then lists both from the engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <functional>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogAddExtModule.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/RecordListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "NameResolve.h"
#include "Pause.h"
#include "brondel/DialogFill.h"
#include "brondel/EngineConsoleLink.h"
#include "brondel/ScriptedConsoleUi.h"
#include "support/engine/EngineFixture.h"

namespace {

QAction* EntryFor(const QMenu& menu, int command) {
  for (QAction* action : menu.actions()) {
    if (!action->isSeparator() && action->data().toInt() == command) return action;
  }
  return nullptr;
}

// Picks the command in an open menu as a user does: the entry made active, then Return.
bool Pick(QMenu& menu, int command) {
  QAction* entry = EntryFor(menu, command);
  if (!entry || !entry->isEnabled()) {
    menu.close();
    return false;
  }
  menu.setActiveAction(entry);
  QTest::keyClick(&menu, Qt::Key_Return);
  return true;
}

// Opens the list's context menu under the right button and picks the command in it.
bool PickFromContextMenu(QAbstractScrollArea& list, int command) {
  bool picked = false;
  // The timer belongs to this call: when no menu ran it, it goes with the call instead of running
  // later on these locals.
  QObject call;
  QTimer::singleShot(0, &call, [&] {
    if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) picked = Pick(*popup, command);
  });
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), list.viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(list.viewport(), &event);
  return picked;
}

// Opens the main window's Actions menu and picks the command in it.
bool PickFromActionsMenu(CMainFrame& frame, int command) {
  QMenu* menu = frame.ActionsMenu();
  menu->popup(frame.mapToGlobal(QPoint(20, 20)));
  return Pick(*menu, command);
}

// The first column of every row, in order.
QStringList Labels(const RecordListView& list) {
  QStringList labels;
  for (int r = 0; r < list.RowCount(); ++r) labels << list.Cell(r, 0);
  return labels;
}

struct Case {
  int node;
  bool lower;                                                 // the selector's detail list
  std::function<DialogRunner::ExecHook(const QString&)> add;  // fills the Add dialog for a name
  QString viaContext, viaActions;                             // the names added
  QStringList listed;                                         // the rows the engine then lists
};

TEST(ActionsMenuAgainstEngine, TheActionsMenusCommandsDoWhatTheContextMenusDo) {
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  InitLocalDomain("test.example");
  ASSERT_EQ(engine.AddMailbox("alice", "pw-a"), 0);
  ScopedPauseHook noPauses([](uint32_t) { return true; });
  EngineConsoleLink link;
  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = link.Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  ui.messages.clear();

  const Case cases[] = {
      {1500, false,
       [](const QString& name) {
         return Fill({{CMailBoxPropertiesPage1::kName, name},
                      {CMailBoxPropertiesPage2::kPassword, "pw"},
                      {CMailBoxPropertiesPage2::kConfirm, "pw"}});
       },
       "Dora", "Erin", {"alice", "dora", "erin"}},
      {1506, false,
       [](const QString& name) {
         return Fill({{DialogAddMailBoxAlias::kAlias, name}, {DialogAddMailBoxAlias::kForward, "alice@test.example"}});
       },
       "Team", "Desk", {"desk", "team"}},
      {1502, false,
       [](const QString& name) {
         return Fill({{DlgDocumentInfo::kName, name}, {DlgDocumentInfo::kDescription, "about " + name}});
       },
       "Hours", "Prices", {"hours", "prices"}},
      {1501, false,
       [](const QString& name) { return Fill({{DlgAutoMailBack::kName, name}, {DlgAutoMailBack::kDocument, "hours"}}); },
       "Away", "Gone", {"away", "gone"}},
      {1507, false,
       [](const QString& name) {
         return Fill({{DlgAddPOP3Robot::kUser, name},
                      {DlgAddPOP3Robot::kServer, "pop.isp.example"},
                      {DlgAddPOP3Robot::kPassword, "robot-pw"},
                      {DlgAddPOP3Robot::kTransferTo, "alice@test.example"}});
       },
       "ann", "bob", {}},
      {1503, false,
       [](const QString& name) {
         return Fill({{DialogAddExtModule::kName, name}, {DialogAddExtModule::kPath, "/bin/true"}});
       },
       "first", "second", {"first", "second"}},
      {1505, false,
       [](const QString& name) { return Fill({{DialogAddList::kTitle, name}}, DialogAddList::kOpen); },
       "News", "Talk", {"news", "talk"}},
      {1505, true,
       [](const QString& name) { return Fill({{DlgAskSubscriber::kAddress, name + "@test.example"}}); },
       "dora", "erin", {"dora", "erin"}},
      {1509, false,
       [](const QString& name) {
         return Fill({{CVirtualDomainPropertiesDlg::kName, name}}, CVirtualDomainPropertiesDlg::kRegular);
       },
       "one.example.test", "two.example.test", {"one.example.test", "two.example.test"}},
      {1509, true,
       [](const QString& name) {
         return Fill({{VirtualMailboxProperiesDlg::kName, name}, {VirtualMailboxProperiesDlg::kForward, "alice@test.example"}});
       },
       "sales", "desk", {"desk", "sales"}},
  };
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.node) + (c.lower ? " lower" : "");
    frame.RunCommand(c.node);
    QWidget* shown = frame.Panel().Node(c.node)->View();
    if (auto* selector = qobject_cast<CSelectorWnd*>(shown)) {
      if (c.lower) {
        // The first entry of the master list (offered without a pick).
        ASSERT_GT(selector->ChoiceBox()->count(), 0) << where;
        selector->Go();
      } else {
        selector->Back();
      }
      shown = selector->Shown();
    }
    auto* list = qobject_cast<RecordListView*>(shown);
    ASSERT_NE(list, nullptr) << where;
    {
      DialogRunner::ScopedHooks hooks(c.add(c.viaContext), nullptr);
      EXPECT_TRUE(PickFromContextMenu(*list, CommandTarget::kAdd)) << where;
    }
    {
      DialogRunner::ScopedHooks hooks(c.add(c.viaActions), nullptr);
      EXPECT_TRUE(PickFromActionsMenu(frame, CommandTarget::kAdd)) << where;
    }
    for (const ShownMessage& m : ui.messages) ADD_FAILURE() << where << ": " << m.text.toStdString();
    ui.messages.clear();

    // What the engine holds, listed again through the Actions menu's Refresh.
    list->clearSelection();
    const int before = list->RowCount();
    EXPECT_TRUE(PickFromActionsMenu(frame, CommandTarget::kRefresh)) << where;
    EXPECT_EQ(list->RowCount(), before) << where;
    const QStringList labels = Labels(*list);
    if (c.listed.isEmpty()) {
      // Robot rows name the account with its server.
      ASSERT_EQ(labels.size(), 2) << where;
      EXPECT_TRUE(labels.filter(c.viaContext).size() == 1 && labels.filter(c.viaActions).size() == 1)
          << where << ": " << labels.join(' ').toStdString();
    } else {
      EXPECT_EQ(labels, c.listed) << where;
    }
  }

  // A command beyond Add and Refresh from each menu: Delete of one selected row each way.
  frame.RunCommand(1506);
  auto* aliases = qobject_cast<RecordListView*>(frame.Panel().Node(1506)->View());
  ASSERT_NE(aliases, nullptr);
  ui.questionAnswer = QMessageBox::Yes;
  aliases->SelectRow(0);
  EXPECT_TRUE(PickFromContextMenu(*aliases, CommandTarget::kDelete));
  aliases->SelectRow(0);
  EXPECT_TRUE(PickFromActionsMenu(frame, CommandTarget::kDelete));
  EXPECT_TRUE(PickFromActionsMenu(frame, CommandTarget::kRefresh));
  EXPECT_EQ(aliases->RowCount(), 0);

  frame.RunCommand(CMainFrame::kDisconnect);
  ConsoleSettingsStore().clear();
}

}  // namespace
