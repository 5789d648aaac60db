// The console's main window in the offscreen platform: the start-up presets of the connection
// dialog, the recent-server list, navigation (each view made once, titles, checks), the selector
// windows (Go and Back), the Actions menu of every view, the status bar and the toolbar's states, the
// refresh command reaching the list that is shown, F1 in every list, Help and Online without a manual
// or a web page, the empty password, and the mailbox list loaded once after connecting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/DlgAskHost.h"
#include "Brondel/app/KeyLockIndicators.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/client/ConsoleSettings.h"
#include "Brondel/controls/KToolBarCtrl.h"
#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/TreeItemInfo.h"
#include "DataItemStream.h"
#include "InstallationKeys.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/InstalledManual.h"
#include "brondel/ScriptedConsoleUi.h"
#include "support/ScopedTempDir.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleSettingsStore().clear(); }
  void TearDown() override { ConsoleSettingsStore().clear(); }

  // The address the connection dialog is preset with for a command line (the dialog is cancelled).
  QString PresetFor(const QStringList& args) {
    StartupOptions options;
    QString error;
    EXPECT_EQ(ParseConsoleArguments(args, options, error), 0) << args.join(' ').toStdString();
    ScriptedConsoleUi ui;
    CMainFrame frame(ui, options);
    frame.RunCommand(CMainFrame::kStartupConnect);
    EXPECT_EQ(ui.asked.size(), 1u);
    return ui.asked.empty() ? QString() : ui.asked[0].address;
  }
};

