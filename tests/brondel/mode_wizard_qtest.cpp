// The operating-mode wizard: page order and buttons per mode, the dial-up choice without phone-book
// entries, Finish per mode against a scripted server (what is sent and what becomes the live settings),
// passwords shown only as placeholders and sent back unchanged unless edited, the schedule page, a
// failed send, Help, Back off on the first page, and numbers kept to their fields' ranges.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/OptionModeSheet.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "brondel/DialogFill.h"
#include "brondel/InstalledManual.h"
#include "brondel/LayoutChecks.h"
#include "brondel/SheetFixtures.h"

namespace {

using namespace sheets_test;
using Script = std::function<void(OptionModeSheet&)>;

class ModeWizardTest : public ::testing::Test {
 protected:
  // Runs command 1424 against a scripted server sending `sent`; the wizard is driven by script.
  void Run(ConsoleSettings& sent, const Script& script, uint16_t status = 0,
           std::vector<std::string> dialup = {"Provider", "Backup"}) {
    // The server gets the record it sends, the status it answers a send with (1 in
    // ARefusedSendKeepsTheLiveSettings makes the send refused), and the phone-book entry names;
    // the two default names keep the dial-up mode available to choose.
    server = std::make_unique<SettingsServer>(sent, status, std::move(dialup));
    server->Connect(record);
    // LoadSettings returns false on success, so the scripted record is loaded into record before
    // the sheet runs; the wizard then reads from it.
    ASSERT_FALSE(record.LoadSettings());
    // The hook stands in for the modal loop: when RunSettingsSheet opens an OptionModeSheet, the
    // lambda drives it and returns its result as the dialog's result, so no test ever blocks on
    // user input.
    ScopedModalHook hook(DialogScript().On<OptionModeSheet>([&](OptionModeSheet& wizard) {
      // Shown as the modal run shows it, or only its first page prepared.
      if (showAsExec) {
        wizard.show();
      } else {
        // Start prepares only the first page, which is enough for scripts that press buttons;
        // geometry checks set showAsExec to get a real shown window.
        wizard.Start();
      }
      script(wizard);
      return wizard.result();
    }));
    // RunSettingsSheet returns true both when the wizard finishes and when it is cancelled; each
    // outcome is told apart afterwards by codes, server->received and live.
    ASSERT_TRUE(RunSettingsSheet(1424, record, ui, nullptr, QString()));
    // The live copy is taken while still connected, so it holds the record as the run left it: the
    // sent one after an accepted Finish, or the loaded one after Cancel or a refused send.
    live = std::make_unique<ConsoleSettings>();
    live->CopyFrom(record.Settings());
    record.Disconnect();
    // Join comes after Disconnect, so the recorded request codes end with kEndSession once the
    // session has closed.
    codes = server->Join();
  }
  // Message texts only, in the order they were shown, for comparing with expected QStringLists;
  // Run never clears ui.messages.
  QStringList Texts() const {
    QStringList t;
    for (const ShownMessage& m : ui.messages) t << m.text;
    return t;
  }

  // Read by Run to choose show() over Start(); false unless a test sets it before calling Run.
  bool showAsExec = false;
  ScriptedConsoleUi ui;
  // The record talks to the scripted ui, which collects messages and opened URLs for the
  // assertions.
  ControlRecord record{&ui};
  std::unique_ptr<SettingsServer> server;
  std::unique_ptr<ConsoleSettings> live;
  std::vector<uint16_t> codes;
};

// The Help button and F1 must each open the manual once, without moving the wizard off its page.
TEST_F(ModeWizardTest, HelpAndF1OpenTheManual) {
  InstalledManual manual;
  ui.SetManualFolder(manual.Folder());
  auto sent = SampleSettings();
  Run(*sent, [](OptionModeSheet& w) {
    auto* help = qobject_cast<QPushButton*>(FindControl(&w, WizardSheet::kHelpCommand));
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(help, Qt::LeftButton);
    // F1 goes to the active window, so the wizard is shown and activated and the key is sent only
    // after activation is confirmed.
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_F1);
    // Help leaves the wizard where it was.
    EXPECT_EQ(w.ActiveIndex(), 0);
    w.PressCancel();
  });
  // Two URLs, one from the Help click and one from F1, each pointing at the manual PDF in the
  // folder set above.
  ASSERT_EQ(ui.opened.size(), 2u);
  for (const QUrl& url : ui.opened)
    EXPECT_TRUE(url.toLocalFile().endsWith(QStringLiteral("/Quorvex3 Manual.pdf")));
}

