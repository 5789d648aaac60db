// The kit's dialog in the offscreen platform: the check boxes' interplay and the fields they enable,
// Escape / close box / Exit / Cancel / Enter, what Submit hands to the operations and shows, and the
// translation search that never reads the current folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "FakePop3Server.h"
#include "support/BlackholeListener.h"
#include "support/FakeLookup.h"
#include "Kettrane/core/KitStrings.h"
#include "Kettrane/dialog/ClientKitApp.h"
#include "Kettrane/dialog/ClientKitDialog.h"
#include "Kettrane/dialog/KitPrompter.h"

namespace {

// Stands in for the kit's operations by recording each call as one space-separated line, so a test
// can compare the exact order and arguments Submit used. The password change always reports done
// and the forwarding change always reports refused, so one Submit covers a success and a failure.
class RecordingOperations : public KitOperations {
 public:
  // Kept in arrival order; SubmitHandsTheFieldsOver expects the forwarding line before the
  // password line.
  std::vector<std::string> calls;
  int ChangePassword(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& newPassword) override {
    calls.push_back("password " + host + " " + user + " " + password + " " + newPassword);
    return kKitDone;
  }
  int ChangeForwarding(const std::string& host, const std::string& user, const std::string& password,
                       const KitForwardAddress* address) override {
    // A null address is written as "(clear)", so a request to clear forwarding reads differently
    // from a forward to an address.
    calls.push_back("forward " + host + " " + user + " " + password + " " +
                    (address ? address->user + "@" + address->domain : "(clear)"));
    // The refusal lets a test check that the dialog shows the forwarding error and still goes on
    // to the password change.
    return kKitChangeRefused;
  }
};

// Replaces the dialog's message boxes. Show records only the string id of each message, and Ask
// records text and caption and returns the preset answer without blocking, so quit confirmations
// are steered from the test.
class ScriptedPrompter : public KitPrompter {
 public:
  // The reply every Ask gives; false keeps the dialog open.
  bool answer = false;
  std::vector<int> shown;  // string ids
  std::vector<std::pair<QString, QString>> asked;
  void Show(QWidget*, const KitMessage& message) override { shown.push_back(message.textId); }
  bool Ask(QWidget*, const QString& text, const QString& caption) override {
    asked.emplace_back(text, caption);
    return answer;
  }
};

// Each test gets one dialog wired to the recording operations and the scripted prompter, shown and
// exposed before the test starts so that clicks and key presses reach real widgets.
class ClientKitDialogTest : public ::testing::Test {
 protected:
  RecordingOperations operations;
  ScriptedPrompter prompter;
  // Declared after operations and prompter, so it is built after them and destroyed before them.
  ClientKitDialog dialog{operations, prompter};

