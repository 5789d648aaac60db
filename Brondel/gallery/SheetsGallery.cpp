// The settings sheets, the wizard and their dialogs for brondel-gallery (see the header).
#include "Brondel/gallery/GalleryPicture.h"
#include "Brondel/gallery/SheetsGallery.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/DialogDomainAliasesEditor.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/DialogHeaderRules.h"
#include "Brondel/sheets/OptionModeSheet.h"
#include "Brondel/sheets/OptionSheet.h"
#include "Brondel/sheets/SPAMPropertiesSheet.h"
#include "Brondel/sheets/SettingsCommands.h"
#include "Brondel/sheets/SheetRunner.h"
#include "Brondel/sheets/SheetTabBar.h"

namespace {

// A connection record filled from fixtures: whatever a command would load is already there.
class GalleryRecord : public ControlRecord {
 public:
  using ControlRecord::ControlRecord;
  // Returns whether the record has no settings. FillFixture installs settings before any command
  // runs, so this always returns false here and nothing is fetched.
  bool LoadSettings(bool) override { return Settings() == nullptr; }
  // Filters are never loaded; whatever FillFixture put in the record stays as it is.
  bool LoadFilters() override { return false; }
  bool LoadDialupEntries() override {
    // Two dial-up entry names are adopted in place of a server reply, and the first of them
    // matches the DialupEntry set in FillFixture.
    AdoptDialupEntries(1, {"Provider", "Backup line"});
    return false;
  }
};

// Pictures every page of a shown sheet, choosing each tab as a click on it does.
bool PictureEveryTab(PropertySheet& sheet, const QDir& dir, const QString& prefix) {
  bool ok = true;
  // Walks every page by index and names each file after the prefix and that page's DialogId; for
  // example, prefix options and a page with id N gives options-N.
  for (int i = 0; i < sheet.PageCount(); ++i) {
    sheet.Tabs()->SetCurrentIndex(i);
    ok = SaveGalleryPicture(sheet, dir, QStringLiteral("%1-%2").arg(prefix).arg(sheet.Page(i)->DialogId())) && ok;
  }
  return ok;
}

// A record as a site would send it, with a few values in every page.
void FillFixture(ControlRecord& record) {
  // Starts from the defaults so that every field the pages read has a value, then overrides a few
  // of them.
  auto settings = std::make_unique<ConsoleSettings>();
  settings->SetDefaults();
  // The string fields hold C strings: each old value is freed before a strdup copy replaces it.
  auto set = [](char*& field, const char* text) {
    std::free(field);
    field = strdup(text);
  };
  set(settings->DomainName, "mail.example.test");
  set(settings->AvailLoginDomain, "MAILHOST;EXAMPLE");
  set(settings->LoginDomain, "EXAMPLE");
  set(settings->DocumentOwner, "docs");
  set(settings->OutgoingSMTP, "relay.isp.example");
  set(settings->VirusScannerPath, "/opt/Sophos/sav32cli.exe");
  settings->VirusScannerPlugInType = 3;
  settings->MaxMailSize = 2 * 1048576;
  settings->MaxExpiryDay = 90;
  settings->OperatingMode = 1;
  set(settings->DialupEntry, "Provider");
  set(settings->DialupUser, "dialuser");
  settings->DialupWorkingHour = int32_t(0x80FF0000u);
  // The array holds 2, then 8*60+30 = 510 and 17*60 = 1020. It is allocated with calloc, so any
  // slot not written stays zero.
  auto* at = static_cast<uint16_t*>(std::calloc(3, sizeof(uint16_t)));
  at[0] = 2;
  at[1] = 8 * 60 + 30;
  at[2] = 17 * 60;
  settings->DialupAt = at;
  // The settings move into the record; the local pointer is empty after this line.
  record.ReplaceSettings(std::move(settings));
  record.Pop3List().Add(IPRange{0xC0A80100, 255});
  record.ClassAList().Add(IPRange{0x0A000000, 0xFFFFFF});
  // The class pages show the names whose value equals their class index, so partner.example (1)
  // appears on the Trusted page, spam.example (3) on the Restricted page, and example.net (64) on
  // none of them.
  record.ClassifiedDomains().Add("partner.example", 1);
  record.ClassifiedDomains().Add("spam.example", 3);
  record.ClassifiedDomains().Add("example.net", 64);
}

}  // namespace