TEST_F(ModeWizardTest, PagesAndButtonsFollowTheMode) {
  auto sent = SampleSettings();
  // With mode 0 stored, the first page offers only Finish, so Next fails until another mode is
  // chosen.
  sent->OperatingMode = 0;
  Run(*sent, [](OptionModeSheet& w) {
    QStringList titles;
    for (int i = 0; i < w.PageCount(); ++i) titles << w.Page(i)->Title();
    EXPECT_EQ(titles, (QStringList{"Type of Environment", "Dialup", "Dialup Parameters", "Smart Host"}));
    EXPECT_EQ(w.WizardButtons(), WizardSheet::kFinish);
    EXPECT_FALSE(w.PressNext());
    // Choosing mode 2 on the first page switches the buttons to Back and Next at once.
    w.ModePage()->Choose(2);
    EXPECT_EQ(w.WizardButtons(), WizardSheet::kBack | WizardSheet::kNext);
    ASSERT_TRUE(w.PressNext());
    EXPECT_EQ(w.ActiveIndex(), 1);
    EXPECT_EQ(w.WizardButtons(), WizardSheet::kBack | WizardSheet::kNext);
    // Smart-host mode walks the dial-up pages with their controls off.
    EXPECT_FALSE(w.DialupPage()->Control<QComboBox>(OptionDialupSetting::kEntry)->isEnabled());
    ASSERT_TRUE(w.PressNext());
    EXPECT_EQ(w.ActiveIndex(), 2);
    EXPECT_FALSE(w.SchedulePage()->Control<QPushButton>(OptionDialupParam::kFirstHour)->isEnabled());
    ASSERT_TRUE(w.PressNext());
    EXPECT_EQ(w.ActiveIndex(), 3);
    // The last page replaces Next with Finish while keeping Back.
    EXPECT_EQ(w.WizardButtons(), WizardSheet::kBack | WizardSheet::kFinish);
    EXPECT_TRUE(w.SmartHostPage()->Control<QLineEdit>(OptionSmartHost::kAddress)->isEnabled());
    EXPECT_TRUE(w.PressBack());
    EXPECT_EQ(w.ActiveIndex(), 2);
    w.PressCancel();
  });
  // A Finish run records 71, 73, 72 and kEndSession; here 72 is missing, and 72 is the code that
  // comes with the one received record in FinishPerMode.
  EXPECT_EQ(codes, (std::vector<uint16_t>{71, 73, fake_admin::kEndSession}));  // Cancel sends nothing
  // The cancelled wizard leaves the live record equal to the one the server sent.
  ExpectSameSettings(*sent, *live);
}

// Opened as the menu opens it and walked with Next in each mode that walks the pages: the wizard keeps
// the size it opened with and every page is laid out whole.
TEST_F(ModeWizardTest, PagesKeepOneSizeAndNothingIsCut) {
  auto sent = SampleSettings();
  showAsExec = true;
  // Modes 1 and 2 only: in mode 0 Next fails on the first page, so no later page could be reached.
  for (int mode : {1, 2}) {
    sent->OperatingMode = mode;
    Run(*sent, [mode](OptionModeSheet& w) {
      // The size is read once the window is exposed and is the reference that every later page is
      // compared against.
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
      const QSize size = w.size();
      for (int page = 0; page < w.PageCount(); ++page) {
        if (page > 0) {
          ASSERT_TRUE(w.PressNext());
        }
        // Pending events are processed first, so a resize or relayout caused by the page change is
        // in place before the checks.
        QApplication::processEvents();
        ASSERT_EQ(w.ActiveIndex(), page);
        EXPECT_EQ(w.size(), size) << "mode " << mode << ", page " << page;
        layout_check::ExpectLaidOutWhole(&w);
      }
      w.PressCancel();
    });
  }
}

