// The anti-spam sheet: each class's defaults, the identifying rules, flag bits the pages do not own,
// the limits, the class domain lists in the classified domains, the class IP lists written only on OK,
// Cancel restoring the snapshot, the virus scanner page (path on the server, browse only for a local
// server) and the options page; the round trip against a scripted server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "Brondel/sheets/AntiSpamClassPages.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/SPAMPropertiesSheet.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "brondel/LayoutChecks.h"
#include "brondel/SheetFixtures.h"

namespace {

using namespace sheets_test;

// Each test builds its own SPAMPropertiesSheet on one ControlRecord that holds the sample
// settings, so a sheet's edits can be read back from the record through Policy, Settings() and the
// classified domains.
class AntiSpamSheetTest : public ::testing::Test {
 protected:
  // The three names are in classes 1, 3 and 64. The trusted page shows only class 1 and the
  // restricted page class 3, so "alias.example" at 64 starts out in neither list.
  void SetUp() override {
    LoadSample(record);
    record.ClassifiedDomains().Add("partner.example", 1);
    record.ClassifiedDomains().Add("spam.example", 3);
    record.ClassifiedDomains().Add("alias.example", 64);
  }
  // Decodes the live record's policy for class c. Class c is the one that page index c edits, as
  // the default and limit tests rely on.
  ClassPolicyRecord Policy(int c) { return ClassPolicyRecord::Read(record.ClassPolicy(c)); }
  // Activates and returns the first page of type P. When the sheet has no such page, the test
  // fails and null is returned.
  template <class P>
  P* Show(SPAMPropertiesSheet& sheet) {
    for (int i = 0; i < sheet.PageCount(); ++i) {
      if (auto* page = dynamic_cast<P*>(sheet.Page(i))) {
        EXPECT_TRUE(sheet.SetActivePage(i));
        return page;
      }
    }
    ADD_FAILURE() << "no such page";
    return nullptr;
  }
  // Row indices of the page's action list that are checked, in row order. Row i stands for flag
  // bit i, as the default cases show.
  static std::vector<int> Checked(SheetPage* page) {
    std::vector<int> items;
    auto* list = page->Control<QListWidget>(CAntiSPAMDomainPage::kChecks);
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->checkState() == Qt::Checked) items.push_back(i);
    }
    return items;
  }

  ScriptedConsoleUi ui;
  // The record is built on ui, so ui must be declared first, since members are constructed in
  // declaration order.
  ControlRecord record{&ui};
};

// Every page whole at one size: the class pages' action lists show every check box without scrolling,
// the virus page's question stays on one line beside its button.
TEST_F(AntiSpamSheetTest, OneSizeWhilePagingNothingCut) {
  SPAMPropertiesSheet sheet(record, ui);
  // A local server makes the Browse button visible, so the virus page's layout is checked with it
  // in place.
  sheet.SetServerIsLocal(true);
  sheet.AddPages();
  layout_check::ExpectOneSizeWhilePaging(sheet);
  // Object names carry control ids; the label found here must not wrap, so that it stays on one
  // line.
  auto* question = sheet.findChild<QLabel*>(QStringLiteral("1268"));
  ASSERT_NE(question, nullptr);
  EXPECT_FALSE(question->wordWrap());
}

TEST_F(AntiSpamSheetTest, UseDefaultGivesEachClassItsDefaultsAndCancelRestores) {
  const struct {
    int page;
    uint32_t flags;
    std::vector<int> items;
  } cases[] = {
      {0, 0x80000102u, {1, 8}},
      {1, 0x00000103u, {0, 1, 8}},
      {2, 0x4000019Bu, {0, 1, 3, 4, 7, 8}},
      {3, 0x20000200u, {9}},
  };
  // Every class starts at flags 0x3FF and limits 5, 6, 7. This way both the defaults written and
  // the values Cancel brings back can be told apart.
  SetTrustDomains(*record.Settings(), {0x3FF, 5, 6, 7, 0x3FF, 5, 6, 7, 0x3FF, 5, 6, 7, 0x3FF, 5, 6, 7});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    SPAMPropertiesSheet sheet(record, ui);
    sheet.AddPages();
    sheet.SetActivePage(c.page);
    auto* page = static_cast<CAntiSPAMDomainPage*>(sheet.Page(c.page));
    // Writes at once into the live record. Page 2's default 0x4000019B has bits 0, 1, 3, 4, 7 and
    // 8 set, which gives checked rows {0, 1, 3, 4, 7, 8}.
    page->OnUseDefault();
    // At once in the live record.
    const ClassPolicyRecord r = Policy(c.page);
    EXPECT_EQ(r.flags, c.flags);
    EXPECT_EQ(r.maxReceivers, -1);
    EXPECT_EQ(r.maxBytes, -1);
    EXPECT_EQ(r.maxMessageSize, -1);
    EXPECT_EQ(Checked(page), c.items);
    EXPECT_EQ(page->Control<QPushButton>(CAntiSPAMDomainPage::kMaxBytes)->text(),
              QStringLiteral("unlimited"));
    sheet.PressCancel();
    // Restoring from the snapshot taken at opening returns the class to 0x3FF, with maxBytes 6.
    sheet.RestoreIfCancelled();
    EXPECT_EQ(Policy(c.page).flags, 0x3FFu);
    EXPECT_EQ(Policy(c.page).maxBytes, 6);
  }
}