  void SetUp() override {
    dialog.show();
    // QTest mouse and key events need an exposed window; waiting here keeps the first click of a
    // test from being dropped.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  template <typename T>
  T* Control(int id) {
    // Controls are found by object name, which is their numeric id as text: id 42 is looked up as
    // "42".
    T* widget = dialog.findChild<T*>(QString::number(id));
    // A failed lookup names the missing id in the test output.
    EXPECT_NE(nullptr, widget) << id;
    return widget;
  }
  QCheckBox* Box(int id) { return Control<QCheckBox>(id); }
  QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
  // A check box spans the dialog's width: it is clicked on its box, not in the empty middle.
  void Click(int id) {
    QAbstractButton* button = Control<QAbstractButton>(id);
    // A check box is hit 8 px from its left edge at mid height, where the box is drawn; any other
    // button is hit at its centre.
    const QPoint at =
        qobject_cast<QCheckBox*>(button) ? QPoint(8, button->height() / 2) : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
  }
  // Which of the four dependent fields are enabled: new, confirm, forward user, forward domain.
  std::string Enabled() {
    // One character per field in the fixed order below, so "1100" means both password fields
    // enabled and both forwarding fields disabled.
    std::string out;
    for (int id : {ClientKitDialog::kNewPassword, ClientKitDialog::kConfirmPassword,
                   ClientKitDialog::kForwardUser, ClientKitDialog::kForwardDomain})
      out += Edit(id)->isEnabled() ? '1' : '0';
    return out;
  }
  std::string Checked() {
    // Same form for the three boxes (change password, forward, disable forwarding): "101" means
    // change password and disable forwarding are checked.
    std::string out;
    for (int id :
         {ClientKitDialog::kChangePassword, ClientKitDialog::kForward, ClientKitDialog::kDisableForward})
      out += Box(id)->isChecked() ? '1' : '0';
    return out;
  }
};

TEST_F(ClientKitDialogTest, OpensWithItsControls) {
  EXPECT_EQ(QStringLiteral("Quorvex ClientKit"), dialog.windowTitle());
  EXPECT_EQ(QStringLiteral("102"), dialog.objectName());
  EXPECT_EQ("0000", Enabled());
  EXPECT_EQ("000", Checked());
  // Server and forward domain allow 256 characters and the other fields 128; only the three
  // password fields hide what is typed.
  struct Field {
    int id;
    int maxLength;
    bool secret;
  } fields[] = {
      {ClientKitDialog::kServer, 256, false},         {ClientKitDialog::kUser, 128, false},
      {ClientKitDialog::kPassword, 128, true},        {ClientKitDialog::kNewPassword, 128, true},
      {ClientKitDialog::kConfirmPassword, 128, true}, {ClientKitDialog::kForwardUser, 128, false},
      {ClientKitDialog::kForwardDomain, 256, false},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.maxLength, Edit(f.id)->maxLength()) << f.id;
    EXPECT_EQ(f.secret ? QLineEdit::Password : QLineEdit::Normal, Edit(f.id)->echoMode()) << f.id;
  }
  EXPECT_EQ(QStringLiteral("&Submit"), Control<QPushButton>(ClientKitDialog::kSubmit)->text());
  EXPECT_EQ(QStringLiteral("E&xit"), Control<QPushButton>(ClientKitDialog::kExit)->text());
  EXPECT_EQ(QStringLiteral("C&ancel"), Control<QPushButton>(ClientKitDialog::kCancel)->text());
}

TEST_F(ClientKitDialogTest, CheckBoxesAndEnabledFields) {
  // Each step clicks one control and then checks both strings. The table shows forward and disable
  // forwarding unchecking each other, the forwarding fields enabled only while forward is checked,
  // and the last click on change password returning to "000" and "0000".
  struct Step {
    int click;
    const char* checked;  // change password, forward, disable forwarding
    const char* enabled;  // new, confirm, forward user, forward domain
  } steps[] = {
      {ClientKitDialog::kChangePassword, "100", "1100"}, {ClientKitDialog::kForward, "110", "1111"},
      {ClientKitDialog::kDisableForward, "101", "1100"},  // disabling unchecks forwarding
      {ClientKitDialog::kForward, "110", "1111"},         // and forwarding unchecks disabling
      {ClientKitDialog::kForward, "100", "1100"},        {ClientKitDialog::kDisableForward, "101", "1100"},
      {ClientKitDialog::kDisableForward, "100", "1100"}, {ClientKitDialog::kChangePassword, "000", "0000"},
  };
  for (const Step& s : steps) {
    Click(s.click);
    EXPECT_EQ(s.checked, Checked()) << "after clicking " << s.click;
    EXPECT_EQ(s.enabled, Enabled()) << "after clicking " << s.click;
  }
}

// With the answer false the prompter is asked exactly once and the dialog stays; with true the
// second Escape hides it with the Rejected result.
TEST_F(ClientKitDialogTest, EscapeAsksAndNoKeepsTheDialog) {
  prompter.answer = false;
  QTest::keyClick(&dialog, Qt::Key_Escape);
  ASSERT_EQ(1u, prompter.asked.size());
  EXPECT_EQ(QStringLiteral("Are you sure to quit?"), prompter.asked[0].first);
  EXPECT_EQ(QStringLiteral("Quorvex Client Kit"), prompter.asked[0].second);
  EXPECT_TRUE(dialog.isVisible());

  prompter.answer = true;
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(2u, prompter.asked.size());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(QDialog::Rejected, dialog.result());
}

TEST_F(ClientKitDialogTest, CloseBoxAsksToo) {
  prompter.answer = false;
  // close() returns false when the answer is no, so the close was refused and not just delayed.
  EXPECT_FALSE(dialog.close());
  EXPECT_EQ(1u, prompter.asked.size());
  EXPECT_TRUE(dialog.isVisible());
  prompter.answer = true;
  EXPECT_TRUE(dialog.close());
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(ClientKitDialogTest, ExitAndCancelEndAtOnce) {
  // Each button ends the dialog with its own id as the result code, asks nothing and runs no
  // operation; show() reopens the dialog for the second button.
  for (int id : {ClientKitDialog::kExit, ClientKitDialog::kCancel}) {
    dialog.show();
    Click(id);
    EXPECT_FALSE(dialog.isVisible()) << id;
    EXPECT_EQ(id, dialog.result()) << id;
  }
  EXPECT_TRUE(prompter.asked.empty());
  EXPECT_TRUE(operations.calls.empty());
}

TEST_F(ClientKitDialogTest, EnterDoesNothing) {
  // Server, user and an action are set first, so a submit triggered by Enter would have something
  // to hand over and would show up in calls.
  Edit(ClientKitDialog::kServer)->setText(QStringLiteral("127.0.0.1"));
  Edit(ClientKitDialog::kUser)->setText(QStringLiteral("john"));
  Click(ClientKitDialog::kDisableForward);
  // Return and Enter go to a line edit, the Submit button, a check box and the dialog itself; none
  // of them may submit, show a message or close.
  for (QWidget* target :
       std::vector<QWidget*>{Edit(ClientKitDialog::kUser), Control<QPushButton>(ClientKitDialog::kSubmit),
                             Box(ClientKitDialog::kChangePassword), &dialog}) {
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    QTest::keyClick(target, Qt::Key_Enter);
  }
  EXPECT_TRUE(operations.calls.empty());
  EXPECT_TRUE(prompter.shown.empty());
  EXPECT_TRUE(dialog.isVisible());
}

TEST_F(ClientKitDialogTest, SubmitHandsTheFieldsOver) {
  // Typed through key events where QTest can, so the text goes in the way a user's would.
  QTest::keyClicks(Edit(ClientKitDialog::kServer), QStringLiteral("mail.example.net"));
  QTest::keyClicks(Edit(ClientKitDialog::kUser), QStringLiteral("john"));
  Edit(ClientKitDialog::kPassword)->setText(QStringLiteral("p\u00e4ss word"));  // not typeable by QTest
  Click(ClientKitDialog::kChangePassword);
  QTest::keyClicks(Edit(ClientKitDialog::kNewPassword), QStringLiteral("neu"));
  QTest::keyClicks(Edit(ClientKitDialog::kConfirmPassword), QStringLiteral("neu"));
  Click(ClientKitDialog::kForward);
  QTest::keyClicks(Edit(ClientKitDialog::kForwardUser), QStringLiteral("bob"));
  QTest::keyClicks(Edit(ClientKitDialog::kForwardDomain), QStringLiteral("example.org"));
  Click(ClientKitDialog::kSubmit);
  // The expected bytes \xc3\xa4 show that the field text reaches the operations as UTF-8, and the
  // order shows forwarding is sent before the password change.
  EXPECT_EQ((std::vector<std::string>{"forward mail.example.net john p\xc3\xa4ss word bob@example.org",
                                      "password mail.example.net john p\xc3\xa4ss word neu"}),
            operations.calls);
  // The forwarding refusal is shown and the password change still runs.
  EXPECT_EQ((std::vector<int>{kKitForwardingServerError, kKitPasswordChanged}), prompter.shown);

  // Forwarding checked with both address fields empty is refused in the dialog.
  operations.calls.clear();
  prompter.shown.clear();
  // Unchecking change password leaves only forwarding checked, so the empty address is caught in
  // the dialog before any operation call.
  Click(ClientKitDialog::kChangePassword);
  Edit(ClientKitDialog::kForwardUser)->clear();
  Edit(ClientKitDialog::kForwardDomain)->clear();
  Click(ClientKitDialog::kSubmit);
  EXPECT_TRUE(operations.calls.empty());
  EXPECT_EQ(std::vector<int>{kKitForwardingEmpty}, prompter.shown);
}

// A server that accepts and then says nothing: the exchange runs off the window's thread, so the
// window's timers go on meanwhile; it ends at its deadline with a text saying so, or at once when
// Cancel is pressed (nothing shown, the dialog stays).
TEST(ClientKitDialogNetworkTest, StalledServerLeavesTheWindowLive) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::chrono::milliseconds deadline;
    bool cancel;
    std::vector<int> shown;
  } cases[] = {
      {"never greets, deadline", {std::string(1, FakePop3Server::kSilence)}, std::chrono::milliseconds(300), false,
       {kKitServerTimedOut}},
      {"never greets, Cancel", {std::string(1, FakePop3Server::kSilence)}, std::chrono::minutes(10), true, {}},
      {"stops after the second CHPW, Cancel",
       {"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", std::string(1, FakePop3Server::kSilence)},
       std::chrono::minutes(10), true, {kKitPasswordMayHaveChanged}},
  };
  for (const Case& c : cases) {
    // Set on the server's thread when it falls silent and read in the window's timer, hence
    // atomic.
    std::atomic<bool> silent{false};
    FakePop3Server server(c.replies, [&] { silent.store(true); });
    KitNetworkOperations operations(server.port(), {}, c.deadline);
    ScriptedPrompter prompter;
    ClientKitDialog dialog(operations, prompter);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kServer))->setText(QStringLiteral("127.0.0.1"));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kUser))->setText(QStringLiteral("john"));
    dialog.findChild<QCheckBox*>(QString::number(ClientKitDialog::kChangePassword))->setChecked(true);
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kNewPassword))->setText(QStringLiteral("n"));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kConfirmPassword))->setText(QStringLiteral("n"));
    int ticks = 0;
    QTimer timer;
    // Cancel is clicked only once the server has fallen silent, so the exchange is known to be
    // stalled when it is cancelled.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ++ticks;
      if (c.cancel && silent.load())
        dialog.findChild<QPushButton*>(QString::number(ClientKitDialog::kCancel))->click();
    });
    timer.start(10);
    // click() returns only when the exchange has ended; a tick count above zero shows the event
    // loop kept running meanwhile.
    dialog.findChild<QPushButton*>(QString::number(ClientKitDialog::kSubmit))->click();
    timer.stop();
    EXPECT_GT(ticks, 0) << c.name << ": the window's timer never ran during the exchange";
    EXPECT_EQ(c.shown, prompter.shown) << c.name;
    EXPECT_TRUE(dialog.isVisible()) << c.name;
    // Joins the server thread before the next case builds a new server and before silent and the
    // other locals go out of scope.
    server.Received();
  }
}