// The first run passes no entries and the second passes one; the dial-up radio must be enabled
// exactly when the list is non-empty.
TEST_F(ModeWizardTest, DialupIsOfferedOnlyWithPhoneBookEntries) {
  auto sent = SampleSettings();
  for (bool entries : {false, true}) {
    Run(
        *sent,
        [&](OptionModeSheet& w) {
          EXPECT_EQ(w.ModePage()->Control<QRadioButton>(OptionOperationMode::kDialup)->isEnabled(), entries);
          w.PressCancel();
        },
        0, entries ? std::vector<std::string>{"Provider"} : std::vector<std::string>{});
  }
}

// Every case ends with Finish, so each expects the same four codes, exactly one received record,
// and that record equal to the edited sample both at the server and in live.
TEST_F(ModeWizardTest, FinishPerMode) {
  const struct {
    const char* name;
    Script script;
    QStringList messages;
    std::function<void(ConsoleSettings&)> expect;  // changes the sent record into the one expected
  } cases[] = {
      {"dedicated line from the first page",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(0);
         EXPECT_TRUE(w.PressFinish());
       },
       {},
       [](ConsoleSettings& s) { s.OperatingMode = 0; }},
      {"smart host without an address",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(2);
         w.PressNext();
         w.PressNext();
         w.PressNext();
         // An address of spaces counts as none: Finish still sends, but the mode is reset to 0
         // with the SMTP server cleared, and a message says so.
         w.SmartHostPage()->Control<QLineEdit>(OptionSmartHost::kAddress)->setText(QStringLiteral("  "));
         EXPECT_TRUE(w.PressFinish());
       },
       {"Require outbound SMTP server!\nReset to standalone mode."},
       [](ConsoleSettings& s) {
         s.OperatingMode = 0;
         SetText(s.OutgoingSMTP, nullptr);
       }},
      {"smart host with untouched password",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(2);
         w.PressNext();
         w.PressNext();
         w.PressNext();
         auto* page = w.SmartHostPage();
         // The stored password shows only as this placeholder; left untouched, the expected record
         // keeps the sample's password, so the placeholder is never sent in its place.
         EXPECT_EQ(page->Control<QLineEdit>(OptionSmartHost::kPassword)->text(), QStringLiteral("~~~~"));
         page->Control<QLineEdit>(OptionSmartHost::kAddress)->setText(QStringLiteral("relay2.example"));
         page->Control<QSpinBox>(OptionSmartHost::kPort)->setValue(2525);
         EXPECT_TRUE(w.PressFinish());
       },
       {},
       [](ConsoleSettings& s) {
         s.OperatingMode = 2;
         SetText(s.OutgoingSMTP, "relay2.example");
         s.OutgoingSMTPPort = 2525;
       }},
      {"smart host with a new password",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(2);
         w.PressNext();
         w.PressNext();
         w.PressNext();
         // The first key lands in the field while it holds the placeholder; selecting all before
         // typing makes the field hold exactly "changed", whatever that first key did to it.
         QTest::keyClicks(w.SmartHostPage()->Control<QLineEdit>(OptionSmartHost::kPassword),
                          QStringLiteral("x"));
         auto* password = w.SmartHostPage()->Control<QLineEdit>(OptionSmartHost::kPassword);
         password->selectAll();
         QTest::keyClicks(password, QStringLiteral("changed"));
         EXPECT_TRUE(w.PressFinish());
       },
       {},
       [](ConsoleSettings& s) { SetText(s.SmartHostPassword, "changed"); }},
      {"dial-up with auto-dial",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(1);
         w.PressNext();
         w.DialupPage()->Control<QCheckBox>(OptionDialupSetting::kAutoDial)->setChecked(true);
         // With auto-dial checked, the user field is turned off, and the entry sent is ".autodial"
         // instead of a phone-book name.
         EXPECT_FALSE(w.DialupPage()->Control<QLineEdit>(OptionDialupSetting::kUser)->isEnabled());
         w.PressNext();
         w.PressNext();
         EXPECT_TRUE(w.PressFinish());
       },
       {},
       [](ConsoleSettings& s) {
         s.OperatingMode = 1;
         SetText(s.DialupEntry, ".autodial");
         s.DialupFailedWait = 1;  // the sample's 0 shows and goes back as the least wait
       }},
      {"dial-up with the chosen entry and untouched password",
       [](OptionModeSheet& w) {
         w.ModePage()->Choose(1);
         w.PressNext();
         auto* page = w.DialupPage();
         EXPECT_EQ(page->Control<QComboBox>(OptionDialupSetting::kEntry)->currentText(),
                   QStringLiteral("Provider"));
         EXPECT_EQ(page->Control<QLineEdit>(OptionDialupSetting::kPassword)->text(), QStringLiteral("~~~~"));
         // The entries arrive as Provider, Backup but are listed sorted, so index 0 is Backup,
         // while the stored entry first selects Provider.
         page->Control<QComboBox>(OptionDialupSetting::kEntry)->setCurrentIndex(0);  // "Backup" (sorted)
         page->Control<QSpinBox>(OptionDialupSetting::kRetries)->setValue(3);
         w.PressNext();
         w.PressNext();
         EXPECT_TRUE(w.PressFinish());
       },
       {},
       [](ConsoleSettings& s) {
         s.OperatingMode = 1;
         SetText(s.DialupEntry, "Backup");
         s.DialupFailedRetry = 3;
         s.DialupFailedWait = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run keeps earlier messages, so they are cleared here and Texts() sees only this case's
    // messages.
    ui.messages.clear();
    // A fresh sample for each case, because c.expect edits it in place.
    auto sent = SampleSettings();
    Run(*sent, c.script);
    EXPECT_EQ(codes, (std::vector<uint16_t>{71, 73, 72, fake_admin::kEndSession}));
    EXPECT_EQ(Texts(), c.messages);
    ASSERT_EQ(server->received.size(), 1u);
    c.expect(*sent);
    ExpectSameSettings(*sent, *server->received[0]);
    // The copy the engine took is the live record now.
    ExpectSameSettings(*sent, *live);
  }
}