TEST_F(AntiSpamSheetTest, IdentifyingRulesAndForeignBits) {
  // Internet with both RBL bits shows "failed" and keeps only bit 29; bits 10-28 survive every page.
  SetTrustDomains(*record.Settings(), {0x80F00001u, ~0u, ~0u, ~0u, 0x40F00001u, ~0u, ~0u, ~0u, 0x60F00001u,
                                       ~0u, ~0u, ~0u, 0x20F00001u, ~0u, ~0u, ~0u});
  SPAMPropertiesSheet sheet(record, ui);
  sheet.AddPages();
  // Every page is shown so that the controls of all four pages can be read and changed below.
  sheet.ShowEveryPage();
  EXPECT_TRUE(sheet.Page(0)->Control<QCheckBox>(1057)->isChecked());
  EXPECT_TRUE(sheet.Page(1)->Control<QCheckBox>(1056)->isChecked());
  EXPECT_TRUE(sheet.Page(2)->Control<QRadioButton>(1230)->isChecked());
  EXPECT_TRUE(sheet.Page(3)->Control<QCheckBox>(1056)->isChecked());
  EXPECT_EQ(sheet.Page(2)->findChild<QPushButton*>(QStringLiteral("1046")), nullptr);
  sheet.Page(0)->Control<QCheckBox>(1057)->setChecked(false);
  sheet.Page(1)->Control<QListWidget>(CAntiSPAMDomainPage::kChecks)->item(3)->setCheckState(Qt::Checked);
  // Unchecking 1057 on page 0 clears bit 31, which gives 0x00F00001. Checking row 3 on page 1 adds
  // bit 3, so 0x40F00001 becomes 0x40F00009.
  sheet.PressOK();
  EXPECT_EQ(Policy(0).flags, 0x00F00001u);
  EXPECT_EQ(Policy(1).flags, 0x40F00009u);
  EXPECT_EQ(Policy(2).flags, 0x20F00001u);
  EXPECT_EQ(Policy(3).flags, 0x20F00001u);
}

TEST_F(AntiSpamSheetTest, LimitsThroughTheSizeDialog) {
  SPAMPropertiesSheet sheet(record, ui);
  sheet.AddPages();
  // The trusted page edits class 1, which is why each case reads Policy(1).
  auto* page = Show<CAntiSPAMDomainTrustedDlg>(sheet);
  const struct {
    int button;
    int choice;
    const char* text;
    const char* caption;
    int32_t ClassPolicyRecord::*field;
    int32_t want;
  } cases[] = {
      {CAntiSPAMDomainPage::kMaxMessageSize, 1, "2M", "2M", &ClassPolicyRecord::maxMessageSize, 2097152},
      {CAntiSPAMDomainPage::kMaxReceivers, 1, "25", "25", &ClassPolicyRecord::maxReceivers, 25},
      {CAntiSPAMDomainPage::kMaxBytes, 1, "0", "unlimited", &ClassPolicyRecord::maxBytes, -1},
      {CAntiSPAMDomainPage::kMaxMessageSize, 0, "", "unlimited", &ClassPolicyRecord::maxMessageSize, -1},
  };
  for (const auto& c : cases) {
    // Answers the size dialog: it picks the choice, types into field 1040 and accepts.
    ScopedModalHook hook(DialogScript().On<CSetSizeDlg>([&](CSetSizeDlg& d) {
      d.Choose(c.choice);
      d.findChild<QLineEdit*>(QStringLiteral("1040"))->setText(QString::fromLatin1(c.text));
      d.accept();
      return int(QDialog::Accepted);
    }));
    // Opens the size dialog for that limit and writes the answer into the live record at once.
    // "2M" is stored as 2 × 1048576 = 2097152. Both "0" and choice 0 are stored as -1 and
    // captioned "unlimited".
    page->OnLimit(c.button);
    EXPECT_EQ(Policy(1).*c.field, c.want) << c.text;
    EXPECT_EQ(page->Control<QPushButton>(c.button)->text(), QString::fromLatin1(c.caption));
  }
}

