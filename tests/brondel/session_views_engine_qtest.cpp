// The console's ten lists across sessions, against a real engine: each list (both lists of each
// selector) gets an entry through the console, and a second console adds another while the first is
// disconnected. The first console then shows no rows while disconnected, and after connecting again
// each list shows what the site holds now, not what it showed before.
#include <gtest/gtest.h>

#include <QComboBox>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/RecordListView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "brondel/EngineConsoleLink.h"
#include "brondel/EveryList.h"
#include "brondel/ScriptedConsoleUi.h"

namespace {

struct Case {
  int node;
  bool lower;             // the selector's detail list
  QString first, second;  // added by the first console, then by the second
  QStringList before;     // the site's rows before either
};

const Case kCases[] = {
    {1500, false, "dora", "erin", {"alice"}},
    {1506, false, "desk", "team", {}},
    {1502, false, "hours", "prices", {}},
    {1501, false, "away", "gone", {}},
    {1507, false, "ann", "bob", {}},
    {1503, false, "first", "second", {}},
    {1505, false, "news", "talk", {}},
    {1505, true, "dora", "erin", {}},
    {1509, false, "one.example.test", "two.example.test", {}},
    {1509, true, "desk", "sales", {}},
};

// Every name shown once, and nothing else.
void ExpectRows(const RecordListView& list, const QStringList& names, const std::string& where) {
  QStringList labels;
  for (int r = 0; r < list.RowCount(); ++r) labels << list.Cell(r, 0);
  EXPECT_EQ(labels.size(), names.size()) << where << ": " << labels.join(' ').toStdString();
  for (const QString& name : names)
    EXPECT_EQ(labels.filter(name).size(), 1)
        << where << ": " << name.toStdString() << " in " << labels.join(' ').toStdString();
}

// Adds a name to every list through the list's Add command: each case's first, or its second.
void AddToEveryList(CMainFrame& frame, ScriptedConsoleUi& ui, bool second) {
  for (const Case& c : kCases) {
    const every_list::List& of = every_list::Of(c.node, c.lower);
    RecordListView* list = every_list::Show(frame, of);
    ASSERT_NE(list, nullptr) << every_list::Where(of);
    DialogRunner::ScopedHooks hooks(of.add(second ? c.second : c.first), nullptr);
    EXPECT_TRUE(list->HandleCommand(CommandTarget::kAdd)) << every_list::Where(of);
  }
  for (const ShownMessage& m : ui.messages) ADD_FAILURE() << m.text.toStdString();
  ui.messages.clear();
}

TEST(ViewsAcrossSessions, DisconnectedListsAreEmptyAndAReconnectShowsTheSitesRowsNow) {
  AliceSite site;
  ASSERT_TRUE(site.prepared);
  EngineConsoleLink& link = site.link;
  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> console = link.Connect(ui, error);
  ASSERT_NE(console, nullptr) << error.toStdString();
  CMainFrame& frame = *console;
  ui.messages.clear();
  int sessions = 1;

  AddToEveryList(frame, ui, false);
  for (const Case& c : kCases) {
    const every_list::List& of = every_list::Of(c.node, c.lower);
    RecordListView* list = every_list::Show(frame, of);
    ASSERT_NE(list, nullptr) << every_list::Where(of);
    ExpectRows(*list, c.before + QStringList{c.first}, every_list::Where(of));
  }

  // Disconnected: no list shows a row, and the selectors offer no entry.
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
  ASSERT_FALSE(frame.Record().IsConnected());
  ASSERT_TRUE(link.harness.WaitForEndedSessions(sessions));
  for (const every_list::List& of : every_list::All()) {
    RecordListView* list = every_list::Find(frame, of);
    ASSERT_NE(list, nullptr) << every_list::Where(of);
    EXPECT_EQ(list->RowCount(), 0) << every_list::Where(of);
    if (auto* selector = qobject_cast<CSelectorWnd*>(frame.Panel().Node(of.node)->View())) {
      EXPECT_EQ(selector->ChoiceBox()->count(), 0) << every_list::Where(of);
    }
  }

  // Meanwhile another console adds to every list.
  {
    ScriptedConsoleUi otherUi;
    const std::unique_ptr<CMainFrame> other = link.Connect(otherUi, error);
    ASSERT_NE(other, nullptr) << error.toStdString();
    ++sessions;
    otherUi.messages.clear();
    AddToEveryList(*other, otherUi, true);
    otherUi.questionAnswer = QMessageBox::Yes;
    other->RunCommand(CMainFrame::kDisconnect);
    ASSERT_TRUE(link.harness.WaitForEndedSessions(sessions));
  }

  // Connected again: every list, shown, holds the site's rows of now.
  ui.hostAnswers = {[](AskHostRequest& request) {
    request.password = QStringLiteral("admin-secret");
    return true;
  }};
  frame.RunCommand(CMainFrame::kConnect);
  ASSERT_TRUE(frame.Record().IsConnected());
  ui.messages.clear();
  for (const Case& c : kCases) {
    const every_list::List& of = every_list::Of(c.node, c.lower);
    RecordListView* list = every_list::Show(frame, of);
    ASSERT_NE(list, nullptr) << every_list::Where(of);
    ExpectRows(*list, c.before + QStringList{c.first, c.second}, every_list::Where(of));
  }
  for (const ShownMessage& m : ui.messages) ADD_FAILURE() << m.text.toStdString();

  frame.RunCommand(CMainFrame::kDisconnect);
}

}  // namespace