TEST_F(ConsoleTest, CommandLinePresetsTheConnectionDialog) {
  const struct {
    QStringList args;
    const char* preset;
  } cases[] = {
      {{"mail.example.test:2500"}, "mail.example.test:2500"},
      {{"mail.example.test:2417"}, "mail.example.test"},
      {{"mail.example.test", "2500"}, "mail.example.test:2500"},
      {{"mail.example.test,0"}, "mail.example.test"},
      {{"--host", "10.1.2.3", "--port", "2600"}, "10.1.2.3:2600"},
      {{"--host", "10.1.2.3"}, "10.1.2.3"},
      // One argument without a host piece: the hexadecimal address branch.
      {{","}, "0.0.0.0"},
      // No host at all: the last server, else localhost (no "Remote" stored here).
      {{}, "localhost"},
      // A host whose address would not fit the 255 characters of the current address is ignored.
      {{QString(300, 'h')}, "localhost"},
      // A port alone goes with the server that would be preset.
      {{"--port", "2600"}, "localhost:2600"},
      // --port wins over the port piece of the command line of old.
      {{"--port", "2600", "mail.example.test:2500"}, "mail.example.test:2600"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PresetFor(c.args), QString::fromUtf8(c.preset)) << c.args.join(' ').toStdString();

  SaveLastServer(QStringLiteral("last.example.test:2500"));
  EXPECT_EQ(PresetFor({}), QStringLiteral("last.example.test:2500"));
  EXPECT_EQ(PresetFor({"--port", "2600"}), QStringLiteral("last.example.test:2600"));
  EXPECT_EQ(PresetFor({"--port", "2417"}), QStringLiteral("last.example.test"));
}

TEST_F(ConsoleTest, CommandLineParsing) {
  EXPECT_EQ(HexAddress(QStringLiteral("C0a80001")), QStringLiteral("192.168.0.1"));
  EXPECT_EQ(HexAddress(QStringLiteral("7F000001zz")), QStringLiteral("127.0.0.1"));
  StartupOptions options;
  QString error;
  EXPECT_EQ(ParseConsoleArguments({"--port"}, options, error), 2);
  EXPECT_EQ(ParseConsoleArguments({"--port", "70000"}, options, error), 2);
  EXPECT_EQ(ParseConsoleArguments({"--frobnicate"}, options, error), 2);
  ASSERT_EQ(ParseConsoleArguments({"--key-file", "/tmp/k", "host\t2501"}, options, error), 0);
  EXPECT_EQ(options.keyFile, QStringLiteral("/tmp/k"));
  EXPECT_EQ(options.host, QStringLiteral("host"));
  EXPECT_EQ(options.port, 2501);
  EXPECT_EQ(ParseConsoleArguments({"--help"}, options, error), 0);
  EXPECT_TRUE(options.help);
  // A value after '=' is the same as the next word; a flag takes none.
  ASSERT_EQ(ParseConsoleArguments({"--host=h.test", "--port=2501", "--key-file=/tmp/k"}, options, error), 0);
  EXPECT_EQ(options.host, QStringLiteral("h.test"));
  EXPECT_EQ(options.port, 2501);
  EXPECT_EQ(options.keyFile, QStringLiteral("/tmp/k"));
  EXPECT_EQ(ParseConsoleArguments({"--help=yes"}, options, error), 2);
  EXPECT_EQ(error, QStringLiteral("--help takes no value"));
}

TEST_F(ConsoleTest, RecentServerListKeepsTenInOrder) {
  QStringList eleven;
  for (int i = 0; i < 11; ++i) eleven << QStringLiteral("host%1.test").arg(i);
  SaveServerHistory(eleven);
  EXPECT_EQ(LoadServerHistory(), eleven.mid(0, 10));
  // A stored text ends at its first blank or control character.
  ConsoleSettingsStore().setValue(QStringLiteral("MRU1"), QStringLiteral("cut.test trailing"));
  EXPECT_EQ(LoadServerHistory().value(1), QStringLiteral("cut.test"));
  SaveLastServer(QString());
  EXPECT_FALSE(ConsoleSettingsStore().contains(QStringLiteral("Remote")));

  // The dialog adds a typed address once, at the end.
  DlgAskHost dialog;
  AskHostRequest request;
  request.recent = {QStringLiteral("a.test"), QStringLiteral("b.test")};
  for (const char* typed : {"b.test", "c.test"}) {
    dialog.SetRequest(request);
    dialog.findChild<QComboBox*>(QStringLiteral("1097"))->setEditText(QString::fromUtf8(typed));
    dialog.findChild<QLineEdit*>(QStringLiteral("1036"))->setText(QStringLiteral("pw"));
    dialog.accept();
    request = dialog.Request();
  }
  EXPECT_EQ(request.recent, (QStringList{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(request.address, QStringLiteral("c.test"));
  EXPECT_EQ(request.password, QStringLiteral("pw"));
}

TEST_F(ConsoleTest, NavigationMakesEachViewOnceAndTitlesTheWindow) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  const QString firstTitle = frame.windowTitle();
  // Selecting the current node again changes nothing.
  frame.RunCommand(1500);
  EXPECT_EQ(frame.windowTitle(), firstTitle);
  for (int round = 0; round < 2; ++round) {
    for (int id : FuncPanel::kNodeIds) {
      frame.RunCommand(id);
      TreeItemInfo* node = frame.Panel().Node(id);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->ViewsCreated(), 1) << id;
      EXPECT_EQ(frame.Pane()->Active(), node->View()) << id;
      EXPECT_TRUE(node->View()->isVisible()) << id;
      EXPECT_TRUE(frame.Action(id)->isChecked()) << id;
      EXPECT_EQ(frame.Panel().Current(), id);
    }
  }
  frame.RunCommand(1505);
  EXPECT_EQ(frame.windowTitle(), QStringLiteral("Quorvex Brondel: Mailing Lists"));
  EXPECT_FALSE(frame.Action(1500)->isChecked());
  // Only the shown view is visible.
  EXPECT_FALSE(frame.Panel().Node(1500)->View()->isVisible());
  // Not connected: Connect only.
  EXPECT_TRUE(frame.Action(CMainFrame::kConnect)->isEnabled());
  for (int id : {CMainFrame::kDisconnect, CMainFrame::kGeneralSettings, CMainFrame::kAdminPassword}) {
    EXPECT_FALSE(frame.Action(id)->isEnabled()) << id;
  }
  // An id without a node does nothing.
  frame.Panel().Select(4242);
  EXPECT_EQ(frame.Panel().Current(), 1505);
}

TEST_F(ConsoleTest, SelectorGoesToTheDetailsAndBack) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  frame.RunCommand(1509);
  auto* selector = qobject_cast<CVHostSelectorWnd*>(frame.Panel().Node(1509)->View());
  ASSERT_NE(selector, nullptr);
  auto* back = selector->findChild<QPushButton*>(QStringLiteral("1039"));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(selector->Mode(), CSelectorWnd::kUpper);
  EXPECT_FALSE(back->isEnabled());
  QSignalSpy chosen(selector, &CVHostSelectorWnd::hostChosen);

  auto* go = selector->findChild<QPushButton*>(QStringLiteral("1145"));
  // No entries: Go changes nothing.
  QTest::mouseClick(go, Qt::LeftButton);
  EXPECT_EQ(selector->Mode(), CSelectorWnd::kUpper);
  EXPECT_EQ(chosen.count(), 0);

  // The first entry in order is offered until the administrator picks one; the pick then stays.
  QComboBox* choices = selector->ChoiceBox();
  selector->AddChoice(QStringLiteral("zeta.test"), 7);
  EXPECT_EQ(choices->currentData().toInt(), 7);
  selector->AddChoice(QStringLiteral("alpha.test"), 3);
  EXPECT_EQ(choices->itemText(0), QStringLiteral("alpha.test"));
  EXPECT_EQ(choices->currentData().toInt(), 3);
  choices->setCurrentIndex(1);
  emit choices->activated(1);
  selector->AddChoice(QStringLiteral("beta.test"), 5);
  EXPECT_EQ(choices->currentData().toInt(), 7);
  QTest::mouseClick(go, Qt::LeftButton);
  EXPECT_EQ(selector->Mode(), CSelectorWnd::kLower);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen[0][0].toInt(), 7);
  EXPECT_TRUE(back->isEnabled());
  EXPECT_TRUE(selector->Lower()->isVisible());
  EXPECT_FALSE(selector->Upper()->isVisible());
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(selector->Mode(), CSelectorWnd::kUpper);
  EXPECT_FALSE(back->isEnabled());

  // The node passes its master list's calls on to the selector.
  auto* node = static_cast<SelectorItemInfo*>(frame.Panel().Node(1509));
  node->RemoveChoice(3);
  EXPECT_EQ(selector->ChoiceBox()->count(), 2);
  node->ClearChoices();
  EXPECT_EQ(selector->ChoiceBox()->count(), 0);
}

