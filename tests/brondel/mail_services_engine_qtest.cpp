// The console's mailbox aliases, auto-responders and documents views against a real engine: what the
// console adds over the administration link is what the engine then resolves, and an SMTP client on
// loopback has the new names accepted as recipients; deleted in the console, they are refused again.
#include <gtest/gtest.h>

#include <QLineEdit>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ServerHistory.h"
#include "Brondel/app/StartupArgs.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "Brondel/dialogs/DlgDocumentInfo.h"
#include "Brondel/views/DocumentsView.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MBAliasView.h"
#include "Brondel/views/MailBackView.h"
#include "Brondel/views/TreeItemInfo.h"
#include "InstallationKeys.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/services/MboxAliasService.h"
#include "TCPThreads.h"
#include "brondel/ConsoleConnect.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/DialogFill.h"
#include "brondel/EngineConsoleLink.h"
#include "support/RawPeer.h"
#include "support/ScopedTempDir.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kSmtpPort = 25;

// Listening thread whose sessions are ClientThread_SMTP objects, so each RecipientReply connection
// talks SMTP to the engine under test.
class SmtpListener : public TCPServerThreadWithGroup {
 public:
  TCPThreadObject* CreateSession() override { return new ClientThread_SMTP(); }
};

// The reply code to RCPT TO for this address, in a fresh SMTP session.
std::string RecipientReply(uint16_t port, const std::string& to) {
  RawConnection peer;
  EXPECT_TRUE(peer.Connect(port));
  // Reads one byte at a time until CRLF. A line whose fourth character is '-' continues a
  // multi-line reply and is dropped, and the final line returns only its three-digit code:
  // "250-a\r\n250 ok\r\n" gives "250". If the peer closes first, the partial line is returned, and
  // that is never "250".
  auto reply = [&peer] {
    std::string line;
    for (;;) {
      const std::vector<uint8_t> c = peer.Read(1);
      if (c.empty()) return line;
      line += char(c[0]);
      if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        if (line.size() < 4 || line[3] != '-') return line.substr(0, 3);
        line.clear();
      }
    }
  };
  auto command = [&](const std::string& text) {
    const std::string wire = text + "\r\n";
    peer.Send(wire.data(), wire.size());
    return reply();
  };
  // The greeting is read and discarded first; without this every later reply would be one behind
  // and RCPT would get MAIL's code.
  reply();
  command("HELO client.example");
  command("MAIL FROM:<sender@test.example>");
  // The HELO and MAIL replies are ignored; only this code decides the result.
  const std::string code = command("RCPT TO:<" + to + ">");
  command("QUIT");
  return code;
}


// Navigates to the node, then casts that node's view. qobject_cast gives null for a view of
// another type, which every caller asserts against.
template <class View>
View* Show(CMainFrame& frame, int node) {
  frame.OnNavigate(node);
  return qobject_cast<View*>(frame.Panel().Node(node)->View());
}

// The old selection is cleared first, so the delete that follows acts on every row and on nothing
// else.
void SelectAll(RecordListView& view) {
  view.clearSelection();
  for (int r = 0; r < view.RowCount(); ++r) view.SelectRow(r, true);
}

