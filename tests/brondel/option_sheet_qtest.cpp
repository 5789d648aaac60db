// The "Options" sheet: the round trip against a scripted server (every page shown, OK, the record sent
// back equals the one received), pages that were not shown write nothing, each page's loading and
// storing, Cancel reloading the settings, the tabs for engines off the NT family, and numbers kept to
// their settings' ranges.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/OptionSheet.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "brondel/DialogFill.h"
#include "brondel/LayoutChecks.h"
#include "brondel/SheetFixtures.h"

namespace {

using namespace sheets_test;

// SetUp loads the sample into record, so tests that build a sheet directly start from known
// settings without a server.
class OptionSheetTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadSample(record); }

  // Shows the page of class P (building it) and gives it.
  template <class P>
  P* Show(OptionSheet& sheet) {
    for (int i = 0; i < sheet.PageCount(); ++i) {
      if (auto* page = dynamic_cast<P*>(sheet.Page(i))) {
        EXPECT_TRUE(sheet.SetActivePage(i));
        return page;
      }
    }
    // Reached when no page has type P, for example Option_UserPolicy after AddPages(false).
    ADD_FAILURE() << "no such page";
    return nullptr;
  }
  // S() is the record's current settings: the sheet loads from it and writes into it on OK.
  ConsoleSettings& S() { return *record.Settings(); }

  ScriptedConsoleUi ui;
  ControlRecord record{&ui};
};

TEST_F(OptionSheetTest, EveryPageShownAndConfirmedSendsBackTheRecordItReceived) {
  auto sent = SampleSettings();
  record.Disconnect();  // drop the sample: the record comes from the server
  SettingsServer live(*sent);
  live.Connect(record);
  // LoadSettings and LoadFilters each return false on success; both must load before the sheet
  // runs.
  ASSERT_FALSE(record.LoadSettings());
  ASSERT_FALSE(record.LoadFilters());
  int pages = 0;
  ScopedModalHook hook(DialogScript().On<OptionSheet>([&](OptionSheet& sheet) {
    // Showing every page makes each page both load and store, which is what makes this a full
    // round trip.
    sheet.ShowEveryPage();
    pages = sheet.PageCount();
    sheet.PressOK();
    return sheet.result();
  }));
  ASSERT_TRUE(RunSettingsSheet(1419, record, ui, nullptr, QStringLiteral("mail.example.test:2417")));
  record.Disconnect();
  // 71, 110 and 112 are the three loads made above; OK adds 72, 111 and 113 before the session
  // ends.
  EXPECT_EQ(live.Join(), (std::vector<uint16_t>{71, 110, 112, 72, 111, 113, fake_admin::kEndSession}));
  // Nine pages, because the engine is taken as NT and the Windows tab is included (see
  // TabsFollowTheEngineFamily).
  EXPECT_EQ(pages, 9);
  ASSERT_EQ(live.received.size(), 1u);
  // No transform applies to a record in normal form: every field comes back as it was, the rounded
  // size text and the stored passwords included.
  ExpectSameSettings(*sent, *live.received[0]);
  // The POP3 access list and the domain table come back as sent: one range, not excluded, and two
  // domains, one of them spam.example with value 3.
  EXPECT_EQ(live.pop3Ranges, (std::vector<IPRange>{{0xC0A80100, 255}}));
  EXPECT_FALSE(live.pop3Exclude);
  uint32_t value = 0;
  EXPECT_TRUE(live.domains.Find("spam.example", &value));
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(live.domains.Count(), 2u);
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(OptionSheetTest, NineTabsInRowsOneWidthWhilePagingNothingCut) {
  OptionSheet sheet(record, ui);
  // All nine tabs are added, which needs more than one row of tabs.
  sheet.AddPages(true);
  layout_check::ExpectOneSizeWhilePaging(sheet);
  EXPECT_GT(sheet.Tabs()->RowCount(), 1);
  // The size edit's unit is said once, by the label beside it.
  EXPECT_TRUE(sheet.findChild<QLineEdit*>(QStringLiteral("1180"))->placeholderText().isEmpty());
}

TEST_F(OptionSheetTest, CancelSendsNothingAndReloadsTheSettings) {
  auto sent = SampleSettings();
  SettingsServer server(*sent);
  record.Disconnect();
  server.Connect(record);
  ASSERT_FALSE(record.LoadSettings());
  ASSERT_FALSE(record.LoadFilters());
  ScopedModalHook hook(DialogScript().On<OptionSheet>([&](OptionSheet& sheet) {
    sheet.ShowEveryPage();
    sheet.PressCancel();
    return sheet.result();
  }));
  ASSERT_TRUE(RunSettingsSheet(1419, record, ui, nullptr, QString()));
  record.Disconnect();
  // After Cancel, 71 is requested a second time to reload the settings, and none of the send codes
  // from OK appears.
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{71, 110, 112, 71, fake_admin::kEndSession}));
}