// A server that is not reached: its name service never answers, or its connect is never answered.
// The exchange runs off the window's thread, and Cancel returns control within a second, with
// nothing shown; the deadline ends it with a text saying which step failed.
TEST(ClientKitDialogNetworkTest, CancelDuringTheConnect) {
  using namespace std::chrono;
  BlackholeListener blackhole;
  // Every case needs the listener full before it starts, so that its connect goes unanswered.
  ASSERT_TRUE(blackhole.full());
  // Routes the kit's name lookups through the fake, so the lookup for pop.kit.test can be held
  // without answering.
  const KitLookupCalls fake{FakeLookup::Start, FakeLookup::Suspend, FakeLookup::Error, FakeLookup::Cancel,
                            FakeLookup::Free};
  struct Case {
    const char* name;
    const char* host;
    milliseconds deadline;
    bool cancel;
    std::vector<int> shown;
  } cases[] = {
      {"name service never answers, Cancel", "pop.kit.test", minutes(10), true, {}},
      {"name service never answers, deadline", "pop.kit.test", milliseconds(300), false, {kKitNameTimedOut}},
      {"connect never answered, Cancel", "127.0.0.1", minutes(10), true, {}},
      {"connect never answered, deadline", "127.0.0.1", milliseconds(300), false, {kKitServerTimedOut}},
  };
  for (const Case& c : cases) {
    FakeLookup lookup;
    // Set for each case before the operations are built; the name-service cases rely on the lookup
    // never answering.
    FakeLookup::Stall();
    KitNetworkOperations operations(blackhole.port(), fake, c.deadline);
    ScriptedPrompter prompter;
    ClientKitDialog dialog(operations, prompter);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kServer))->setText(QString::fromLatin1(c.host));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kUser))->setText(QStringLiteral("john"));
    dialog.findChild<QCheckBox*>(QString::number(ClientKitDialog::kChangePassword))->setChecked(true);
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kNewPassword))->setText(QStringLiteral("n"));
    dialog.findChild<QLineEdit*>(QString::number(ClientKitDialog::kConfirmPassword))->setText(QStringLiteral("n"));
    int ticks = 0;
    steady_clock::time_point clicked;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      // Cancel once the exchange has waited a while for the server.
      if (++ticks == 20 && c.cancel) {
        clicked = steady_clock::now();
        dialog.findChild<QPushButton*>(QString::number(ClientKitDialog::kCancel))->click();
      }
    });
    timer.start(10);
    dialog.findChild<QPushButton*>(QString::number(ClientKitDialog::kSubmit))->click();
    const auto returned = steady_clock::now();
    timer.stop();
    EXPECT_GT(ticks, 0) << c.name << ": the window's timer never ran during the exchange";
    if (c.cancel) {
      ASSERT_NE(steady_clock::time_point(), clicked) << c.name;
      // Measured from the click to the moment Submit returned control.
      EXPECT_LT(returned - clicked, seconds(1)) << c.name;
    }
    EXPECT_EQ(c.shown, prompter.shown) << c.name;
    EXPECT_TRUE(dialog.isVisible()) << c.name;
  }
}