TEST_F(ConsoleTest, RefreshReachesTheListThatIsShown) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  frame.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
  frame.RunCommand(1505);
  auto* selector = qobject_cast<CSelectorWnd*>(frame.Panel().Node(1505)->View());
  ASSERT_NE(selector, nullptr);
  auto* upper = qobject_cast<OwnerDrawListCtrl*>(selector->Upper());
  auto* lower = qobject_cast<OwnerDrawListCtrl*>(selector->Lower());
  QSignalSpy upperRefreshed(upper, &OwnerDrawListCtrl::refreshRequested);
  QSignalSpy lowerRefreshed(lower, &OwnerDrawListCtrl::refreshRequested);
  auto* mailboxes = qobject_cast<OwnerDrawListCtrl*>(frame.Panel().Node(1500)->View());
  QSignalSpy mailboxesRefreshed(mailboxes, &OwnerDrawListCtrl::refreshRequested);

  QTest::keyClick(&frame, Qt::Key_F5);
  EXPECT_EQ(upperRefreshed.count(), 1);
  EXPECT_EQ(lowerRefreshed.count(), 0);

  selector->AddChoice(QStringLiteral("list"), 1);
  selector->ChoiceBox()->setCurrentIndex(0);
  selector->Go();
  QTest::keyClick(&frame, Qt::Key_F5);
  EXPECT_EQ(upperRefreshed.count(), 1);
  EXPECT_EQ(lowerRefreshed.count(), 1);
  // The hidden view of another node hears nothing.
  EXPECT_EQ(mailboxesRefreshed.count(), 0);
}

