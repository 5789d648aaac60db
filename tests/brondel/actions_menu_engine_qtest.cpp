// The main window's Actions menu against a real engine: in every view (and both lists of each
// selector) one entry is added through the list's context menu and another through the Actions menu,
// as a user picks them; a Refresh taken from the Actions menu then lists both from the engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/RecordListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "brondel/EngineConsoleLink.h"
#include "brondel/EveryList.h"
#include "brondel/ScriptedConsoleUi.h"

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
  bool lower;                      // the selector's detail list
  QString viaContext, viaActions;  // the names added
  QStringList listed;              // the rows the engine then lists
};

TEST(ActionsMenuAgainstEngine, TheActionsMenusCommandsDoWhatTheContextMenusDo) {
  AliceSite site;
  ASSERT_TRUE(site.prepared);
  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = site.link.Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  ui.messages.clear();

  const Case cases[] = {
      {1500, false, "Dora", "Erin", {"alice", "dora", "erin"}},
      {1506, false, "Team", "Desk", {"desk", "team"}},
      {1502, false, "Hours", "Prices", {"hours", "prices"}},
      {1501, false, "Away", "Gone", {"away", "gone"}},
      {1507, false, "ann", "bob", {}},
      {1503, false, "first", "second", {"first", "second"}},
      {1505, false, "News", "Talk", {"news", "talk"}},
      {1505, true, "dora", "erin", {"dora", "erin"}},
      {1509, false, "one.example.test", "two.example.test", {"one.example.test", "two.example.test"}},
      {1509, true, "sales", "desk", {"desk", "sales"}},
  };
  for (const Case& c : cases) {
    const every_list::List& of = every_list::Of(c.node, c.lower);
    const std::string where = every_list::Where(of);
    RecordListView* list = every_list::Show(frame, of);
    ASSERT_NE(list, nullptr) << where;
    {
      DialogRunner::ScopedHooks hooks(of.add(c.viaContext), nullptr);
      EXPECT_TRUE(PickFromContextMenu(*list, CommandTarget::kAdd)) << where;
    }
    {
      DialogRunner::ScopedHooks hooks(of.add(c.viaActions), nullptr);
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
}

}  // namespace