TEST_F(OptionSheetTest, PagesNeverShownWriteNothing) {
  S().TraceLogLevel = -1;  // the trace page would keep only its five level bits
  S().TCPTimeOut = 90000;  // the networking page would round to whole minutes
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  // Only the management page is built and shown, so it is the only page that stores on OK.
  auto* page = Show<Option_Management_Settings>(sheet);
  page->Control<QLineEdit>(1111)->setText(QStringLiteral("Moderator"));
  sheet.PressOK();
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_STREQ(S().DocumentOwner, "Moderator");
  EXPECT_EQ(S().TraceLogLevel, -1);
  // Both values survive OK unchanged, because the trace and networking pages were never built.
  EXPECT_EQ(S().TCPTimeOut, 90000);
}

TEST_F(OptionSheetTest, TabsFollowTheEngineFamily) {
  for (bool nt : {true, false}) {
    OptionSheet sheet(record, ui);
    sheet.AddPages(nt);
    QStringList tabs;
    for (int i = 0; i < sheet.PageCount(); ++i) tabs << sheet.Page(i)->Title();
    QStringList want = {"Limitations of Mailboxes", "Networking Parameters", "Trace Log Settings",
                        "Performance Options",      "System Security",       "POP3 Related Parameters",
                        "SMTP Related Parameters",  "Management Settings"};
    // With nt true, Windows Account Policy comes first, giving nine tabs; with nt false, the other
    // eight keep their order.
    if (nt) want.prepend(QStringLiteral("Windows Account Policy"));
    EXPECT_EQ(tabs, want) << nt;
  }
}

TEST_F(OptionSheetTest, SizeAndLifetimeLimits) {
  const struct {
    const char* name;
    int32_t size, days;    // loaded
    int sizeRadio;         // -1 untouched
    const char* sizeText;  // null untouched
    int lifeRadio;
    int typedDays;  // -1 untouched
    int32_t wantSize, wantDays;
    bool error;
  } cases[] = {
      {"untouched rounded size stays exact", 5000000, 90, -1, nullptr, -1, -1, 5000000, 90, false},
      {"2M", 5000000, 90, 1, "2M", -1, -1, 2097152, 90, false},
      {"below 1024 is unlimited", 5000000, 90, 1, "1000", -1, -1, -1, 90, false},
      {"no limitation", 5000000, 90, 0, nullptr, 0, -1, -1, -1, false},
      {"730 days is unlimited", 0, 90, -1, nullptr, 1, 730, -1, -1, false},
      {"syntax error stores nothing", 5000000, 90, 1, "12Q", 1, 10, 5000000, 90, true},
      {"chosen limit proposes 512K and 30 days", 0, 0, 1, nullptr, 1, -1, 524288, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.messages.clear();
    S().MaxMailSize = c.size;
    S().MaxExpiryDay = c.days;
    S().Validate();
    // Read after Validate, so the error case compares against the validated values rather than
    // against c.size and c.days.
    const int32_t loadedSize = S().MaxMailSize, loadedDays = S().MaxExpiryDay;
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    auto* page = Show<Option_Limitation>(sheet);
    if (c.sizeRadio >= 0) page->ChooseSize(c.sizeRadio);
    if (c.sizeText) page->Control<QLineEdit>(1180)->setText(QString::fromLatin1(c.sizeText));
    if (c.lifeRadio >= 0) page->ChooseLifetime(c.lifeRadio);
    if (c.typedDays >= 0) page->Control<QSpinBox>(1181)->setValue(c.typedDays);
    sheet.PressOK();
    // A size syntax error shows one message and stores neither limit, not even the days that were
    // typed.
    if (c.error) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text, QStringLiteral("The syntax of the max email size is wrong."));
      EXPECT_EQ(S().MaxMailSize, loadedSize);
      EXPECT_EQ(S().MaxExpiryDay, loadedDays);
    } else {
      EXPECT_TRUE(ui.messages.empty());
      EXPECT_EQ(S().MaxMailSize, c.wantSize);
      EXPECT_EQ(S().MaxExpiryDay, c.wantDays);
    }
  }
}

