// The console's header rules against a real engine: over the administration link the console turns
// the header checks on for every connection class (anti-spam sheet) and adds a Subject rule (header
// rules dialog); an SMTP client on loopback then has a matching message refused and another accepted.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/sheets/AntiSpamClassPages.h"
#include "Brondel/sheets/DialogHeaderRules.h"
#include "Brondel/sheets/SPAMPropertiesSheet.h"
#include "InstallationKeys.h"
#include "NameResolve.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/SiteServer.h"
#include "Pause.h"
#include "TCPThreads.h"
#include "brondel/ConsoleConnect.h"
#include "brondel/SheetFixtures.h"
#include "brondel/EngineConsoleLink.h"
#include "support/RawPeer.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

using namespace sheets_test;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSmtpPort = 25;

class SmtpListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new ClientThread_SMTP(); }
};

// The reply to the end of a message with this Subject.
std::string Deliver(uint16_t port, const std::string& subject) {
  LineClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.Reply().substr(0, 3), "220");
  EXPECT_EQ(client.Command("HELO client.example").substr(0, 3), "250");
  EXPECT_EQ(client.Command("MAIL FROM:<sender@test.example>").substr(0, 3), "250");
  EXPECT_EQ(client.Command("RCPT TO:<alice@test.example>").substr(0, 3), "250");
  EXPECT_EQ(client.Command("DATA").substr(0, 3), "354");
  const std::string reply = client.Command(
      "From: sender@test.example\r\nTo: alice@test.example\r\nSubject: " + subject + "\r\n\r\nHello.\r\n.");
  client.Command("QUIT");
  return reply;
}

TEST(ConsoleHeaderRulesAgainstEngine, ARuleAddedInTheConsoleRefusesAMatchingMessage) {
  ConsoleSettingsStore().clear();
  EngineFixture engine;
  SiteKeyPath = "SOFTWARE\\Quorvex3\\" + engine.SiteName();  // where the engine saves what it is sent
  InitLocalDomain("test.example");
  ASSERT_EQ(engine.AddMailbox("alice", "pw-a"), 0);
  ScopedPauseHook noPauses([](uint32_t) { return true; });
  EngineConsoleLink link;
  AdminHarness& harness = link.harness;

  harness.routes().AddListenRoute("127.0.0.1", kSmtpPort);
  SmartRef<SmtpListener> listener(new SmtpListener());
  listener->SetAddress(kLoopback, kSmtpPort);
  SmartRef<ThreadGroup> listeners(new ThreadGroup());
  ASSERT_EQ(0, listener->Listen(listeners.Get()));
  const uint16_t smtpPort = harness.routes().BoundPort("127.0.0.1", kSmtpPort);

  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = link.Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;

  // Before any rule the message goes through.
  EXPECT_EQ(Deliver(smtpPort, "forbidden offer").substr(0, 3), "250");

  ScopedModalHook hook(
      DialogScript()
          .On<SPAMPropertiesSheet>([](SPAMPropertiesSheet& sheet) {
            // Every class: BCC allowed and the header checks, no identifying rule.
            for (int c = 0; c < 4; ++c) {
              sheet.SetActivePage(c);
              auto* checks = sheet.Page(c)->Control<QListWidget>(CAntiSPAMDomainPage::kChecks);
              ShowPolicyChecks(checks, 0x2 | 0x8);
              for (int id : {1056, 1057}) {
                if (auto* rule = sheet.Page(c)->Control<QCheckBox>(id)) rule->setChecked(false);
              }
              if (auto* any = sheet.Page(c)->Control<QRadioButton>(1231)) any->setChecked(true);
            }
            sheet.PressOK();
            return sheet.result();
          })
          .On<DialogHeaderRules>([](DialogHeaderRules& d) {
            d.RunCommand(DialogHeaderRules::kAdd);
            d.RunCommand(DialogHeaderRules::kSaveClose);
            return d.result();
          })
          .On<DlgEditRegularExpRule>([](DlgEditRegularExpRule& e) {
            e.findChild<QComboBox*>(QStringLiteral("1295"))->setCurrentIndex(3);  // SUBJECT
            e.findChild<QLineEdit*>(QStringLiteral("1117"))->setText(QStringLiteral("forbidden"));
            e.accept();
            return int(QDialog::Accepted);
          }));
  ui.messages.clear();
  frame.RunCommand(CMainFrame::kSecuritySettings);
  frame.RunCommand(CMainFrame::kHeaderFilters);
  for (const ShownMessage& m : ui.messages) ADD_FAILURE() << m.text.toStdString();
  ASSERT_EQ(frame.Record().HeaderRules().size(), 1u);
  // The engine took the policies the console sent.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(ClassPolicies.Get(c).flags, 0xAu) << c;

  EXPECT_EQ(Deliver(smtpPort, "a forbidden offer").substr(0, 3), "521");
  EXPECT_EQ(Deliver(smtpPort, "Forbidden, in capitals").substr(0, 3), "250");  // the engine minds case
  EXPECT_EQ(Deliver(smtpPort, "lunch").substr(0, 3), "250");

  SetDefaultClassPolicies();
  listener->Stop();
  EXPECT_TRUE(listener->Children()->StopAndWait(30000));
  EXPECT_TRUE(listeners->StopAndWait(30000));
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
  SiteKeyPath.clear();
  ConsoleSettingsStore().clear();
}

}  // namespace