TEST_F(ConsoleTest, F1InEveryListOpensTheManual) {
  ScriptedConsoleUi ui;
  InstalledManual manual;
  ui.SetManualFolder(manual.Folder());
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  frame.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
  for (int id : FuncPanel::kNodeIds) {
    frame.RunCommand(id);
    QWidget* view = frame.Panel().Node(id)->View();
    std::vector<QWidget*> lists{view};
    auto* selector = qobject_cast<CSelectorWnd*>(view);
    if (selector) lists = {selector->Upper(), selector->Lower()};
    for (QWidget* list : lists) {
      if (selector && list == selector->Lower()) {
        // The detail list is shown once a choice is taken.
        selector->AddChoice(QStringLiteral("chosen.test"), 1);
        selector->ChoiceBox()->setCurrentIndex(0);
        selector->Go();
      }
      ASSERT_TRUE(list->isVisible()) << id;
      list->setFocus();
      ui.opened.clear();
      QTest::keyClick(list, Qt::Key_F1);
      ASSERT_EQ(ui.opened.size(), 1u) << id;
      EXPECT_EQ(ui.opened[0].toLocalFile(), manual.Path()) << id;
    }
  }
}

TEST_F(ConsoleTest, TheWindowStartsCentredInsideTheDesktopAndNoSmallerOnAWiderOne) {
  int lastWidth = 0;
  for (const QSize desktop : {QSize(640, 480), QSize(799, 600), QSize(800, 600), QSize(1023, 768),
                              QSize(1024, 768), QSize(1920, 1080)}) {
    const QRect area(QPoint(30, 20), desktop);
    const QRect window = CMainFrame::StartGeometry(area);
    EXPECT_TRUE(area.contains(window)) << desktop.width();
    EXPECT_LE((window.center() - area.center()).manhattanLength(), 2) << desktop.width();
    // The golden section: the height is the width over 1.618.
    EXPECT_NEAR(double(window.width()) / window.height(), 1.618, 0.01) << desktop.width();
    EXPECT_GE(window.width(), lastWidth) << desktop.width();
    lastWidth = window.width();
  }
}

TEST_F(ConsoleTest, HelpAndOnlineSayWhatIsMissing) {
  ScriptedConsoleUi ui;
  ScopedTempDir empty;
  ui.SetManualFolder(QString::fromStdString(empty.path()));
  CMainFrame frame(ui, StartupOptions());
  // No manual: nothing is opened and the console says where it looked.
  frame.RunCommand(CMainFrame::kHelp);
  EXPECT_TRUE(ui.opened.empty());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, QStringLiteral("The manual is not installed: there is no \"%1\".")
                                     .arg(QString::fromStdString(empty.path()) + "/Quorvex3 Manual.pdf"));
  // A manual that nothing on the desktop opens.
  InstalledManual manual;
  ui.SetManualFolder(manual.Folder());
  ui.openSucceeds = false;
  frame.RunCommand(CMainFrame::kHelp);
  ASSERT_EQ(ui.opened.size(), 1u);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, QStringLiteral("Nothing on this desktop could open \"%1\".").arg(manual.Path()));

  // No web page set: none is opened; a page set is.
  ui.openSucceeds = true;
  ui.opened.clear();
  frame.RunCommand(CMainFrame::kOnline);
  EXPECT_TRUE(ui.opened.empty());
  ASSERT_EQ(ui.messages.size(), 3u);
  EXPECT_TRUE(ui.messages[2].text.startsWith(QStringLiteral("No web page is set"))) << ui.messages[2].text.toStdString();
  ConsoleSettingsStore().setValue(QStringLiteral("WebPage"), QStringLiteral("https://mail.example.test/"));
  frame.RunCommand(CMainFrame::kOnline);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(ui.opened[0], QUrl(QStringLiteral("https://mail.example.test/")));
  EXPECT_EQ(ui.messages.size(), 3u);
}

