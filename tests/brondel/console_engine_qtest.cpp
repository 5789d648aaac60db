// The console against a real engine: an administration listener of the test's own on 127.0.0.1 over
// an engine site. The console is started with --host, --port and --key-file, connects through its
// connection dialog (a wrong password first), logs in, lists the mailboxes, changes nothing with a
// mistyped administrator password, and disconnects. On a site without a password, the first login
// sets it, and an empty one is refused. A second console is told that the one session is open.
#include <gtest/gtest.h>

#include <QAction>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "GenericDatabaseItem.h"
#include "InstallationKeys.h"
#include "Pause.h"
#include "UserBase.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/EngineConsoleLink.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

ScriptedConsoleUi::HostAnswer Answer(const char* password) {
  return [password](AskHostRequest& request) {
    request.password = QString::fromUtf8(password);
    if (!request.recent.contains(request.address)) request.recent.append(request.address);
    return true;
  };
}

// The console's start-up options for the link, as its command line gives them.
StartupOptions CommandLineFor(const EngineConsoleLink& link) {
  StartupOptions options;
  QString error;
  EXPECT_EQ(ParseConsoleArguments({"--host", "127.0.0.1", "--port", QString::number(link.harness.port()),
                                   "--key-file", QString::fromStdString(link.keyFile)},
                                  options, error),
            0);
  return options;
}

QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}

TEST(ConsoleAgainstEngine, ConnectsListsMailboxesAndDisconnects) {
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  ASSERT_EQ(engine.AddMailbox("alice", "pw-a"), 0);
  ASSERT_EQ(engine.AddMailbox("bob", "pw-b"), 0);
  ScopedPauseHook noPauses([](uint32_t) { return true; });  // the server's pause after a wrong password
  EngineConsoleLink link;
  AdminHarness& harness = link.harness;

  const StartupOptions options = CommandLineFor(link);
  ScriptedConsoleUi ui;
  // The server keeps one administration session: the second attempt waits until the refused one has
  // ended on the server's side, as a person typing the password again would.
  ui.hostAnswers = {Answer("wrong"), [&harness](AskHostRequest& request) {
                      harness.WaitForEndedSessions(1);
                      return Answer("admin-secret")(request);
                    }};
  CMainFrame frame(ui, options);
  frame.show();
  frame.RunCommand(CMainFrame::kStartupConnect);

  const QString address = QStringLiteral("127.0.0.1:%1").arg(harness.port());
  ASSERT_EQ(ui.asked.size(), 2u);
  EXPECT_EQ(ui.asked[0].address, address);
  EXPECT_EQ(Texts(ui.messages), (QStringList{"Unable to create connection to the remote host.",
                                             "Connected!!\nThe remote server is running Quorvex 3.00."}));
  ASSERT_TRUE(frame.Record().IsConnected());
  EXPECT_EQ(ui.waitDepth, 0);
  EXPECT_EQ(frame.windowTitle(), QStringLiteral("Quorvex Brondel: ") + address);
  EXPECT_FALSE(frame.Action(CMainFrame::kConnect)->isEnabled());
  EXPECT_TRUE(frame.Action(CMainFrame::kDisconnect)->isEnabled());
  ASSERT_NE(frame.Record().Settings(), nullptr);
  EXPECT_STREQ(frame.Record().Settings()->DomainName, "test.example");
  EXPECT_EQ(LoadLastServer(), address);
  EXPECT_TRUE(LoadServerHistory().contains(address));

  GenericDatabaseItemArray list;
  ASSERT_EQ(frame.Record().Stub()->ListMailboxes(list), 0);
  QStringList names;
  for (size_t i = 0; i < list.Count(); ++i)
    names << QString::fromUtf8(static_cast<UserItem*>(list.At(i))->user);
  names.sort();
  EXPECT_EQ(names, (QStringList{"alice", "bob"}));

  // A confirmation that differs is refused before anything is sent; a wrong current password is the
  // server's refusal.
  ui.messages.clear();
  ui.adminPasswordOk = true;
  ui.adminPassword = {QStringLiteral("admin-secret"), QStringLiteral("new-one"), QStringLiteral("new-0ne")};
  frame.RunCommand(CMainFrame::kAdminPassword);
  ui.adminPassword = {QStringLiteral("not-it"), QStringLiteral("new-one"), QStringLiteral("new-one")};
  frame.RunCommand(CMainFrame::kAdminPassword);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[0].text,
            QStringLiteral("The password is different from its confirmation.\nPlease try again."));
  EXPECT_EQ(ui.messages[0].caption, QStringLiteral("Warning"));
  EXPECT_EQ(ui.messages[1].text, QStringLiteral("Cannot change the password."));
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("admin-secret"));

  // Disconnect asks first; No keeps the connection.
  ui.messages.clear();
  ui.questionAnswer = QMessageBox::No;
  frame.RunCommand(CMainFrame::kDisconnect);
  EXPECT_TRUE(frame.Record().IsConnected());
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
  ASSERT_EQ(ui.messages.size(), 2u);
  EXPECT_EQ(ui.messages[1].text, QStringLiteral("Do you wish to disconnect from %1?").arg(address));
  EXPECT_FALSE(frame.Record().IsConnected());
  EXPECT_TRUE(frame.Action(CMainFrame::kConnect)->isEnabled());
  EXPECT_FALSE(frame.Action(CMainFrame::kDisconnect)->isEnabled());
  EXPECT_TRUE(harness.WaitForEndedSessions(2));
  ConsoleSettingsStore().clear();
}