TEST_F(OptionSheetTest, NetworkingParameters) {
  S().ServerMaxConnections = 257;  // the engine's "no limit"
  S().TCPTimeOut = 90000;
  S().DNSAddress = int32_t(0x0A000035);
  SetText(S().DomainName, "mail.example.test");
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  auto* page = Show<Option_MiscParameters>(sheet);
  // The stored 257 loads as no limit: radio 1297 is checked and the spin box is disabled at 256.
  EXPECT_TRUE(page->Control<QRadioButton>(1297)->isChecked());
  EXPECT_EQ(page->Control<QSpinBox>(1182)->value(), 256);
  EXPECT_FALSE(page->Control<QSpinBox>(1182)->isEnabled());
  // 90000 ms shows as 1 whole minute and is saved back as 60000.
  EXPECT_EQ(page->Control<QSpinBox>(1283)->value(), 1);
  EXPECT_TRUE(page->Control<QCheckBox>(1300)->isChecked());
  // With box 1300 checked, 1154 is disabled but still shows 10, the address's top byte 0x0A; 1157
  // shows 53, its low byte 0x35.
  EXPECT_FALSE(page->Control<QLineEdit>(1154)->isEnabled());
  EXPECT_EQ(page->Control<QLineEdit>(1154)->text(), QStringLiteral("10"));
  EXPECT_EQ(page->Control<QLineEdit>(1157)->text(), QStringLiteral("53"));
  EXPECT_EQ(page->Control<QLineEdit>(1115)->maxLength(), 250);
  page->Control<QCheckBox>(1300)->setChecked(false);
  // Typing 1 into 1156 sets the third byte, so 0x0A000035 becomes 0x0A000135.
  page->Control<QLineEdit>(1156)->setText(QStringLiteral("1"));
  page->Control<QLineEdit>(1115)->clear();
  sheet.PressOK();
  // No limit is stored as -1 on OK; unchecking 1300 sets bit 0x100; the cleared domain name stores
  // null.
  EXPECT_EQ(S().ServerMaxConnections, -1);
  EXPECT_EQ(S().TCPTimeOut, 60000);
  EXPECT_EQ(uint32_t(S().DNSAddress), 0x0A000135u);
  EXPECT_TRUE(S().SystemFlags & 0x100);
  EXPECT_EQ(S().DomainName, nullptr);
  // The normalisation before sending turns "no limit" back into the engine's value.
  S().Normalise();
  EXPECT_EQ(S().ServerMaxConnections, 257);
}

TEST_F(OptionSheetTest, EachTraceLevelBoxSetsItsOwnLevel) {
  // Each box stands for the engine's level of the same name (not the reversed order).
  const struct {
    int id;
    int32_t level;
  } cases[] = {{1173, 0x10}, {1174, 0x08}, {1175, 0x04}, {1176, 0x02}, {1177, 0x01}};
  // For each level, only its own box shows checked, and unchecking it leaves level 0, so a box
  // tied to another bit fails both checks.
  for (const auto& c : cases) {
    S().TraceLogLevel = c.level;
    S().TraceClass = 0;
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    auto* page = Show<Option_TraceLogSettings>(sheet);
    for (const auto& other : cases) {
      EXPECT_EQ(page->Control<QCheckBox>(other.id)->isChecked(), other.id == c.id) << c.id << " " << other.id;
    }
    page->Control<QCheckBox>(c.id)->setChecked(false);
    sheet.PressOK();
    EXPECT_EQ(S().TraceLogLevel, 0) << c.id;
  }
  EXPECT_EQ(QStringLiteral("Detailed"), QString::fromLatin1(Option_TraceLogSettings::kLevels[0].text));
}

