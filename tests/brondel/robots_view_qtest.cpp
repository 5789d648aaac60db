// The POP3 robots view against a fake server that keeps robot accounts: rows as the server holds them,
// the add, password and forwarding dialogs' validation, adds with a refusal, enable/disable masks,
// deletes with a refusal in the middle, passwords that are never shown and stay unchanged unless typed,
// the commands on only when they can act, and the robot options (the interval kept to its setting's
// range) and postmaster dialogs with their load/save mapping of the settings.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <algorithm>
#include <memory>
#include <set>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogPOP3RobotOption.h"
#include "Brondel/dialogs/DialogPostmaster.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskForward.h"
#include "Brondel/dialogs/DlgAskNewPassword.h"
#include "Brondel/views/POP3RobotView.h"
#include "brondel/FakeRobotsServer.h"
#include "brondel/ScriptedConsoleUi.h"
#include "brondel/SheetFixtures.h"
#include "brondel/DialogFill.h"

namespace {

using fake_admin::FakeRobotsServer;
using fake_admin::RobotRequest;
using fake_admin::RobotsState;
using Fake = FakeRobotsServer;

// Keeps only the text of each shown message, dropping captions, so whole sequences can be
// compared.
QStringList Texts(const std::vector<ShownMessage>& messages) {
  QStringList texts;
  for (const ShownMessage& m : messages) texts << m.text;
  return texts;
}

// Four accounts keyed by login and host: bob's flag 0x11 has the low bit set, so he is the
// disabled one, and a higher bit that enabling must keep; cat has no forward address.
RobotsState Robots() {
  RobotsState s;
  s.accounts[{"Ann.Smith", "pop.isp.test"}] = Fake::Robot(0, "ann", "example.test", "ann-secret");
  s.accounts[{"bob", "mail.other.test"}] = Fake::Robot(0x11, "bob", "example.test", "bob-secret");
  s.accounts[{"cat", "pop.isp.test"}] = Fake::Robot(0, nullptr, nullptr, "cat-secret");
  s.accounts[{"dan", "pop.isp.test"}] = Fake::Robot(0, "dan", "example.test", "dan-secret");
  s.settings = sheets_test::SampleSettings();
  return s;
}

// The robots view connected to the fake server and loaded.
struct Console {
  // Connecting is recorded in connected instead of asserted, since a constructor cannot use
  // ASSERT; the refresh at the end loads the rows before any test step.
  explicit Console(RobotsState state) : server(std::move(state)), record(&ui) {
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    connected = stub->Connect(server.address().c_str(), "secret") == 0;
    view = std::make_unique<POP3RobotView>();
    view->SetRecord(&record);
    view->HandleCommand(CommandTarget::kRefresh);
  }
  // The view goes first because it holds a pointer to record; disconnecting then ends the session,
  // which Join waits for.
  ~Console() {
    view.reset();
    record.Disconnect();
    server.Join();
  }
  // Each row as its four cells joined with "|": login, state, host and forward address.
  QStringList Rows() const {
    QStringList rows;
    for (int r = 0; r < view->RowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < 4; ++c) cells << view->Cell(r, c);
      rows << cells.join('|');
    }
    return rows;
  }
  // Selects by login, not by row number, so it still picks the right rows after adds and deletes
  // have moved them.
  void Select(const QStringList& logins) {
    view->clearSelection();
    for (int r = 0; r < view->RowCount(); ++r)
      if (logins.contains(view->Cell(r, POP3RobotView::kLogin))) view->SelectRow(r, true);
  }
  // The accounts the server holds, as the rows would show them.
  QStringList Held() {
    // Builds the same four-cell text from the server's state: "0" when the flag's low bit is set,
    // "1" otherwise, and an empty column for an account without a forward user, so Rows() ==
    // Held() shows the view matches the server.
    return server.With([](RobotsState& s) {
      QStringList out;
      for (const auto& [key, a] : s.accounts) {
        out << QStringLiteral("%1|%2|%3|%4")
                   .arg(QString::fromStdString(key.first), (a.flag & 1) ? "0" : "1",
                        QString::fromStdString(key.second),
                        a.fwdUser.empty() ? QString() : QString::fromStdString(a.fwdUser + "@" + a.fwdHost));
      }
      return out;
    });
  }
  // A copy of the server's log of robot requests, taken under With.
  std::vector<RobotRequest> Requests() {
    return server.With([](RobotsState& s) { return s.requests; });
  }
  // Adds the login to the ones the server turns down; the insert result is only returned so that
  // With has a value.
  void Refuse(const char* login) {
    server.With([&](RobotsState& s) { return s.refuse.insert(login); });
  }

  // Members are built in this order: ui must exist before record, which is given its address.
  ScriptedConsoleUi ui;
  FakeRobotsServer server;
  ControlRecord record;
  bool connected = false;
  std::unique_ptr<POP3RobotView> view;
};


// Presses OK; true when the dialog closed with OK.

// Fills the named edits of a dialog and presses OK; the dialog's result.