// "Vanished" is not among the default entries, so the combo selects nothing and Finish falls back
// to mode 0.
TEST_F(ModeWizardTest, AnEntryNoLongerInThePhoneBookFallsBackToDedicatedLine) {
  auto sent = SampleSettings();
  SetText(sent->DialupEntry, "Vanished");
  Run(*sent, [](OptionModeSheet& w) {
    w.ModePage()->Choose(1);
    w.PressNext();
    EXPECT_EQ(w.DialupPage()->Control<QComboBox>(OptionDialupSetting::kEntry)->currentIndex(), -1);
    w.PressNext();
    w.PressNext();
    w.PressFinish();
  });
  EXPECT_EQ(Texts(), (QStringList{"You didn't choose a valid dialup entry!\nReset to standalone mode."}));
  ASSERT_EQ(server->received.size(), 1u);
  EXPECT_EQ(server->received[0]->OperatingMode, 0);
  // The entry is cleared, but the dial-up password still goes back unchanged as stored.
  EXPECT_EQ(server->received[0]->DialupEntry, nullptr);
  EXPECT_STREQ(server->received[0]->DialupPassword, "dial-secret");
}

TEST_F(ModeWizardTest, ScheduleTimes) {
  auto sent = SampleSettings();
  sent->DialupDuration = 0;
  sent->DialupWorkingHour = int32_t(0x80000001u);  // specific times, no time listed
  Run(*sent, [&](OptionModeSheet& w) {
    w.ModePage()->Choose(1);
    w.PressNext();
    w.PressNext();
    OptionDialupParam* page = w.SchedulePage();
    EXPECT_TRUE(page->Control<QRadioButton>(OptionDialupParam::kAtTimes)->isChecked());
    EXPECT_TRUE(page->Control<QPushButton>(OptionDialupParam::kFirstHour)->isChecked());
    // Hour 24 and minute 60 are both out of range; each is refused with its own message, and
    // nothing is added to the list.
    EXPECT_FALSE(page->AddDialTime(24, 0));
    EXPECT_FALSE(page->AddDialTime(7, 60));
    EXPECT_EQ(Texts(), (QStringList{"Illegal time value.", "Illegal time value."}));
    // Specific times without a time: periodic dialing, at the interval shown (the stored 0 shows as
    // the least there is, 1).
    w.PressNext();
    EXPECT_TRUE(page->Control<QRadioButton>(OptionDialupParam::kPeriodic)->isChecked());
    // The high bit, which marks specific times (see ScheduleIsSentAscending), is cleared, and the
    // low bit 0x1 stays.
    EXPECT_EQ(uint32_t(w.WorkingCopy()->DialupWorkingHour), 0x1u);
    EXPECT_EQ(w.WorkingCopy()->DialupDuration, 1);
    EXPECT_EQ(w.WorkingCopy()->DialupAt, nullptr);
    w.PressBack();
    // Back on the schedule page, mode 1 selects specific times again so that times can be listed.
    page->ChooseMode(1);
    page->Control<QLineEdit>(OptionDialupParam::kHour)->setText(QStringLiteral("17"));
    page->Control<QLineEdit>(OptionDialupParam::kMinute)->setText(QStringLiteral("5"));
    page->OnAddTime();
    // Adding 17:05 twice leaves a single entry for it.
    page->OnAddTime();  // already listed
    EXPECT_TRUE(page->AddDialTime(8, 30));
    QStringList shown;
    for (int i = 0; i < page->Control<QListWidget>(OptionDialupParam::kTimes)->count(); ++i)
      shown << page->Control<QListWidget>(OptionDialupParam::kTimes)->item(i)->text();
    // The list is kept sorted: 08:30, added last, shows first.
    EXPECT_EQ(shown, (QStringList{"08:30", "17:05"}));
    // Next stores the page into the working copy; Cancel then discards that copy, so none of these
    // times is sent.
    w.PressNext();
    w.PressCancel();
  });
  // Cancel: the working copy is gone and nothing was sent.
  EXPECT_EQ(codes, (std::vector<uint16_t>{71, 73, fake_admin::kEndSession}));
}