TEST_F(ConsoleTest, HelpAboutAndFontsGoThroughTheUserInterfaceSeam) {
  ScriptedConsoleUi ui;
  InstalledManual manual;
  ui.SetManualFolder(manual.Folder());
  CMainFrame frame(ui, StartupOptions());
  frame.RunCommand(CMainFrame::kHelp);
  frame.RunCommand(CMainFrame::kAbout);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_EQ(ui.opened[0].toLocalFile(), manual.Path());
  EXPECT_EQ(ui.aboutShown, 1);
  QFont big(QStringLiteral("DejaVu Sans"), 20);
  ui.chosenFont = big;
  QSignalSpy changed(&frame, &CMainFrame::displayFontChanged);
  frame.RunCommand(CMainFrame::kDisplayFonts);
  EXPECT_EQ(changed.count(), 1);
  auto* list = qobject_cast<OwnerDrawListCtrl*>(frame.Panel().Node(1500)->View());
  EXPECT_GE(list->RowHeight(), QFontMetrics(big).height() + 3);
  SetupFontClass::ChosenDisplayFont().reset();
}

// A menu's entries in order: a separator reads "-", a disabled entry "(off) " and its text.
QStringList Entries(const QMenu& menu) {
  QStringList entries;
  for (const QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      entries << QStringLiteral("-");
    } else {
      entries << (action->isEnabled() ? QString() : QStringLiteral("(off) ")) + action->text();
    }
  }
  return entries;
}

// The context menu a list opens under the right button, read while it is open and then closed.
QStringList ContextMenuOf(QWidget* list) {
  QStringList entries;
  bool seen = false;
  // The timer belongs to this call: when no menu ran it, it goes with the call instead of running
  // later on these locals.
  QObject call;
  QTimer::singleShot(0, &call, [&] {
    if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      entries = Entries(*popup);
      seen = true;
      popup->close();
    }
  });
  QWidget* target = list;
  if (auto* area = qobject_cast<QAbstractScrollArea*>(list)) target = area->viewport();
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), target->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(target, &event);
  EXPECT_TRUE(seen);
  return entries;
}

