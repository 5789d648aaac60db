// The console's main window in the offscreen platform: the start-up presets of the connection
// dialog, the recent-server list, navigation (each view made once, titles, checks), the selector
// windows (Go and Back), the refresh command reaching the list that is shown, F1 in every list, and
// the mailbox list loaded once after connecting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/DlgAskHost.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/client/ConsoleSettings.h"
#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "Brondel/views/CMainView.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/TreeItemInfo.h"
#include "DataItemStream.h"
#include "InstallationKeys.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(PresetFor(c.args), QString::fromUtf8(c.preset)) << c.args.join(' ').toStdString();

  SaveLastServer(QStringLiteral("last.example.test:2500"));
  EXPECT_EQ(PresetFor({}), QStringLiteral("last.example.test:2500"));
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

  // Nothing chosen: Go changes nothing.
  selector->AddChoice(QStringLiteral("zeta.test"), 7);
  selector->AddChoice(QStringLiteral("alpha.test"), 3);
  EXPECT_EQ(selector->ChoiceBox()->currentIndex(), -1);
  QTest::mouseClick(selector->findChild<QPushButton*>(QStringLiteral("1145")), Qt::LeftButton);
  EXPECT_EQ(selector->Mode(), CSelectorWnd::kUpper);
  EXPECT_EQ(chosen.count(), 0);

  EXPECT_EQ(selector->ChoiceBox()->itemText(0), QStringLiteral("alpha.test"));
  selector->ChoiceBox()->setCurrentIndex(1);
  selector->Go();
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
  EXPECT_EQ(selector->ChoiceBox()->count(), 1);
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
      EXPECT_TRUE(ui.opened[0].toLocalFile().endsWith(QStringLiteral("/Quorvex3 Manual.pdf"))) << id;
    }
  }
}

TEST_F(ConsoleTest, StartSizeFollowsTheDesktopWidth) {
  EXPECT_EQ(CMainFrame::StartSize(799), QSize(600, 370));
  EXPECT_EQ(CMainFrame::StartSize(800), QSize(680, 420));
  EXPECT_EQ(CMainFrame::StartSize(1024), QSize(720, 444));
}

TEST_F(ConsoleTest, HelpAboutAndFontsGoThroughTheUserInterfaceSeam) {
  ScriptedConsoleUi ui;
  CMainFrame frame(ui, StartupOptions());
  frame.RunCommand(CMainFrame::kHelp);
  frame.RunCommand(CMainFrame::kAbout);
  ASSERT_EQ(ui.opened.size(), 1u);
  EXPECT_TRUE(ui.opened[0].toLocalFile().endsWith(QStringLiteral("/Quorvex3 Manual.pdf")));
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