TEST_F(ModeWizardTest, ScheduleIsSentAscending) {
  auto sent = SampleSettings();
  Run(*sent, [&](OptionModeSheet& w) {
    w.ModePage()->Choose(1);
    w.PressNext();
    w.PressNext();
    OptionDialupParam* page = w.SchedulePage();
    page->ChooseMode(1);
    // Times are added out of order on purpose: the record must carry them ascending regardless.
    page->AddDialTime(17, 5);
    page->AddDialTime(8, 30);
    w.PressNext();
    w.PressFinish();
  });
  ASSERT_EQ(server->received.size(), 1u);
  const uint16_t* at = server->received[0]->DialupAt;
  ASSERT_NE(at, nullptr);
  // DialupAt starts with the count and then gives minutes after midnight: 2, then 8*60+30 = 510,
  // then 17*60+5 = 1025.
  EXPECT_EQ(std::vector<uint16_t>(at, at + 3), (std::vector<uint16_t>{2, 8 * 60 + 30, 17 * 60 + 5}));
  // The high bit marks the specific-times schedule, the same bit cleared in ScheduleTimes when no
  // time is listed.
  EXPECT_TRUE(uint32_t(server->received[0]->DialupWorkingHour) & 0x80000000u);
}

TEST_F(ModeWizardTest, ARefusedSendKeepsTheLiveSettings) {
  auto sent = SampleSettings();
  Run(
      *sent,
      [](OptionModeSheet& w) {
        w.ModePage()->Choose(0);
        w.PressFinish();
      },
      1);
  EXPECT_EQ(Texts(), (QStringList{"Cannot modify the settings of the mail server."}));
  // live keeps the sample's mode 2, not the chosen 0, so a refused send leaves the loaded record
  // as the live settings.
  EXPECT_EQ(live->OperatingMode, 2);
}