// The kit's translation is taken from beside the program, never from the current folder.
TEST(ClientKitTranslationTest, OnlyBesideTheProgram) {
  // lrelease compiles the .ts catalogue into the .qm file the translator loads; without it the
  // test is skipped.
  const QString lrelease = QLibraryInfo::path(QLibraryInfo::BinariesPath) + QStringLiteral("/lrelease");
  if (!QFile::exists(lrelease)) GTEST_SKIP() << "no lrelease (qt6-l10n-tools)";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A catalogue with a single translated message, enough to tell from translate() whether the file
  // was loaded.
  const QString ts = dir.filePath(QStringLiteral("kettrane_xx.ts"));
  {
    QFile f(ts);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"de\">\n"
        "<context><name>Kettrane</name><message><source>Are you sure to quit?</source>"
        "<translation>Wirklich beenden?</translation></message></context>\n</TS>\n");
  }
  const QString qm = dir.filePath(QStringLiteral("kettrane_xx.qm"));
  ASSERT_EQ(0, QProcess::execute(lrelease, {QStringLiteral("-silent"), ts, QStringLiteral("-qm"), qm}));

  // The current folder holds the file under every name a relative search could try.
  QDir cwd(dir.path());
  ASSERT_TRUE(cwd.mkpath(QStringLiteral("work/translations")));
  ASSERT_TRUE(cwd.mkpath(QStringLiteral("program")));
  // Copies in work and work/translations, where work becomes the current folder, so any lookup
  // relative to it would find the file.
  for (const char* copy : {"work/kettrane_xx.qm", "work/translations/kettrane_xx.qm"})
    ASSERT_TRUE(QFile::copy(qm, dir.filePath(QString::fromLatin1(copy))));
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.filePath(QStringLiteral("work"))));

  QTranslator translator;
  // A program folder without translations, "." and an empty path must all find nothing, even
  // though the current folder holds the file.
  EXPECT_EQ(QString(), ClientKitApp::LoadTranslation(translator, dir.filePath(QStringLiteral("program")),
                                                     QStringLiteral("xx")));
  EXPECT_EQ(QString(), ClientKitApp::LoadTranslation(translator, QStringLiteral("."), QStringLiteral("xx")));
  EXPECT_EQ(QString(), ClientKitApp::LoadTranslation(translator, QString(), QStringLiteral("xx")));

  ASSERT_TRUE(cwd.mkpath(QStringLiteral("program/translations")));
  const QString installed = dir.filePath(QStringLiteral("program/translations/kettrane_xx.qm"));
  ASSERT_TRUE(QFile::copy(qm, installed));
  // The locale "xx_YY" still finds the xx file, and the returned path is the one loaded from
  // beside the program.
  EXPECT_EQ(installed, ClientKitApp::LoadTranslation(translator, dir.filePath(QStringLiteral("program")),
                                                     QStringLiteral("xx_YY")));
  EXPECT_EQ(QStringLiteral("Wirklich beenden?"), translator.translate("Kettrane", "Are you sure to quit?"));
  // Restores the previous current folder so later tests do not run inside the temporary folder,
  // which is removed when dir goes out of scope.
  QDir::setCurrent(previous);
}

}  // namespace