TEST_F(AntiSpamSheetTest, DomainNamesBelongToOneClass) {
  SPAMPropertiesSheet sheet(record, ui);
  sheet.AddPages();
  auto* trusted = Show<CAntiSPAMDomainTrustedDlg>(sheet);
  std::set<std::string> shown;
  ScopedModalHook hook(DialogScript().On<CFilenameFilterDlg>([&](CFilenameFilterDlg& d) {
    shown = d.Set();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Domain Filter"));
    // The restricted class's name and an alias move here; the old trusted name goes.
    d.List()->clear();
    for (const char* name : {"spam.example", "alias.example", "new.example"}) {
      d.Edit()->setText(QString::fromLatin1(name));
      d.OnAdd();
    }
    d.accept();
    return int(QDialog::Accepted);
  }));
  // The dialog is preset with only the class 1 name. Accepting moves "spam.example" from 3 and
  // "alias.example" from 64 into class 1 and drops "partner.example", so the count stays 3.
  trusted->OnHostNameFilter();
  EXPECT_EQ(shown, (std::set<std::string>{"partner.example"}));
  DomainNameArchive& archive = record.ClassifiedDomains();
  EXPECT_EQ(archive.Count(), 3u);
  for (const char* name : {"spam.example", "alias.example", "new.example"}) {
    uint32_t value = 99;
    EXPECT_TRUE(archive.Find(name, &value)) << name;
    EXPECT_EQ(value, 1u) << name;
  }
  // Emptying a class's list removes that class's names and no others; Cancel brings all back.
  auto* restricted = Show<CAntiSPAMDomainRestrictedDlg>(sheet);
  archive.Add("other.example", 3);
  ScopedModalHook empty(DialogScript().On<CFilenameFilterDlg>([](CFilenameFilterDlg& d) {
    d.List()->clear();
    d.accept();
    return int(QDialog::Accepted);
  }));
  // Only "other.example" is in class 3, so clearing the restricted list removes that name alone.
  restricted->OnHostNameFilter();
  EXPECT_EQ(archive.Count(), 3u);
  EXPECT_FALSE(archive.Find("other.example", nullptr));
  sheet.PressCancel();
  // Cancel puts back the archive as SetUp left it, with each name in its old class.
  sheet.RestoreIfCancelled();
  EXPECT_EQ(archive.Count(), 3u);
  uint32_t value = 0;
  EXPECT_TRUE(archive.Find("spam.example", &value));
  EXPECT_EQ(value, 3u);
  EXPECT_TRUE(archive.Find("partner.example", &value));
  EXPECT_TRUE(archive.Find("alias.example", &value));
  EXPECT_EQ(value, 64u);
}

TEST_F(AntiSpamSheetTest, ClassIpListsAreWrittenOnlyByOkAndAlwaysExclude) {
  for (bool ok : {false, true}) {
    // The OK pass must start from an empty list, whatever the Cancel pass left.
    record.ClassBList().Reset();
    SPAMPropertiesSheet sheet(record, ui);
    sheet.AddPages();
    auto* trusted = Show<CAntiSPAMDomainTrustedDlg>(sheet);
    ScopedModalHook hook(DialogScript().On<DialogEditIPFilter>([](DialogEditIPFilter& d) {
      // The dialog's controls are read only after Initialise.
      d.Initialise();
      // Class mode: the default is fixed.
      auto* granted = d.findChild<QRadioButton*>(QStringLiteral("1003"));
      EXPECT_FALSE(granted->isEnabled());
      EXPECT_TRUE(d.findChild<QRadioButton*>(QStringLiteral("1002"))->isChecked());
      // Fields 1154 to 1157 take the four octets of 172.16.5.1.
      const int from[4] = {1154, 1155, 1156, 1157};
      const char* octets[4] = {"172", "16", "5", "1"};
      for (int i = 0; i < 4; ++i)
        d.findChild<QLineEdit*>(QString::number(from[i]))->setText(QString::fromLatin1(octets[i]));
      d.OnAdd();
      d.accept();
      return int(QDialog::Accepted);
    }));
    trusted->OnIpFilter();
    // Accepting the dialog alone leaves the record's list untouched.
    EXPECT_EQ(record.ClassBList().Count(), 0u);
    if (ok) {
      sheet.PressOK();
    } else {
      sheet.PressCancel();
    }
    sheet.RestoreIfCancelled();
    // Cancel leaves the list at 0 entries and OK stores 1. The list excludes in both passes.
    EXPECT_EQ(record.ClassBList().Count(), ok ? 1u : 0u);
    EXPECT_TRUE(record.ClassBList().Exclude());
  }
}