TEST_F(ModeWizardTest, NoPhoneBookAnswerNoWizard) {
  auto sent = SampleSettings();
  // A bare server that answers only request 71, with the record; no other request is answered.
  fake_admin::FakeAdminServer server({{71, [&](RawConnection& peer) {
                                         SmartRef<SocketObject> socket(new SocketObject());
                                         if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
                                         DataItemStream stream(socket.Get(), DataItemStream::Engine);
                                         return stream.WriteItem(sent.get(), true) == 0;
                                       }}});  // 73 ends the session
  // The stub is attached and connected by hand, since SettingsServer is not used here.
  ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
  ASSERT_EQ(stub->Connect(server.address().c_str(), "secret"), 0);
  ASSERT_FALSE(record.LoadSettings());
  int shown = 0;
  // Counts any modal dialog and rejects it, so the test cannot block if the wizard opens anyway.
  ScopedModalHook hook([&](QDialog&) {
    ++shown;
    return int(QDialog::Rejected);
  });
  // Without that answer the run still returns true, but no dialog opens and no message is shown.
  EXPECT_TRUE(RunSettingsSheet(1424, record, ui, nullptr, QString()));
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(ui.messages.empty());
  record.Disconnect();
  // No 72 appears, so nothing was sent.
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{71, 73}));
}

// The first page has nothing before it: Back is off there, even in the modes that ask for it.
TEST_F(ModeWizardTest, BackIsOffOnTheFirstPage) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    auto sent = SampleSettings();
    sent->OperatingMode = mode;
    Run(*sent, [](OptionModeSheet& w) {
      QPushButton* back = nullptr;
      // Back is found by its caption, because the check is on the actual button rather than on the
      // button flags.
      for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("< &Back")) back = b;
      ASSERT_NE(back, nullptr);
      // Back is in the set of buttons asked for, yet the button stays disabled on page 0.
      EXPECT_TRUE(w.WizardButtons() & WizardSheet::kBack);
      EXPECT_FALSE(back->isEnabled());
      ASSERT_TRUE(w.PressNext());
      // Once off the first page, the same button turns on.
      EXPECT_TRUE(back->isEnabled());
      ASSERT_TRUE(w.PressBack());
      EXPECT_FALSE(back->isEnabled());
      // A mode chosen again asks for Back again.
      w.ModePage()->Choose(2);
      EXPECT_FALSE(back->isEnabled());
      w.PressCancel();
    });
  }
}