TEST_F(OptionSheetTest, TraceCategoriesAndSwitch) {
  S().TraceLogLevel = -1;
  S().TraceClass = 0x42;  // SMTP Server, Dialup Sender
  S().EnableTraceLog = 1;
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  auto* page = Show<Option_TraceLogSettings>(sheet);
  auto* list = page->Control<QListWidget>(1294);
  QStringList selected, texts;
  for (int i = 0; i < list->count(); ++i) {
    texts << list->item(i)->text();
    if (list->item(i)->isSelected()) selected << list->item(i)->text();
  }
  // The categories are listed alphabetically, and the stored 0x42 selects exactly two of them.
  EXPECT_EQ(texts, (QStringList{"Add-On", "Core", "Dialup Sender", "Dialup System", "Networking",
                                "POP3 Robot", "POP3 Server", "SMTP Sender", "SMTP Server"}));
  EXPECT_EQ(selected, (QStringList{"Dialup Sender", "SMTP Server"}));
  list->clearSelection();
  page->Control<QCheckBox>(1127)->setChecked(false);
  sheet.PressOK();
  // A cleared selection stores no classes, and unchecking 1127 stores 0 for EnableTraceLog.
  EXPECT_EQ(S().TraceClass, 0);
  EXPECT_EQ(S().TraceLogLevel, 0x1F);  // only the five level bits
  EXPECT_EQ(S().EnableTraceLog, 0);
}

TEST_F(OptionSheetTest, SecretCopyMailbox) {
  const struct {
    bool check;
    const char* mailbox;
    bool wantBit;
    const char* wantMailbox;
  } cases[] = {
      {true, "  ", false, nullptr},
      {true, "", false, nullptr},
      {true, "boss", true, "boss"},
      {false, "other", false, "audit"},  // unchecked keeps the stored mailbox
  };
  // Each case starts from the stored mailbox "audit" with bit 0x4 set; a blank or whitespace-only
  // mailbox with the box checked clears both the bit and the mailbox.
  for (const auto& c : cases) {
    SetText(S().SecretCCmailbox, "audit");
    S().SystemFlags |= 0x4;
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    auto* page = Show<Option_MgSecurity>(sheet);
    page->Control<QCheckBox>(1077)->setChecked(c.check);
    page->Control<QLineEdit>(1250)->setText(QString::fromLatin1(c.mailbox));
    sheet.PressOK();
    EXPECT_EQ(bool(S().SystemFlags & 0x4), c.wantBit) << c.mailbox;
    EXPECT_EQ(std::string(S().SecretCCmailbox ? S().SecretCCmailbox : "<absent>"),
              std::string(c.wantMailbox ? c.wantMailbox : "<absent>"))
        << c.mailbox;
  }
}

TEST_F(OptionSheetTest, WindowsDomainChoice) {
  const struct {
    const char* avail;
    const char* login;
    const char* shown;
    const char* stored;
  } cases[] = {
      {"HOST;EXAMPLE", "example", "EXAMPLE", "EXAMPLE"},
      {"HOST;EXAMPLE", "gone", "HOST", "HOST"},
      {nullptr, "kept", "", "kept"},
  };
  for (const auto& c : cases) {
    SetText(S().AvailLoginDomain, c.avail);
    SetText(S().LoginDomain, c.login);
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    auto* page = Show<Option_UserPolicy>(sheet);
    // Matching ignores case, so "example" selects "EXAMPLE"; a login domain not in the list falls
    // back to the first entry, "HOST"; with no list the combo is empty and the stored login is
    // kept.
    EXPECT_EQ(page->Control<QComboBox>(1053)->currentText(), QString::fromLatin1(c.shown)) << c.login;
    sheet.PressOK();
    EXPECT_STREQ(S().LoginDomain, c.stored);
  }
  // Synchronisation off disables its controls; group choice 0 sets bit 13.
  S().SystemFlags &= ~0x800;
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  auto* page = Show<Option_UserPolicy>(sheet);
  EXPECT_FALSE(page->Control<QSpinBox>(1117)->isEnabled());
  EXPECT_FALSE(page->Control<QRadioButton>(1445)->isEnabled());
  page->Control<QCheckBox>(1059)->setChecked(true);
  page->Control<QRadioButton>(1445)->setChecked(true);
  sheet.PressOK();
  EXPECT_TRUE(S().SystemFlags & 0x800);
  EXPECT_TRUE(S().SystemFlags & 0x2000);
}