TEST_F(AntiSpamSheetTest, VirusScannerPage) {
  const struct {
    int32_t type;
    bool local;
    const char* path;
    int choose;  // -1 keep
    int32_t wantType;
    const char* wantPath;
  } cases[] = {
      {7, false, "/opt/av/scan", -1, 2, "/opt/av/scan"},  // 7 mod 5
      {3, true, "/opt/av/scan", -1, 3, "/opt/av/scan"},
      {3, false, "   ", -1, 0, nullptr},  // a blank path means no scanner
      {0, true, "", 3, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    record.Settings()->VirusScannerPlugInType = c.type;
    // The path is set again for each case, because an earlier OK may have cleared it.
    SetText(record.Settings()->VirusScannerPath, "/opt/av/scan");
    SPAMPropertiesSheet sheet(record, ui);
    sheet.SetServerIsLocal(c.local);
    sheet.AddPages();
    auto* page = Show<CAntiSPAMVirusDlg>(sheet);
    // The stored type is shown modulo 5, so type 7 selects index 2 and is saved as 2.
    EXPECT_EQ(page->Control<QComboBox>(CAntiSPAMVirusDlg::kScanner)->currentIndex(), c.type % 5);
    // The sheet is never shown, so visibility is tested relative to the page.
    EXPECT_EQ(page->Control<QPushButton>(CAntiSPAMVirusDlg::kBrowse)->isVisibleTo(page), c.local);
    page->Control<QLineEdit>(CAntiSPAMVirusDlg::kPath)->setText(QString::fromLatin1(c.path));
    if (c.choose >= 0) page->Control<QComboBox>(CAntiSPAMVirusDlg::kScanner)->setCurrentIndex(c.choose);
    sheet.PressOK();
    EXPECT_EQ(record.Settings()->VirusScannerPlugInType, c.wantType);
    EXPECT_EQ(
        std::string(record.Settings()->VirusScannerPath ? record.Settings()->VirusScannerPath : "<absent>"),
        std::string(c.wantPath ? c.wantPath : "<absent>"));
  }
  // Browsing: nothing for "None" or a remote server; otherwise the scanner's usual place is proposed.
  EXPECT_EQ(SuggestedScannerPath(3, QStringLiteral("/opt")), QStringLiteral("/opt/Sophos/sav32cli.exe"));
  for (bool local : {false, true}) {
    SPAMPropertiesSheet sheet(record, ui);
    sheet.SetServerIsLocal(local);
    sheet.AddPages();
    auto* page = Show<CAntiSPAMVirusDlg>(sheet);
    QStringList suggested;
    // The second handler stands in for the file chooser: it records each proposed path and answers
    // with a fixed one.
    ScopedModalHook hook(nullptr, [&](const QString& s) {
      suggested << s;
      return QStringLiteral("/usr/local/bin/scanner");
    });
    // With index 0 Browse does nothing; index 3 proposes the scanner's usual place, and only for a
    // local server.
    page->Control<QComboBox>(CAntiSPAMVirusDlg::kScanner)->setCurrentIndex(0);
    page->OnBrowse();
    page->Control<QComboBox>(CAntiSPAMVirusDlg::kScanner)->setCurrentIndex(3);
    page->OnBrowse();
    EXPECT_EQ(suggested, local ? QStringList{"/opt/Sophos/sav32cli.exe"} : QStringList{});
    EXPECT_EQ(page->Control<QLineEdit>(CAntiSPAMVirusDlg::kPath)->text() ==
                  QStringLiteral("/usr/local/bin/scanner"),
              local);
  }
}

TEST_F(AntiSpamSheetTest, PatternsAndThresholdChangeAtOnceAndCancelRestoresThem) {
  SetText(record.Settings()->ScanVirusFilter, "*.exe;;*.EXE;*.zip");
  record.Settings()->ScanOnlineThreshold = -1;
  SPAMPropertiesSheet sheet(record, ui);
  sheet.AddPages();
  auto* virus = Show<CAntiSPAMVirusDlg>(sheet);
  EXPECT_EQ(virus->Control<QPushButton>(CAntiSPAMVirusDlg::kThreshold)->text(), QStringLiteral("unlimited"));
  // The empty entry is dropped and the two cases of "*.exe" make one row, so four entries show as
  // 2.
  EXPECT_EQ(virus->Control<QListWidget>(CAntiSPAMVirusDlg::kPatterns)->count(), 2);
  ScopedModalHook hook(DialogScript()
                           .On<CFilenameFilterDlg>([](CFilenameFilterDlg& d) {
                             d.Edit()->setText(QStringLiteral("*.exe"));  // another case of a listed one
                             d.OnAdd();
                             d.Edit()->setText(QStringLiteral(" *.rar "));
                             d.OnAdd();
                             d.accept();
                             return int(QDialog::Accepted);
                           })
                           .On<CSetSizeDlg>([](CSetSizeDlg& d) {
                             d.Choose(1);
                             EXPECT_EQ(d.findChild<QLineEdit*>(QStringLiteral("1040"))->text(),
                                       QStringLiteral("10M"));
                             d.accept();
                             return int(QDialog::Accepted);
                           }));
  virus->OnEditFilter();
  virus->OnThreshold();
  // In the set's byte order (the new "*.rar" after the capitals), then upper-cased.
  EXPECT_STREQ(record.Settings()->ScanVirusFilter, "*.EXE;*.ZIP;*.RAR");
  // The size dialog opens preset with "10M". Accepting it stores 10 × 1048576 = 10485760 in place
  // of -1.
  EXPECT_EQ(record.Settings()->ScanOnlineThreshold, 10 * 1048576);
  auto* options = Show<CAntiSPAMOptionsDlg>(sheet);
  ScopedModalHook none(DialogScript().On<CFilenameFilterDlg>([](CFilenameFilterDlg& d) {
    d.List()->clear();
    d.accept();
    return int(QDialog::Accepted);
  }));
  options->OnEditFilter();
  // An emptied attachment list is stored as an absent text.
  EXPECT_EQ(record.Settings()->RemoveAttachmentFilter, nullptr);
  sheet.PressCancel();
  sheet.RestoreIfCancelled();
  // The restored string keeps its empty entry and its mixed case.
  EXPECT_STREQ(record.Settings()->ScanVirusFilter, "*.exe;;*.EXE;*.zip");
  EXPECT_EQ(record.Settings()->ScanOnlineThreshold, -1);
  EXPECT_NE(record.Settings()->RemoveAttachmentFilter, nullptr);
}

TEST_F(AntiSpamSheetTest, RoundTripAgainstAServer) {
  auto sent = SampleSettings();
  // The sample record is dropped first, so the settings are taken from the server.
  record.Disconnect();
  SettingsServer server(*sent);
  server.Connect(record);
  // These loads are the requests 71, 10, 110 and 112 in the joined list. Each is expected to
  // return false.
  ASSERT_FALSE(record.LoadSettings());
  ASSERT_FALSE(record.LoadBlocklistServices());
  ASSERT_FALSE(record.LoadFilters());
  QStringList services;
  ScopedModalHook hook(DialogScript().On<SPAMPropertiesSheet>([&](SPAMPropertiesSheet& sheet) {
    sheet.ShowEveryPage();
    auto* list = sheet.Page(5)->Control<QComboBox>(CAntiSPAMOptionsDlg::kServices);
    for (int i = 0; i < list->count(); ++i) services << list->itemText(i);
    // The sample's RBLType of 1 selects the first service; index 0 is "None".
    EXPECT_EQ(list->currentIndex(), 1);
    sheet.PressOK();
    return sheet.result();
  }));
  ASSERT_TRUE(RunSettingsSheet(1423, record, ui, nullptr, QStringLiteral("127.0.0.1:2417")));
  record.Disconnect();
  // The request order: the four loads, then the three writes sent on OK (72, 111, 113), and the
  // session's end.
  EXPECT_EQ(server.Join(), (std::vector<uint16_t>{71, 10, 110, 112, 72, 111, 113, fake_admin::kEndSession}));
  EXPECT_EQ(services, (QStringList{"None", "bl.one.example", "bl.two.example"}));
  // Exactly one settings record came back, with 72.
  ASSERT_EQ(server.received.size(), 1u);
  // The pattern lists were not edited, so even their case stays.
  ExpectSameSettings(*sent, *server.received[0]);
}

}  // namespace