TEST(ConsoleAgainstEngine, TheFirstLoginFromTheSitesMachineSetsThePasswordButNeverAnEmptyOne) {
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  ScopedPauseHook noPauses([](uint32_t) { return true; });
  EngineConsoleLink link;
  AdminHarness::SetStoredPassword(nullptr);  // a new site: no password yet
  SiteKeyPath = "SOFTWARE\\Quorvex3\\" + engine.SiteName();  // where the engine saves the password it takes
  AdminHarness& harness = link.harness;

  const StartupOptions options = CommandLineFor(link);
  ScriptedConsoleUi ui;
  // An empty password is refused by the console itself; the first one given is then taken.
  ui.hostAnswers = {Answer(""), Answer("first-secret")};
  CMainFrame frame(ui, options);
  frame.RunCommand(CMainFrame::kStartupConnect);
  ASSERT_EQ(ui.asked.size(), 2u);
  EXPECT_EQ(Texts(ui.messages), (QStringList{CMainFrame::EmptyPasswordText(),
                                             "Connected!!\nThe remote server is running Quorvex 3.00."}));
  ASSERT_TRUE(frame.Record().IsConnected());
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("first-secret"));
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
  ASSERT_TRUE(harness.WaitForEndedSessions(1));

  // From then on only that password opens the site.
  ui.messages.clear();
  ui.asked.clear();
  ui.hostAnswers = {Answer("another"), [&harness](AskHostRequest& request) {
                      harness.WaitForEndedSessions(2);
                      return Answer("first-secret")(request);
                    }};
  frame.RunCommand(CMainFrame::kConnect);
  EXPECT_EQ(Texts(ui.messages), (QStringList{"Unable to create connection to the remote host.",
                                             "Connected!!\nThe remote server is running Quorvex 3.00."}));
  EXPECT_TRUE(frame.Record().IsConnected());
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("first-secret"));
  frame.RunCommand(CMainFrame::kDisconnect);
  SiteKeyPath.clear();
  ConsoleSettingsStore().clear();
}

// The site keeps one administration session: a second console with the right password is told
// that one is open and from where, not that the host cannot be reached, and can connect once the
// first has disconnected.
TEST(ConsoleAgainstEngine, ASecondConsoleIsToldThatASessionIsOpenAndFromWhere) {
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  ScopedPauseHook noPauses([](uint32_t) { return true; });
  EngineConsoleLink link;
  AdminHarness& harness = link.harness;
  ScriptedConsoleUi firstUi;
  QString error;
  std::unique_ptr<CMainFrame> first = link.Connect(firstUi, error);
  ASSERT_TRUE(first) << error.toStdString();

  ScriptedConsoleUi ui;
  ui.hostAnswers = {Answer("admin-secret")};
  CMainFrame second(ui, CommandLineFor(link));
  second.RunCommand(CMainFrame::kStartupConnect);
  EXPECT_EQ(Texts(ui.messages), QStringList{CMainFrame::SessionOpenText(QStringLiteral("127.0.0.1"))});
  EXPECT_FALSE(second.Record().IsConnected());
  EXPECT_TRUE(first->Record().IsConnected());

  firstUi.questionAnswer = QMessageBox::Yes;
  first->RunCommand(CMainFrame::kDisconnect);
  ASSERT_TRUE(harness.WaitForEndedSessions(2));
  ui.messages.clear();
  ui.hostAnswers = {Answer("admin-secret")};
  second.RunCommand(CMainFrame::kConnect);
  EXPECT_TRUE(second.Record().IsConnected());
  ConsoleSettingsStore().clear();
}

}  // namespace