TEST_F(ConsoleTest, TheActionsMenuHoldsTheActiveViewsCommandsInTheContextMenusOrder) {
  const QString refresh = QStringLiteral("&Refresh\tF5");
  // Not connected: every command that needs the server is off, Add and the imports among them; Refresh
  // (which only empties the list) is on.
  const struct {
    int node;
    bool lower;  // the selector's detail list
    QStringList entries;
  } views[] = {
      {1500, false, {"(off) &Add a mailbox\tIns", "(off) &Delete mailbox(es)\tDel", "(off) Properites", "-",
                     "(off) Clear selected mailboxes", "(off) Add to mailing lists", "(off) Remail all queued email",
                     "-", "(off) Import from file", "(off) Import Windows users",
                     "(off) Import 2.x Mailboxes", "-", refresh}},
      {1505, false, {"(off) &Add a list\tIns", "(off) &Delete titles\tDel", "(off) Properites", "-",
                     "(off) Change the name of the list", "(off) Post email to this list", "-", refresh}},
      {1505, true, {"(off) &Add a new memeber\tIns", "(off) &Delete members\tDel", "(off) Import from file",
                    "(off) Export to file", "-", refresh}},
      {1502, false, {"(off) &Add a document\tIns", "(off) &Delete documents\tDel", "-",
                     "(off) Update the document ", "-", refresh}},
      {1501, false,
       {"(off) &Add a responder\tIns", "(off) &Delete selected auto-responders\tDel", "-", refresh}},
      {1507, false, {"(off) &Add a robot\tIns", "(off) &Delete robots\tDel", "(off) Change &password",
                     "(off) Change &forwarding", "(off) Change &retrieving interval", "(off) &Enable",
                     "(off) D&isable", "-", refresh}},
      {1506, false,
       {"(off) &Add an alias\tIns", "(off) &Delete aliases\tDel", "(off) Properties", "-", refresh}},
      {1503, false,
       {"(off) &Add a module\tIns", "(off) &Delete modules\tDel", "(off) Change path settings", "-",
        refresh}},
      {1509, false,
       {"(off) &Add a virtual host\tIns", "(off) Delete a virtual host", "(off) Properties", "-", refresh}},
      {1509, true,
       {"(off) &Add a mailbox\tIns", "(off) &Delete mailbox(es)\tDel", "(off) Properites", "-", refresh}},
  };
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  // The second menu of the bar.
  ASSERT_GE(frame.menuBar()->actions().size(), 2);
  EXPECT_EQ(frame.menuBar()->actions()[1]->menu(), frame.ActionsMenu());
  EXPECT_EQ(frame.menuBar()->actions()[1]->text(), QStringLiteral("&Actions"));
  QStringList previous;
  for (const auto& v : views) {
    frame.RunCommand(v.node);
    QWidget* list = frame.Panel().Node(v.node)->View();
    if (auto* selector = qobject_cast<CSelectorWnd*>(list)) {
      if (v.lower) {
        selector->AddChoice(QStringLiteral("chosen.test"), 1);
        selector->Go();
      } else {
        selector->Back();
      }
      list = selector->Shown();
    }
    const QStringList actions = Entries(*frame.ActionsMenu());
    EXPECT_EQ(actions, v.entries) << v.node << " " << v.lower;
    EXPECT_EQ(ContextMenuOf(list), actions) << v.node << " " << v.lower;
    // Another view's commands replace the last one's.
    EXPECT_NE(actions, previous) << v.node;
    previous = actions;

    // Refresh from the Actions menu reaches the list shown.
    QSignalSpy refreshed(list, SIGNAL(refreshRequested()));
    QAction* refreshEntry = frame.ActionsMenu()->actions().constLast();
    ASSERT_EQ(refreshEntry->text(), refresh);
    refreshEntry->trigger();
    EXPECT_EQ(refreshed.count(), 1) << v.node << " " << v.lower;
  }
}

TEST_F(ConsoleTest, TheStatusBarHasTheMessagePaneAndThreeLockIndicators) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  KeyLockIndicators* locks = frame.KeyLocks();
  ASSERT_NE(locks, nullptr);
  QStringList names;
  for (int i = 0; i < 3; ++i) names << locks->Indicator(i)->text();
  EXPECT_EQ(names, (QStringList{"CAP", "NUM", "SCRL"}));
  EXPECT_EQ(frame.LinkState(), QStringLiteral("Not connected"));

  // The indicators follow the keyboard, read again when a lock key is released.
  KeyLocks state;
  KeyLockIndicators injected(frame.statusBar(), [&state] { return std::optional<KeyLocks>(state); });
  EXPECT_FALSE(injected.IsLit(0));
  state.caps = true;
  state.scroll = true;
  QTest::keyRelease(&frame, Qt::Key_CapsLock);
  EXPECT_TRUE(injected.IsLit(0));
  EXPECT_FALSE(injected.IsLit(1));
  EXPECT_TRUE(injected.IsLit(2));
  // Unknown states (no X server): all dimmed.
  KeyLockIndicators unknown(frame.statusBar(), [] { return std::optional<KeyLocks>(); });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(unknown.IsLit(i)) << i;

}

TEST_F(ConsoleTest, ToolbarButtonsLookAsTheirCommandsAre) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  auto* toolbar = frame.findChild<KToolBarCtrl*>();
  ASSERT_NE(toolbar, nullptr);
  // Disconnected: only Connect is on.
  for (const KToolBarCtrl::Item& item : toolbar->Items()) {
    EXPECT_EQ(item.enabled, item.command == CMainFrame::kConnect) << item.command;
  }
  // A disabled button does not press.
  const KToolBarCtrl::Item disconnect = toolbar->Items()[1];
  QSignalSpy fired(toolbar, &KToolBarCtrl::commandFired);
  QTest::mouseClick(toolbar, Qt::LeftButton, {}, disconnect.rect.center());
  QCoreApplication::processEvents();
  EXPECT_EQ(fired.count(), 0);
}