QString Describe(const RobotRequest& r) {
  QString text = QStringLiteral("%1 %2@%3")
                     .arg(r.code)
                     .arg(QString::fromStdString(r.user), QString::fromStdString(r.host));
  if (r.code == 51 || r.code == 53 || r.code == 54)
    text += QStringLiteral(" [%1]").arg(QString::fromStdString(r.text));
  if (r.code == 51) text += QStringLiteral(" flag=%1").arg(r.value);
  if (r.code == 55) text += QStringLiteral(" mask=%1 value=%2").arg(r.mask).arg(r.value);
  return text;
}

QStringList Described(const std::vector<RobotRequest>& requests) {
  QStringList out;
  for (const RobotRequest& r : requests) out << Describe(r);
  return out;
}

// ---- rows and add -------------------------------------------------------------------------------

TEST(POP3RobotsView, RowsShowTheAccountsAsTheServerHoldsThem) {
  Console c(Robots());
  ASSERT_TRUE(c.connected);
  // Ann's flag 0 shows as "1" and bob's 0x11 as "0"; cat's missing forward address leaves the last
  // cell empty.
  EXPECT_EQ(c.Rows(), (QStringList{"Ann.Smith|1|pop.isp.test|ann@example.test",
                                   "bob|0|mail.other.test|bob@example.test", "cat|1|pop.isp.test|",
                                   "dan|1|pop.isp.test|dan@example.test"}));
  // RowFlags keeps the whole flag, including the bit that column 1 does not show.
  EXPECT_EQ(c.view->RowFlags(1), 0x11);
  EXPECT_TRUE(c.ui.messages.empty());
  // Back to 0: every wait the refresh opened was closed again.
  EXPECT_EQ(c.ui.waitDepth, 0);
}

TEST(POP3RobotsView, AListThatFailsShowsItsMessageAndNoRows) {
  // The server ends the session at the list request.
  ScriptedConsoleUi ui;
  ControlRecord record(&ui);
  // A server with no handlers, so the list request has nothing to answer it.
  fake_admin::FakeAdminServer server({});
  ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
  ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
  POP3RobotView view;
  view.SetRecord(&record);
  view.HandleCommand(CommandTarget::kRefresh);
  EXPECT_EQ(view.RowCount(), 0);
  // The failed list leaves no rows and shows its one message.
  EXPECT_EQ(Texts(ui.messages), QStringList{"Cannot download information from server."});
  record.Disconnect();
  server.Join();
}

TEST(POP3RobotsView, AddDialogValidation) {
  struct Case {
    const char *user, *server, *password, *transfer;
    // Whether the dialog closed and how; the -1 cases are the ones that show a message.
    int result;  // 1 OK, 0 closed as Cancel, -1 stays open
    int message;
  };
  // Everything empty, or only a password and a blank address, closes as Cancel; any other gap
  // gives 1480, and an address without both sides of a single "@" gives 1481 ("joe",
  // "@example.test", "joe@@example.test").
  const Case cases[] = {
      {"joe", "pop.isp.test", "pw", "joe@example.test", 1, 0},
      {"joe", "pop.isp.test", "", "joe@example.test", 1, 0},  // the password may be empty
      {"", "", "", "", 0, 0},
      {"", "", "typed", "  ", 0, 0},  // a password alone counts as nothing entered
      {"", "pop.isp.test", "", "", -1, 1480},
      {"", "pop.isp.test", "pw", "joe@example.test", -1, 1480},
      {"joe", "", "pw", "joe@example.test", -1, 1480},
      {"joe", "pop.isp.test", "pw", "", -1, 1480},
      {"joe", "pop.isp.test", "pw", "joe", -1, 1481},
      {"joe", "pop.isp.test", "pw", "@example.test", -1, 1481},
      {"joe", "pop.isp.test", "pw", "joe@@example.test", -1, 1481},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.server + "/" + k.transfer);
    ScriptedConsoleUi ui;
    DlgAddPOP3Robot dialog(&ui);
    dialog.show();
    Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kUser)->setText(k.user);
    Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kServer)->setText(k.server);
    Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kPassword)->setText(k.password);
    Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kTransferTo)->setText(k.transfer);
    PressOk(dialog);
    // Still visible exactly when validation kept it open.
    EXPECT_EQ(dialog.isVisible(), k.result < 0);
    if (k.result >= 0) {
      EXPECT_EQ(dialog.result(), k.result == 1 ? QDialog::Accepted : QDialog::Rejected);
    }
    // The expected text is looked up by its id, so the check follows the string table and not a
    // wording copied here.
    EXPECT_EQ(Texts(ui.messages), k.message ? QStringList{LoadStringOrUnknownQ(k.message)} : QStringList{});
  }
  DlgAddPOP3Robot dialog(nullptr);
  // The password edit is masked; the four fields take at most 64, 256, 64 and 512 characters.
  EXPECT_EQ(Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kPassword)->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kUser)->maxLength(), 64);
  EXPECT_EQ(Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kServer)->maxLength(), 256);
  EXPECT_EQ(Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kPassword)->maxLength(), 64);
  EXPECT_EQ(Find<QLineEdit>(&dialog, DlgAddPOP3Robot::kTransferTo)->maxLength(), 512);
}