TEST(ConsoleMailServicesAgainstEngine, AliasesRespondersAndDocumentsAddedInTheConsoleWork) {
  AliceSite site;
  ASSERT_TRUE(site.prepared);
  EngineConsoleLink& link = site.link;
  AdminHarness& harness = link.harness;

  // The route is registered before the listener binds. BoundPort then reports the port really used
  // for it, and every SMTP call below uses that value rather than kSmtpPort.
  harness.routes().AddListenRoute("127.0.0.1", kSmtpPort);
  SmartRef<SmtpListener> listener(new SmtpListener());
  listener->SetAddress(kLoopback, kSmtpPort);
  SmartRef<ThreadGroup> listeners(new ThreadGroup());
  // Listen returns 0 when the listener is bound; the test cannot go on without it.
  ASSERT_EQ(0, listener->Listen(listeners.Get()));
  const uint16_t smtpPort = harness.routes().BoundPort("127.0.0.1", kSmtpPort);

  ScriptedConsoleUi ui;
  QString error;
  const std::unique_ptr<CMainFrame> connected = link.Connect(ui, error);
  ASSERT_NE(connected, nullptr) << error.toStdString();
  CMainFrame& frame = *connected;
  // Messages raised while connecting are dropped, so the check after the adds reports only
  // messages from the three add dialogs.
  ui.messages.clear();

  // None of the names may already be accepted, or the later 250 replies would prove nothing about
  // the console's adds.
  for (const char* name : {"team", "away", "hours"})
    EXPECT_NE(RecipientReply(smtpPort, std::string(name) + "@test.example"), "250") << name;

  auto* aliases = Show<MBAliasView>(frame, kStrMailboxAliases);
  ASSERT_NE(aliases, nullptr);
  {
    // The hooks fill the add dialog and press OK in place of a user for the lifetime of this
    // block. The name is typed "Team", yet the refreshed row must read "team".
    DialogRunner::ScopedHooks hooks(Fill({{DialogAddMailBoxAlias::kAlias, "Team"},
                                          {DialogAddMailBoxAlias::kForward, "alice@test.example"},
                                          {DialogAddMailBoxAlias::kComment, "the whole team"}}),
                                    nullptr);
    aliases->HandleCommand(CommandTarget::kAdd);
  }
  // The document "hours" is added before the responder that names it.
  auto* documents = Show<DocumentsView>(frame, kStrDocuments);
  ASSERT_NE(documents, nullptr);
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DlgDocumentInfo::kName, "Hours"}, {DlgDocumentInfo::kDescription, "opening hours"}}), nullptr);
    documents->HandleCommand(CommandTarget::kAdd);
  }
  auto* responders = Show<MailBackView>(frame, kStrAutoResponders);
  ASSERT_NE(responders, nullptr);
  {
    DialogRunner::ScopedHooks hooks(
        Fill({{DlgAutoMailBack::kName, "Away"}, {DlgAutoMailBack::kDocument, "hours"}}), nullptr);
    responders->HandleCommand(CommandTarget::kAdd);
  }
  // Any message shown during the three adds, for example an error box, fails the test with its
  // text.
  for (const ShownMessage& m : ui.messages) ADD_FAILURE() << m.text.toStdString();

  // A refresh shows what the engine holds.
  aliases->HandleCommand(CommandTarget::kRefresh);
  responders->HandleCommand(CommandTarget::kRefresh);
  documents->HandleCommand(CommandTarget::kRefresh);
  ASSERT_EQ(aliases->RowCount(), 1);
  EXPECT_EQ(aliases->Cell(0, 0) + "|" + aliases->Cell(0, 1) + "|" + aliases->Cell(0, 2),
            "team|alice@test.example|the whole team");
  ASSERT_EQ(responders->RowCount(), 1);
  EXPECT_EQ(responders->Cell(0, 0) + "|" + responders->Cell(0, 1), "away|hours");
  ASSERT_EQ(documents->RowCount(), 1);
  // Column 1 of the documents view is not compared; only the name and column 2 are checked.
  EXPECT_EQ(documents->Cell(0, 0) + "|" + documents->Cell(0, 2), "hours|N");

  // The engine resolves the alias to its mailbox and takes the new names as recipients.
  EMailAddr target;
  // ResolveAlias returns 0 and fills target. The lookup uses the lower-case name, although "Team"
  // was typed.
  ASSERT_EQ(site.engine->Aliases().ResolveAlias("team", target), 0);
  EXPECT_STREQ(target.LocalPart(), "alice");
  for (const char* name : {"team", "away", "hours"})
    EXPECT_EQ(RecipientReply(smtpPort, std::string(name) + "@test.example"), "250") << name;

  // Deleted in the console, the names are unknown again.
  for (RecordListView* view : std::initializer_list<RecordListView*>{aliases, responders, documents}) {
    SelectAll(*view);
    view->HandleCommand(CommandTarget::kDelete);
    EXPECT_EQ(view->RowCount(), 0);
  }
  for (const char* name : {"team", "away", "hours"})
    EXPECT_NE(RecipientReply(smtpPort, std::string(name) + "@test.example"), "250") << name;

  // Shutdown order: stop accepting, wait up to 30000 for the running sessions, then for the
  // listener group itself.
  listener->Stop();
  EXPECT_TRUE(listener->Children()->StopAndWait(30000));
  EXPECT_TRUE(listeners->StopAndWait(30000));
  // The answer is set beforehand, so any question the disconnect asks is answered Yes by the
  // scripted UI.
  ui.questionAnswer = QMessageBox::Yes;
  frame.RunCommand(CMainFrame::kDisconnect);
}

}  // namespace