// The tip of the button under the mouse stands in the status bar in place of the connection's state,
// which comes back once the mouse has left the toolbar.
TEST_F(ConsoleTest, LeavingTheToolbarShowsTheConnectionStateAgain) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.show();
  auto* toolbar = frame.findChild<KToolBarCtrl*>();
  ASSERT_NE(toolbar, nullptr);
  QLabel* state = nullptr;
  for (QLabel* label : frame.statusBar()->findChildren<QLabel*>()) {
    if (label->text() == frame.LinkState()) state = label;
  }
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text(), QStringLiteral("Not connected"));
  QTest::mouseMove(toolbar, toolbar->Items()[1].rect.center());
  EXPECT_EQ(frame.statusBar()->currentMessage(), QStringLiteral("Disconnect"));
  EXPECT_FALSE(state->isVisible());
  // The mouse leaves the toolbar straight from the button.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(toolbar, &leave);
  EXPECT_EQ(frame.statusBar()->currentMessage(), QString());
  EXPECT_TRUE(state->isVisible());
}

TEST_F(ConsoleTest, AnEmptyPasswordIsRefusedWithoutAskingTheServer) {
  ScriptedConsoleUi ui;
  // Nothing listens there: an attempt to connect would say "Unable to create connection ...".
  ui.hostAnswers = {[](AskHostRequest& r) {
    r.address = QStringLiteral("127.0.0.1:1");
    r.password.clear();
    return true;
  }};
  CMainFrame frame(ui, StartupOptions());
  EXPECT_FALSE(frame.ConnectToServer(0, QString()));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, CMainFrame::EmptyPasswordText());
  EXPECT_EQ(ui.messages[0].icon, QMessageBox::Critical);
  // The dialog was shown again (and cancelled).
  EXPECT_EQ(ui.asked.size(), 2u);
  EXPECT_FALSE(frame.Record().IsConnected());
}

// The settings record as the engine sends it, with the site's domain name.
bool SendSettings(RawConnection& peer) {
  SmartRef<SocketObject> socket(new SocketObject());
  if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
  ConsoleSettings settings;
  settings.SetDefaults();
  std::free(settings.DomainName);
  settings.DomainName = strdup("site.example.test");
  DataItemStream stream(socket.Get(), DataItemStream::Engine);
  return stream.WriteItem(&settings, true) == 0;
}

bool SendNoBlocklists(RawConnection& peer) { return peer.Send(fake_admin::U32(0)); }

TEST_F(ConsoleTest, ConnectionOutcomesThroughTheDialog) {
  using namespace fake_admin;
  ScopedTempDir dir;
  const std::string keyFile = dir.path() + "/link.key";
  ASSERT_EQ(WriteLinkKeyFile(keyFile, kLinkKey), 0);
  const struct {
    uint32_t version, flags;
    QStringList messages;
    size_t dialogs;  // times the dialog was shown (the last one cancelled when not connected)
    bool connected;
  } cases[] = {
      {0x300, 0, {"Connected!!\nThe remote server is running Quorvex 95/98 3.00."}, 1, true},
      {0x300, 0x8000, {"Connected!!\nThe remote server is running Quorvex 3.00."}, 1, true},
      {0x301,
       0x8000,
       {"Remote server is running a different version from expected.",
        "The version of remote mail server is incorrect."},
       2,
       false},
  };
  for (const auto& c : cases) {
    // After connecting, the mailbox list (code 0) is loaded: no mailboxes.
    FakeAdminServer server({{71, SendSettings}, {10, SendNoBlocklists}, {0, [](RawConnection& p) { return p.Send(U32(0)); }}},
                           "secret", c.version, c.flags);
    StartupOptions options;
    options.keyFile = QString::fromStdString(keyFile);
    ScriptedConsoleUi ui;
    ui.hostAnswers = {[&](AskHostRequest& r) {
      r.address = QString::fromStdString(server.address());
      r.password = QStringLiteral("secret");
      return true;
    }};
    CMainFrame frame(ui, options);
    EXPECT_EQ(frame.ConnectToServer(0, QString()), c.connected);
    QStringList texts;
    for (const ShownMessage& m : ui.messages) texts << m.text;
    EXPECT_EQ(texts, c.messages) << c.version << " " << c.flags;
    EXPECT_EQ(ui.asked.size(), c.dialogs);
    EXPECT_EQ(frame.Record().IsConnected(), c.connected);
    if (c.connected) {
      EXPECT_STREQ(frame.Record().Settings()->DomainName, "site.example.test");
      EXPECT_EQ(frame.ServerName(), QString::fromStdString(server.address()));
    }
    frame.Record().Disconnect();
    server.Join();
  }
}