TEST(POP3RobotsView, AddSendsTheAccountAndHonoursARefusal) {
  Console c(Robots());
  c.Refuse("blocked");
  {
    // Spaces and mixed case are typed so the request shows what is trimmed and what is folded.
    DialogRunner::ScopedHooks hooks(Fill({{DlgAddPOP3Robot::kUser, " Joe.Login "},
                                          {DlgAddPOP3Robot::kServer, "POP.Mail.TEST"},
                                          {DlgAddPOP3Robot::kPassword, "S3cret"},
                                          {DlgAddPOP3Robot::kTransferTo, "Joe@Example.TEST"}}),
                                    nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  // The login keeps its case; the server and the address are in lower case, as the server keeps them.
  EXPECT_EQ(Described(c.Requests()), QStringList{"51 Joe.Login@pop.mail.test [S3cret] flag=0"});
  EXPECT_TRUE(c.Rows().contains("Joe.Login|1|pop.mail.test|joe@example.test"));
  // Four accounts plus the new one, which becomes the selected row.
  EXPECT_EQ(c.view->RowCount(), 5);
  EXPECT_EQ(c.view->Cell(c.view->FirstSelectedRow(), 0), "Joe.Login");
  EXPECT_TRUE(c.ui.messages.empty());
  {
    // A refused add and an add of an account the server has already: no row, the message.
    DialogRunner::ScopedHooks hooks(Fill({{DlgAddPOP3Robot::kUser, "blocked"},
                                          {DlgAddPOP3Robot::kServer, "pop.isp.test"},
                                          {DlgAddPOP3Robot::kTransferTo, "x@example.test"}}),
                                    nullptr);
    // The server refuses this login.
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  {
    DialogRunner::ScopedHooks hooks(Fill({{DlgAddPOP3Robot::kUser, "cat"},
                                          {DlgAddPOP3Robot::kServer, "pop.isp.test"},
                                          {DlgAddPOP3Robot::kTransferTo, "x@example.test"}}),
                                    nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  {
    // Nothing entered: as Cancel, nothing sent.
    DialogRunner::ScopedHooks hooks(Fill({}), nullptr);
    c.view->HandleCommand(CommandTarget::kAdd);
  }
  EXPECT_EQ(Texts(c.ui.messages),
            (QStringList{"Cannot add a new POP3 robot.", "Cannot add a new POP3 robot."}));
  // Joe's add and the two refused adds; the empty add sent nothing.
  EXPECT_EQ(c.Requests().size(), 3u);
  EXPECT_EQ(c.Rows(), c.Held());
  EXPECT_EQ(c.ui.waitDepth, 0);
}

// ---- enable, disable, delete --------------------------------------------------------------------

TEST(POP3RobotsView, EnableAndDisableSendTheMaskAndShowTheState) {
  Console c(Robots());
  // Ann and dan are rows 0 and 3, both enabled.
  c.Select({"Ann.Smith", "dan"});
  EXPECT_TRUE(c.view->IsCommandEnabled(POP3RobotView::kDisable));
  c.view->HandleCommand(POP3RobotView::kDisable);
  // Disabling sends mask 1 and value 1: only the low bit is set, one request per selected account.
  EXPECT_EQ(Described(c.Requests()),
            (QStringList{"55 Ann.Smith@pop.isp.test mask=1 value=1", "55 dan@pop.isp.test mask=1 value=1"}));
  EXPECT_EQ(c.Rows(), c.Held());
  EXPECT_EQ(c.view->Cell(0, 1), "0");
  EXPECT_EQ(c.view->Cell(3, 1), "0");

  // Enabling keeps the account's other flag bits; a refusal keeps its row as it was.
  c.Refuse("dan");
  c.Select({"bob", "dan"});
  c.view->HandleCommand(POP3RobotView::kEnable);
  const auto requests = c.Requests();
  // The first two requests were the disables, so only the rest are compared.
  EXPECT_EQ(Described({requests.begin() + 2, requests.end()}),
            (QStringList{"55 bob@mail.other.test mask=1 value=0", "55 dan@pop.isp.test mask=1 value=0"}));
  // bob's 0x11 loses only its low bit, giving 0x10.
  EXPECT_EQ(c.view->RowFlags(1), 0x10);
  EXPECT_EQ(c.view->Cell(1, 1), "1");
  EXPECT_EQ(c.view->Cell(3, 1), "0");
  EXPECT_EQ(c.Rows(), c.Held());
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Cannot change the state of selected item(s)."});

  // Without a selection neither command runs.
  c.view->clearSelection();
  EXPECT_FALSE(c.view->IsCommandEnabled(POP3RobotView::kEnable));
  EXPECT_FALSE(c.view->IsCommandEnabled(POP3RobotView::kDisable));
  // Run anyway, the command is a no-op without a selection: still the four earlier requests.
  c.view->HandleCommand(POP3RobotView::kDisable);
  EXPECT_EQ(c.Requests().size(), 4u);
}

TEST(POP3RobotsView, ARefusedDeleteKeepsItsRowAndTheLoopGoesOn) {
  Console c(Robots());
  c.Refuse("bob");
  c.Select({"Ann.Smith", "bob", "cat"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // bob's refusal does not stop the loop: cat's delete goes out after it.
  EXPECT_EQ(Described(c.Requests()),
            (QStringList{"52 Ann.Smith@pop.isp.test", "52 bob@mail.other.test", "52 cat@pop.isp.test"}));
  // Ann and cat are gone; bob stays because he was refused, dan because he was not selected.
  EXPECT_EQ(c.Rows(),
            (QStringList{"bob|0|mail.other.test|bob@example.test", "dan|1|pop.isp.test|dan@example.test"}));
  EXPECT_EQ(c.Rows(), c.Held());
  // The question first, then one failure message after the loop.
  EXPECT_EQ(Texts(c.ui.messages),
            (QStringList{"Are you sure to delete selected item(s)?", "Cannot delete selected user(s)."}));
  EXPECT_EQ(c.ui.messages[0].caption, "Quorvex Brondel");
  EXPECT_EQ(c.ui.waitDepth, 0);
}

// A command is on only when it can act: with a connection, and for those that act on rows, a selection.
TEST(POP3RobotsView, CommandsAreOnOnlyWhenTheyCanAct) {
  using V = POP3RobotView;
  const int commands[] = {V::kAdd,      V::kDelete, V::kPassword, V::kForwarding,
                          V::kInterval, V::kEnable, V::kDisable};
  // Add and Interval need only a connection; the other five also need a selected row, and without
  // a connection nothing is on.
  const struct {
    const char* name;
    bool connected, selected;
    std::set<int> on;
  } cases[] = {
      {"connected, a row selected",
       true,
       true,
       {V::kAdd, V::kDelete, V::kPassword, V::kForwarding, V::kInterval, V::kEnable, V::kDisable}},
      {"connected, nothing selected", true, false, {V::kAdd, V::kInterval}},
      {"not connected", false, true, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Console c(Robots());
    ASSERT_TRUE(c.connected);
    // Disconnected after loading, so rows are there to select but there is no link.
    if (!k.connected) c.record.Disconnect();
    c.view->clearSelection();
    if (k.selected) c.view->SelectRow(0);
    QMenu menu;
    c.view->AddCommands(menu);
    for (int command : commands) {
      EXPECT_EQ(c.view->IsCommandEnabled(command), k.on.count(command) == 1) << command;
      const auto actions = menu.actions();
      // Menu entries carry their command id in data(); separators are skipped because they carry
      // none.
      const auto entry = std::find_if(actions.begin(), actions.end(), [&](QAction* a) {
        return !a->isSeparator() && a->data().toInt() == command;
      });
      ASSERT_NE(entry, actions.end()) << command;
      // The menu entry's state must agree with IsCommandEnabled for each command.
      EXPECT_EQ((*entry)->isEnabled(), k.on.count(command) == 1) << command;
    }
  }
}

TEST(POP3RobotsView, DeleteAsksFirstAndADroppedLinkEndsTheLoop) {
  Console c(Robots());
  // Nothing selected: nothing to delete, so nothing is asked.
  c.view->clearSelection();
  // Nothing selected: no question and no request.
  c.view->HandleCommand(CommandTarget::kDelete);
  EXPECT_TRUE(c.ui.messages.empty());
  // No: nothing sent.
  c.ui.questionAnswer = QMessageBox::No;
  c.Select({"cat"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // Answering No sends nothing.
  EXPECT_TRUE(c.Requests().empty());
  // The link drops at the second account: the loop ends, the rows stay.
  c.ui.questionAnswer = QMessageBox::Yes;
  // The server drops the link on bob's request.
  c.server.With([](RobotsState& s) { return s.drop.insert("bob"); });
  c.Select({"Ann.Smith", "bob", "cat"});
  c.view->HandleCommand(CommandTarget::kDelete);
  // The loop stops at the dropped link, so cat's delete never goes out.
  EXPECT_EQ(Described(c.Requests()), (QStringList{"52 Ann.Smith@pop.isp.test", "52 bob@mail.other.test"}));
  // Only Ann's row is gone: 4 rows less Ann's leaves 3.
  EXPECT_EQ(c.view->RowCount(), 3);
  EXPECT_EQ(c.ui.messages.back().text, "Cannot delete selected user(s).");
}

// ---- passwords -----------------------------------------------------------------------------------

TEST(POP3RobotsView, PasswordDialogNeverHoldsAPasswordAndNeedsTheSameTextTwice) {
  struct Case {
    const char *typed, *confirm;  // nullptr: not typed in
    bool accepted, edited;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, false},  // untouched: no change asked for
      {"n3w", "n3w", true, true},      {"n3w", nullptr, false, true},
      {"n3w", "new", false, true},     {nullptr, "n3w", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.typed ? k.typed : "-") + "/" + (k.confirm ? k.confirm : "-"));
    ScriptedConsoleUi ui;
    DlgAskNewPassword dialog(&ui);
    dialog.SetUserName("joe@pop.isp.test");
    auto* password = Find<QLineEdit>(&dialog, DlgAskNewPassword::kPassword);
    auto* confirm = Find<QLineEdit>(&dialog, DlgAskNewPassword::kConfirm);
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_TRUE(confirm->text().isEmpty());
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Both fields start empty, and the confirmation shows "(unchanged)" instead of any stored
    // password.
    EXPECT_EQ(confirm->placeholderText(), "(unchanged)");
    if (k.typed) QTest::keyClicks(password, k.typed);
    if (k.confirm) QTest::keyClicks(confirm, k.confirm);
    EXPECT_EQ(PressOk(dialog), k.accepted);
    EXPECT_EQ(dialog.Edited(), k.edited);
    EXPECT_EQ(Texts(ui.messages),
              k.accepted
                  ? QStringList{}
                  : QStringList{"The password is different from its confirmation.\nPlease try again."});
    // The label shows the name given by SetUserName.
    EXPECT_EQ(Find<QLabel>(&dialog, DlgAskNewPassword::kUserName)->text(), "joe@pop.isp.test");
  }
}

TEST(POP3RobotsView, AnUntouchedPasswordStaysAndAnEditedOneIsSent) {
  Console c(Robots());
  c.Refuse("dan");
  c.Select({"Ann.Smith", "bob", "cat", "dan"});
  QStringList shown;
  int asked = 0;
  DialogRunner::ScopedHooks hooks(
      [&](QDialog& d) {
        shown << Find<QLabel>(&d, DlgAskNewPassword::kUserName)->text();
        auto* password = Find<QLineEdit>(&d, DlgAskNewPassword::kPassword);
        auto* confirm = Find<QLineEdit>(&d, DlgAskNewPassword::kConfirm);
        // The stored password never reaches the dialog.
        EXPECT_TRUE(password->text().isEmpty() && confirm->text().isEmpty());
        // One dialog per selected account in row order: 0 Ann untouched, 1 bob typed, 2 cat
        // cancelled, 3 dan typed.
        switch (asked++) {
          case 0: return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);  // untouched
          case 2: return int(QDialog::Rejected);                                        // cancelled
          default:
            QTest::keyClicks(password, "fresh");
            QTest::keyClicks(confirm, "fresh");
            return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
        }
      },
      nullptr);
  c.view->HandleCommand(POP3RobotView::kPassword);
  EXPECT_EQ(shown, (QStringList{"Ann.Smith@pop.isp.test", "bob@mail.other.test", "cat@pop.isp.test",
                                "dan@pop.isp.test"}));
  // Only bob and dan are sent: the untouched and the cancelled dialogs send nothing, and a cancel
  // does not end the loop.
  EXPECT_EQ(Described(c.Requests()),
            (QStringList{"53 bob@mail.other.test [fresh]", "53 dan@pop.isp.test [fresh]"}));
  const auto passwords = c.server.With([](RobotsState& s) {
    QStringList out;
    for (const auto& [key, a] : s.accounts) out << QString::fromStdString(a.password);
    return out;
  });
  // In key order, only bob's password changed; dan's refused request kept dan-secret.
  EXPECT_EQ(passwords, (QStringList{"ann-secret", "fresh", "cat-secret", "dan-secret"}));
  // dan's refusal is the only message.
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Cannot change the password."});
}

// ---- forwarding ----------------------------------------------------------------------------------

TEST(POP3RobotsView, ForwardDialogModesAndValidation) {
  // Forward-only (the robots): the choice is fixed, neither "No" nor carbon copy is offered.
  {
    DlgAskForward dialog(nullptr);
    // Forward-only, as the robots use it: all three choices are disabled with Forward checked, and
    // the address stays editable.
    dialog.SetCopyAllowed(false);
    dialog.SetForwardOnly(true);
    dialog.show();
    EXPECT_EQ(dialog.Mode(), DlgAskForward::kModeForward);
    for (int id : {DlgAskForward::kNo, DlgAskForward::kForward, DlgAskForward::kCopy})
      EXPECT_FALSE(Find<QRadioButton>(&dialog, id)->isEnabled()) << id;
    EXPECT_TRUE(Find<QRadioButton>(&dialog, DlgAskForward::kForward)->isChecked());
    EXPECT_TRUE(Find<QLineEdit>(&dialog, DlgAskForward::kAddress)->isEnabled());
  }
  // Outside forward-only mode the address follows the choice.
  {
    DlgAskForward dialog(nullptr);
    dialog.show();
    auto* edit = Find<QLineEdit>(&dialog, DlgAskForward::kAddress);
    // The dialog starts on No, with the address disabled until Forward or Copy is chosen.
    EXPECT_FALSE(edit->isEnabled());
    EXPECT_TRUE(Find<QRadioButton>(&dialog, DlgAskForward::kCopy)->isEnabled());
    Find<QRadioButton>(&dialog, DlgAskForward::kCopy)->click();
    EXPECT_EQ(dialog.Mode(), DlgAskForward::kModeCopy);
    EXPECT_TRUE(edit->isEnabled());
    Find<QRadioButton>(&dialog, DlgAskForward::kNo)->click();
    EXPECT_FALSE(edit->isEnabled());
    edit->setText("kept@example.test");
    EXPECT_TRUE(PressOk(dialog));
    // Mode No gives an empty address even with text in the edit.
    EXPECT_TRUE(dialog.Address().IsEmpty());  // mode 0 clears the address
  }
  struct Case {
    const char* text;
    int message;  // 0: accepted
    const char* address;
  };
  const Case cases[] = {
      {"Joe@Example.TEST", 0, "joe@example.test"},
      {" joe@example.test ", 0, "joe@example.test"},
      {"", 1480, ""},
      {"   ", 1480, ""},
      {"joe", 1481, ""},
      {"joe@", 1481, ""},
      {"@example.test", 1481, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    ScriptedConsoleUi ui;
    DlgAskForward dialog(&ui);
    dialog.SetForwardOnly(true);
    dialog.SetAddressText(k.text);
    EXPECT_EQ(PressOk(dialog), k.message == 0);
    EXPECT_EQ(Texts(ui.messages), k.message ? QStringList{LoadStringOrUnknownQ(k.message)} : QStringList{});
    EXPECT_EQ(dialog.Address().ToString(), k.address);
  }
}

TEST(POP3RobotsView, ForwardingGoesToEverySelectedAccountAndARefusalKeepsItsRow) {
  Console c(Robots());
  c.Refuse("cat");
  c.Select({"Ann.Smith", "cat", "dan"});
  int shown = 0;
  {
    DialogRunner::ScopedHooks hooks(
        [&](QDialog& d) {
          ++shown;
          EXPECT_FALSE(Find<QRadioButton>(&d, DlgAskForward::kNo)->isEnabled());
          // Fill presses OK, so the hook's result is the dialog's result.
          return Fill({{DlgAskForward::kAddress, "Desk@Central.TEST"}})(d);
        },
        nullptr);
    c.view->HandleCommand(POP3RobotView::kForwarding);
  }
  // One dialog for all three accounts, unlike the password command, which asks per account.
  EXPECT_EQ(shown, 1);
  // The lower-cased address goes to each selected account, cat's refused request included.
  EXPECT_EQ(Described(c.Requests()), (QStringList{"54 Ann.Smith@pop.isp.test [desk@central.test]",
                                                  "54 cat@pop.isp.test [desk@central.test]",
                                                  "54 dan@pop.isp.test [desk@central.test]"}));
  // cat keeps its empty forward address; bob was not selected.
  EXPECT_EQ(c.Rows(), (QStringList{"Ann.Smith|1|pop.isp.test|desk@central.test",
                                   "bob|0|mail.other.test|bob@example.test", "cat|1|pop.isp.test|",
                                   "dan|1|pop.isp.test|desk@central.test"}));
  EXPECT_EQ(c.Rows(), c.Held());
  EXPECT_EQ(Texts(c.ui.messages), QStringList{"Cannot change forwarding address."});
}

// ---- robot options ---------------------------------------------------------------------------------

// The interval keeps to the setting's range, 3 to 10080 minutes, as the settings sheet's field does:
// a number outside it, stored or typed, shows as the nearer end, and OK takes what is shown.
TEST(POP3RobotsView, RobotOptionsKeepTheIntervalToTheSettingsRange) {
  struct Case {
    int32_t stored;
    // Typed into the spin box after SetValues; shown is what the box then displays.
    const char* typed;  // null: untouched
    int shown;
  };
  // Stored 10 with "1" typed shows 3, stored 99999 shows 10080, and 2049 stays 2049.
  for (const Case& k : {Case{10, "1", 3}, Case{10, "2", 3}, Case{10, "-5", 3}, Case{0, nullptr, 3},
                        Case{2, nullptr, 3}, Case{10, "2049", 2049}, Case{9999, nullptr, 9999},
                        Case{10, "10080", 10080}, Case{10, "99999", 10080}, Case{99999, nullptr, 10080}}) {
    SCOPED_TRACE(k.typed ? k.typed : std::to_string(k.stored).c_str());
    DialogPOP3RobotOption dialog;
    // The start-up box starts unchecked and is checked below, so AtStartup reads the box and not
    // the stored value.
    dialog.SetValues(k.stored, false);
    auto* spin = Find<QSpinBox>(&dialog, DialogPOP3RobotOption::kInterval);
    if (k.typed) TypeInto(spin, QString::fromLatin1(k.typed));
    EXPECT_EQ(spin->text(), QString::number(k.shown));
    Find<QCheckBox>(&dialog, DialogPOP3RobotOption::kAtStartup)->setChecked(true);
    EXPECT_TRUE(PressOk(dialog));
    EXPECT_EQ(dialog.Interval(), k.shown);
    EXPECT_TRUE(dialog.AtStartup());
  }
}

TEST(POP3RobotsView, IntervalCommandLoadsAndSavesTheTwoSettings) {
  struct Case {
    int32_t flagsBefore;
    int32_t storedMinutes;
    int minutes;  // 0: left as shown
    bool startup;
    uint16_t status;
    int32_t sentMinutes, sentFlags;
  };
  // base has 0x200 cleared, so each case sets or clears the start-up bit itself.
  const int32_t base = sheets_test::SampleSettings()->SystemFlags & ~0x200;
  // Start-up turned off, 2 raised to 3, a save the server refuses with status 1, and an untouched
  // 9999 sent as stored.
  const Case cases[] = {
      {base | 0x200, 15, 30, false, 0, 30, base},
      {base, 15, 2, true, 0, 3, base | 0x200},  // 2 shows as 3, the setting's least
      {base, 15, 45, true, 1, 45, base | 0x200},
      {base, 9999, 0, true, 0, 9999, base | 0x200},  // as the settings sheet stores it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.minutes);
    RobotsState s = Robots();
    s.settings->SystemFlags = k.flagsBefore;
    s.settings->POP3FetchDuration = k.storedMinutes;
    // The status the server answers to the save; 1 is a refusal.
    s.settingsStatus = k.status;
    Console c(std::move(s));
    int shownMinutes = -1;
    bool shownStartup = false;
    {
      DialogRunner::ScopedHooks hooks(
          [&](QDialog& d) {
            shownMinutes = Find<QSpinBox>(&d, DialogPOP3RobotOption::kInterval)->value();
            shownStartup = Find<QCheckBox>(&d, DialogPOP3RobotOption::kAtStartup)->isChecked();
            if (k.minutes) Find<QSpinBox>(&d, DialogPOP3RobotOption::kInterval)->setValue(k.minutes);
            Find<QCheckBox>(&d, DialogPOP3RobotOption::kAtStartup)->setChecked(k.startup);
            return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
          },
          nullptr);
      c.view->HandleCommand(POP3RobotView::kInterval);
    }
    // The dialog opens on the stored number, 9999 included.
    EXPECT_EQ(shownMinutes, k.storedMinutes);
    EXPECT_EQ(shownStartup, (k.flagsBefore & 0x200) != 0);
    const auto sent = c.server.With([](RobotsState& st) {
      std::vector<std::pair<int32_t, int32_t>> out;
      for (const auto& r : st.settingsReceived) out.emplace_back(r->POP3FetchDuration, r->SystemFlags);
      return out;
    });
    // The command sends the settings exactly once.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, k.sentMinutes);
    EXPECT_EQ(sent[0].second, k.sentFlags);
    // Every other setting goes back as it came.
    auto expected = sheets_test::SampleSettings();
    // The expected copy is the sample with only the stored interval put in; the two fields the
    // command may change are left out of the comparison.
    expected->POP3FetchDuration = k.storedMinutes;
    auto* got = c.server.With([](RobotsState& st) { return st.settingsReceived[0].get(); });
    sheets_test::ExpectSameSettings(*expected, *got, {"POP3FetchDuration", "SystemFlags"});
    // A refused save shows one message and nothing else.
    EXPECT_EQ(Texts(c.ui.messages),
              k.status ? QStringList{"Cannot change the postmaster settings."} : QStringList{});
    // The console's copy keeps the new values either way.
    EXPECT_EQ(c.record.Settings()->POP3FetchDuration, k.sentMinutes);
    EXPECT_EQ(c.ui.waitDepth, 0);
  }
}

TEST(POP3RobotsView, CancelledIntervalSendsNothing) {
  Console c(Robots());
  // The dialog is closed as Cancel without being shown, and no settings are sent.
  DialogRunner::ScopedHooks hooks([](QDialog&) { return int(QDialog::Rejected); }, nullptr);
  c.view->HandleCommand(POP3RobotView::kInterval);
  EXPECT_TRUE(c.server.With([](RobotsState& s) { return s.settingsReceived.empty(); }));
}

// ---- postmaster -----------------------------------------------------------------------------------

TEST(PostmasterDialog, DisablingGreysTheAddressAndOptionsWithoutLosingThem) {
  DialogPostmaster dialog(nullptr);
  // Flag 0x5 checks the forward-uncaught and robot-notice boxes and leaves documents unchecked.
  dialog.SetValues("pm@example.test", 0x5, false);
  dialog.show();
  const int ids[] = {DialogPostmaster::kAddress, DialogPostmaster::kForwardUncaught,
                     DialogPostmaster::kWarnDocuments, DialogPostmaster::kWarnRobot,
                     DialogPostmaster::kWarnModules};
  auto* disable = Find<QCheckBox>(&dialog, DialogPostmaster::kDisabled);
  for (int id : ids) EXPECT_TRUE(FindControl(&dialog, id)->isEnabled()) << id;
  // Disabling greys the address and all four boxes, and enabling again brings them back with their
  // values untouched.
  disable->click();
  for (int id : ids) EXPECT_FALSE(FindControl(&dialog, id)->isEnabled()) << id;
  disable->click();
  for (int id : ids) EXPECT_TRUE(FindControl(&dialog, id)->isEnabled()) << id;
  EXPECT_EQ(Find<QLineEdit>(&dialog, DialogPostmaster::kAddress)->text(), "pm@example.test");
  EXPECT_TRUE(Find<QCheckBox>(&dialog, DialogPostmaster::kForwardUncaught)->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(&dialog, DialogPostmaster::kWarnDocuments)->isChecked());
  EXPECT_TRUE(Find<QCheckBox>(&dialog, DialogPostmaster::kWarnRobot)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(&dialog, DialogPostmaster::kAddress)->maxLength(), 256);
  // Opened on a site without a postmaster: disabled from the start.
  DialogPostmaster none(nullptr);
  // Opened disabled: the address is greyed from the start.
  none.SetValues(QString(), 0, true);
  EXPECT_FALSE(Find<QLineEdit>(&none, DialogPostmaster::kAddress)->isEnabled());
}

// The main window's Postmaster command on a site whose settings the fake server holds.
struct PostmasterCase {
  const char *user, *host;
  int32_t flag;
  // What the administrator does.
  bool disable;
  const char* text;
  // Clicked after the disable box and the address text are set.
  std::vector<int> toggle;  // option boxes clicked
  // What is shown and sent.
  const char* shown;
  // Whether the disable box was checked when the dialog opened.
  bool shownDisabled;
  const char *sentUser, *sentHost;
  int32_t sentFlag;
};

TEST(PostmasterDialog, TheMainWindowCommandLoadsAndSavesThePostmasterSettings) {
  const PostmasterCase cases[] = {
      // Unchanged.
      {"pm", "example.test", 0x5, false, nullptr, {}, "pm@example.test", false, "pm", "example.test", 0x5},
      // A notice flag that was set is cleared; the bits above 3 stay.
      {"pm",
       "example.test",
       0x15,
       false,
       nullptr,
       {DialogPostmaster::kForwardUncaught, DialogPostmaster::kWarnModules},
       "pm@example.test",
       false,
       "pm",
       "example.test",
       0x1C},
      // A new address, parsed into its two parts.
      {"pm",
       "example.test",
       0x1,
       false,
       "Chief@Mail.Example.TEST",
       {},
       "pm@example.test",
       false,
       "chief",
       "mail.example.test",
       0x1},
      // Disabling removes the postmaster and its notices.
      {"pm", "example.test", 0xF, true, nullptr, {}, "pm@example.test", false, nullptr, nullptr, 0},
      // An emptied address does the same.
      {"pm", "example.test", 0xF, false, "", {}, "pm@example.test", false, nullptr, nullptr, 0},
      // No postmaster yet: shown disabled; enabling it with an address sets it.
      {nullptr,
       nullptr,
       0,
       false,
       "root@example.test",
       {DialogPostmaster::kWarnRobot},
       "",
       true,
       "root",
       "example.test",
       0x4},
  };
  for (const PostmasterCase& k : cases) {
    SCOPED_TRACE(std::string(k.shown) + " -> " + (k.text ? k.text : "(same)"));
    RobotsState s;
    s.settings = sheets_test::SampleSettings();
    // A null user or host leaves the setting absent, which is how a site without a postmaster is
    // held.
    sheets_test::SetText(s.settings->PostMasterUser, k.user);
    sheets_test::SetText(s.settings->PostMasterHost, k.host);
    s.settings->PostMasterFlag = k.flag;
    s.settings->Normalise();
    fake_admin::FakeRobotsServer server(std::move(s));
    ScriptedConsoleUi ui;
    CMainFrame frame(ui, StartupOptions());
    ServerStub* stub = frame.Record().AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
    // Updates the actions so the Postmaster action reflects the new connection.
    frame.UpdateActions();
    ASSERT_TRUE(frame.Action(CMainFrame::kPostmaster)->isEnabled());
    QString shown;
    bool shownDisabled = false;
    {
      DialogRunner::ScopedHooks hooks(
          [&](QDialog& d) {
            // Shown inside the hook so the enabled states read below are live.
            d.show();
            shown = Find<QLineEdit>(&d, DialogPostmaster::kAddress)->text();
            auto* disable = Find<QCheckBox>(&d, DialogPostmaster::kDisabled);
            shownDisabled = disable->isChecked();
            // Clicked only when the state differs, so the box ends as the case asks.
            if (disable->isChecked() != k.disable) disable->click();
            if (k.text) Find<QLineEdit>(&d, DialogPostmaster::kAddress)->setText(k.text);
            for (int id : k.toggle) Find<QCheckBox>(&d, id)->click();
            return PressOk(d) ? int(QDialog::Accepted) : int(QDialog::Rejected);
          },
          nullptr);
      frame.RunCommand(CMainFrame::kPostmaster);
    }
    EXPECT_EQ(shown, k.shown);
    EXPECT_EQ(shownDisabled, k.shownDisabled);
    frame.Record().Disconnect();
    // The command loads with 71 and saves with 72, in that order, and the session then ends.
    EXPECT_EQ(server.Join(), (std::vector<uint16_t>{71, 72, fake_admin::kEndSession}));
    server.With([&](RobotsState& st) {
      ASSERT_EQ(st.settingsReceived.size(), 1u);
      const ConsoleSettings& got = *st.settingsReceived[0];
      // A missing user or host is compared as "<absent>", so an absent part is not taken for empty
      // text.
      EXPECT_EQ(std::string(got.PostMasterUser ? got.PostMasterUser : "<absent>"),
                std::string(k.sentUser ? k.sentUser : "<absent>"));
      EXPECT_EQ(std::string(got.PostMasterHost ? got.PostMasterHost : "<absent>"),
                std::string(k.sentHost ? k.sentHost : "<absent>"));
      EXPECT_EQ(got.PostMasterFlag, k.sentFlag);
    });
    EXPECT_TRUE(ui.messages.empty());
  }
}

TEST(PostmasterDialog, AnAddressThatDoesNotParseKeepsTheDialogOpen) {
  // No "@", no host, no user, and a space in the user part.
  for (const char* text : {"chief", "chief@", "@example.test", "a b@example.test"}) {
    SCOPED_TRACE(text);
    ScriptedConsoleUi ui;
    DialogPostmaster dialog(&ui);
    dialog.SetValues("pm@example.test", 0x3, false);
    Find<QLineEdit>(&dialog, DialogPostmaster::kAddress)->setText(text);
    EXPECT_FALSE(PressOk(dialog));
    EXPECT_EQ(Texts(ui.messages), QStringList{"The email address is invalid or syntax error."});
    // With the function disabled the text is not looked at.
    Find<QCheckBox>(&dialog, DialogPostmaster::kDisabled)->click();
    EXPECT_TRUE(PressOk(dialog));
    EXPECT_TRUE(dialog.Disabled());
  }
}

}  // namespace