TEST_F(OptionSheetTest, Pop3AccessListIsWrittenOnlyByOk) {
  // The record starts with one range, not excluded, so the counts of 1 and 4 below tell Cancel
  // from OK.
  record.Pop3List().Reset();
  record.Pop3List().SetExclude(false);
  record.Pop3List().Add(IPRange{0xC0A80100, 255});
  for (bool ok : {false, true}) {
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    auto* page = Show<Option_POP3_Parameters>(sheet);
    // The editing dialog is scripted: it loads, adds the private ranges and is accepted.
    ScopedModalHook hook(DialogScript().On<DialogEditIPFilter>([](DialogEditIPFilter& d) {
      d.Initialise();
      // Only the listed ranges granted: "Denied access" shows.
      EXPECT_TRUE(d.findChild<QRadioButton*>(QStringLiteral("1002"))->isChecked());
      d.OnAddPrivate();
      d.accept();
      return int(QDialog::Accepted);
    }));
    page->OnEditAccessList();
    // 192.168.1.0/24 is folded into 192.168.0.0/16.
    EXPECT_EQ(page->AccessList().Count(), 4u);
    if (ok) {
      sheet.PressOK();
    } else {
      sheet.PressCancel();
    }
    // The page edits its own copy of the list: Cancel leaves the record with its one range, and
    // only OK stores the four.
    EXPECT_EQ(record.Pop3List().Count(), ok ? 4u : 1u);
    EXPECT_FALSE(record.Pop3List().Exclude());
  }
}

TEST_F(OptionSheetTest, NumbersAndFlagsOfTheOtherPages) {
  S().SystemFlags = int32_t(0x40);  // bit 6 travels through the SMTP page unchanged
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  auto* smtp = Show<Option_SMTP_Parameters>(sheet);
  smtp->Control<QCheckBox>(1076)->setChecked(true);
  smtp->Control<QCheckBox>(1062)->setChecked(true);
  smtp->Control<QSpinBox>(1185)->setValue(900);  // typed values are not bounded by the arrows
  smtp->Control<QSpinBox>(1186)->setValue(7);
  auto* rate = Show<Option_IssueRate>(sheet);
  EXPECT_EQ(rate->Control<QSpinBox>(1117)->value(), 7);  // 700 / 100
  rate->Control<QSlider>(1240)->setValue(450);
  rate->Control<QSpinBox>(1117)->setValue(12);
  auto* pop3 = Show<Option_POP3_Parameters>(sheet);
  pop3->Control<QCheckBox>(1103)->setChecked(true);
  pop3->Control<QSpinBox>(1116)->setValue(45);
  auto* mgmt = Show<Option_Management_Settings>(sheet);
  mgmt->Control<QLineEdit>(1111)->setText(QStringLiteral("   "));
  sheet.PressOK();
  // The three boxes checked above add 0x2, 0x4000 and 0x200 to the kept 0x40; this assertion does
  // not tell which box gives which bit.
  EXPECT_EQ(uint32_t(S().SystemFlags), 0x40u | 0x2u | 0x4000u | 0x200u);
  EXPECT_EQ(S().MAXSendRetry, 900);
  EXPECT_EQ(S().ReSendInterval, 7);
  EXPECT_EQ(S().IssueRate, 450);
  // 12 percent is stored as 1200, the inverse of the 700 / 100 shown when the page loaded.
  EXPECT_EQ(S().DiskFreespaceRatio, 1200);
  EXPECT_EQ(S().POP3FetchDuration, 45);
  // An owner made only of spaces is stored as null.
  EXPECT_EQ(S().DocumentOwner, nullptr);
}