bool RenderSettingsSheets(const QDir& dir, ConsoleUi& ui) {
  // A single fixture record serves every sheet and dialog below, so changes one window makes could
  // show in a later one.
  GalleryRecord record(&ui);
  FillFixture(record);
  bool ok = true;
  {
    // The "Options" sheet of an engine that offers the Windows account page: nine tabs.
    OptionSheet sheet(record, ui);
    sheet.AddPages(true);
    ok = PictureEveryTab(sheet, dir, QStringLiteral("options")) && ok;
  }
  // Each command's window is pictured where it would run modally, then cancelled.
  {
    // While the hook is in scope it takes the place of the modal run. Returning Rejected makes the
    // command see a cancel, and ok is captured by reference so that failed pictures count.
    ScopedModalHook hook([&](QDialog& dialog) {
      // Only a PropertySheet is pictured; any other dialog the command opens is simply rejected.
      if (auto* sheet = qobject_cast<PropertySheet*>(&dialog)) ok = PictureEveryTab(*sheet, dir, QStringLiteral("antispam")) && ok;
      return int(QDialog::Rejected);
    });
    RunSettingsSheet(1423, record, ui, nullptr, QStringLiteral("127.0.0.1"));
  }
  {
    ScopedModalHook hook([&](QDialog& dialog) {
      auto* wizard = qobject_cast<OptionModeSheet*>(&dialog);
      if (!wizard) return int(QDialog::Rejected);
      ok = SaveGalleryPicture(*wizard, dir, QStringLiteral("wizard-1-mode")) && ok;
      // Steps 2 to 4 are pictured only while PressNext succeeds, so a wizard that stops early
      // produces fewer files. Step s takes its name from Page(s - 1); for example, step 2 uses
      // Page(1)'s DialogId.
      for (int step = 2; step <= 4 && wizard->PressNext(); ++step) {
        const QString name = QStringLiteral("wizard-%1-%2").arg(step).arg(wizard->Page(step - 1)->DialogId());
        ok = SaveGalleryPicture(*wizard, dir, name) && ok;
      }
      return int(QDialog::Rejected);
    });
    RunSettingsSheet(1424, record, ui, nullptr, QString());
  }
  {
    ScopedModalHook hook([&](QDialog& dialog) {
      // Only the domain aliases editor is pictured; any other dialog is rejected without a
      // picture.
      if (qobject_cast<DialogDomainAliasesEditor*>(&dialog))
        ok = SaveGalleryPicture(dialog, dir, QStringLiteral("dialog-domain-aliases")) && ok;
      return int(QDialog::Rejected);
    });
    RunSettingsSheet(1420, record, ui, nullptr, QString());
  }
  DialogEditIPFilter filter(ui);
  filter.List() = record.Pop3List();
  // A second range is added on top of the fixture list, so the dialog shows two rows.
  filter.List().Add(IPRange{0x0A000000, 0xFFFFFF});
  ok = SaveGalleryPicture(filter, dir, QStringLiteral("dialog-ip-filter")) && ok;
  CFilenameFilterDlg patterns;
  patterns.Set() = {"*.EXE", "*.PIF", "*.SCR"};
  // Fill must follow the assignment, because it moves the patterns from Set into the visible list.
  patterns.Fill();
  ok = SaveGalleryPicture(patterns, dir, QStringLiteral("dialog-file-name-filter")) && ok;
  CSetSizeDlg size;
  size.SetValue(2 * 1048576);
  ok = SaveGalleryPicture(size, dir, QStringLiteral("dialog-size")) && ok;
  DialogHeaderRules rules(ui, {{3, u"viagra|casino"}, {0, u"@spam\\.example$"}});
  rules.Pane()->setPlainText(QStringLiteral("From: someone@spam.example\nSubject: Cheap Viagra\n\nBody\n"));
  // The first rule is selected against the sample headers set in the pane.
  rules.SelectRow(0);
  ok = SaveGalleryPicture(rules, dir, QStringLiteral("dialog-header-rules")) && ok;
  DlgEditRegularExpRule rule;
  rule.SetRule({3, u"viagra|casino"});
  ok = SaveGalleryPicture(rule, dir, QStringLiteral("dialog-header-rule")) && ok;
  return ok;
}