// A number outside its field's range, stored or typed, shows as the nearer end and is saved so: the
// least or the most of the field's arrows, the port's 1 to 65535.
TEST_F(ModeWizardTest, NumbersKeepToTheirFieldsRanges) {
  // Each case gives what to store before loading, what to type (if anything), the number the field
  // must show, and which field of the sent record must hold that number.
  const struct {
    const char* name;
    int page;  // 1 dial-up, 2 schedule, 3 smart host
    int id;
    std::function<void(ConsoleSettings&)> store;
    const char* typed;  // null: untouched
    int shown;
    std::function<int32_t(const ConsoleSettings&)> saved;
  } cases[] = {
      {"stored retry wait 0", 1, OptionDialupSetting::kWait,
       [](ConsoleSettings& s) { s.DialupFailedWait = 0; }, nullptr, 1,
       [](const ConsoleSettings& s) { return s.DialupFailedWait; }},
      {"typed retry wait 0", 1, OptionDialupSetting::kWait,
       [](ConsoleSettings& s) { s.DialupFailedWait = 30; }, "0", 1,
       [](const ConsoleSettings& s) { return s.DialupFailedWait; }},
      {"typed retry wait 99999", 1, OptionDialupSetting::kWait,
       [](ConsoleSettings& s) { s.DialupFailedWait = 30; }, "99999", 32767,
       [](const ConsoleSettings& s) { return s.DialupFailedWait; }},
      {"stored retry wait 99999", 1, OptionDialupSetting::kWait,
       [](ConsoleSettings& s) { s.DialupFailedWait = 99999; }, nullptr, 32767,
       [](const ConsoleSettings& s) { return s.DialupFailedWait; }},
      {"stored retries below 0", 1, OptionDialupSetting::kRetries,
       [](ConsoleSettings& s) { s.DialupFailedRetry = -4; }, nullptr, 0,
       [](const ConsoleSettings& s) { return s.DialupFailedRetry; }},
      {"typed retries -5", 1, OptionDialupSetting::kRetries,
       [](ConsoleSettings& s) { s.DialupFailedRetry = 3; }, "-5", 0,
       [](const ConsoleSettings& s) { return s.DialupFailedRetry; }},
      {"typed retries 99999", 1, OptionDialupSetting::kRetries,
       [](ConsoleSettings& s) { s.DialupFailedRetry = 3; }, "99999", 360,
       [](const ConsoleSettings& s) { return s.DialupFailedRetry; }},
      {"stored dialing interval 0", 2, OptionDialupParam::kInterval,
       [](ConsoleSettings& s) { s.DialupDuration = 0; }, nullptr, 1,
       [](const ConsoleSettings& s) { return s.DialupDuration; }},
      {"typed dialing interval 0", 2, OptionDialupParam::kInterval,
       [](ConsoleSettings& s) { s.DialupDuration = 30; }, "0", 1,
       [](const ConsoleSettings& s) { return s.DialupDuration; }},
      {"typed dialing interval 99999", 2, OptionDialupParam::kInterval,
       [](ConsoleSettings& s) { s.DialupDuration = 30; }, "99999", 360,
       [](const ConsoleSettings& s) { return s.DialupDuration; }},
      {"typed port 0", 3, OptionSmartHost::kPort, [](ConsoleSettings&) {}, "0", 1,
       [](const ConsoleSettings& s) { return s.OutgoingSMTPPort; }},
      {"typed port 99999", 3, OptionSmartHost::kPort, [](ConsoleSettings&) {}, "99999", 65535,
       [](const ConsoleSettings& s) { return s.OutgoingSMTPPort; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = SampleSettings();
    // Mode 1 walks the dial-up, schedule and smart-host pages with their controls enabled, so
    // every field in the table can be reached.
    sent->OperatingMode = 1;
    c.store(*sent);
    Run(*sent, [&](OptionModeSheet& w) {
      w.ModePage()->Choose(1);
      // Pressing Next c.page times reaches page index c.page, the page named in the table.
      for (int page = 1; page <= c.page; ++page) ASSERT_TRUE(w.PressNext());
      auto* number = w.Page(w.ActiveIndex())->Control<QSpinBox>(c.id);
      ASSERT_NE(number, nullptr);
      // TypeInto types the way a user does, so the field's own bounds apply to what it keeps.
      if (c.typed) TypeInto(number, QString::fromLatin1(c.typed));
      EXPECT_EQ(number->text(), QString::number(c.shown));
      while (w.ActiveIndex() < 3) ASSERT_TRUE(w.PressNext());
      EXPECT_TRUE(w.PressFinish());
    });
    ASSERT_EQ(server->received.size(), 1u);
    // The saved value equals the shown one; for example, retries typed as 99999 show 360, and 360
    // is sent.
    EXPECT_EQ(c.saved(*server->received[0]), c.shown);
  }
}

}  // namespace