// Start-up options with the link key file; the connection dialog is answered once with the address and
// the password "secret".
StartupOptions AnswerTheDialogOnce(ScriptedConsoleUi& ui, const std::string& address, const std::string& keyFile) {
  ui.hostAnswers = {[address](AskHostRequest& r) {
    r.address = QString::fromStdString(address);
    r.password = QStringLiteral("secret");
    return true;
  }};
  StartupOptions options;
  options.keyFile = QString::fromStdString(keyFile);
  return options;
}

TEST_F(ConsoleTest, ConnectingLoadsTheMailboxListOnce) {
  using namespace fake_admin;
  ScopedTempDir dir;
  const std::string keyFile = dir.path() + "/link.key";
  ASSERT_EQ(WriteLinkKeyFile(keyFile, kLinkKey), 0);
  // The list answered (no mailboxes), or the link dropped at the list: one request, at most one message.
  for (const bool listFails : {false, true}) {
    FakeAdminServer server({{71, SendSettings},
                            {10, SendNoBlocklists},
                            {0, [listFails](RawConnection& p) { return !listFails && p.Send(U32(0)); }}});
    ScriptedConsoleUi ui;
    CMainFrame frame(ui, AnswerTheDialogOnce(ui, server.address(), keyFile));
    ASSERT_TRUE(frame.ConnectToServer(0, QString()));
    QStringList texts;
    for (const ShownMessage& m : ui.messages) texts << m.text;
    EXPECT_EQ(texts.count(QStringLiteral("Cannot download user lists.")), listFails ? 1 : 0) << listFails;
    frame.Record().Disconnect();
    const std::vector<uint16_t> codes = server.Join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint16_t(0)), 1) << listFails;
  }
}

TEST_F(ConsoleTest, AFailedExchangeKeepsTheConsoleConnectedAndSaysTheLinkIsLost) {
  using namespace fake_admin;
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  FakeAdminServer server({});  // ends the session at the first command
  ServerStub* stub = frame.Record().AttachStub(std::make_unique<ServerStub>(kLinkKey));
  ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
  frame.UpdateActions();
  EXPECT_TRUE(frame.LinkState().startsWith(QStringLiteral("Connected")));

  frame.RunCommand(CMainFrame::kHeaderFilters);
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{114}));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, QStringLiteral("Cannot download information from the server."));
  EXPECT_EQ(ui.messages[0].icon, QMessageBox::Critical);
  // Still connected as far as the menus go, and the status bar says what happened.
  EXPECT_TRUE(frame.Action(CMainFrame::kDisconnect)->isEnabled());
  EXPECT_FALSE(frame.Action(CMainFrame::kConnect)->isEnabled());
  EXPECT_TRUE(frame.LinkState().startsWith(QStringLiteral("Connection to the server lost")));
  // Every later command fails at once with its own message.
  frame.RunCommand(CMainFrame::kGeneralSettings);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, QStringLiteral("Cannot download information from the server."));
  EXPECT_EQ(ui.waitDepth, 0);
}

}  // namespace