// A number outside its setting's range, typed into its field, shows as the nearer end and is saved so.
TEST_F(OptionSheetTest, NumbersKeepToTheirSettingsRanges) {
  using ShowPage = std::function<SheetPage*(OptionSheet&)>;
  // Each case shows a page (turning its field on where needed), types a value, and checks the
  // clamped number shown and the value saved, which may be in other units: minutes saved as
  // milliseconds, percent saved times 100.
  const struct {
    const char* name;
    ShowPage show;
    int id;
    const char* typed;
    int shown;
    std::function<int32_t(const ConsoleSettings&)> saved;
    int32_t want;
  } cases[] = {
      {"synchronisation hours",
       [this](OptionSheet& sheet) -> SheetPage* {
         auto* page = Show<Option_UserPolicy>(sheet);
         // 1117 stays disabled until the synchronisation box 1059 is checked (see
         // WindowsDomainChoice).
         page->Control<QCheckBox>(1059)->setChecked(true);
         return page;
       },
       1117, "0", 1, [](const ConsoleSettings& s) { return s.AutoSyncMailboxesPeriod; }, 1},
      {"sessions per listener",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_MiscParameters>(sheet); }, 1182, "0", 1,
       [](const ConsoleSettings& s) { return s.ServerMaxConnections; }, 1},
      {"time-out minutes",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_MiscParameters>(sheet); }, 1283, "0", 1,
       [](const ConsoleSettings& s) { return s.TCPTimeOut; }, 60000},
      {"free disk percent",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_IssueRate>(sheet); }, 1117, "0", 1,
       [](const ConsoleSettings& s) { return s.DiskFreespaceRatio; }, 100},
      {"POP3 retrieving interval",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_POP3_Parameters>(sheet); }, 1116, "2", 3,
       [](const ConsoleSettings& s) { return s.POP3FetchDuration; }, 3},
      {"POP3 retrieving interval above the most",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_POP3_Parameters>(sheet); }, 1116, "99999",
       10080, [](const ConsoleSettings& s) { return s.POP3FetchDuration; }, 10080},
      {"time-out minutes above the most",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_MiscParameters>(sheet); }, 1283, "99999", 60,
       [](const ConsoleSettings& s) { return s.TCPTimeOut; }, 3600000},
      {"resend minutes below 0",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_SMTP_Parameters>(sheet); }, 1186, "-5", 3,
       [](const ConsoleSettings& s) { return s.ReSendInterval; }, 3},
      {"sending tries",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_SMTP_Parameters>(sheet); }, 1185, "0", 1,
       [](const ConsoleSettings& s) { return s.MAXSendRetry; }, 1},
      {"resend minutes",
       [this](OptionSheet& sheet) -> SheetPage* { return Show<Option_SMTP_Parameters>(sheet); }, 1186, "2", 3,
       [](const ConsoleSettings& s) { return s.ReSendInterval; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample is reloaded for each case, because the previous OK wrote into the settings.
    LoadSample(record);
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    SheetPage* page = c.show(sheet);
    ASSERT_NE(page, nullptr);
    auto* number = page->Control<QSpinBox>(c.id);
    // The field must be enabled, because a disabled widget would ignore the typed keys and the
    // test would pass vacuously.
    ASSERT_TRUE(number->isEnabled());
    TypeInto(number, QString::fromLatin1(c.typed));
    EXPECT_EQ(number->text(), QString::number(c.shown));
    sheet.PressOK();
    EXPECT_EQ(c.saved(S()), c.want);
  }

  // The performance slider starts at the least rate the site keeps.
  LoadSample(record);
  OptionSheet sheet(record, ui);
  sheet.AddPages(true);
  auto* slider = Show<Option_IssueRate>(sheet)->Control<QSlider>(1240);
  // A value below the least is raised to 5, and 5 is what OK stores.
  slider->setValue(1);
  EXPECT_EQ(slider->value(), 5);
  sheet.PressOK();
  EXPECT_EQ(S().IssueRate, 5);
}

}  // namespace
